// The file pipeline: header, key derivation, integrity checks, decryption, decompression, the
// inner header and the XML document; and the same backwards for writing KDBX 4.0.
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <botan/cipher_mode.h>
#include <botan/stream_cipher.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "detail.h"
#include "tessarn/kdbx/format/wipe.h"

namespace tessarn::kdbx::format {

using namespace detail;

namespace {

// Reads and writes the encrypted database file as a chain of byte sinks. A read parses the outer
// header, checks the KDBX 4 header checksum and derives the transformed key. read_kdbx4 or
// read_kdbx3 then checks and decrypts the payload and pushes it through the chain that
// through_payload builds: Decryptor (then HashedBlocks for KDBX 3), then GzipReader or
// CountingSink charging one shared Budget, then an optional HandOff, then PayloadReader, which
// splits the inner header from the document and feeds the document to DocumentParser or to a text.
// A write fills in a fresh header, gets a derived or prepared key, writes the inner header and
// document into one buffer, and cuts the encrypted result into HMAC-tagged blocks of kBlockSize
// bytes. Public entry points run inside guarded, which turns exceptions into errors.
constexpr std::size_t kBlockSize = 1024 * 1024;
// A save hands its document to the compressor in pieces of about this size.
constexpr std::size_t kDocumentPiece = 1024 * 1024;

// What the payload's inner header (KDBX 4) or outer header (KDBX 3) says about the document.
struct InnerState {
    // None unless the inner header (KDBX 4) or the outer header (older versions) names a stream.
    InnerStream stream = InnerStream::None;
    // Empty means no key was given; end_field refuses an empty key when the stream is not None.
    SecureBytes stream_key;
    // Attachments in the order their inner header fields appear; PayloadReader appends to the last
    // one while its field streams in.
    std::vector<InnerBinary> binaries;

    // The destructor is user-declared, which suppresses the implicit moves, so they are defaulted
    // here; declaring them also deletes the copies, making InnerState move-only, so attachment
    // bytes are never duplicated by copying the state.
    InnerState() = default;
    InnerState(InnerState&&) = default;
    InnerState& operator=(InnerState&&) = default;
    // Attachments read before a failure are wiped (moved-out ones leave nothing).
    ~InnerState() {
        // A moved-from vector is empty, so only attachments still owned here are scrubbed.
        for (InnerBinary& b : binaries) scrub(b.data);
    }
};

// Derives a 64-byte per-block HMAC key by hashing the index as 8 little-endian bytes together with
// hmac_key. For index 1 the prefix is 01 00 00 00 00 00 00 00.
SecureBytes block_key(std::uint64_t index, ByteSpan hmac_key) {
    std::uint8_t le[8];
    // Little-endian byte i is the index shifted right by 8*i bits, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(index >> (8 * i));
    return sha512(le, hmac_key, {});
}

SecureBytes header_hmac(Botan::MessageAuthenticationCode& mac, ByteSpan hmac_key, ByteSpan header) {
    // The all-ones index gives the header a key that no block index below 2^64-1 can share.
    auto key = block_key(~std::uint64_t{0}, hmac_key);
    mac.set_key(key.data(), key.size());
    mac.update(header.data(), header.size());
    return mac.final();
}

// The HMAC message is the 8-byte little-endian index, the 4-byte little-endian size, then the
// block bytes, so a block moved to another position or cut to another length fails its check. For
// index 2 and 5 bytes of data the prefix is 02 00 00 00 00 00 00 00 05 00 00 00.
SecureBytes block_hmac(Botan::MessageAuthenticationCode& mac, std::uint64_t index,
                       ByteSpan hmac_key, ByteSpan data) {
    auto key = block_key(index, hmac_key);
    mac.set_key(key.data(), key.size());
    std::uint8_t prefix[12];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(index >> (8 * i));
    // Only the low 32 bits of the size enter the MAC; the reader refuses blocks over 0x7fffffff
    // bytes and the writer makes none larger than kBlockSize.
    auto size = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) prefix[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    mac.update(prefix, sizeof prefix);
    mac.update(data.data(), data.size());
    return mac.final();
}

// The decompressed payload: the KDBX 4 inner header, then the document, which goes to the parser
// (or, for read_xml, into a text) as it arrives.
class PayloadReader final : public ByteSink {
public:
    // inner_header is true for KDBX 4 only. state is owned by through_payload, which returns it
    // after the read. Either parser or text is used: when text is set, the document goes there and
    // the parser may be null.
    PayloadReader(bool inner_header, InnerState& state, DocumentParser* parser, std::string* text)
        : m_in_header(inner_header), m_state(state), m_parser(parser), m_text(text) {}

    // Sets up the document when there is no inner header to read first.
    FormatResult<void> begin() { return m_in_header ? FormatResult<void>{} : start_document(); }

    // A resumable state machine: each inner header field is a 5-byte head (id byte, then a
    // little-endian u32 length) followed by that many bytes, and both may be split across any
    // number of writes. Once the end field is read, the rest of this write and every later write
    // is document.
    FormatResult<void> write(ByteSpan data) override {
        while (m_in_header) {
            // Still collecting the 5-byte head; m_head_size survives between writes.
            if (m_head_size < sizeof m_head) {
                std::size_t n = std::min(data.size(), sizeof m_head - m_head_size);
                std::memcpy(m_head + m_head_size, data.data(), n);
                m_head_size += n;
                data = data.subspan(n);
                // The head is incomplete and all input is used; the next write continues it.
                if (m_head_size < sizeof m_head) return {};
                m_field_left = load_u32(m_head + 1);
                m_field.clear();
                // An attachment entry is created as soon as its head is complete, so its bytes can
                // stream straight into it without a separate buffer.
                if (m_head[0] == 3) m_state.binaries.emplace_back();
            }
            // At most the bytes still owed to this field; the rest of data belongs to the next
            // field or the document.
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), m_field_left));
            // An attachment field's first byte is its flags, the rest is its data. The flags byte
            // may arrive in a later write than the head, hence m_flags_read.
            if (m_head[0] == 3) {
                auto& b = m_state.binaries.back();
                ByteSpan part = data.first(n);
                if (!part.empty() && !m_flags_read) {
                    b.flags = part[0];
                    m_flags_read = true;
                    part = part.subspan(1);
                }
                append_wiped(b.data, part);
            } else if (m_head[0] == 1 || m_head[0] == 2) {
                m_field.insert(m_field.end(), data.begin(),
                               data.begin() + static_cast<std::ptrdiff_t>(n));
            }
            m_field_left -= n;
            data = data.subspan(n);
            // The field still needs bytes; here n took all of data, so nothing is left to process.
            if (m_field_left > 0) return {};
            // After the end field m_in_header is false, so the loop stops and any remaining bytes
            // of this write go to the document below.
            if (auto ok = end_field(); !ok) return ok;
        }
        // A write that ended exactly at the header's end has no document bytes yet.
        if (data.empty()) return {};
        // read_xml path: the decrypted document text is kept, with no parsing and no inner cipher.
        if (m_text) {
            append_wiped(*m_text, data);
            return {};
        }
        return m_parser->feed(reinterpret_cast<const char*>(data.data()), data.size());
    }

    // Only the header is checked here; whether the document is complete is judged by the parser's
    // own finish, which the caller runs.
    FormatResult<void> finish() override {
        if (m_in_header) return corrupt("inner header is truncated");
        return {};
    }

