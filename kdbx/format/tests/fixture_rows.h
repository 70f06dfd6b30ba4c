/*
 * Lists the third-party fixture databases as rows, each naming the file, the credentials that open
 * it, and the header settings and content a correct reader must find. kRows feeds the
 * parameterised suites, which run every case once per row. key_for and cli_key_args turn one row's
 * credentials into a CompositeKey for the library and into keepassxc-cli arguments, and both
 * resolve key_file below fixtures_dir(). A std::nullopt password means the file opens with the key
 * file alone, which is not the same as an empty-string password: only the former adds
 * --no-password on the command line.
 */
#pragma once
// The third-party fixture files and what each holds.
#include "test_support.h"

namespace tessarn::kdbx::format::test {

// One fixture file with its credentials and everything the reading test checks against it; rows
// are written positionally, so field order here must match the order of values in kRows.
struct FixtureRow {
    const char* name;
    const char* file;  // below the fixtures directory
    // std::nullopt means no password part in the key at all, while "" is an empty password that
    // still takes part, as in kdbxweb_empty_password versus kdbxweb_key_file_only.
    std::optional<std::string> password;
    const char* key_file;  // below the fixtures directory, or nullptr
    // Expected header version, compared with config.major_version and config.minor_version, e.g. 4
    // and 1 for kdbxweb_kdbx41.
    std::uint16_t major, minor;
    Cipher cipher;
    Compression compression;
    InnerStream inner;
    KdfKind kdf;
    // entries is counted over the whole group tree; inner_binaries is the size of the database's
    // binaries pool, meta_binaries that of meta.binaries, and deleted that of deleted_objects.
    std::size_t entries, inner_binaries, meta_binaries, deleted;
    // Compared with the name or "" when absent, so "" also accepts a file with no database name.
    const char* database_name;
    const char* title;  // of the first entry in traversal order ("" when there is none)
    // UserName and Password string values of that same first entry; they are checked only when
    // entries is above zero.
    const char* username;
    const char* password_field;
};

using C = Cipher;
using Z = Compression;
using S = InnerStream;
using K = KdfKind;

// Each row's name becomes the gtest case name through the instantiation's name lambda, so names
// must be unique and use only letters, digits and underscores.
inline const std::vector<FixtureRow> kRows = {
    {"kdbxweb_demo", "kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key", 3, 1, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 4, 0, 1, 1, "demo", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_argon2d", "kdbxweb/Argon2.kdbx", "demo", "kdbxweb/demo.key", 4, 0, C::Aes256, Z::GZip,
     S::ChaCha20, K::Argon2d, 4, 1, 0, 1, "demo", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_argon2id", "kdbxweb/Argon2id.kdbx", "demo", "kdbxweb/demo.key", 4, 0, C::Aes256,
     Z::GZip, S::ChaCha20, K::Argon2id, 4, 1, 0, 1, "demo", "Sample Entry", "User Name",
     "Password"},
    {"kdbxweb_argon2_chacha", "kdbxweb/Argon2ChaCha.kdbx", "demo", "kdbxweb/demo.key", 4, 0,
     C::ChaCha20, Z::GZip, S::ChaCha20, K::Argon2d, 4, 1, 0, 1, "demo", "Sample Entry", "User Name",
     "Password"},
    {"kdbxweb_aes_chacha", "kdbxweb/AesChaCha.kdbx", "demo", "kdbxweb/demo.key", 3, 1, C::ChaCha20,
     Z::GZip, S::Salsa20, K::AesKdf, 4, 0, 1, 1, "demo", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_demohard", "kdbxweb/demohard.kdbx", "demo", "kdbxweb/demo.key", 3, 1, C::Aes256,
     Z::GZip, S::Salsa20, K::AesKdf, 4, 0, 1, 1, "demo", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_aeskdf", "kdbxweb/AesKdfKdbx4.kdbx", "demo", nullptr, 3, 1, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 7, 0, 0, 1016, "Sample", "Sample entry", "foo", "bar"},
    {"kdbxweb_kdbx41", "kdbxweb/KDBX4.1.kdbx", "test", nullptr, 4, 1, C::Aes256, Z::GZip,
     S::ChaCha20, K::AesKdf, 3, 0, 0, 1, "KDBX4.1", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_cyrillic", "kdbxweb/cyrillic.kdbx", "пароль", nullptr, 3, 1, C::Aes256, Z::None,
     S::Salsa20, K::AesKdf, 2, 0, 0, 0, "моя база паролей", "моя запись", "пользователь", "пароль"},
    {"kdbxweb_empty_password", "kdbxweb/EmptyPass.kdbx", "", nullptr, 3, 1, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 2, 0, 0, 6, "", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_empty_password_key_file", "kdbxweb/EmptyPassWithKeyFile.kdbx", "",
     "kdbxweb/EmptyPassWithKeyFile.key", 3, 1, C::Aes256, Z::GZip, S::Salsa20, K::AesKdf, 2, 0, 0,
     6, "", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_key_file_only", "kdbxweb/NoPassWithKeyFile.kdbx", std::nullopt,
     "kdbxweb/NoPassWithKeyFile.key", 3, 1, C::Aes256, Z::GZip, S::Salsa20, K::AesKdf, 2, 0, 0, 6,
     "", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_binary_key", "kdbxweb/binkey.kdbx", "test", "kdbxweb/binkey.key", 3, 1, C::Aes256,
     Z::GZip, S::Salsa20, K::AesKdf, 1, 0, 0, 0, "", "test", "", ""},
    {"kdbxweb_key32", "kdbxweb/Key32.kdbx", "test", "kdbxweb/Key32.key", 3, 1, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 2, 0, 0, 0, "", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_key64", "kdbxweb/Key64.kdbx", "test", "kdbxweb/Key64.key", 3, 1, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 2, 0, 0, 0, "", "Sample Entry", "User Name", "Password"},
    {"kdbxweb_key_with_bom", "kdbxweb/KeyWithBom.kdbx", "test", "kdbxweb/KeyWithBom.key", 3, 1,
     C::Aes256, Z::GZip, S::Salsa20, K::AesKdf, 2, 0, 0, 0, "", "Sample Entry", "User Name",
     "Password"},
    {"kdbxweb_key_v2", "kdbxweb/KeyV2.kdbx", std::nullopt, "kdbxweb/KeyV2.keyx", 3, 1, C::Aes256,
     Z::GZip, S::Salsa20, K::AesKdf, 2, 0, 0, 0, "", "Sample Entry", "User Name", "Password"},
    {"pykeepass_test3", "pykeepass/test3.kdbx", "password", "pykeepass/test3.key", 3, 1, C::Aes256,
     Z::GZip, S::Salsa20, K::AesKdf, 15, 0, 1, 0, "", "root_entry", "foobar_user", "passw0rd"},
    {"pykeepass_aes", "pykeepass/test4_aes.kdbx", "password", "pykeepass/test4.key", 4, 0,
     C::Aes256, Z::GZip, S::ChaCha20, K::Argon2d, 2, 0, 0, 0, "Chacha20 Sample database",
     "Sample Entry", "User Name", "Password"},
    {"pykeepass_aeskdf", "pykeepass/test4_aeskdf.kdbx", "password", "pykeepass/test4.key", 4, 0,
     C::Aes256, Z::GZip, S::ChaCha20, K::AesKdf, 2, 0, 0, 0, "AES/AESKDF sample database",
     "Sample Entry", "User Name", "Password"},
    {"pykeepass_chacha20", "pykeepass/test4_chacha20.kdbx", "password", "pykeepass/test4.key", 4, 0,
     C::ChaCha20, Z::GZip, S::ChaCha20, K::Argon2d, 2, 0, 0, 0, "Chacha20 Sample database",
     "Sample Entry", "User Name", "Password"},
    {"pykeepass_twofish", "pykeepass/test4_twofish.kdbx", "password", "pykeepass/test4.key", 4, 0,
     C::Twofish, Z::GZip, S::ChaCha20, K::Argon2d, 2, 0, 0, 0, "Chacha20 Sample database",
     "Sample Entry", "User Name", "Password"},
    {"pykeepass_test4", "pykeepass/test4.kdbx", "password", "pykeepass/test4.key", 4, 0,
     C::ChaCha20, Z::GZip, S::ChaCha20, K::Argon2d, 15, 1, 0, 0, "", "root_entry", "foobar_user",
     "passw0rd"},
    {"pykeepass_hex_key", "pykeepass/test4_hex.kdbx", "password", "pykeepass/test4_hex.key", 4, 0,
     C::ChaCha20, Z::GZip, S::ChaCha20, K::Argon2d, 3, 0, 0, 0, "", "Sample Entry", "User Name",
     "Password"},
    {"pykeepass_aes_uncompressed", "pykeepass/test4_aes_uncompressed.kdbx", "password", nullptr, 4,
     0, C::Aes256, Z::None, S::ChaCha20, K::Argon2d, 1, 0, 0, 0, "extra", "foo", "", ""},
    {"pykeepass_twofish_uncompressed", "pykeepass/test4_twofish_uncompressed.kdbx", "password",
     nullptr, 4, 0, C::Twofish, Z::None, S::ChaCha20, K::Argon2d, 1, 0, 0, 0, "extra", "foo", "",
     ""},
    {"pykeepass_chacha20_uncompressed", "pykeepass/test4_chacha20_uncompressed.kdbx", "password",
     nullptr, 4, 0, C::ChaCha20, Z::None, S::ChaCha20, K::Argon2d, 1, 0, 0, 0, "extra", "foo", "",
     ""},
    {"pykeepass_argon2id", "pykeepass/test4_argon2id.kdbx", "password", nullptr, 4, 0, C::Aes256,
     Z::GZip, S::ChaCha20, K::Argon2id, 0, 0, 0, 0, "", "", "", ""},
    {"pykeepass_extra_content", "pykeepass/extra_content.kdbx", "password", nullptr, 4, 0,
     C::Aes256, Z::None, S::ChaCha20, K::Argon2d, 0, 0, 0, 0, "", "", "", ""},
    {"pykeepass_blank_password", "pykeepass/test4_blankpass.kdbx", "", "pykeepass/test4.key", 4, 0,
     C::Aes256, Z::GZip, S::ChaCha20, K::Argon2d, 0, 0, 0, 0, "aaa", "", "", ""},
    {"pykeepass_keyx", "pykeepass/test4_keyx.kdbx", "password", "pykeepass/test4_keyx.keyx", 4, 0,
     C::ChaCha20, Z::GZip, S::ChaCha20, K::Argon2d, 1, 0, 0, 9, "", "Sample Entry", "User Name",
     "Password"},
    {"keepassxc_format200", "keepassxc/Format200.kdbx", "a", nullptr, 2, 0, C::Aes256, Z::GZip,
     S::Salsa20, K::AesKdf, 1, 0, 0, 0, "", "Sample Entry", "User Name", "Password"},
};

// The password comes in separately from the row so a caller can swap in a wrong one while keeping
// the row's key file.
inline CompositeKey key_for(const FixtureRow& row, std::optional<std::string> password) {
    std::optional<std::filesystem::path> key_file;
    // A row without a key file leaves key_file empty, so the key is built from the password alone.
    if (row.key_file) key_file = fixtures_dir() / row.key_file;
    return make_key(std::move(password), key_file);
}

// The result starts with a space when non-empty, so it can be appended straight after other
// arguments; a row with a password and no key file gives "", and the password then goes to the
// command's standard input.
inline std::string cli_key_args(const FixtureRow& row) {
    std::string args;
    if (row.key_file) args += " -k " + quote((fixtures_dir() / row.key_file).string());
    // Only a missing password adds --no-password; an empty-string password is still fed on
    // standard input as a bare newline.
    if (!row.password) args += " --no-password";
    return args;
}

}  // namespace tessarn::kdbx::format::test
