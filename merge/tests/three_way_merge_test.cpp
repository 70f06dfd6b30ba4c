/*
 * Tests three_way_merge through tables of rows: each row builds an ancestor, a local and a remote
 * vault, and a check reads the merged vault and its report. The rows are split into entry and
 * history cases, tree and vault-settings cases, and cases of clients that write no deletion
 * records, trim history or change the key settings. Each table is a separate gtest suite over one
 * parameterized test, which also checks that the merge left all three inputs unchanged. Small
 * helpers find entries and groups by id anywhere in the tree. A last test calls insert_at_path
 * directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "merge_test_util.h"
#include "tessarn/merge/merge.h"

using namespace merge_test;
using tessarn::core::FieldValue;
using tessarn::merge::FieldConflict;
using tessarn::merge::MergeResult;
using tessarn::merge::three_way_merge;
using tessarn::merge::WinnerSide;

namespace {

// The merge time: the merge stamps it on records and groups it makes itself, and several checks
// expect exactly this value.
const Time kNow = t(10'000);

struct Sides {
    Vault base, local, remote;
};

// The name doubles as the test name. The check receives the inputs as well, so it can compare the
// result with a side.
struct MergeRow {
    std::string name;
    std::function<Sides()> make;
    std::function<void(const Sides&, const MergeResult&)> check;
};

// Keeps the given order; report lists come sorted by id, so expected lists are written in
// ascending order.
std::vector<EntryId> ids(std::initializer_list<int> ns) {
    std::vector<EntryId> out;
    for (int n : ns) out.push_back(id(n));
    return out;
}

// Throws when the id is absent, so a check can use the result at once and a missing entry fails
// the test with its number.
const Entry& find(const Vault& v, int n) {
    const Entry* e = v.find_entry(id(n));
    if (!e) throw std::runtime_error("entry " + std::to_string(n) + " missing");
    return *e;
}

// Depth-first search through nested groups; returns the first match or nullptr.
const Group* find_group(const Group& g, const EntryId& gid_) {
    if (g.id == gid_) return &g;
    for (const Group& sub : g.groups)
        if (const Group* found = find_group(sub, gid_)) return found;
    return nullptr;
}

// Counts every occurrence, so a check can show that a merge did not duplicate a group.
int count_groups(const Group& g, const EntryId& gid_) {
    int n = g.id == gid_ ? 1 : 0;
    for (const Group& sub : g.groups) n += count_groups(sub, gid_);
    return n;
}

// Base with entry 1 in the root; local and remote start as copies.
Sides one_entry() {
    Sides s;
    s.base = vault({entry(1, "a", 1)});
    s.local = s.base;
    s.remote = s.base;
    return s;
}

std::vector<MergeRow> rows() {
    std::vector<MergeRow> r;
    r.push_back({"IdenticalVaultsChangeNothing",
                 [] {
                     // The base also holds a group with entry 2 and a record for id 9, and all
                     // three sides are the same vault.
                     Sides s = one_entry();
                     s.base.root.groups.push_back(group(1, "G", {entry(2, "b", 1)}));
                     s.base.deleted[id(9)] = t(1);
                     s.local = s.remote = s.base;
                     return s;
                 },
                 [](const Sides& s, const MergeResult& m) {
                     EXPECT_EQ(m.vault, s.local);
                     EXPECT_EQ(m.report, tessarn::merge::MergeReport{});
                 }});
    r.push_back({"LocalOnlyEditKeepsLocalAndFilesRemoteInHistory",
                 [] {
                     Sides s = one_entry();
                     // The local history gets the base copy and then differs from it only in
                     // notes, both at t(1).
                     Entry& l = s.local.root.entries[0];
                     l.history.push_back(s.base.root.entries[0]);
                     l.history.back().notes = "older copy with the same time";
                     l.title = "local";
                     l.modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.updated, ids({1}));
                     EXPECT_TRUE(m.report.conflicts.empty());
                     const Entry& e = find(m.vault, 1);
                     EXPECT_EQ(e.title, "local");
                     EXPECT_EQ(e.modified, t(5));
                     // Same second, different contents: both versions stay.
                     ASSERT_EQ(e.history.size(), 2u);
                     // The remote's copy, equal to the base, enters the history beside the local
                     // one that differs only in notes.
                     EXPECT_EQ(e.history[0].title, "a");
                     EXPECT_EQ(e.history[0].notes, "");
                     EXPECT_EQ(e.history[1].notes, "older copy with the same time");
                 }});
    r.push_back({"RemoteOnlyEditIsTaken",
                 [] {
                     Sides s = one_entry();
                     s.remote.root.entries[0].password = "new";
                     s.remote.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.updated, ids({1}));
                     EXPECT_EQ(find(m.vault, 1).password, "new");
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back({"DifferentFieldsOnBothSidesBothSurvive",
                 [] {
                     // Local changes the title at t(5), remote the username at t(6).
                     Sides s = one_entry();
                     s.local.root.entries[0].title = "local title";
                     s.local.root.entries[0].modified = t(5);
                     s.remote.root.entries[0].username = "remote user";
                     s.remote.root.entries[0].modified = t(6);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     EXPECT_EQ(e.title, "local title");
                     EXPECT_EQ(e.username, "remote user");
                     // The merged entry takes the later of the two times.
                     EXPECT_EQ(e.modified, t(6));
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back({"SameFieldConflictNewerRemoteWins",
                 [] {
                     // Both sides change the password; the remote's t(6) is later than the local
                     // t(5).
                     Sides s = one_entry();
                     s.local.root.entries[0].password = "local";
                     s.local.root.entries[0].modified = t(5);
                     s.remote.root.entries[0].password = "remote";
                     s.remote.root.entries[0].modified = t(6);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 1).password, "remote");
                     EXPECT_EQ(
                         m.report.conflicts,
                         (std::vector<FieldConflict>{{id(1), "password", WinnerSide::Remote}}));
                     // The losing version is kept in the history.
                     ASSERT_FALSE(find(m.vault, 1).history.empty());
                     EXPECT_EQ(find(m.vault, 1).history[0].password, "local");
                 }});
    r.push_back({"SameFieldConflictNewerLocalWins",
                 [] {
                     // Both times share the second 1'700'000'006; the local sub-second part 2 is
                     // larger than the remote's 1, so the local notes win.
                     Sides s = one_entry();
                     s.local.root.entries[0].notes = "local";
                     s.local.root.entries[0].modified = Time::from_unix(1'700'000'006, 2);
                     s.remote.root.entries[0].notes = "remote";
                     s.remote.root.entries[0].modified = Time::from_unix(1'700'000'006, 1);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 1).notes, "local");
                     EXPECT_EQ(m.report.conflicts,
                               (std::vector<FieldConflict>{{id(1), "notes", WinnerSide::Local}}));
                 }});
    r.push_back({"EqualTimesGreaterTiebreakKeyWins",
                 [] {
                     // Both titles change at t(5), so the times tie and the tiebreak key decides,
                     // here for the remote.
                     Sides s = one_entry();
                     s.local.root.entries[0].title = "b";
                     s.local.root.entries[0].modified = t(5);
                     s.remote.root.entries[0].title = "c";
                     s.remote.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 1).title, "c");
                     EXPECT_EQ(m.report.conflicts,
                               (std::vector<FieldConflict>{{id(1), "title", WinnerSide::Remote}}));
                 }});
    r.push_back({"EqualTimesEqualKeysLocalWins",
                 [] {
                     // Both modified at t(5). The local side wins, so its icon 1 stays, while the
                     // tags, changed only on the remote, still arrive.
                     Sides s = one_entry();
                     for (Vault* v : {&s.local, &s.remote}) v->root.entries[0].modified = t(5);
                     s.local.root.entries[0].kdbx_extras.emplace().icon_id = 1;
                     s.remote.root.entries[0].kdbx_extras.emplace().icon_id = 2;
                     s.remote.root.entries[0].tags = {"remote-tag"};
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     EXPECT_EQ(e.kdbx_extras->icon_id, 1u);  // the winner's extras stay
                     EXPECT_EQ(e.tags, std::vector<std::string>{"remote-tag"});
                     EXPECT_EQ(m.report.updated, ids({1}));
                 }});
    r.push_back({"TimeThatLostItsFractionInTheFileIsNoChange",
                 [] {
                     // The local time is second 5 plus a sub-second part; the remote has the same
                     // second with none, and the ancestor equals the remote.
                     Sides s = one_entry();
                     s.local.root.entries[0].modified = Time::from_unix(1'700'000'005, 500);
                     s.remote.root.entries[0].modified = t(5);  // as read back from the file
                     s.base = s.remote;
                     return s;
                 },
                 [](const Sides& s, const MergeResult& m) {
                     EXPECT_EQ(m.vault, s.local);
                     EXPECT_EQ(m.report, tessarn::merge::MergeReport{});
                 }});
    r.push_back({"SameSecondWithOtherContentIsMerged",
                 [] {
                     // The same times, but the remote also changed the notes, so the content does
                     // differ.
                     Sides s = one_entry();
                     s.local.root.entries[0].modified = Time::from_unix(1'700'000'005, 500);
                     s.remote.root.entries[0].modified = t(5);
                     s.remote.root.entries[0].notes = "remote";
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.updated, ids({1}));
                     EXPECT_EQ(find(m.vault, 1).notes, "remote");
                 }});
    r.push_back({"RemoteDeletionAtLocalEditTimeDeletes",
                 [] {
                     // The record at t(5) equals the local edit time, and at equal times the
                     // deletion wins and keeps its time.
                     Sides s = one_entry();
                     s.local.root.entries[0].modified = t(5);
                     s.remote.root.entries.clear();
                     s.remote.deleted[id(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.find_entry(id(1)), nullptr);
                     EXPECT_EQ(m.vault.deleted.at(id(1)), t(5));
                     EXPECT_EQ(m.report.deleted, ids({1}));
                 }});
    r.push_back({"RemoteDeletionBeforeLaterLocalEditKeepsEntry",
                 [] {
                     // The local edit at t(6) is later than the record at t(5): the entry stays
                     // and the record is not copied.
                     Sides s = one_entry();
                     s.local.root.entries[0].modified = t(6);
                     s.remote.root.entries.clear();
                     s.remote.deleted[id(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_NE(m.vault.find_entry(id(1)), nullptr);
                     EXPECT_FALSE(m.vault.deleted.contains(id(1)));
                     EXPECT_TRUE(m.report.deleted.empty());
                 }});
    r.push_back({"LocalDeletionUndoneByLaterRemoteEdit",
                 [] {
                     // The local side dropped group Work along with entry 1, with a record at
                     // t(5); the remote's edit at t(7) is later. The entry returns to a recreated
                     // Work with the remote's name and created time kNow, reported as added.
                     Sides s;
                     s.base = vault();
                     s.base.root.groups.push_back(group(1, "Work", {entry(1, "a", 1)}));
                     s.remote = s.base;
                     s.remote.root.groups[0].entries[0].modified = t(7);
                     s.local = vault();  // the local side also dropped the empty group
                     s.local.deleted[id(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Group* work = find_group(m.vault.root, gid(1));
                     ASSERT_NE(work, nullptr);
                     EXPECT_EQ(work->name, "Work");
                     ASSERT_EQ(work->entries.size(), 1u);
                     EXPECT_EQ(work->entries[0].id, id(1));
                     EXPECT_EQ(work->created, kNow);
                     EXPECT_FALSE(m.vault.deleted.contains(id(1)));
                     EXPECT_EQ(m.report.added, ids({1}));
                     EXPECT_TRUE(m.report.deleted.empty());
                 }});
    r.push_back({"LocalDeletionAtRemoteEditTimeStaysDeleted",
                 [] {
                     // The local record and the remote edit are both at t(5); the deletion stands.
                     Sides s = one_entry();
                     s.local.root.entries.clear();
                     s.local.deleted[id(1)] = t(5);
                     s.remote.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.find_entry(id(1)), nullptr);
                     EXPECT_EQ(m.vault.deleted.at(id(1)), t(5));
                     EXPECT_TRUE(m.report.added.empty());
                     EXPECT_EQ(m.report.deleted, ids({1}));
                 }});
    r.push_back({"MissingThereButNewHereIsKept",
                 [] {
                     // Entry 1 exists only in the local vault; an absence on the other side with
                     // no ancestor copy is no deletion.
                     Sides s = one_entry();
                     s.base.root.entries.clear();
                     s.remote.root.entries.clear();
                     return s;
                 },
                 [](const Sides& s, const MergeResult& m) {
                     EXPECT_EQ(m.vault, s.local);
                     EXPECT_TRUE(m.report.deleted.empty());
                 }});
    r.push_back({"AncestorEntryGoneOnBothSidesIsReportedDeleted",
                 [] {
                     // Entry 9 is in the ancestor and missing from both sides, so it counts as
                     // deleted, never as added.
                     Sides s = one_entry();
                     s.base.root.entries.push_back(entry(9, "gone", 1));
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.deleted, ids({9}));
                     EXPECT_TRUE(m.report.added.empty());
                 }});
    r.push_back({"RemoteDeletionOfUnknownIdKeepsLaterTime",
                 [] {
                     // Id 8 has records on both sides: the later t(9) is kept. Id 7 only has the
                     // remote's record, copied as it is.
                     Sides s = one_entry();
                     s.local.deleted[id(8)] = t(9);
                     s.remote.deleted[id(8)] = t(4);
                     s.remote.deleted[id(7)] = t(3);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.deleted.at(id(8)), t(9));
                     EXPECT_EQ(m.vault.deleted.at(id(7)), t(3));
                 }});
    r.push_back({"RemoteEntryCreatesGroupPathByIdNotByName",
                 [] {
                     // The local Work (gid 5) and the remote Work (gid 1) share a name only. Work
                     // and Mail are created as new groups after the local one, and the local Work
                     // stays empty.
                     Sides s = one_entry();
                     s.local.root.groups.push_back(group(5, "Work"));  // same name, other id
                     Group work = group(1, "Work");
                     work.groups.push_back(group(2, "Mail", {entry(3, "new", 2)}));
                     s.remote.root.groups.push_back(work);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.added, ids({3}));
                     ASSERT_EQ(m.vault.root.groups.size(), 2u);
                     EXPECT_TRUE(m.vault.root.groups[0].entries.empty());
                     const Group& work = m.vault.root.groups[1];
                     EXPECT_EQ(work.id, gid(1));
                     EXPECT_EQ(work.name, "Work");
                     ASSERT_EQ(work.groups.size(), 1u);
                     EXPECT_EQ(work.groups[0].id, gid(2));
                     EXPECT_EQ(work.groups[0].name, "Mail");
                     ASSERT_EQ(work.groups[0].entries.size(), 1u);
                     EXPECT_EQ(work.groups[0].entries[0].id, id(3));
                 }});
    r.push_back(
        {"RemoteEntriesShareTheGroupTheyCreate",
         [] {
             Sides s = one_entry();
             // Two new entries below the same new group: the group is created once and holds both.
             s.remote.root.groups.push_back(group(1, "New", {entry(3, "x", 2), entry(4, "y", 2)}));
             return s;
         },
         [](const Sides&, const MergeResult& m) {
             EXPECT_EQ(count_groups(m.vault.root, gid(1)), 1);
             ASSERT_EQ(m.vault.root.groups.size(), 1u);
             EXPECT_EQ(m.vault.root.groups[0].entries.size(), 2u);
         }});
    r.push_back({"GroupMovedLocallyIsFoundByIdAnywhere",
                 [] {
                     // The local side moved Work under Archive; the remote added entry 3 to Work.
                     // The entry lands in Work where it now sits, and the root keeps only Archive.
                     Sides s = one_entry();
                     s.base.root.groups.push_back(group(1, "Work"));
                     s.remote = s.base;
                     s.remote.root.groups[0].entries.push_back(entry(3, "new", 2));
                     s.local = s.base;
                     Group archive = group(2, "Archive");
                     archive.groups.push_back(s.local.root.groups[0]);
                     s.local.root.groups = {archive};
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(count_groups(m.vault.root, gid(1)), 1);
                     const Group* work = find_group(m.vault.root, gid(1));
                     ASSERT_NE(work, nullptr);
                     ASSERT_EQ(work->entries.size(), 1u);
                     EXPECT_EQ(work->entries[0].id, id(3));
                     EXPECT_EQ(m.vault.root.groups.size(), 1u);
                 }});
    r.push_back({"RemoteMoveMovesTheEntry",
                 [] {
                     // The remote moved entry 1 into Other and edited its notes at t(5): the entry
                     // is reported both moved and updated.
                     Sides s = one_entry();
                     s.base.root.groups.push_back(group(1, "Other"));
                     s.local = s.base;
                     s.remote = s.base;
                     Entry moved = s.remote.root.entries[0];
                     moved.modified = t(5);
                     moved.notes = "moved";
                     s.remote.root.entries.clear();
                     s.remote.root.groups[0].entries.push_back(moved);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_TRUE(m.vault.root.entries.empty());
                     ASSERT_EQ(m.vault.root.groups[0].entries.size(), 1u);
                     EXPECT_EQ(m.vault.root.groups[0].entries[0].notes, "moved");
                     EXPECT_EQ(m.report.moved, ids({1}));
                     EXPECT_EQ(m.report.updated, ids({1}));
                 }});
    r.push_back({"SameIdCreatedOnBothSides",
                 [] {
                     // Id 4 is new on both sides with no ancestor copy; the remote's t(4) beats
                     // the local t(3).
                     Sides s = one_entry();
                     Entry l = entry(4, "local", 3);
                     l.fields["pin"] = FieldValue::plain("1111");
                     Entry rm = entry(4, "remote", 4);
                     rm.fields["pin"] = FieldValue::plain("2222");
                     s.local.root.entries.push_back(l);
                     s.remote.root.entries.push_back(rm);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     // The merge reports the id as added and also as updated, since the local copy
                     // changed.
                     EXPECT_EQ(m.report.added, ids({4}));
                     EXPECT_EQ(m.report.updated, ids({4}));
                     // No ancestor: a standard field keeps the winner without a conflict, a
                     // custom field added twice differently is a conflict.
                     EXPECT_EQ(find(m.vault, 4).title, "remote");
                     EXPECT_EQ(find(m.vault, 4).fields.at("pin").text, "2222");
                     EXPECT_EQ(m.report.conflicts,
                               (std::vector<FieldConflict>{{id(4), "pin", WinnerSide::Remote}}));
                 }});
    r.push_back({"HistoryKeepsOneVersionPerSecondAndContent",
                 [] {
                     Sides s = one_entry();
                     // Local history holds lh at t(2) and rh with a sub-second part on the same
                     // second; remote history holds rh_old at t(0) and rh at t(2). The local t(4)
                     // beats the remote t(3), so the remote's current version is filed. The
                     // result, in time order: remote-old (0), local-history and remote-history
                     // (both at 2, different content), remote (3); rh and rh_in_memory count as
                     // one.
                     Entry& l = s.local.root.entries[0];
                     Entry& rm = s.remote.root.entries[0];
                     Entry lh = entry(1, "local-history", 2);
                     Entry rh = entry(1, "remote-history", 2);
                     Entry rh_old = entry(1, "remote-old", 0);
                     // The same version as held in memory: the file keeps whole seconds only.
                     Entry rh_in_memory = rh;
                     rh_in_memory.modified = Time::from_unix(t(2).unix_seconds(), 400'000'000);
                     l.history = {lh, rh_in_memory};
                     l.modified = t(4);
                     l.title = "local";
                     rm.history = {rh_old, rh};
                     rm.modified = t(3);
                     rm.title = "remote";
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     std::vector<std::string> titles;
                     for (const Entry& h : e.history) titles.push_back(h.title);
                     EXPECT_EQ(titles, (std::vector<std::string>{"remote-old", "local-history",
                                                                 "remote-history", "remote"}));
                 }});
    r.push_back({"CustomFieldDeletedOnOneSideUnchangedOnOtherIsDropped",
                 [] {
                     // The local side removed pin at t(5) and the remote left it as in the
                     // ancestor, so the removal stands.
                     Sides s = one_entry();
                     s.base.root.entries[0].fields["pin"] = FieldValue::plain("1");
                     s.remote = s.base;
                     s.local = s.base;
                     s.local.root.entries[0].fields.clear();
                     s.local.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_FALSE(find(m.vault, 1).fields.contains("pin"));
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back({"CustomFieldDeletedOnOneSideChangedOnOtherSurvives",
                 [] {
                     // The remote changed pin from 1 to protected 2, and that change beats the
                     // removal although the local time t(6) is later.
                     Sides s = one_entry();
                     s.base.root.entries[0].fields["pin"] = FieldValue::plain("1");
                     s.remote = s.base;
                     s.local = s.base;
                     s.local.root.entries[0].fields.clear();
                     s.local.root.entries[0].modified = t(6);  // the deleting side wins
                     s.remote.root.entries[0].fields["pin"] = FieldValue::protect("2");
                     s.remote.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 1).fields.at("pin"), FieldValue::protect("2"));
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back({"TagRemovedOnOneSideStaysRemoved",
                 [] {
                     // Tags merge one by one against the ancestor: the local side removed drop and
                     // the remote added new, giving keep and new.
                     Sides s = one_entry();
                     s.base.root.entries[0].tags = {"keep", "drop"};
                     s.local = s.remote = s.base;
                     s.local.root.entries[0].tags = {"keep"};
                     s.local.root.entries[0].modified = t(5);
                     s.remote.root.entries[0].tags = {"keep", "drop", "new"};
                     s.remote.root.entries[0].modified = t(6);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 1).tags, (std::vector<std::string>{"keep", "new"}));
                 }});
    r.push_back({"RemoteRecordForAGroupStillInTheTreeIsNotCopied",
                 [] {
                     // The remote's record names a group the local tree still holds; the group
                     // stays and the record is not copied.
                     Sides s = one_entry();
                     s.local.root.groups.push_back(group(1, "Kept"));
                     s.remote.deleted[gid(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_FALSE(m.vault.deleted.contains(gid(1)));
                     EXPECT_NE(find_group(m.vault.root, gid(1)), nullptr);
                 }});
    r.push_back({"DuplicateIdsReplaceTheOccurrenceThatWasMerged",
                 [] {
                     // Entry 1 sits in the root and, as twin, in G. The remote edited its copy at
                     // t(5), and only the root occurrence takes the remote title.
                     Sides s = one_entry();
                     Entry twin = entry(1, "twin", 1);
                     s.local.root.groups.push_back(group(1, "G", {twin}));
                     s.remote.root.entries[0].title = "remote";
                     s.remote.root.entries[0].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     ASSERT_EQ(m.vault.root.entries.size(), 1u);
                     EXPECT_EQ(m.vault.root.entries[0].title, "remote");
                     ASSERT_EQ(m.vault.root.groups[0].entries.size(), 1u);
                     EXPECT_EQ(m.vault.root.groups[0].entries[0].title, "twin");
                     // The merge started from the first occurrence: no conflict on the title.
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back({"DuplicateIdsRemoveOnlyTheFirstOccurrence",
                 [] {
                     // The remote's record at t(5) removes the root copy; the twin, modified at
                     // t(9), stays in G.
                     Sides s = one_entry();
                     s.local.root.groups.push_back(group(1, "G", {entry(1, "twin", 9)}));
                     s.remote.root.entries.clear();
                     s.remote.deleted[id(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_TRUE(m.vault.root.entries.empty());
                     ASSERT_EQ(m.vault.root.groups[0].entries.size(), 1u);
                     EXPECT_EQ(m.vault.root.groups[0].entries[0].title, "twin");
                     // No record for an id the tree still holds.
                     EXPECT_FALSE(m.vault.deleted.contains(id(1)));
                 }});
    r.push_back({"LiveEntryLosesItsStaleLocalRecord",
                 [] {
                     // A record at t(0) for an entry that is still live and edited at t(3); the
                     // merged vault keeps the entry and drops the record.
                     Sides s = one_entry();
                     s.local.deleted[id(1)] = t(0);  // inconsistent: the entry is still here
                     s.local.root.entries[0].modified = t(3);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_NE(m.vault.find_entry(id(1)), nullptr);
                     EXPECT_FALSE(m.vault.deleted.contains(id(1)));
                 }});
    r.push_back({"ReportListsAreSortedById",
                 [] {
                     Sides s;
                     // The base holds 5; the local side adds 9 and 2, the remote adds 7 and 3.
                     // Added ids come back as 2, 3, 7, 9, while the tree keeps the local order 5,
                     // 9, 2 and then appends 3, 7.
                     s.base = vault({entry(5, "x", 1)});
                     s.local = vault({entry(5, "x", 1), entry(9, "l", 1), entry(2, "l", 1)});
                     s.remote = vault({entry(7, "r", 1), entry(3, "r", 1), entry(5, "x", 1)});
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.report.added, ids({2, 3, 7, 9}));
                     // Remote entries are appended in id order after the local ones.
                     std::vector<EntryId> order;
                     for (const Entry& e : m.vault.root.entries) order.push_back(e.id);
                     EXPECT_EQ(order, ids({5, 9, 2, 3, 7}));
                 }});
    return r;
}

// The tree and the vault's settings: what one side changed since the ancestor is kept.
std::vector<MergeRow> tree_rows() {
    std::vector<MergeRow> r;
    // Groups A (gid 1) and B (gid 2) under the root, entry 1 in the root, the same on all three
    // sides.
    const auto with_groups = [] {
        Sides s = one_entry();
        s.base.root.groups = {group(1, "A"), group(2, "B")};
        s.local = s.base;
        s.remote = s.base;
        return s;
    };
    r.push_back({"RemoteRecycleBinMoveIsKept",
                 [] {
                     // The remote moved entry 1 into a bin group (gid 9) that records the root as
                     // its previous parent, and enabled that bin in its meta at t(5).
                     Sides s = one_entry();
                     Group bin = group(9, "Recycle Bin", {s.remote.root.entries[0]});
                     bin.entries[0].kdbx_extras.emplace().previous_parent_group = gid(0);
                     s.remote.root.entries.clear();
                     s.remote.root.groups.push_back(bin);
                     auto& mx = s.remote.meta.kdbx_extras.emplace();
                     mx.recycle_bin_enabled = true;
                     mx.recycle_bin_uuid = gid(9);
                     mx.recycle_bin_changed = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Group* bin = find_group(m.vault.root, gid(9));
                     ASSERT_NE(bin, nullptr);
                     EXPECT_EQ(bin->name, "Recycle Bin");
                     ASSERT_EQ(bin->entries.size(), 1u);
                     EXPECT_EQ(bin->entries[0].kdbx_extras->previous_parent_group, gid(0));
                     EXPECT_EQ(m.vault.recycle_bin(), gid(9));
                     // An entry in the bin is not live, and the move is reported as a move, not a
                     // deletion.
                     EXPECT_TRUE(m.vault.live_entries().empty());
                     EXPECT_EQ(m.report.moved, ids({1}));
                     EXPECT_TRUE(m.report.deleted.empty());
                 }});
    r.push_back({"BothMovedTheLaterMoveWins",
                 [=] {
                     // Both sides moved entry 1: the remote to B with location time t(6), the
                     // local side to A with t(5). The later move, B, wins.
                     Sides s = with_groups();
                     Entry e = s.base.root.entries[0];
                     s.local.root.entries.clear();
                     s.remote.root.entries.clear();
                     e.kdbx_extras.emplace().location_changed = t(6);
                     s.remote.root.groups[1].entries.push_back(e);
                     e.kdbx_extras->location_changed = t(5);
                     s.local.root.groups[0].entries.push_back(e);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_TRUE(find_group(m.vault.root, gid(1))->entries.empty());
                     EXPECT_EQ(find_group(m.vault.root, gid(2))->entries.size(), 1u);
                 }});
    r.push_back({"LocalMoveStaysWhenTheRemoteDidNotMove",
                 [=] {
                     // Only the local side moved the entry into A. It stays there, and the report
                     // lists no move since the result matches the local tree.
                     Sides s = with_groups();
                     s.local.root.groups[0].entries.push_back(s.local.root.entries[0]);
                     s.local.root.entries.clear();
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find_group(m.vault.root, gid(1))->entries.size(), 1u);
                     EXPECT_TRUE(m.report.moved.empty());
                 }});
    r.push_back({"GroupRenamedOnOneSide",
                 [=] {
                     // The remote renamed A and the local side changed B's notes; both changes are
                     // kept.
                     Sides s = with_groups();
                     s.remote.root.groups[0].name = "Job";
                     s.remote.root.groups[0].modified = t(5);
                     s.local.root.groups[1].notes = "mine";
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find_group(m.vault.root, gid(1))->name, "Job");
                     EXPECT_EQ(find_group(m.vault.root, gid(2))->notes, "mine");
                 }});
    r.push_back({"GroupRenamedOnBothTheLaterWins",
                 [=] {
                     // Both renamed A: the local t(6) beats the remote t(5).
                     Sides s = with_groups();
                     s.remote.root.groups[0].name = "Remote";
                     s.remote.root.groups[0].modified = t(5);
                     s.local.root.groups[0].name = "Local";
                     s.local.root.groups[0].modified = t(6);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find_group(m.vault.root, gid(1))->name, "Local");
                 }});
    r.push_back({"GroupMovedRemotely",
                 [=] {
                     // The remote moved B under A; the merged root keeps only A with B inside.
                     Sides s = with_groups();
                     Group b = s.remote.root.groups[1];
                     s.remote.root.groups.pop_back();
                     s.remote.root.groups[0].groups.push_back(b);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     ASSERT_EQ(m.vault.root.groups.size(), 1u);
                     ASSERT_EQ(m.vault.root.groups[0].groups.size(), 1u);
                     EXPECT_EQ(m.vault.root.groups[0].groups[0].id, gid(2));
                 }});
    r.push_back({"GroupMovesThatWouldMakeACycleKeepOurs",
                 [=] {
                     // Each side nests one group in the other, which would form a cycle if both
                     // moves were applied; each group ends up in the tree exactly once.
                     Sides s = with_groups();
                     Group a = s.local.root.groups[0];
                     Group b = s.local.root.groups[1];
                     s.local.root.groups = {a};
                     s.local.root.groups[0].groups.push_back(b);  // B under A here
                     s.remote.root.groups = {b};
                     s.remote.root.groups[0].groups.push_back(a);  // A under B there
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(count_groups(m.vault.root, gid(1)), 1);
                     EXPECT_EQ(count_groups(m.vault.root, gid(2)), 1);
                 }});
    r.push_back({"EmptyGroupsAddedRemotelyArrive",
                 [] {
                     // New groups with no entries still arrive with their notes and subgroups.
                     Sides s = one_entry();
                     Group outer = group(3, "Outer");
                     outer.groups.push_back(group(4, "Inner"));
                     outer.notes = "n";
                     s.remote.root.groups.push_back(outer);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Group* outer = find_group(m.vault.root, gid(3));
                     ASSERT_NE(outer, nullptr);
                     EXPECT_EQ(outer->notes, "n");
                     ASSERT_EQ(outer->groups.size(), 1u);
                     EXPECT_EQ(outer->groups[0].id, gid(4));
                 }});
    r.push_back({"GroupDeletedRemotelyKeepsWhatWasAddedHereInItsParent",
                 [=] {
                     // The remote deleted A, with records for A and entry 2. Entry 3, added here
                     // in A, moves to A's parent, the root, after entry 1. A's record is kept, and
                     // only entry 2 is reported deleted.
                     Sides s = with_groups();
                     s.base.root.groups[0].entries.push_back(entry(2, "in A", 1));
                     s.local = s.base;
                     s.local.root.groups[0].entries.push_back(entry(3, "added here", 2));
                     s.remote = s.base;
                     s.remote.root.groups.erase(s.remote.root.groups.begin());
                     s.remote.deleted[gid(1)] = t(5);
                     s.remote.deleted[id(2)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find_group(m.vault.root, gid(1)), nullptr);
                     EXPECT_EQ(m.vault.find_entry(id(2)), nullptr);
                     ASSERT_EQ(m.vault.root.entries.size(), 2u);
                     EXPECT_EQ(m.vault.root.entries[1].id, id(3));
                     EXPECT_TRUE(m.vault.deleted.contains(gid(1)));
                     EXPECT_EQ(m.report.deleted, ids({2}));
                 }});
    r.push_back({"GroupDeletedRemotelyButRenamedHereStays",
                 [=] {
                     // The local side renamed A and the remote deleted it: the group stays and its
                     // record is dropped.
                     Sides s = with_groups();
                     s.local.root.groups[0].name = "Renamed";
                     s.remote.root.groups.erase(s.remote.root.groups.begin());
                     s.remote.deleted[gid(1)] = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     ASSERT_NE(find_group(m.vault.root, gid(1)), nullptr);
                     EXPECT_FALSE(m.vault.deleted.contains(gid(1)));
                 }});
    r.push_back({"MetaMergesItemByItem",
                 [] {
                     // Each meta item is settled against the ancestor: name, name time, color and
                     // the new custom-data key come from the remote; description, the history
                     // limit and the removal of shared come from the local side.
                     Sides s = one_entry();
                     auto& bx = s.base.meta.kdbx_extras.emplace();
                     bx.custom_data["shared"] = {
                         tessarn::core::KdbxCustomValue{
                             tessarn::core::KdbxCustomValue::Kind::Plain, "1", {}},
                         t(0)};
                     bx.history_max_items = 10;
                     s.local.meta = s.base.meta;
                     s.remote.meta = s.base.meta;
                     s.remote.meta.name = "Team";
                     s.remote.meta.kdbx_extras->database_name_changed = t(5);
                     s.remote.meta.kdbx_extras->color = "#ff0000";
                     s.remote.meta.kdbx_extras->custom_data["theirs"] =
                         s.base.meta.kdbx_extras->custom_data["shared"];
                     s.local.meta.description = "mine";
                     s.local.meta.kdbx_extras->custom_data.erase("shared");
                     s.local.meta.kdbx_extras->history_max_items = 5;
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.meta.name, "Team");
                     EXPECT_EQ(m.vault.meta.description, "mine");
                     const auto& x = *m.vault.meta.kdbx_extras;
                     EXPECT_EQ(x.database_name_changed, t(5));
                     EXPECT_EQ(x.color, "#ff0000");
                     EXPECT_EQ(x.history_max_items, 5u);
                     EXPECT_FALSE(x.custom_data.contains("shared"));
                     EXPECT_TRUE(x.custom_data.contains("theirs"));
                 }});
    r.push_back({"CustomIconsMergeAndAUsedOneIsNeverDropped",
                 [] {
                     // The base registers icon 20. The remote replaced it with icon 21 for its new
                     // entry 2, while entry 1 here started using 20. Both icons stay, 21 first and
                     // then 20.
                     Sides s = one_entry();
                     auto& bx = s.base.meta.kdbx_extras.emplace();
                     bx.custom_icons = {{gid(20), {1}, {}, {}}};
                     s.local.meta = s.base.meta;
                     s.remote.meta = s.base.meta;
                     // The remote side dropped icon 20 and added icon 21 for its new entry.
                     s.remote.meta.kdbx_extras->custom_icons = {{gid(21), {2}, "new", t(3)}};
                     Entry e = entry(2, "iconic", 3);
                     e.kdbx_extras.emplace().custom_icon_uuid = gid(21);
                     s.remote.root.entries.push_back(e);
                     // Here an entry took icon 20 into use.
                     s.local.root.entries[0].kdbx_extras.emplace().custom_icon_uuid = gid(20);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     std::vector<EntryId> icons;
                     for (const auto& icon : m.vault.meta.kdbx_extras->custom_icons)
                         icons.push_back(icon.uuid);
                     EXPECT_EQ(icons, (std::vector<EntryId>{gid(21), gid(20)}));
                 }});
    r.push_back({"HistoryLimitsApplyAfterTheMerge",
                 [] {
                     // The limit of 3 comes from the ancestor's meta and holds on both sides.
                     Sides s = one_entry();
                     s.base.meta.kdbx_extras.emplace().history_max_items = 3;
                     s.local.meta = s.base.meta;
                     s.remote.meta = s.base.meta;
                     Entry& l = s.local.root.entries[0];
                     Entry& rm = s.remote.root.entries[0];
                     // Local versions l0 to l3 at times 10 to 13, remote versions r0 to r3 at 20
                     // to 23.
                     for (int i = 0; i < 4; ++i) {
                         l.history.push_back(entry(1, "l" + std::to_string(i), 10 + i));
                         rm.history.push_back(entry(1, "r" + std::to_string(i), 20 + i));
                     }
                     l.modified = t(40);
                     l.title = "local";
                     rm.modified = t(30);
                     rm.password = "remote";
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     // Local wins at t(40) and the remote's t(30) copy, titled a, is filed; its
                     // times 22, 23 and 30 are the three largest of the versions.
                     const Entry& e = find(m.vault, 1);
                     std::vector<std::string> titles;
                     for (const Entry& h : e.history) titles.push_back(h.title);
                     // The newest three: two remote versions and the remote copy.
                     EXPECT_EQ(titles, (std::vector<std::string>{"r2", "r3", "a"}));
                     EXPECT_EQ(e.password, "remote");
                 }});
    return r;
}

// What a client that writes no deletion records, trims history or changes the vault's settings
// did since the last sync, against what this side did.
std::vector<MergeRow> peer_rows() {
    using tessarn::core::CipherVariant;
    using tessarn::core::KdbxConfig;
    using tessarn::core::KdfVariant;
    std::vector<MergeRow> r;
    // Entries 1 and 2 at t(1), the same on all three sides.
    const auto two = [] {
        Sides s;
        s.base = vault({entry(1, "a", 1), entry(2, "b", 1)});
        s.local = s.remote = s.base;
        return s;
    };
    r.push_back({"SilentRemoteDeletionOfAnUnchangedEntryDeletes",
                 [two] {
                     // The remote dropped entry 2 without a record and the local copy is
                     // unchanged, so the merge deletes it and stamps the record with kNow.
                     Sides s = two();
                     s.remote.root.entries.pop_back();
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.find_entry(id(2)), nullptr);
                     EXPECT_EQ(m.vault.deleted.at(id(2)), kNow);
                     EXPECT_EQ(m.report.deleted, ids({2}));
                 }});
    r.push_back({"SilentRemoteDeletionLosesToAnEditHere",
                 [two] {
                     // The local edit at t(5) beats the remote's silent deletion.
                     Sides s = two();
                     s.remote.root.entries.pop_back();
                     s.local.root.entries[1].password = "changed here";
                     s.local.root.entries[1].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 2).password, "changed here");
                     EXPECT_FALSE(m.vault.deleted.contains(id(2)));
                     EXPECT_TRUE(m.report.deleted.empty());
                 }});
    r.push_back({"SilentRemoteDeletionLosesToAMoveHere",
                 [two] {
                     // A local move into the new group G is a change too, so the silent deletion
                     // does not remove the entry.
                     Sides s = two();
                     s.remote.root.entries.pop_back();
                     s.local.root.groups.push_back(group(1, "G", {s.local.root.entries[1]}));
                     s.local.root.entries.pop_back();
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_NE(m.vault.find_entry(id(2)), nullptr);
                     EXPECT_FALSE(m.vault.deleted.contains(id(2)));
                 }});
    r.push_back({"SilentLocalDeletionOfAnUnchangedEntryStays",
                 [two] {
                     // The local side dropped entry 2 without a record; the merge keeps it out and
                     // writes a record for it.
                     Sides s = two();
                     s.local.root.entries.pop_back();
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.find_entry(id(2)), nullptr);
                     EXPECT_TRUE(m.vault.deleted.contains(id(2)));
                     EXPECT_TRUE(m.report.added.empty());
                 }});
    r.push_back({"SilentLocalDeletionLosesToARemoteEdit",
                 [two] {
                     // The remote edited entry 2 at t(5), so it comes back, reported as added.
                     Sides s = two();
                     s.local.root.entries.pop_back();
                     s.remote.root.entries[1].notes = "edited there";
                     s.remote.root.entries[1].modified = t(5);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find(m.vault, 2).notes, "edited there");
                     EXPECT_EQ(m.report.added, ids({2}));
                 }});
    r.push_back({"EmptiedRecycleBinTakesItsGroupsAlong",
                 [] {
                     // Bin gid 9 holds entry 1 and subgroup Work (gid 8) holding entry 2. The
                     // remote emptied the bin; here entry 3 was added to Work. Work goes with a
                     // record, entry 3 moves up into the bin, and entries 1 and 2 are deleted.
                     Sides s;
                     Group bin = group(9, "Recycle Bin", {entry(1, "a", 1)});
                     bin.groups.push_back(group(8, "Work", {entry(2, "b", 1)}));
                     s.base = vault();
                     s.base.root.groups.push_back(bin);
                     s.local = s.remote = s.base;
                     s.remote.root.groups[0].entries.clear();
                     s.remote.root.groups[0].groups.clear();
                     // Added here since: it stays, in the emptied bin.
                     s.local.root.groups[0].groups[0].entries.push_back(entry(3, "c", 4));
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Group* bin = find_group(m.vault.root, gid(9));
                     ASSERT_NE(bin, nullptr);
                     EXPECT_TRUE(bin->groups.empty());
                     ASSERT_EQ(bin->entries.size(), 1u);
                     EXPECT_EQ(bin->entries[0].id, id(3));
                     EXPECT_TRUE(m.vault.deleted.contains(gid(8)));
                     EXPECT_EQ(m.report.deleted, ids({1, 2}));
                 }});
    const auto with_history = [] {
        // Entry a at t(10), with versions old1 at t(2) and old2 at t(4).
        Sides s;
        Entry e = entry(1, "a", 10);
        e.history = {entry(1, "old1", 2), entry(1, "old2", 4)};
        s.base = vault({e});
        s.local = s.remote = s.base;
        return s;
    };
    r.push_back({"HistoryPurgedThereStaysPurged",
                 [with_history] {
                     // The remote dropped old1; the merged history keeps only old2.
                     Sides s = with_history();
                     s.remote.root.entries[0].history.erase(
                         s.remote.root.entries[0].history.begin());
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     ASSERT_EQ(e.history.size(), 1u);
                     EXPECT_EQ(e.history[0].title, "old2");
                 }});
    r.push_back({"HistoryPurgedHereStaysPurgedThroughAnEditThere",
                 [with_history] {
                     // The local side cleared the history; the remote filed the base copy, titled
                     // a, and edited at t(20). The remote's edit wins, and of the history only the
                     // newly filed version survives, not old1 and old2.
                     Sides s = with_history();
                     s.local.root.entries[0].history.clear();
                     Entry& rm = s.remote.root.entries[0];
                     rm.history.push_back(s.base.root.entries[0]);
                     rm.history.back().history.clear();
                     rm.title = "edited there";
                     rm.modified = t(20);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     EXPECT_EQ(e.title, "edited there");
                     std::vector<std::string> titles;
                     for (const Entry& h : e.history) titles.push_back(h.title);
                     EXPECT_EQ(titles, std::vector<std::string>{"a"});
                 }});
    r.push_back({"HistoryTheOtherSideNeverHadIsNoUpdate",
                 [with_history] {
                     // The ancestor equals the remote, which has no history, so the local history
                     // is a change made here only; the merge leaves the local vault as it is.
                     Sides s = with_history();
                     s.remote.root.entries[0].history.clear();
                     s.base = s.remote;
                     return s;
                 },
                 [](const Sides& s, const MergeResult& m) {
                     EXPECT_EQ(m.vault, s.local);
                     EXPECT_EQ(m.report, tessarn::merge::MergeReport{});
                 }});
    r.push_back({"PeerClockBehindStillBringsItsAttachment",
                 [] {
                     // The remote's t(40) is earlier than the ancestor's t(50), yet the attachment
                     // differs from the ancestor, so it is taken without a conflict.
                     Sides s = one_entry();
                     s.base.root.entries[0].modified = t(50);
                     s.local = s.base;
                     s.remote = s.base;
                     s.remote.root.entries[0].attachments = {{"invoice.pdf", {1, 2, 3}}};
                     s.remote.root.entries[0].modified = t(40);  // its clock is behind
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     const Entry& e = find(m.vault, 1);
                     ASSERT_EQ(e.attachments.size(), 1u);
                     EXPECT_EQ(e.attachments[0].name, "invoice.pdf");
                     EXPECT_TRUE(m.report.conflicts.empty());
                 }});
    r.push_back(
        {"KdfAndCipherEachFromTheSideThatChangedThem",
         [] {
             // Only the remote changed the key settings, so the merge takes the remote's in full.
             Sides s = one_entry();
             s.base.kdbx_config = KdbxConfig{2, 1 << 20, 1, 0x13, KdfVariant::Argon2id};
             s.local = s.remote = s.base;
             s.remote.kdbx_config =
                 KdbxConfig{8, 1 << 26, 2, 0x13, KdfVariant::Argon2d, CipherVariant::ChaCha20};
             return s;
         },
         [](const Sides&, const MergeResult& m) {
             EXPECT_EQ(m.vault.kdbx_config, (KdbxConfig{8, 1 << 26, 2, 0x13, KdfVariant::Argon2d,
                                                        CipherVariant::ChaCha20}));
         }});
    r.push_back({"KdfChangedHereCipherChangedThere",
                 [] {
                     // The local side changed the key-derivation settings and the remote only the
                     // cipher; the merge combines them.
                     Sides s = one_entry();
                     s.base.kdbx_config = KdbxConfig{2, 1 << 20, 1, 0x13, KdfVariant::Argon2id};
                     s.local = s.remote = s.base;
                     s.local.kdbx_config = KdbxConfig{60000, 0, 0, 0, KdfVariant::AesKdf};
                     s.remote.kdbx_config->cipher = CipherVariant::ChaCha20;
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(m.vault.kdbx_config, (KdbxConfig{60000, 0, 0, 0, KdfVariant::AesKdf,
                                                                CipherVariant::ChaCha20}));
                 }});
    r.push_back({"GroupTouchedThereKeepsTheLaterTime",
                 [] {
                     // G was touched only on the remote, at t(30). Mine is new on both sides, at
                     // t(20) here and t(10) there, and the later t(20) is kept.
                     Sides s = one_entry();
                     s.base.root.groups.push_back(group(1, "G"));
                     s.local = s.remote = s.base;
                     s.remote.root.groups[0].modified = t(30);
                     s.local.root.groups.push_back(group(2, "Mine"));
                     s.local.root.groups[1].modified = t(20);
                     s.remote.root.groups.push_back(s.local.root.groups[1]);
                     s.remote.root.groups[1].modified = t(10);
                     return s;
                 },
                 [](const Sides&, const MergeResult& m) {
                     EXPECT_EQ(find_group(m.vault.root, gid(1))->modified, t(30));
                     EXPECT_EQ(find_group(m.vault.root, gid(2))->modified, t(20));
                 }});
    return r;
}

class ThreeWayMergeTable : public ::testing::TestWithParam<MergeRow> {};

TEST_P(ThreeWayMergeTable, Row) {
    const MergeRow& row = GetParam();
    const Sides s = row.make();
    // Copies taken before the merge, to show afterwards that it only read the inputs.
    const Sides copy = s;
    // Every row merges at kNow, the time the checks expect on records and groups the merge
    // creates.
    const MergeResult m = three_way_merge(s.base, s.local, s.remote, kNow);
    row.check(s, m);
    // The inputs are only read.
    EXPECT_EQ(s.base, copy.base);
    EXPECT_EQ(s.local, copy.local);
    EXPECT_EQ(s.remote, copy.remote);
}

// Three suites over the same test, one per table, each test named after its row.
INSTANTIATE_TEST_SUITE_P(Rows, ThreeWayMergeTable, ::testing::ValuesIn(rows()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Tree, ThreeWayMergeTable, ::testing::ValuesIn(tree_rows()),
                         [](const auto& row) { return row.param.name; });
INSTANTIATE_TEST_SUITE_P(Peers, ThreeWayMergeTable, ::testing::ValuesIn(peer_rows()),
                         [](const auto& row) { return row.param.name; });

}  // namespace

namespace {

TEST(InsertAtPath, CreatesOnlyTheMissingTailBelowTheDeepestKnownGroup) {
    // The path starts at the remote's root (gid 50), which stands for our root. gid 1 already sits
    // under Archive with another name, so only Mail is created below it, named from the path and
    // created at kNow.
    Vault v = vault();
    Group archive = group(9, "Archive");
    archive.groups.push_back(group(1, "Work (renamed)"));  // moved and renamed locally
    v.root.groups.push_back(archive);
    const tessarn::merge::GroupPath path{
        {gid(50), "Remote root"}, {gid(1), "Work"}, {gid(2), "Mail"}};
    tessarn::merge::insert_at_path(v.root, path, entry(1, "a", 1), kNow);
    // A second insert on the same path finds the Mail made by the first and creates nothing more.
    tessarn::merge::insert_at_path(v.root, path, entry(2, "b", 1), kNow);
    ASSERT_EQ(v.root.groups.size(), 1u);
    const Group& work = v.root.groups[0].groups[0];
    EXPECT_EQ(work.name, "Work (renamed)");
    ASSERT_EQ(work.groups.size(), 1u);
    EXPECT_EQ(work.groups[0].id, gid(2));
    EXPECT_EQ(work.groups[0].name, "Mail");
    EXPECT_EQ(work.groups[0].created, kNow);
    EXPECT_EQ(work.groups[0].entries.size(), 2u);
    // A path of only the remote root lands in our root.
    tessarn::merge::insert_at_path(v.root, {{gid(50), "Remote root"}}, entry(3, "c", 1), kNow);
    // The new entry goes straight into our root, which held no entries before.
    EXPECT_EQ(v.root.entries.size(), 1u);
}

}  // namespace
