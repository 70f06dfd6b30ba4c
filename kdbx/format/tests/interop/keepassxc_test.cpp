// keepassxc-cli (Debian's keepassxc) as an independent peer: it opens what we write with the
// same content, and we open what it writes (KDBX 3.1 and 4.0).
#include <gtest/gtest.h>

#include "interop_support.h"

namespace tessarn::kdbx::format::test {
namespace {

// One keepassxc-cli view of a database file: the path, the password, an optional key file, and
// whether the password is left out. Every command run through it gets the same key options and
// stdin text, so each command opens the file the way the others did.
struct Peer {
    std::filesystem::path file;
    std::string password;  // empty with no_password
    std::optional<std::filesystem::path> key_file;
    bool no_password = false;

    // Each option carries its own leading space, so the result can be appended directly; with no
    // key file and a password it is empty.
    std::string key_args() const {
        std::string args;
        if (key_file) args += " -k " + quote(key_file->string());
        if (no_password) args += " --no-password";
        return args;
    }
    // One line with the password answers the password prompt; with no_password nothing is sent.
    std::string stdin_text() const { return no_password ? "" : password + "\n"; }

    CommandResult cli(const std::string& command, const std::string& rest) const {
        return run_command(
            "keepassxc-cli " + command + " -q" + key_args() + " " + quote(file.string()) + rest,
            stdin_text());
    }

    // What keepassxc-cli sees in the file: its XML export plus each attachment's bytes.
    std::map<std::string, EntryContent> content(Database* exported = nullptr) const {
        // The export holds every value in the clear, so it is parsed with no inner stream.
        auto r = cli("export", " --format xml");
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        auto db = parse_xml(r.out, InnerStream::None, {});
        EXPECT_TRUE(db) << (db ? "" : db.error().message);
        // A failed export or parse is already reported by the EXPECTs above; returning an empty
        // map makes the caller's comparison fail instead of dereferencing a bad result.
        if (!db) return {};
        auto entries = entries_of(*db);
        // When the export carries no binaries in its meta, the attachment bytes are fetched with
        // separate keepassxc-cli runs and filled into the entries.
        if (db->meta.binaries.empty())
            fill_attachments_from_keepassxc(*db, entries, key_args(), file.string(),
                                            no_password ? "" : password);
        // Callers that check meta, groups or history get the whole parsed export through this
        // pointer.
        if (exported) *exported = *db;
        return entries;
    }
};

// keepassxc-cli writes carriage returns raw into its export, where XML readers fold them into
// line feeds; compare our side in the same form (the exact text is checked with `show`).
std::map<std::string, EntryContent> as_exported(std::map<std::string, EntryContent> entries) {
    for (auto& [uuid, c] : entries) {
        for (auto& [k, v] : c.strings) {
            std::string out;
            // Each "\r\n" becomes one "\n", and a lone "\r" also becomes "\n": for example,
            // "a\r\nb\rc" becomes "a\nb\nc".
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '\r') {
                    out += '\n';
                    // This skips the line feed of a CRLF pair, so the pair yields one line feed,
                    // not two.
                    if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
                } else {
                    out += v[i];
                }
            }
            v = out;
        }
    }
    return entries;
}

// Builds our key to match what keepassxc-cli is given: no password part at all when no_password is
// set (nullopt, not an empty password), plus the key file if there is one.
CompositeKey key_of(const Peer& peer) {
    return make_key(peer.no_password ? std::nullopt : std::optional<std::string>(peer.password),
                    peer.key_file);
}

