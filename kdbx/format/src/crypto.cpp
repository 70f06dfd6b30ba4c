// Primitives of the container, on Botan 2, zlib and our own Argon2.

#include <botan/base64.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/stream_cipher.h>
#include <botan/system_rng.h>
#include <sched.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "argon2_kdf.h"
#include "detail.h"
#include "tessarn/base/base64.h"
#include "tessarn/kdbx/format/wipe.h"

namespace tessarn::kdbx::format::detail {

namespace {

SecureBytes hash_of(const char* name, std::initializer_list<ByteSpan> parts) {
    auto hash = Botan::HashFunction::create_or_throw(name);
    for (auto part : parts) hash->update(part.data(), part.size());
    return hash->final();
}

// The bool argument does not affect the result; any cipher other than Twofish gets AES-256, and
// both use CBC without padding, so padding is added and removed outside Botan.
const char* block_mode_name(Cipher cipher, bool) {
    return cipher == Cipher::Twofish ? "Twofish/CBC/NoPadding" : "AES-256/CBC/NoPadding";
}

}  // namespace

SecureBytes sha256(ByteSpan data) { return hash_of("SHA-256", {data}); }
SecureBytes sha256(ByteSpan a, ByteSpan b) { return hash_of("SHA-256", {a, b}); }
SecureBytes sha512(ByteSpan a, ByteSpan b, ByteSpan c) { return hash_of("SHA-512", {a, b, c}); }

SecureBytes hmac_sha256(ByteSpan key, ByteSpan data) {
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(key.data(), key.size());
    mac->update(data.data(), data.size());
    return mac->final();
}

void random_bytes(std::uint8_t* out, std::size_t n) { Botan::system_rng().randomize(out, n); }

// Unequal lengths return false at once; equal lengths are compared in constant time, so the time
// taken does not depend on where the bytes first differ.
bool same_bytes(ByteSpan a, ByteSpan b) {
    return a.size() == b.size() && Botan::constant_time_compare(a.data(), b.data(), a.size());
}

FormatResult<void> check_kdf(const KdfParameters& kdf, const ReadLimits& limits) {
    const auto& s = kdf.settings;
    if (s.kind == KdfKind::AesKdf) {
        // AES-KDF keys AES-256 with the seed, which needs exactly 32 bytes; only the round count
        // is checked against the limits.
        if (kdf.seed.size() != 32) return corrupt("AES-KDF seed must be 32 bytes");
        if (s.iterations > limits.max_aes_rounds)
            return corrupt("AES-KDF rounds " + std::to_string(s.iterations) +
                           " exceed the limit of " + std::to_string(limits.max_aes_rounds));
        return {};
    }
    // Only these two Argon2 version values are accepted; the same field is passed unchanged to the
    // Argon2 job in transform_key.
    if (s.version != 0x10 && s.version != 0x13)
        return corrupt("unsupported Argon2 version " + std::to_string(s.version));
    if (kdf.seed.size() < 8 || kdf.seed.size() > 1024)
        return corrupt("Argon2 salt length " + std::to_string(kdf.seed.size()) + " is invalid");
    if (kdf.secret.size() > 1024 || kdf.associated.size() > 1024)
        return corrupt("Argon2 secret or associated data too long");
    if (s.parallelism < 1 || s.parallelism > limits.max_argon2_parallelism)
        return corrupt("Argon2 parallelism " + std::to_string(s.parallelism) + " is outside 1.." +
                       std::to_string(limits.max_argon2_parallelism));
    if (s.iterations < 1 || s.iterations > 0xffffffffu)
        return corrupt("Argon2 iterations " + std::to_string(s.iterations) + " are invalid");
    // The memory is given in bytes but used in KiB blocks, so it must divide evenly; for example,
    // 64 MiB is 65536 blocks, and with parallelism 4 the floor of 8 blocks per lane needs at least
    // 32.
    if (s.memory % 1024 != 0) return corrupt("Argon2 memory must be a multiple of 1 KiB");
    if (s.memory / 1024 < 8ull * s.parallelism)
        return corrupt("Argon2 memory too small for its parallelism");
    if (s.memory > limits.max_argon2_memory)
        return corrupt("Argon2 memory of " + std::to_string(s.memory) +
                       " bytes exceeds the limit of " + std::to_string(limits.max_argon2_memory));
    // The work: every segment of every pass, a segment counted as at least kArgon2LeastSegment
    // blocks (what its set-up and the lanes' meeting after each slice cost), over the lanes that
    // run at once.
    const std::uint64_t at_once = argon2_threads(s, limits);
    const std::uint64_t segment = std::max<std::uint64_t>(
        argon2_segment_blocks(static_cast<std::uint32_t>(s.memory / 1024), s.parallelism),
        kArgon2LeastSegment);
    // Bytes processed per pass are segment blocks × 4 segments per lane × lanes × 1024, divided
    // over the lanes that run at once. For example, segment 8192, 2 lanes and 2 at once give
    // 33,554,432 per pass. Comparing iterations against max_work / per_pass avoids overflowing a
    // multiplication.
    const std::uint64_t per_pass = segment * 4 * s.parallelism * 1024 / at_once;
    if (s.iterations > limits.max_argon2_work / per_pass)
        return corrupt("Argon2 cost (memory x passes over " + std::to_string(at_once) +
                       (at_once == 1 ? " lane" : " lanes") + " at once) exceeds the limit");
    return {};
}

namespace {
// Counts every call to transform_key in the process; relaxed ordering suffices because it is only
// a tally read by key_derivations.
std::atomic<std::uint64_t> g_derivations{0};
thread_local std::uint64_t t_derivations = 0;
// Null means no observer; transform_key loads it once, as it returns.
std::atomic<DerivationObserver> g_observer{nullptr};
// Set only while a PreparingKeys object is alive on this thread, so the observer can tell prepared
// derivations from others.
thread_local bool t_preparing = false;
}  // namespace

PreparingKeys::PreparingKeys() noexcept { t_preparing = true; }
PreparingKeys::~PreparingKeys() { t_preparing = false; }

std::uint32_t argon2_threads(const KdfSettings& s, const ReadLimits& limits) {
    // hardware_concurrency may report 0, so the machine is counted as at least one thread.
    const std::uint32_t machine = std::max(1u, std::thread::hardware_concurrency());
    // Segments of a few blocks run on one thread (see argon2_kdf.cpp).
    if (argon2_segment_blocks(static_cast<std::uint32_t>(s.memory / 1024), s.parallelism) <
        kArgon2ThreadedSegment)
        return 1;
    // Threads are capped by the lanes, the configured limit and the machine; for example, 8 lanes,
    // limit 4 on 16 cores give 4.
    return std::max(1u, std::min({s.parallelism, limits.argon2_threads, machine}));
}

FormatResult<SecureBytes> transform_key(const KdfParameters& kdf, ByteSpan composite,
                                        const Derivation& control) {
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    // Both counters rise even when the derivation is later cancelled or fails.
    ++t_derivations;
    // The destructor of this local runs on every return path, including cancellation and errors,
    // and reports the elapsed milliseconds to the observer.
    struct Told {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Told() {
            if (const DerivationObserver observer = g_observer.load()) {
                observer(t_preparing, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
            }
        }
    } told;
    const auto& s = kdf.settings;
    if (s.kind == KdfKind::AesKdf) {
        auto aes = Botan::BlockCipher::create_or_throw("AES-256");
        aes->set_key(kdf.seed.data(), kdf.seed.size());
        // encrypt_n over two blocks reads and writes 32 bytes of this buffer, two independent
        // 16-byte AES blocks.
        SecureBytes block(composite.begin(), composite.end());
        // The two halves are independent chains; encrypting both per call keeps the pipeline busy.
        for (std::uint64_t done = 0; done < s.iterations;) {
            // Rounds run in batches of at most 65536, so progress and cancellation are seen
            // between batches; for example, 100000 rounds give batches of 65536 and 34464, and
            // progress rises by 2.
            const std::uint64_t n = std::min<std::uint64_t>(s.iterations - done, 65536);
            for (std::uint64_t i = 0; i < n; ++i) aes->encrypt_n(block.data(), block.data(), 2);
            done += n;
            if (control.progress) control.progress->fetch_add(1, std::memory_order_relaxed);
            if (control.cancel && control.cancel->load(std::memory_order_relaxed))
                return cancelled();
        }
        // The transformed key is the SHA-256 of both encrypted halves.
        return sha256(block);
    }
    SecureBytes out(32);
    Argon2Job job;
    // Any non-AES kind other than Argon2d is run as Argon2id.
    job.type = s.kind == KdfKind::Argon2d ? Argon2Type::Argon2d : Argon2Type::Argon2id;
    job.version = s.version;
    // These narrowing casts depend on check_kdf having bounded iterations to 32 bits and memory to
    // a KiB multiple beforehand.
    job.passes = static_cast<std::uint32_t>(s.iterations);
    job.memory_kib = static_cast<std::uint32_t>(s.memory / 1024);
    job.lanes = s.parallelism;
    // The thread count uses default-constructed limits, not those of the caller's check.
    job.threads = argon2_threads(s, ReadLimits{});
    job.password = composite;
    job.salt = kdf.seed;
    job.secret = kdf.secret;
    job.associated = kdf.associated;
    job.cancel = control.cancel;
    job.progress = control.progress;
    switch (argon2(job, out.data(), out.size())) {
        case Argon2Outcome::Done: return out;
        case Argon2Outcome::Cancelled: return cancelled();
        case Argon2Outcome::OutOfMemory: return corrupt("Argon2 failed: out of memory");
        case Argon2Outcome::Invalid: break;
    }
    return corrupt("Argon2 failed: invalid settings");
}

FormatResult<SecureBytes> transform_key_cached(const KdfParameters& kdf, ByteSpan composite,
                                               const KeyCache* cache, const Derivation& control) {
    // A cache hit skips derivation entirely, so it neither raises the counters nor notifies the
    // observer.
    if (auto known = cached_key(cache, kdf, composite)) return std::move(*known);
    auto derived = transform_key(kdf, composite, control);
    // Only successful results are remembered; a cancelled or failed derivation leaves the cache as
    // it was.
    if (derived) remember_key(cache, kdf, composite, *derived);
    return derived;
}

// ChaCha20 takes a 12-byte nonce; the CBC modes take one 16-byte block.
std::size_t cipher_iv_size(Cipher cipher) { return cipher == Cipher::ChaCha20 ? 12 : 16; }

FormatResult<SecureBytes> decrypt_payload(Cipher cipher, ByteSpan key, ByteSpan iv, ByteSpan data) {
    if (iv.size() != cipher_iv_size(cipher))
        return corrupt("encryption IV has the wrong length (" + std::to_string(iv.size()) + ")");
    SecureBytes out(data.begin(), data.end());
    if (cipher == Cipher::ChaCha20) {
        auto c = Botan::StreamCipher::create_or_throw("ChaCha(20)");
        c->set_key(key.data(), key.size());
        c->set_iv(iv.data(), iv.size());
        // ChaCha20 decrypts data of any length, including empty, in place.
        c->cipher1(out.data(), out.size());
        return out;
    }
    // CBC without padding needs at least one full block and whole blocks only; the padding stays
    // in the output for strip_padding.
    if (out.empty() || out.size() % 16 != 0)
        return corrupt("encrypted payload is not a whole number of cipher blocks");
    auto mode =
        Botan::Cipher_Mode::create_or_throw(block_mode_name(cipher, false), Botan::DECRYPTION);
    mode->set_key(key.data(), key.size());
    mode->start(iv.data(), iv.size());
    // finish decrypts the whole buffer in place, since the mode was started with the IV just
    // before.
    mode->finish(out);
    return out;
}

FormatResult<void> strip_padding(Cipher cipher, SecureBytes& data) {
    // The stream cipher adds no padding, so there is nothing to remove.
    if (cipher == Cipher::ChaCha20) return {};
    if (data.empty()) return corrupt("encrypted payload is empty");
    std::uint8_t pad = data.back();
    // The last byte gives the pad length 1..16; for example, a final 0x04 needs the last four
    // bytes all equal to 4 and shortens the data by 4.
    if (pad < 1 || pad > 16 || pad > data.size()) return corrupt("invalid cipher padding");
    for (std::size_t i = data.size() - pad; i < data.size(); ++i)
        if (data[i] != pad) return corrupt("invalid cipher padding");
    data.resize(data.size() - pad);
    return {};
}

// Exactly one of m_stream and m_mode is set, and process dispatches on which one it is.
PayloadEncryptor::PayloadEncryptor(Cipher cipher, ByteSpan key, ByteSpan iv) {
    if (cipher == Cipher::ChaCha20) {
        m_stream = Botan::StreamCipher::create_or_throw("ChaCha(20)");
        m_stream->set_key(key.data(), key.size());
        m_stream->set_iv(iv.data(), iv.size());
        return;
    }
    m_mode = Botan::Cipher_Mode::create_or_throw(block_mode_name(cipher, true), Botan::ENCRYPTION);
    m_mode->set_key(key.data(), key.size());
    // The CBC chain stays live across process calls, so the payload may be fed in several pieces,
    // in order.
    m_mode->start(iv.data(), iv.size());
}

PayloadEncryptor::~PayloadEncryptor() = default;

void PayloadEncryptor::process(std::uint8_t* data, std::size_t size) {
    if (m_stream) {
        m_stream->cipher1(data, size);
    } else {
        // Callers must pass whole 16-byte blocks here; finish is never called, so no trailing
        // partial block is handled.
        m_mode->process(data, size);  // whole blocks: the padding is already there
    }
}

std::size_t PayloadEncryptor::padded_size(Cipher cipher, std::size_t size) {
    // CBC always adds between 1 and 16 bytes: 30 gives 32, and 32 gives 48, a full padding block,
    // as strip_padding expects.
    return cipher == Cipher::ChaCha20 ? size : size + (16 - size % 16);
}

InnerCipher::InnerCipher() = default;
InnerCipher::~InnerCipher() = default;
InnerCipher::InnerCipher(InnerCipher&&) noexcept = default;
InnerCipher& InnerCipher::operator=(InnerCipher&&) noexcept = default;

FormatResult<InnerCipher> InnerCipher::create(InnerStream kind, ByteSpan key) {
    InnerCipher inner;
    // With no inner stream the object has no cipher, and apply leaves data unchanged.
    if (kind == InnerStream::None) return inner;
    if (key.empty()) return corrupt("inner stream key is empty");
    if (kind == InnerStream::Salsa20) {
        static constexpr std::uint8_t iv[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
        // Salsa20 is keyed with the SHA-256 of the given key and a fixed 8-byte IV.
        auto k = sha256(key);
        inner.m_cipher = Botan::StreamCipher::create_or_throw("Salsa20");
        inner.m_cipher->set_key(k.data(), k.size());
        inner.m_cipher->set_iv(iv, sizeof iv);
    } else {
        // ChaCha20 takes its key from the first 32 bytes of the SHA-512 and its nonce from the
        // following 12.
        auto h = hash_of("SHA-512", {key});
        inner.m_cipher = Botan::StreamCipher::create_or_throw("ChaCha(20)");
        inner.m_cipher->set_key(h.data(), 32);
        inner.m_cipher->set_iv(h.data() + 32, 12);
    }
    return inner;
}

void InnerCipher::apply(std::uint8_t* data, std::size_t n) {
    // The keystream continues across calls, so fields must be applied in the same order on reading
    // and writing.
    if (m_cipher && n > 0) m_cipher->cipher1(data, n);
}

namespace {

voidpf z_alloc(voidpf, uInt items, uInt size) {
    // Rejects requests whose product would overflow size_t, which zlib treats as failure to
    // allocate.
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    return wiping_malloc(static_cast<std::size_t>(items) * size);
}
void z_free(voidpf, voidpf p) { wiping_free(p); }

}  // namespace

struct GzipReader::Impl {
    Budget& budget;
    ByteSink& next;
    z_stream zs{};
    bool started = false;
    bool ended = false;
    // A fixed 64 KiB output window is reused for every inflate call; its contents go to the next
    // sink at once.
    SecureBytes out = SecureBytes(64 * 1024);

    Impl(Budget& b, ByteSink& n) : budget(b), next(n) {
        zs.zalloc = z_alloc;
        zs.zfree = z_free;
    }
    ~Impl() {
        // inflateEnd runs only if inflateInit2 succeeded, which write sets up lazily.
        if (started) inflateEnd(&zs);
    }
};

GzipReader::GzipReader(Budget& budget, ByteSink& next) : m(std::make_unique<Impl>(budget, next)) {}
GzipReader::~GzipReader() = default;

FormatResult<void> GzipReader::write(ByteSpan data) {
    if (!m->started) {
        // Window bits 15 plus 16 make zlib accept only a gzip wrapper around the deflate data.
        if (inflateInit2(&m->zs, 15 + 16) != Z_OK) return corrupt("cannot start decompression");
        m->started = true;
    }
    // Bytes after the end of the stream are ignored.
    while (!data.empty() && !m->ended) {
        // avail_in is an unsigned int, so input goes in at most 1 GiB at a time.
        const auto in_chunk = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
        m->zs.next_in = const_cast<Bytef*>(data.data());
        m->zs.avail_in = in_chunk;
        do {
            m->zs.next_out = m->out.data();
            m->zs.avail_out = static_cast<uInt>(m->out.size());
            const int rc = inflate(&m->zs, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible for now and is not treated as
            // damage.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return corrupt("compressed payload is damaged or truncated");
            const std::size_t produced = m->out.size() - m->zs.avail_out;
            // Every decompressed byte is charged to the budget before it is passed on, so an
            // oversized expansion stops here.
            if (auto ok = m->budget.charge(produced); !ok) return ok;
            if (produced > 0) {
                if (auto ok = m->next.write({m->out.data(), produced}); !ok) return ok;
            }
            if (rc == Z_STREAM_END) {
                m->ended = true;
                break;
            }
            // No output and no progress means zlib needs more input than this chunk holds, so
            // control returns to the caller.
            if (rc == Z_BUF_ERROR && produced == 0) break;
        } while (m->zs.avail_in > 0 || m->zs.avail_out == 0);
        // Skips only the bytes inflate consumed; unconsumed ones are fed again.
        data = data.subspan(in_chunk - m->zs.avail_in);
        // If nothing from this chunk was consumed, looping again would make no progress, so it
        // stops.
        if (!m->ended && m->zs.avail_in == in_chunk) break;
    }
    return {};
}

FormatResult<void> GzipReader::finish() {
    // A stream whose end marker and trailer never arrived is reported as truncated even if all
    // writes succeeded.
    if (!m->ended) return corrupt("compressed payload is damaged or truncated");
    return m->next.finish();
}

namespace {

class CollectSink final : public ByteSink {
public:
    explicit CollectSink(SecureBytes& out) : m_out(out) {}
    FormatResult<void> write(ByteSpan data) override {
        // Appends every chunk, so out ends up holding the whole decompressed stream.
        m_out.insert(m_out.end(), data.begin(), data.end());
        return {};
    }
    FormatResult<void> finish() override { return {}; }

private:
    SecureBytes& m_out;
};

}  // namespace

FormatResult<SecureBytes> gzip_decompress(ByteSpan data, Budget& budget) {
    SecureBytes out;
    CollectSink collect(out);
    GzipReader reader(budget, collect);
    // Input after the end of the gzip stream is ignored, and the budget still limits the output.
    if (auto ok = reader.write(data); !ok) return fail(ok.error());
    if (auto ok = reader.finish(); !ok) return fail(ok.error());
    return out;
}

namespace {

// Level 6 balances size and speed; the payload is encrypted afterwards, so it stays gzip.
constexpr int kLevel = 6;
// Deflate's window: a dictionary longer than this would not help.
constexpr std::size_t kWindow = 32 * 1024;
// Below this a document is compressed on the caller's thread alone.
constexpr std::size_t kSegment = 1024 * 1024;

// Raw deflate of one piece of the document into `out`, after what it holds. A piece after the
// first is primed with the 32 KiB before it, so it compresses as well as one stream would; all
// but the last end on a byte boundary (a sync flush), so that the pieces join into one stream.
// `spare` bytes stay free at the end (the gzip trailer).
void deflate_piece(ByteSpan data, ByteSpan dictionary, bool last, std::size_t spare,
                   PlainBlock& out) {
    z_stream zs{};
    zs.zalloc = z_alloc;
    zs.zfree = z_free;
    // Negative window bits produce raw deflate with no header, so the pieces can be placed inside
    // one hand-written gzip member.
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    struct End {
        z_stream& zs;
        // Frees the deflate state on every exit, including the throws below.
        ~End() { deflateEnd(&zs); }
    } end{zs};
    if (!dictionary.empty() &&
        deflateSetDictionary(&zs, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("compression failed");
    // Room for a document compressed about fourfold; the block doubles when the data compresses
    // worse. Sizing it for the worst case would have a process that wipes every block it frees
    // (the application's) touch pages deflate never reached.
    out.reserve(out.size() + std::max<std::size_t>(data.size() / 4, 64 * 1024) + spare);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc = Z_OK;
    do {
        // Doubling happens when fewer than spare plus 64 bytes are free, so deflate always has
        // some room and the spare bytes stay free.
        if (out.capacity() - out.size() < spare + 64) out.reserve(out.capacity() * 2);
        const std::size_t room = out.capacity() - out.size() - spare;
        zs.next_out = out.data() + out.size();
        // avail_out is 32 bits, so a larger room is offered in slices.
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT32_MAX));
        const uInt before = zs.avail_out;
        rc = deflate(&zs, flush);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw std::runtime_error("compression failed");
        // Records what deflate wrote, extending the block's size over those bytes.
        out.grow(before - zs.avail_out);
    } while (last ? rc != Z_STREAM_END : zs.avail_out == 0 || zs.avail_in > 0);
}

void put_le32(std::uint8_t* at, std::uint32_t v) {
    // Writes v least significant byte first, the byte order of the gzip trailer fields.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The gzip member zlib itself writes: no name, no time, operating system Unix.
constexpr std::uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// The processors this process may run on (a process pinned to two of eight gets two).
std::size_t usable_processors() {
    // An affinity failure or empty set falls back to hardware_concurrency, floored at one.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

PlainBlock::PlainBlock(PlainBlock&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

PlainBlock::~PlainBlock() {
    if (m_data == nullptr) return;
    // Only the written bytes are scrubbed; pages past m_size were never touched and are unmapped
    // as they are.
    Botan::secure_scrub_memory(m_data, m_size);
    munmap(m_data, m_capacity);
}

void PlainBlock::reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    // Pages of their own, not the allocator's: the pages beyond what is written are never
    // touched, and a released block gives its pages back at once (freed into an allocator's
    // arena they would stay with the process while the file is built beside them).
    void* mapped =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Anonymous mappings start zero-filled; failure is reported as bad_alloc, like an ordinary
    // allocation.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* grown = static_cast<std::uint8_t*>(mapped);
    if (m_size > 0) std::memcpy(grown, m_data, m_size);
    // Moving the old contents into a temporary lets its destructor scrub and unmap the old pages
    // when reserve returns.
    PlainBlock old(std::move(*this));
    m_data = grown;
    m_size = old.m_size;
    m_capacity = capacity;
}

void PlainBlock::append(ByteSpan bytes) {
    if (m_capacity - m_size < bytes.size())
        reserve(std::max(m_size + bytes.size(), 2 * m_capacity));
    if (!bytes.empty()) std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

std::vector<PlainBlock> gzip_compress_pieces(ByteSpan data) {
    // A big document is cut into pieces compressed at the same time, as one gzip member (what
    // every reader expects); the few bytes each cut costs are negligible.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t pieces =
        std::clamp<std::size_t>(data.size() / kSegment, 1, std::min<std::size_t>(cores, 4));
    std::vector<PlainBlock> parts(pieces);
    std::vector<std::uint32_t> crcs(pieces);
    const std::size_t step = data.size() / pieces;
    const auto piece_of = [&](std::size_t i) {
        const std::size_t from = i * step;
        // Every piece is step bytes except the last, which also takes the remainder of the
        // division.
        return data.subspan(from, i + 1 == pieces ? data.size() - from : step);
    };
    std::exception_ptr failed;
    std::mutex failed_lock;
    auto work = [&](std::size_t i) {
        try {
            const ByteSpan piece = piece_of(i);
            // The dictionary is up to 32 KiB just before the piece, shorter only near the start;
            // piece 0 gets none.
            const std::size_t from = i * step, before = std::min(from, kWindow);
            if (i == 0) parts[i].append(kGzipHeader);
            deflate_piece(piece, data.subspan(from - before, before), i + 1 == pieces,
                          i + 1 == pieces ? 8 : 0, parts[i]);
            crcs[i] = static_cast<std::uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), piece.data(), piece.size()));
        } catch (...) {
            std::lock_guard lock(failed_lock);
            failed = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < pieces; ++i)
        helpers.emplace_back([&work, i] {
            work(i);
            // Each helper scrubs its own stack before ending, since deflate worked on document
            // bytes there.
            scrub_stack();
        });
    // Piece 0 runs on the caller's thread while the helpers handle the rest.
    work(0);
    for (auto& t : helpers) t.join();
    // Threads are joined before rethrowing because the lambdas refer to locals of this function.
    if (failed) std::rethrow_exception(failed);

    std::uint32_t crc = crcs[0];
    for (std::size_t i = 1; i < pieces; ++i)
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, crcs[i], static_cast<z_off_t>(piece_of(i).size())));
    std::uint8_t trailer[8];
    put_le32(trailer, crc);
    // The size field holds the total length modulo 2^32.
    put_le32(trailer + 4, static_cast<std::uint32_t>(data.size()));
    parts.back().append(trailer);
    return parts;
}

struct GzipPieceWriter::Job {
    std::string input;
    std::size_t size = 0;
    SecureBytes dictionary;
    bool first = false, last = false;
    PlainBlock out;
    std::uint32_t crc = 0;
    std::exception_ptr failed;
    std::thread thread;

    // noexcept: every failure is kept in `failed` and rethrown by wait_oldest on the caller's
    // thread.
    void run() noexcept {
        try {
            const ByteSpan data(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
            if (first) out.append(kGzipHeader);
            deflate_piece(data, dictionary, last, last ? 8 : 0, out);
            crc = static_cast<std::uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
        } catch (...) {
            failed = std::current_exception();
        }
        // The document's plaintext goes as soon as it is compressed.
        Botan::secure_scrub_memory(input.data(), input.size());
        // Swapping with an empty string releases the scrubbed buffer.
        std::string().swap(input);
        Botan::secure_scrub_memory(dictionary.data(), dictionary.size());
    }
};

GzipPieceWriter::GzipPieceWriter()
    : m_in_flight_limit(std::clamp<std::size_t>(usable_processors(), 1, 4)) {}

// Threads refer to Job objects in m_jobs, so all must be joined before the vector is destroyed.
GzipPieceWriter::~GzipPieceWriter() { wait_all(); }

void GzipPieceWriter::wait_all() noexcept {
    for (auto& job : m_jobs)
        if (job->thread.joinable()) job->thread.join();
}

void GzipPieceWriter::wait_oldest() {
    // Jobs are joined in the order they were started, and m_waited counts how many have been.
    Job& job = *m_jobs[m_waited++];
    if (job.thread.joinable()) job.thread.join();
    if (job.failed) std::rethrow_exception(job.failed);
}

void GzipPieceWriter::start(std::string& piece, bool last) {
    while (m_jobs.size() - m_waited >= m_in_flight_limit) wait_oldest();
    auto job = std::make_unique<Job>();
    // Only the first job written writes the gzip header.
    job->first = m_jobs.empty();
    job->last = last;
    job->dictionary = m_tail;
    job->input = std::move(piece);
    // The caller's string is left empty whether or not it was moved out.
    piece = std::string();
    job->size = job->input.size();
    m_size += job->size;
    // The next piece's dictionary: the last 32 KiB of the document so far.
    const ByteSpan data(reinterpret_cast<const std::uint8_t*>(job->input.data()),
                        job->input.size());
    if (data.size() >= kWindow) {
        m_tail.assign(data.end() - kWindow, data.end());
    } else {
        // Short pieces extend the tail; for example, 30 KiB plus 10 KiB gives 40 KiB, trimmed to
        // the last 32.
        m_tail.insert(m_tail.end(), data.begin(), data.end());
        if (m_tail.size() > kWindow)
            m_tail.erase(m_tail.begin(),
                         m_tail.begin() + static_cast<std::ptrdiff_t>(m_tail.size() - kWindow));
    }
    m_jobs.push_back(std::move(job));
    // Jobs live behind unique_ptr, so this reference stays valid when m_jobs grows.
    Job& added = *m_jobs.back();
    try {
        added.thread = std::thread([&added] {
            added.run();
            scrub_stack();
        });
    } catch (const std::system_error&) {
        // Run here, the job leaves an unjoinable thread, which wait_oldest and wait_all skip.
        added.run();  // no thread to be had: compressed here
    }
}

void GzipPieceWriter::add(std::string& piece) { start(piece, false); }

std::vector<PlainBlock> GzipPieceWriter::finish(std::string& rest) {
    // start always adds a job, so m_jobs[0] below exists even for an empty document.
    start(rest, true);
    while (m_waited < m_jobs.size()) wait_oldest();
    std::uint32_t crc = m_jobs[0]->crc;
    for (std::size_t i = 1; i < m_jobs.size(); ++i)
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, m_jobs[i]->crc, static_cast<z_off_t>(m_jobs[i]->size)));
    std::uint8_t trailer[8];
    put_le32(trailer, crc);
    put_le32(trailer + 4, static_cast<std::uint32_t>(m_size));
    m_jobs.back()->out.append(trailer);
    std::vector<PlainBlock> parts;
    parts.reserve(m_jobs.size());
    // The blocks leave in start order, which is the order of the single deflate stream.
    for (auto& job : m_jobs) parts.push_back(std::move(job->out));
    return parts;
}

SecureBytes gzip_compress(ByteSpan data) {
    std::vector<PlainBlock> parts = gzip_compress_pieces(data);
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    // The parts are joined into one buffer in order, giving the complete gzip member.
    SecureBytes out(total);
    std::size_t at = 0;
    for (const auto& p : parts) {
        if (p.size() > 0) std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size();
    }
    return out;
}

void append_base64(std::string& out, ByteSpan data) {
    const std::size_t at = out.size();
    // The string grows to the exact encoded size, and the encoder writes into the new tail.
    out.resize(at + base64_encoded_size(data.size()));
    base64_encode_into(data, out.data() + at);
}

std::string base64_encode(ByteSpan data) {
    std::string out;
    append_base64(out, data);
    return out;
}

namespace {

// 0-63 for the alphabet, 64 for "=", 255 for anything else.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(255);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    t['='] = 64;
    return t;
}();

}  // namespace

std::optional<std::size_t> decode_plain_base64(std::string_view text, std::uint8_t* out) noexcept {
    // The fast path takes only padded groups of four with no whitespace; anything else falls to
    // Botan in base64_decode.
    if (text.size() % 4 != 0) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // out must have room for three bytes per group; empty text decodes to zero bytes.
    const std::size_t groups = text.size() / 4;
    std::uint8_t* at = out;
    for (std::size_t g = 0; g < groups; ++g, in += 4) {
        const std::uint8_t a = kBase64Values[in[0]], b = kBase64Values[in[1]],
                           c = kBase64Values[in[2]], d = kBase64Values[in[3]];
        // All four below 64 means no padding or invalid character is in the group.
        if ((a | b | c | d) < 64) {
            const std::uint32_t v =
                (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
            at[0] = static_cast<std::uint8_t>(v >> 16);
            at[1] = static_cast<std::uint8_t>(v >> 8);
            at[2] = static_cast<std::uint8_t>(v);
            at += 3;
            continue;
        }
        // Padding: only in the last group, "xx==" or "xxx=".
        if (g + 1 != groups || a >= 64 || b >= 64) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12);
        // "xx==" gives 1 byte.
        if (c == 64 && d == 64) {
            at[0] = static_cast<std::uint8_t>(v >> 16);
            at += 1;
        } else if (c < 64 && d == 64) {
            const std::uint32_t w = v | (std::uint32_t{c} << 6);
            at[0] = static_cast<std::uint8_t>(w >> 16);
            at[1] = static_cast<std::uint8_t>(w >> 8);
            at += 2;
        } else {
            return std::nullopt;
        }
    }
    return static_cast<std::size_t>(at - out);
}

bool base64_decode(std::string_view text, SecureBytes& out, bool ignore_ws) {
    // Sized for the largest possible output, then shrunk to what was decoded.
    out.resize(Botan::base64_decode_max_output(text.size()));
    if (auto n = decode_plain_base64(text, out.data())) {
        out.resize(*n);
        return true;
    }
    try {
        // Botan handles whitespace when ignore_ws is set and throws on any other malformed input.
        std::size_t n = Botan::base64_decode(out.data(), text.data(), text.size(), ignore_ws);
        out.resize(n);
        return true;
    } catch (const std::exception&) {
        // On failure out is left empty rather than partly decoded.
        out.clear();
        return false;
    }
}

}  // namespace tessarn::kdbx::format::detail

namespace tessarn::kdbx::format {
std::uint64_t key_derivations() { return detail::g_derivations.load(std::memory_order_relaxed); }
// Counts only derivations run on the calling thread, plus those added by
// count_key_derivations_on_this_thread.
std::uint64_t key_derivations_on_this_thread() { return detail::t_derivations; }
void count_key_derivations_on_this_thread(std::uint64_t derivations) {
    // Lets work done on other threads be credited to this thread's tally.
    detail::t_derivations += derivations;
}
// Passing nullptr stops notifications; a derivation already running reads the observer only as it
// returns.
void set_derivation_observer(DerivationObserver observer) { detail::g_observer.store(observer); }
}  // namespace tessarn::kdbx::format
