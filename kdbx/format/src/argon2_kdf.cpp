// Argon2d and Argon2id (versions 0x10 and 0x13) as RFC 9106 specifies them. Our own, so that a
// derivation can be cancelled between pieces of work and its lanes run on threads that live for
// the whole derivation: libargon2 starts new threads for every slice of every pass, which made
// many passes over little memory cost minutes, and offers no way to stop.
#include "argon2_kdf.h"
#include "tessarn/kdbx/format/wipe.h"

#include <botan/hash.h>
#include <botan/mem_ops.h>
#include <emmintrin.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace tessarn::kdbx::format::detail {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// A block is 128 words of 8 bytes, so the 1024-byte buffers that load_block and store_block
// convert are exactly one Block.
constexpr std::size_t kWords = 128;  // 64-bit words of a 1 KiB block
// Every pass splits each lane into four segments; the lanes are brought together after each slice,
// and the reference areas in fill_segment end at those slice boundaries.
constexpr std::uint32_t kSlices = 4;
// About a quarter of a millisecond of work.
constexpr std::uint32_t kCheckEvery = kArgon2CheckEvery;

// The aligned SSE2 loads and stores in fill_block need at least 16-byte alignment; 64 satisfies
// that.
struct alignas(64) Block {
    std::uint64_t v[kWords];
};

// Little-endian, as the Argon2 hash inputs are encoded: 0x13 goes in as 13 00 00 00.
void put32(Botan::HashFunction& h, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
    h.update(b, 4);
}

// A length prefix, then the bytes; an empty span still adds four zero bytes, so absent secret or
// associated data is distinguishable from nothing at all.
void put_bytes(Botan::HashFunction& h, ByteSpan data) {
    put32(h, static_cast<std::uint32_t>(data.size()));
    h.update(data.data(), data.size());
}

// H' of RFC 9106: a hash of any length out of BLAKE2b.
void long_hash(std::uint8_t* out, std::uint32_t length, ByteSpan a, ByteSpan b = {}) {
    // Short outputs are one BLAKE2b of exactly that size over le32(length) || a || b, e.g. 32
    // bytes uses BLAKE2b(256).
    if (length <= 64) {
        auto h =
            Botan::HashFunction::create_or_throw("BLAKE2b(" + std::to_string(length * 8) + ")");
        put32(*h, length);
        h->update(a.data(), a.size());
        h->update(b.data(), b.size());
        h->final(out);
        return;
    }
    // Longer outputs chain 64-byte hashes and keep the first 32 bytes of each; final() resets the
    // hash object, so it is reused for the next link.
    auto h64 = Botan::HashFunction::create_or_throw("BLAKE2b(512)");
    std::uint8_t v[64];
    put32(*h64, length);
    h64->update(a.data(), a.size());
    h64->update(b.data(), b.size());
    h64->final(v);
    std::memcpy(out, v, 32);
    out += 32;
    std::uint32_t left = length - 32;
    // Stops once 33 to 64 bytes remain, which the last hash writes whole. For 1024: 32 first, 29
    // loop steps of 32, then 64 (32 + 928 + 64).
    while (left > 64) {
        h64->update(v, 64);
        h64->final(v);
        std::memcpy(out, v, 32);
        out += 32;
        left -= 32;
    }
    auto last = Botan::HashFunction::create_or_throw("BLAKE2b(" + std::to_string(left * 8) + ")");
    last->update(v, 64);
    last->final(out);
    Botan::secure_scrub_memory(v, sizeof v);
}

// The permutation P on 128-bit lanes (SSE2 is part of every x86-64); two words per vector.
inline __m128i blamka(__m128i x, __m128i y) {
    // x + y + 2·lo32(x)·lo32(y) per 64-bit word; _mm_mul_epu32 multiplies only the low 32 bits of
    // each word.
    const __m128i z = _mm_mul_epu32(x, y);
    return _mm_add_epi64(_mm_add_epi64(x, y), _mm_add_epi64(z, z));
}
// Rotating a 64-bit word by 32 swaps its halves, so a shuffle does it; rotr63 equals a left
// rotation by one, with x + x as x << 1.
inline __m128i rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m128i rotr24(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 24), _mm_slli_epi64(x, 40));
}
inline __m128i rotr16(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 16), _mm_slli_epi64(x, 48));
}
inline __m128i rotr63(__m128i x) {
    return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}
