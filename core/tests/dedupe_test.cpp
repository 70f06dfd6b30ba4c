#include "tessarn/core/dedupe.h"

#include <gtest/gtest.h>

#include <functional>

#include "tessarn/core/passkey.h"
#include "tessarn/core/urlmatch.h"

using namespace tessarn::core;
using tessarn::core::dedupe::DuplicateGroup;

namespace {

EntryId nid(int n) {
    EntryId::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    return EntryId::from_bytes(b);
}

Time at(int s) { return Time::from_unix(1'700'000'000 + s); }
const Time kNow = at(50'000);

struct Login {
    int n;
    std::string title, username, password, url;
    int modified = 0;
};

Entry make(const Login& s) {
    Entry e;
    e.id = nid(s.n);
    e.title = s.title;
    e.username = s.username;
    e.password = s.password;
    e.url = s.url;
    e.created = at(0);
    e.modified = at(s.modified);
    return e;
}

Vault vault_of(const std::vector<Entry>& root, const std::vector<Entry>& sub = {}) {
    Vault v;
    v.root.id = nid(200);
    v.root.name = "Root";
    v.root.entries = root;
    Group g;
    g.id = nid(201);
    g.name = "Sub";
    g.entries = sub;
    v.root.groups.push_back(g);
    return v;
}

void give_passkey(Entry& e, const std::string& credential) {
    Passkey p;
    p.credential_id = credential;
    p.relying_party = "example.com";
    p.write_into_fields(e.fields);
}

struct GroupingRow {
    std::string name;
    std::function<std::vector<Entry>()> entries;
    std::vector<DuplicateGroup> expected;
};

std::vector<GroupingRow> grouping_rows() {
    return {
        {"SameRegistrableDomainAndUserIgnoringCaseAndSpaces",
         [] {
             return std::vector<Entry>{
                 make({1, "a", " Bob ", "x", "https://login.example.com/path?q=1", 1}),
                 make({2, "b", "bob", "y", "example.com", 2})};
         },
         {{"example.com \xC2\xB7 bob", {nid(2), nid(1)}}}},
        {"NoUserSamePasswordGroupsBySiteAlone",
         [] {
             return std::vector<Entry>{make({1, "a", "", "secret", "https://a.example.com", 1}),
                                       make({2, "b", "  ", "secret", "example.com", 2})};
         },
         {{"example.com", {nid(2), nid(1)}}}},
        {"NoUserDifferentPasswordsStayApart",
         [] {
             return std::vector<Entry>{make({1, "a", "", "one", "https://example.com", 1}),
                                       make({2, "b", "", "two", "https://example.com", 2})};
         },
         {}},
        {"UrlWithoutUserOrPasswordIsNeverGrouped",
         [] {
             return std::vector<Entry>{make({1, "a", "", "", "https://example.com", 1}),
                                       make({2, "a", "", "", "https://example.com", 2})};
         },
         {}},
        {"NoUrlGroupsByTitleWithoutImportMarker",
         [] {
             return std::vector<Entry>{make({1, "  GitHub (imported)", "bob", "1", "", 3}),
                                       make({2, "github", "Bob", "2", "", 2}),
                                       make({3, "GitHub (copy 2)", "bob", "3", "", 1})};
         },
         {{"github \xC2\xB7 bob", {nid(1), nid(2), nid(3)}}}},
        {"NoUrlNoUserIsNeverGrouped",
         [] {
             return std::vector<Entry>{make({1, "Note", "", "1", "", 1}),
                                       make({2, "Note", "", "1", "", 2})};
         },
         {}},
        {"FurtherUrlFieldGivesTheSite",
         [] {
             Entry a = make({1, "a", "bob", "1", "not a host:", 1});
             a.url = "";
             a.fields["KP2A_URL"] = FieldValue::plain("https://shop.example.org");
             return std::vector<Entry>{a, make({2, "b", "bob", "2", "example.org", 2})};
         },
         {{"example.org \xC2\xB7 bob", {nid(2), nid(1)}}}},
        {"PasskeysWithAnotherCredentialAreLeftOut",
         [] {
             Entry a = make({1, "a", "bob", "1", "example.com", 3});
             Entry b = make({2, "b", "bob", "2", "example.com", 2});
             Entry c = make({3, "c", "bob", "3", "example.com", 1});
             give_passkey(a, "cred-a");
             give_passkey(b, "cred-b");
             return std::vector<Entry>{c, b, a};
         },
         {{"example.com \xC2\xB7 bob", {nid(1), nid(3)}}}},
        {"LargestGroupsFirstThenKeyOrder",
         [] {
             return std::vector<Entry>{
                 make({1, "a", "x", "1", "a.com", 1}), make({2, "a", "x", "1", "a.com", 2}),
                 make({3, "b", "x", "1", "b.com", 1}), make({4, "b", "x", "1", "b.com", 2}),
                 make({5, "b", "x", "1", "b.com", 3}), make({6, "c", "x", "1", "c.com", 1}),
                 make({7, "c", "x", "1", "c.com", 1})};
         },
         {{"b.com \xC2\xB7 x", {nid(5), nid(4), nid(3)}},
          {"a.com \xC2\xB7 x", {nid(2), nid(1)}},
          {"c.com \xC2\xB7 x", {nid(6), nid(7)}}}},
    };
}

class DuplicateGrouping : public ::testing::TestWithParam<GroupingRow> {};

TEST_P(DuplicateGrouping, Row) {
    const auto entries = GetParam().entries();
    // Half of the entries in a subgroup: grouping looks at the whole tree.
    std::vector<Entry> root(entries.begin(), entries.begin() + entries.size() / 2);
    std::vector<Entry> sub(entries.begin() + entries.size() / 2, entries.end());
    EXPECT_EQ(find_duplicate_groups(vault_of(root, sub)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DuplicateGrouping, ::testing::ValuesIn(grouping_rows()),
                         [](const auto& row) { return row.param.name; });

// Manual merges: three entries of one login, entry 1 newest.
Vault three_logins() {
    Entry a = make({1, "Mail", "bob", "pw-a", "https://mail.example.com", 30});
    a.notes = "note a";
    a.history.push_back(make({1, "Mail old", "bob", "old", "", 5}));
    a.tags = {"x"};
    Entry b = make({2, "Mail 2", "", "pw-b", "https://example.com/login", 20});
    b.notes = "note b";
    b.fields[kOtpField] = FieldValue::protect("otpauth://totp/b?secret=JBSWY3DPEHPK3PXP");
    b.tags = {"y", "x"};
    b.created = Time::from_unix(5);
    Entry c = make({3, "Mail 3", "bob", "pw-c", "https://other.org", 10});
    c.notes = "note a";
    c.fields["KP2A_URL"] = FieldValue::plain("https://third.net");
    c.fields["pin"] = FieldValue::plain("1234");
    return vault_of({a}, {b, c});
}

MergeChoice choose(int title, int user, int password, int url, int notes,
                   std::optional<int> otp = std::nullopt) {
    MergeChoice c;
    c.title = nid(title);
    c.username = nid(user);
    c.password = nid(password);
    c.url = nid(url);
    c.notes = nid(notes);
    if (otp) c.otp = nid(*otp);
    return c;
}

struct ManualRow {
    std::string name;
    std::vector<int> ids;
    MergeChoice choice;
    std::optional<int> kept;  // none: nothing merges and the vault stays as it was
    std::function<void(const Vault&, const Entry&)> check;
};

std::vector<ManualRow> manual_rows() {
    return {
        {"KeepsTheEntryWhosePasswordWasChosen",
         {1, 2, 3},
         choose(1, 3, 2, 1, 3),
         2,
         [](const Vault& v, const Entry& kept) {
             EXPECT_EQ(kept.title, "Mail");
             EXPECT_EQ(kept.username, "bob");
             EXPECT_EQ(kept.password, "pw-b");
             EXPECT_EQ(kept.url, "https://mail.example.com");
             EXPECT_EQ(kept.notes, "note a");
             EXPECT_EQ(kept.modified, kNow);
             EXPECT_EQ(kept.created, Time::from_unix(5));
             EXPECT_EQ(kept.fields.at("pin").text, "1234");
             EXPECT_EQ(kept.tags, (std::vector<std::string>{"y", "x"}));
             // The others left the tree, sit in the history without their own history and
             // have deletion records.
             EXPECT_EQ(v.find_entry(nid(1)), nullptr);
             EXPECT_EQ(v.find_entry(nid(3)), nullptr);
             EXPECT_EQ(v.deleted.at(nid(1)), kNow);
             EXPECT_EQ(v.deleted.at(nid(3)), kNow);
             ASSERT_EQ(kept.history.size(), 3u);
             EXPECT_EQ(kept.history[0].id, nid(1));
             EXPECT_TRUE(kept.history[0].history.empty());
             EXPECT_EQ(kept.history[1].id, nid(3));
             // Its own values the user did not pick (title, notes) stay recoverable.
             EXPECT_EQ(kept.history[2].title, "Mail 2");
             EXPECT_EQ(kept.history[2].notes, "note b");
             // The kept entry now sits at the end of the root group.
             EXPECT_EQ(v.root.entries.back().id, nid(2));
             EXPECT_TRUE(v.root.groups[0].entries.empty());
         }},
        {"EveryUrlStillMatchesTheKeptEntry",
         {1, 2, 3},
         choose(1, 1, 1, 3, 1),
         1,
         [](const Vault& v, const Entry& kept) {
             EXPECT_EQ(kept.url, "https://other.org");
             for (const char* url : {"https://mail.example.com", "https://example.com/login",
                                     "https://other.org", "https://third.net"}) {
                 SCOPED_TRACE(url);
                 const auto found = match_entries(v, url);
                 ASSERT_EQ(found.size(), 1u);
                 EXPECT_EQ(found[0]->id, kept.id);
             }
         }},
        {"ChosenCodeIsKeptWithItsKind",
         {1, 2},
         choose(1, 1, 1, 1, 1, 2),
         1,
         [](const Vault&, const Entry& kept) {
             EXPECT_EQ(kept.fields.at(kOtpField),
                       FieldValue::protect("otpauth://totp/b?secret=JBSWY3DPEHPK3PXP"));
         }},
        {"ChoosingAnEntryWithoutCodeDropsTheCode",
         {1, 2},
         choose(1, 1, 1, 1, 1, 1),
         1,
         [](const Vault&, const Entry& kept) {
             EXPECT_FALSE(kept.fields.contains(kOtpField));
             // Still recoverable from the history.
             EXPECT_TRUE(kept.history.back().fields.contains(kOtpField));
         }},
        {"KeptEntrysOwnCodeStaysInHistoryWhenAnotherIsChosen",
         {1, 2},
         choose(2, 2, 2, 2, 2, 1),
         2,
         [](const Vault&, const Entry& kept) {
             EXPECT_FALSE(kept.fields.contains(kOtpField));
             const auto has_code = [](const Entry& h) {
                 auto it = h.fields.find(kOtpField);
                 return it != h.fields.end() &&
                        it->second.text == "otpauth://totp/b?secret=JBSWY3DPEHPK3PXP";
             };
             EXPECT_TRUE(std::any_of(kept.history.begin(), kept.history.end(), has_code));
         }},
        {"NoCodeChoiceKeepsTheFoldedCode",
         {1, 2},
         choose(1, 1, 1, 1, 1),
         1,
         [](const Vault&, const Entry& kept) { EXPECT_TRUE(kept.fields.contains(kOtpField)); }},
        {"SingleKnownIdChangesNothing", {1, 99}, choose(1, 1, 1, 1, 1), std::nullopt, {}},
        {"SameIdTwiceChangesNothing", {3, 3}, choose(3, 3, 3, 3, 3), std::nullopt, {}},
        {"EmptyListChangesNothing", {}, choose(1, 1, 1, 1, 1), std::nullopt, {}},
    };
}

class ManualMerge : public ::testing::TestWithParam<ManualRow> {};

TEST_P(ManualMerge, Row) {
    const ManualRow& row = GetParam();
    Vault v = three_logins();
    const Vault before = v;
    std::vector<EntryId> ids;
    for (int n : row.ids) ids.push_back(nid(n));
    const auto kept = merge_entries_manual(v, ids, row.choice, kNow);
    if (!row.kept) {
        EXPECT_FALSE(kept.has_value());
        EXPECT_EQ(v, before);
        return;
    }
    ASSERT_EQ(kept, nid(*row.kept));
    const Entry* e = v.find_entry(*kept);
    ASSERT_NE(e, nullptr);
    row.check(v, *e);
}

INSTANTIATE_TEST_SUITE_P(Rows, ManualMerge, ::testing::ValuesIn(manual_rows()),
                         [](const auto& row) { return row.param.name; });

TEST(MergeEntries, NotesAreJoinedOnceAndNewestIsKeptWithoutPreference) {
    Vault v = three_logins();
    const auto kept = dedupe::merge_entries(v, {nid(3), nid(2), nid(1)}, std::nullopt, kNow);
    ASSERT_EQ(kept, nid(1));
    const Entry& e = *v.find_entry(nid(1));
    // Entry 3's notes equal entry 1's and are not repeated.
    EXPECT_EQ(e.notes, "note a\n---\nnote b");
    EXPECT_EQ(e.title, "Mail");
    EXPECT_EQ(e.password, "pw-a");
    // Entry 1's own history stays in front; the copies follow, newest first.
    ASSERT_EQ(e.history.size(), 3u);
    EXPECT_EQ(e.history[1].id, nid(2));
    EXPECT_EQ(e.history[2].id, nid(3));
}

TEST(MergeEntries, HistoryKeepsTheLastTwenty) {
    Entry a = make({1, "a", "u", "p", "a.com", 9});
    for (int i = 0; i < 25; ++i)
        a.history.push_back(make({1, "v" + std::to_string(i), "u", "p", "", i}));
    Entry b = make({2, "b", "u", "p", "a.com", 1});
    Vault v = vault_of({a, b});
    ASSERT_EQ(dedupe::merge_entries(v, {nid(1), nid(2)}, std::nullopt, kNow), nid(1));
    const Entry& e = *v.find_entry(nid(1));
    ASSERT_EQ(e.history.size(), 20u);
    EXPECT_EQ(e.history.front().title, "v6");
    EXPECT_EQ(e.history.back().id, nid(2));
}

TEST(MergeEntries, AttachmentsOfCopiesAreKept) {
    Entry a = make({1, "a", "u", "p", "a.com", 9});
    a.attachments = {{"codes.txt", {1}}};
    Entry b = make({2, "b", "u", "p", "a.com", 1});
    b.attachments = {{"codes.txt", {2}}, {"same.bin", {1}}, {"other", {3}}};
    Vault v = vault_of({a, b});
    ASSERT_EQ(dedupe::merge_entries(v, {nid(1), nid(2)}, std::nullopt, kNow), nid(1));
    const Entry& e = *v.find_entry(nid(1));
    EXPECT_EQ(e.attachments, (std::vector<Attachment>{
                                 {"codes.txt", {1}}, {"codes (2).txt", {2}}, {"other", {3}}}));
}

TEST(MergeEntries, PasskeysAreNeverMixed) {
    Entry a = make({1, "a", "u", "p", "a.com", 9});
    Entry b = make({2, "b", "u", "p", "a.com", 1});
    Passkey pa;
    pa.credential_id = "A";
    pa.relying_party = "a.com";
    pa.write_into_fields(a.fields);
    a.fields.erase(kPasskeyFlagBs);
    Passkey pb = pa;
    pb.credential_id = "B";
    pb.flag_bs = true;
    pb.write_into_fields(b.fields);
    Vault v = vault_of({a, b});
    ASSERT_EQ(dedupe::merge_entries(v, {nid(1), nid(2)}, std::nullopt, kNow), nid(1));
    const Entry& e = *v.find_entry(nid(1));
    EXPECT_EQ(e.fields.at(kPasskeyCredentialId).text, "A");
    EXPECT_FALSE(e.fields.contains(kPasskeyFlagBs));

    // An entry without a passkey receives the whole record.
    Entry c = make({3, "c", "u", "p", "a.com", 9});
    Vault w = vault_of({c, b});
    ASSERT_EQ(dedupe::merge_entries(w, {nid(3), nid(2)}, std::nullopt, kNow), nid(3));
    EXPECT_EQ(Passkey::from_entry_fields(w.find_entry(nid(3))->fields), pb);
}

}  // namespace
