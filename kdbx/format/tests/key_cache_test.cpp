// The session's key cache: which reads and writes skip a key derivation, that the saves of a
// session keep the seed its first save drew (never one of a file read), and that no file opens
// under another key. Derivations are counted.
#include <gtest/gtest.h>

#include <set>

#include "detail.h"
#include "sample_database.h"
#include "tessarn/kdbx/format/key_cache.h"
#include "test_support.h"

namespace tessarn::kdbx::format {
namespace {

using test::fast_argon2;
using test::make_key;
using test::sample_database;

// The key-derivation seed ("S") of a KDBX 4 file's header.
Bytes kdf_seed(const Bytes& file) {
    std::size_t pos = 12;
    while (pos + 5 <= file.size()) {
        const std::uint8_t id = file[pos];
        const std::uint32_t len = file[pos + 1] | file[pos + 2] << 8 | file[pos + 3] << 16 |
                                  static_cast<std::uint32_t>(file[pos + 4]) << 24;
        pos += 5;
        if (id == 0) break;
        if (id == 11) {  // KDF parameters: a variant dictionary
            std::size_t p = pos + 2;
            while (p < pos + len && file[p] != 0) {
                const std::uint32_t klen = file[p + 1] | file[p + 2] << 8;
                const std::string name(file.begin() + p + 5, file.begin() + p + 5 + klen);
                const std::size_t v = p + 5 + klen;
                const std::uint32_t vlen = file[v] | file[v + 1] << 8;
                if (name == "S") return Bytes(file.begin() + v + 4, file.begin() + v + 4 + vlen);
                p = v + 4 + vlen;
            }
        }
        pos += len;
    }
    return {};
}

Database fast_database(KdfSettings kdf = fast_argon2()) {
    Database db = sample_database();
    db.config.kdf = kdf;
    return db;
}

// Derivations the calling thread runs inside f.
template <class F>
std::uint64_t derivations(F&& f) {
    const std::uint64_t before = key_derivations_on_this_thread();
    f();
    return key_derivations_on_this_thread() - before;
}

TEST(KeyCache, AFileWrittenOrReadOnceOpensWithoutADerivation) {
    KeyCache cache;
    const auto key = make_key("pw");
    FormatResult<Bytes> file = fail(FormatError{});
    EXPECT_EQ(derivations([&] { file = write_database(fast_database(), key, &cache); }), 1u);
    ASSERT_TRUE(file);
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(read_database(*file, key, {}, &cache)); }), 0u);
    // Without the cache the same read derives.
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(read_database(*file, key)); }), 1u);

    // A file someone else wrote: derived on its first read only.
    auto other = write_database(fast_database(), key);
    ASSERT_TRUE(other);
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(read_database(*other, key, {}, &cache)); }), 1u);
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(read_database(*other, key, {}, &cache)); }), 0u);
}

TEST(KeyCache, TheSavesAfterTheFirstKeepItsSeedAndDeriveNothing) {
    KeyCache cache;
    const auto key = make_key("pw");
    std::set<std::string> seeds;
    std::set<std::string> master_seeds;
    std::uint64_t on_path = 0;
    for (int i = 0; i < 4; ++i) {
        FormatResult<Bytes> file = fail(FormatError{});
        on_path += derivations([&] { file = write_database(fast_database(), key, &cache); });
        ASSERT_TRUE(file);
        const Bytes seed = kdf_seed(*file);
        seeds.insert(std::string(seed.begin(), seed.end()));
        // The master seed still differs per file, and so do its encryption keys.
        const auto header = detail::parse_header(*file, ReadLimits{});
        ASSERT_TRUE(header);
        master_seeds.insert(std::string(header->master_seed.begin(), header->master_seed.end()));
        // Each opens on its own, without the cache.
        EXPECT_TRUE(read_database(*file, key)) << "save " << i;
    }
    EXPECT_EQ(seeds.size(), 1u);
    EXPECT_EQ(seeds.count(std::string()), 0u);
    EXPECT_EQ(master_seeds.size(), 4u);
    EXPECT_EQ(on_path, 1u);
    // Nothing is derived behind the saves: the one key kept is the one they write with.
    cache.wait_until_prepared();
    EXPECT_EQ(cache.size(), 1u);
}

TEST(KeyCache, ASeedMetOnlyInAFileReadIsNeverWrittenWith) {
    // A file in the synced folder may come from anyone; its seed is theirs to choose.
    KeyCache cache;
    const auto key = make_key("pw");
    auto theirs = write_database(fast_database(), key);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(read_database(*theirs, key, {}, &cache));
    FormatResult<Bytes> ours = fail(FormatError{});
    EXPECT_EQ(derivations([&] { ours = write_database(fast_database(), key, &cache); }), 1u);
    ASSERT_TRUE(ours);
    EXPECT_NE(kdf_seed(*ours), kdf_seed(*theirs));
    // Files read between two saves do not make the second derive again.
    for (int i = 0; i < 10; ++i) {
        auto other = write_database(fast_database(), key);
        ASSERT_TRUE(other);
        ASSERT_TRUE(read_database(*other, key, {}, &cache));
    }
    FormatResult<Bytes> again = fail(FormatError{});
    EXPECT_EQ(derivations([&] { again = write_database(fast_database(), key, &cache); }), 0u);
    ASSERT_TRUE(again);
    EXPECT_EQ(kdf_seed(*again), kdf_seed(*ours));
}

TEST(KeyCache, APreparedKeyServesOnlyItsSettingsAndKey) {
    KeyCache cache;
    ASSERT_TRUE(write_database(fast_database(), make_key("pw"), &cache));
    // Another password: the key of "pw" is not used, and the file opens with "new" only.
    FormatResult<Bytes> rekeyed = fail(FormatError{});
    EXPECT_EQ(
        derivations([&] { rekeyed = write_database(fast_database(), make_key("new"), &cache); }),
        1u);
    ASSERT_TRUE(rekeyed);
    EXPECT_TRUE(read_database(*rekeyed, make_key("new")));
    auto old_password = read_database(*rekeyed, make_key("pw"));
    ASSERT_FALSE(old_password);
    EXPECT_EQ(old_password.error().kind, FormatError::Kind::IncorrectKey);
    // Other settings: derived for those settings.
    KdfSettings aes{KdfKind::AesKdf, 100, 0, 0, 0};
    FormatResult<Bytes> aes_file = fail(FormatError{});
    EXPECT_EQ(derivations(
                  [&] { aes_file = write_database(fast_database(aes), make_key("new"), &cache); }),
              1u);
    ASSERT_TRUE(aes_file);
    auto reread = read_database(*aes_file, make_key("new"));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->database.config.kdf.kind, KdfKind::AesKdf);
}

TEST(KeyCache, AKeptKeyNeverOpensAFileForAnotherPassword) {
    KeyCache cache;
    auto file = write_database(fast_database(), make_key("pw"), &cache);
    ASSERT_TRUE(file);
    auto wrong = read_database(*file, make_key("not pw"), {}, &cache);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, FormatError::Kind::IncorrectKey);
}

TEST(KeyCache, ClearWipesEveryKey) {
    KeyCache cache;
    const auto key = make_key("pw");
    auto file = write_database(fast_database(), key, &cache);
    ASSERT_TRUE(file);
    EXPECT_GE(cache.size(), 1u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(read_database(*file, key, {}, &cache)); }), 1u);
    // A save after the clear has no prepared key left to take.
    cache.clear();
    EXPECT_EQ(derivations([&] { ASSERT_TRUE(write_database(fast_database(), key, &cache)); }), 1u);
}

}  // namespace
}  // namespace tessarn::kdbx::format