// Each row writes with our writer under one combination of cipher, compression, inner stream, KDF
// and key, then checks that keepassxc-cli reads the same entries, names, groups and history.
TEST(KeepassxcReadsOurFiles, SameContent) {
    TempDir dir;
    // 77 bytes whose values are i*7 modulo 256 (0, 7, 14, ...); every row with a key file shares
    // this one file.
    std::vector<std::uint8_t> key_file(77);
    for (std::size_t i = 0; i < key_file.size(); ++i)
        key_file[i] = static_cast<std::uint8_t>(i * 7);
    write_file(dir / "any.key", key_file);
    struct Row {
        const char* name;
        Cipher cipher;
        Compression compression;
        InnerStream inner;
        KdfSettings kdf;
        std::string password;
        bool with_key_file;
        bool no_password;
    };
    const std::vector<Row> rows = {
        {"aes_argon2id", Cipher::Aes256, Compression::GZip, InnerStream::ChaCha20,
         fast_argon2(KdfKind::Argon2id), "simple", false, false},
        {"chacha_argon2d_salsa", Cipher::ChaCha20, Compression::GZip, InnerStream::Salsa20,
         fast_argon2(KdfKind::Argon2d), "pässwörd-ключ-🔑", false, false},
        {"twofish_aeskdf_uncompressed", Cipher::Twofish, Compression::None, InnerStream::ChaCha20,
         KdfSettings{KdfKind::AesKdf, 1000, 0, 0, 0}, "x", true, false},
        {"key_file_only", Cipher::Aes256, Compression::GZip, InnerStream::ChaCha20, fast_argon2(),
         "", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Database db = interop_database();
        db.config.cipher = row.cipher;
        db.config.compression = row.compression;
        db.config.inner_stream = row.inner;
        db.config.kdf = row.kdf;
        Peer peer{dir / (std::string(row.name) + ".kdbx"), row.password,
                  row.with_key_file ? std::optional(dir / "any.key") : std::nullopt,
                  row.no_password};
        // The same composite key that keepassxc-cli receives through key_args and stdin.
        auto bytes = write_database(db, key_of(peer));
        ASSERT_TRUE(bytes) << bytes.error().message;
        write_file(peer.file, *bytes);

        Database exported;
        auto theirs = peer.content(&exported);
        // Our side goes through the same carriage-return folding as the export before the maps are
        // compared.
        auto ours = as_exported(entries_of(db));
        EXPECT_TRUE(ours == theirs) << "ours:\n"
                                    << describe(ours) << "keepassxc:\n"
                                    << describe(theirs);
        EXPECT_EQ(exported.meta.database_name, db.meta.database_name);
        EXPECT_EQ(exported.root.name, db.root.name);
        // Asserted rather than expected, because the next line indexes groups[0].
        ASSERT_EQ(exported.root.groups.size(), 1u);
        EXPECT_EQ(exported.root.groups[0].name, db.root.groups[0].name);
        EXPECT_EQ(exported.deleted_objects.size(), db.deleted_objects.size());
        ASSERT_FALSE(exported.root.entries.empty());
        // The export must keep both history versions of the first root entry.
        EXPECT_EQ(exported.root.entries[0].history.size(), 2u);

        const auto& first = db.root.entries[0];
        // "-s" shows protected values, and each "-a" names one attribute, printed one per line in
        // that order. This compares the exact text, carriage returns included, which the XML
        // comparison above folds.
        auto shown =
            peer.cli("show", " -s -a Password -a Notes " + quote(string_of(first, "Title")));
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out,
                  string_of(first, "Password") + "\n" + string_of(first, "Notes") + "\n");

        // The key-file-only row has no password to get wrong, so it skips this check.
        if (!row.no_password) {
            Peer wrong = peer;
            wrong.password = "wrong";
            auto r = wrong.cli("ls", "");
            EXPECT_NE(r.status, 0);
        }
    }
}

TEST(KeepassxcReadsOurFiles, ProtectedCustomDataKeepsTheKeystreamInStep) {
    // A protected custom-data value before other protected values: a reader that did not
    // decrypt it would get every later protected value wrong.
    TempDir dir;
    Database db = interop_database();
    db.root.entries[0].custom_data.insert(db.root.entries[0].custom_data.begin(),
                                          {"secret.item", secret("hidden value"), std::nullopt});
    Peer peer{dir / "cd.kdbx", "pw", std::nullopt, false};
    auto bytes = write_database(db, key_of(peer));
    ASSERT_TRUE(bytes);
    write_file(peer.file, *bytes);
    auto theirs = peer.content();
    auto ours = as_exported(entries_of(db));
    EXPECT_TRUE(ours == theirs) << "ours:\n"
                                << describe(ours) << "keepassxc:\n"
                                << describe(theirs);
}

