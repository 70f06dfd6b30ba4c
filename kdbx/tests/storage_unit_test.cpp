// The unlock key, the error texts and the key-derivation rules.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx {
namespace {

// KdbxError::io uses the error code's own message after "io error: " unless a text is passed,
// which then replaces it; io_code hands back the stored code unchanged.
TEST(KdbxError, FixedTexts) {
    EXPECT_EQ(KdbxError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
              "io error: No such file or directory");
    EXPECT_EQ(KdbxError::io(std::make_error_code(std::errc::invalid_argument), "path has no parent")
                  .message(),
              "io error: path has no parent");
    EXPECT_EQ(KdbxError::incorrect_key().message(), "incorrect password or key file");
    EXPECT_EQ(KdbxError::open("unsupported version").message(),
              "failed to open KDBX: unsupported version");
    EXPECT_EQ(KdbxError::save("disk").message(), "failed to save KDBX: disk");
    EXPECT_EQ(KdbxError::empty_key().message(), "empty key (need at least password or keyfile)");
    EXPECT_EQ(KdbxError::io(std::make_error_code(std::errc::permission_denied)).io_code(),
              std::make_error_code(std::errc::permission_denied));
}

// build() fails with Kind::EmptyKey only when both parts are absent; an empty string still counts
// as a password, and a key file alone is enough.
TEST(UnlockKey, NeedsAPasswordOrAKeyFile) {
    auto empty = UnlockKey().build();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), KdbxError::Kind::EmptyKey);
    // The empty password is a password.
    auto blank = UnlockKey::from_password("").build();
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->empty());
    EXPECT_TRUE(UnlockKey(std::nullopt, std::vector<std::uint8_t>{1, 2, 3}).build());
}

// Reads the bytes an object occupied after its destructor ran (the storage is ours).
template <class Make>
bool leaves_trace(Make make, std::string_view secret) {
    // The buffer outlives the object, so its bytes can still be scanned after the destructor has
    // run; placement new puts the key there.
    alignas(UnlockKey) unsigned char storage[sizeof(UnlockKey)];
    UnlockKey* key = make(storage);
    key->~UnlockKey();
    // Only bytes inside the object are scanned, so this can catch a secret held inline but not one
    // held in a separate heap buffer.
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    return bytes.find(secret) != std::string_view::npos;
}

// Passes only if destroying the key overwrites the inline characters rather than just releasing
// them.
TEST(UnlockKey, ShortPasswordIsWipedWhenDropped) {
    // Short enough to live inside the object itself.
    EXPECT_FALSE(leaves_trace(
        [](void* at) { return new (at) UnlockKey(UnlockKey::from_password("hunter2")); },
        "hunter2"));
}

// The source's bytes are checked before its destructor runs, so this tests that the move itself
// clears the secret from the moved-from object.
TEST(UnlockKey, MovedFromKeyKeepsNoCopy) {
    alignas(UnlockKey) unsigned char storage[sizeof(UnlockKey)];
    auto* source = new (storage) UnlockKey(UnlockKey::from_password("s3cr3t"));
    UnlockKey target(std::move(*source));
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(bytes.find("s3cr3t"), std::string_view::npos);
    EXPECT_EQ(target.password, "s3cr3t");
    // Objects made with placement new need an explicit destructor call.
    source->~UnlockKey();

    // Move assignment must also leave the source's password as an empty optional, not merely an
    // empty string.
    UnlockKey assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.password, "s3cr3t");
    EXPECT_FALSE(target.password);
}

// Covers both the copy constructor and copy assignment onto an already built key; the source must
// keep its values.
TEST(UnlockKey, CopiesAreIndependent) {
    UnlockKey a(std::string("pw"), std::vector<std::uint8_t>{7});
    UnlockKey b = a;
    b = a;
    EXPECT_EQ(b.password, "pw");
    EXPECT_EQ(b.keyfile, std::vector<std::uint8_t>{7});
    EXPECT_EQ(a.password, "pw");
}

// ---- Key derivation ----