// (a's high word, b's low word)
inline __m128i cross(__m128i a, __m128i b) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

// The BLAKE2b G step with rotations 32, 24, 16 and 63, run on four columns at once: a0/a1 hold
// words 0–3, b words 4–7, c 8–11, d 12–15.
inline void half_round(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1,
                       __m128i& d0, __m128i& d1) {
    a0 = blamka(a0, b0);
    a1 = blamka(a1, b1);
    d0 = rotr32(_mm_xor_si128(d0, a0));
    d1 = rotr32(_mm_xor_si128(d1, a1));
    c0 = blamka(c0, d0);
    c1 = blamka(c1, d1);
    b0 = rotr24(_mm_xor_si128(b0, c0));
    b1 = rotr24(_mm_xor_si128(b1, c1));
    a0 = blamka(a0, b0);
    a1 = blamka(a1, b1);
    d0 = rotr16(_mm_xor_si128(d0, a0));
    d1 = rotr16(_mm_xor_si128(d1, a1));
    c0 = blamka(c0, d0);
    c1 = blamka(c1, d1);
    b0 = rotr63(_mm_xor_si128(b0, c0));
    b1 = rotr63(_mm_xor_si128(b1, c1));
}

// One BLAKE2b round without message over the 16 words held in the eight vectors: the columns,
// then the diagonals.
inline void round(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0, __m128i& c1,
                  __m128i& d0, __m128i& d1) {
    // Between the halves the rows are turned so the same code works on the diagonals: b moves one
    // word (5,6,7,4), c two (10,11,8,9), d three (15,12,13,14), giving columns such as 0,5,10,15;
    // the second rearrangement turns them back.
    half_round(a0, a1, b0, b1, c0, c1, d0, d1);
    __m128i t0 = cross(b0, b1), t1 = cross(b1, b0);
    b0 = t0;
    b1 = t1;
    std::swap(c0, c1);
    t0 = cross(d1, d0);
    t1 = cross(d0, d1);
    d0 = t0;
    d1 = t1;
    half_round(a0, a1, b0, b1, c0, c1, d0, d1);
    t0 = cross(b1, b0);
    t1 = cross(b0, b1);
    b0 = t0;
    b1 = t1;
    std::swap(c0, c1);
    t0 = cross(d0, d1);
    t1 = cross(d1, d0);
    d0 = t0;
    d1 = t1;
}

