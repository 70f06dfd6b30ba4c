#pragma once
// Reading and writing KDBX files: KDBX 3.0/3.1 and 4.0/4.1 on reading, KDBX 4.0 on writing.
#include <memory>
#include <span>
#include <string>

#include "tessarn/core/result.h"
#include "tessarn/kdbx/format/database.h"

namespace tessarn::kdbx::format {

struct FormatError {
    enum class Kind {
        IncorrectKey,  // the key does not open the file (HMAC / header hash / first bytes check)
        Corrupt,       // anything else: damaged, truncated, unsupported, too costly to open
        KeyFile,       // the key file content cannot be used
    };
    Kind kind = Kind::Corrupt;
    std::string message;
};

template <class T>
using FormatResult = Expected<T, FormatError>;

// The composite key: SHA-256 over the password's SHA-256 (when present) and the key file's
// 32-byte key (when present). Zeroed when destroyed.
class CompositeKey {
public:
    CompositeKey();
    ~CompositeKey();
    CompositeKey(CompositeKey&&) noexcept;
    CompositeKey& operator=(CompositeKey&&) noexcept;
    CompositeKey(const CompositeKey&) = delete;
    CompositeKey& operator=(const CompositeKey&) = delete;

    // An empty password is a password.
    void add_password(std::string_view password);
    // XML key file v1.0 / v2.0 (hash checked), 32 raw bytes, 64 hex characters, or any other
    // file hashed with SHA-256.
    FormatResult<void> add_key_file(std::span<const std::uint8_t> content);
    bool empty() const;

    struct Impl;
    const Impl& impl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

struct Opened {
    Database database;
    // The decrypted XML document, from the same decryption as database.
    std::string xml;
};

// Decrypts and parses a whole file held in memory.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key);

// Writes a KDBX 4.0 file with database.config (fresh seeds and IVs on every call).
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key);

}  // namespace tessarn::kdbx::format
