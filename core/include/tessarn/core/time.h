#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarn::core {

// A UTC instant with nanosecond precision covering years 1 to 9999, the whole range a KDBX file
// can store (std::chrono::system_clock nanoseconds stop at 2262).
class Time {
public:
    constexpr Time() = default;

    // Seconds since 1970-01-01T00:00:00Z (may be negative) and a nanosecond part in [0, 1e9).
    static Time from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
    // Seconds since 0001-01-01T00:00:00Z, as KDBX 4 stores times.
    static Time from_kdbx_seconds(std::int64_t seconds);
    static Time now();
    // Civil date and time in UTC; none when a part is out of range.
    static std::optional<Time> from_civil(int year, unsigned month, unsigned day, unsigned hour = 0,
                                          unsigned minute = 0, unsigned second = 0,
                                          std::uint32_t nanos = 0);
    // RFC 3339 / ISO 8601 with a "Z" or numeric offset, optional fraction; none when malformed
    // or outside years 1 to 9999.
    static std::optional<Time> parse_rfc3339(std::string_view text);

    static constexpr std::int64_t min_unix_seconds = -62135596800;  // 0001-01-01T00:00:00Z
    static constexpr std::int64_t max_unix_seconds = 253402300799;  // 9999-12-31T23:59:59Z
    static Time min() { return from_unix(min_unix_seconds, 0); }
    static Time max() { return from_unix(max_unix_seconds, 999'999'999); }

    std::int64_t unix_seconds() const { return m_seconds; }
    std::uint32_t nanos() const { return m_nanos; }
    std::int64_t kdbx_seconds() const { return m_seconds - min_unix_seconds; }

    // "2024-05-01T10:20:30Z", with a fraction only when nanos is not zero (digits trimmed).
    std::string to_rfc3339() const;
    // Always whole seconds: "2024-05-01T10:20:30Z".
    std::string to_rfc3339_seconds() const;
    // The KDBX text form, whole seconds: "2024-05-01T10:20:30Z".
    std::string to_iso_date() const;  // "2024-05-01"

    struct Civil {
        int year;
        unsigned month, day, hour, minute, second;
        std::uint32_t nanos;
    };
    Civil civil() const;

    auto operator<=>(const Time&) const = default;

private:
    std::int64_t m_seconds = 0;
    std::uint32_t m_nanos = 0;
};

}  // namespace tessarn::core
