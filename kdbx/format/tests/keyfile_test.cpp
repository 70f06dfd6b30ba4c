// Key files in every common form lead to the same key as the raw 32 bytes they hold.
#include <botan/hash.h>
#include <botan/hex.h>
#include <gtest/gtest.h>

#include <cctype>

#include "sample_database.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::kdbx::format::test {
namespace {

// The string's characters, copied as bytes.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The 64 hex digits of the 32-byte key, in mixed case, so the hex form must accept both cases.
const std::string kHex = "0123456789ABCDEF0123456789abcdef00112233445566778899AABBCCDDEEFF";

std::vector<std::uint8_t> raw_key() { return Botan::hex_decode(kHex); }

// The first 4 bytes of the key's SHA-256, as 8 upper-case hex digits: the form xml_v2 writes into
// the Hash attribute.
std::string hash_check(const std::vector<std::uint8_t>& key) {
    auto h = Botan::HashFunction::create_or_throw("SHA-256");
    auto d = h->process(key);
    return Botan::hex_encode(d.data(), 4, true);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string xml_v1(const std::string& base64) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version>"
           "</Meta><Key><Data>" +
           base64 + "</Data></Key></KeyFile>";
}

// A UTF-8 byte-order mark comes first. The key data is split as 8 digits, a space, 8 digits, then
// a line break and the other 48, so the reader must skip whitespace inside Data.
std::string xml_v2(const std::string& hex, const std::string& hash) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n<Meta><Version>2.0"
           "</Version></Meta>\n<Key><Data Hash=\"" +
           hash + "\">\n  " + hex.substr(0, 8) + " " + hex.substr(8, 8) + "\n  " + hex.substr(16) +
           "\n</Data></Key></KeyFile>";
}

// A file written with the raw 32-byte key file, opened with another form of the same key.
class KeyFileForms : public ::testing::Test {
protected:
    // One file serves the whole suite, written with password "pw" plus the raw 32-byte key file;
    // every test opens it with some other form of the key.
    static void SetUpTestSuite() {
        CompositeKey key;
        key.add_password("pw");
        ASSERT_TRUE(key.add_key_file(raw_key()));
        auto bytes = write_database(sample_database(), key);
        ASSERT_TRUE(bytes);
        s_file = *bytes;
    }
    // A key file that fails to parse returns its own error before any read is tried; otherwise the
    // result is the read of the shared file.
    static FormatResult<Opened> open_with(const std::vector<std::uint8_t>& key_file) {
        CompositeKey key;
        key.add_password("pw");
        auto ok = key.add_key_file(key_file);
        if (!ok) return fail(ok.error());
        return read_database(s_file, key);
    }
    static inline Bytes s_file;
};

// Every row must open the file written with the raw key, so every form must lead to the same key.
TEST_F(KeyFileForms, SameKeyInEveryForm) {
    auto raw = raw_key();
    // The base64 form, which the xml 1.0 row must take as the same key.
    std::string b64 = "ASNFZ4mrze8BI0VniavN7wARIjNEVWZ3iJmqu8zd7v8=";
    struct Row {
        const char* name;
        std::vector<std::uint8_t> content;
    };
    const std::vector<Row> rows = {
        {"raw 32 bytes", raw},
        {"64 hex digits", bytes_of(kHex)},
        {"xml 1.0", bytes_of(xml_v1(b64))},
        {"xml 2.0 with hash and BOM", bytes_of(xml_v2(kHex, hash_check(raw)))},
        {"xml 2.0 lower-case hash", bytes_of(xml_v2(kHex, lower(hash_check(raw))))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto opened = open_with(row.content);
        EXPECT_TRUE(opened) << opened.error().message;
    }
}

TEST_F(KeyFileForms, OtherFilesAreHashed) {
    // 64 characters that are not all hex, and a 33-byte file: both are hashed, so they are keys
    // of their own and do not open this file.
    std::string not_hex = kHex;
    // One non-hex character makes the 64 characters an ordinary file.
    not_hex[10] = 'x';
    auto a = open_with(bytes_of(not_hex));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, FormatError::Kind::IncorrectKey);
    auto longer = raw_key();
    // 33 bytes: one byte past the raw form.
    longer.push_back(0);
    auto b = open_with(longer);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, FormatError::Kind::IncorrectKey);
    // An XML document that is not a KeyFile is an ordinary file.
    CompositeKey key;
    // Adding the file must succeed, since it is taken as an ordinary key file rather than
    // rejected.
    EXPECT_TRUE(key.add_key_file(bytes_of("<html><body>hi</body></html>")));
}

// Each malformed key file must fail with the KeyFile kind and a message, and must add nothing to
// the key.
TEST(KeyFile, UnusableKeyFilesAreKeyFileErrors) {
    auto raw = raw_key();
    struct Row {
        const char* name;
        std::string content;
    };
    const std::vector<Row> rows = {
        {"hash mismatch", xml_v2(kHex, "DEADBEEF")},
        {"data not hex", xml_v2(std::string(64, 'z'), hash_check(raw))},
        {"data too short", xml_v2(kHex.substr(0, 62) + "  ", "")},
        {"unknown version",
         "<KeyFile><Meta><Version>3.0</Version></Meta><Key><Data>AA==</Data>"
         "</Key></KeyFile>"},
        {"v1 without data", "<KeyFile><Meta><Version>1.0</Version></Meta><Key/></KeyFile>"},
        {"v1 bad base64", xml_v1("!!!")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CompositeKey key;
        auto r = key.add_key_file(bytes_of(row.content));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FormatError::Kind::KeyFile);
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_TRUE(key.empty());
    }
}

TEST(KeyFile, EmptyKeyCannotOpen) {
    TESSARN_REQUIRE_FIXTURES();
    CompositeKey key;
    EXPECT_TRUE(key.empty());
    auto r = read_database(read_file(fixtures_dir() / "kdbxweb/EmptyPass.kdbx"), key);
    ASSERT_FALSE(r);
    // An empty composite key is refused with some error other than IncorrectKey.
    EXPECT_NE(r.error().kind, FormatError::Kind::IncorrectKey);
    // An empty password still counts as a key part, unlike no password at all.
    key.add_password("");
    EXPECT_FALSE(key.empty());
    EXPECT_TRUE(read_database(read_file(fixtures_dir() / "kdbxweb/EmptyPass.kdbx"), key));
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