private:
    // Called once a field is complete. Resetting m_head_size makes the next byte start a new
    // 5-byte head.
    FormatResult<void> end_field() {
        const std::uint8_t id = m_head[0];
        m_head_size = 0;
        // Id 0 ends the header; its length bytes were consumed above and are otherwise ignored.
        if (id == 0) {
            m_in_header = false;
            // The stream id field is required even when it names no stream.
            if (!m_have_id) return corrupt("inner header has no stream cipher");
            if (m_state.stream != InnerStream::None && m_state.stream_key.empty())
                return corrupt("inner header has no stream key");
            return start_document();
        }
        if (id == 1) {
            if (m_field.size() != 4) return corrupt("inner header stream id has the wrong size");
            auto sid = load_u32(m_field.data());
            // Inner stream ids: 2 is Salsa20, 3 is ChaCha20, 0 is none; any other id ends the
            // read.
            if (sid == 2)
                m_state.stream = InnerStream::Salsa20;
            else if (sid == 3)
                m_state.stream = InnerStream::ChaCha20;
            else if (sid == 0)
                m_state.stream = InnerStream::None;
            else
                return corrupt("unsupported inner stream cipher " + std::to_string(sid));
            m_have_id = true;
        } else if (id == 2) {
            // A repeated key field replaces the earlier one.
            m_state.stream_key = m_field;
        } else if (id == 3) {
            // A zero-length attachment field never delivered its flags byte. Resetting the flag
            // readies the next attachment.
            if (!m_flags_read) return corrupt("inner header binary has no flags byte");
            m_flags_read = false;
        }
        // Unknown inner header fields are skipped.
        return {};
    }

    // Must run before the first document byte reaches the parser, because protected values in the
    // document are decoded with this inner cipher. In text mode there is no parser and nothing to
    // set up.
    FormatResult<void> start_document() {
        if (!m_parser) return {};
        auto inner = InnerCipher::create(m_state.stream, m_state.stream_key);
        if (!inner) return fail(inner.error());
        m_parser->set_inner(std::move(*inner));
        return {};
    }

    bool m_in_header;
    InnerState& m_state;
    DocumentParser* m_parser;
    std::string* m_text;
    std::uint8_t m_head[5] = {};
    std::size_t m_head_size = 0;
    std::uint64_t m_field_left = 0;
    SecureBytes m_field;
    bool m_flags_read = false;
    bool m_have_id = false;
};

// An uncompressed payload still counts against the budget.
class CountingSink final : public ByteSink {
public:
    CountingSink(Budget& budget, ByteSink& next) : m_budget(budget), m_next(next) {}
    // Bytes are charged before they are forwarded, so a payload over the budget fails before the
    // parser sees the excess.
    FormatResult<void> write(ByteSpan data) override {
        if (auto ok = m_budget.charge(data.size()); !ok) return ok;
        return m_next.write(data);
    }
    FormatResult<void> finish() override { return m_next.finish(); }

private:
    Budget& m_budget;
    ByteSink& m_next;
};

// Decrypts the outer cipher piece by piece; the last block is held back for its padding.
class Decryptor final : public ByteSink {
public:
    // Work buffer size: at most this many bytes are decrypted and forwarded per pass.
    static constexpr std::size_t kChunk = 64 * 1024;

    // ChaCha20 runs as a stream cipher; AES-256 and Twofish run in CBC mode with no built-in
    // padding, which finish strips by hand. The create_or_throw calls throw on failure, and
    // guarded or the producer thread turns that into an error.
    Decryptor(Cipher cipher, ByteSpan key, ByteSpan iv, ByteSink& next,
              std::atomic<std::uint64_t>* decrypted)
        : m_cipher(cipher), m_next(next), m_work(kChunk + 16), m_decrypted(decrypted) {
        if (cipher == Cipher::ChaCha20) {
            m_stream = Botan::StreamCipher::create_or_throw("ChaCha(20)");
            m_stream->set_key(key.data(), key.size());
            m_stream->set_iv(iv.data(), iv.size());
        } else {
            m_mode = Botan::Cipher_Mode::create_or_throw(
                cipher == Cipher::Twofish ? "Twofish/CBC/NoPadding" : "AES-256/CBC/NoPadding",
                Botan::DECRYPTION);
            m_mode->set_key(key.data(), key.size());
            m_mode->start(iv.data(), iv.size());
        }
    }
    ~Decryptor() override { Botan::secure_scrub_memory(m_held, sizeof m_held); }

    FormatResult<void> write(ByteSpan data) override {
        while (!data.empty()) {
            // A stream cipher needs no block alignment or held-back data: each piece is decrypted
            // in the work buffer and forwarded at once.
            if (m_stream) {
                std::size_t n = std::min(data.size(), kChunk);
                std::memcpy(m_work.data(), data.data(), n);
                m_stream->cipher1(m_work.data(), n);
                count(n);
                data = data.subspan(n);
                if (auto ok = m_next.write({m_work.data(), n}); !ok) return ok;
                continue;
            }
            // CBC path: new bytes are appended after the 0 to 15 bytes left over from the previous
            // pass.
            std::size_t n = std::min(data.size(), kChunk - m_pending);
            std::memcpy(m_work.data() + m_pending, data.data(), n);
            count(n);
            data = data.subspan(n);
            std::size_t have = m_pending + n;
            // Only whole 16-byte cipher blocks are decrypted. Example: 5 pending bytes plus 30 new
            // ones give have 35, whole 32, and 3 bytes carried over.
            std::size_t whole = have - have % 16;
            // Less than one cipher block so far; loop on for more input.
            if (whole == 0) {
                m_pending = have;
                continue;
            }
            m_mode->process(m_work.data(), whole);
            // More cipher blocks arrived, so the block held back last time was not the final one
            // and can go on unchanged.
            if (m_have_held) {
                if (auto ok = m_next.write({m_held, 16}); !ok) return ok;
            }
            // Every decrypted block but the last goes on; the last is held back because it may be
            // the final block whose padding finish must strip.
            if (auto ok = m_next.write({m_work.data(), whole - 16}); !ok) return ok;
            std::memcpy(m_held, m_work.data() + whole - 16, 16);
            m_have_held = true;
            m_pending = have - whole;
            // The partial block left over moves to the front for the next pass.
            std::memmove(m_work.data(), m_work.data() + whole, m_pending);
        }
        return {};
    }