// The compression function G: next = P(prev ^ ref) ^ prev ^ ref, and with `keep` also ^ next's
// old content (passes after the first in version 0x13).
void fill_block(const Block& prev, const Block& ref, Block& next, bool keep) {
    // r is worked on in place; t keeps what is XORed in at the end (prev ^ ref, plus next's old
    // content when keep).
    __m128i r[64], t[64];
    const auto* p = reinterpret_cast<const __m128i*>(prev.v);
    const auto* q = reinterpret_cast<const __m128i*>(ref.v);
    auto* n = reinterpret_cast<__m128i*>(next.v);
    // All loads happen before any store, so next may be the same block as ref, as the address
    // generation in fill_segment uses it.
    for (int i = 0; i < 64; ++i) {
        r[i] = _mm_xor_si128(_mm_load_si128(p + i), _mm_load_si128(q + i));
        t[i] = keep ? _mm_xor_si128(r[i], _mm_load_si128(n + i)) : r[i];
    }
    // Rows: each group of eight vectors is 16 consecutive words.
    for (int i = 0; i < 8; ++i) {
        __m128i* w = r + 8 * i;
        round(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
    // Columns: vectors i, i+8, … i+56 take word pairs at a stride of 16 words, e.g. i = 0 takes
    // words 0,1,16,17 … 112,113.
    for (int i = 0; i < 8; ++i)
        round(r[i], r[i + 8], r[i + 16], r[i + 24], r[i + 32], r[i + 40], r[i + 48], r[i + 56]);
    for (int i = 0; i < 64; ++i) _mm_store_si128(n + i, _mm_xor_si128(t[i], r[i]));
}

// Words are read little-endian; store_block writes them back the same way.
void load_block(Block& b, const std::uint8_t* bytes) {
    for (std::size_t i = 0; i < kWords; ++i) {
        std::uint64_t w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | bytes[8 * i + static_cast<std::size_t>(k)];
        b.v[i] = w;
    }
}

void store_block(std::uint8_t* bytes, const Block& b) {
    for (std::size_t i = 0; i < kWords; ++i)
        for (std::size_t k = 0; k < 8; ++k)
            bytes[8 * i + k] = static_cast<std::uint8_t>(b.v[i] >> (8 * k));
}

// State shared by every lane thread; memory is laid out lane after lane, lane_length blocks each.
struct Run {
    const Argon2Job& job;
    Block* memory = nullptr;
    std::uint32_t lanes = 0, lane_length = 0, segment_length = 0, blocks = 0;
    std::atomic<bool> stopped{false};
    // The furthest slice begun (pass x 4 + slice): a derivation stopped in its first pass has
    // written only the slices up to it, and only those are wiped (the rest was never touched).
    std::atomic<std::uint32_t> furthest{0};

    // The product is formed in size_t so large memories do not overflow 32 bits.
    Block& at(std::uint32_t lane, std::uint32_t index) {
        return memory[static_cast<std::size_t>(lane) * lane_length + index];
    }

    // A set cancel flag is latched into stopped, which the lane loops and the barrier decision
    // read.
    bool cancelled() {
        if (stopped.load(std::memory_order_relaxed)) return true;
        if (job.cancel && job.cancel->load(std::memory_order_relaxed)) {
            stopped.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // One segment of one lane; false when cancelled.
    bool fill_segment(std::uint32_t pass, std::uint32_t slice, std::uint32_t lane) {
        // Passes after the first count as slice 4 and on, meaning whole lanes are written: pass 0
        // slice 2 gives 2, pass 3 slice 1 gives 5. The loop only ever raises furthest.
        const std::uint32_t here = std::min<std::uint32_t>(pass, 1) * kSlices + slice;
        std::uint32_t seen = furthest.load(std::memory_order_relaxed);
        while (seen < here && !furthest.compare_exchange_weak(seen, here)) {
        }
        // Data-independent addressing: always for Argon2i, for Argon2id only in the first half of
        // the first pass, never for Argon2d.
        const bool independent =
            job.type == Argon2Type::Argon2i ||
            (job.type == Argon2Type::Argon2id && pass == 0 && slice < kSlices / 2);
        // input carries pass, lane, slice, total blocks, passes, type and a counter in v[6]; each
        // G(zero, G(zero, input)) yields 128 pseudo-random words.
        Block address{}, input{}, zero{};
        if (independent) {
            input.v[0] = pass;
            input.v[1] = lane;
            input.v[2] = slice;
            input.v[3] = blocks;
            input.v[4] = job.passes;
            input.v[5] = static_cast<std::uint64_t>(job.type);
        }
        const auto next_addresses = [&] {
            ++input.v[6];
            fill_block(zero, input, address, false);
            fill_block(zero, address, address, false);
        };
        std::uint32_t start = 0;
        // Blocks 0 and 1 of each lane come from H0 in argon2. Since i then starts at 2, the i %
        // kWords == 0 trigger is missed, so the first addresses are made here.
        if (pass == 0 && slice == 0) {
            start = 2;
            if (independent) next_addresses();
        }
        std::uint32_t current = slice * segment_length + start;
        // At block 0 of a later pass the previous block is the lane's last one.
        std::uint32_t previous = current == 0 ? lane_length - 1 : current - 1;
        for (std::uint32_t i = start; i < segment_length; ++i, ++current, ++previous) {
            // After that wrap previous would run past the lane's end; at current 1 it is set back
            // to 0.
            if (current % lane_length == 1) previous = current - 1;
            // Every kCheckEvery blocks from start, the finished batch is added to progress (none
            // on the first check) and cancellation is checked.
            if ((i - start) % kCheckEvery == 0) {
                if (job.progress && i != start)
                    job.progress->fetch_add(kCheckEvery, std::memory_order_relaxed);
                if (cancelled()) return false;
            }
            std::uint64_t pseudo = 0;
            if (independent) {
                if (i % kWords == 0) next_addresses();
                pseudo = address.v[i % kWords];
            } else {
                // Data-dependent: the previous block's first word chooses the reference.
                pseudo = at(lane, previous).v[0];
            }
            // The high 32 bits pick the reference lane; the first slice of the first pass must
            // stay in its own lane.
            std::uint32_t ref_lane = static_cast<std::uint32_t>((pseudo >> 32) % lanes);
            if (pass == 0 && slice == 0) ref_lane = lane;
            const bool same = ref_lane == lane;
            std::uint32_t area = 0;
            // area counts the blocks eligible for reference: finished segments, plus, in the same
            // lane, this segment's blocks before the previous one; a segment's first block
            // excludes the other lane's last finished block.
            if (pass == 0) {
                if (slice == 0)
                    area = i - 1;
                else if (same)
                    area = slice * segment_length + i - 1;
                else
                    area = slice * segment_length - (i == 0 ? 1 : 0);
            } else {
                area = same ? lane_length - segment_length + i - 1
                            : lane_length - segment_length - (i == 0 ? 1 : 0);
            }
            // Squaring the low 32 bits skews the pick toward recent blocks: a low word of 0 gives
            // rel = area - 1, the newest eligible block.
            std::uint64_t rel = pseudo & 0xffffffffu;
            rel = (rel * rel) >> 32;
            rel = area - 1 - ((static_cast<std::uint64_t>(area) * rel) >> 32);
            // Later passes count the window from the segment after this one (from 0 after the last
            // slice); the modulo wraps it around the lane.
            const std::uint32_t from =
                pass != 0 ? (slice == kSlices - 1 ? 0 : (slice + 1) * segment_length) : 0;
            const auto ref_index = static_cast<std::uint32_t>((from + rel) % lane_length);
            // Version 0x13 XORs into the old block on passes after the first; 0x10 overwrites it.
            const bool keep = job.version != 0x10 && pass != 0;
            fill_block(at(lane, previous), at(ref_lane, ref_index), at(lane, current), keep);
        }
        // Adds the blocks since the last reported batch. For 1000 blocks from 0: three batches
        // give 768, then 1000 - 999/256·256 = 232. A cancelled segment returns before this.
        if (job.progress && segment_length > start) {
            const std::uint32_t done = segment_length - start;
            job.progress->fetch_add(done - (done - 1) / kCheckEvery * kCheckEvery,
                                    std::memory_order_relaxed);
        }
        return true;
    }
};

}  // namespace

// At least two blocks per segment, rounded down to whole slices across lanes: 1000 KiB over 3
// lanes gives 996 blocks, 83 per segment.
std::uint32_t argon2_blocks(std::uint32_t memory_kib, std::uint32_t lanes) {
    const std::uint32_t least = 2 * kSlices * lanes;
    const std::uint32_t m = std::max(memory_kib, least);
    return m / (kSlices * lanes) * (kSlices * lanes);
}

std::uint32_t argon2_segment_blocks(std::uint32_t memory_kib, std::uint32_t lanes) {
    return argon2_blocks(memory_kib, lanes) / lanes / kSlices;
}

Argon2Outcome argon2(const Argon2Job& job, std::uint8_t* out, std::size_t out_length) {
    if (job.lanes == 0 || job.passes == 0 || out_length < 4 || out_length > 0xffffffffu)
        return Argon2Outcome::Invalid;
    Run run{job};
    run.lanes = job.lanes;
    run.blocks = argon2_blocks(job.memory_kib, job.lanes);
    run.lane_length = run.blocks / job.lanes;
    run.segment_length = run.lane_length / kSlices;

    // H0 from every parameter and input.
    std::uint8_t h0[72];
    {
        auto h = Botan::HashFunction::create_or_throw("BLAKE2b(512)");
        put32(*h, job.lanes);
        put32(*h, static_cast<std::uint32_t>(out_length));
        put32(*h, job.memory_kib);
        put32(*h, job.passes);
        put32(*h, job.version);
        put32(*h, static_cast<std::uint32_t>(job.type));
        put_bytes(*h, job.password);
        put_bytes(*h, job.salt);
        put_bytes(*h, job.secret);
        put_bytes(*h, job.associated);
        h->final(h0);
    }

    // Wiped before it is given back.
    std::unique_ptr<Block[]> memory(new (std::nothrow) Block[run.blocks]);
    // Allocation failure is reported rather than thrown.
    if (!memory) {
        Botan::secure_scrub_memory(h0, sizeof h0);
        return Argon2Outcome::OutOfMemory;
    }
    run.memory = memory.get();
    // Runs on every return from here, also on exceptions. Wipes only slices begun: furthest 1
    // gives 2·segment_length blocks per lane, 4 or more the whole lane.
    struct Wipe {
        Run& run;
        std::uint8_t* h0;
        ~Wipe() {
            const std::uint32_t furthest = run.furthest.load();
            const std::uint32_t written =
                furthest >= kSlices ? run.lane_length : (furthest + 1) * run.segment_length;
            for (std::uint32_t lane = 0; lane < run.lanes; ++lane)
                Botan::secure_scrub_memory(&run.at(lane, 0), written * sizeof(Block));
            Botan::secure_scrub_memory(h0, 72);
        }
    } wipe{run, h0};

    std::uint8_t bytes[1024];
    // The first two blocks of each lane: H'(1024) of H0 || le32(k) || le32(lane).
    for (std::uint32_t lane = 0; lane < job.lanes; ++lane) {
        for (std::uint32_t k = 0; k < 2; ++k) {
            std::uint8_t tail[8];
            for (int i = 0; i < 4; ++i) {
                tail[i] = static_cast<std::uint8_t>(k >> (8 * i));
                tail[4 + i] = static_cast<std::uint8_t>(lane >> (8 * i));
            }
            long_hash(bytes, 1024, {h0, 64}, {tail, 8});
            load_block(run.at(lane, k), bytes);
        }
    }

    // Threads for the lanes, kept for the whole derivation; segments of a few blocks are not
    // worth handing to another thread.
    std::uint32_t threads = std::max(1u, std::min(job.threads, job.lanes));
    // Segments under 64 blocks run on the calling thread alone.
    if (run.segment_length < 64) threads = 1;
    // Every thread stops after the same slice: whether to stop is decided once per slice, when
    // all have arrived.
    bool halt = false;
    // The barrier's completion runs once, after every thread has arrived, so every thread reads
    // the same halt and none waits at the barrier for one that has already left.
    const auto decide = [&run, &halt]() noexcept {
        halt = run.stopped.load(std::memory_order_relaxed);
    };
    std::barrier sync(static_cast<std::ptrdiff_t>(threads), decide);
    // Thread `first` takes lanes first, first + threads, …; the barrier after each slice ensures
    // every segment a later slice may reference is finished.
    const auto work = [&](std::uint32_t first) {
        for (std::uint32_t pass = 0; pass < job.passes; ++pass) {
            for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
                for (std::uint32_t lane = first; lane < job.lanes; lane += threads)
                    if (!run.stopped.load(std::memory_order_relaxed))
                        run.fill_segment(pass, slice, lane);
                if (threads == 1) {
                    if (run.stopped.load(std::memory_order_relaxed)) return;
                    continue;
                }
                sync.arrive_and_wait();
                if (halt) return;
            }
        }
    };
    std::vector<std::thread> helpers;
    bool no_thread = false;
    try {
        // The calling thread is thread 0; each helper clears its stack before it ends, since it
        // handled key material.
        for (std::uint32_t t = 1; t < threads; ++t)
            helpers.emplace_back([&work, t] {
                work(t);
                scrub_stack();
            });
    } catch (const std::exception&) {
        // The lanes of the missing threads would stay empty: everything stops.
        no_thread = true;
        run.stopped.store(true);
        // Absent threads are dropped from the barrier so the others do not wait for them forever;
        // stopped makes them all halt at the first decision.
        for (std::size_t t = helpers.size() + 1; t < threads; ++t) sync.arrive_and_drop();
    }
    work(0);
    for (auto& t : helpers) t.join();
    if (no_thread) return Argon2Outcome::OutOfMemory;
    if (run.stopped.load()) return Argon2Outcome::Cancelled;

    // The tag is H' of the XOR of every lane's last block.
    Block last = run.at(0, run.lane_length - 1);
    for (std::uint32_t lane = 1; lane < job.lanes; ++lane) {
        const Block& b = run.at(lane, run.lane_length - 1);
        for (std::size_t i = 0; i < kWords; ++i) last.v[i] ^= b.v[i];
    }
    store_block(bytes, last);
    long_hash(out, static_cast<std::uint32_t>(out_length), {bytes, 1024});
    Botan::secure_scrub_memory(bytes, sizeof bytes);
    Botan::secure_scrub_memory(&last, sizeof last);
    return Argon2Outcome::Done;
}

}  // namespace tessarn::kdbx::format::detail
