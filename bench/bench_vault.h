/*
 * make_bench_vault builds a new core::Vault on every call: ten groups of 1,000 entries under the
 * root. Each entry's fields are all derived from its number, so the vault is the same on every
 * run. BenchVaultShape only adds data: a second protected field, or one history copy on some
 * entries.
 */
#pragma once
// The 10,000-entry vault the in-process benchmarks work on: ten groups of logins with a
// protected one-time code, tags and some notes.
#include <string>

#include "tessarn/core/model.h"

namespace tessarn::bench {

struct BenchVaultShape {
    bool recovery_codes = false;  // a second protected field on every entry
    bool history = false;         // an earlier version on every third entry
};

inline core::Vault make_bench_vault(BenchVaultShape shape = {}) {
    static const char* const kWords[] = {"bank",  "mail", "shop", "forum",
                                         "cloud", "git",  "news", "travel"};
    core::Vault v;
    v.meta.name = "Bench";
    v.root.name = "Root";
    for (int g = 0; g < 10; ++g) {
        core::Group group;
        group.name = "Group " + std::to_string(g);
        for (int i = 0; i < 1000; ++i) {
            // n runs from 0 to 9,999 and is unique per entry; group 3, index 7 gives n = 3007.
            const int n = g * 1000 + i;
            core::Entry e;
            // The word cycles every eight entries, and the URL host repeats every 97. For n = 3007
            // that is "travel" (3007 % 8 = 7) and host "travel0" (3007 = 97 × 31).
            const char* word = kWords[n % 8];
            e.title = std::string(word) + " account " + std::to_string(n);
            e.username = "user" + std::to_string(n) + "@example.com";
            e.password = "correct horse battery " + std::to_string(n);
            e.url = "https://" + std::string(word) + std::to_string(n % 97) + ".example.com/login";
            // Only every fifth entry has notes; the others are empty.
            e.notes = n % 5 == 0 ? "Security questions: first pet, street" : "";
            e.fields["otp"] = core::FieldValue::protect("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
            if (shape.recovery_codes)
                e.fields["recovery"] = core::FieldValue::protect("codes " + std::to_string(n));
            e.tags = {"imported", word};
            // Creation times differ by one second per entry, and modified equals created.
            e.created = core::Time::from_unix(1'700'000'000 + n);
            e.modified = e.created;
            // This applies to n = 0, 3, 6 and so on, 3,334 entries in all. The copy is taken
            // before the push, so it has no history of its own but keeps the otp and recovery
            // fields.
            if (shape.history && n % 3 == 0) {
                core::Entry old = e;
                old.password = "older " + std::to_string(n);
                e.history.push_back(old);
            }
            group.entries.push_back(std::move(e));
        }
        v.root.groups.push_back(std::move(group));
    }
    return v;
}

}  // namespace tessarn::bench
