// Damaged and hostile files: each gives a clean error with a message, never a crash or a hang.
#include <botan/block_cipher.h>
#include <botan/hash.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sample_database.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::kdbx::format::test {
namespace {

const CompositeKey& the_key() {
    static const CompositeKey key = make_key("damage");
    return key;
}

Bytes write_with(KdfSettings kdf) {
    Database db = sample_database();
    db.config.kdf = kdf;
    auto bytes = write_database(db, the_key());
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return *bytes;
}

const Bytes& aes_file() {
    static const Bytes file = write_with(KdfSettings{KdfKind::AesKdf, 1, 0, 0, 0});
    return file;
}

struct HeaderField {
    std::string name;
    std::size_t offset;  // of the field id
    std::size_t size;    // of the data
};

// The KDBX 4 header fields of a file and the offset where the header ends.
std::vector<HeaderField> header_fields(const Bytes& file, std::size_t& end) {
    static const char* names[] = {
        "End", "Comment", "CipherID", "Compression",   "MasterSeed",      "5", "6", "EncryptionIV",
        "8",   "9",       "10",       "KdfParameters", "PublicCustomData"};
    std::vector<HeaderField> fields;
    std::size_t pos = 12;
    while (true) {
        std::uint8_t id = file[pos];
        std::uint32_t size;
        std::memcpy(&size, &file[pos + 1], 4);
        fields.push_back({names[id], pos, size});
        pos += 5 + size;
        if (id == 0) break;
    }
    end = pos;
    return fields;
}

template <class T>
void expect_clean_error(const FormatResult<T>& r, FormatError::Kind kind) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
}

TEST(Damaged, TruncatedAtEveryHeaderField) {
    const Bytes& file = aes_file();
    std::size_t end = 0;
    auto fields = header_fields(file, end);
    struct Cut {
        std::string name;
        std::size_t length;
    };
    std::vector<Cut> cuts = {
        {"empty", 0}, {"in signature", 6}, {"before version", 8}, {"in version", 10}};
    for (const auto& f : fields) {
        cuts.push_back({f.name + ": before id", f.offset});
        cuts.push_back({f.name + ": in size", f.offset + 3});
        cuts.push_back({f.name + ": before data", f.offset + 5});
        if (f.size > 1) cuts.push_back({f.name + ": in data", f.offset + 5 + f.size / 2});
    }
    cuts.push_back({"before header hash", end});
    cuts.push_back({"in header hash", end + 16});
    cuts.push_back({"in header HMAC", end + 48});
    cuts.push_back({"before first block", end + 64});
    cuts.push_back({"in first block HMAC", end + 80});
    cuts.push_back({"in first block size", end + 98});
    cuts.push_back({"in first block data", end + 110});
    cuts.push_back({"without final block", file.size() - 36});
    cuts.push_back({"in final block", file.size() - 1});
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        ASSERT_LT(cut.length, file.size());
        expect_clean_error(read_database(std::span(file).first(cut.length), the_key()),
                           FormatError::Kind::Corrupt);
    }
}

TEST(Damaged, TruncatedAnywhere) {
    const Bytes& file = aes_file();
    for (std::size_t n = 0; n < file.size(); ++n) {
        auto r = read_database(std::span(file).first(n), the_key());
        ASSERT_FALSE(r) << n;
        ASSERT_EQ(r.error().kind, FormatError::Kind::Corrupt) << n << ": " << r.error().message;
    }
}

TEST(Damaged, FlippedBits) {
    const Bytes& file = aes_file();
    std::size_t end = 0;
    header_fields(file, end);
    // Header and its SHA-256: the file is damaged. The stored HMAC: indistinguishable from a
    // wrong key, by design of the format. Blocks: damaged.
    for (std::size_t i = 0; i < file.size(); ++i) {
        for (int bit = 0; bit < 8; bit += (i < end + 64 ? 1 : 7)) {
            Bytes damaged = file;
            damaged[i] ^= static_cast<std::uint8_t>(1 << bit);
            auto r = read_database(damaged, the_key());
            ASSERT_FALSE(r) << i;
            auto want = (i >= end + 32 && i < end + 64) ? FormatError::Kind::IncorrectKey
                                                        : FormatError::Kind::Corrupt;
            ASSERT_EQ(r.error().kind, want) << "byte " << i << ": " << r.error().message;
            ASSERT_FALSE(r.error().message.empty());
        }
    }
}

