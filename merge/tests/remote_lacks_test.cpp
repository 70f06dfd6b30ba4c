// count_remote_lacks against the merge it stands for: the remote merged into the vault once
// more, with the remote as its own ancestor, and that merge's report counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "merge_test_util.h"
#include "tessarn/merge/merge.h"

using namespace merge_test;
using tessarn::core::Attachment;
using tessarn::core::FieldValue;
using tessarn::core::KdbxAutoType;
using tessarn::core::KdbxCustomDataItem;
using tessarn::core::KdbxCustomIcon;
using tessarn::core::KdbxCustomValue;
using tessarn::core::KdbxEntryExtras;
using tessarn::core::KdbxMetaExtras;
using tessarn::merge::count_remote_lacks;
using tessarn::merge::merge_without_base;
using tessarn::merge::MergeReport;
using tessarn::merge::three_way_merge;

namespace {

// Merge time for every second merge; it is later than any time the rows and the generator below
// set, the largest being t(999) from mutate.
const Time kNow = t(50'000);

// The remote is passed as both ancestor and remote side, so only the local side counts as changed,
// and the report lists what merging the remote into the local vault again would change.
MergeReport second_merge(const Vault& local, const Vault& remote) {
    return three_way_merge(remote, local, remote, kNow).report;
}

// Every report entry counts once, so an id listed in both updated and conflicts adds two;
// count_remote_lacks must reach exactly this total.
std::size_t changes(const MergeReport& r) {
    return r.added.size() + r.updated.size() + r.deleted.size() + r.conflicts.size();
}

// Takes e by value and returns the changed copy. The pre-edit copy, with its own history dropped,
// becomes the newest history version, as a client filing a version would do. Example: edited(entry
// modified at t(1), 5) has the t(1) copy last in its history and modified t(5).
Entry edited(Entry e, int modified) {
    Entry old = e;
    old.history.clear();
    e.history.push_back(old);
    e.notes = "edited at " + std::to_string(modified);
    e.modified = t(modified);
    return e;
}

// Each listed second adds one version in the order given, which the out-of-order row depends on.
// Versions come from entry(0, ...) and only take e's id, so they carry entry 0's username,
// password and url and differ from the live entry in content.
Entry with_history(Entry e, std::initializer_list<int> seconds) {
    for (int s : seconds) {
        Entry version = entry(0, "version " + std::to_string(s), s);
        version.id = e.id;
        e.history.push_back(version);
    }
    return e;
}

struct Pair {
    // The local side is the vault the count is taken for; the remote serves as ancestor in
    // second_merge.
    Vault local, remote;
};

struct Row {
    const char* name;
    std::function<Pair()> make;
    // Expected sizes of the second merge's added, updated and deleted lists.
    std::size_t added, updated, deleted;
};

TEST(CountRemoteLacks, CountsWhatTheSecondMergeReports) {
    // Both sides of every row start from this copy: entries 1 and 2, each modified at t(1).
    const Vault common = vault({entry(1, "one", 1), entry(2, "two", 1)});
    // Turns an edit of the two sides into a builder that copies common twice and applies the edit.
    // The inner lambda holds its own copies of the edit and of common, so it stays usable after
    // pair returns.
    auto pair = [&](const std::function<void(Vault & local, Vault & remote)>& edit) {
        return [=] {
            Pair p{common, common};
            edit(p.local, p.remote);
            return p;
        };
    };
    const std::vector<Row> rows = {
        {"equal vaults", pair([](Vault&, Vault&) {}), 0, 0, 0},
        {"an entry made here",
         pair([](Vault& l, Vault&) { l.root.entries.push_back(entry(3, "new", 5)); }), 1, 0, 0},
        {"an entry only the remote holds",
         pair([](Vault& l, Vault&) { l.root.entries.pop_back(); }), 0, 0, 1},
        {"deleted here after the remote's last edit", pair([](Vault& l, Vault&) {
             // Entry 2 goes; its record at t(5) is later than its last edit at t(1), so the merge
             // deletes the remote's copy and reports one deletion.
             l.root.entries.pop_back();
             l.deleted[id(2)] = t(5);
         }),
         0, 0, 1},
        // The merge brings the remote's version back: nothing is missing there, but the
        // second merge reports the restored entry as added.
        {"deleted here before the remote's last edit", pair([](Vault& l, Vault& r) {
             l.root.entries.pop_back();
             l.deleted[id(2)] = t(2);
             // The remote's edit at t(5) is later than the local record at t(2).
             r.root.entries[1] = edited(r.root.entries[1], 5);
         }),
         1, 0, 0},
        {"edited here",
         pair([](Vault& l, Vault&) { l.root.entries[0] = edited(l.root.entries[0], 5); }), 0, 1, 0},
        {"edited there",
         pair([](Vault&, Vault& r) { r.root.entries[0] = edited(r.root.entries[0], 5); }), 0, 1, 0},
        // Files keep whole seconds: the same content saved and read back is no change.
        {"modified below the second only", pair([](Vault& l, Vault&) {
             l.root.entries[0].modified = Time::from_unix(t(1).unix_seconds(), 5000);
         }),
         0, 0, 0},
        {"opened only (usage count and access time)", pair([](Vault& l, Vault&) {
             // Only the usage count and last access change, so the second merge finds no content
             // change.
             l.root.entries[0].kdbx_extras = KdbxEntryExtras{.usage_count = 3, .last_access = t(7)};
         }),
         0, 0, 0},
        {"moved to another group here", pair([](Vault& l, Vault&) {
             // G1 does not exist on the remote, yet creating it and moving entry 1 into it adds
             // nothing to the count.
             l.root.groups.push_back(group(1, "G1", {l.root.entries[0]}));
             l.root.entries.erase(l.root.entries.begin());
         }),
         0, 0, 0},
        {"a custom icon set here", pair([](Vault& l, Vault&) {
             // The meta gains an icon and entry 1 refers to it; only the entry counts, as one
             // update.
             l.root.entries[0].kdbx_extras = KdbxEntryExtras{.custom_icon_uuid = gid(90)};
             l.meta.kdbx_extras = KdbxMetaExtras{.custom_icons = {KdbxCustomIcon{.uuid = gid(90)}}};
         }),
         0, 1, 0},
        {"an attachment added here", pair([](Vault& l, Vault&) {
             l.root.entries[0].attachments.push_back(Attachment{"a.txt", {1, 2}});
         }),
         0, 1, 0},
        // A version the ancestor (the remote) held and this side purged stays purged.
        {"a history version purged here", pair([](Vault& l, Vault& r) {
             // Both sides get the same version at second 0, then the local side drops it.
             l.root.entries[0] = with_history(l.root.entries[0], {0});
             r.root.entries[0] = with_history(r.root.entries[0], {0});
             l.root.entries[0].history.clear();
         }),
         0, 0, 0},
        {"a history version only here",
         pair([](Vault& l, Vault&) { l.root.entries[0] = with_history(l.root.entries[0], {0}); }),
         0, 0, 0},
        // The merged history is sorted: ours, out of order, is not what the merge makes.
        {"the history out of order here", pair([](Vault& l, Vault& r) {
             // Local history is [0, -1], the remote's is [-1, 0].
             l.root.entries[0] = with_history(l.root.entries[0], {0, -1});
             r.root.entries[0] = with_history(r.root.entries[0], {-1, 0});
         }),
         0, 1, 0},
        {"the remote's record older than the edit here", pair([](Vault& l, Vault& r) {
             // The local edit at t(5) is later than the remote's record at t(3), so the entry
             // stays. The ancestor (the remote) does not hold it, so it counts as added.
             l.root.entries[0] = edited(l.root.entries[0], 5);
             r.root.entries.erase(r.root.entries.begin());
             r.deleted[id(1)] = t(3);
         }),
         1, 0, 0},
        {"the remote's record newer than the copy here", pair([](Vault& l, Vault& r) {
             // The record at t(8) beats the local edit at t(5): the merge drops the entry. The
             // ancestor never held it, so nothing is reported.
             l.root.entries[0] = edited(l.root.entries[0], 5);
             r.root.entries.erase(r.root.entries.begin());
             r.deleted[id(1)] = t(8);
         }),
         0, 0, 0},
        // Inconsistent inputs: an id held twice here, and records beside live entries.
        {"held twice here, the remote's record takes one", pair([](Vault& l, Vault& r) {
             // Entry 1 sits in the root and in G1. The record at t(8) removes one occurrence; the
             // other remains and, absent from the remote, counts as added.
             l.root.groups.push_back(group(1, "G1", {l.root.entries[0]}));
             r.root.entries.erase(r.root.entries.begin());
             r.deleted[id(1)] = t(8);
         }),
         1, 0, 0},
        {"held twice here, the remote holds it edited and a newer record",
         pair([](Vault& l, Vault& r) {
             // The remote's edit at t(5) and its record at t(8) meet the duplicated local entry;
             // the expected count here is zero.
             l.root.groups.push_back(group(1, "G1", {l.root.entries[0]}));
             r.root.entries[0] = edited(r.root.entries[0], 5);
             r.deleted[id(1)] = t(8);
         }),
         0, 0, 0},
        {"the remote holds an entry and a newer record of it", pair([](Vault& l, Vault& r) {
             // The local edit at t(5) loses to the remote's record at t(8), so the entry is
             // reported deleted.
             l.root.entries[0] = edited(l.root.entries[0], 5);
             r.deleted[id(1)] = t(8);
         }),
         0, 0, 1},
        {"a record here beside an entry both hold, edited there", pair([](Vault& l, Vault& r) {
             // The remote's edit at t(5) outdates the local record at t(3); the expected count is
             // zero.
             l.deleted[id(1)] = t(3);
             r.root.entries[0] = edited(r.root.entries[0], 5);
         }),
         0, 0, 0},
        {"a record here beside an entry both hold, restored from there",
         pair([](Vault& l, Vault& r) {
             // The remote's own record at t(9) sits beside its edit at t(5); the merge reports one
             // added and one updated id.
             l.deleted[id(1)] = t(3);
             r.root.entries[0] = edited(r.root.entries[0], 5);
             r.deleted[id(1)] = t(9);
         }),
         1, 1, 0},
        // Equal times: the deletion here stands.
        {"a record here at the time of the remote's edit", pair([](Vault& l, Vault& r) {
             l.deleted[id(1)] = t(5);
             r.root.entries[0] = edited(r.root.entries[0], 5);
             r.deleted[id(1)] = t(9);
         }),
         0, 0, 1},
    };
    // Each row builds fresh vaults, and SCOPED_TRACE puts the row name on any failure. With the
    // remote as ancestor only the local side has changes, so no field can conflict.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Pair p = row.make();
        const MergeReport report = second_merge(p.local, p.remote);
        EXPECT_EQ(report.added.size(), row.added);
        EXPECT_EQ(report.updated.size(), row.updated);
        EXPECT_EQ(report.deleted.size(), row.deleted);
        EXPECT_TRUE(report.conflicts.empty());
        // The property under test: the count equals the second merge's report total.
        EXPECT_EQ(count_remote_lacks(p.local, p.remote), changes(report));
    }
}

// Vaults changed the ways users and other clients change them, consistent or not: edits of
// every part of an entry, with and without a version filed, deletions with and without records,
// moves, copies under one id, history purges and reorders, group changes, icons.
class Generator {
public:
    // A fixed seed makes every generated vault the same on each run.
    explicit Generator(unsigned seed) : m_rng(seed) {}

