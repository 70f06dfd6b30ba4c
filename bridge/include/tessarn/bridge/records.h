/*
 * Encodes, sizes, decodes and zeroes the wire types through overloads of four function families. A
 * record only has to expose tie(), a tuple of its fields in wire order, and the record overloads
 * expand that tuple with std::apply, so one field list drives every family. An optional is a flag
 * byte and then its value; a list is a length and then its items. encoded_size must agree with
 * encode byte for byte, because replies are allocated from it, and min_wire_size lets the decoder
 * weigh a list count before reserving.
 */
#pragma once
// The records that cross the bridge (generated from the schema) and the encoder and decoder of
// every type the bridge functions take or return. A record is its fields in declaration order,
// nothing between.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tessarn/bridge/records.gen.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge/wire.h"
#include "tessarn/core/time.h"

namespace tessarn::bridge {

// RFC 3339 in UTC: seconds, a fraction of 3, 6 or 9 digits only when needed, then "+00:00".
std::string rfc3339_utc(const core::Time& time);
// Whole milliseconds since 1970-01-01T00:00:00Z (rounded toward negative infinity).
std::int64_t unix_millis(const core::Time& time);

// ---- Encoding ----

template <class T>
concept WireRecord = requires(const T& r) {
    // Any type whose const tie() compiles counts as a record, so tie must list every field in the
    // order the schema puts them on the wire.
    r.tie();
};

inline void encode(Writer& w, bool v) { w.put_bool(v); }
inline void encode(Writer& w, std::uint32_t v) { w.put_u32(v); }
inline void encode(Writer& w, std::int32_t v) { w.put_i32(v); }
inline void encode(Writer& w, std::int64_t v) { w.put_i64(v); }
inline void encode(Writer& w, const std::string& v) { w.put_string(v); }
inline void encode(Writer& w, const Bytes& v) { w.put_bytes(v); }
inline void encode(Writer& w, ErrorCode v) { w.put_u32(static_cast<std::uint32_t>(v)); }

// Declared ahead of their definitions so that nested types, such as a list of optional records,
// resolve: argument-dependent lookup on std types does not reach this namespace, so ordinary
// lookup at the definition must already see these overloads.
template <class T>
void encode(Writer& w, const std::optional<T>& v);
template <class T>
void encode(Writer& w, const std::vector<T>& v);
template <WireRecord T>
void encode(Writer& w, const T& record);

template <class T>
void encode(Writer& w, const std::optional<T>& v) {
    // An absent value writes the flag byte only; a present std::int32_t takes 1 + 4 = 5 bytes,
    // matching encoded_size.
    w.put_bool(v.has_value());
    if (v) encode(w, *v);
}

template <class T>
void encode(Writer& w, const std::vector<T>& v) {
    // The item count goes first, taking 4 bytes according to encoded_size.
    w.put_length(v.size());
    for (const auto& item : v) encode(w, item);
}

template <WireRecord T>
void encode(Writer& w, const T& record) {
    // A comma fold runs left to right, so fields are written in tie order.
    std::apply([&w](const auto&... field) { (encode(w, field), ...); }, record.tie());
}

// The exact number of bytes encode() appends, so replies are allocated once.
inline std::size_t encoded_size(bool) { return 1; }
inline std::size_t encoded_size(std::uint32_t) { return 4; }
inline std::size_t encoded_size(std::int32_t) { return 4; }
inline std::size_t encoded_size(std::int64_t) { return 8; }
// A 4-byte length, then the characters: "abc" takes 7 bytes.
inline std::size_t encoded_size(const std::string& v) { return 4 + v.size(); }
inline std::size_t encoded_size(const Bytes& v) { return 4 + v.size(); }
inline std::size_t encoded_size(ErrorCode) { return 4; }
template <class T>
std::size_t encoded_size(const std::optional<T>& v);
template <class T>
std::size_t encoded_size(const std::vector<T>& v);
template <WireRecord T>
std::size_t encoded_size(const T& record);

template <class T>
std::size_t encoded_size(const std::optional<T>& v) {
    return 1 + (v ? encoded_size(*v) : 0);
}
template <class T>
std::size_t encoded_size(const std::vector<T>& v) {
    // The 4-byte count plus each item: a list of "a" and "bc" is 4 + 5 + 6 = 15.
    std::size_t n = 4;
    for (const auto& item : v) n += encoded_size(item);
    return n;
}
template <WireRecord T>
std::size_t encoded_size(const T& record) {
    // Sums the field sizes in the same order that encode writes them.
    return std::apply(
        [](const auto&... field) { return (std::size_t{0} + ... + encoded_size(field)); },
        record.tie());
}

// ---- Decoding ----

inline void decode(Reader& r, bool& v) { v = r.get_bool(); }
inline void decode(Reader& r, std::uint32_t& v) { v = r.get_u32(); }
inline void decode(Reader& r, std::int32_t& v) { v = r.get_i32(); }
inline void decode(Reader& r, std::int64_t& v) { v = r.get_i64(); }
inline void decode(Reader& r, std::string& v) { v = r.get_string(); }
inline void decode(Reader& r, Bytes& v) { v = r.get_bytes(); }
inline void decode(Reader& r, ErrorCode& v) { v = error_code_from_wire(r.get_u32()); }

template <class T>
void decode(Reader& r, std::optional<T>& v);
template <class T>
void decode(Reader& r, std::vector<T>& v);
template <WireRecord T>
void decode(Reader& r, T& record);

// The fewest bytes one value of T can take on the wire.
template <class T>
std::size_t min_wire_size() {
    // std::uint8_t is listed here because it is integral and would otherwise get 4 bytes from the
    // branch below.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) {
        return 1;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return 8;
    } else if constexpr (std::is_integral_v<T>) {
        return 4;
    } else if constexpr (WireRecord<T>) {
        // Builds a default T only to reach tie(), so every record must be default constructible.
        return std::apply(
            [](const auto&... field) {
                return (std::size_t{0} + ... + min_wire_size<std::decay_t<decltype(field)>>());
            },
            T{}.tie());
    } else if constexpr (requires { typename T::value_type; } &&
                         std::is_same_v<T, std::optional<typename T::value_type>>) {
        // An absent optional is just its flag byte.
        return 1;
    } else {
        return 4;  // strings, byte vectors and lists start with an i32 length
    }
}