    // With a stream cipher there is no padding. With CBC the input must end on a block boundary,
    // and the held block's last byte gives the pad length, 1 to 16, which every pad byte must
    // repeat. Example: a held block ending in 04 04 04 04 forwards its first 12 bytes.
    FormatResult<void> finish() override {
        if (m_stream) return m_next.finish();
        if (m_pending != 0)
            return corrupt("encrypted payload is not a whole number of cipher blocks");
        if (!m_have_held) return corrupt("encrypted payload is empty");
        std::uint8_t pad = m_held[15];
        if (pad < 1 || pad > 16) return corrupt("invalid cipher padding");
        for (std::size_t i = 16 - pad; i < 16; ++i)
            if (m_held[i] != pad) return corrupt("invalid cipher padding");
        if (auto ok = m_next.write({m_held, static_cast<std::size_t>(16 - pad)}); !ok) return ok;
        return m_next.finish();
    }

private:
    // Counts ciphertext bytes taken in, for progress; relaxed ordering since the counter orders
    // nothing else.
    void count(std::size_t n) {
        if (m_decrypted) m_decrypted->fetch_add(n, std::memory_order_relaxed);
    }

    Cipher m_cipher;
    ByteSink& m_next;
    std::unique_ptr<Botan::StreamCipher> m_stream;
    std::unique_ptr<Botan::Cipher_Mode> m_mode;
    SecureBytes m_work;
    std::size_t m_pending = 0;
    // The last decrypted block; scrubbed by the destructor because it holds plaintext.
    std::uint8_t m_held[16] = {};
    bool m_have_held = false;
    std::atomic<std::uint64_t>* m_decrypted;
};

// Where a read sends the decrypted payload: the parser, or a text for read_xml.
struct ReadTarget {
    // Set for a parsed read; with it null and text set, the payload's document is collected as
    // text instead.
    DocumentParser* parser = nullptr;
    std::string* text = nullptr;
    // Decryption and decompression run on a thread of their own, beside the parser.
    bool overlap = false;
    std::atomic<std::uint64_t>* decrypted = nullptr;  // ReadLimits::decrypted_bytes
};

// Files from this size are decrypted and decompressed beside the parser: below it a thread
// costs more than it saves.
constexpr std::size_t kOverlapFrom = 256 * 1024;

// Carries the decompressed payload from the thread that decrypts and inflates it to the one
// that parses it, in order, a few pieces ahead at most. Its buffers are wiped (they hold
// plaintext).
class HandOff final : public ByteSink {
public:
    // Producer side.
    FormatResult<void> write(ByteSpan data) override {
        // Back-pressure: the producer waits while kAhead pieces are queued, until the consumer
        // takes one or the read is cancelled.
        std::unique_lock lock(m_lock);
        m_room.wait(lock, [&] { return m_cancelled || m_full.size() < kAhead; });
        // After cancel the producer's write fails, so its feed returns and its thread can end.
        if (m_cancelled) return corrupt("reading stopped");
        SecureBytes piece;
        // A buffer the consumer has returned already has capacity, which saves an allocation per
        // piece.
        if (!m_spare.empty()) {
            piece = std::move(m_spare.back());
            m_spare.pop_back();
        }
        // The copy runs without the lock so the consumer can keep taking pieces meanwhile.
        lock.unlock();
        // Sized, then copied in one go: assigning from iterators copies byte by byte here.
        piece.resize(data.size());
        if (!data.empty()) std::memcpy(piece.data(), data.data(), data.size());
        lock.lock();
        m_full.push_back(std::move(piece));
        m_ready.notify_one();
        return {};
    }
    // Only records that the whole payload arrived; the consumer is woken by close, which the
    // producer thread calls after feed returns either way.
    FormatResult<void> finish() override {
        std::lock_guard lock(m_lock);
        m_finished = true;
        return {};
    }
    // The producer is done, whether it finished the payload or failed.
    void close() {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_ready.notify_one();
    }

    // Consumer side: feeds every piece to `next` in order, then finishes it if the producer did.
    // On the first failure the producer is stopped.
    FormatResult<void> drain(ByteSink& next) {
        for (;;) {
            SecureBytes piece;
            {
                std::unique_lock lock(m_lock);
                // Waits for a piece or for the producer to close.
                m_ready.wait(lock, [&] { return !m_full.empty() || m_closed; });
                if (m_full.empty()) {
                    // Closed without finishing means the producer failed; drain reports success
                    // and through_payload returns the producer's error instead.
                    if (!m_finished) return {};
                    break;
                }
                piece = std::move(m_full.front());
                m_full.pop_front();
                m_room.notify_one();
            }
            // The parser runs outside the lock, so the producer can queue more pieces meanwhile.
            auto ok = next.write(piece);
            // Wiped, and kept at its size for the next piece.
            Botan::secure_scrub_memory(piece.data(), piece.size());
            if (!ok) {
                // cancel wakes a producer waiting for room so it can fail and stop.
                cancel();
                return ok;
            }
            std::lock_guard lock(m_lock);
            m_spare.push_back(std::move(piece));
        }
        // next.finish runs only after every queued piece was written, and only if the producer
        // finished.
        return next.finish();
    }
    void cancel() {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
        m_room.notify_all();
    }

private:
    // At most this many pieces wait between producer and consumer, which bounds the plaintext held
    // in the queue.
    static constexpr std::size_t kAhead = 8;
    std::mutex m_lock;
    std::condition_variable m_ready, m_room;
    std::deque<SecureBytes> m_full;
    std::vector<SecureBytes> m_spare;
    bool m_finished = false, m_closed = false, m_cancelled = false;
};

