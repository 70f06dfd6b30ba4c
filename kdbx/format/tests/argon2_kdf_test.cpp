// Our Argon2 against libargon2 (the reference implementation, Debian's) over every variant and
// version and settings at the edges of its indexing; and a derivation stopped part way.
#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "argon2_kdf.h"

namespace tessarn::kdbx::format::test {
namespace {

using detail::Argon2Job;
using detail::Argon2Outcome;
using detail::Argon2Type;

// Each row derives a 32-byte tag twice, once with libargon2 and once with detail::argon2, from the
// same password, salt and settings, and requires the two tags to match byte for byte.
TEST(Argon2, GivesLibargon2sTagsForEverySetting) {
    const std::vector<std::uint8_t> password(32, 0x11), salt(32, 0x22), secret{1, 2, 3},
        associated{4, 5, 6, 7, 8};
    // Counts the rows that actually ran. With the skip below, 15 of the 20 lane and memory pairs
    // remain, so 15 × 3 types × 2 versions × 3 passes × 2 = 540 rows, and the final check catches
    // loops that silently skip too much.
    int rows = 0;
    for (const Argon2Type type : {Argon2Type::Argon2d, Argon2Type::Argon2i, Argon2Type::Argon2id})
        for (const std::uint32_t version : {0x10u, 0x13u})
            for (const std::uint32_t lanes : {1u, 2u, 3u, 4u, 5u})
                // Below 8 blocks per lane (raised), not whole segments, several address blocks.
                for (const std::uint32_t memory : {8u, 33u, 100u, 600u})
                    for (const std::uint32_t passes : {1u, 2u, 3u})
                        for (const bool extras : {false, true}) {
                            // Skips memory below 8 KiB per lane. For example, 33 with 5 lanes is
                            // skipped because 33 < 40, and 8 is skipped for every lane count above
                            // 1.
                            if (memory < 8 * lanes) continue;
                            SCOPED_TRACE(testing::Message()
                                         << "type " << static_cast<int>(type) << " version "
                                         << version << " lanes " << lanes << " memory " << memory
                                         << " passes " << passes << " extras " << extras);
                            std::uint8_t theirs[32], ours[32];
                            argon2_context c{};
                            c.out = theirs;
                            c.outlen = 32;
                            c.pwd = const_cast<std::uint8_t*>(password.data());
                            c.pwdlen = 32;
                            c.salt = const_cast<std::uint8_t*>(salt.data());
                            c.saltlen = 32;
                            if (extras) {
                                c.secret = const_cast<std::uint8_t*>(secret.data());
                                c.secretlen = 3;
                                c.ad = const_cast<std::uint8_t*>(associated.data());
                                c.adlen = 5;
                            }
                            c.t_cost = passes;
                            c.m_cost = memory;
                            c.lanes = lanes;
                            // The reference runs its lanes one after another, while ours below
                            // gets one thread per lane, so a parallel run is checked against a
                            // sequential one.
                            c.threads = 1;
                            c.version = version;
                            c.flags = ARGON2_DEFAULT_FLAGS;
                            // The cast only holds while Argon2Type's values equal libargon2's
                            // argon2_type numbering; otherwise both sides would hash different
                            // variants.
                            ASSERT_EQ(argon2_ctx(&c, static_cast<argon2_type>(type)), ARGON2_OK);
                            Argon2Job job;
                            job.type = type;
                            job.version = version;
                            job.passes = passes;
                            job.memory_kib = memory;
                            job.lanes = lanes;
                            job.threads = lanes;
                            job.password = password;
                            job.salt = salt;
                            if (extras) {
                                job.secret = secret;
                                job.associated = associated;
                            }
                            // Anything other than Done fails the row before the tags are compared,
                            // so the later comparison never reads an unwritten buffer.
                            ASSERT_EQ(detail::argon2(job, ours, 32), Argon2Outcome::Done);
                            EXPECT_EQ(std::memcmp(ours, theirs, 32), 0);
                            ++rows;
                        }
    EXPECT_GT(rows, 300);
}

// The lanes on threads of their own (segments of 64 blocks and more) give the same tag.
TEST(Argon2, ThreadsGiveTheSameTag) {
    const std::vector<std::uint8_t> password(32, 0x33), salt(16, 0x44);
    std::uint8_t one[32], four[32], theirs[32];
    Argon2Job job;
    job.passes = 2;
    // 2048 KiB over 4 lanes gives 512 blocks per lane, split into 4 segments of 128 blocks.
    job.memory_kib = 4 * 4 * 128;
    job.lanes = 4;
    job.password = password;
    job.salt = salt;
    job.threads = 1;
    // The same job is run with one thread and then with four, changing only job.threads, so any
    // difference comes from the threading alone.
    ASSERT_EQ(detail::argon2(job, one, 32), Argon2Outcome::Done);
    job.threads = 4;
    ASSERT_EQ(detail::argon2(job, four, 32), Argon2Outcome::Done);
    // The job leaves type and version at their defaults, so this match relies on those defaults
    // being Argon2id and the version libargon2's raw call uses.
    ASSERT_EQ(
        argon2id_hash_raw(2, 4 * 4 * 128, 4, password.data(), 32, salt.data(), 16, theirs, 32),
        ARGON2_OK);
    EXPECT_EQ(std::memcmp(one, theirs, 32), 0);
    EXPECT_EQ(std::memcmp(four, theirs, 32), 0);
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