    // Uniform in 0 to n-1; n must be positive.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    // A root with groups G1 to G4 and G5 under G4, three custom icons gid(100) to gid(102) that
    // random_entry may point at, then 8 to 32 entries (pick(25) gives 0 to 24) in random groups.
    // Entry ids continue from m_next_id across calls, while group numbering restarts at 10.
    Vault base() {
        Vault v = vault();
        for (int g = 1; g <= 4; ++g) {
            Group grp = group(g, "G" + std::to_string(g));
            if (g == 4) grp.groups.push_back(group(5, "G5"));
            v.root.groups.push_back(grp);
        }
        KdbxMetaExtras meta;
        for (int i = 0; i < 3; ++i)
            meta.custom_icons.push_back(
                KdbxCustomIcon{.uuid = gid(100 + i), .data = {std::uint8_t(i)}});
        v.meta.kdbx_extras = meta;
        // New groups made by group_step are numbered from 10, above the base groups 1 to 5.
        m_next_group = 10;
        const int n = 8 + pick(25);
        for (int i = 0; i < n; ++i) place(v, random_entry(m_next_id++, 0));
        return v;
    }

    // Applies 3 to 17 steps. The clock moves forward 1 to 3 per step, so the times a step writes
    // rise along the run. Returns the changed copy and leaves the argument as it was.
    Vault evolve(Vault v, int clock) {
        const int ops = 3 + pick(15);
        for (int i = 0; i < ops; ++i) {
            clock += 1 + pick(3);
            step(v, clock);
        }
        return v;
    }

private:
    // One random change of the vault. Sixteen equally likely choices: case 0 adds an entry, cases
    // 1 to 3 make a versioned edit, and case 15 (the default) files a version without an edit.
    void step(Vault& v, int clock) {
        auto all = v.all_entries_mut();
        // With no entries left there is nothing to pick, so an entry is added instead.
        if (all.empty()) {
            place(v, random_entry(m_next_id++, clock));
            return;
        }
        // A reference into the vault; cases that add or remove entries copy what they need from it
        // first.
        Entry& e = *all[pick(static_cast<int>(all.size()))];
        switch (pick(16)) {
            case 0: place(v, random_entry(m_next_id++, clock)); break;
            case 1:
            case 2:
            case 3: {
                // The same versioned edit as edited() in the rows above.
                Entry old = e;
                old.history.clear();
                e.history.push_back(old);
                mutate(e);
                e.modified = t(clock);
                break;
            }
            case 4:  // another client's edit: no version filed, or within the same second
                mutate(e);
                // Half the time modified keeps its old value, an edit with no new time.
                if (pick(2)) e.modified = t(clock);
                break;
            case 5: {
                // Opened, or saved again below the second: no change of content.
                KdbxEntryExtras x = e.kdbx_extras.value_or(KdbxEntryExtras{});
                x.usage_count += 1;
                x.last_access = t(clock);
                e.kdbx_extras = x;
                // Keeps the whole second and only sets a sub-second part.
                if (pick(2)) e.modified = Time::from_unix(e.modified.unix_seconds(), 1000);
                break;
            }
            // The id is copied before the removal because e refers to the entry being removed.
            case 6: {
                const EntryId gone = e.id;
                v.root.remove_entry(gone);
                // A deletion with a record at the current clock.
                v.deleted[gone] = t(clock);
                break;
            }
            // A deletion without a record. The id is copied first, for the same reason as in case
            // 6.
            case 7: v.root.remove_entry(EntryId(e.id)); break;
            case 8: {
                // The removed entry returns to a random group, which may be the one it left.
                Entry moved = *v.root.remove_entry(EntryId(e.id));
                // Half the moves stamp a location change, as some clients do and others don't.
                if (pick(2)) {
                    KdbxEntryExtras x = moved.kdbx_extras.value_or(KdbxEntryExtras{});
                    x.location_changed = t(clock);
                    moved.kdbx_extras = x;
                }
                place(v, std::move(moved));
                break;
            }
            case 9:
                // Only one time in four, so duplicates stay rare.
                if (pick(4) == 0) place(v, Entry(e));  // the same id twice
                break;
            case 10:
                // Drops the first version or reverses the order, which changes the history without
                // an edit.
                if (!e.history.empty()) {
                    if (pick(2))
                        e.history.erase(e.history.begin());
                    else
                        std::reverse(e.history.begin(), e.history.end());
                }
                break;
            case 11:
                // A record beside a live entry, before or after its last edit.
                v.deleted[e.id] = t(clock - 4 + pick(8));
                break;
            case 12:
                // A record of something never here: an unknown id, or a group.
                v.deleted[pick(2) ? id(5000 + pick(50)) : gid(1 + pick(5))] = t(clock);
                break;
            case 13: group_step(v, clock); break;
            case 14: {
                // Adds an icon gid(110) to gid(129) with its own modification time; an icon with
                // the same id may already be there.
                KdbxMetaExtras meta = v.meta.kdbx_extras.value_or(KdbxMetaExtras{});
                meta.custom_icons.push_back(KdbxCustomIcon{
                    .uuid = gid(110 + pick(20)), .data = {1}, .last_modification_time = t(clock)});
                v.meta.kdbx_extras = meta;
                break;
            }
            default:
                // A version filed without an edit (an import, a restore).
                if (pick(2)) {
                    // The version copies the entry with its history dropped, a changed title and a
                    // time 20 before the clock, and goes to the front of the history.
                    Entry version = e;
                    version.history.clear();
                    version.title += " (filed)";
                    version.modified = t(clock - 20);
                    e.history.insert(e.history.begin(), version);
                }
                break;
        }
    }

