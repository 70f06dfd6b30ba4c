// Files written by other KDBX implementations (kdbxweb, pykeepass, KeePass) open with the right
// content; keepassxc-cli, an independent reader, agrees with what we read.
#include <gtest/gtest.h>

#include "fixture_rows.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::kdbx::format::test {
namespace {

// Parameterised over FixtureRow; each row yields one instance of every test below.
class Fixture : public ::testing::TestWithParam<FixtureRow> {};

TEST_P(Fixture, OpensWithTheRightContent) {
    TESSARN_REQUIRE_FIXTURES();
    const auto& row = GetParam();
    auto file = read_file(fixtures_dir() / row.file);
    // Stops this row here, naming the file, when nothing was read, instead of failing later in
    // decryption.
    ASSERT_FALSE(file.empty()) << row.file;
    auto opened = read_database(file, key_for(row, row.password));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& db = opened->database;
    EXPECT_EQ(db.config.major_version, row.major);
    EXPECT_EQ(db.config.minor_version, row.minor);
    EXPECT_EQ(db.config.cipher, row.cipher);
    EXPECT_EQ(db.config.compression, row.compression);
    EXPECT_EQ(db.config.inner_stream, row.inner);
    EXPECT_EQ(db.config.kdf.kind, row.kdf);
    EXPECT_EQ(count_entries(db.root), row.entries);
    EXPECT_EQ(db.binaries.size(), row.inner_binaries);
    EXPECT_EQ(db.meta.binaries.size(), row.meta_binaries);
    EXPECT_EQ(db.deleted_objects.size(), row.deleted);
    EXPECT_EQ(db.meta.database_name.value_or(""), row.database_name);
    const Entry* first = nullptr;
    // Keeps only the first entry visited, matching the row's notion of the first entry in
    // traversal order.
    for_each_entry(db.root, [&](const Entry& e) {
        if (!first) first = &e;
    });
    // Rows with no entries skip the field checks, since their title, username and password are "".
    if (row.entries > 0) {
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(string_of(*first, "Title"), row.title);
        EXPECT_EQ(string_of(*first, "UserName"), row.username);
        EXPECT_EQ(string_of(*first, "Password"), row.password_field);
        // Passwords are protected as the file's memory protection settings say (KeePass 2.0
        // could be told not to).
        if (auto pw = find_string(*first, "Password"); pw && !pw->value.text.empty()) {
            // A file without memory protection settings is judged against a default-constructed
            // MemoryProtection.
            const bool expected =
                db.meta.memory_protection.value_or(MemoryProtection{}).protect_password;
            EXPECT_EQ(pw->value.kind == Value::Kind::Protected, expected);
        }
    }
    // The XML handed out comes from the same decryption.
    EXPECT_NE(opened->xml.find("<KeePassFile>"), std::string::npos);
    // A second, separate decryption must give byte-for-byte the same XML as the full read.
    auto xml_only = read_xml(file, key_for(row, row.password));
    ASSERT_TRUE(xml_only);
    EXPECT_EQ(*xml_only, opened->xml);
}

TEST_P(Fixture, WrongPasswordIsAnIncorrectKey) {
    TESSARN_REQUIRE_FIXTURES();
    const auto& row = GetParam();
    auto file = read_file(fixtures_dir() / row.file);
    // The row's key file stays, so only the password is wrong; for a key-file-only row a password
    // is added where none belongs.
    auto opened = read_database(file, key_for(row, std::string("not the password")));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, FormatError::Kind::IncorrectKey) << opened.error().message;
    EXPECT_EQ(opened.error().message, "incorrect password or key file");
}

// Names each generated case after the row, e.g.
// Files/Fixture.OpensWithTheRightContent/kdbxweb_demo.
INSTANTIATE_TEST_SUITE_P(Files, Fixture, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace tessarn::kdbx::format::test