template <class T>
void decode(Reader& r, std::optional<T>& v) {
    if (r.get_bool()) {
        // The value is decoded into a temporary, so if decoding throws, v keeps what it held
        // before.
        T value{};
        decode(r, value);
        v = std::move(value);
    } else {
        v.reset();
    }
}

template <class T>
void decode(Reader& r, std::vector<T>& v) {
    // The smallest item size goes to get_count, so a count can be weighed against the input left
    // before reserve allocates for it.
    const std::size_t count = r.get_count(min_wire_size<T>());
    // If an item throws partway through, v keeps only the items already decoded.
    v.clear();
    v.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        T item{};
        decode(r, item);
        v.push_back(std::move(item));
    }
}

template <WireRecord T>
void decode(Reader& r, T& record) {
    std::apply([&r](auto&... field) { (decode(r, field), ...); }, record.tie());
}

template <class T>
T decode_value(Reader& r) {
    // T must be default constructible, like every type that decode fills in.
    T value{};
    decode(r, value);
    return value;
}

template <class T>
Bytes encode_value(const T& value) {
    Bytes out;
    Writer w(out);
    encode(w, value);
    return out;
}

// ---- Zeroing decoded copies that may hold secrets ----

inline void scrub_value(bool&) {}
inline void scrub_value(std::uint32_t&) {}
inline void scrub_value(std::int32_t&) {}
inline void scrub_value(std::int64_t&) {}
inline void scrub_value(std::string& v) { scrub(v); }
inline void scrub_value(Bytes& v) { scrub(v); }
inline void scrub_value(ErrorCode&) {}
template <class T>
void scrub_value(std::optional<T>& v);
template <class T>
void scrub_value(std::vector<T>& v);
template <WireRecord T>
void scrub_value(T& record);

template <class T>
void scrub_value(std::optional<T>& v) {
    if (v) scrub_value(*v);
}
template <class T>
void scrub_value(std::vector<T>& v) {
    for (auto& item : v) scrub_value(item);
}
template <WireRecord T>
void scrub_value(T& record) {
    // Walks the fields through the same tie as encode, so each string or byte field of a decoded
    // record is zeroed in place.
    std::apply([](auto&... field) { (scrub_value(field), ...); }, record.tie());
}

}  // namespace tessarn::bridge
