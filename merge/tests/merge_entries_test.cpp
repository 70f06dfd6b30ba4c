/*
 * Table-driven tests of merge_entries, plus tests of entries_equal_ignore_history and
 * entry_tiebreak_key. Each table row builds an ancestor from entry(1, "t", 1), copies it into a
 * winner stamped t(3) and a loser stamped t(2), and then sets the part under test on each copy.
 * The later modification time is expected to choose the winner. The custom-field and entry-part
 * tables call the merge both ways round, with the winner first (local) and then second (remote),
 * and expect only the conflict's WinnerSide to change. The url table passes the winner as the
 * remote side only.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <tuple>

#include "merge_test_util.h"
#include "tessarn/merge/merge.h"

using namespace merge_test;
using tessarn::core::FieldValue;
using tessarn::merge::entries_equal_ignore_history;
using tessarn::merge::entry_tiebreak_key;
using tessarn::merge::FieldConflict;
using tessarn::merge::merge_entries;
using tessarn::merge::WinnerSide;

namespace {

using Value = std::optional<FieldValue>;

// One case for the custom field "f". An empty Value means the field is absent on that copy.
// has_base decides whether an ancestor is passed at all, so "NoBase" rows pass nullptr.
struct FieldRow {
    std::string name;
    bool has_base;
    Value base, winner, loser;
    Value expected;
    bool conflict;
};

// Shared values, so that a row's expected value can be compared with whichever side's value the
// merge kept.
const FieldValue kB = FieldValue::plain("base");
const FieldValue kW = FieldValue::plain("winner");
const FieldValue kL = FieldValue::plain("loser");

// Every row of the custom-field rule, the winner being the newer local entry.
std::vector<FieldRow> field_rows() {
    // An empty optional stands for a missing field. "KindChangeCounts" shows that turning a plain
    // value into a protected one with the same text counts as a change.
    const Value none;
    return {
        {"NoBaseWinnerOnly", false, none, kW, none, kW, false},
        {"NoBaseLoserOnly", false, none, none, kL, kL, false},
        {"NoBaseBothEqual", false, none, kW, kW, kW, false},
        {"NoBaseBothDiffer", false, none, kW, kL, kW, true},
        {"BaseFieldAbsentBothAdded", true, none, kW, kL, kW, true},
        {"LoserUnchangedWinnerChanged", true, kB, kW, kB, kW, false},
        {"LoserUnchangedWinnerDropped", true, kB, none, kB, none, false},
        {"WinnerUnchangedLoserChanged", true, kB, kB, kL, kL, false},
        {"WinnerDroppedLoserChanged", true, kB, none, kL, kL, false},
        {"WinnerUnchangedLoserDropped", true, kB, kB, none, none, false},
        {"BothDropped", true, kB, none, none, none, false},
        {"WinnerChangedLoserDropped", true, kB, kW, none, kW, false},
        {"BothChangedTheSame", true, kB, kW, kW, kW, false},
        {"BothChangedDifferently", true, kB, kW, kL, kW, true},
        {"KindChangeCounts", true, kB, kB, FieldValue::protect("base"), FieldValue::protect("base"),
         false},
    };
}

class CustomFieldTable : public ::testing::TestWithParam<FieldRow> {};

TEST_P(CustomFieldTable, Row) {
    const FieldRow& row = GetParam();
    // The copies are taken before "f" is set. A row whose winner or loser value is empty therefore
    // has no field on that copy, which is how a dropped field is modelled.
    Entry base = entry(1, "t", 1);
    Entry winner = base, loser = base;
    // The winner is newer (t(3) against t(2)), and the tests expect the newer entry to win.
    winner.modified = t(3);
    loser.modified = t(2);
    if (row.base) base.fields["f"] = *row.base;
    if (row.winner) winner.fields["f"] = *row.winner;
    if (row.loser) loser.fields["f"] = *row.loser;
    // Run it with the winner on either side: the rule depends on who wins, not on the side.
    for (bool winner_local : {true, false}) {
        SCOPED_TRACE(winner_local ? "winner local" : "winner remote");
        // The first argument is the local entry and the second the remote one. With winner_local
        // false, the winner is passed second.
        const auto m = winner_local
                           ? merge_entries(winner, loser, row.has_base ? &base : nullptr, id(1))
                           : merge_entries(loser, winner, row.has_base ? &base : nullptr, id(1));
        auto it = m.entry.fields.find("f");
        // A missing field in the result is turned into an empty Value so that it compares with the
        // row's expected value.
        EXPECT_EQ(it == m.entry.fields.end() ? Value{} : Value{it->second}, row.expected);
        std::vector<FieldConflict> expected;
        // At most one conflict is expected, named "f", and it records the side the winner came
        // from.
        if (row.conflict)
            expected.push_back({id(1), "f", winner_local ? WinnerSide::Local : WinnerSide::Remote});
        EXPECT_EQ(m.conflicts, expected);
    }
}

// Row names become the test names, so each must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CustomFieldTable, ::testing::ValuesIn(field_rows()),
                         [](const auto& row) { return row.param.name; });

// A url case. An empty string means the url was cleared or never set.
struct StandardRow {
    std::string name;
    bool has_base;
    std::string base, winner, loser, expected;
    bool conflict;
};

class StandardFieldTable : public ::testing::TestWithParam<StandardRow> {};

TEST_P(StandardFieldTable, Row) {
    const StandardRow& row = GetParam();
    Entry base = entry(1, "t", 1);
    base.url = row.base;
    Entry winner = base, loser = base;
    winner.url = row.winner;
    loser.url = row.loser;
    winner.modified = t(3);
    loser.modified = t(2);
    // The winner is passed as the remote side, so any conflict must say WinnerSide::Remote.
    const auto m = merge_entries(loser, winner, row.has_base ? &base : nullptr, id(1));
    EXPECT_EQ(m.entry.url, row.expected);
    EXPECT_EQ(m.conflicts.size(), row.conflict ? 1u : 0u);
    if (row.conflict) {
        // The conflict for a standard field is named after the field, here "url".
        EXPECT_EQ(m.conflicts[0], (FieldConflict{id(1), "url", WinnerSide::Remote}));
    }
}

// Unlike custom fields, "NoBaseKeepsWinnerQuietly" expects differing urls without an ancestor to
// keep the winner's value and report no conflict.
INSTANTIATE_TEST_SUITE_P(Rows, StandardFieldTable,
                         ::testing::ValuesIn(std::vector<StandardRow>{
                             {"Equal", true, "b", "x", "x", "x", false},
                             {"NoBaseKeepsWinnerQuietly", false, "", "w", "l", "w", false},
                             {"OnlyLoserChanged", true, "b", "b", "l", "l", false},
                             {"OnlyWinnerChanged", true, "b", "w", "b", "w", false},
                             {"BothChanged", true, "b", "w", "l", "w", true},
                             {"LoserCleared", true, "b", "b", "", "", false},
                         }),
                         [](const auto& row) { return row.param.name; });

// local is stamped t(5) and remote t(4), so local wins. Its creation time, attachments and expiry
// survive, and the result keeps the later modification time, t(5).
TEST(MergeEntries, KeepsWinnerIdentityAndLaterTime) {
    Entry local = entry(1, "l", 5);
    local.created = t(1);
    local.attachments = {{"a.txt", {1, 2}}};
    local.expires = true;
    local.expiry = t(100);
    Entry remote = entry(1, "r", 4);
    remote.created = t(2);
    const auto m = merge_entries(local, remote, nullptr, id(1));
    EXPECT_EQ(m.entry.created, t(1));
    EXPECT_EQ(m.entry.attachments, local.attachments);
    EXPECT_TRUE(m.entry.expires);
    EXPECT_EQ(m.entry.modified, t(5));
}

// When both entries have equal content, the merged entry's history gains no copy of the loser.
TEST(MergeEntries, EqualContentAddsNoLoserCopyToHistory) {
    Entry local = entry(1, "same", 5);
    Entry remote = entry(1, "same", 4);
    remote.tags = {};
    const auto m = merge_entries(local, remote, nullptr, id(1));
    EXPECT_TRUE(m.entry.history.empty());
}

// Equality must disregard the id, the modification time, the history, tag order and duplicate
// tags, and the kdbx extras such as the icon. A field's kind (plain or protected) and the
// attachments still count.
TEST(EntriesEqualIgnoreHistory, ComparesContentOnly) {
    Entry a = entry(1, "x", 1);
    Entry b = a;
    b.id = id(2);
    b.modified = t(50);
    b.history.push_back(a);
    b.tags = {"z", "y", "z"};
    a.tags = {"y", "z"};
    b.kdbx_extras.emplace().icon_id = 3;
    EXPECT_TRUE(entries_equal_ignore_history(a, b));
    b.fields["k"] = FieldValue::plain("v");
    a.fields["k"] = FieldValue::protect("v");
    EXPECT_FALSE(entries_equal_ignore_history(a, b));
    a.fields["k"] = FieldValue::plain("v");
    b.attachments = {{"n", {}}};
    EXPECT_FALSE(entries_equal_ignore_history(a, b));
}

// The expiry time matters only once both entries expire. Before that, a differing expiry still
// compares equal.
TEST(EntriesEqualIgnoreHistory, ExpiryTimeCountsOnlyForExpiringEntries) {
    Entry a = entry(1, "x", 1);
    Entry b = a;
    b.expiry = t(9);  // as KeePassXC writes an entry that never expires
    EXPECT_TRUE(entries_equal_ignore_history(a, b));
    a.expires = b.expires = true;
    EXPECT_FALSE(entries_equal_ignore_history(a, b));
    a.expiry = t(9);
    EXPECT_TRUE(entries_equal_ignore_history(a, b));
}

TEST(TiebreakKey, OrdersFieldByField) {
    Entry a = entry(1, "x", 1), b = a;
    // Identical entries give identical keys. The later checks show that the keys compare element
    // by element, like sequences.
    EXPECT_EQ(entry_tiebreak_key(a), entry_tiebreak_key(b));
    b.notes = "n";
    EXPECT_LT(entry_tiebreak_key(a), entry_tiebreak_key(b));  // a proper prefix first
    a.password = "pw1z";                                      // earlier element decides
    EXPECT_GT(entry_tiebreak_key(a), entry_tiebreak_key(b));
    Entry c = entry(1, "x", 1), d = c;
    c.fields["f"] = FieldValue::plain("v");
    d.fields["f"] = FieldValue::protect("v");
    EXPECT_LT(entry_tiebreak_key(c), entry_tiebreak_key(d));  // plain before protected
    Entry e = entry(1, "x", 1), f = e;
    f.expiry = t(0);
    EXPECT_LT(entry_tiebreak_key(e), entry_tiebreak_key(f));  // no expiry first
    Entry g = entry(1, "\xC3\xA9", 1), h = entry(1, "z", 1);
    EXPECT_GT(entry_tiebreak_key(g), entry_tiebreak_key(h));  // bytes compare unsigned
}

}  // namespace

namespace {

using tessarn::core::KdbxAutoType;
using tessarn::core::KdbxCustomDataItem;
using tessarn::core::KdbxCustomValue;
using tessarn::core::KdbxEntryExtras;

// One part of an entry beyond its texts: variant 0 is the ancestor's value, 1 to 3 are other
// values (3 removes a part kept by name); `show` prints the part for comparison.
struct PartRow {
    std::string part;
    // Applies variant v of the part to an entry. It is called on copies of the ancestor, which may
    // already hold the ancestor's variant.
    std::function<void(Entry&, int)> set;
    std::function<std::string(const Entry&)> show;
};

// Creates the entry's kdbx extras on first use, so each setter can write into them directly.
KdbxEntryExtras& extras(Entry& e) {
    return e.kdbx_extras ? *e.kdbx_extras : e.kdbx_extras.emplace();
}

// Prints an unset optional as "-".
std::string shown(const std::optional<std::string>& s) { return s ? *s : "-"; }

std::vector<PartRow> part_rows() {
    return {
        {"attachment:invoice.pdf",
         [](Entry& e, int v) {
             // The whole list is reassigned, so an attachment left by the ancestor's variant does
             // not linger. "keep.txt" is present in every variant, so only "invoice.pdf" varies,
             // and its one byte equals v.
             e.attachments = {{"keep.txt", {7}}};
             if (v != 3) e.attachments.push_back({"invoice.pdf", {static_cast<std::uint8_t>(v)}});
         },
         [](const Entry& e) {
             std::string out;
             for (const auto& a : e.attachments)
                 out += a.name + "=" + std::to_string(a.data.empty() ? -1 : a.data[0]) + ";";
             return out;
         }},
        {"expiry",
         [](Entry& e, int v) {
             // Variant 0 never expires. Variants 1 to 3 expire at t(100), t(200) and t(300).
             e.expires = v != 0;
             e.expiry = t(100 * v);
         },
         [](const Entry& e) {
             // The expiry time is shown only for an expiring entry, matching the rule that
             // entries_equal_ignore_history follows.
             return e.expires ? std::to_string(e.expiry->unix_seconds()) : std::string("never");
         }},
        {"auto-type",
         [](Entry& e, int v) {
             // Variant 0 leaves auto-type unset. The other variants start from an enabled setting
             // with no sequence or associations and change one of those.
             if (v == 0) return;
             KdbxAutoType a{true, std::nullopt, {}};
             if (v == 1) a.sequence = "{USERNAME}{ENTER}";
             if (v == 2) a.enabled = false;
             if (v == 3) a.associations.push_back({"Mail*", "{PASSWORD}"});
             extras(e).autotype = a;
         },
         [](const Entry& e) {
             // Missing extras and missing auto-type both print as "default".
             if (!e.kdbx_extras || !e.kdbx_extras->autotype) return std::string("default");
             const auto& a = *e.kdbx_extras->autotype;
             return std::to_string(a.enabled) + shown(a.sequence) +
                    std::to_string(a.associations.size());
         }},
        {"icon",
         [](Entry& e, int v) {
             // Variant 0 sets no icon, 1 sets icon 5, 2 sets the custom icon gid(7), and 3 sets
             // icon 9.
             if (v == 1) extras(e).icon_id = 5;
             if (v == 2) extras(e).custom_icon_uuid = gid(7);
             if (v == 3) extras(e).icon_id = 9;
         },
         [](const Entry& e) {
             // Missing extras print like an entry with icon 0 and no custom icon.
             const KdbxEntryExtras x = e.kdbx_extras.value_or(KdbxEntryExtras{});
             return std::to_string(x.icon_id.value_or(0)) +
                    (x.custom_icon_uuid ? x.custom_icon_uuid->to_string() : "");
         }},
        {"foreground-colour",
         [](Entry& e, int v) {
             // Variant 0 leaves the colour unset. Variants 1 to 3 give three different colours.
             if (v) extras(e).foreground_color = "#00000" + std::to_string(v);
         },
         [](const Entry& e) {
             return e.kdbx_extras ? shown(e.kdbx_extras->foreground_color) : "-";
         }},
        {"background-colour",
         [](Entry& e, int v) {
             if (v) extras(e).background_color = "#11111" + std::to_string(v);
         },
         [](const Entry& e) {
             return e.kdbx_extras ? shown(e.kdbx_extras->background_color) : "-";
         }},
        {"custom-data:KPXC_DECRYPT",
         [](Entry& e, int v) {
             // "other" is present in every variant, so only the KPXC_DECRYPT item differs. Erasing
             // that item first clears the ancestor's value before variant v writes its own text
             // and time, t(v).
             extras(e).custom_data["other"] = {
                 KdbxCustomValue{KdbxCustomValue::Kind::Plain, "o", {}}, std::nullopt};
             extras(e).custom_data.erase("KPXC_DECRYPT");
             if (v != 3)
                 extras(e).custom_data["KPXC_DECRYPT"] = {
                     KdbxCustomValue{KdbxCustomValue::Kind::Plain, std::to_string(v), {}}, t(v)};
         },
         [](const Entry& e) {
             std::string out;
             for (const auto& [k, item] : e.kdbx_extras->custom_data)
                 out += k + "=" + item.value->text + ";";
             return out;
         }},
    };
}

// The variant numbers for each copy. expected is applied to a copy of the ancestor to build the
// entry the merge should produce.
struct Situation {
    const char* name;
    int base, winner, loser, expected;
    bool conflict;
};

// Every part follows one rule: changed on one side only, that side's; on both, the winner's and
// a conflict named after the part.
constexpr Situation kSituations[] = {
    {"OnlyLoserChanged", 0, 0, 1, 1, false},         {"OnlyWinnerChanged", 0, 1, 0, 1, false},
    {"BothChangedAlike", 0, 1, 1, 1, false},         {"BothChangedDifferently", 0, 1, 2, 1, true},
    {"LoserRemovedOrReset", 0, 0, 3, 3, false},      {"WinnerRemovedOrReset", 0, 3, 0, 3, false},
    {"LoserAddedWhatBaseLacked", 3, 3, 2, 2, false},
};

// Each part is run under every situation.
class EntryPartTable : public ::testing::TestWithParam<std::tuple<PartRow, Situation>> {};

TEST_P(EntryPartTable, Row) {
    const auto& [row, sit] = GetParam();
    Entry base = entry(1, "t", 1);
    row.set(base, sit.base);
    Entry winner = base, loser = base;
    row.set(winner, sit.winner);
    row.set(loser, sit.loser);
    // The title edit checks that the part is merged on its own, without taking the rest of the
    // winner's or the loser's entry.
    winner.title = "edited later";  // the winner also changed something else
    winner.modified = t(3);
    loser.modified = t(2);
    Entry expected = base;
    row.set(expected, sit.expected);
    for (bool winner_local : {true, false}) {
        SCOPED_TRACE(winner_local ? "winner local" : "winner remote");
        const auto m = winner_local ? merge_entries(winner, loser, &base, id(1))
                                    : merge_entries(loser, winner, &base, id(1));
        // Parts are compared through their printed form, which ignores anything the part's setter
        // does not touch.
        EXPECT_EQ(row.show(m.entry), row.show(expected));
        EXPECT_EQ(m.entry.title, "edited later");
        std::vector<FieldConflict> conflicts;
        if (sit.conflict)
            conflicts.push_back(
                {id(1), row.part, winner_local ? WinnerSide::Local : WinnerSide::Remote});
        EXPECT_EQ(m.conflicts, conflicts);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, EntryPartTable,
                         ::testing::Combine(::testing::ValuesIn(part_rows()),
                                            ::testing::ValuesIn(kSituations)),
                         [](const auto& part_case) {
                             // gtest allows only letters, digits and underscores in names. For
                             // example, "attachment:invoice.pdf" combined with "OnlyLoserChanged"
                             // becomes "attachment_invoice_pdf_OnlyLoserChanged".
                             std::string name = std::get<0>(part_case.param).part;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name + "_" + std::get<1>(part_case.param).name;
                         });

}  // namespace
