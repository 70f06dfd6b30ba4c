#pragma once
// Reading and writing KDBX files: KDBX 3.0/3.1 and 4.0/4.1 on reading, KDBX 4.0 on writing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessarn/base/result.h"
#include "tessarn/kdbx/format/database.h"
#include "tessarn/kdbx/format/key_cache.h"

namespace tessarn::kdbx::format {

struct FormatError {
    enum class Kind {
        IncorrectKey,  // the key does not open the file (HMAC / header hash / first bytes check)
        Corrupt,       // anything else: damaged, truncated, unsupported, too costly to open
        KeyFile,       // the key file content cannot be used
        Cancelled,     // the key derivation was stopped (ReadLimits::cancel)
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

// A Binary element of an entry outside history: its Key (trimmed) and its Ref number.
struct EntryBinaryRef {
    std::string name;
    std::uint64_t ref = 0;
    bool operator==(const EntryBinaryRef&) const = default;
};
// By entry UUID, in document order; entries without a valid UUID are left out, and a later entry
// with the same UUID replaces an earlier one.
using EntryBinaryRefs = std::map<Uuid, std::vector<EntryBinaryRef>>;

// A Ref attribute's value as a reference number: whitespace trimmed at both ends, one leading
// "+" allowed; none for anything else or a number beyond 64 bits.
std::optional<std::uint64_t> parse_binary_ref(std::string_view value);

struct Opened {
    Database database;
    // The entries' Binary references, gathered while the document was read (the records keep
    // them too, but not the document order across groups or entries without a valid UUID).
    EntryBinaryRefs binary_refs;
};

// Bounds that protect a read from hostile files; a file asking for more is refused with a
// Corrupt error. Key-derivation settings are checked before any derivation: the bounds lie above
// what KeePass clients offer (their defaults use 1 to 64 MiB; a five-second setting on a fast
// machine stays below them). Argon2's time grows with memory x passes divided by the lanes
// that really run at once (no more than the machine's threads), so that is what is bounded.
// Everything a read decompresses and builds (payload, compressed binaries, parsed records) is
// charged to one running total: budget_per_input_byte times the input's size, at least
// budget_floor, at most max_payload. write_database refuses settings beyond the defaults, so
// every file it writes opens again.
struct ReadLimits {
    std::uint64_t max_argon2_memory = std::uint64_t{2} << 30;  // bytes
    std::uint32_t max_argon2_parallelism = 256;
    // memory x passes, bytes, per lane that runs at once: a lane does 1 GiB in about a second
    std::uint64_t max_argon2_work = std::uint64_t{8} << 30;
    // lanes counted as running at once, at most; fewer where the machine has fewer threads
    // (more lanes on one machine share its memory bandwidth)
    std::uint32_t argon2_threads = 4;
    std::uint64_t max_aes_rounds = 300'000'000;
    std::uint64_t max_payload = std::uint64_t{1} << 30;    // bytes, whatever the input's size
    std::uint64_t budget_floor = std::uint64_t{64} << 20;  // bytes
    std::uint64_t budget_per_input_byte = 128;
    std::uint32_t max_depth = 256;  // nesting of groups
    // One tag with its attributes, comment or processing instruction of the XML document (a
    // real vault's are well under a kilobyte; element text has no such bound).
    std::uint32_t max_xml_markup = 1u << 20;  // bytes
    // Set from any thread, it stops the key derivation within a few hundred Argon2 blocks per
    // lane (AES-KDF: 65,536 rounds); the read then fails as Cancelled, its memory wiped and freed.
    const std::atomic<bool>* cancel = nullptr;
    // Argon2 blocks (1 KiB each) the derivation has computed, counted as it goes; for tests.
    std::atomic<std::uint64_t>* derived_blocks = nullptr;
    // Bytes of the encrypted payload decrypted so far; for tests (a refused read stops early).
    std::atomic<std::uint64_t>* decrypted_bytes = nullptr;
};

// What reading an XML document asked of the XML parser: the pieces it was handed and the bytes
// it scanned, counting the unfinished markup it scans again with the next piece.
struct XmlScanWork {
    std::uint64_t pieces = 0;
    std::uint64_t scanned = 0;
};

// Takes each entry outside history as soon as it is read, with the number of its group (groups
// counted in document order from the root, 0, as EntrySource numbers them). The entry is not
// kept in the records: the taker moves out what it keeps; the rest is wiped once it returns.
using EntrySink = std::function<void(std::size_t group, Entry&& entry)>;

// Decrypts and parses a whole file held in memory.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key);
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits);
// With a session's key cache: a key it holds is not derived again; a derived one is kept.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits, const KeyCache* cache);
// The same, handing the entries to `entries` as they are read instead of keeping them in the
// records (the groups' entry lists stay empty).
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits, const KeyCache* cache,
                                   const EntrySink& entries);

// Only the decrypted XML document of a file (its protected values still encrypted, as stored).
FormatResult<std::string> read_xml(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits = {});

// Parses a decrypted, decompressed KDBX 4 payload: the inner header, then the XML document; for
// tests and fuzzing.
FormatResult<Database> parse_payload(std::span<const std::uint8_t> payload,
                                     const ReadLimits& limits = {});

// Parses a decrypted XML document on its own. Protected values are decrypted with the inner
// stream given (kind and the key as stored in the header); for tests and fuzzing.
FormatResult<Database> parse_xml(std::string_view xml, InnerStream stream,
                                 std::span<const std::uint8_t> stream_key,
                                 const ReadLimits& limits = {});
// The same, also telling what the XML parser was asked to scan; for tests and benchmarks.
FormatResult<Database> parse_xml(std::string_view xml, InnerStream stream,
                                 std::span<const std::uint8_t> stream_key, const ReadLimits& limits,
                                 XmlScanWork& work);

// Overwrites the values the records hold (field and custom-data values, attachments, history
// versions), including the bytes a moved-from short text keeps, before the records are released.
void wipe_values(Database& database) noexcept;
void wipe_values(Entry& entry) noexcept;

// Writes a KDBX 4.0 file with database.config (fresh seeds and IVs on every call). Only cipher,
// compression, inner stream (None is written as ChaCha20, so protected values stay protected),
// KDF and public custom data of the config are used.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key);
// With a session's key cache: uses the key prepared for these settings (its fresh seed) when
// there is one, keeps the written file's key, and starts preparing the next save's key.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache);
// Refusing what a read under `limits` would refuse (the others write for the default limits): a
// vault is saved exactly when the file written opens again.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache, const ReadLimits& limits);
// The entries of the group numbered `group` (groups counted in document order from the root, 0),
// handed one at a time to `write` while the document is written: a writer that builds each
// record just before it is written and drops it right after never holds them all.
using EntrySource =
    std::function<void(std::size_t group, const std::function<void(const Entry&)>& write)>;
// The same file for `database`, whose groups' entries come from `entries` (after each group's
// own entries, if it has any).
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache, const ReadLimits& limits,
                                   const EntrySource& entries);

// The XML document write_database would encrypt, with its protected values encrypted by the
// inner stream given; for tests and fuzzing.
FormatResult<std::string> write_xml(const Database& database, InnerStream stream,
                                    std::span<const std::uint8_t> stream_key);

}  // namespace tessarn::kdbx::format