// Several megabytes of note text force the compressor to work in pieces; after keepassxc-cli reads
// the file, our reader must also read it back.
TEST(KeepassxcReadsOurFiles, ADocumentCompressedInPieces) {
    // Several megabytes of document are compressed in pieces at once, joined as one gzip
    // member: the peer must read every entry of every piece, the joins included.
    TempDir dir;
    Database db = interop_database();
    const Entry model = db.root.entries[0];
    // A fixed linear congruential state makes the notes the same on every run; each character is
    // 'a' plus bits 16 and up of the state, modulo 26.
    std::uint32_t seed = 12345;
    auto noise = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += static_cast<char>('a' + (seed >> 16) % 26);
        }
        return text;
    };
    // 2500 copies with 2000 characters of notes each come to about 5 MB of document.
    for (int i = 0; i < 2500; ++i) {
        Entry e = model;
        // Byte 0 and byte 1 take i, and byte 2 is fixed, so the 2500 copies all have distinct
        // UUIDs.
        e.uuid[0] = static_cast<std::uint8_t>(i);
        e.uuid[1] = static_cast<std::uint8_t>(i >> 8);
        e.uuid[2] = 0xbc;
        e.history.clear();
        // Attachments are exported one keepassxc-cli run each: the sample's entries have them.
        e.binaries.clear();
        for (auto& field : e.strings) {
            if (field.key == "Title") field.value.text = "piece entry " + std::to_string(i);
            if (field.key == "Notes") field.value.text = noise(2000);
        }
        db.root.groups[0].entries.push_back(std::move(e));
    }
    Peer peer{dir / "big.kdbx", "pw", std::nullopt, false};
    auto bytes = write_database(db, key_of(peer));
    ASSERT_TRUE(bytes) << bytes.error().message;
    write_file(peer.file, *bytes);
    auto theirs = peer.content();
    auto ours = as_exported(entries_of(db));
    // The size check first gives a readable count mismatch before the whole-map comparison.
    EXPECT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(ours == theirs);
    // And it opens here again.
    auto again = read_database(*bytes, key_of(peer));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(entries_of(again->database) == entries_of(db));
}

TEST(KeepassxcWritesWeRead, Kdbx31) {
    TempDir dir;
    Peer peer{dir / "kx3.kdbx", "pässwörd-ключ", dir / "new.keyx", false};
    // db-create makes the key file (an XML 2.0 key file) and a KDBX 3.1 file with AES-KDF.
    auto created = run_command("keepassxc-cli db-create -q -p -t 100 --set-key-file " +
                                   quote(peer.key_file->string()) + " " + quote(peer.file.string()),
                               peer.password + "\n" + peer.password + "\n");
    ASSERT_EQ(created.status, 0) << created.err;
    // Bytes 0 to 255, then 0 to 43 again.
    std::vector<std::uint8_t> blob(300);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i);
    write_file(dir / "blob.bin", blob);
    ASSERT_EQ(peer.cli("mkdir", " Sub").status, 0);
    // "-p" prompts for the entry's password after the database password, so stdin carries both
    // lines in that order.
    ASSERT_EQ(run_command("keepassxc-cli add -q -p -u alice --url 'https://a.example/?x=1&y=2'" +
                              peer.key_args() + " " + quote(peer.file.string()) + " First",
                          peer.password + "\nfirst-🔑-pw\n")
                  .status,
              0);
    // The C++ "\n" puts a real line feed inside the single-quoted shell argument, so the notes
    // hold two lines.
    ASSERT_EQ(run_command("keepassxc-cli add -q -p -u 'bøb' --notes 'two\nlines'" +
                              peer.key_args() + " " + quote(peer.file.string()) + " Sub/Second",
                          peer.password + "\nsecond\n")
                  .status,
              0);
    // The arguments are the entry, the attachment's name inside the database, and the path to read
    // it from.
    ASSERT_EQ(peer.cli("attachment-import", " First blob.bin " + quote((dir / "blob.bin").string()))
                  .status,
              0);
    ASSERT_EQ(run_command("keepassxc-cli edit -q -p" + peer.key_args() + " " +
                              quote(peer.file.string()) + " First",
                          peer.password + "\nchanged\n")
                  .status,
              0);

    // The file keepassxc-cli created and changed, opened by our reader with the matching key.
    auto opened = read_database(read_file(peer.file), key_of(peer));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& db = opened->database;
    EXPECT_EQ(db.config.major_version, 3);
    EXPECT_EQ(db.config.minor_version, 1);
    EXPECT_EQ(db.config.kdf.kind, KdfKind::AesKdf);
    auto ours = entries_of(db);
    auto theirs = peer.content();
    EXPECT_TRUE(ours == theirs) << "ours:\n"
                                << describe(ours) << "keepassxc:\n"
                                << describe(theirs);
    // "Second" lives in the "Sub" group, so "First" is the only entry in the root.
    ASSERT_EQ(db.root.entries.size(), 1u);
    const auto& first = db.root.entries[0];
    EXPECT_EQ(string_of(first, "Password"), "changed");
    EXPECT_EQ(first.history.size(), 2u);
    // The attachment must come back byte for byte.
    EXPECT_EQ(content_of(db, first).attachments.at("blob.bin"), blob);
    // A wrong password is told apart.
    auto wrong = read_database(read_file(peer.file), make_key("wrong", peer.key_file));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, FormatError::Kind::IncorrectKey);
}

