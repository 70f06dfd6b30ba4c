// kdbxweb (npm) as an independent peer: files it writes (ChaCha20, Argon2d, Argon2id, KDBX 3.1,
// KDBX 2.x) open here with their content, and it opens ours.
#include <botan/base64.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "interop_support.h"

namespace tessarn::kdbx::format::test {
namespace {

// The node peer script lives in the source tree, not the build tree.
std::string peer_script() {
    return std::string(TESSARN_SOURCE_DIR) + "/tests/interop/kdbxweb_peer.js";
}

// Runs the peer with no standard input; callers quote each argument themselves.
CommandResult node(const std::string& args) {
    return run_command("node " + quote(peer_script()) + " " + args);
}

// Converts the peer's JSON dump into the same map shape entries_of gives, keyed by each entry's
// UUID as raw decoded bytes, so the two sides can be compared with ==.
std::map<std::string, EntryContent> from_dump(const nlohmann::json& dump) {
    std::map<std::string, EntryContent> out;
    for (const auto& e : dump.at("entries")) {
        auto raw = Botan::base64_decode(e.at("uuid").get<std::string>());
        EntryContent c;
        for (const auto& [k, v] : e.at("strings").items())
            if (!v.get<std::string>().empty()) c.strings[k] = v.get<std::string>();
        for (const auto& [k, v] : e.at("binaries").items()) {
            auto bytes = Botan::base64_decode(v.get<std::string>());
            c.attachments[k] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        }
        // History is compared only as a count of earlier versions, not their content.
        c.history = e.at("history").get<std::size_t>();
        out[std::string(raw.begin(), raw.end())] = c;
    }
    return out;
}

TEST(KdbxwebWritesWeRead, EveryVariant) {
    // Fails early with a hint when the kdbxweb package has not been installed next to the peer
    // script.
    ASSERT_TRUE(std::filesystem::exists(std::string(TESSARN_SOURCE_DIR) +
                                        "/tests/interop/node_modules/kdbxweb"))
        << "run npm ci in tests/interop (scripts/test does)";
    TempDir dir;
    struct Row {
        const char* name;
        const char* variant;
        std::uint16_t major;
        Cipher cipher;
        KdfKind kdf;
        Compression compression;
        std::optional<std::string> password;
        const char* key_file;  // below the fixtures directory, or nullptr
    };
    // Non-ASCII so the peer's and our password encodings must agree byte for byte.
    const std::string pw = "pässwörd";
    // variant is the peer's create mode; the two kdbx2 rows share it and differ only in whether a
    // password goes with the key file.
    const std::vector<Row> rows = {
        {"argon2d-chacha20", "argon2d-chacha20", 4, Cipher::ChaCha20, KdfKind::Argon2d,
         Compression::GZip, pw, nullptr},
        {"argon2id-aes", "argon2id-aes", 4, Cipher::Aes256, KdfKind::Argon2id, Compression::GZip,
         pw, nullptr},
        {"argon2id-free", "argon2id-free", 4, Cipher::Aes256, KdfKind::Argon2id, Compression::None,
         pw, nullptr},
        {"kdbx3", "kdbx3", 3, Cipher::Aes256, KdfKind::AesKdf, Compression::GZip, pw, nullptr},
        {"kdbx2 with key file", "kdbx2", 2, Cipher::Aes256, KdfKind::AesKdf, Compression::GZip, pw,
         "kdbxweb/demo.key"},
        {"kdbx2 key file only", "kdbx2", 2, Cipher::Aes256, KdfKind::AesKdf, Compression::GZip,
         std::nullopt, "kdbxweb/demo.key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both kdbx2 rows write to the same file name, which is fine because each row creates its
        // file before reading it.
        auto file = dir / (std::string(row.variant) + ".kdbx");
        const std::string key_file =
            row.key_file ? (fixtures_dir() / row.key_file).string() : std::string();
        // "-" tells the peer script there is no password or no key file.
        auto made =
            node("create " + quote(file.string()) + " " + quote(row.password.value_or("-")) + " " +
                 (row.key_file ? quote(key_file) : std::string("-")) + " " + row.variant);
        ASSERT_EQ(made.status, 0) << made.err;
        auto opened = read_database(
            read_file(file),
            make_key(row.password,
                     row.key_file ? std::optional<std::filesystem::path>(key_file) : std::nullopt));
        ASSERT_TRUE(opened) << opened.error().message;
        const auto& db = opened->database;
        EXPECT_EQ(db.config.major_version, row.major);
        EXPECT_EQ(db.config.cipher, row.cipher);
        EXPECT_EQ(db.config.kdf.kind, row.kdf);
        EXPECT_EQ(db.config.compression, row.compression);
        EXPECT_EQ(db.meta.database_name, "kdbxweb vault");
        const Entry* first = nullptr;
        // Picks the entry by title rather than position, since the peer's entry order is not
        // relied on; the last match wins.
        for_each_entry(db.root, [&](const Entry& e) {
            if (string_of(e, "Title") == "Ünïcødé title") first = &e;
        });
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(string_of(*first, "Password"), "päss🔑 <&>");
        EXPECT_EQ(find_string(*first, "Secret")->value.kind, Value::Kind::Protected);
        EXPECT_EQ(string_of(*first, "Secret"), "s3cr3t");
        EXPECT_EQ(first->history.size(), 1u);
        EXPECT_EQ(string_of(first->history[0], "Password"), "first");
        auto content = content_of(db, *first);
        std::string hello = "Hello, attachment!";
        EXPECT_EQ(content.attachments["hello.txt"],
                  std::vector<std::uint8_t>(hello.begin(), hello.end()));
        ASSERT_EQ(content.attachments["bytes.bin"].size(), 256u);
        // bytes.bin must hold each byte value from 0 to 255 once, in order, so bytes.bin[i] == i.
        for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(content.attachments["bytes.bin"][i], i);
        auto ours = entries_of(db);
        std::map<std::string, EntryContent> theirs;
        // KDBX 2 rows are judged by keepassxc-cli and all others by kdbxweb's own dump.
        if (row.major == 2) {
            // kdbxweb reads KDBX 3 and 4 only: keepassxc-cli, which reads 2.x, judges instead.
            std::string args = " -q --format xml";
            if (row.key_file) args += " -k " + quote(key_file);
            if (!row.password) args += " --no-password";
            auto exported = run_command("keepassxc-cli export" + args + " " + quote(file.string()),
                                        row.password ? *row.password + "\n" : "");
            ASSERT_EQ(exported.status, 0) << exported.err;
            auto parsed = parse_xml(exported.out, InnerStream::None, {});
            ASSERT_TRUE(parsed) << parsed.error().message;
            theirs = entries_of(*parsed);
        } else {
            // kdbxweb's own reading of the file agrees with ours.
            auto dumped = node("dump " + quote(file.string()) + " 'pässwörd'");
            ASSERT_EQ(dumped.status, 0) << dumped.err;
            theirs = from_dump(nlohmann::json::parse(dumped.out));
        }
        EXPECT_TRUE(ours == theirs) << "ours:\n"
                                    << describe(ours) << "kdbxweb:\n"
                                    << describe(theirs);
    }
}

// Reverse direction: files we write with several cipher, inner stream and KDF choices must open in
// kdbxweb with the same content.
TEST(KdbxwebReadsOurFiles, SameContent) {
    TempDir dir;
    struct Row {
        const char* name;
        Cipher cipher;
        InnerStream inner;
        KdfSettings kdf;
    };
    const std::vector<Row> rows = {
        {"chacha20_argon2d", Cipher::ChaCha20, InnerStream::ChaCha20,
         fast_argon2(KdfKind::Argon2d)},
        {"aes_argon2id_salsa20", Cipher::Aes256, InnerStream::Salsa20,
         fast_argon2(KdfKind::Argon2id)},
        {"aes_aeskdf", Cipher::Aes256, InnerStream::ChaCha20,
         KdfSettings{KdfKind::AesKdf, 500, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Uses the sample without the raw-byte protected string, which kdbxweb cannot represent.
        Database db = interop_database();
        db.config.cipher = row.cipher;
        db.config.inner_stream = row.inner;
        db.config.kdf = row.kdf;
        auto file = dir / (std::string(row.name) + ".kdbx");
        // Cyrillic password, so kdbxweb must derive the same key from the same UTF-8 bytes.
        auto bytes = write_database(db, make_key("ключ"));
        ASSERT_TRUE(bytes) << bytes.error().message;
        write_file(file, *bytes);
        auto dumped = node("dump " + quote(file.string()) + " 'ключ'");
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        auto json = nlohmann::json::parse(dumped.out);
        EXPECT_EQ(json.at("name"), *db.meta.database_name);
        // Only the count of deleted objects is compared, not their UUIDs or times.
        EXPECT_EQ(json.at("deleted").size(), db.deleted_objects.size());
        auto theirs = from_dump(json);
        auto ours = entries_of(db);
        EXPECT_TRUE(ours == theirs) << "ours:\n"
                                    << describe(ours) << "kdbxweb:\n"
                                    << describe(theirs);
        // The same file with a wrong password must make the peer exit non-zero with InvalidKey in
        // its error output.
        auto wrong = node("dump " + quote(file.string()) + " 'wrong'");
        EXPECT_NE(wrong.status, 0);
        EXPECT_NE(wrong.err.find("InvalidKey"), std::string::npos) << wrong.err;
    }
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