// Runs `feed` with the sink chain for this header: decompression (when used), then the payload.
template <class Feed>
FormatResult<InnerState> through_payload(const OuterHeader& header, Budget& budget,
                                         ReadTarget target, Feed&& feed) {
    InnerState state;
    // KDBX 2.x and 3.x keep the inner stream in the outer header.
    if (header.major < 4) {
        // Copied into the state so KDBX 3 reads return the stream the same way KDBX 4 reads do.
        state.stream = header.inner_stream;
        state.stream_key.assign(header.protected_stream_key.begin(),
                                header.protected_stream_key.end());
    }
    // Only KDBX 4 puts an inner header in front of the document.
    PayloadReader payload(header.major == 4, state, target.parser, target.text);
    // For KDBX 3 this already sets the parser's inner cipher from the outer header's stream and
    // key.
    if (auto ok = payload.begin(); !ok) return fail(ok.error());
    std::optional<HandOff> handoff;
    ByteSink* last = &payload;
    // Overlap needs a parser; read_xml's text target always runs on one thread.
    if (target.overlap && target.parser) last = &handoff.emplace();
    std::optional<GzipReader> gzip;
    std::optional<CountingSink> counting;
    ByteSink* first = nullptr;
    // Chain order: first (GzipReader or CountingSink, both charging budget) writes into last
    // (HandOff or PayloadReader directly).
    if (header.compression == Compression::GZip)
        first = &gzip.emplace(budget, *last);
    else
        first = &counting.emplace(budget, *last);
    // Single-threaded: feed pushes everything through the chain on this thread.
    if (!handoff) {
        if (auto ok = feed(*first); !ok) return fail(ok.error());
        return state;
    }
    // What the producer reports: an error it meets comes after every piece it handed over, so
    // the parser's own error on those pieces wins, as in a read on one thread.
    FormatResult<void> produced;
    // feed (decryption and decompression) runs on a second thread while this one parses.
    // Exceptions are caught there because one escaping a thread function ends the program. close
    // always runs, so drain cannot wait forever, and scrub_stack runs before the thread exits.
    std::thread producer([&] {
        try {
            produced = feed(*first);
        } catch (const std::bad_alloc&) {
            produced = corrupt("out of memory");
        } catch (const std::exception& e) {
            produced = corrupt(std::string("internal error: ") + e.what());
        }
        handoff->close();
        scrub_stack();
    });
    // Also when the parser throws: the producer is stopped and waited for first.
    struct Join {
        HandOff& handoff;
        std::thread& producer;
        ~Join() {
            handoff.cancel();
            producer.join();
        }
    };
    FormatResult<void> consumed;
    {
        Join join{*handoff, producer};
        // The parser runs here, on the calling thread, fed in order from the producer's pieces.
        consumed = handoff->drain(payload);
    }
    if (!consumed) return fail(consumed.error());
    if (!produced) return fail(produced.error());
    return state;
}

FormatResult<InnerState> read_kdbx4(ByteSpan file, const OuterHeader& header, ByteSpan transformed,
                                    Budget& budget, ReadTarget target) {
    // After the header: a 32-byte SHA-256 checksum, a 32-byte header HMAC, then the HMAC-tagged
    // blocks.
    Cursor c(file.subspan(header.size));
    ByteSpan stored_hash, stored_hmac;
    if (!c.bytes(32, stored_hash)) return corrupt("truncated file: header checksum missing");
    if (!c.bytes(32, stored_hmac)) return corrupt("truncated file: header HMAC missing");
    ByteSpan header_bytes = file.first(header.size);
    static constexpr std::uint8_t one[1] = {1};
    // The HMAC base key is SHA-512 of the master seed, the transformed key and a single 1 byte.
    auto hmac_key = sha512(header.master_seed, transformed, one);
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    // The checksum already passed in decrypt_file, so a wrong header HMAC points at a wrong key
    // rather than damage.
    if (!same_bytes(header_hmac(*mac, hmac_key, header_bytes), stored_hmac)) return incorrect_key();
    if (header.iv.size() != cipher_iv_size(header.cipher))
        return corrupt("encryption IV has the wrong length (" + std::to_string(header.iv.size()) +
                       ")");
    // The cipher key is SHA-256 of the master seed and transformed key.
    auto key = sha256(header.master_seed, transformed);
    // The lambda may run on the producer thread; it captures c, mac and key by reference, which
    // stay valid because through_payload joins that thread before returning.
    return through_payload(header, budget, target, [&](ByteSink& sink) -> FormatResult<void> {
        Decryptor decryptor(header.cipher, key, header.iv, sink, target.decrypted);
        // Each block is checked before any of it is decrypted.
        for (std::uint64_t index = 0;; ++index) {
            ByteSpan hmac, data;
            std::uint32_t size = 0;
            if (!c.bytes(32, hmac) || !c.u32(size))
                return corrupt("truncated file: block " + std::to_string(index) + " is cut off");
            // Sizes above 0x7fffffff are refused before the cursor reads them.
            if (size > 0x7fffffff || !c.bytes(size, data))
                return corrupt("truncated file: block " + std::to_string(index) + " is cut off");
            if (!same_bytes(block_hmac(*mac, index, hmac_key, data), hmac))
                return corrupt("block " + std::to_string(index) +
                               " fails its integrity check (the file is damaged)");
            // An empty block ends the payload; its HMAC is still checked, and anything after it is
            // ignored.
            if (size == 0) break;
            if (auto ok = decryptor.write(data); !ok) return ok;
        }
        return decryptor.finish();
    });
}

// KDBX 3's payload after its start bytes: blocks of id, SHA-256 and size, read as they are
// decrypted, each checked before it goes on; a final empty block ends it.
class HashedBlocks final : public ByteSink {
public:
    explicit HashedBlocks(ByteSink& next) : m_next(next) {}
    ~HashedBlocks() override { Botan::secure_scrub_memory(m_head, sizeof m_head); }

    // Resumable like PayloadReader: first 32 start bytes are skipped, then each block is a 40-byte
    // head (u32 index, 32-byte SHA-256, u32 size) followed by its bytes.
    FormatResult<void> write(ByteSpan data) override {
        while (!data.empty() && !m_ended) {
            if (m_skip > 0) {
                const std::size_t n = std::min(data.size(), m_skip);
                m_skip -= n;
                data = data.subspan(n);
                continue;
            }
            if (m_head_size < sizeof m_head) {
                const std::size_t n = std::min(data.size(), sizeof m_head - m_head_size);
                std::memcpy(m_head + m_head_size, data.data(), n);
                m_head_size += n;
                data = data.subspan(n);
                if (m_head_size < sizeof m_head) return {};
                // Indexes must run 0, 1, 2, ... so a dropped or swapped block is caught.
                if (load_u32(m_head) != m_index) return corrupt("payload blocks are out of order");
                m_size = load_u32(m_head + 36);
                // The final block has size 0 and a hash of all zero bytes.
                if (m_size == 0) {
                    if (std::any_of(m_head + 4, m_head + 36, [](std::uint8_t b) { return b != 0; }))
                        return corrupt("final payload block is damaged");
                    m_ended = true;  // what follows is ignored
                    break;
                }
                continue;
            }
            // Bytes still missing from the current block.
            const std::size_t want = m_size - m_block.size();
            // When the current write holds the rest of a block that has not started buffering, it
            // is passed on from the input directly.
            if (m_block.empty() && data.size() >= want) {
                // The whole block is at hand: checked and passed on without a copy.
                if (auto ok = pass(data.first(want)); !ok) return ok;
                data = data.subspan(want);
                continue;
            }
            const std::size_t n = std::min(data.size(), want);
            // Reservation is capped at kBlockSize; a block declared larger grows as its bytes
            // arrive.
            if (m_block.empty()) m_block.reserve(std::min<std::size_t>(m_size, kBlockSize));
            append_wiped(m_block, data.first(n));
            data = data.subspan(n);
            // Block still incomplete; the next write continues filling it.
            if (m_block.size() < m_size) return {};
            auto ok = pass(m_block);
            // The buffered copy is plaintext, so it is scrubbed before reuse, whether or not the
            // block passed its check.
            Botan::secure_scrub_memory(m_block.data(), m_block.size());
            m_block.clear();
            if (!ok) return ok;
        }
        return {};
    }

