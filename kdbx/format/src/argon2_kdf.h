#pragma once
// Argon2d, Argon2i and Argon2id (RFC 9106), cancellable between pieces of work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessarn::kdbx::format::detail {

// The numbers are those the hash mixes in.
enum class Argon2Type : std::uint32_t { Argon2d = 0, Argon2i = 1, Argon2id = 2 };

struct Argon2Job {
    Argon2Type type = Argon2Type::Argon2id;
    std::uint32_t version = 0x13;
    std::uint32_t passes = 1;
    std::uint32_t memory_kib = 8;
    std::uint32_t lanes = 1;
    std::uint32_t threads = 1;  // at most; tiny segments run on the calling thread alone
    std::span<const std::uint8_t> password, salt, secret, associated;
    // Set from any thread: the derivation stops within a few hundred blocks of each lane.
    const std::atomic<bool>* cancel = nullptr;
    // Blocks computed so far, counted as the work goes.
    std::atomic<std::uint64_t>* progress = nullptr;
};

enum class Argon2Outcome { Done, Cancelled, OutOfMemory, Invalid };

// The blocks the derivation fills: the memory rounded down to whole segments (at least two
// blocks per segment), and the blocks of one segment.
std::uint32_t argon2_blocks(std::uint32_t memory_kib, std::uint32_t lanes);
std::uint32_t argon2_segment_blocks(std::uint32_t memory_kib, std::uint32_t lanes);
// Blocks after which a lane looks at the cancel flag again.
inline constexpr std::uint32_t kArgon2CheckEvery = 256;

// Writes out_length bytes of tag to out. Its memory is wiped and freed before it returns, also
// when cancelled.
Argon2Outcome argon2(const Argon2Job& job, std::uint8_t* out, std::size_t out_length);

}  // namespace tessarn::kdbx::format::detail
