// Files big enough to be decrypted and decompressed on a thread of their own, beside the parser:
// the same records as a read on one thread, and the same clean errors from either side.
#include <gtest/gtest.h>

#include "sample_database.h"

namespace tessarn::kdbx::format::test {
namespace {

const CompositeKey& the_key() {
    static const CompositeKey key = make_key("large");
    return key;
}

// Text that compresses about as badly as real notes: the file spans several 1 MiB blocks.
std::string noise(std::uint32_t seed, std::size_t n) {
    std::string text;
    text.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += static_cast<char>('a' + (seed >> 16) % 26);
    }
    return text;
}

// Root > "Outer" > "Inner", the big entries in "Inner": a nesting bound of two groups stops the
// parser near the start of the document, while most of the file is still to be decrypted.
Database large_database() {
    Database db = sample_database();
    Group outer, inner;
    outer.uuid = uuid_of(200);
    outer.name = "Outer";
    inner.uuid = uuid_of(201);
    inner.name = "Inner";
    for (std::uint32_t i = 0; i < 2500; ++i) {
        Entry e;
        e.uuid = uuid_of(0);
        e.uuid[0] = static_cast<std::uint8_t>(i);
        e.uuid[1] = static_cast<std::uint8_t>(i >> 8);
        e.uuid[2] = 0xee;
        e.strings = {{"Title", plain("entry " + std::to_string(i))},
                     {"Password", secret(noise(i, 24))},
                     {"Notes", plain(noise(i + 7, 2000))}};
        inner.entries.push_back(std::move(e));
    }
    outer.groups.push_back(std::move(inner));
    db.root.groups.insert(db.root.groups.begin(), std::move(outer));
    return db;
}

const Bytes& large_file() {
    static const Bytes file = [] {
        auto bytes = write_database(large_database(), the_key());
        if (!bytes) throw std::runtime_error(bytes.error().message);
        return *bytes;
    }();
    return file;
}

TEST(LargeFile, OpensWithEveryRecord) {
    ASSERT_GT(large_file().size(), 2u << 20);
    auto opened = read_database(large_file(), the_key());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(entries_of(opened->database) == entries_of(large_database()));
}

// The file is built block by block, each block's plaintext encrypted in its place: every cipher,
// with and without compression, over several blocks.
TEST(LargeFile, EveryCipherSpansItsBlocks) {
    const Database big = large_database();
    for (Cipher cipher : {Cipher::Aes256, Cipher::ChaCha20, Cipher::Twofish}) {
        for (Compression compression : {Compression::GZip, Compression::None}) {
            SCOPED_TRACE(static_cast<int>(cipher) * 10 + static_cast<int>(compression));
            Database db = big;
            db.config.cipher = cipher;
            db.config.compression = compression;
            db.config.kdf = KdfSettings{KdfKind::AesKdf, 1000, 0, 0, 0};
            auto bytes = write_database(db, the_key());
            ASSERT_TRUE(bytes) << bytes.error().message;
            ASSERT_GT(bytes->size(), 2u << 20);
            auto opened = read_database(*bytes, the_key());
            ASSERT_TRUE(opened) << opened.error().message;
            EXPECT_EQ(opened->database.config.compression, compression);
            EXPECT_TRUE(entries_of(opened->database) == entries_of(db));
        }
    }
}

// The block ciphers' padding fills the last cipher block whatever the payload's length: notes one
// byte longer each time go through every remainder of sixteen.
TEST(Write, EveryPaddingLengthReadsBack) {
    for (Cipher cipher : {Cipher::Aes256, Cipher::Twofish, Cipher::ChaCha20}) {
        for (Compression compression : {Compression::None, Compression::GZip}) {
            for (std::size_t extra = 0; extra < 16; ++extra) {
                SCOPED_TRACE(std::to_string(static_cast<int>(cipher)) + "/" +
                             std::to_string(static_cast<int>(compression)) + "/" +
                             std::to_string(extra));
                Database db = sample_database();
                db.config.cipher = cipher;
                db.config.compression = compression;
                db.config.kdf = KdfSettings{KdfKind::AesKdf, 1000, 0, 0, 0};
                db.root.entries.front().strings.push_back(
                    {"Padding", plain(noise(static_cast<std::uint32_t>(extra), 100 + extra))});
                auto bytes = write_database(db, the_key());
                ASSERT_TRUE(bytes) << bytes.error().message;
                auto opened = read_database(*bytes, the_key());
                ASSERT_TRUE(opened) << opened.error().message;
                EXPECT_EQ(opened->database.root, db.root);
            }
        }
    }
}

TEST(LargeFile, DamageAnywhereGivesTheErrorOfItsPlace) {
    const Bytes& file = large_file();
    struct Row {
        const char* name;
        Bytes bytes;
        FormatError::Kind kind;
        const char* message;  // part of the message
    };
    Bytes second_block = file;
    second_block[file.size() / 2] ^= 0x40;
    std::vector<Row> rows = {
        {"cut in the first block", Bytes(file.begin(), file.begin() + 400'000),
         FormatError::Kind::Corrupt, "block 0"},
        {"cut in a later block", Bytes(file.begin(), file.end() - 100'000),
         FormatError::Kind::Corrupt, "cut off"},
        {"without the final block", Bytes(file.begin(), file.end() - 36),
         FormatError::Kind::Corrupt, "cut off"},
        {"a later block altered", second_block, FormatError::Kind::Corrupt,
         "fails its integrity check"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_database(row.bytes, the_key());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind);
        EXPECT_NE(r.error().message.find(row.message), std::string::npos) << r.error().message;
    }
    auto wrong = read_database(file, make_key("not it"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, FormatError::Kind::IncorrectKey);
}

TEST(LargeFile, TheParsersRefusalStopsTheDecryption) {
    // The parser fails early; the thread that decrypts must stop rather than wait for room.
    ReadLimits deep;
    deep.max_depth = 2;
    auto r = read_database(large_file(), the_key(), deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FormatError::Kind::Corrupt);
    EXPECT_NE(r.error().message.find("nest"), std::string::npos) << r.error().message;
    // A budget that the decompression itself exceeds part way.
    ReadLimits small;
    small.max_payload = 1 << 20;
    auto over = read_database(large_file(), the_key(), small);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("limit"), std::string::npos) << over.error().message;
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