struct KdfRow {
    // name becomes the generated test name; stored is the config read back (absent for a new file)
    // and written is the expected header settings.
    const char* name;
    std::optional<core::KdbxConfig> stored;
    format::KdfSettings written;
};

// Fields in order: kind, iterations, memory in bytes, parallelism, version.
format::KdfSettings kdf(format::KdfKind kind, std::uint64_t it, std::uint64_t mem,
                        std::uint32_t par, std::uint32_t ver) {
    return {kind, it, mem, par, ver};
}

class KdfChoice : public ::testing::TestWithParam<KdfRow> {};

TEST_P(KdfChoice, Written) { EXPECT_EQ(choose_kdf(GetParam().stored), GetParam().written); }

// The fallback: Argon2id, 10 iterations, 67108864 bytes (64 MiB), parallelism 4, version 0x13.
const format::KdfSettings kDefault = kdf(format::KdfKind::Argon2id, 10, 67108864, 4, 0x13);

// Rows pin the rules: absent config and the exact Argon2d 50/1 MiB/4/0x13 set both give kDefault;
// changing any number (51 iterations, version 0x10) keeps Argon2d as given; version 0x12 or 0 is
// written as 0x13; AES-KDF keeps only iterations and zeroes the rest.
INSTANTIATE_TEST_SUITE_P(
    Rows, KdfChoice,
    ::testing::Values(KdfRow{"absent", std::nullopt, kDefault},
                      KdfRow{"library_default_argon2d",
                             core::KdbxConfig{50, 1048576, 4, 0x13, core::KdfVariant::Argon2d},
                             kDefault},
                      KdfRow{"argon2d_51",
                             core::KdbxConfig{51, 1048576, 4, 0x13, core::KdfVariant::Argon2d},
                             kdf(format::KdfKind::Argon2d, 51, 1048576, 4, 0x13)},
                      KdfRow{"argon2d_version_10",
                             core::KdbxConfig{50, 1048576, 4, 0x10, core::KdfVariant::Argon2d},
                             kdf(format::KdfKind::Argon2d, 50, 1048576, 4, 0x10)},
                      KdfRow{"argon2id_same_numbers_kept",
                             core::KdbxConfig{50, 1048576, 4, 0x13, core::KdfVariant::Argon2id},
                             kdf(format::KdfKind::Argon2id, 50, 1048576, 4, 0x13)},
                      KdfRow{"version_12_becomes_13",
                             core::KdbxConfig{2, 1 << 20, 1, 0x12, core::KdfVariant::Argon2id},
                             kdf(format::KdfKind::Argon2id, 2, 1 << 20, 1, 0x13)},
                      KdfRow{"version_0_becomes_13",
                             core::KdbxConfig{1, 1 << 20, 1, 0, core::KdfVariant::Argon2id},
                             kdf(format::KdfKind::Argon2id, 1, 1 << 20, 1, 0x13)},
                      KdfRow{"aes_kdf", core::KdbxConfig{60000, 5, 6, 7, core::KdfVariant::AesKdf},
                             kdf(format::KdfKind::AesKdf, 60000, 0, 0, 0)}),
    [](const auto& row) { return std::string(row.param.name); });

// The reverse mapping copies Argon2 fields unchanged, and for AES-KDF keeps iterations while
// zeroing memory, parallelism and version.
TEST(KdfChoice, ConfigFromHeader) {
    EXPECT_EQ(config_from_kdf(kdf(format::KdfKind::AesKdf, 6000, 9, 9, 9)),
              (core::KdbxConfig{6000, 0, 0, 0, core::KdfVariant::AesKdf}));
    EXPECT_EQ(config_from_kdf(kdf(format::KdfKind::Argon2d, 3, 1 << 16, 2, 0x10)),
              (core::KdbxConfig{3, 1 << 16, 2, 0x10, core::KdfVariant::Argon2d}));
    EXPECT_EQ(config_from_kdf(kDefault),
              (core::KdbxConfig{10, 67108864, 4, 0x13, core::KdfVariant::Argon2id}));
}

}  // namespace
}  // namespace tessarn::kdbx
