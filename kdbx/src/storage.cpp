// Opening and saving vaults over the KDBX container.
#include "tessarn/kdbx/storage.h"

#include <botan/mem_ops.h>

#include "tessarn/kdbx/mapping.h"
#include "wipe.h"

namespace tessarn::kdbx {

// ---- Errors ----

KdbxError KdbxError::io(std::error_code code, std::string text) {
    KdbxError error(Kind::Io, text.empty() ? code.message() : std::move(text));
    error.m_code = code;
    return error;
}

std::string KdbxError::message() const {
    switch (m_kind) {
        case Kind::Io: return "io error: " + m_detail;
        case Kind::IncorrectKey: return "incorrect password or key file";
        case Kind::Open: return "failed to open KDBX: " + m_detail;
        case Kind::Save: return "failed to save KDBX: " + m_detail;
        case Kind::EmptyKey: return "empty key (need at least password or keyfile)";
        case Kind::Cancelled: return "key derivation cancelled";
    }
    return {};
}

// ---- Unlock key ----

void UnlockKey::wipe() noexcept {
    if (password) scrub(*password);
    if (keyfile) scrub(*keyfile);
}

UnlockKey::~UnlockKey() { wipe(); }

UnlockKey& UnlockKey::operator=(const UnlockKey& other) {
    if (this != &other) {
        wipe();
        password = other.password;
        keyfile = other.keyfile;
    }
    return *this;
}

UnlockKey::UnlockKey(UnlockKey&& other) noexcept
    : password(std::move(other.password)), keyfile(std::move(other.keyfile)) {
    // A short password moved out of its inline buffer leaves a copy behind.
    other.wipe();
    other.password.reset();
    other.keyfile.reset();
}

UnlockKey& UnlockKey::operator=(UnlockKey&& other) noexcept {
    if (this != &other) {
        wipe();
        password = std::move(other.password);
        keyfile = std::move(other.keyfile);
        other.wipe();
        other.password.reset();
        other.keyfile.reset();
    }
    return *this;
}

Result<format::CompositeKey> UnlockKey::build() const {
    if (!password && !keyfile) return tl::make_unexpected(KdbxError::empty_key());
    format::CompositeKey key;
    if (password) key.add_password(*password);
    if (keyfile) {
        auto added = key.add_key_file(*keyfile);
        if (!added) return tl::make_unexpected(KdbxError::open(added.error().message));
    }
    return key;
}

// ---- Key derivation ----

format::KdfSettings default_kdf() {
    format::KdfSettings kdf;
    kdf.kind = format::KdfKind::Argon2id;
    kdf.iterations = 10;
    kdf.memory = 64ull * 1024 * 1024;
    kdf.parallelism = 4;
    kdf.version = 0x13;
    return kdf;
}

format::KdfSettings choose_kdf(const std::optional<core::KdbxConfig>& config) {
    if (!config) return default_kdf();
    const core::KdbxConfig& c = *config;
    // The settings other libraries fall back to when a file names none: upgrade them.
    if (c.kdf == core::KdfVariant::Argon2d && c.iterations == 50 && c.memory == 1024 * 1024 &&
        c.parallelism == 4 && c.version == 0x13)
        return default_kdf();
    format::KdfSettings kdf;
    if (c.kdf == core::KdfVariant::AesKdf) {
        kdf.kind = format::KdfKind::AesKdf;
        kdf.iterations = c.iterations;
        kdf.memory = 0;
        kdf.parallelism = 0;
        kdf.version = 0;
        return kdf;
    }
    kdf.kind =
        c.kdf == core::KdfVariant::Argon2d ? format::KdfKind::Argon2d : format::KdfKind::Argon2id;
    kdf.iterations = c.iterations;
    kdf.memory = c.memory;
    kdf.parallelism = c.parallelism;
    kdf.version = c.version == 0x10 ? 0x10 : 0x13;
    return kdf;
}

core::KdbxConfig config_from_kdf(const format::KdfSettings& kdf) {
    core::KdbxConfig config;
    switch (kdf.kind) {
        case format::KdfKind::AesKdf:
            config.kdf = core::KdfVariant::AesKdf;
            config.iterations = kdf.iterations;
            return config;
        case format::KdfKind::Argon2d: config.kdf = core::KdfVariant::Argon2d; break;
        case format::KdfKind::Argon2id: config.kdf = core::KdfVariant::Argon2id; break;
    }
    config.iterations = kdf.iterations;
    config.memory = kdf.memory;
    config.parallelism = kdf.parallelism;
    config.version = kdf.version;
    return config;
}

// ---- Open and save ----

Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now) {
    return open_bytes(file, key, now, nullptr);
}

Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now, const format::KeyCache* cache) {
    return open_bytes(file, key, now, cache, nullptr);
}

Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key,
                               core::Time now, const format::KeyCache* cache,
                               const std::atomic<bool>* cancel) {
    Result<format::CompositeKey> composite = key.build();
    if (!composite) return tl::make_unexpected(std::move(composite.error()));

    format::ReadLimits limits;
    limits.cancel = cancel;
    // The entries are mapped as they are read: the records of the whole tree are never held.
    OpenedEntries entries(now);
    format::FormatResult<format::Opened> opened =
        format::read_database(file, *composite, limits, cache, entries.sink());
    if (!opened) {
        if (opened.error().kind == format::FormatError::Kind::IncorrectKey)
            return tl::make_unexpected(KdbxError::incorrect_key());
        if (opened.error().kind == format::FormatError::Kind::Cancelled)
            return tl::make_unexpected(KdbxError::cancelled());
        return tl::make_unexpected(KdbxError::open(std::move(opened.error().message)));
    }
    // The container gathered the entries' Binary references while it read the document: the key
    // is derived and the document read once. The mapping moves the texts out; what the records
    // still hold (short texts leave their bytes behind) is wiped before they are released.
    Result<core::Vault> vault =
        vault_from_database(std::move(opened->database), opened->binary_refs, entries, now);
    format::wipe_values(opened->database);
    return vault;
}