    FormatResult<void> finish() override {
        if (!m_ended)
            return corrupt("truncated payload: block " + std::to_string(m_index) + " is cut off");
        return m_next.finish();
    }

private:
    // Checks the block against the hash in its head, then readies the head for the next block
    // before passing the data on.
    FormatResult<void> pass(ByteSpan block) {
        if (!same_bytes(sha256(block), {m_head + 4, 32}))
            return corrupt("block " + std::to_string(m_index) +
                           " fails its integrity check (the file is damaged)");
        m_head_size = 0;
        ++m_index;
        return m_next.write(block);
    }

    ByteSink& m_next;
    std::size_t m_skip = 32;  // the start bytes, checked before
    std::uint8_t m_head[40] = {};
    std::size_t m_head_size = 0;
    std::uint32_t m_index = 0;
    std::uint32_t m_size = 0;
    SecureBytes m_block;
    bool m_ended = false;
};

FormatResult<InnerState> read_kdbx3(ByteSpan file, const OuterHeader& header, ByteSpan transformed,
                                    Budget& budget, ReadTarget target) {
    auto key = sha256(header.master_seed, transformed);
    ByteSpan ciphertext = file.subspan(header.size);
    // The 32 start bytes come first; without them there is no way to check the key.
    if (ciphertext.size() < 32) return corrupt("truncated file: no encrypted payload");
    // CBC ciphertext must be whole 16-byte blocks; a ChaCha20 payload can have any length.
    if (header.cipher != Cipher::ChaCha20 && ciphertext.size() % 16 != 0)
        return corrupt("encrypted payload is not a whole number of cipher blocks");
    // The first bytes are known: a wrong key shows in them, before the rest is decrypted.
    auto start = decrypt_payload(header.cipher, key, header.iv, ciphertext.first(32));
    if (!start) return fail(start.error());
    if (target.decrypted) target.decrypted->fetch_add(32, std::memory_order_relaxed);
    // The start bytes decrypted under the given key must equal the ones in the header, else the
    // key is reported wrong.
    if (!same_bytes(*start, header.stream_start_bytes)) return incorrect_key();
    // Decrypted piece by piece as the blocks are read, so that a refusal downstream (a damaged
    // block, the parser's) stops it.
    return through_payload(header, budget, target, [&](ByteSink& sink) -> FormatResult<void> {
        HashedBlocks blocks(sink);
        Decryptor decryptor(header.cipher, key, header.iv, blocks, target.decrypted);
        // The Decryptor decrypts again from the start with the same IV, and HashedBlocks skips the
        // 32 start bytes; the Decryptor cuts this one write into kChunk pieces itself.
        if (auto ok = decryptor.write(ciphertext); !ok) return ok;
        return decryptor.finish();
    });
}

struct Decrypted {
    OuterHeader header;
    InnerState state;
};

FormatResult<Decrypted> decrypt_file(ByteSpan file, const CompositeKey& key,
                                     const ReadLimits& limits, Budget& budget, ReadTarget target,
                                     const KeyCache* cache = nullptr) {
    // Turned into bytes first, so a key problem is reported before the file is looked at.
    auto composite = composite_bytes(key);
    if (!composite) return fail(composite.error());
    auto header = parse_header(file, limits);
    if (!header) return fail(header.error());
    if (header->major == 4) {
        // The checksum needs no key: damage is reported before the costly key derivation.
        if (file.size() < header->size + 32)
            return corrupt("truncated file: header checksum missing");
        if (!same_bytes(sha256(file.first(header->size)), file.subspan(header->size, 32)))
            return corrupt("header checksum mismatch (the file is damaged)");
    }
    // The costly derivation; a cache may supply the result, and limits supply cancellation and
    // progress.
    auto transformed = transform_key_cached(header->kdf, *composite, cache,
                                            {limits.cancel, limits.derived_blocks});
    if (!transformed) return fail(transformed.error());
    // The progress counter comes from limits, whatever the caller put in target.
    target.decrypted = limits.decrypted_bytes;
    // Major version 4 takes the KDBX 4 path; every other accepted version is read as KDBX 3.
    auto state = header->major == 4 ? read_kdbx4(file, *header, *transformed, budget, target)
                                    : read_kdbx3(file, *header, *transformed, budget, target);
    if (!state) return fail(state.error());
    return Decrypted{std::move(*header), std::move(*state)};
}

// Runs f and turns std::bad_alloc and any other std::exception into an error result, so no
// exception leaves the public calls; f's result type must accept the result of corrupt.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return corrupt("out of memory");
    } catch (const std::exception& e) {
        return corrupt(std::string("internal error: ") + e.what());
    }
}

// Copies the format settings from the header and inner state, and moves the attachments and parsed
// document in. Only the KDF settings are kept, not the header's KDF seed.
Database database_of(ParsedXml&& parsed, const OuterHeader& header, InnerState&& state) {
    Database db;
    db.config.major_version = header.major;
    db.config.minor_version = header.minor;
    db.config.cipher = header.cipher;
    db.config.compression = header.compression;
    db.config.inner_stream = state.stream;
    db.config.kdf = header.kdf.settings;
    db.config.public_custom_data = header.public_custom_data;
    db.binaries = std::move(state.binaries);
    db.meta = std::move(parsed.meta);
    db.root = std::move(parsed.root);
    db.deleted_objects = std::move(parsed.deleted_objects);
    return db;
}

// A generous guess of the written size, so the document is built without reallocations.
std::size_t estimated_size(const Entry& e) {
    // Each entry counts 1200 bytes, plus 64 bytes, its key and four thirds of its text per string,
    // plus its history entries. Example: one string with a 5-byte key and 30-byte value gives 1200
    // + 64 + 5 + 40 = 1309.
    std::size_t n = 1200;
    for (const auto& s : e.strings) n += 64 + s.key.size() + s.value.text.size() * 4 / 3;
    for (const auto& h : e.history) n += estimated_size(h);
    return n;
}

