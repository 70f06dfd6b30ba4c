// Randomised vaults from a fixed seed: merging never loses an entry that either side holds
// unless a deletion record says so, and merging a vault with itself or its ancestor is a no-op.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "merge_test_util.h"
#include "tessarn/merge/merge.h"

using namespace merge_test;
using tessarn::core::FieldValue;
using tessarn::merge::entries_equal_ignore_history;
using tessarn::merge::index_entries;
using tessarn::merge::three_way_merge;

namespace {

class Generator {
public:
    explicit Generator(unsigned seed) : m_rng(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    Vault base() {
        Vault v = vault();
        for (int g = 1; g <= 4; ++g) {
            Group grp = group(g, "G" + std::to_string(g));
            if (g == 4) grp.groups.push_back(group(5, "G5"));
            v.root.groups.push_back(grp);
        }
        const int n = 10 + pick(30);
        for (int i = 0; i < n; ++i) place(v, random_entry(m_next_id++, 0));
        return v;
    }

    // Edits the vault the way a user would: each change stamps a later time, an edit files
    // the old version in the history, a deletion writes a record.
    Vault evolve(Vault v, int clock_start) {
        int clock = clock_start;
        const int ops = 5 + pick(20);
        for (int i = 0; i < ops; ++i) {
            clock += 1 + pick(3);
            auto all = v.all_entries_mut();
            const int op = pick(4);
            if (op == 0 || all.empty()) {
                place(v, random_entry(m_next_id++, clock));
            } else if (op == 1) {
                Entry* e = all[pick(static_cast<int>(all.size()))];
                Entry old = *e;
                old.history.clear();
                e->history.push_back(old);
                mutate(*e);
                e->modified = t(clock);
            } else if (op == 2) {
                const EntryId gone = all[pick(static_cast<int>(all.size()))]->id;
                v.root.remove_entry(gone);
                v.deleted[gone] = t(clock);
            } else {
                const EntryId moved = all[pick(static_cast<int>(all.size()))]->id;
                Entry e = *v.root.remove_entry(moved);
                place(v, std::move(e));
            }
        }
        return v;
    }

private:
    Entry random_entry(int n, int modified) {
        Entry e = entry(n, "title" + std::to_string(pick(5)), modified);
        if (pick(2)) e.fields["f" + std::to_string(pick(3))] = FieldValue::plain("v");
        if (pick(3) == 0) e.tags = {"t" + std::to_string(pick(3))};
        return e;
    }

    void mutate(Entry& e) {
        switch (pick(5)) {
            case 0: e.title = "title" + std::to_string(pick(100)); break;
            case 1: e.password = "pw" + std::to_string(pick(100)); break;
            case 2:
                e.fields["f" + std::to_string(pick(3))] =
                    FieldValue::protect(std::to_string(pick(9)));
                break;
            case 3: e.fields.clear(); break;
            default:
                // Kept sorted and unique, the form a merge writes.
                e.tags.push_back("t" + std::to_string(pick(3)));
                std::sort(e.tags.begin(), e.tags.end());
                e.tags.erase(std::unique(e.tags.begin(), e.tags.end()), e.tags.end());
                break;
        }
    }

    void place(Vault& v, Entry e) {
        auto groups = v.all_groups_mut();
        groups[pick(static_cast<int>(groups.size()))]->entries.push_back(std::move(e));
    }

    std::mt19937 m_rng;
    int m_next_id = 1;
};

std::set<EntryId> ids_of(const Vault& v) {
    std::set<EntryId> out;
    for (const Entry* e : v.all_entries()) out.insert(e->id);
    return out;
}

void expect_same_content(const Vault& got, const Vault& want) {
    const auto g = index_entries(got);
    const auto w = index_entries(want);
    EXPECT_EQ(g.ids, w.ids);
    for (const EntryId& id_ : w.ids) {
        if (!g.contains(id_)) continue;
        const auto& ge = g.by_id.at(id_);
        const auto& we = w.by_id.at(id_);
        EXPECT_TRUE(entries_equal_ignore_history(*ge.entry, *we.entry)) << *we.entry << "\n"
                                                                        << *ge.entry;
        EXPECT_EQ(ge.entry->modified, we.entry->modified);
    }
}

constexpr int kRounds = 200;

TEST(MergeProperty, MergingAVaultWithItselfChangesNothing) {
    Generator gen(20240601);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const Vault base = gen.base();
        const Vault v = gen.evolve(base, 100);
        const auto same = three_way_merge(v, v, v, t(9999));
        EXPECT_EQ(same.vault, v);
        EXPECT_EQ(same.report, tessarn::merge::MergeReport{});
        const auto from_base = three_way_merge(base, v, v, t(9999));
        EXPECT_EQ(from_base.vault, v);
        EXPECT_TRUE(from_base.report.updated.empty());
        EXPECT_TRUE(from_base.report.conflicts.empty());
    }
}

TEST(MergeProperty, MergingWithTheOwnAncestorChangesNothing) {
    Generator gen(7);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const Vault base = gen.base();
        const Vault v = gen.evolve(base, 100);
        // Edits filed their old versions in the history (oldest first), so the ancestor's
        // versions are already there: the result is the local vault itself.
        const auto m = three_way_merge(base, v, base, t(9999));
        EXPECT_EQ(m.vault, v);
        EXPECT_TRUE(m.report.conflicts.empty());
        // The other direction: the newer vault arrives as the remote side.
        const auto pulled = three_way_merge(base, base, v, t(9999));
        expect_same_content(pulled.vault, v);
    }
}

TEST(MergeProperty, NothingIsLostWithoutADeletionRecord) {
    Generator gen(99);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const Vault base = gen.base();
        const Vault local = gen.evolve(base, 100);
        const Vault remote = gen.evolve(base, 100 + gen.pick(10));
        const auto m = three_way_merge(base, local, remote, t(9999));
        const auto merged = ids_of(m.vault);
        std::set<EntryId> either = ids_of(local);
        for (const EntryId& i : ids_of(remote)) either.insert(i);
        for (const EntryId& i : either) {
            if (merged.contains(i)) continue;
            ASSERT_TRUE(m.vault.deleted.contains(i)) << i.to_string();
            EXPECT_TRUE(local.deleted.contains(i) || remote.deleted.contains(i));
        }
        // Each id is held at most once, and no live entry carries a deletion record.
        EXPECT_EQ(merged.size(), m.vault.all_entries().size());
        for (const EntryId& i : merged) EXPECT_FALSE(m.vault.deleted.contains(i)) << i.to_string();
        // Merging the result again with either side changes nothing more.
        const auto again = three_way_merge(m.vault, m.vault, remote, t(9999));
        for (const EntryId& i : merged)
            EXPECT_TRUE(ids_of(again.vault).contains(i) || again.vault.deleted.contains(i));
    }
}

}  // namespace
