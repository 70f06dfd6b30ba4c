// The entry list against a plain reference (fold every title, score, stable sort, encode), on a
// vault prepared as an unlock leaves it, on one built at the first list, and after every change.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/core/search.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {
namespace {

using testing::BridgeTest;
using testing::install_session;
using testing::make_entry;
using testing::make_vault;

using OptS = std::optional<std::string>;

// The list as a straightforward search over the vault writes it.
Bytes reference_reply(const core::Vault& vault, const OptS& query) {
    // The query is lowered as a whole, so an absent query and an empty one give the same reply;
    // `whole` is also what the title bonuses below compare against.
    const std::string whole = core::unicode_lower(query.value_or(""));
    // A query of only whitespace, such as " \t", splits into no terms, so it lists like an absent
    // query.
    const std::vector<std::string> terms = core::split_unicode_whitespace(whole);
    // The lowered title is kept next to the score because the sort orders ties by it. Sorting by
    // the lowered title makes "Bank" and "bank" equal keys.
    struct Row {
        int score;
        std::string title;
        const core::Entry* entry;
    };
    std::vector<Row> rows;
    // Only the entries that `live_entries` yields are listed, in the order it yields them. That
    // order is what the stable sort keeps for equal rows.
    for (const core::Entry* e : vault.live_entries()) {
        const std::string title = core::unicode_lower(e->title);
        int score = 0;
        // With no terms every live entry is kept with score 0, so the order is by lowered title
        // alone.
        if (!terms.empty()) {
            const std::string texts[] = {title, core::unicode_lower(e->username),
                                         core::unicode_lower(e->url),
                                         core::unicode_lower(e->notes)};
            const int weights[] = {20, 10, 5, 1};
            bool all = true;
            for (const std::string& term : terms) {
                int found = 0;
                for (int i = 0; i < 4; ++i) {
                    // The match is a plain substring search on lowered bytes, so a term can match
                    // inside a word or a URL.
                    if (texts[i].find(term) != std::string::npos) found += weights[i];
                }
                // Every term must occur somewhere. One term found in no field drops the entry,
                // even if the other terms scored.
                if (found == 0) {
                    all = false;
                    break;
                }
                score += found;
            }
            if (!all) continue;
            // `whole` keeps the query's inner spacing, so "bank login" must match the title
            // exactly. An exact title gets both bonuses: in the example above, 45 + 100 + 50 =
            // 195.
            if (title == whole) score += 100;
            if (title.starts_with(whole)) score += 50;
        }
        rows.push_back({score, title, e});
    }
    // `stable_sort` orders by score first, then by lowered title. Rows that are equal on both keep
    // vault order, which the tie cases check.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.score != b.score ? a.score > b.score : a.title < b.title;
    });
    std::vector<EntrySummary> summaries;
    for (const Row& row : rows) {
        const core::Entry& e = *row.entry;
        // The summary carries the title as stored, not lowered. The one-time-code flag only tests
        // that the OTP field key is present.
        summaries.push_back({e.id.to_string(), e.title, e.username, e.url,
                             e.fields.contains(core::kOtpField), e.has_passkey()});
    }
    // The whole reply is built, prefix included, because the test compares replies byte for byte.
    Bytes out = success_reply();
    Writer w(out);
    encode(w, summaries);
    return out;
}

// Returns a copy of the vault, so the lock is released before the caller reads it.
core::Vault session_vault() {
    auto guard = vault_session().lock();
    return guard.view()->vault;
}

std::vector<std::string> titles_in(const Bytes& reply) {
    Reader r(reply);
    // Skips the single byte ahead of the encoded summary list.
    r.get_u8();
    std::vector<std::string> titles;
    for (const EntrySummary& s : decode_value<std::vector<EntrySummary>>(r)) {
        titles.push_back(s.title);
    }
    return titles;
}

