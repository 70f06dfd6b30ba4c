// Files big enough to be decrypted and decompressed on a thread of their own, beside the parser:
// the same records as a read on one thread, and the same clean errors from either side.
#include <botan/cipher_mode.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include <atomic>

#include "detail.h"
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

// A save hands its document to the compressor in pieces as it writes it: however the document is
// cut (pieces shorter than the 32 KiB window, an empty last piece, one piece only), the pieces
// join into one gzip member that inflates to the document, its checksum and length checked.
TEST(LargeFile, DocumentPiecesJoinIntoOneGzipMember) {
    const std::string document = noise(3, 1000) + std::string(200000, 'x') + noise(4, 3 << 20);
    struct Cut {
        const char* name;
        std::vector<std::size_t> pieces;  // sizes before the last piece, which takes the rest
    };
    const std::vector<Cut> cuts = {
        {"whole", {}},
        {"megabytes", {1 << 20, 1 << 20, 1 << 20}},
        {"shorter than the window", {10000, 5, 20000, 40000, 1 << 20}},
        {"empty last", {1 << 20, document.size() - (1 << 20)}},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        detail::GzipPieceWriter writer;
        std::size_t at = 0;
        for (std::size_t n : cut.pieces) {
            std::string piece = document.substr(at, n);
            writer.add(piece);
            EXPECT_TRUE(piece.empty());
            at += n;
        }
        std::string rest = document.substr(at);
        const std::vector<detail::PlainBlock> parts = writer.finish(rest);
        EXPECT_EQ(writer.size(), document.size());
        Bytes member;
        for (const auto& part : parts)
            member.insert(member.end(), part.data(), part.data() + part.size());
        detail::Budget budget(std::uint64_t{1} << 30);
        const auto inflated = detail::gzip_decompress(member, budget);
        ASSERT_TRUE(inflated) << inflated.error().message;
        EXPECT_TRUE(std::string(inflated->begin(), inflated->end()) == document);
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

// A file around any document, written here by hand so that it can hold what no writer produces:
// KDBX 3.1 (AES-KDF, SHA-256 hashed blocks) or KDBX 4 (Argon2id, HMAC blocks), AES, gzip, 1 MiB
// blocks.
Bytes sealed(int major, const std::string& document) {
    using namespace detail;
    const auto composite = composite_bytes(the_key());
    if (!composite) throw std::runtime_error(composite.error().message);
    auto random = [](std::size_t n) {
        Bytes b(n);
        random_bytes(b.data(), n);
        return b;
    };
    auto u32 = [](std::uint32_t v) {
        Bytes b;
        put_u32(b, v);
        return b;
    };
    const Bytes master_seed = random(32), iv = random(16);
    Bytes file, plain, inner;
    if (major == 4) {
        put_u8(inner, 1);
        put_u32(inner, 4);
        put_bytes(inner, u32(3));  // ChaCha20
        put_u8(inner, 2);
        put_u32(inner, 64);
        put_bytes(inner, random(64));
        put_u8(inner, 0);
        put_u32(inner, 0);
    }
    inner.insert(inner.end(), document.begin(), document.end());
    const SecureBytes payload = gzip_compress(inner);
    Bytes start_bytes;
    if (major == 4) {
        OuterHeader h;
        h.master_seed = master_seed;
        h.iv = iv;
        h.kdf.settings = fast_argon2();
        h.kdf.seed = random(32);
        file = write_header(h);
    } else {
        start_bytes = random(32);
        put_u32(file, 0x9AA2D903);
        put_u32(file, 0xB54BFB67);
        put_u32(file, 0x00030001);
        auto field = [&](std::uint8_t id, const Bytes& data) {
            put_u8(file, id);
            put_u16(file, static_cast<std::uint16_t>(data.size()));
            put_bytes(file, data);
        };
        const std::uint8_t aes[] = {0x31, 0xc1, 0xf2, 0xe6, 0xbf, 0x71, 0x43, 0x50,
                                    0xbe, 0x58, 0x05, 0x21, 0x6a, 0xfc, 0x5a, 0xff};
        field(2, Bytes(std::begin(aes), std::end(aes)));
        field(3, u32(1));
        field(4, master_seed);
        field(5, random(32));
        Bytes rounds;
        put_u64(rounds, 1000);
        field(6, rounds);
        field(7, iv);
        field(8, random(32));
        field(9, start_bytes);
        field(10, u32(2));  // Salsa20
        field(0, {'\r', '\n', '\r', '\n'});
    }
    const auto header = parse_header(file, ReadLimits{});
    if (!header) throw std::runtime_error(header.error().message);
    const auto transformed = transform_key(header->kdf, *composite);
    if (!transformed) throw std::runtime_error(transformed.error().message);
    const SecureBytes key = sha256(master_seed, *transformed);
    auto encrypt = [&](ByteSpan plain_bytes) {
        auto mode = Botan::Cipher_Mode::create_or_throw("AES-256/CBC/PKCS7", Botan::ENCRYPTION);
        mode->set_key(key);
        mode->start(iv);
        SecureBytes out(plain_bytes.begin(), plain_bytes.end());
        mode->finish(out);
        return Bytes(out.begin(), out.end());
    };
    if (major == 3) {
        plain = start_bytes;
        std::uint32_t index = 0;
        for (std::size_t at = 0;; ++index) {
            const std::size_t n = std::min<std::size_t>(payload.size() - at, 1 << 20);
            const ByteSpan data(payload.data() + at, n);
            put_u32(plain, index);
            put_bytes(plain, n == 0 ? SecureBytes(32) : sha256(data));
            put_u32(plain, static_cast<std::uint32_t>(n));
            put_bytes(plain, data);
            at += n;
            if (n == 0) break;
        }
        const Bytes encrypted = encrypt(plain);
        put_bytes(file, encrypted);
        return file;
    }
    const Bytes encrypted = encrypt(payload);
    const std::uint8_t one[1] = {1};
    const SecureBytes hmac_key = sha512(master_seed, *transformed, one);
    auto mac = [&](std::uint64_t index, const Bytes& data) {
        Bytes le;
        put_u64(le, index);
        const SecureBytes block_key = sha512(le, hmac_key, {});
        auto m = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
        m->set_key(block_key);
        m->update(data);
        const auto out = m->final();
        return Bytes(out.begin(), out.end());
    };
    const Bytes header_bytes = file;
    const SecureBytes header_hash = sha256(header_bytes);
    put_bytes(file, header_hash);
    put_bytes(file, mac(~std::uint64_t{0}, header_bytes));
    for (std::uint64_t index = 0, at = 0;; ++index) {
        const std::size_t n = std::min<std::size_t>(encrypted.size() - at, 1 << 20);
        Bytes signed_part;
        put_u64(signed_part, index);
        put_u32(signed_part, static_cast<std::uint32_t>(n));
        put_bytes(signed_part, ByteSpan(encrypted.data() + at, n));
        put_bytes(file, mac(index, signed_part));
        put_u32(file, static_cast<std::uint32_t>(n));
        put_bytes(file, ByteSpan(encrypted.data() + at, n));
        at += n;
        if (n == 0) break;
    }
    return file;
}

// A read that is refused near the start of a big file stops decrypting there, whether the
// parser refuses the document, the key is wrong or an early block is damaged; the thread that
// decrypts beside the parser does not run on to the end of the file. Counted in bytes decrypted.
TEST(LargeFile, ARefusedReadStopsDecryptingNearTheStart) {
    const std::string notes = noise(11, 16u << 20);
    const std::string sound =
        "<?xml version=\"1.0\"?>\n<KeePassFile><Meta><Generator>t</Generator></Meta><Root>"
        "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><Name>Root</Name><Notes>" +
        notes + "</Notes></Group></Root></KeePassFile>";
    // A mismatched tag at byte 43 of the document.
    const std::string broken = "<?xml version=\"1.0\"?>\n<KeePassFile><Meta></Root><Notes>" +
                               notes + "</Notes></Meta></KeePassFile>";
    for (const int major : {3, 4}) {
        SCOPED_TRACE("KDBX " + std::to_string(major));
        const Bytes good = sealed(major, sound);
        const Bytes bad = sealed(major, broken);
        ASSERT_GT(good.size(), 8u << 20);
        Bytes damaged = good;
        damaged[(3u << 20) / 2] ^= 1;  // in the second 1 MiB block
        struct Row {
            const char* name;
            const Bytes& file;
            const CompositeKey& key;
            std::optional<FormatError::Kind> kind;  // none: it opens
            const char* message;                    // part of the message
        };
        const CompositeKey wrong = make_key("not it");
        const Row rows[] = {
            {"a sound document", good, the_key(), std::nullopt, ""},
            {"a mismatched tag at byte 43", bad, the_key(), FormatError::Kind::Corrupt,
             "mismatched tag"},
            {"a wrong password", good, wrong, FormatError::Kind::IncorrectKey, ""},
            {"the second block damaged", damaged, the_key(), FormatError::Kind::Corrupt, "block 1"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::atomic<std::uint64_t> decrypted{0};
            ReadLimits limits;
            limits.decrypted_bytes = &decrypted;
            auto r = read_database(row.file, row.key, limits);
            if (!row.kind) {
                ASSERT_TRUE(r) << r.error().message;
                // The counter sees the whole payload of a read that runs to the end.
                EXPECT_GT(decrypted.load(), row.file.size() * 9 / 10);
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *row.kind);
            EXPECT_NE(r.error().message.find(row.message), std::string::npos) << r.error().message;
            // At most the blocks before the refusal and the few pieces handed on ahead of it.
            EXPECT_LT(decrypted.load(), std::uint64_t{3} << 20) << "of " << row.file.size();
        }
    }
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