// We write a KDBX 4 file, keepassxc-cli adds an entry and an attachment to it, and we read its
// rewrite.
TEST(KeepassxcWritesWeRead, Kdbx40) {
    // keepassxc-cli rewrites a KDBX 4 file with its own writer when it changes it.
    TempDir dir;
    Peer peer{dir / "kx4.kdbx", "ключ", std::nullopt, false};
    Database db = interop_database();
    auto bytes = write_database(db, key_of(peer));
    ASSERT_TRUE(bytes);
    write_file(peer.file, *bytes);
    // 5000 bytes whose values are i*13 modulo 256.
    std::vector<std::uint8_t> blob(5000);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 13);
    write_file(dir / "blob.bin", blob);
    ASSERT_EQ(run_command("keepassxc-cli add -q -p -u carol" + peer.key_args() + " " +
                              quote(peer.file.string()) + " 'Added by keepassxc'",
                          peer.password + "\nadded-pw\n")
                  .status,
              0);
    ASSERT_EQ(peer.cli("attachment-import",
                       " 'Added by keepassxc' data.bin " + quote((dir / "blob.bin").string()))
                  .status,
              0);
    auto rewritten = read_file(peer.file);
    // Different bytes show that keepassxc-cli rewrote the file, so the read below tests its writer
    // rather than ours.
    ASSERT_NE(rewritten, *bytes);
    auto opened = read_database(rewritten, key_of(peer));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& back = opened->database;
    EXPECT_EQ(back.config.major_version, 4);
    // Our KDF settings must survive keepassxc's rewrite.
    EXPECT_EQ(back.config.kdf, db.config.kdf);
    auto ours = as_exported(entries_of(back));
    auto theirs = peer.content();
    EXPECT_TRUE(ours == theirs) << "ours:\n"
                                << describe(ours) << "keepassxc:\n"
                                << describe(theirs);
    bool found = false;
    // The whole tree is searched, so the test assumes nothing about where keepassxc places the
    // added entry.
    for_each_entry(back.root, [&](const Entry& e) {
        if (string_of(e, "Title") != "Added by keepassxc") return;
        found = true;
        EXPECT_EQ(string_of(e, "Password"), "added-pw");
        EXPECT_EQ(content_of(back, e).attachments.at("data.bin"), blob);
    });
    EXPECT_TRUE(found);
    // What we wrote before is still there.
    EXPECT_EQ(string_of(back.root.entries[0], "Password"),
              string_of(db.root.entries[0], "Password"));
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
