/*
 * Tests for the vault model: a Vault owns a root Group whose entries and nested groups form a
 * tree, and all_entries and all_groups walk it depth first, with each group's own entries before
 * its subgroups. Id lookups (find_entry, find_entry_mut, remove_entry) return the first match in
 * that order and never reach entry history. Entry tests cover which operations move the modified
 * time, the bounded version history, passkey detection, deep copies and the stream form that hides
 * secrets. The remaining tests pin EntryId text forms and ordering, Error texts, and the range and
 * text form of Time.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tessarn/core/error.h"
#include "tessarn/core/model.h"

using namespace tessarn::core;

namespace {

// Created and modified share one fixed instant far in the past, so a test can tell whether an
// operation stamped the current time by comparing modified afterwards.
Entry make_entry(const std::string& title) {
    Entry e;
    e.title = title;
    e.created = e.modified = Time::from_unix(1'000'000);
    return e;
}

Group make_group(const std::string& name) {
    Group g;
    g.name = name;
    return g;
}

// root: A, B; G1: C, G1a: D; G2: E
Vault sample_vault() {
    // The new root is empty, so the assignments below give the whole tree.
    Vault v = Vault::create("x");
    v.root.entries = {make_entry("A"), make_entry("B")};
    Group g1 = make_group("G1");
    g1.entries.push_back(make_entry("C"));
    Group g1a = make_group("G1a");
    g1a.entries.push_back(make_entry("D"));
    // The subgroup is added to g1 before g1 is placed in the root, so the finished tree holds it.
    g1.groups.push_back(g1a);
    Group g2 = make_group("G2");
    g2.entries.push_back(make_entry("E"));
    v.root.groups = {g1, g2};
    return v;
}

// Joining titles in the given order lets one string such as "ABCDE" check both which entries a
// traversal returns and their order.
std::string titles(const std::vector<const Entry*>& entries) {
    std::string out;
    for (const Entry* e : entries) out += e->title;
    return out;
}

}  // namespace

TEST(Vault, NewVaultHasOnlyAnEmptyRoot) {
    // The clock is read before create, so created must not be earlier than this.
    const Time before = Time::now();
    const Vault v = Vault::create("x");
    EXPECT_EQ(v.meta.name, "x");
    EXPECT_TRUE(v.meta.description.empty());
    EXPECT_EQ(v.root.name, "Root");
    EXPECT_TRUE(v.all_entries().empty());
    ASSERT_EQ(v.all_groups().size(), 1u);
    // all_groups lists the root itself first, as a pointer to the vault's own member rather than
    // to a copy.
    EXPECT_EQ(v.all_groups()[0], &v.root);
    EXPECT_FALSE(v.kdbx_config.has_value());
    EXPECT_TRUE(v.deleted.empty());
    EXPECT_GE(v.meta.created, before);
    EXPECT_EQ(v.meta.created, v.meta.modified);
    EXPECT_GE(v.root.created, v.meta.created);  // the root's clock is read after the metadata's
    // Two vaults made in a row get different root ids.
    EXPECT_NE(Vault::create("x").root.id, v.root.id);
}

TEST(Vault, TraversalIsOwnEntriesThenSubgroupsDepthFirst) {
    const Vault v = sample_vault();
    // A and B come before C because the root's own entries come first; D comes before E because
    // G1's subtree is finished before G2 is visited.
    EXPECT_EQ(titles(v.all_entries()), "ABCDE");
    std::string groups;
    for (const Group* g : v.all_groups()) groups += g->name + ",";
    EXPECT_EQ(groups, "Root,G1,G1a,G2,");
}

TEST(Vault, HistoryIsNotTraversedOrSearched) {
    Vault v = sample_vault();
    Entry old = make_entry("old");
    // The snapshot sits in A's history rather than in a group, so neither the traversal nor
    // find_entry sees it.
    v.root.entries[0].history.push_back(old);
    EXPECT_EQ(titles(v.all_entries()), "ABCDE");
    EXPECT_EQ(v.find_entry(old.id), nullptr);
}

TEST(Group, DuplicatedIdFindsAndRemovesTheFirstInTraversalOrder) {
    Vault v = sample_vault();
    const EntryId dup = v.root.groups[0].groups[0].entries[0].id;  // D
    v.root.groups[1].entries[0].id = dup;                          // E gets D's id
    // D lies under root, G1, G1a and E under root, G2; D is reached first in traversal, so the
    // lookup returns D.
    ASSERT_NE(v.find_entry(dup), nullptr);
    EXPECT_EQ(v.find_entry(dup)->title, "D");
    // find_entry_mut points into the tree, so the edit lands on D in place and E, which has the
    // same id, stays untouched.
    v.find_entry_mut(dup)->notes = "changed";
    EXPECT_EQ(v.root.groups[0].groups[0].entries[0].notes, "changed");
    EXPECT_TRUE(v.root.groups[1].entries[0].notes.empty());

    // Called on the root, remove_entry still reaches D two levels down, so it searches the whole
    // subtree; it hands back the removed entry.
    auto removed = v.root.remove_entry(dup);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->title, "D");
    EXPECT_EQ(titles(v.all_entries()), "ABCE");
    // With D gone, E is now the first holder of the id.
    EXPECT_EQ(v.find_entry(dup)->title, "E");
}

TEST(Group, RemovingKeepsOrderAndChangesNoTimeNorDeletedMap) {
    Vault v = Vault::create("x");
    v.root.entries = {make_entry("1"), make_entry("2"), make_entry("3")};
    // A copy of the whole vault keeps the old timestamps for comparison after the removal.
    const Vault before = v;
    auto removed = v.root.remove_entry(v.root.entries[0].id);
    ASSERT_TRUE(removed);
    EXPECT_EQ(titles(v.all_entries()), "23");
    // The survivors shift down one index in their old order, and each keeps the modified time it
    // had one index higher.
    EXPECT_EQ(v.root.entries[0].modified, before.root.entries[1].modified);
    EXPECT_EQ(v.root.entries[1].modified, before.root.entries[2].modified);
    EXPECT_EQ(v.root.modified, before.root.modified);
    // Removal alone changes no group time and records nothing in the deleted map.
    EXPECT_TRUE(v.deleted.empty());
    // An unknown id gives an empty optional rather than an error.
    EXPECT_FALSE(v.root.remove_entry(EntryId::new_v4()).has_value());
}

TEST(Entry, OperationsThatMoveTheModifiedTime) {
    struct Row {
        const char* name;
        void (*op)(Entry&);
        std::map<std::string, FieldValue> fields_before;
        std::vector<std::string> fields_after;
    };
    // clear_otp drops only "otp", and clear_passkey drops the two named passkey fields but keeps
    // KPEX_PASSKEY_OTHER, so it removes a fixed set of names rather than every name with that
    // prefix. The "absent" rows show that modified moves even when nothing was removed.
    const std::vector<Row> rows = {
        {"touch", [](Entry& e) { e.touch(); }, {{"a", FieldValue::plain("1")}}, {"a"}},
        {"clear_otp present",
         [](Entry& e) { e.clear_otp(); },
         {{"otp", FieldValue::protect("otpauth://totp/x?secret=AA")}, {"a", FieldValue::plain("")}},
         {"a"}},
        {"clear_otp absent", [](Entry& e) { e.clear_otp(); }, {}, {}},
        {"clear_passkey present",
         [](Entry& e) { e.clear_passkey(); },
         {{"KPEX_PASSKEY_CREDENTIAL_ID", FieldValue::plain("x")},
          {"KPEX_PASSKEY_FLAG_BS", FieldValue::plain("1")},
          {"KPEX_PASSKEY_OTHER", FieldValue::plain("kept")}},
         {"KPEX_PASSKEY_OTHER"}},
        {"clear_passkey absent", [](Entry& e) { e.clear_passkey(); }, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Entry e = make_entry("t");
        e.fields = row.fields_before;
        const Time created = e.created;
        // make_entry's time is far older than this reading, so modified not being earlier than it
        // proves the operation stamped the current time.
        const Time before = Time::now();
        row.op(e);
        EXPECT_GE(e.modified, before);
        EXPECT_EQ(e.created, created);
        std::vector<std::string> names;
        for (const auto& [name, value] : e.fields) names.push_back(name);
        EXPECT_EQ(names, row.fields_after);
    }
}

// An update keeps the state before it; the newest twenty versions stay, oldest first.
TEST(Entry, KeepVersionKeepsTheNewestTwentyWithoutNestedHistory) {
    Entry e = make_entry("v0");
    // keep_version runs before each title change, so the i-th snapshot holds title v(i-1): 25
    // updates give snapshots v0 to v24, and keeping the newest twenty drops v0 to v4.
    for (int i = 1; i <= 25; ++i) {
        e.keep_version();
        e.title = "v" + std::to_string(i);
    }
    EXPECT_EQ(e.title, "v25");
    ASSERT_EQ(e.history.size(), kMaxHistory);
    EXPECT_EQ(e.history.front().title, "v5");  // the state before the 6th update
    EXPECT_EQ(e.history.back().title, "v24");
    // Snapshots carry no history of their own.
    for (const Entry& version : e.history) EXPECT_TRUE(version.history.empty());
    EXPECT_EQ(e.modified, Time::from_unix(1'000'000)) << "keeping a version is not a change";
}

// Only KPEX_PASSKEY_CREDENTIAL_ID decides the result: its presence counts even with an empty
// value, and other passkey fields alone do not.
TEST(Entry, HasPasskeyWhenCredentialFieldIsPresentEvenEmpty) {
    Entry e = make_entry("t");
    EXPECT_FALSE(e.has_passkey());
    e.fields["KPEX_PASSKEY_USERNAME"] = FieldValue::plain("u");
    EXPECT_FALSE(e.has_passkey());
    e.fields["KPEX_PASSKEY_CREDENTIAL_ID"] = FieldValue::plain("");
    EXPECT_TRUE(e.has_passkey());
    // Checking for a passkey is a read and leaves modified at its fixed value.
    EXPECT_EQ(e.modified, Time::from_unix(1'000'000));
}

TEST(Entry, CopiesAreDeep) {
    Vault v = sample_vault();
    Entry& a = v.root.entries[0];
    a.fields["f"] = FieldValue::protect("secret");
    a.attachments.push_back({"file.txt", {1, 2, 3}});
    a.history.push_back(make_entry("A-old"));
    a.history[0].fields["h"] = FieldValue::plain("h");
    a.tags = {"t1"};
    a.kdbx_extras = KdbxEntryExtras{};
    a.kdbx_extras->custom_data["k"] = {KdbxCustomValue{KdbxCustomValue::Kind::Plain, "v", {}},
                                       std::nullopt};

    // Each kind of nested data is changed in the copy (field text, attachment bytes, a history
    // snapshot, tags, extras' custom data, an entry two groups down), and the original keeps every
    // old value, so copying a Vault duplicates all levels.
    Vault copy = v;
    EXPECT_EQ(copy, v);
    Entry& c = copy.root.entries[0];
    c.fields["f"].text = "changed";
    c.attachments[0].data[0] = 9;
    c.history[0].fields["h"].text = "changed";
    c.tags[0] = "t2";
    c.kdbx_extras->custom_data["k"].value->text = "changed";
    copy.root.groups[0].groups[0].entries[0].title = "changed";

    EXPECT_EQ(a.fields["f"].text, "secret");
    EXPECT_EQ(a.attachments[0].data[0], 1);
    EXPECT_EQ(a.history[0].fields["h"].text, "h");
    EXPECT_EQ(a.tags[0], "t1");
    EXPECT_EQ(a.kdbx_extras->custom_data["k"].value->text, "v");
    EXPECT_EQ(v.root.groups[0].groups[0].entries[0].title, "D");
    // Equality compares contents, so the copy equals the original until it is edited.
    EXPECT_NE(copy, v);
}

TEST(Extras, EmptyMeansEveryFieldAtItsDefault) {
    // is_empty holds only while every field is at its default; changing one field in each struct
    // turns it false.
    EXPECT_TRUE(KdbxEntryExtras{}.is_empty());
    EXPECT_TRUE(KdbxGroupExtras{}.is_empty());
    EXPECT_TRUE(KdbxMetaExtras{}.is_empty());
    KdbxEntryExtras e;
    e.usage_count = 1;
    EXPECT_FALSE(e.is_empty());
    KdbxGroupExtras g;
    g.is_expanded = true;
    EXPECT_FALSE(g.is_empty());
    KdbxMetaExtras m;
    m.orphan_attachments.push_back({});
    EXPECT_FALSE(m.is_empty());
}

TEST(Entry, DiagnosticFormHidesSecrets) {
    Entry e = make_entry("Bank");
    e.password = "hunter2";
    e.fields["pin"] = FieldValue::protect("1234");
    e.fields["note"] = FieldValue::plain("visible");
    e.history = {make_entry("a"), make_entry("b")};
    std::ostringstream out;
    // The password and protected field values are left out, plain field values are printed,
    // history appears only as a count of snapshots, and title is written before username.
    out << e;
    const std::string text = out.str();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);
    EXPECT_NE(text.find("visible"), std::string::npos);
    EXPECT_NE(text.find("[2 snapshot(s)]"), std::string::npos);
    EXPECT_LT(text.find("title"), text.find("username"));
}

TEST(EntryId, TextForms) {
    struct Row {
        const char* input;
        const char* expected;  // nullptr: must fail
    };
    // Accepted: 32 hex digits with or without hyphens, in braces, after urn:uuid:, in any case;
    // every success prints lower case in 8-4-4-4-12 groups. Rejected: a wrong digit count, a
    // non-hex digit, a wrong separator, square brackets, another prefix, and empty text.
    const Row rows[] = {
        {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"67E5504410B1426F9247BB680E5FE0C8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"67e5504410b1426f9247bb680e5fe0c", nullptr},  // 31 digits
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", nullptr},
        {"67e55044x10b1-426f-9247-bb680e5fe0c8", nullptr},
        {"[67e55044-10b1-426f-9247-bb680e5fe0c8]", nullptr},
        {"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        auto parsed = EntryId::parse(row.input);
        if (row.expected) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->to_string(), row.expected);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // A failure must also carry a non-empty message.
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

TEST(EntryId, FreshIdsAreVersion4AndOrderedByBytes) {
    const EntryId a;
    const EntryId b;
    EXPECT_NE(a, b);
    // A default-constructed id is random version 4: the high nibble of byte 6 is 4, and the top
    // two bits of byte 8 are 10; text position 14 is that version digit.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(a.to_string()[14], '4');
    const EntryId low = *EntryId::parse("00000000-0000-4000-8000-000000000001");
    const EntryId high = *EntryId::parse("ff000000-0000-4000-8000-000000000000");
    // Ids compare by bytes, and because the text is fixed-width lower-case hex, the text order
    // agrees with the byte order.
    EXPECT_LT(low, high);
    EXPECT_LT(low.to_string(), high.to_string());
    // The hash depends only on the bytes, so rebuilding an id from them hashes the same.
    EXPECT_EQ(std::hash<EntryId>{}(low), std::hash<EntryId>{}(EntryId::from_bytes(low.bytes())));
}

TEST(Error, DisplayTexts) {
    // Most kinds print a fixed prefix before the detail; url and json print the detail alone, and
    // none of these has a source.
    const std::pair<Error, const char*> rows[] = {
        {Error::invalid_otp_uri("x"), "invalid OTP URI: x"},
        {Error::invalid_base32("x"), "invalid base32: x"},
        {Error::invalid_passkey_field("x"), "invalid passkey field: x"},
        {Error::invalid_base64("x"), "invalid base64: x"},
        {Error::unknown_import_format(), "unknown / unsupported import format"},
        {Error::import_parse("x"), "import parse error: x"},
        {Error::entry_not_found("abc"), "entry not found: abc"},
        {Error::group_not_found("g"), "group not found: g"},
        {Error::url("relative URL without a base"), "relative URL without a base"},
        {Error::json("expected value at line 1 column 1"), "expected value at line 1 column 1"},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(error.message(), text);
        EXPECT_FALSE(error.source().has_value());
    }
    // Only a json error built with a second argument reports it as its source.
    EXPECT_EQ(Error::json("bad", "io: closed").source(), "io: closed");
}

TEST(Time, CoversYearsOneToNineThousandNineHundredNinetyNine) {
    struct Row {
        const char* text;
        const char* canonical;  // nullptr: rejected
    };
    // Years 1 to 9999 with up to nine fraction digits are accepted, and offsets are converted to
    // Z; trailing fraction zeros are dropped, so ".5" prints as ".5". Rejected: no zone, a leap
    // day in a non-leap year, year 0, an offset that lands before year 1 in UTC, and month 13.
    const Row rows[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"2024-02-29T12:00:00+02:00", "2024-02-29T10:00:00Z"},
        {"2023-02-29T12:00:00Z", nullptr},
        {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.5Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
        {"2024-05-01T10:20:30", nullptr},
        {"0000-12-31T23:59:59Z", nullptr},
        {"0001-01-01T00:30:00+01:00", nullptr},  // before year 1 in UTC
        {"2024-13-01T00:00:00Z", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto t = Time::parse_rfc3339(row.text);
        if (!row.canonical) {
            EXPECT_FALSE(t.has_value());
            continue;
        }
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->to_rfc3339(), row.canonical);
    }
    // KDBX seconds count from Time::min, which is zero; a round trip of max through them gives a
    // whole-second text at the top of the range.
    EXPECT_EQ(Time::min().kdbx_seconds(), 0);
    EXPECT_EQ(Time::from_kdbx_seconds(63'839'664'000).to_rfc3339(), "2024-01-01T00:00:00Z");
    EXPECT_EQ(Time::from_kdbx_seconds(Time::max().kdbx_seconds()).to_rfc3339(),
              "9999-12-31T23:59:59Z");
    // Parsed times keep nanoseconds, so two instants one nanosecond apart still compare in order.
    EXPECT_LT(*Time::parse_rfc3339("2024-01-01T00:00:00.000000001Z"),
              *Time::parse_rfc3339("2024-01-01T00:00:00.000000002Z"));
}
