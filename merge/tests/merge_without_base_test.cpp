// Merging two copies when no common ancestor is known.
#include <gtest/gtest.h>

#include <functional>

#include "merge_test_util.h"
#include "tessarn/merge/merge.h"

using namespace merge_test;
using tessarn::merge::merge_without_base;
using tessarn::merge::MergeReport;

namespace {

// One table row: builders for the two copies, the sorted titles the merged vault must hold, the
// sorted ids reported added, the number of updated ids, and the deleted ids in the order the
// report gives them.
struct NoBaseCase {
    const char* name;
    std::function<Vault()> local;
    std::function<Vault()> remote;
    std::vector<std::string> titles;  // of the result, sorted
    std::vector<EntryId> added;
    std::size_t updated;
    std::vector<EntryId> deleted;
};

// gtest prints a parameter through this overload, so a failing run names the row instead of
// dumping the struct's bytes.
void PrintTo(const NoBaseCase& c, std::ostream* out) { *out << c.name; }

class MergeWithoutBase : public ::testing::TestWithParam<NoBaseCase> {};

TEST_P(MergeWithoutBase, NewerEditWinsAndTheCountsReadTheRemoteAsAncestor) {
    const NoBaseCase& c = GetParam();
    // Both builders run fresh for every instantiation, so rows never share vault state.
    const auto result = merge_without_base(c.local(), c.remote(), t(1000));
    std::vector<std::string> titles;
    for (const Entry* e : result.vault.all_entries()) titles.push_back(e->title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, c.titles);
    // Added ids are copied and sorted, so the check does not depend on the order the merge emits
    // them in; deleted ids are compared as reported.
    auto added = result.report.added;
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(result.report.updated.size(), c.updated);
    EXPECT_EQ(result.report.deleted, c.deleted);
}

const NoBaseCase kCases[] = {
    {"equal_copies_change_nothing",
     [] {
         return vault({entry(1, "a"), entry(2, "b")});
     },
     [] {
         return vault({entry(1, "a"), entry(2, "b")});
     },
     {"a", "b"},
     {},
     0,
     {}},
    {"the_newer_remote_edit_wins",
     [] {
         // Entry 1 is on both sides: the remote's time 200 beats the local 100, so the remote
         // title wins and the entry counts as one update.
         return vault({entry(1, "local edit", 100), entry(2, "local only")});
     },
     [] {
         return vault({entry(1, "remote edit", 200), entry(3, "remote only")});
     },
     {"local only", "remote edit", "remote only"},
     {id(2), id(3)},  // the shared entry is not new
     1,
     {}},
    {"the_newer_local_edit_wins",
     [] { return vault({entry(1, "local edit", 300)}); },
     [] { return vault({entry(1, "remote edit", 200)}); },
     {"local edit"},
     {},
     1,
     {}},
    {"a_local_deletion_removes_the_remote_entry",
     [] {
         // The local record at t(500) is later than the remote entry's modified time t(100), so
         // entry 2 is dropped and reported deleted.
         Vault v = vault({entry(1, "a")});
         v.deleted[id(2)] = t(500);
         return v;
     },
     [] {
         return vault({entry(1, "a"), entry(2, "b", 100)});
     },
     {"a"},
     {},
     0,
     {id(2)}},
};

INSTANTIATE_TEST_SUITE_P(Copies, MergeWithoutBase, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
