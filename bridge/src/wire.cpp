/*
 * Memory-wiping helpers and the little-endian argument codec. Writer appends integers least
 * significant byte first and prefixes strings and byte vectors with an i32 length; Reader reads
 * the same layout, checks every read against the bytes that remain, and throws DecodeFault with
 * the offset. Lengths and list counts are checked against the remaining input before anything is
 * allocated, and strings must also be valid UTF-8.
 */
#include "tessarn/bridge/wire.h"

#include <botan/mem_ops.h>
#include <fmt/format.h>

#include <limits>

namespace tessarn::bridge {

void scrub_memory(void* data, std::size_t size) noexcept {
    // A null pointer or zero size skips the call, so empty containers are fine.
    if (data != nullptr && size > 0) Botan::secure_scrub_memory(data, size);
}

void scrub(std::string& text) noexcept {
    // Zero the whole allocation, not just the current length: a string that shrank keeps older
    // characters beyond its end.
    scrub_memory(text.data(), text.capacity());
    text.clear();
}

void scrub(Bytes& bytes) noexcept {
    // Wipes the full capacity for the same reason as the string overload, then leaves the vector
    // empty.
    scrub_memory(bytes.data(), bytes.capacity());
    bytes.clear();
}

void Writer::put_u32(std::uint32_t value) {
    // Little-endian: 0x01020304 is written as 04 03 02 01, matching Reader::get_u32.
    for (int shift = 0; shift < 32; shift += 8) {
        m_out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void Writer::put_i64(std::int64_t value) {
    // The two's-complement bits are written, so -1 becomes eight 0xff bytes.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) {
        m_out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
}

void Writer::put_length(std::size_t length) {
    // Lengths travel as a signed 32-bit value, so anything above INT32_MAX would read back as
    // negative and is refused.
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error(
            fmt::format("value of {} bytes or items is too long to encode", length));
    }
    put_i32(static_cast<std::int32_t>(length));
}

void Writer::put_string(std::string_view text) {
    put_length(text.size());
    m_out.insert(m_out.end(), text.begin(), text.end());
}

void Writer::put_bytes(const Bytes& bytes) {
    put_length(bytes.size());
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
}

void Reader::need(std::size_t count, const char* what) const {
    // Comparing against m_size - m_pos, with m_pos never past m_size, cannot overflow the way
    // m_pos + count could for a huge count.
    if (count > m_size - m_pos) {
        throw DecodeFault(
            fmt::format("malformed argument buffer: {} needs {} bytes at offset {}, only {} remain",
                        what, count, m_pos, m_size - m_pos));
    }
}

std::uint8_t Reader::get_u8() {
    need(1, "a byte");
    return m_data[m_pos++];
}

std::uint32_t Reader::get_u32() {
    need(4, "a 32-bit integer");
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += 4;
    return value;
}

std::int64_t Reader::get_i64() {
    need(8, "a 64-bit integer");
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += 8;
    return static_cast<std::int64_t>(value);
}

std::size_t Reader::get_length(const char* what) {
    // The offset is taken before get_i32 advances, so the error points at the length field itself.
    const std::size_t at = m_pos;
    const std::int32_t length = get_i32();
    if (length < 0) {
        throw DecodeFault(fmt::format(
            "malformed argument buffer: negative {} length {} at offset {}", what, length, at));
    }
    // Checked before anything is reserved, so a lying length cannot make us allocate.
    need(static_cast<std::size_t>(length), what);
    return static_cast<std::size_t>(length);
}

std::string Reader::get_string() {
    const std::size_t at = m_pos;
    const std::size_t length = get_length("string");
    // The text is copied before validation; on failure the copy is wiped and m_pos stays at the
    // start of the string bytes.
    std::string text(reinterpret_cast<const char*>(m_data + m_pos), length);
    if (!is_valid_utf8(text)) {
        scrub(text);
        throw DecodeFault(
            fmt::format("malformed argument buffer: string at offset {} is not valid UTF-8", at));
    }
    m_pos += length;
    return text;
}

Bytes Reader::get_bytes() {
    const std::size_t length = get_length("byte vector");
    // get_length has already confirmed these bytes are present, so the range stays inside the
    // buffer.
    Bytes bytes(m_data + m_pos, m_data + m_pos + length);
    m_pos += length;
    return bytes;
}

std::size_t Reader::get_count(std::size_t min_item_size) {
    const std::size_t at = m_pos;
    const std::int32_t count = get_i32();
    if (count < 0) {
        throw DecodeFault(fmt::format(
            "malformed argument buffer: negative list count {} at offset {}", count, at));
    }
    const auto n = static_cast<std::size_t>(count);
    // Dividing instead of multiplying avoids overflow: 1000 items of at least 8 bytes with 100
    // bytes left are refused. A zero minimum skips the check.
    if (min_item_size > 0 && n > remaining() / min_item_size) {
        throw DecodeFault(fmt::format(
            "malformed argument buffer: list of {} items at offset {} cannot fit in the {} bytes "
            "that remain",
            n, at, remaining()));
    }
    return n;
}

}  // namespace tessarn::bridge