    // Picks any group, the root included; the deletion and move cases skip the root.
    void group_step(Vault& v, int clock) {
        auto groups = v.all_groups_mut();
        Group* g = groups[pick(static_cast<int>(groups.size()))];
        switch (pick(4)) {
            case 0: {
                // Group ids come from m_next_group, so each new group has an id not used before in
                // this vault.
                Group made = group(m_next_group++, "new");
                made.created = made.modified = t(clock);
                g->groups.push_back(made);
                break;
            }
            case 1:
                g->name += "'";
                g->modified = t(clock);
                break;
            case 2: {
                // Deleted with its entries, each with a record.
                if (g == &v.root) break;
                const EntryId gone = g->id;
                std::vector<const Entry*> entries;
                // Every entry in the subtree gets a record, then the group itself gets one, and
                // only then is the subtree removed.
                g->collect_entries(entries);
                for (const Entry* e : entries) v.deleted[e->id] = t(clock);
                v.deleted[gone] = t(clock);
                remove_group(v.root, gone);
                break;
            }
            default: {
                // Moved under the root.
                if (g == &v.root || g->groups.size() > 0) break;
                const EntryId moved = g->id;
                Group taken = *g;
                remove_group(v.root, moved);
                v.root.groups.push_back(taken);
                break;
            }
        }
    }

