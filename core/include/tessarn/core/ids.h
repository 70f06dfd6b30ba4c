#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessarn/base/result.h"

namespace tessarn::core {

// The UUID parser's error: its text is passed through to callers unchanged.
struct UuidError {
    std::string message;
    bool operator==(const UuidError&) const = default;
};

// A 16-byte UUID: the identifier of entries and groups.
class EntryId {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random version-4 UUID.
    EntryId();
    static EntryId new_v4() { return EntryId(); }
    static EntryId from_bytes(const Bytes& bytes);
    static EntryId nil();
    // 32 hex digits, the hyphenated 36-character form, "{...}" or "urn:uuid:..."; either case.
    static Expected<EntryId, UuidError> parse(std::string_view text);

    const Bytes& bytes() const { return m_bytes; }
    bool is_nil() const;
    // Hyphenated lower-case hexadecimal.
    std::string to_string() const;

    auto operator<=>(const EntryId&) const = default;

private:
    explicit EntryId(const Bytes& bytes) : m_bytes(bytes) {}
    Bytes m_bytes{};
};

}  // namespace tessarn::core

template <>
struct std::hash<tessarn::core::EntryId> {
    std::size_t operator()(const tessarn::core::EntryId& id) const noexcept;
};