// The session's list for `query` must be the reference's for the vault as it is now.
void expect_list_matches(const OptS& query) {
    // Every failure is tagged with the query, and an absent query is shown as "<absent>".
    SCOPED_TRACE("query " + query.value_or("<absent>"));
    const auto reply = list_entries_reply(query);
    ASSERT_TRUE(reply.has_value());
    // The expected reply is computed from the session's vault at the moment of the check, so it
    // follows every earlier change.
    const Bytes expected = reference_reply(session_vault(), query);
    EXPECT_EQ(*reply, expected) << "got " << ::testing::PrintToString(titles_in(*reply))
                                << ", expected " << ::testing::PrintToString(titles_in(expected));
}

// `vault` is a function, so each test builds a fresh vault from the case.
struct ListCase {
    const char* name;
    core::Vault (*vault)();
};

// Lets gtest print a parameter by its case name.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// The "Sub" group is added even when `sub` is empty, so every case built here has one subgroup.
core::Vault with_entries(std::initializer_list<core::Entry> root,
                         std::initializer_list<core::Entry> sub = {}) {
    core::Vault v = make_vault();
    v.root.entries = root;
    core::Group group;
    group.name = "Sub";
    group.entries = sub;
    v.root.groups.push_back(group);
    return v;
}

const ListCase kCases[] = {
    {"empty", [] { return make_vault(); }},
    {"ties_keep_vault_order",
     [] {
         // Several titles lower to the same string, so their order can only come from vault order
         // across root and subgroup.
         return with_entries(
             {make_entry("Bank", "one"), make_entry("bank", "two"), make_entry("Bank", "three"),
              make_entry("Mail")},
             {make_entry("BANK", "four"), make_entry("Bank", "five"), make_entry("mail", "six")});
     }},
    {"many_ties",  // enough that an unstable sort would reorder them
     [] {
         core::Vault v = make_vault();
         const char* titles[] = {"Bank", "bank", "BANK", "Mail", "mail login"};
         // Even `i` goes to the root. Each odd `i` appends a new group holding just that entry,
         // giving 60 single-entry groups.
         for (int i = 0; i < 120; ++i) {
             core::Entry e = make_entry(titles[i % 5], "user " + std::to_string(i));
             // Every seventh entry gets "bank" in its notes. "Mail" entries then also match
             // "bank", with a score of 1 from the notes weight.
             if (i % 7 == 0) e.notes = "bank";
             (i % 2 == 0 ? v.root.entries : v.root.groups.emplace_back().entries).push_back(e);
         }
         return v;
     }},
    {"case",
     [] {
         return with_entries(
             {make_entry("beta"), make_entry("Alpha"), make_entry("ALPHA"), make_entry("Gamma")},
             {make_entry("alpha"), make_entry("Beta"), make_entry("gamma")});
     }},
    {"unicode_titles",
     [] {
         // The titles are multibyte and mixed-case, and one is empty, so folding and byte order
         // both shape the list.
         return with_entries(
             {make_entry("Ärzte"), make_entry("ärzte"), make_entry("Zebra"),
              make_entry("\xc3\x89"
                         "clair"),
              make_entry("eclair"), make_entry("\xc4\xb0stanbul"), make_entry("istanbul"),
              make_entry("\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91"),
              make_entry("Stra\xc3\x9f"
                         "e")},
             {make_entry("STRASSE"), make_entry("\xe6\x97\xa5\xe6\x9c\xac\xe9\x8a\x80\xe8\xa1\x8c"),
              make_entry("\xf0\x9f\x98\x80 Smile"), make_entry(""),
              make_entry("\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1")});
     }},
    {"search_text",
     [] {
         // "bank" and "login" appear in different fields of different entries, so the field
         // weights and the title bonuses decide the order.
         core::Vault v = with_entries(
             {make_entry("Bank login", "me", "https://bank.example", "pin in the safe"),
              make_entry("Mail", "bank@example.com", "", ""),
              make_entry("Forum", "", "https://forum.example/bank", ""),
              make_entry("Shop", "", "", "bank letters"), make_entry("bank"),
              make_entry("Banking", "login"), make_entry("Online Bank", "Login")},
             {make_entry("bank", "login", "https://login.example"),
              make_entry("\xc3\x84rzte Bank", "\xc3\xa4rztin", "", "Login")});
         // Gives "Mail" a one-time code, so one summary's flag differs from the rest.
         v.root.entries[1].fields[core::kOtpField] = core::FieldValue::protect("otpauth://x");
         return v;
     }},
    {"recycled_entries_left_out",
     [] {
         core::Vault v = with_entries({make_entry("Mail"), make_entry("bank")});
         core::Group bin;
         bin.id = core::EntryId::new_v4();
         bin.name = "Recycle Bin";
         bin.entries.push_back(make_entry("Mail old"));
         bin.entries.push_back(make_entry("Bank old"));
         v.root.groups.push_back(bin);
         // Points the vault's recycle bin id at the new group. Both lists under comparison are
         // built from this same vault, so the "mail" and "bank" queries show whether the bin's
         // entries appear.
         v.meta.kdbx_extras.emplace().recycle_bin_uuid = bin.id;
         return v;
     }},
};

