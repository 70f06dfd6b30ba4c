#pragma once
// Opening and saving vaults as KDBX 4 files.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "tessarn/core/model.h"
#include "tessarn/core/time.h"
#include "tessarn/kdbx/format/container.h"
#include "tessarn/kdbx/format/key_cache.h"

namespace tessarn::kdbx {

// The storage error set; message() is the text that reaches the user.
class KdbxError {
public:
    enum class Kind { Io, IncorrectKey, Open, Save, EmptyKey, Cancelled };

    // An operating-system error; text replaces the system's own description when given.
    static KdbxError io(std::error_code code, std::string text = {});
    static KdbxError incorrect_key() { return KdbxError(Kind::IncorrectKey, {}); }
    static KdbxError open(std::string message) { return KdbxError(Kind::Open, std::move(message)); }
    static KdbxError save(std::string message) { return KdbxError(Kind::Save, std::move(message)); }
    static KdbxError empty_key() { return KdbxError(Kind::EmptyKey, {}); }
    static KdbxError cancelled() { return KdbxError(Kind::Cancelled, {}); }

    Kind kind() const { return m_kind; }
    // Open/Save: the message after the fixed prefix; Io: the I/O error's text.
    const std::string& detail() const { return m_detail; }
    // Io only: the operating-system error.
    std::error_code io_code() const { return m_code; }
    std::string message() const;

    bool operator==(const KdbxError&) const = default;

private:
    KdbxError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_detail;
    std::error_code m_code;
};

template <class T>
using Result = tl::expected<T, KdbxError>;

// What opens or locks a vault file. An empty password is a password. Both parts are overwritten
// with zeros (including spare capacity) before their memory is released.
struct UnlockKey {
    std::optional<std::string> password;
    std::optional<std::vector<std::uint8_t>> keyfile;

    UnlockKey() = default;
    UnlockKey(std::optional<std::string> pw, std::optional<std::vector<std::uint8_t>> key_file)
        : password(std::move(pw)), keyfile(std::move(key_file)) {}
    static UnlockKey from_password(std::string pw) { return UnlockKey(std::move(pw), {}); }

    UnlockKey(const UnlockKey&) = default;
    UnlockKey& operator=(const UnlockKey& other);
    UnlockKey(UnlockKey&& other) noexcept;
    UnlockKey& operator=(UnlockKey&& other) noexcept;
    ~UnlockKey();

    // The container's composite key: EmptyKey with neither part; Open when the key file
    // content cannot be used.
    Result<format::CompositeKey> build() const;

private:
    void wipe() noexcept;
};

// Decrypts and maps a whole KDBX file (KDBX 3.x or 4.x). now fills times the file lacks and the
// metadata's created/modified.
Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now);
Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key);
// With a session's key cache (none: as above): a file whose key it holds opens without a
// key derivation, and a derived key is kept.
Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now, const format::KeyCache* cache);
// As above; `cancel`, set from any thread, stops the key derivation within a moment and the open
// fails as Cancelled (nothing of the derivation is left in memory).
Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now, const format::KeyCache* cache,
                               const std::atomic<bool>* cancel);

// The whole KDBX 4.0 file for the vault (AES-256, GZip, ChaCha20; key derivation from
// kdbx_config). Fresh seeds on every call.
Result<std::vector<std::uint8_t>> save_bytes(const core::Vault& vault, const UnlockKey& key);

// A save in two steps, so that a caller sharing the vault holds its lock only for the first:
// the container's records taken from the vault (no key derivation), then their encoding (key
// derivation, compression, encryption), which needs the vault no longer. The records are wiped
// when the input is released.
class SaveInput {
public:
    explicit SaveInput(const core::Vault& vault);
    ~SaveInput();
    SaveInput(SaveInput&& other) noexcept;
    SaveInput& operator=(SaveInput&&) = delete;
    SaveInput(const SaveInput&) = delete;
    SaveInput& operator=(const SaveInput&) = delete;

    // The file, as save_bytes writes it; with a session's key cache, the key prepared ahead of
    // time (with its own fresh seed) when there is one.
    Result<std::vector<std::uint8_t>> encode(const UnlockKey& key,
                                             const format::KeyCache* cache = nullptr) const;
    format::KdfSettings kdf() const { return m_db.config.kdf; }

private:
    format::Database m_db;
};

Result<core::Vault> open_file(const std::filesystem::path& path, const UnlockKey& key);

// save_bytes, then an atomic replacement of the file at path: the target is either the old file
// or the complete new one, keeps the old file's permissions (0600 when new), and no temporary
// file stays behind on failure. A path that is a symbolic link is written through to the file it
// names; the link stays.
Result<void> save_file(const core::Vault& vault, const std::filesystem::path& path,
                       const UnlockKey& key);

// Key derivation used when no settings are stored: Argon2id, 10 passes, 64 MiB, 4 lanes, 0x13.
format::KdfSettings default_kdf();
// The key derivation written for a vault's stored settings.
format::KdfSettings choose_kdf(const std::optional<core::KdbxConfig>& config);
// The settings recorded in a vault after an open.
core::KdbxConfig config_from_kdf(const format::KdfSettings& kdf);

}  // namespace tessarn::kdbx