// Replaces the value of a VariantDictionary item in the header.
Bytes patch_kdf(Bytes file, std::uint8_t type, char name, std::uint64_t value) {
    std::uint8_t size = type == 0x04 ? 4 : 8;
    const std::uint8_t pattern[] = {type, 1, 0, 0, 0, static_cast<std::uint8_t>(name),
                                    size, 0, 0, 0};
    auto it = std::search(file.begin(), file.end(), std::begin(pattern), std::end(pattern));
    if (it == file.end()) throw std::runtime_error("KDF item not found");
    auto pos = static_cast<std::size_t>(it - file.begin()) + sizeof pattern;
    for (std::uint8_t i = 0; i < size; ++i)
        file[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return file;
}

TEST(Damaged, AbsurdKeyDerivationSettings) {
    const Bytes argon = write_with(fast_argon2());
    struct Row {
        const char* name;
        Bytes file;
        const char* message_part;
    };
    const std::vector<Row> rows = {
        {"argon2 memory of 1 TiB", patch_kdf(argon, 0x05, 'M', std::uint64_t{1} << 40), "memory"},
        {"argon2 memory not whole KiB", patch_kdf(argon, 0x05, 'M', 1000001), "memory"},
        {"argon2 parallelism 100000", patch_kdf(argon, 0x04, 'P', 100000), "parallelism"},
        {"argon2 parallelism 0", patch_kdf(argon, 0x04, 'P', 0), "parallelism"},
        {"argon2 iterations 2^40", patch_kdf(argon, 0x05, 'I', std::uint64_t{1} << 40),
         "iterations"},
        {"argon2 cost",
         patch_kdf(patch_kdf(argon, 0x05, 'M', std::uint64_t{1} << 30), 0x05, 'I', 1000), "cost"},
        {"argon2 version 0x11", patch_kdf(argon, 0x04, 'V', 0x11), "version"},
        {"aes rounds 2^50", patch_kdf(aes_file(), 0x05, 'R', std::uint64_t{1} << 50), "rounds"},
        // Settings of small hostile files that used to run for a minute or take 4 GB.
        {"argon2 memory of 4 GiB", patch_kdf(argon, 0x05, 'M', std::uint64_t{4} << 30), "memory"},
        {"argon2 65536 passes over 1 MiB",
         patch_kdf(patch_kdf(argon, 0x05, 'M', std::uint64_t{1} << 20), 0x05, 'I', 65536), "cost"},
        {"aes rounds 10^9", patch_kdf(aes_file(), 0x05, 'R', 1'000'000'000), "rounds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_database(row.file, the_key());
        expect_clean_error(r, FormatError::Kind::Corrupt);
        if (!r) {
            EXPECT_NE(r.error().message.find(row.message_part), std::string::npos)
                << r.error().message;
        }
    }
}

// The bound is memory x passes per lane that runs at once: one lane does the whole work alone.
// Accepted settings stop at a damaged header checksum, before any derivation runs.
TEST(Hostile, KeyDerivationBoundCountsTheLanesThatRunAtOnce) {
    constexpr std::uint64_t MiB = 1 << 20, GiB = MiB << 10;
    struct Row {
        const char* name;
        std::uint64_t memory, passes;
        std::uint32_t lanes, threads;
        bool accepted;
    };
    const Row rows[] = {
        // Small files that ran for a minute (2 GB) or half a minute on one lane.
        {"2 GiB x16 passes, 1 lane", 2 * GiB, 16, 1, 4, false},
        {"64 MiB x512 passes, 1 lane", 64 * MiB, 512, 1, 4, false},
        {"64 MiB x512 passes, 4 lanes, 1 thread", 64 * MiB, 512, 4, 1, false},
        {"2 GiB x5 passes, 1 lane", 2 * GiB, 5, 1, 4, false},
        {"2 GiB x17 passes, 16 lanes", 2 * GiB, 17, 16, 4, false},
        {"2 GiB x4 passes, 1 lane", 2 * GiB, 4, 1, 4, true},
        {"64 MiB x256 passes, 2 lanes", 64 * MiB, 256, 2, 2, true},
        {"default 64 MiB x10 passes, 4 lanes, 1 thread", 64 * MiB, 10, 4, 1, true},
    };
    const Bytes argon = write_with(fast_argon2());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file = patch_kdf(argon, 0x05, 'M', row.memory);
        file = patch_kdf(file, 0x05, 'I', row.passes);
        file = patch_kdf(file, 0x04, 'P', row.lanes);
        std::size_t end = 0;
        header_fields(file, end);
        file[end] ^= 1;  // the header's SHA-256
        ReadLimits limits;
        limits.argon2_threads = row.threads;
        auto r = read_database(file, the_key(), limits);
        expect_clean_error(r, FormatError::Kind::Corrupt);
        if (!r) {
            EXPECT_NE(r.error().message.find(row.accepted ? "checksum" : "Argon2 cost"),
                      std::string::npos)
                << r.error().message;
        }
    }
}

// Edge settings of the key derivation: each is refused before any derivation runs, or, when
// accepted, stops within a few hundred blocks per lane of being asked to (counted in work, not
// time), its memory wiped and freed.
TEST(Hostile, KeyDerivationsAreRefusedOrCancelled) {
    constexpr std::uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
    struct Row {
        const char* name;
        std::uint64_t memory, passes;  // memory 0: AES-KDF, passes its rounds
        std::uint32_t lanes;
        bool accepted;
    };
    const Row rows[] = {
        // Settings that ran for minutes: libargon2 started threads for every slice.
        {"32 KiB x65,536 passes, 4 lanes", 32 * KiB, 65536, 4, false},
        {"2 MiB x16,384 passes, 16 lanes", 2 * MiB, 16384, 16, false},
        {"8 KiB x1,048,576 passes, 1 lane", 8 * KiB, 1u << 20, 1, false},
        {"8 KiB x131,073 passes, 1 lane", 8 * KiB, 131073, 1, false},
        {"2 GiB x5 passes, 1 lane", 2 * GiB, 5, 1, false},
        {"AES-KDF 300,000,001 rounds", 0, 300'000'001, 0, false},
        // The most each shape may cost.
        {"8 KiB x131,072 passes, 1 lane", 8 * KiB, 131072, 1, true},
        {"1 MiB x8,192 passes, 1 lane", MiB, 8192, 1, true},
        {"64 MiB x256 passes, 2 lanes", 64 * MiB, 256, 2, true},
        {"2 GiB x4 passes, 1 lane", 2 * GiB, 4, 1, true},
        {"AES-KDF 300,000,000 rounds", 0, 300'000'000, 0, true},
    };
    const Bytes argon = write_with(fast_argon2());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file;
        if (row.memory == 0) {
            file = patch_kdf(aes_file(), 0x05, 'R', row.passes);
        } else {
            file = patch_kdf(argon, 0x05, 'M', row.memory);
            file = patch_kdf(file, 0x05, 'I', row.passes);
            file = patch_kdf(file, 0x04, 'P', row.lanes);
        }
        // The header's checksum made right again, so that an accepted file gets to its
        // derivation (and fails after it, at the HMAC, had it not been stopped).
        std::size_t end = 0;
        header_fields(file, end);
        const auto digest =
            Botan::HashFunction::create_or_throw("SHA-256")->process(file.data(), end);
        std::copy(digest.begin(), digest.end(), file.begin() + static_cast<std::ptrdiff_t>(end));

        std::atomic<bool> cancel{false}, done{false};
        std::atomic<std::uint64_t> work{0};
        std::uint64_t asked_at = 0;
        ReadLimits limits;
        limits.cancel = &cancel;
        limits.derived_blocks = &work;
        // Asks to stop once some work is done (AES-KDF counts 65,536 rounds as one).
        const std::uint64_t some = row.memory == 0 ? 4 : 4096;
        std::thread asker([&] {
            while (!done.load() && work.load() < some)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            asked_at = work.load();
            cancel.store(true);
        });
        auto r = read_database(file, the_key(), limits);
        done.store(true);
        asker.join();
        if (!row.accepted) {
            expect_clean_error(r, FormatError::Kind::Corrupt);
            if (!r) {
                EXPECT_NE(r.error().message.find(row.memory == 0 ? "rounds" : "Argon2 cost"),
                          std::string::npos)
                    << r.error().message;
            }
            EXPECT_EQ(work.load(), 0u);
            continue;
        }
        expect_clean_error(r, FormatError::Kind::Cancelled);
        EXPECT_GE(asked_at, some);
        // Each lane that runs looks at the request every 256 blocks and counts its work in
        // steps of as many; AES-KDF every 65,536 rounds.
        const std::uint64_t bound = row.memory == 0 ? 1 : 2 * 256 * std::min(row.lanes, 4u);
        EXPECT_LE(work.load() - asked_at, bound);
    }
}

TEST(Damaged, ForeignAndUnsupportedFiles) {
    Bytes file = aes_file();
    struct Row {
        const char* name;
        Bytes file;
        const char* message_part;
    };
    Bytes kdb = file;
    kdb[4] = 0x65;  // KeePass 1 signature
    Bytes v5 = file;
    v5[10] = 5;
    Bytes v42 = file;
    v42[8] = 2;
    Bytes v1 = file;
    v1[10] = 1;
    Bytes cipher = file;
    std::size_t end = 0;
    auto fields = header_fields(file, end);
    cipher[fields[0].offset + 5] ^= 0xff;  // the cipher UUID is the first field
    const std::vector<Row> rows = {
        {"not kdbx", Bytes(100, 'x'), "not a KDBX file"},
        {"keepass 1", kdb, "KeePass 1"},
        {"version 5", v5, "unsupported KDBX version"},
        {"version 4.2", v42, "unsupported KDBX version"},
        {"version 1", v1, "unsupported KDBX version"},
        {"unknown cipher", cipher, "cipher"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = read_database(row.file, the_key());
        expect_clean_error(r, FormatError::Kind::Corrupt);
        if (!r) {
            EXPECT_NE(r.error().message.find(row.message_part), std::string::npos)
                << r.error().message;
        }
    }
}

TEST(Damaged, DecompressionIsBounded) {
    // A document that inflates far beyond the limit is refused before it is all in memory.
    Database db = sample_database();
    db.root.entries[0].strings.push_back({"big", plain(std::string(8 << 20, 'a'))});
    auto bytes = write_database(db, the_key());
    ASSERT_TRUE(bytes);
    EXPECT_LT(bytes->size(), 100000u);
    ReadLimits limits;
    limits.max_payload = 1 << 20;
    auto r = read_database(*bytes, the_key(), limits);
    expect_clean_error(r, FormatError::Kind::Corrupt);
    EXPECT_NE(r.error().message.find("limit"), std::string::npos);
    EXPECT_TRUE(read_database(*bytes, the_key()));
}

// Small hostile inputs that used to take gigabytes: each is refused by the one running total
// of what a read decompresses and builds (or by a structural bound), with the limits scaled
// down where that keeps the input small.
TEST(Hostile, DocumentsAreRefused) {
    const std::string open = "<KeePassFile><Root><Group>";
    const std::string close = "</Group></Root></KeePassFile>";
    auto repeat = [](const std::string& part, std::size_t n) {
        std::string out;
        out.reserve(part.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += part;
        return out;
    };
    ReadLimits records_count;  // the document's own size buys no allowance
    records_count.budget_per_input_byte = 1;
    records_count.budget_floor = 16 << 20;
    struct Row {
        const char* name;
        std::string xml;
        ReadLimits limits;
        const char* message_part;
    };
    const std::vector<Row> rows = {
        // 2 MB of empty entries would build about a gigabyte of records.
        {"empty entries", open + repeat("<Entry/>", 2'000'000) + close, records_count, "limit"},
        {"empty strings", open + "<Entry>" + repeat("<String/>", 2'000'000) + "</Entry>" + close,
         records_count, "limit"},
        {"entity declarations",
         "<!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
             open + "<Name>&b;</Name>" + close,
         ReadLimits{}, "declarations are not allowed"},
        // An attribute default would mark every value protected and garble it on decryption.
        {"attribute list declaration",
         "<!DOCTYPE KeePassFile [<!ATTLIST Value Protected CDATA \"True\">]>" + open +
             "<Entry><String><Key>Password</Key><Value>secret</Value></String></Entry>" + close,
         ReadLimits{}, "declarations are not allowed"},
        {"empty internal subset", "<!DOCTYPE KeePassFile []>" + open + close, ReadLimits{},
         "declarations are not allowed"},
        {"deep nesting", open + repeat("<x>", 100'000) + repeat("</x>", 100'000) + close,
         ReadLimits{}, "nested"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = parse_xml(row.xml, InnerStream::None, {}, row.limits);
        expect_clean_error(r, FormatError::Kind::Corrupt);
        if (!r) {
            EXPECT_NE(r.error().message.find(row.message_part), std::string::npos)
                << r.error().message;
        }
    }
    // A document type declaration without an internal subset changes nothing.
    EXPECT_TRUE(parse_xml("<!DOCTYPE KeePassFile>" + open + close, InnerStream::None, {}));
    // Unknown empty elements build nothing: only their text counts.
    auto fine =
        parse_xml(open + repeat("<x/>", 1'000'000) + close, InnerStream::None, {}, records_count);
    EXPECT_TRUE(fine) << fine.error().message;
}

// One huge tag, comment or processing instruction in a tiny vault: the XML parser scans an
// unfinished token again with every piece, so its cost grew with the square of the token.
struct MarkupRow {
    const char* name;
    std::string (*make)(std::size_t);  // a document whose one long token has about this size
};

const MarkupRow kMarkupRows[] = {
    {"attribute value",
     [](std::size_t n) {
         return "<KeePassFile><Root><Group><Name x=\"" + std::string(n, 'a') +
                "\">n</Name></Group></Root></KeePassFile>";
     }},
    {"comment",
     [](std::size_t n) {
         return "<KeePassFile><Root><Group><!--" + std::string(n, 'c') +
                "--></Group></Root></KeePassFile>";
     }},
    {"processing instruction",
     [](std::size_t n) {
         return "<KeePassFile><Root><Group><?pi " + std::string(n, 'p') +
                "?></Group></Root></KeePassFile>";
     }},
    {"element name",
     [](std::size_t n) {
         const std::string name(n, 'e');
         return "<KeePassFile><Root><Group><" + name + "></" + name +
                "></Group></Root></KeePassFile>";
     }},
    {"comment before the root",
     [](std::size_t n) {
         return "<?xml version=\"1.0\"?><!--" + std::string(n, 'c') +
                "--><KeePassFile><Root><Group/></Root></KeePassFile>";
     }},
};

class LongMarkup : public ::testing::TestWithParam<MarkupRow> {};

TEST_P(LongMarkup, IsRefusedAboveTheBoundAndScannedInLinearWorkBelowIt) {
    const ReadLimits limits;
    // Above the bound: refused, whether the parser sees the token's end or not.
    for (std::size_t size : {std::size_t{limits.max_xml_markup} + 64, std::size_t{16} << 20}) {
        SCOPED_TRACE(size);
        auto r = parse_xml(GetParam().make(size), InnerStream::None, {}, limits);
        expect_clean_error(r, FormatError::Kind::Corrupt);
        if (!r) {
            EXPECT_NE(r.error().message.find("longer than the limit"), std::string::npos)
                << r.error().message;
        }
    }
    // Just below it: opens, each byte scanned a few times at most (fixed pieces of 64 KiB
    // scanned this one about eight times).
    const std::string xml = GetParam().make(limits.max_xml_markup - 4096);
    XmlScanWork work;
    auto r = parse_xml(xml, InnerStream::None, {}, limits, work);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GT(work.pieces, 1u);
    EXPECT_LE(work.scanned, 3 * xml.size()) << work.pieces << " pieces";
}

INSTANTIATE_TEST_SUITE_P(Hostile, LongMarkup, ::testing::ValuesIn(kMarkupRows),
                         [](const auto& row) {
                             std::string name = row.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST(Hostile, ManyLongTokensAndLongTextCostLinearWork) {
    // Many tokens just under the bound, back to back, and text far above it (text is reported
    // piece by piece and needs no bound).
    std::string many = "<KeePassFile><Root><Group>";
    for (int i = 0; i < 24; ++i) many += "<Name x=\"" + std::string(1000 * 1000, 'a') + "\"/>";
    many += "</Group></Root></KeePassFile>";
    const std::string text = "<KeePassFile><Root><Group><Notes>" + std::string(24 << 20, 't') +
                             "</Notes></Group></Root></KeePassFile>";
    for (const std::string* xml : std::initializer_list<const std::string*>{&many, &text}) {
        XmlScanWork work;
        auto r = parse_xml(*xml, InnerStream::None, {}, ReadLimits{}, work);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_LE(work.scanned, 3 * xml->size()) << work.pieces << " pieces";
    }
}

TEST(Hostile, CompressedAttachmentsShareOneTotal) {
    // Three attachments of 8 MiB of zeros, each stored compressed: a file of a few kilobytes.
    Database db = sample_database();
    for (int i = 0; i < 3; ++i)
        db.meta.binaries.push_back({std::to_string(i), true, Bytes(8 << 20, 0)});
    auto bytes = write_database(db, the_key());
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_LT(bytes->size(), 200'000u);
    EXPECT_TRUE(read_database(*bytes, the_key()));
    // Each one fits in 20 MiB; all three together do not.
    ReadLimits limits;
    limits.budget_floor = 20 << 20;
    auto r = read_database(*bytes, the_key(), limits);
    expect_clean_error(r, FormatError::Kind::Corrupt);
    EXPECT_NE(r.error().message.find("limit"), std::string::npos) << r.error().message;
}

TEST(Hostile, CompressionBombIsRefusedByTheFileSize) {
    // 8 MiB of one letter compresses to a few kilobytes: far beyond 128 bytes per file byte.
    Database db = sample_database();
    db.root.entries[0].strings.push_back({"big", plain(std::string(8 << 20, 'a'))});
    ReadLimits limits;
    limits.budget_floor = 1 << 20;
    auto bytes = write_database(db, the_key());
    ASSERT_TRUE(bytes) << bytes.error().message;
    ASSERT_LT(bytes->size(), 100'000u);
    EXPECT_TRUE(read_database(*bytes, the_key()));
    auto r = read_database(*bytes, the_key(), limits);
    expect_clean_error(r, FormatError::Kind::Corrupt);
    EXPECT_NE(r.error().message.find("limit"), std::string::npos) << r.error().message;
}

// A vault that compresses beyond what a reader allows for the file's size is written
// uncompressed, so every file the writer makes opens again.
TEST(Hostile, WriterKeepsFilesWithinTheReadersAllowance) {
    Database db = sample_database();
    // 40 MiB read back and 40 MiB of records: beyond the 64 MiB a file of kilobytes may use.
    db.root.entries[0].strings.push_back({"zeros", plain(std::string(40 << 20, '0'))});
    auto bytes = write_database(db, the_key());
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto back = read_database(*bytes, the_key());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->database.config.compression, Compression::None);
    EXPECT_EQ(back->database.root, db.root);
}

// Limits whose allowance is max_payload whatever the file's size.
ReadLimits allowance_of(std::uint64_t bytes) {
    ReadLimits limits;
    limits.max_payload = bytes;
    limits.budget_floor = 0;
    limits.budget_per_input_byte = std::uint64_t{1} << 40;
    return limits;
}

// What a read charges for the file: the smallest allowance under which it opens.
std::uint64_t read_charge(const Bytes& file) {
    std::uint64_t refused = 0, opens = std::uint64_t{1} << 30;
    while (opens - refused > 1) {
        const std::uint64_t mid = refused + (opens - refused) / 2;
        (read_database(file, the_key(), allowance_of(mid)) ? opens : refused) = mid;
    }
    return opens;
}

// Vaults shaped like real ones: nested groups, notes, history, tags, custom fields (some empty),
// an attachment now and then.
Database vault_of(std::uint32_t entries) {
    Database db;
    db.config.kdf = KdfSettings{KdfKind::AesKdf, 1, 0, 0, 0};
    db.root.uuid = uuid_of(1);
    db.root.name = "Root";
    std::uint32_t seed = 7;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto text = [&next](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('a' + next(26));
        return t;
    };
    Group* group = &db.root;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (i % 40 == 0) {
            Group g;
            g.uuid = uuid_of(0);
            std::memcpy(g.uuid.data(), &i, sizeof i);
            g.uuid[15] = 0x6;
            g.name = text(3 + next(12));
            g.times = sample_times(63700000000 + i);
            auto& parent = next(3) == 0 && group != &db.root ? *group : db.root;
            parent.groups.push_back(std::move(g));
            group = &parent.groups.back();
        }
        Entry e;
        e.uuid = uuid_of(0);
        std::memcpy(e.uuid.data(), &i, sizeof i);
        e.times = sample_times(63750000000 + i);
        e.tags = next(4) == 0 ? std::optional<std::string>(text(5)) : std::nullopt;
        e.strings = {{"Title", plain(text(8 + next(32)) + " & <co>")},
                     {"UserName", plain(text(8 + next(32)))},
                     {"Password", secret(text(8 + next(32)))},
                     {"URL", plain("https://" + text(10) + ".example/?a=1&b=2")},
                     {"Notes", plain(next(3) == 0 ? text(40 + next(400)) + "\n" + text(30) : "")}};
        if (next(10) == 0) e.strings.push_back({"otp", secret("otpauth://totp/" + text(32))});
        if (next(5) == 0) e.strings.push_back({"", plain("")});
        if (next(100) == 0) e.binaries = {{text(6) + ".pdf", std::nullopt, Bytes(next(4096), 7)}};
        if (next(5) < 3) {
            Entry old = e;
            old.strings[2].value = secret(text(20));
            e.history.push_back(std::move(old));
        }
        group->entries.push_back(std::move(e));
    }
    return db;
}

// A vault that opens can be saved: the writer reckons exactly what a read charges for the file it
// writes, and refuses a save only where that file would not open again under the same limits.
TEST(Hostile, WriterRefusesExactlyWhatTheReaderWouldRefuse) {
    struct Case {
        const char* name;
        Database db;
    };
    std::vector<Case> cases;
    cases.push_back({"every item of the document", sample_database()});
    cases.push_back({"real-looking vault", vault_of(600)});
    Database uncompressed = vault_of(100);
    uncompressed.config.compression = Compression::None;
    cases.push_back({"uncompressed", std::move(uncompressed)});
    Database odd = sample_database();
    // Invalid UTF-8 is written as U+FFFD (longer than the byte it replaces), control
    // characters are left out, references stand for single characters.
    odd.root.entries[0].strings.push_back(
        {"odd", plain(std::string("\xff\xfe\x01\x02 <&>\r\n\t\"'") + std::string(3, '\0'))});
    odd.root.entries[0].custom_data.push_back({"bad \xc3", secret("\xe2\x82"), std::nullopt});
    odd.meta.binaries = {{std::string("0"), true, Bytes(5000, 'x')},
                         {std::string("1"), false, Bytes{1, 2, 3}}};
    cases.push_back({"invalid text and meta attachments", std::move(odd)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = write_database(c.db, the_key());
        ASSERT_TRUE(first) << first.error().message;
        const std::uint64_t charge = read_charge(*first);

        auto at = write_database(c.db, the_key(), nullptr, allowance_of(charge));
        ASSERT_TRUE(at) << at.error().message;
        EXPECT_TRUE(read_database(*at, the_key(), allowance_of(charge)));

        auto below = write_database(c.db, the_key(), nullptr, allowance_of(charge - 1));
        ASSERT_FALSE(below);
        EXPECT_NE(below.error().message.find("larger than"), std::string::npos)
            << below.error().message;
    }
}

TEST(Damaged, Kdbx3WrongKeyAndDamage) {
    TESSARN_REQUIRE_FIXTURES();
    auto path = fixtures_dir() / "kdbxweb/demo.kdbx";
    auto file = read_file(path);
    auto key = make_key("demo", fixtures_dir() / "kdbxweb/demo.key");
    ASSERT_TRUE(read_database(file, key));
    // Damage in the last cipher block breaks the padding or the block hashes: damaged, not a
    // wrong key.
    Bytes tail = file;
    tail[tail.size() - 20] ^= 1;
    expect_clean_error(read_database(tail, key), FormatError::Kind::Corrupt);
    Bytes truncated(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    expect_clean_error(read_database(truncated, key), FormatError::Kind::Corrupt);
}

// Both AES-KDF identifiers in use open the same way. The header is rebuilt with the other
// identifier and its checksum and HMAC computed here, independently of the library.
TEST(Header, BothAesKdfIdentifiersOpen) {
    Bytes file = aes_file();
    std::size_t end = 0;
    auto fields = header_fields(file, end);
    auto field_data = [&](const std::string& name) {
        for (const auto& f : fields)
            if (f.name == name)
                return Bytes(file.begin() + static_cast<std::ptrdiff_t>(f.offset + 5),
                             file.begin() + static_cast<std::ptrdiff_t>(f.offset + 5 + f.size));
        throw std::runtime_error("no field " + name);
    };
    const Bytes uuid_c9 = {0xc9, 0xd9, 0xf3, 0x9a, 0x62, 0x8a, 0x44, 0x60,
                           0xbf, 0x74, 0x0d, 0x08, 0xc1, 0x8a, 0x4f, 0xea};
    const Bytes uuid_7c = {0x7c, 0x02, 0xbb, 0x82, 0x79, 0xa7, 0x4a, 0xc0,
                           0x92, 0x7d, 0x11, 0x4a, 0x00, 0x64, 0x82, 0x38};
    auto at = std::search(file.begin(), file.end(), uuid_c9.begin(), uuid_c9.end());
    ASSERT_NE(at, file.end());
    std::copy(uuid_7c.begin(), uuid_7c.end(), at);

    // AES-KDF with one round: both halves of the composite key encrypted once.
    auto sha256 = Botan::HashFunction::create_or_throw("SHA-256");
    auto sha512 = Botan::HashFunction::create_or_throw("SHA-512");
    auto composite = sha256->process(sha256->process(std::string("damage")));
    Bytes kdf = field_data("KdfParameters");
    const std::uint8_t seed_tag[] = {0x42, 1, 0, 0, 0, 'S', 32, 0, 0, 0};
    auto seed = std::search(kdf.begin(), kdf.end(), std::begin(seed_tag), std::end(seed_tag));
    ASSERT_NE(seed, kdf.end());
    seed += sizeof seed_tag;
    auto aes = Botan::BlockCipher::create_or_throw("AES-256");
    aes->set_key(&*seed, 32);
    aes->encrypt_n(composite.data(), composite.data(), 2);
    auto transformed = sha256->process(composite);
    Bytes master_seed = field_data("MasterSeed");
    sha512->update(master_seed);
    sha512->update(transformed);
    sha512->update(std::uint8_t{1});
    auto hmac_key = sha512->final();
    sha512->update(Bytes(8, 0xff));
    sha512->update(hmac_key);
    auto header_key = sha512->final();
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(header_key);
    mac->update(file.data(), end);
    auto header_mac = mac->final();
    auto header_hash = sha256->process(file.data(), end);
    std::copy(header_hash.begin(), header_hash.end(),
              file.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(header_mac.begin(), header_mac.end(),
              file.begin() + static_cast<std::ptrdiff_t>(end + 32));

    auto opened = read_database(file, the_key());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->database.config.kdf.kind, KdfKind::AesKdf);
    EXPECT_EQ(opened->database.config.kdf.iterations, 1u);
    EXPECT_EQ(opened->database.root, sample_database().root);
}

TEST(Damaged, Kdbx3HeaderBoundToTheDocument) {
    TESSARN_REQUIRE_FIXTURES();
    // KDBX 3 headers carry no HMAC; Meta/HeaderHash in the encrypted document binds them. A
    // comment field added to the header leaves decryption intact but is caught.
    auto file = read_file(fixtures_dir() / "kdbxweb/demo.kdbx");
    auto key = make_key("demo", fixtures_dir() / "kdbxweb/demo.key");
    auto opened = read_database(file, key);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->database.meta.header_hash);
    Bytes changed = file;
    const std::uint8_t comment[] = {1, 2, 0, 'h', 'i'};
    changed.insert(changed.begin() + 12, std::begin(comment), std::end(comment));
    auto r = read_database(changed, key);
    expect_clean_error(r, FormatError::Kind::Corrupt);
    EXPECT_NE(r.error().message.find("does not match the hash"), std::string::npos)
        << r.error().message;
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