Result<core::Vault> open_bytes(std::span<const std::uint8_t> file, const UnlockKey& key) {
    return open_bytes(file, key, core::Time::now());
}

Result<std::vector<std::uint8_t>> save_bytes(const core::Vault& vault, const UnlockKey& key) {
    Result<format::CompositeKey> composite = key.build();
    if (!composite) return tl::make_unexpected(std::move(composite.error()));
    // The vault stays as it is during the call: each entry's records are built just before they
    // are written, so the records of the whole vault are never held beside it.
    // Not const: writing through its source moves its attachment pool along.
    StreamedRecords records(vault);
    format::FormatResult<format::Bytes> written = format::write_database(
        records.database(), *composite, nullptr, format::ReadLimits{}, records.source());
    if (!written) return tl::make_unexpected(KdbxError::save(std::move(written.error().message)));
    return std::move(*written);
}

SaveInput::SaveInput(const core::Vault& vault) : m_db(database_from_vault(vault)) {}

SaveInput::~SaveInput() { wipe_database(m_db); }

SaveInput::SaveInput(SaveInput&& other) noexcept : m_db(std::move(other.m_db)) {
    wipe_database(other.m_db);  // short texts stay behind in moved-from strings
}

Result<std::vector<std::uint8_t>> SaveInput::encode(const UnlockKey& key,
                                                    const format::KeyCache* cache) const {
    Result<format::CompositeKey> composite = key.build();
    if (!composite) return tl::make_unexpected(std::move(composite.error()));
    format::FormatResult<format::Bytes> written = format::write_database(m_db, *composite, cache);
    if (!written) return tl::make_unexpected(KdbxError::save(std::move(written.error().message)));
    return std::move(*written);
}

}  // namespace tessarn::kdbx
