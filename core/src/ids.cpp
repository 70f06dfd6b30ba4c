/*
 * Creates, parses, prints and hashes 16-byte entry and group identifiers in UUID form. New
 * identifiers are random version-4 UUIDs drawn from a per-thread pool that the system random
 * source fills. parse accepts the plain, hyphenated, braced and "urn:uuid:" forms, and to_string
 * writes lower-case hyphenated text.
 */
#include "tessarn/core/ids.h"

#include <botan/system_rng.h>

#include <algorithm>

namespace tessarn::core {
namespace {

// Entries and groups are made in bulk (imports, merges, opening a file): draw random bytes from the
// system source a page at a time instead of one system call per identifier.
void random_id_bytes(EntryId::Bytes& out) {
    thread_local std::array<std::uint8_t, 4096> pool{};
    thread_local std::size_t used = pool.size();
    // used starts at the pool size, so each thread's first call fills the pool; a refill happens
    // only when used lands exactly on the end, so the pool size must be a multiple of the
    // identifier size.
    if (used == pool.size()) {
        Botan::system_rng().randomize(pool.data(), pool.size());
        used = 0;
    }
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
    // Bytes handed out are zeroed in the pool so a drawn identifier does not linger in thread
    // memory.
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), std::uint8_t{0});
    used += out.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

EntryId::EntryId() {
    random_id_bytes(m_bytes);
    // Forcing these bits makes the random bytes a valid RFC 4122 version-4 UUID with 122 random
    // bits.
    m_bytes[6] = static_cast<std::uint8_t>((m_bytes[6] & 0x0F) | 0x40);  // version 4
    m_bytes[8] = static_cast<std::uint8_t>((m_bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

EntryId EntryId::from_bytes(const Bytes& bytes) { return EntryId(bytes); }

EntryId EntryId::nil() { return EntryId(Bytes{}); }

bool EntryId::is_nil() const { return m_bytes == Bytes{}; }

Expected<EntryId, UuidError> EntryId::parse(std::string_view text) {
    std::string_view body = text;
    bool hyphenated = false;
    // The length picks the form: 32 plain hex digits, 36 hyphenated, 38 hyphenated in braces, 45
    // with a "urn:uuid:" prefix; any other length fails.
    switch (text.size()) {
        case 32: break;
        case 36: hyphenated = true; break;
        case 38:
            if (text.front() != '{' || text.back() != '}')
                return fail(
                    UuidError{"invalid character: expected an optional prefix of `{` at 1"});
            body = text.substr(1, 36);
            hyphenated = true;
            break;
        case 45:
            if (text.substr(0, 9) != "urn:uuid:")
                return fail(UuidError{
                    "invalid character: expected an optional prefix of `urn:uuid:` at 1"});
            body = text.substr(9);
            hyphenated = true;
            break;
        default:
            return fail(UuidError{"invalid length: expected length 32 for simple format, found " +
                                  std::to_string(text.size())});
    }
    Bytes out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Separator and error positions count within the body, 1-based, so a braced text reports
        // one less than its own offset.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-')
                return fail(
                    UuidError{"invalid group separator: expected `-` at " + std::to_string(i + 1)});
            continue;
        }
        const int v = hex_value(c);
        if (v < 0)
            return fail(
                UuidError{"invalid character: expected [0-9a-fA-F-] at " + std::to_string(i + 1)});
        // Each hex digit fills half a byte, high half first: body "a0..." gives first byte 0xa0.
        out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (v << (nibble % 2 ? 0 : 4)));
        ++nibble;
    }
    return EntryId(out);
}

std::string EntryId::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[m_bytes[i] >> 4]);
        out.push_back(kHex[m_bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace tessarn::core

std::size_t std::hash<tessarn::core::EntryId>::operator()(
    const tessarn::core::EntryId& id) const noexcept {
    // A base-131 polynomial over the bytes; unsigned overflow wraps, which is defined behaviour.
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
}