    // Depth-first search that erases the first group with the id and stops; returns false if no
    // group holds it.
    static bool remove_group(Group& parent, const EntryId& gone) {
        for (auto it = parent.groups.begin(); it != parent.groups.end(); ++it) {
            if (it->id == gone) {
                parent.groups.erase(it);
                return true;
            }
            if (remove_group(*it, gone)) return true;
        }
        return false;
    }

    // Title is one of five values so titles repeat. Fields, tags, an attachment and a custom icon
    // are each added by chance, the icon only from the three that base registers.
    Entry random_entry(int n, int modified) {
        Entry e = entry(n, "title" + std::to_string(pick(5)), modified);
        if (pick(2)) e.fields["f" + std::to_string(pick(3))] = FieldValue::plain("v");
        if (pick(3) == 0) e.tags = {"t" + std::to_string(pick(3))};
        if (pick(4) == 0) e.attachments.push_back(Attachment{"a" + std::to_string(pick(2)), {1}});
        if (pick(4) == 0) e.kdbx_extras = KdbxEntryExtras{.custom_icon_uuid = gid(100 + pick(3))};
        return e;
    }

    // Works on a copy of the extras, which is written back at the end whatever the case changed.
    void mutate(Entry& e) {
        KdbxEntryExtras x = e.kdbx_extras.value_or(KdbxEntryExtras{});
        switch (pick(14)) {
            case 0: e.title = "title" + std::to_string(pick(100)); break;
            case 1: e.password = "pw" + std::to_string(pick(100)); break;
            case 2:
                e.fields["f" + std::to_string(pick(3))] =
                    FieldValue::protect(std::to_string(pick(9)));
                break;
            case 3: e.fields.clear(); break;
            case 4: e.tags.push_back("t" + std::to_string(pick(3))); break;
            case 5:
                // Repeated names included: each occurrence is its own attachment.
                e.attachments.push_back(
                    Attachment{"a" + std::to_string(pick(2)), {std::uint8_t(pick(3))}});
                break;
            case 6:
                if (!e.attachments.empty()) {
                    if (pick(2))
                        e.attachments.back().data.push_back(7);
                    else
                        e.attachments.pop_back();
                }
                break;
            case 7:
                if (pick(2))
                    x.custom_icon_uuid = gid(100 + pick(3));
                else
                    x.icon_id = pick(60);
                break;
            case 8:
                (pick(2) ? x.foreground_color : x.background_color) = "#" + std::to_string(pick(5));
                break;
            case 9:
                x.autotype =
                    KdbxAutoType{.enabled = pick(2) == 0, .sequence = pick(2) ? "" : "{USERNAME}"};
                break;
            case 10: {
                // A touched time alone is no change; a value is.
                KdbxCustomDataItem& item = x.custom_data["k" + std::to_string(pick(2))];
                if (pick(2)) item.value = KdbxCustomValue{.text = std::to_string(pick(3))};
                // The time is set on every pick, but only half the picks change the value.
                item.last_modification_time = t(pick(100));
                break;
            }
            case 11:
                if (pick(2))
                    x.byte_fields["f0"] = {std::uint8_t(0xFF), std::uint8_t(pick(3))};
                else
                    x.override_url = "cmd://" + std::to_string(pick(3));
                break;
            case 12:
                e.expires = !e.expires;
                e.expiry = t(pick(2) * 1000);
                break;
            default: x.quality_check = pick(2) == 0; break;
        }
        // Empty extras become nullopt, so "none" has a single form in the vault.
        e.kdbx_extras = x.is_empty() ? std::nullopt : std::optional(x);
    }