std::size_t estimated_size(const Group& g) {
    std::size_t n = 800 + g.name.size() + g.notes.size();
    for (const auto& e : g.entries) n += estimated_size(e);
    for (const auto& sub : g.groups) n += estimated_size(sub);
    return n;
}

std::size_t estimated_size(const Database& db) {
    // Inner header attachments count their raw size plus their 5-byte field head; meta binaries
    // and custom icons count four thirds of their size plus overhead.
    std::size_t n = 4096 + estimated_size(db.root) + db.deleted_objects.size() * 120;
    for (const auto& b : db.binaries) n += b.data.size() + 5;
    for (const auto& b : db.meta.binaries) n += b.data.size() * 4 / 3 + 64;
    for (const auto& i : db.meta.custom_icons) n += i.data.size() * 4 / 3 + 128;
    return n;
}

}  // namespace

// Default limits, no key cache.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key) {
    return read_database(file, key, ReadLimits{});
}

// No key cache.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits) {
    return read_database(file, key, limits, nullptr);
}

// No entry sink.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits, const KeyCache* cache) {
    return read_database(file, key, limits, cache, EntrySink{});
}

// The full read: decrypt and parse, then build the Database.
FormatResult<Opened> read_database(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits, const KeyCache* cache,
                                   const EntrySink& entries) {
    return guarded([&]() -> FormatResult<Opened> {
        // One budget for the whole read, sized from the limits and the file size, shared by
        // decompression and parser.
        Budget budget(read_budget(limits, file.size()));
        DocumentParser parser(budget, limits);
        // An entry sink, when given, receives entries from the parser as they are parsed.
        if (entries) parser.set_sink(&entries);
        auto d = decrypt_file(file, key, limits, budget,
                              {&parser, nullptr, file.size() >= kOverlapFrom}, cache);
        if (!d) return fail(d.error());
        // Runs after decrypt_file has returned, so any producer thread has been joined.
        auto parsed = parser.finish();
        if (!parsed) return fail(parsed.error());
        // Taken out before parsed is moved into the database.
        auto refs = std::move(parsed->scan);
        Database db = database_of(std::move(*parsed), d->header, std::move(d->state));
        // Everything on failure; the short texts the moved-from records keep on success.
        struct Wipe {
            Database& db;
            ParsedXml& parsed;
            ~Wipe() {
                wipe_database(db);
                wipe_parsed(parsed);
            }
        } wipe{db, *parsed};
        // KDBX 3 documents may carry a hash of the outer header; it can only be checked after
        // parsing, and only when present.
        if (d->header.major < 4 && db.meta.header_hash &&
            !same_bytes(sha256(file.first(d->header.size)), *db.meta.header_hash))
            return corrupt("the header does not match the hash in the document (damaged file)");
        return Opened{std::move(db), std::move(refs)};
    });
}

FormatResult<std::string> read_xml(std::span<const std::uint8_t> file, const CompositeKey& key,
                                   const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<std::string> {
        Budget budget(read_budget(limits, file.size()));
        std::string xml;
        // No parser and no overlap: the decrypted document bytes collect in xml, which is scrubbed
        // if the read fails.
        auto d = decrypt_file(file, key, limits, budget, {nullptr, &xml});
        if (!d) {
            scrub(xml);
            return fail(d.error());
        }
        return xml;
    });
}

namespace {

// Feeds a whole document or payload held in memory, as a file's would be fed.
FormatResult<Database> parse_in_memory(ByteSpan data, bool inner_header, InnerStream stream,
                                       ByteSpan stream_key, const ReadLimits& limits,
                                       XmlScanWork* work = nullptr) {
    // Budget sized from the data held in memory.
    Budget budget(read_budget(limits, data.size()));
    DocumentParser parser(budget, limits);
    // Hands the parser's work figures to the caller on every return once the parser exists,
    // failures included.
    struct Report {
        const DocumentParser& parser;
        XmlScanWork* work;
        ~Report() {
            if (work) *work = parser.work();
        }
    } report{parser, work};
    InnerState state;
    state.stream = stream;
    // The state keeps its own copy of the stream key for the inner cipher.
    state.stream_key.assign(stream_key.begin(), stream_key.end());
    PayloadReader payload(inner_header, state, &parser, nullptr);
    if (auto ok = payload.begin(); !ok) return fail(ok.error());
    // The same counting a read of an uncompressed payload does.
    CountingSink counting(budget, payload);
    if (auto ok = counting.write(data); !ok) return fail(ok.error());
    if (auto ok = counting.finish(); !ok) return fail(ok.error());
    auto parsed = parser.finish();
    if (!parsed) return fail(parsed.error());
    // A blank header marked version 4; other config fields keep the header's defaults.
    OuterHeader header;
    header.major = 4;
    Database db = database_of(std::move(*parsed), header, std::move(state));
    // Clears what moving left in the parsed record.
    wipe_parsed(*parsed);
    return db;
}

}  // namespace

FormatResult<Database> parse_xml(std::string_view xml, InnerStream stream,
                                 std::span<const std::uint8_t> stream_key,
                                 const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<Database> {
        return parse_in_memory({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()},
                               false, stream, stream_key, limits);
    });
}

// work is reset first, so it is defined even if guarded catches an exception before the parser
// exists.
FormatResult<Database> parse_xml(std::string_view xml, InnerStream stream,
                                 std::span<const std::uint8_t> stream_key, const ReadLimits& limits,
                                 XmlScanWork& work) {
    work = {};
    return guarded([&]() -> FormatResult<Database> {
        return parse_in_memory({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()},
                               false, stream, stream_key, limits, &work);
    });
}

// A payload starts with the inner header, which sets the stream and key, so none are passed in.
FormatResult<Database> parse_payload(std::span<const std::uint8_t> payload,
                                     const ReadLimits& limits) {
    return guarded([&]() -> FormatResult<Database> {
        return parse_in_memory(payload, true, InnerStream::None, {}, limits);
    });
}

