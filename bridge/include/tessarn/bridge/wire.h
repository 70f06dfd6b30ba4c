#pragma once
#include "tessarn/base/utf8.h"
// The bridge's little-endian wire encoding: primitives, strings, byte vectors, lists, optionals.
// Encoders append to a growable byte vector; decoders read from a bounded cursor and throw
// DecodeFault, which the dispatcher turns into an internal-fault reply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessarn::bridge {

using Bytes = std::vector<std::uint8_t>;

// A malformed argument buffer.
class DecodeFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Overwrites every byte the container owns (its whole capacity) so that no secret outlives it.
void scrub(std::string& text) noexcept;
void scrub(Bytes& bytes) noexcept;
void scrub_memory(void* data, std::size_t size) noexcept;

class Writer {
public:
    explicit Writer(Bytes& out) : m_out(out) {}

    void put_bool(bool value) { m_out.push_back(value ? 1 : 0); }
    void put_u8(std::uint8_t value) { m_out.push_back(value); }
    void put_u32(std::uint32_t value);
    void put_i32(std::int32_t value) { put_u32(static_cast<std::uint32_t>(value)); }
    void put_i64(std::int64_t value);
    void put_string(std::string_view text);
    void put_bytes(const Bytes& bytes);
    // Lengths and counts are i32 on the wire; larger containers are a broken invariant.
    void put_length(std::size_t length);

    Bytes& out() { return m_out; }

private:
    Bytes& m_out;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    explicit Reader(const Bytes& bytes) : Reader(bytes.data(), bytes.size()) {}

    bool get_bool() { return get_u8() != 0; }
    std::uint8_t get_u8();
    std::uint32_t get_u32();
    std::int32_t get_i32() { return static_cast<std::int32_t>(get_u32()); }
    std::int64_t get_i64();
    std::string get_string();
    Bytes get_bytes();
    // A list count: not negative, and (each item being at least `min_item_size` bytes) not more
    // items than the remaining bytes can hold, so nothing is reserved for a length that lies.
    std::size_t get_count(std::size_t min_item_size);

    std::size_t position() const { return m_pos; }
    std::size_t remaining() const { return m_size - m_pos; }

private:
    std::size_t get_length(const char* what);
    void need(std::size_t count, const char* what) const;

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

using ::tessarn::is_valid_utf8;

}  // namespace tessarn::bridge
