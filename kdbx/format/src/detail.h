#pragma once
// Internal pieces of the KDBX container: byte helpers, primitives, the outer header and the XML
// document. Nothing here is part of the public interface.
#include <botan/mem_ops.h>
#include <botan/secmem.h>

#include <algorithm>
#include <atomic>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessarn/kdbx/format/container.h"
#include "tessarn/kdbx/format/key_cache.h"
#include "tessarn/kdbx/format/wipe.h"

namespace Botan {
class Cipher_Mode;
class StreamCipher;
}  // namespace Botan

namespace tessarn::kdbx::format::detail {

using SecureBytes = Botan::secure_vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline Unexpected<FormatError> corrupt(std::string message) {
    return fail(FormatError{FormatError::Kind::Corrupt, std::move(message)});
}
inline Unexpected<FormatError> incorrect_key() {
    return fail(FormatError{FormatError::Kind::IncorrectKey, "incorrect password or key file"});
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) |
           (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
template <class Buffer>
void put_u8(Buffer& out, std::uint8_t v) {
    out.push_back(static_cast<typename Buffer::value_type>(v));
}
template <class Buffer>
void put_u16(Buffer& out, std::uint16_t v) {
    put_u8(out, static_cast<std::uint8_t>(v & 0xff));
    put_u8(out, static_cast<std::uint8_t>(v >> 8));
}
template <class Buffer>
void put_u32(Buffer& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) put_u8(out, static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
template <class Buffer>
void put_u64(Buffer& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) put_u8(out, static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
template <class Buffer>
void put_bytes(Buffer& out, ByteSpan bytes) {
    out.insert(out.end(), reinterpret_cast<const typename Buffer::value_type*>(bytes.data()),
               reinterpret_cast<const typename Buffer::value_type*>(bytes.data() + bytes.size()));
}

// A bounds-checked cursor over untrusted bytes: every read checks what is left first.
class Cursor {
public:
    explicit Cursor(ByteSpan data) : m_data(data) {}
    std::size_t remaining() const { return m_data.size() - m_pos; }
    std::size_t position() const { return m_pos; }
    bool u8(std::uint8_t& v) {
        if (remaining() < 1) return false;
        v = m_data[m_pos++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (remaining() < 2) return false;
        v = load_u16(m_data.data() + m_pos);
        m_pos += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (remaining() < 4) return false;
        v = load_u32(m_data.data() + m_pos);
        m_pos += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (remaining() < 8) return false;
        v = load_u64(m_data.data() + m_pos);
        m_pos += 8;
        return true;
    }
    bool bytes(std::size_t n, ByteSpan& out) {
        if (remaining() < n) return false;
        out = m_data.subspan(m_pos, n);
        m_pos += n;
        return true;
    }

private:
    ByteSpan m_data;
    std::size_t m_pos = 0;
};

// ---- primitives (crypto.cpp) ----

SecureBytes sha256(ByteSpan data);
SecureBytes sha256(ByteSpan a, ByteSpan b);
SecureBytes sha512(ByteSpan a, ByteSpan b, ByteSpan c);
SecureBytes hmac_sha256(ByteSpan key, ByteSpan data);
void random_bytes(std::uint8_t* out, std::size_t n);
// Constant-time comparison of two equally long byte strings.
bool same_bytes(ByteSpan a, ByteSpan b);

struct KdfParameters {
    KdfSettings settings;
    Uuid uuid{};       // the file's KDF UUID (AES-KDF has two in use)
    Bytes seed;        // AES-KDF seed or Argon2 salt
    Bytes secret;      // Argon2 K
    Bytes associated;  // Argon2 A
};

inline Unexpected<FormatError> cancelled() {
    return fail(FormatError{FormatError::Kind::Cancelled, "key derivation cancelled"});
}

FormatResult<void> check_kdf(const KdfParameters& kdf, const ReadLimits& limits);
// The Argon2 lanes of a derivation that run at once, as the bounds count them: segments of
// fewer than kArgon2ThreadedSegment blocks run on one thread.
inline constexpr std::uint32_t kArgon2ThreadedSegment = 64;
// The bound counts a segment as at least this many blocks of work.
inline constexpr std::uint64_t kArgon2LeastSegment = 16;
std::uint32_t argon2_threads(const KdfSettings& settings, const ReadLimits& limits);
// Blocks of one Argon2 segment (argon2_kdf.cpp).
std::uint32_t argon2_segment_blocks(std::uint32_t memory_kib, std::uint32_t lanes);

// A derivation that can be stopped, and whose progress is counted in Argon2 blocks.
struct Derivation {
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::uint64_t>* progress = nullptr;
};
// Marks the derivations of this thread, while it lives, as keys prepared ahead.
struct PreparingKeys {
    PreparingKeys() noexcept;
    ~PreparingKeys();
    PreparingKeys(const PreparingKeys&) = delete;
    PreparingKeys& operator=(const PreparingKeys&) = delete;
};
// The transformed key from the composite key's raw 32 bytes.
FormatResult<SecureBytes> transform_key(const KdfParameters& kdf, ByteSpan composite,
                                        const Derivation& control = {});

// The session's key cache (key_cache.cpp); every function takes no cache as "none".
std::optional<SecureBytes> cached_key(const KeyCache* cache, const KdfParameters& kdf,
                                      ByteSpan composite);
// `written`: a save wrote with this key (its seed drawn by this process); later saves with the
// same settings and composite key write with it again.
void remember_key(const KeyCache* cache, const KdfParameters& kdf, ByteSpan composite,
                  const SecureBytes& transformed, bool written = false);
struct PreparedKey {
    KdfParameters kdf;  // with its seed
    SecureBytes transformed;
};
// The key of the earlier saves with these settings and this composite key; else the key
// prepared for them (with a fresh seed), waiting for it when its derivation is under way, taken
// once.
std::optional<PreparedKey> take_prepared(const KeyCache* cache, const KdfSettings& settings,
                                         ByteSpan composite);
// Starts deriving keys for the next saves with fresh seeds in the background, until `wanted`
// are prepared or under way for these settings and this key; none while a key the saves wrote
// with serves them.
void prepare_key(const KeyCache* cache, const KdfSettings& settings, ByteSpan composite,
                 std::size_t wanted);
// A cached key, else a derivation whose key is then kept.
FormatResult<SecureBytes> transform_key_cached(const KdfParameters& kdf, ByteSpan composite,
                                               const KeyCache* cache,
                                               const Derivation& control = {});

// Outer cipher over whole payloads (CBC with PKCS#7 padding for the block ciphers).
std::size_t cipher_iv_size(Cipher cipher);
// Decrypts without removing padding; the caller checks the start of the plaintext first.
FormatResult<SecureBytes> decrypt_payload(Cipher cipher, ByteSpan key, ByteSpan iv, ByteSpan data);
// Removes PKCS#7 padding for the block ciphers.
FormatResult<void> strip_padding(Cipher cipher, SecureBytes& data);

// Encrypts a payload in place, piece after piece, as one message: every piece but the last a
// whole number of cipher blocks, the last one padded (`padded_size`) by the caller.
class PayloadEncryptor {
public:
    PayloadEncryptor(Cipher cipher, ByteSpan key, ByteSpan iv);
    ~PayloadEncryptor();
    PayloadEncryptor(const PayloadEncryptor&) = delete;
    PayloadEncryptor& operator=(const PayloadEncryptor&) = delete;
    void process(std::uint8_t* data, std::size_t size);
    // The size of a payload of `size` bytes once padded: PKCS#7 for the block ciphers.
    static std::size_t padded_size(Cipher cipher, std::size_t size);

private:
    std::unique_ptr<Botan::Cipher_Mode> m_mode;
    std::unique_ptr<Botan::StreamCipher> m_stream;
};

// The inner stream that protects values in the XML document.
class InnerCipher {
public:
    InnerCipher();
    ~InnerCipher();
    InnerCipher(InnerCipher&&) noexcept;
    InnerCipher& operator=(InnerCipher&&) noexcept;
    static FormatResult<InnerCipher> create(InnerStream kind, ByteSpan key);
    void apply(std::uint8_t* data, std::size_t n);

private:
    std::unique_ptr<Botan::StreamCipher> m_cipher;
};

// ---- bounds and plaintext buffers (limits.cpp) ----

// The running total of what one read decompresses and builds: every decompressed byte and every
// parsed record is charged here, so a small hostile file cannot make a read large.
// Charged from two threads when decompression runs beside the parser.
class Budget {
public:
    explicit Budget(std::uint64_t limit) : m_limit(limit) {}
    FormatResult<void> charge(std::uint64_t n);
    std::uint64_t remaining() const { return m_limit - m_used.load(std::memory_order_relaxed); }

private:
    std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_used{0};
};

// The budget of a read whose input (file or document) has this many bytes.
std::uint64_t read_budget(const ReadLimits& limits, std::uint64_t input_size);

// Allocation for buffers that hold plaintext (zlib's, the XML reader's): wiped when freed.
void* wiping_malloc(std::size_t n);
void* wiping_realloc(void* p, std::size_t n);
void wiping_free(void* p);

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = wiping_malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { wiping_free(p); }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

// Appends decrypted bytes to a buffer that grows with them: the old block is wiped before it is
// freed, where a plain insert would leave a copy of everything so far at each reallocation.
template <class Buffer>
void append_wiped(Buffer& to, ByteSpan data) {
    if (data.empty()) return;
    if (to.capacity() - to.size() < data.size()) {
        Buffer grown;
        grown.reserve(std::max(to.size() + data.size(), to.capacity() * 2));
        grown.insert(grown.end(), to.begin(), to.end());
        to.resize(to.capacity());
        Botan::secure_scrub_memory(to.data(), to.size());
        to.swap(grown);
    }
    const auto* p = reinterpret_cast<const typename Buffer::value_type*>(data.data());
    to.insert(to.end(), p, p + data.size());
}

// Receives a payload piece by piece.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual FormatResult<void> write(ByteSpan data) = 0;
    virtual FormatResult<void> finish() = 0;
};

// Inflates a gzip stream into `next`, charging every byte it produces.
class GzipReader final : public ByteSink {
public:
    GzipReader(Budget& budget, ByteSink& next);
    ~GzipReader() override;
    FormatResult<void> write(ByteSpan data) override;
    FormatResult<void> finish() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// A whole gzip stream at once (compressed binaries), charged to the budget.
FormatResult<SecureBytes> gzip_decompress(ByteSpan data, Budget& budget);
SecureBytes gzip_compress(ByteSpan data);

// Plaintext in a block that is not cleared when allocated (only the pages written are touched)
// and whose written bytes are wiped when it is released.
class PlainBlock {
public:
    PlainBlock() = default;
    PlainBlock(PlainBlock&& other) noexcept;
    PlainBlock& operator=(PlainBlock&&) = delete;
    PlainBlock(const PlainBlock&) = delete;
    PlainBlock& operator=(const PlainBlock&) = delete;
    ~PlainBlock();
    void reserve(std::size_t capacity);
    void append(ByteSpan bytes);
    void grow(std::size_t written) { m_size += written; }  // bytes written at data() + size()
    // Wipes and frees the bytes now; the block is empty afterwards.
    void release() noexcept { PlainBlock gone(std::move(*this)); }
    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// The same gzip member in the pieces it was compressed in (the header in the first, the trailer
// in the last), for a writer that copies them into the file once.
std::vector<PlainBlock> gzip_compress_pieces(ByteSpan data);

// The same gzip member for a document handed over piece by piece as it is written: each piece is
// deflated on a thread of its own (primed with the 32 KiB before it) while the next one is
// written, and its plaintext is wiped and released once compressed, so that the whole document
// is never held at once. At most as many pieces as there are processors are in flight.
class GzipPieceWriter {
public:
    GzipPieceWriter();
    GzipPieceWriter(const GzipPieceWriter&) = delete;
    GzipPieceWriter& operator=(const GzipPieceWriter&) = delete;
    ~GzipPieceWriter();
    // Takes the bytes of `piece` (left empty) as the next piece, not the last.
    void add(std::string& piece);
    // Takes `rest` (may be empty) as the last piece and returns the member's pieces in order.
    std::vector<PlainBlock> finish(std::string& rest);
    // The plaintext bytes handed over so far.
    std::uint64_t size() const { return m_size; }

private:
    struct Job;
    void start(std::string& piece, bool last);
    void wait_oldest();
    void wait_all() noexcept;

    std::vector<std::unique_ptr<Job>> m_jobs;  // in document order
    std::size_t m_waited = 0;                  // jobs before this one are done
    std::size_t m_in_flight_limit = 1;
    std::uint64_t m_size = 0;
    SecureBytes m_tail;  // the last 32 KiB handed over: the next piece's dictionary
};

std::string base64_encode(ByteSpan data);
// Appends the Base64 of `data` (with padding) to `out`, without a text of its own in between.
void append_base64(std::string& out, ByteSpan data);
// Standard Base64, white space ignored unless ignore_ws is false; false when malformed.
bool base64_decode(std::string_view text, SecureBytes& out, bool ignore_ws = true);
// Base64 in its plain form (whole groups of four, "=" only at the end, no white space) into out,
// which has room for text.size() / 4 * 3 bytes: the bytes written, or none when the text is not in
// that form (the general decoder then decides). A document holds tens of thousands of such
// values (times, UUIDs, protected values); the general decoder's per-call cost dominated them.
std::optional<std::size_t> decode_plain_base64(std::string_view text, std::uint8_t* out) noexcept;

// The raw 32-byte composite key (crypto.cpp).
FormatResult<SecureBytes> composite_bytes(const CompositeKey& key);

// ---- outer header (header.cpp) ----

struct OuterHeader {
    std::uint16_t major = 4;
    std::uint16_t minor = 0;
    Cipher cipher = Cipher::Aes256;
    Compression compression = Compression::GZip;
    Bytes master_seed;
    Bytes iv;
    KdfParameters kdf;
    Bytes public_custom_data;
    // KDBX 3 only
    Bytes protected_stream_key;
    Bytes stream_start_bytes;
    InnerStream inner_stream = InnerStream::None;
    std::size_t size = 0;  // bytes of the header, End field included
};

FormatResult<OuterHeader> parse_header(ByteSpan file, const ReadLimits& limits);
Bytes write_header(const OuterHeader& header);

// ---- XML document (xml_to_database.cpp / database_to_xml.cpp) ----

struct ParsedXml {
    Meta meta;
    Group root;
    std::vector<DeletedObject> deleted_objects;
    EntryBinaryRefs scan;
};

// The records of a document, whole or moved from (their short texts stay in the string objects).
inline void wipe_parsed(ParsedXml& parsed) noexcept {
    wipe_meta(parsed.meta);
    wipe_group(parsed.root);
}

// Builds the records while the document arrives piece by piece; nothing of the document is kept
// beyond the element being read, and its buffers are wiped when released.
class DocumentParser {
public:
    DocumentParser(Budget& budget, const ReadLimits& limits);
    ~DocumentParser();
    DocumentParser(const DocumentParser&) = delete;
    DocumentParser& operator=(const DocumentParser&) = delete;
    // The inner stream, set before the first protected value arrives.
    void set_inner(InnerCipher inner);
    // Where the entries outside history go as they are read (none: into the records); set before
    // the first piece is fed.
    void set_sink(const EntrySink* sink);
    FormatResult<void> feed(const char* data, std::size_t n);
    FormatResult<ParsedXml> finish();
    const XmlScanWork& work() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

// Appends the document for `database` to `out`; protected values go through `inner`. Returns what
// a reader charges its budget for the records it builds from that document, beyond the
// document's own bytes.
std::uint64_t write_document(const Database& database, InnerCipher& inner, std::string& out);
// The same, handing `out` to `flush` whenever it holds `piece` bytes or more (between elements);
// `flush` takes what it wants of `out`.
std::uint64_t write_document(const Database& database, InnerCipher& inner, std::string& out,
                             std::size_t piece, const std::function<void(std::string&)>& flush,
                             const EntrySource* entries = nullptr);

}  // namespace tessarn::kdbx::format::detail