// The queries are absent, empty and whitespace-only; mixed-case and multi-term; a single letter
// that matches most entries; non-ASCII; and one that matches nothing.
const OptS kQueries[] = {
    std::nullopt,
    OptS{""},
    OptS{" \t"},
    OptS{"bank"},
    OptS{"BANK"},
    OptS{"bank login"},
    OptS{"a"},
    OptS{"e b"},
    OptS{"\xc3\xa4"},      // ä
    OptS{"\xc3\x84RZTE"},  // ÄRZTE
    OptS{"stra\xc3\x9f"
         "e"},                                         // straße
    OptS{"\xc4\xb0"},                                  // İ
    OptS{"\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"},  // σοφια
    OptS{"\xe6\x97\xa5\xe6\x9c\xac"},                  // 日本
    OptS{"\xf0\x9f\x98\x80"},
    OptS{"nothing like it"},
};

class EntryList : public BridgeTest, public ::testing::WithParamInterface<ListCase> {};

// An unlock prepares the list of everything; the first list (whatever its query) and every one
// after it are the reference's.
TEST_P(EntryList, FirstAndLaterListsAfterAnUnlockMatchTheReference) {
    // Each query gets a turn as the first list after a fresh prepared session.
    for (const OptS& first : kQueries) {
        SCOPED_TRACE("first query " + first.value_or("<absent>"));
        auto fresh = std::make_unique<UnlockedVault>(GetParam().vault(), "pw", "W");
        // Prepares the list the way an unlock does, before the session is installed.
        prepare_entry_list(*fresh);
        {
            auto guard = vault_session().lock();
            // The guard's scope ends before the checks, because `session_vault` inside them locks
            // the session again.
            guard.slot() = std::move(fresh);
        }
        expect_list_matches(first);
        // A repeat of the same query must still match once the first list has run.
        expect_list_matches(first);
        expect_list_matches(std::nullopt);
    }
}

// A session that was not prepared builds the index at its first list.
TEST_P(EntryList, EveryQueryMatchesTheReference) {
    // Installs the session without `prepare_entry_list`.
    install_session(GetParam().vault());
    for (const OptS& q : kQueries) expect_list_matches(q);
    // A second pass over all queries checks the lists again after the first pass.
    for (const OptS& q : kQueries) expect_list_matches(q);
}

// Names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Vaults, EntryList, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

class EntryListChanges : public BridgeTest {};