    // Appends to a random group, the root included.
    void place(Vault& v, Entry e) {
        auto groups = v.all_groups_mut();
        groups[pick(static_cast<int>(groups.size()))]->entries.push_back(std::move(e));
    }

    // Shared by every pick, so the order of calls fixes every vault that follows.
    std::mt19937 m_rng;
    // Entry numbers are never reused within a run, so new entries never collide with earlier ones.
    int m_next_id = 1;
    int m_next_group = 10;
};

// Every pair a synchronisation meets (the merged vault against the remote it came from, with
// and without an ancestor) and pairs that share less (each side against the other, against
// the ancestor): the count equals the second merge's, and the figures seen cover every part.
TEST(CountRemoteLacks, EqualsTheSecondMergeOnGeneratedVaults) {
    // A fixed seed: the 300 rounds are the same on each run.
    Generator gen(20261215);
    std::size_t pairs = 0, zero_but_different = 0, with_added = 0, with_updated = 0,
                with_deleted = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Vault base = gen.base();
        // Both sides evolve from one base; the remote starts with its clock up to 9 later, so the
        // two sides' times interleave.
        const Vault local = gen.evolve(base, 100);
        const Vault remote = gen.evolve(base, 100 + gen.pick(10));
        // Both merges run at t(9999), later than any time the generator writes in these steps.
        const Vault merged = three_way_merge(base, local, remote, t(9999)).vault;
        const Vault unbased = merge_without_base(local, remote, t(9999)).vault;
        // A further round of changes on top of the merged vault, the next sync's situation.
        const Vault again = gen.evolve(merged, 200);
        // Eight ordered pairs per round: the first element is the local side, the second the
        // remote.
        const std::vector<std::pair<const Vault*, const Vault*>> cases = {
            {&merged, &remote}, {&unbased, &remote}, {&local, &remote}, {&remote, &local},
            {&local, &base},    {&base, &local},     {&again, &merged}, {&merged, &merged},
        };
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& [mine, theirs] = cases[i];
            const MergeReport report = second_merge(*mine, *theirs);
            // ASSERT stops the round at the first mismatch, and the traces name the round and the
            // pair.
            ASSERT_EQ(count_remote_lacks(*mine, *theirs), changes(report));
            ++pairs;
            with_added += !report.added.empty();
            with_updated += !report.updated.empty();
            with_deleted += !report.deleted.empty();
            // Pairs that are unequal yet leave the second merge nothing to do.
            zero_but_different += changes(report) == 0 && *mine != *theirs;
        }
    }
    // The generated pairs reach every figure the count adds up, and pairs that differ without
    // anything to push.
    EXPECT_GT(with_added, pairs / 10);
    EXPECT_GT(with_updated, pairs / 10);
    EXPECT_GT(with_deleted, pairs / 10);
    // More than 24 of the 2400 pairs must differ without any reported change.
    EXPECT_GT(zero_but_different, pairs / 100);
}

}  // namespace
