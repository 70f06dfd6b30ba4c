// The running total of a read and the wiping allocator for plaintext buffers.
#include <botan/mem_ops.h>

#include <algorithm>
#include <cstdlib>

#include "detail.h"

namespace tessarn::kdbx::format::detail {

// Reserves n bytes against the shared limit with a compare-and-swap loop, so concurrent callers
// never together pass it. A failed exchange reloads used and the check runs again. Comparing n
// with m_limit - used, rather than used + n with the limit, avoids overflow: with a limit of 100
// and 90 used, n of 10 fits and 11 fails.
FormatResult<void> Budget::charge(std::uint64_t n) {
    std::uint64_t used = m_used.load(std::memory_order_relaxed);
    do {
        if (n > m_limit - used)
            return corrupt("the vault needs more than the " + std::to_string(m_limit) +
                           " bytes allowed for a file of its size (size limit)");
    } while (!m_used.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return {};
}

// Scales input_size by budget_per_input_byte and saturates at UINT64_MAX instead of wrapping. A
// factor of 0 is divided as 1, so no division by zero happens, and it yields 0.
std::uint64_t read_budget(const ReadLimits& limits, std::uint64_t input_size) {
    const std::uint64_t scaled =
        input_size > UINT64_MAX / std::max<std::uint64_t>(limits.budget_per_input_byte, 1)
            ? UINT64_MAX
            : input_size * limits.budget_per_input_byte;
    // The floor lifts small files and max_payload caps every size. min is applied last, so the cap
    // wins over a larger floor.
    return std::min(limits.max_payload, std::max(limits.budget_floor, scaled));
}

namespace {
// The size sits in front of the block; 16 bytes keep the block aligned for any type.
constexpr std::size_t kHeader = 16;
}  // namespace

// Stores n in the 16-byte header and returns the address just past it. A size within 16 of
// SIZE_MAX returns nullptr instead of wrapping.
void* wiping_malloc(std::size_t n) {
    if (n > SIZE_MAX - kHeader) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
}

// Wipes only the n bytes the caller asked for, read back from the header, then frees the whole
// block.
void wiping_free(void* p) {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    std::size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    Botan::secure_scrub_memory(p, n);
    std::free(block);
}

// Always moves to a new block and wipes the old one, so the old contents are never left in
// released memory. On failure p stays valid and untouched.
void* wiping_realloc(void* p, std::size_t n) {
    if (!p) return wiping_malloc(n);
    void* q = wiping_malloc(n);
    if (!q) return nullptr;
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(p) - kHeader, sizeof old);
    std::memcpy(q, p, std::min(old, n));
    wiping_free(p);
    return q;
}

}  // namespace tessarn::kdbx::format::detail
