/*
 * Tests merging another encrypted vault file into an open vault. A small file is built with its
 * own key, merged under a source name and a fixed time, and the report and the new import group
 * are checked. Parameterised failure rows check that a merge which fails leaves the vault exactly
 * as it was. A fixture with a key file checks that importing the same file a second time adds
 * nothing.
 */
#include "tessarn/kdbx/merge_import_kdbx.h"

#include <gtest/gtest.h>

#include <functional>

#include "tessarn/testing/fixtures.h"
#include "test_vaults.h"

using namespace tessarn;
using kdbx::testing::at;
using kdbx::testing::fast_kdf;
using kdbx::testing::fixture;
using kdbx::testing::read_bytes;

namespace {

// Fixed merge time. It shows up as the date in the import group's name, "(2025-03-01)".
const core::Time kNow = at(2025, 3, 1);

// Every login gets the same created and modified time, so logins from the two vaults differ only
// in the fields passed in.
core::Entry login(const std::string& title, const std::string& user, const std::string& pw,
                  const std::string& url) {
    core::Entry e;
    e.title = title;
    e.username = user;
    e.password = pw;
    e.url = url;
    e.created = e.modified = at(2024, 1, 1);
    return e;
}

core::Vault open_vault() {
    core::Vault v = core::Vault::create("mine");
    v.root.entries = {login("GitHub", "bob", "pw", "https://github.com"),
                      login("Bank", "me", "old", "bank.example")};
    return v;
}

// Saves three logins inside a "Work" group with the key given. If the save fails, EXPECT_TRUE
// records the failure and an empty byte vector is returned, so the merge then fails too.
std::vector<std::uint8_t> other_file(const kdbx::UnlockKey& key) {
    core::Vault other = core::Vault::create("other");
    other.kdbx_config = fast_kdf();
    core::Group work;
    work.name = "Work";
    work.entries = {login("GitHub", "bob", "pw", "github.com"),
                    login("Bank", "me", "new", "https://bank.example"),
                    login("Wiki", "me", "w", "wiki.example")};
    other.root.groups.push_back(work);
    auto bytes = kdbx::save_bytes(other, key);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(MergeImportKdbx, MergesTheOpenedFile) {
    const auto key = kdbx::UnlockKey::from_password("other secret");
    const auto file = other_file(key);
    core::Vault v = open_vault();
    // Expected outcome: Wiki is added, GitHub is skipped as already present (the URLs differ only
    // by scheme), and Bank becomes one conflict stored as "Bank (imported)". Both stored entries
    // go into a single new group named from the source and kNow, with Wiki second.
    const auto report = kdbx::merge_import_kdbx(v, file, key, "Laptop vault", kNow);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->source, "Laptop vault");
    EXPECT_EQ(report->added, 1u);
    EXPECT_EQ(report->skipped, 1u);
    ASSERT_EQ(report->conflicts.size(), 1u);
    EXPECT_EQ(report->conflicts[0].stored_title, "Bank (imported)");
    ASSERT_EQ(v.root.groups.size(), 1u);
    EXPECT_EQ(v.root.groups[0].name, "Imported from Laptop vault (2025-03-01)");
    ASSERT_EQ(v.root.groups[0].entries.size(), 2u);
    EXPECT_EQ(v.root.groups[0].entries[1].title, "Wiki");
}

// One failure case. The file is a generator, so its bytes, including a full save for the
// wrong-password row, are produced only when the row runs.
struct FailRow {
    std::string name;
    std::function<std::vector<std::uint8_t>()> file;
    kdbx::UnlockKey key;
    std::string message;  // empty: any error
};

class MergeImportKdbxFailure : public ::testing::TestWithParam<FailRow> {};

TEST_P(MergeImportKdbxFailure, LeavesTheVaultUnchanged) {
    const FailRow& row = GetParam();
    core::Vault v = open_vault();
    // Copy taken before the merge; the final EXPECT_EQ requires a failed merge to change nothing.
    const core::Vault before = v;
    const auto report = kdbx::merge_import_kdbx(v, row.file(), row.key, "x", kNow);
    ASSERT_FALSE(report.has_value());
    if (!row.message.empty()) {
        EXPECT_EQ(report.error().message(), row.message);
    }
    EXPECT_EQ(v, before);
}

// A file saved with "right" but opened with "wrong" must give the exact message. Four arbitrary
// bytes and an empty file may fail with any error.
INSTANTIATE_TEST_SUITE_P(
    Rows, MergeImportKdbxFailure,
    ::testing::ValuesIn(std::vector<FailRow>{
        {"WrongPassword", [] { return other_file(kdbx::UnlockKey::from_password("right")); },
         kdbx::UnlockKey::from_password("wrong"), "incorrect password or key file"},
        {"NotAVaultFile",
         [] {
             return std::vector<std::uint8_t>{'n', 'o', 'p', 'e'};
         },
         kdbx::UnlockKey::from_password("x"), ""},
        {"EmptyFile", [] { return std::vector<std::uint8_t>{}; },
         kdbx::UnlockKey::from_password("x"), ""},
    }),
    [](const auto& row) { return row.param.name; });

// A fixture protected by a password plus a key file. Every entry imported lands in the one import
// group.
TEST(MergeImportKdbx, FileOfAnotherApplicationWithKeyFile) {
    TESSARN_REQUIRE_FIXTURES();
    const auto file = read_bytes(fixture("kdbxweb/Argon2.kdbx"));
    const kdbx::UnlockKey key("demo", read_bytes(fixture("kdbxweb/demo.key")));
    core::Vault v = open_vault();
    const auto report = kdbx::merge_import_kdbx(v, file, key, "demo", kNow);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_GT(report->added, 0u);
    ASSERT_EQ(v.root.groups.size(), 1u);
    EXPECT_EQ(v.root.groups[0].entries.size(), report->added);
    // Importing it again adds nothing.
    const core::Vault after = v;
    const auto again = kdbx::merge_import_kdbx(v, file, key, "demo", kNow);
    ASSERT_TRUE(again.has_value());
    // On the second import, every entry from the first import must be counted as skipped and none
    // as added, and the vault must compare equal to its state after the first import.
    EXPECT_EQ(again->skipped + again->added, report->added);
    EXPECT_EQ(again->added, 0u);
    EXPECT_EQ(v, after);
}

}  // namespace
