/*
 * Tests merge_import_into, which folds an imported vault into an existing one: each imported entry
 * is matched by a Fingerprint of its normalised title, username and URL host, then added, skipped
 * as already held, or stored as an "(imported)" conflict copy, all inside one new group appended
 * to the root. Each Row lists expected counters and stored titles, while the shared TEST_P body
 * checks what holds for every row: the imported vault is unchanged, existing entries and groups
 * stay as they were, and when nothing is stored the whole vault is unchanged. Further tests cover
 * conflict reports, repeated imports, recycle bins, clone_with_fresh_id, Fingerprint normalisation
 * and a seeded property test.
 */
#include "tessarn/core/import_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace tessarn::core;

namespace {

// Fixed offsets from one epoch value keep every timestamp deterministic, so vaults compare equal
// across runs.
Time at(int s) { return Time::from_unix(1'700'000'000 + s); }
// Fixed clock for the merge; its date, 2025-03-01, is what appears in the new group's name.
const Time kNow = *Time::from_civil(2025, 3, 1, 12, 30, 0);

Entry login(const std::string& title, const std::string& user, const std::string& password,
            const std::string& url) {
    Entry e;
    e.title = title;
    e.username = user;
    e.password = password;
    e.url = url;
    // Fixed created and modified times, so a copy that differs from its source shows a change made
    // by the merge.
    e.created = at(1);
    e.modified = at(2);
    return e;
}

Vault vault_of(std::vector<Entry> root) {
    Vault v;
    v.meta.name = "mine";
    // Meta times start at at(0), so a modified time of kNow proves the merge stamped the vault.
    v.meta.created = v.meta.modified = at(0);
    v.root.name = "Root";
    v.root.entries = std::move(root);
    return v;
}

// Finds the group a merge created by its name prefix; null when the merge stored nothing.
const Group* import_group(const Vault& v) {
    for (const Group& g : v.root.groups)
        if (g.name.starts_with("Imported from ")) return &g;
    return nullptr;
}

std::vector<std::string> titles(const Group* g) {
    std::vector<std::string> out;
    // A null group gives an empty list, so tests can pass import_group's result straight through.
    if (g)
        for (const Entry& e : g->entries) out.push_back(e.title);
    return out;
}

struct Row {
    std::string name;
    // Factories rather than values, so each parameterised run builds its own fresh vaults.
    std::function<Vault()> vault;
    std::function<Vault()> imported;
    // Counters expected in the report; conflict copies count in neither.
    std::size_t added, skipped;
    std::vector<std::string> conflict_titles;  // stored titles, in order
    std::vector<std::string> stored;           // titles in the new group, none: no group
    std::size_t kept_for_extras = 0;
};

Entry with_otp(Entry e) {
    // A code the github login lacks, which counts as extra data when the passwords match.
    e.fields["otp"] = FieldValue::protect("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
    return e;
}

std::vector<Row> rows() {
    const auto github = [] { return login("GitHub", "bob", "pw", "https://github.com"); };
    return {
        {"EverythingPresentIsSkipped",
         [&] {
             return vault_of({github(), login("Mail", "a", "1", "mail.example")});
         },
         [&] {
             return vault_of({github(), login("Mail", "a", "1", "mail.example")});
         },
         0,
         2,
         {},
         {}},
        {"TitleUserAndHostMatchWithoutCaseAndSpace",
         [&] { return vault_of({login("github", "bob", "pw", "github.com")}); },
         [&] {
             return vault_of(
                 {login("  GitHub \t", "BOB ", "pw", " https://www.GitHub.com/login?x=1")});
         },
         0,
         1,
         {},
         {}},
        {"UrlWithoutSchemeReadsAsHttps",
         [&] { return vault_of({login("a", "u", "p", "https://example.com")}); },
         [&] { return vault_of({login("a", "u", "p", "example.com/some/path")}); },
         0,
         1,
         {},
         {}},
        {"UnparsableUrlIsComparedAsText",
         [&] { return vault_of({login("a", "u", "p", "http://exa mple.com")}); },
         [&] {
             // The first imported URL equals ours once case is ignored, so it is skipped; the
             // schemeless one differs as text and is added.
             return vault_of({login("a", "u", "p", "HTTP://Exa Mple.com"),
                              login("a", "u", "p", "exa mple.com")});
         },
         1,
         1,
         {},
         {"a"}},
        {"EmptyEntriesAreAlwaysAdded",
         [&] { return vault_of({login("", "", "x", "")}); },
         [&] {
             // A login whose title, username and host are all blank after trimming never matches,
             // even when identical to an existing one.
             return vault_of({login("", "", "x", ""), login(" ", "", "", " ")});
         },
         2,
         0,
         {},
         {"", " "}},
        {"TwinsInsideTheImportAreBothAdded",
         [&] { return vault_of({github()}); },
         [&] {
             // Matching runs only against the existing vault, so twins within the import are both
             // added.
             return vault_of(
                 {login("Mail", "a", "1", "m.example"), login("Mail", "a", "1", "m.example")});
         },
         2,
         0,
         {},
         {"Mail", "Mail"}},
        {"OtherPasswordIsStoredAsConflictCopy",
         [&] { return vault_of({github()}); },
         [&] { return vault_of({login("GitHub", "bob", "new", "github.com")}); },
         0,
         0,
         {"GitHub (imported)"},
         {"GitHub (imported)"}},
        {"EmptyVaultTakesEverything",
         [&] { return vault_of({}); },
         [&] {
             return vault_of({github(), github()});
         },
         2,
         0,
         {},
         {"GitHub", "GitHub"}},
        {"EarlierConflictCopyWithSameDataIsSkipped",
         [&] {
             // An earlier import group already holds a conflict copy with the password new, so
             // that login is skipped, while newer still produces another copy.
             Vault v = vault_of({github()});
             Group earlier;
             earlier.name = "Imported from CSV (2025-01-01)";
             earlier.entries.push_back(login("GitHub (imported)", "bob", "new", "github.com"));
             v.root.groups.push_back(earlier);
             return v;
         },
         [&] {
             return vault_of({login("GitHub", "bob", "new", "github.com"),
                              login("GitHub", "bob", "newer", "github.com")});
         },
         0,
         1,
         {"GitHub (imported)"},
         {"GitHub (imported)"}},
        {"LaterLoginWithSamePasswordIsEnough",
         [&] {
             // Any existing entry with the same fingerprint and password is enough for a skip, not
             // only the first match.
             return vault_of({github(), login("GitHub", "bob", "second", "github.com")});
         },
         [&] { return vault_of({login("GitHub", "bob", "second", "github.com")}); },
         0,
         1,
         {},
         {}},
        {"SamePasswordButOneTimeCodeIsKept",
         [&] { return vault_of({github()}); },
         [&] { return vault_of({with_otp(github())}); },
         0,
         0,
         {"GitHub (imported)"},
         {"GitHub (imported)"},
         1},
        {"SamePasswordAndSameCodeIsSkipped",
         [&] { return vault_of({with_otp(github())}); },
         [&] {
             Entry e = with_otp(github());
             // Codes are compared by text only; a different protection kind alone does not make
             // the import new.
             e.fields["otp"].kind = FieldValue::Kind::Plain;  // the kind is not data
             return vault_of({e});
         },
         0,
         1,
         {},
         {}},
        {"SamePasswordButNotesAreKept",
         [&] {
             Entry e = github();
             e.notes = "recovery codes: 1 2 3\nmore";
             return vault_of({e});
         },
         [&] {
             Entry known = github();
             // Notes already contained in the existing entry's notes are not extra data, so this
             // login is skipped while Mail is added.
             known.notes = "recovery codes: 1 2 3";  // already held
             Entry other = login("Mail", "a", "1", "m.example");
             Vault v = vault_of({known, other});
             v.root.entries[1].notes = "x";
             return v;
         },
         1,
         1,
         {},
         {"Mail"}},
        {"SamePasswordButPasskeyOrAttachmentIsKept",
         [&] {
             return vault_of({github(), login("Mail", "a", "1", "m.example")});
         },
         [&] {
             Entry pk = github();
             // A passkey credential or an attachment is extra data, so both logins become copies
             // even with matching passwords.
             pk.fields[kPasskeyCredentialId] = FieldValue::protect("cred");
             Entry att = login("Mail", "a", "1", "m.example");
             att.attachments.push_back({"key.txt", {1, 2, 3}});
             return vault_of({pk, att});
         },
         0,
         0,
         {"GitHub (imported)", "Mail (imported)"},
         {"GitHub (imported)", "Mail (imported)"},
         2},
        {"FurtherUrlUnderAnotherNameIsKnown",
         [&] {
             Entry e = github();
             // Further URLs kept under differently named fields are compared by value, so the
             // imported login adds no unknown URL and is skipped.
             e.fields["KP2A_URL"] = FieldValue::plain("https://gist.github.com");
             return vault_of({e});
         },
         [&] {
             Entry e = github();
             e.fields["URL_2"] = FieldValue::plain("https://gist.github.com");
             e.fields["KP2A_URL_1"] = FieldValue::plain("https://github.com");
             return vault_of({e});
         },
         0,
         1,
         {},
         {}},
        {"SubgroupsAreFlattenedInVisitOrder",
         [&] { return vault_of({github()}); },
         [&] {
             // Imported entries are flattened depth-first (root, one, its nested two, then three)
             // into the single new group, which has no subgroups.
             Vault v = vault_of({login("A", "", "", "a.example")});
             Group g1;
             g1.name = "one";
             g1.entries.push_back(login("B", "", "", "b.example"));
             Group g2;
             g2.name = "two";
             g2.entries.push_back(login("C", "", "", "c.example"));
             g1.groups.push_back(g2);
             Group g3;
             g3.name = "three";
             g3.entries.push_back(login("D", "", "", "d.example"));
             v.root.groups = {g1, g3};
             return v;
         },
         4,
         0,
         {},
         {"A", "B", "C", "D"}},
    };
}

class ImportMerge : public ::testing::TestWithParam<Row> {};

TEST_P(ImportMerge, Row) {
    const Row& row = GetParam();
    Vault v = row.vault();
    // Copies taken before the merge so the checks below can prove what changed and what did not.
    const Vault before = v;
    const Vault imported = row.imported();
    const Vault imported_before = imported;
    const ImportMergeReport report = merge_import_into(v, imported, "CSV", kNow);

    EXPECT_EQ(report.source, "CSV");
    EXPECT_EQ(report.added, row.added);
    EXPECT_EQ(report.skipped, row.skipped);
    EXPECT_EQ(report.kept_for_extras, row.kept_for_extras);
    std::vector<std::string> conflicts;
    for (const auto& c : report.conflicts) conflicts.push_back(c.stored_title);
    EXPECT_EQ(conflicts, row.conflict_titles);
    EXPECT_EQ(imported, imported_before);

    // Existing entries and groups are never touched.
    ASSERT_GE(v.root.groups.size(), before.root.groups.size());
    EXPECT_EQ(v.root.entries, before.root.entries);
    for (std::size_t i = 0; i < before.root.groups.size(); ++i)
        EXPECT_EQ(v.root.groups[i], before.root.groups[i]);

    if (row.stored.empty()) {
        // With nothing stored there must be no new group and no meta time change; the whole vault
        // compares equal.
        EXPECT_EQ(v, before);  // no group, no time change
        return;
    }
    ASSERT_EQ(v.root.groups.size(), before.root.groups.size() + 1);
    const Group& g = v.root.groups.back();
    // The group name joins the source label with kNow's date.
    EXPECT_EQ(g.name, "Imported from CSV (2025-03-01)");
    EXPECT_EQ(g.created, kNow);
    EXPECT_TRUE(g.groups.empty());
    EXPECT_EQ(titles(&g), row.stored);
    EXPECT_EQ(v.meta.modified, kNow);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImportMerge, ::testing::ValuesIn(rows()),
                         [](const auto& row) { return row.param.name; });

TEST(ImportMerge, ConflictReportCarriesTheImportedTexts) {
    Vault v = vault_of({login("Bank", "me", "old", "https://bank.example")});
    const Vault imported = vault_of({login("bank ", "ME", "new", "bank.example/login")});
    const auto report = merge_import_into(v, imported, "Bitwarden", kNow);
    ASSERT_EQ(report.conflicts.size(), 1u);
    // The conflict keeps the imported title, URL and username untrimmed; the stored title appends
    // " (imported)" to the raw title, hence the two spaces.
    EXPECT_EQ(report.conflicts[0],
              (ImportConflict{"bank ", "bank.example/login", "ME", "bank  (imported)"}));
    EXPECT_EQ(report.added, 0u);
    EXPECT_EQ(import_group(v)->name, "Imported from Bitwarden (2025-03-01)");
}

TEST(ImportMerge, ImportingTheSameFileTwiceAddsNothingTheSecondTime) {
    Vault v = vault_of({login("GitHub", "bob", "pw", "github.com")});
    Vault imported = vault_of({login("GitHub", "bob", "other", "github.com"),
                               login("New", "x", "y", "new.example"),
                               with_otp(login("GitHub", "bob", "pw", "github.com"))});
    // The first run stores the different-password login and the code-carrying login as copies and
    // adds New.
    const auto first = merge_import_into(v, imported, "CSV", kNow);
    EXPECT_EQ(first.conflicts.size(), 2u);
    EXPECT_EQ(first.added, 1u);
    const Vault after_first = v;
    const auto second = merge_import_into(v, imported, "CSV", kNow);
    // The second run finds each earlier copy or addition already held, so all three are skipped
    // and no second group is made.
    EXPECT_EQ(second.skipped, 3u);
    EXPECT_TRUE(second.conflicts.empty());
    EXPECT_EQ(v, after_first);
}

// Entries in a recycle bin are deleted to the user: one in ours does not make an imported login
// a duplicate (it would be skipped and never shown), one in the imported vault is not brought back.
TEST(ImportMerge, RecycledEntriesNeitherHideNorComeBack) {
    // Builds a recycle bin the merge can recognise: a group whose id is recorded as
    // recycle_bin_uuid in the vault's kdbx extras.
    const auto with_bin = [](Vault v, Entry recycled) {
        Group bin;
        bin.id = EntryId();
        bin.name = "Recycle Bin";
        bin.entries.push_back(std::move(recycled));
        v.meta.kdbx_extras.emplace().recycle_bin_uuid = bin.id;
        v.root.groups.push_back(std::move(bin));
        return v;
    };
    Vault v = with_bin(vault_of({}), login("Bank", "me", "pw", "https://bank.example"));
    const Vault imported = with_bin(vault_of({login("Bank", "me", "pw", "https://bank.example")}),
                                    login("Old forum", "me", "gone", "forum.example"));
    const auto report = merge_import_into(v, imported, "KeePass", kNow);
    // Our recycled Bank does not make the imported Bank a duplicate, so it is added, and their
    // recycled entry is neither stored nor counted as skipped.
    EXPECT_EQ(report.added, 1u);
    EXPECT_EQ(report.skipped, 0u);
    ASSERT_NE(import_group(v), nullptr);
    ASSERT_EQ(import_group(v)->entries.size(), 1u);
    EXPECT_EQ(import_group(v)->entries[0].title, "Bank");
}

TEST(ImportMerge, CopiesHaveFreshIdsNoHistoryAndKeepTheirData) {
    Entry e = login("Site", "u", "p", "site.example");
    e.id = EntryId();
    e.created = at(5);
    e.fields["pin"] = FieldValue::protect("1234");
    e.attachments.push_back({"a.bin", {9, 8}});
    e.tags = {"work"};
    e.expires = true;
    e.expiry = at(99);
    e.history.push_back(login("Site", "u", "old", "site.example"));
    e.kdbx_extras.emplace().icon_id = 7;
    // The clone keeps every field, including created, attachments, expiry and kdbx extras, except
    // for a new id, modified set to now and an empty history.
    const Entry copy = clone_with_fresh_id(e, kNow);
    EXPECT_NE(copy.id, e.id);
    EXPECT_EQ(copy.modified, kNow);
    EXPECT_EQ(copy.created, at(5));
    EXPECT_TRUE(copy.history.empty());
    Entry expected = e;
    expected.id = copy.id;
    expected.modified = kNow;
    expected.history.clear();
    EXPECT_EQ(copy, expected);

    Vault v = vault_of({});
    // Merging stores such clones, so the stored entry never shares the source's id, and the new
    // group gets its own id.
    merge_import_into(v, vault_of({e}), "KeePass XML", kNow);
    ASSERT_NE(import_group(v), nullptr);
    EXPECT_NE(import_group(v)->entries[0].id, e.id);
    EXPECT_NE(import_group(v)->id, v.root.id);
}

TEST(Fingerprint, NormalisesTitleUserAndHost) {
    // Title and username are trimmed and lowercased, non-ASCII letters included; the host loses
    // scheme, www and port.
    const auto fp =
        Fingerprint::of(login("  ÉCOLE ", " Bob", "x", "https://WWW.Example.COM:8443/p"));
    EXPECT_EQ(fp.title, "école");
    EXPECT_EQ(fp.username, "bob");
    EXPECT_EQ(fp.host, "example.com");
    // A URL that is only whitespace gives an empty host.
    EXPECT_EQ(Fingerprint::of(login("", "", "", "  ")).host, "");
    EXPECT_EQ(Fingerprint::of(login("", "", "", "ftp://files.example/x")).host, "files.example");
    // Text that does not parse as a URL is kept as the host, lowercased.
    EXPECT_EQ(Fingerprint::of(login("", "", "", "Bad Host")).host, "bad host");
    // What a browser accepts parses here too: a host outside ASCII, a space in the path.
    EXPECT_EQ(Fingerprint::of(login("", "", "", "https://www.Bücher.de/a b?c=d e")).host,
              "bücher.de");
    EXPECT_EQ(Fingerprint::of(login("", "", "", "BÜCHER.de")).host, "bücher.de");
    // User info and port are stripped, and an IPv6 literal keeps its brackets.
    EXPECT_EQ(Fingerprint::of(login("", "", "", "https://user:pw@[::1]:80/")).host, "[::1]");
}

}  // namespace

namespace {

// Randomised from a fixed seed: a second import of the same file adds nothing, and no import
// touches an entry that was there before.
TEST(ImportMergeProperty, SecondImportOfTheSameFileChangesNothing) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(1234);
    // Uniform in [0, n); the small ranges below make fingerprint and password collisions common.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto random_login = [&] {
        Entry e =
            login(pick(4) ? "Site " + std::to_string(pick(6)) : "",
                  pick(3) ? "user" + std::to_string(pick(3)) : "", "pw" + std::to_string(pick(3)),
                  pick(4) ? "https://s" + std::to_string(pick(6)) + ".example/x" : "");
        if (pick(4) == 0) e.notes = "note " + std::to_string(pick(3));
        if (pick(5) == 0)
            e.fields["otp"] =
                FieldValue::protect("otpauth://totp/a?secret=" + std::to_string(pick(3)));
        return e;
    };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::vector<Entry> mine, theirs;
        for (int i = pick(12); i > 0; --i) mine.push_back(random_login());
        for (int i = pick(12); i > 0; --i) theirs.push_back(random_login());
        Vault v = vault_of(mine);
        const Vault imported = vault_of(theirs);
        const auto first = merge_import_into(v, imported, "CSV", kNow);
        // Every imported entry is accounted for exactly once.
        EXPECT_EQ(first.added + first.skipped + first.conflicts.size(), theirs.size());
        EXPECT_EQ(v.root.entries, mine);
        const Vault after_first = v;
        // A different clock for the second run; only blank-fingerprint entries, which never match,
        // should be added again.
        const auto second = merge_import_into(v, imported, "CSV", at(99));
        // Entries with an empty fingerprint are always added again; nothing else is.
        std::size_t blank = 0;
        for (const Entry& e : theirs) blank += Fingerprint::of(e).empty() ? 1 : 0;
        EXPECT_EQ(second.added, blank);
        EXPECT_TRUE(second.conflicts.empty());
        // When blank entries are re-added a new group appears, so vault equality is checked only
        // when there are none.
        if (blank == 0) {
            EXPECT_EQ(v, after_first);
        }
    }
}

}  // namespace