namespace {

// Grows to capacity so bytes past the old size that once held data are scrubbed too; clear then
// keeps the capacity.
void wipe(std::string& s) noexcept {
    s.resize(s.capacity());
    Botan::secure_scrub_memory(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) noexcept {
    b.resize(b.capacity());
    Botan::secure_scrub_memory(b.data(), b.size());
    b.clear();
}

// Both forms a value can take.
void wipe(Value& v) noexcept {
    wipe(v.text);
    wipe(v.bytes);
}

void wipe(std::vector<CustomDataItem>& items) noexcept {
    for (auto& item : items)
        if (item.value) wipe(*item.value);
}

// Recurses into each history entry.
void wipe(Entry& e) noexcept {
    for (auto& s : e.strings) wipe(s.value);
    for (auto& b : e.binaries)
        if (b.inline_data) wipe(*b.inline_data);
    wipe(e.custom_data);
    for (auto& h : e.history) wipe(h);
}

// Recurses through the whole subtree.
void wipe(Group& g) noexcept {
    for (auto& e : g.entries) wipe(e);
    for (auto& sub : g.groups) wipe(sub);
    wipe(g.custom_data);
}

}  // namespace

// Public wrapper for one entry.
void wipe_values(Entry& entry) noexcept { wipe(entry); }

// Scrubs the group tree, both attachment lists and the meta custom data.
void wipe_values(Database& database) noexcept {
    wipe(database.root);
    for (auto& b : database.binaries) wipe(b.data);
    for (auto& b : database.meta.binaries) wipe(b.data);
    wipe(database.meta.custom_data);
}

// The inner cipher is built from the given stream and key, and protected values are written
// through it.
FormatResult<std::string> write_xml(const Database& database, InnerStream stream,
                                    std::span<const std::uint8_t> stream_key) {
    return guarded([&]() -> FormatResult<std::string> {
        auto inner = InnerCipher::create(stream, stream_key);
        if (!inner) return fail(inner.error());
        std::string out;
        write_document(database, *inner, out);
        return out;
    });
}

namespace {
FormatResult<Bytes> write_database_from(const Database& database, const CompositeKey& key,
                                        const KeyCache* cache, const ReadLimits& limits,
                                        const EntrySource* entries);
}  // namespace

// No key cache.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key) {
    return write_database(database, key, nullptr);
}

// Default limits.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache) {
    return write_database(database, key, cache, ReadLimits{});
}

// No entry source.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache, const ReadLimits& limits) {
    return write_database_from(database, key, cache, limits, nullptr);
}

// With an entry source passed on to write_document.
FormatResult<Bytes> write_database(const Database& database, const CompositeKey& key,
                                   const KeyCache* cache, const ReadLimits& limits,
                                   const EntrySource& entries) {
    return write_database_from(database, key, cache, limits, &entries);
}

