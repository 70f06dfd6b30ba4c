#pragma once
// Adding the entries of another vault (an imported export or a second KDBX file) to the open
// vault without disturbing what is already there.
#include <cstddef>
#include <string>
#include <vector>

#include "tessarn/core/model.h"

namespace tessarn::core {

// Normalised title, host and user name; two fingerprints match when all three are equal.
struct Fingerprint {
    std::string title;
    std::string host;
    std::string username;

    static Fingerprint of(const Entry& entry);
    bool empty() const { return title.empty() && host.empty() && username.empty(); }
    bool operator==(const Fingerprint&) const = default;
};

// The password of an existing entry, kept beside its fingerprint.
struct EntryRef {
    std::string password;
    static EntryRef of(const Entry& entry) { return {entry.password}; }
};

// An imported entry stored as a copy beside an existing login with the same fingerprint.
struct ImportConflict {
    std::string title;         // the imported title as it was
    std::string url;           // its URL
    std::string username;      // its user name
    std::string stored_title;  // the title of the copy: title + " (imported)"
    bool operator==(const ImportConflict&) const = default;
};

struct ImportMergeReport {
    std::string source;
    std::vector<ImportConflict> conflicts;  // in the order the imported entries were visited
    std::size_t added = 0;                  // added without a conflict
    std::size_t skipped = 0;                // dropped: an identical login exists
    // Of the conflicts, those whose login has the same password but lacks something the
    // imported entry brings (a one-time code, a passkey, notes, fields or attachments).
    std::size_t kept_for_extras = 0;
    bool operator==(const ImportMergeReport&) const = default;
};

// A copy with a fresh id, `now` as its modification time, its creation time kept and no history.
Entry clone_with_fresh_id(const Entry& entry, const Time& now);

// Adds the imported entries that are new, as copies, to one new group "Imported from {source}
// ({date})" under the root. Never fails; the imported vault is only read. A merge that adds
// nothing leaves the vault untouched.
ImportMergeReport merge_import_into(Vault& vault, const Vault& imported, const std::string& source,
                                    const Time& now);

}  // namespace tessarn::core
