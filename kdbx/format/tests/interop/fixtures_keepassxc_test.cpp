// keepassxc-cli, an independent reader, agrees with what we read from every fixture file.
#include <gtest/gtest.h>

#include "../fixture_rows.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::kdbx::format::test {
namespace {

class FixturesAgainstKeepassxc : public ::testing::TestWithParam<FixtureRow> {};

// keepassxc-cli decrypts every fixture on its own; its XML export (values in the clear) must hold
// exactly the strings, attachments and history that we read. One case per file, so the peer's
// key derivations run side by side.
TEST_P(FixturesAgainstKeepassxc, SameContent) {
    TESSARN_REQUIRE_FIXTURES();
    const auto& row = GetParam();
    auto path = fixtures_dir() / row.file;
    std::string cmd =
        "keepassxc-cli export -q --format xml" + cli_key_args(row) + " " + quote(path.string());
    auto exported = run_command(cmd, row.password ? *row.password + "\n" : "");
    ASSERT_EQ(exported.status, 0) << exported.err;
    auto theirs = parse_xml(exported.out, InnerStream::None, {});
    ASSERT_TRUE(theirs) << theirs.error().message;
    auto opened = read_database(read_file(path), key_for(row, row.password));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& ours = opened->database;
    // The export carries attachments as Meta binaries.
    auto their_entries = entries_of(*theirs);
    if (theirs->meta.binaries.empty()) {
        // keepassxc leaves KDBX 4 attachments out of its XML export: ask it for each one.
        fill_attachments_from_keepassxc(*theirs, their_entries, cli_key_args(row), path.string(),
                                        row.password ? *row.password : "");
    }
    auto our_entries = entries_of(ours);
    EXPECT_EQ(our_entries.size(), their_entries.size());
    EXPECT_TRUE(our_entries == their_entries) << "ours:\n"
                                              << describe(our_entries) << "keepassxc:\n"
                                              << describe(their_entries);
    EXPECT_EQ(ours.meta.database_name.value_or(""), theirs->meta.database_name.value_or(""));
    EXPECT_EQ(ours.root.name, theirs->root.name);
    EXPECT_EQ(ours.root.groups.size(), theirs->root.groups.size());
}

INSTANTIATE_TEST_SUITE_P(Files, FixturesAgainstKeepassxc, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace tessarn::kdbx::format::test