namespace {

// Builds the whole file in memory. Fresh random master seed, IV and inner stream key on each call;
// the KDF seed is fresh unless a prepared key is taken.
FormatResult<Bytes> write_database_from(const Database& database, const CompositeKey& key,
                                        const KeyCache* cache, const ReadLimits& limits,
                                        const EntrySource* entries) {
    return guarded([&]() -> FormatResult<Bytes> {
        auto composite = composite_bytes(key);
        if (!composite) return fail(composite.error());
        const auto& config = database.config;

        OuterHeader header;
        // The minor version is 1 only when the config says 4.1; any other config is written with
        // minor 0.
        header.minor = config.major_version == 4 && config.minor_version == 1 ? 1 : 0;
        header.cipher = config.cipher;
        header.compression = config.compression;
        header.master_seed.resize(32);
        random_bytes(header.master_seed.data(), 32);
        // IV length depends on the cipher.
        header.iv.resize(cipher_iv_size(config.cipher));
        random_bytes(header.iv.data(), header.iv.size());
        header.kdf.settings = config.kdf;
        // AesKdf uses none of memory, parallelism and version, so they are zeroed before the
        // header is written.
        if (config.kdf.kind == KdfKind::AesKdf) {
            header.kdf.settings.memory = 0;
            header.kdf.settings.parallelism = 0;
            header.kdf.settings.version = 0;
        }
        // The seed and key of this session's earlier saves, else a key prepared ahead of time
        // with a fresh seed.
        auto prepared = take_prepared(cache, header.kdf.settings, *composite);
        if (prepared) {
            header.kdf.seed = prepared->kdf.seed;
        } else {
            header.kdf.seed.resize(32);
            random_bytes(header.kdf.seed.data(), 32);
        }
        header.public_custom_data = config.public_custom_data;
        auto header_bytes = write_header(header);
        // Never write a file this library would refuse to open.
        auto reparsed = parse_header(header_bytes, limits);
        if (!reparsed) return fail(reparsed.error());

        FormatResult<SecureBytes> transformed =
            prepared ? FormatResult<SecureBytes>(std::move(prepared->transformed))
                     : transform_key(header.kdf, *composite);
        if (!transformed) return fail(transformed.error());
        // The file this save writes opens again without a derivation (as the sync's ancestor),
        // and the next save's key is derived while nobody waits for it.
        remember_key(cache, header.kdf, *composite, *transformed, true);
        prepare_key(cache, header.kdf.settings, *composite, 2);
        static constexpr std::uint8_t one[1] = {1};
        // The same HMAC key derivation read_kdbx4 uses, so the reader finds these tags valid.
        auto hmac_key = sha512(header.master_seed, *transformed, one);
        auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");

        // Every inner stream setting other than Salsa20, None included, is written as ChaCha20;
        // Salsa20 gets a 32-byte key and ChaCha20 a 64-byte one.
        const InnerStream stream = config.inner_stream == InnerStream::Salsa20
                                       ? InnerStream::Salsa20
                                       : InnerStream::ChaCha20;
        SecureBytes stream_key(stream == InnerStream::Salsa20 ? 32 : 64);
        random_bytes(stream_key.data(), stream_key.size());

        // Inner header and document go into one buffer, wiped before it is released. A
        // compressed payload is handed to the compressor piece by piece as it is written, so
        // that the whole document is never held at once.
        std::string payload;
        // Scrubs the buffer's current bytes on every exit from the lambda.
        struct Wipe {
            std::string& s;
            ~Wipe() { Botan::secure_scrub_memory(s.data(), s.size()); }
        } wipe{payload};
        std::optional<GzipPieceWriter> gzip;
        std::function<void(std::string&)> flush;
        if (config.compression == Compression::GZip) {
            gzip.emplace();
            // Hands the text collected so far to the compressor, then re-reserves room for the
            // next piece.
            flush = [&gzip](std::string& text) {
                gzip->add(text);
                text.reserve(kDocumentPiece + kDocumentPiece / 4);
            };
        }
        // Written again, whole, when the compressed payload turns out not to be allowed.
        const auto write_payload = [&]() -> FormatResult<std::uint64_t> {
            // Inner header layout, as PayloadReader reads it: field 1 with a 4-byte stream id (2
            // or 3), field 2 with the stream key, a field 3 per attachment (flags byte then data,
            // so length is data size plus 1), then field 0 with length 0.
            payload.reserve(flush ? kDocumentPiece + kDocumentPiece / 4 : estimated_size(database));
            put_u8(payload, 1);
            put_u32(payload, 4);
            put_u32(payload, stream == InnerStream::Salsa20 ? 2u : 3u);
            put_u8(payload, 2);
            put_u32(payload, static_cast<std::uint32_t>(stream_key.size()));
            put_bytes(payload, stream_key);
            for (const auto& b : database.binaries) {
                // The field length is data size plus 1 in a u32, so sizes from 0x7fffffff up are
                // refused.
                if (b.data.size() >= 0x7fffffff) return corrupt("attachment too large to write");
                put_u8(payload, 3);
                put_u32(payload, static_cast<std::uint32_t>(b.data.size() + 1));
                put_u8(payload, b.flags);
                put_bytes(payload, b.data);
                // With compression on, large attachments are handed to the compressor as soon as a
                // piece's worth has built up.
                if (flush && payload.size() >= kDocumentPiece) flush(payload);
            }
            put_u8(payload, 0);
            put_u32(payload, 0);

            auto inner = InnerCipher::create(stream, stream_key);
            if (!inner) return fail(inner.error());
            // write_document returns the record count the writer reckons a reader will build. With
            // an entry source but no compression, it gets a flush that does nothing and a piece
            // size of SIZE_MAX, so the document stays in one buffer.
            if (flush)
                return write_document(database, *inner, payload, kDocumentPiece, flush, entries);
            if (entries == nullptr) return write_document(database, *inner, payload);
            const std::function<void(std::string&)> never = [](std::string&) {};
            return write_document(database, *inner, payload, SIZE_MAX, never, entries);
        };
        auto records = write_payload();
        if (!records) return fail(records.error());

        std::vector<PlainBlock> compressed;
        // The uncompressed payload size: bytes already handed to the compressor plus those still
        // in the buffer, which finish then compresses too.
        std::uint64_t payload_size = payload.size();
        if (gzip) {
            payload_size += gzip->size();
            compressed = gzip->finish(payload);
        }
        // What a reader charges for this file: every payload byte, and the records it builds
        // from the document, as the writer reckoned them.
        const std::uint64_t needed = payload_size + *records;
        // Refused when even the uncompressed payload plus records exceeds what a reader allows.
        if (needed > limits.max_payload)
            return corrupt("the vault is larger than the " + std::to_string(limits.max_payload) +
                           " bytes a file may hold");
        bool stored_compressed = false;
        if (gzip) {
            std::size_t size = 0;
            for (const PlainBlock& piece : compressed) size += piece.size();
            // Data that compresses beyond what a reader allows for the file's size is stored
            // uncompressed, so that the file opens again.
            stored_compressed = read_budget(limits, size) >= needed;
        }
        // What goes into the file, in order: the compressed pieces, or the payload itself.
        std::vector<ByteSpan> parts;
        if (stored_compressed) {
            for (const PlainBlock& piece : compressed)
                parts.emplace_back(piece.data(), piece.size());
        } else {
            // Falls back to storing the payload uncompressed.
            compressed.clear();
            if (gzip) {
                // The same payload (the same inner stream key), this time whole.
                gzip.reset();
                flush = nullptr;
                Botan::secure_scrub_memory(payload.data(), payload.size());
                payload.clear();
                auto again = write_payload();
                if (!again) return fail(again.error());
            }
            parts.emplace_back(reinterpret_cast<const std::uint8_t*>(payload.data()),
                               payload.size());
            // The uncompressed payload must itself fit what a reader allows for a file of its
            // size.
            if (read_budget(limits, payload.size()) < needed)
                return corrupt(
                    "the vault's compressed attachments are larger than a file of its "
                    "size may hold");
            // The header was written saying GZip, so it is written again saying None.
            if (header.compression != Compression::None) {
                header.compression = Compression::None;
                header_bytes = write_header(header);
            }
        }
        std::size_t plain_size = 0;
        for (ByteSpan part : parts) plain_size += part.size();
        // The ciphertext size after the cipher's padding, as PayloadEncryptor reckons it.
        const std::size_t cipher_size = PayloadEncryptor::padded_size(config.cipher, plain_size);
        auto cipher_key = sha256(header.master_seed, *transformed);
        PayloadEncryptor encryptor(config.cipher, cipher_key, header.iv);

        // The file is built once: each block's plaintext is copied into its place, encrypted
        // there, and its MAC written in front of it.
        Bytes out;
        // Header, 32-byte checksum and 32-byte HMAC, the ciphertext, and 36 bytes (MAC and size)
        // per block, with two blocks to spare for a partial last block and the empty end block.
        out.reserve(header_bytes.size() + 64 + cipher_size + (cipher_size / kBlockSize + 2) * 36);
        put_bytes(out, header_bytes);
        put_bytes(out, sha256(header_bytes));
        put_bytes(out, header_hmac(*mac, hmac_key, header_bytes));
        std::size_t part = 0, offset = 0;  // what is copied next
        std::uint64_t index = 0;
        // Each pass reserves 36 bytes, copies up to n plaintext bytes from parts, pads, encrypts
        // in place, then fills in MAC and size. The loop stops after writing a block with n == 0,
        // the empty end block a reader stops at. Example: 2.5 MiB of ciphertext gives blocks of 1
        // MiB, 1 MiB and 0.5 MiB, then an empty one.
        for (std::size_t pos = 0;; ++index) {
            const std::size_t n = std::min(kBlockSize, cipher_size - pos);
            const std::size_t at = out.size();
            out.resize(at + 36);
            // A block may take bytes from several parts, and a part may span several blocks; part
            // and offset carry over between blocks.
            while (out.size() - at - 36 < n && part < parts.size()) {
                const std::size_t take =
                    std::min(parts[part].size() - offset, n - (out.size() - at - 36));
                put_bytes(out, parts[part].subspan(offset, take));
                offset += take;
                if (offset == parts[part].size()) {
                    // A compressed piece goes as soon as it is in the file: the file is not
                    // built beside all of them.
                    if (stored_compressed) compressed[part].release();
                    ++part, offset = 0;
                }
            }
            // PKCS#7 padding, all of it in the last block (the blocks are whole cipher blocks).
            const std::size_t padding = n - (out.size() - at - 36);
            out.insert(out.end(), padding, static_cast<std::uint8_t>(padding));
            // Called once per block, in file order, on the same encryptor, as the reader feeds all
            // blocks to one Decryptor.
            encryptor.process(out.data() + at + 36, n);
            const ByteSpan chunk(out.data() + at + 36, n);
            // The MAC covers the ciphertext, its index and its size, as block_hmac does on read.
            const SecureBytes block_mac = block_hmac(*mac, index, hmac_key, chunk);
            std::memcpy(out.data() + at, block_mac.data(), 32);
            // The block size is stored little-endian after the 32-byte MAC.
            for (int i = 0; i < 4; ++i)
                out[at + 32 + static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(static_cast<std::uint32_t>(n) >> (8 * i));
            pos += n;
            if (n == 0) break;
        }
        return out;
    });
}

}  // namespace

}  // namespace tessarn::kdbx::format