bool lists_title(const std::string& title) {
    const auto reply = list_entries_reply(std::nullopt);
    // A failed reply counts as the title not being listed.
    if (!reply) return false;
    const auto titles = titles_in(*reply);
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// Every change shows in the next list, also one made after the unlock and before the first list
// (the list prepared at the unlock is then out of date).
TEST_F(EntryListChanges, TheNextListShowsEveryChange) {
    core::Vault base = with_entries({make_entry("Mail", "me"), make_entry("Bank", "me")},
                                    {make_entry("Forum"), make_entry("Shop")});
    const auto file = kdbx::save_bytes(base, kdbx::UnlockKey::from_password("pw"));
    ASSERT_TRUE(file.has_value());
    // Opens the saved bytes with the same password, so the session starts as an unlock leaves it,
    // before any list is taken.
    ASSERT_TRUE(open_vault(*file, "pw", "W"));

    const auto added = add_entry(EntryInput{.title = "aardvark",
                                            .username = "zoo",
                                            .password = "p",
                                            .url = "",
                                            .notes = "",
                                            .otp = std::nullopt});
    ASSERT_TRUE(added.has_value());
    // The entry is added right after the unlock, before any list has been taken.
    EXPECT_TRUE(lists_title("aardvark"));
    expect_list_matches(std::nullopt);
    expect_list_matches(OptS{"a"});

    ASSERT_TRUE(update_entry(*added, EntryInput{.title = "Zulu",
                                                .username = "zoo",
                                                .password = "p",
                                                .url = "",
                                                .notes = "",
                                                .otp = std::nullopt}));
    EXPECT_TRUE(lists_title("Zulu"));
    // A rename must drop the old title, not list both.
    EXPECT_FALSE(lists_title("aardvark"));
    expect_list_matches(std::nullopt);
    expect_list_matches(OptS{"zoo"});

    const core::Vault now = session_vault();
    std::string bank_id, mail_id;
    // The ids are looked up by title in a copy, since add and delete take ids as strings.
    for (const core::Entry* e : now.live_entries()) {
        if (e->title == "Bank") bank_id = e->id.to_string();
        if (e->title == "Mail") mail_id = e->id.to_string();
    }
    ASSERT_TRUE(delete_entry(bank_id));
    EXPECT_FALSE(lists_title("Bank"));
    expect_list_matches(std::nullopt);

    // Two entries merged into one.
    const auto twin = add_entry(EntryInput{.title = "Mail",
                                           .username = "me",
                                           .password = "p",
                                           .url = "https://mail.example",
                                           .notes = "",
                                           .otp = {}});
    ASSERT_TRUE(twin.has_value());
    expect_list_matches(std::nullopt);
    // Keeps every field from the first "Mail" except the URL, which comes from the twin.
    const auto kept = merge_duplicates({mail_id, *twin}, MergeSelection{.title = mail_id,
                                                                        .username = mail_id,
                                                                        .password = mail_id,
                                                                        .url = *twin,
                                                                        .notes = mail_id,
                                                                        .otp = std::nullopt});
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    const auto mails = list_entries(OptS{"mail"});
    ASSERT_TRUE(mails.has_value());
    // After the merge only one entry matches "mail", so the twin is gone from the list.
    EXPECT_EQ(mails->size(), 1u);
    expect_list_matches(std::nullopt);
    expect_list_matches(OptS{"mail"});

    // A pull that adds one entry and renames another.
    core::Vault remote = base;
    remote.root.entries.push_back(make_entry("From the other device"));
    // `groups[0].entries[0]` is "Forum" in the "Sub" group. Its later modification time makes the
    // remote title the one the checks below expect.
    remote.root.groups[0].entries[0].title = "Forum renamed";
    remote.root.groups[0].entries[0].modified = core::Time::from_unix(1'800'000'000);
    const auto remote_file = kdbx::save_bytes(remote, kdbx::UnlockKey::from_password("pw"));
    ASSERT_TRUE(remote_file.has_value());
    // The second argument is the file the session was opened from.
    const auto merged = merge_with_remote(*remote_file, *file);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    EXPECT_TRUE(lists_title("From the other device"));
    EXPECT_TRUE(lists_title("Forum renamed"));
    EXPECT_FALSE(lists_title("Forum"));
    expect_list_matches(std::nullopt);
    expect_list_matches(OptS{"forum"});
}

}  // namespace
}  // namespace tessarn::bridge
