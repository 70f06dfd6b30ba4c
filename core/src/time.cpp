/*
 * Converts between Time values (Unix seconds plus a nanosecond part) and civil dates, RFC 3339
 * text and KDBX seconds. from_unix normalizes every value these methods build. from_civil and
 * parse_rfc3339 validate the fields before converting through days_from_civil. civil turns seconds
 * back through civil_from_days with floor division, so instants before 1970 get the right day.
 * Formatting always writes UTC with a "Z" suffix.
 */
#include "tessarn/core/time.h"

#include <chrono>
#include <cstdio>

#include "tessarn/base/civil.h"

namespace tessarn::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads exactly count digits and advances pos only on success; too few characters or any non-digit
// leaves pos and out unchanged.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, unsigned& out) {
    if (pos + count > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    out = v;
    return true;
}

}  // namespace

Time Time::from_unix(std::int64_t seconds, std::uint32_t nanos) {
    Time t;
    // Nanosecond values of a second or more carry into seconds, so 1'500'000'000 gives one more
    // second and 500'000'000 nanos.
    t.m_seconds = seconds + nanos / 1'000'000'000;
    t.m_nanos = nanos % 1'000'000'000;
    return t;
}

Time Time::from_kdbx_seconds(std::int64_t seconds) {
    // KDBX seconds count from the instant that min_unix_seconds names, so 0 maps to that bound.
    return from_unix(seconds + min_unix_seconds, 0);
}

Time Time::now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Integer division truncates toward zero, so a negative remainder is shifted up: nanos stays
    // in 0..999'999'999 and secs rounds down.
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return from_unix(secs, static_cast<std::uint32_t>(rem));
}

std::optional<Time> Time::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                     unsigned minute, unsigned second, std::uint32_t nanos) {
    // Second 60 is accepted here and then folded; is_valid_civil covers the month and day.
    if (year < 1 || year > 9999 || !is_valid_civil(year, month, day) || hour > 23 || minute > 59 ||
        second > 60 || nanos >= 1'000'000'000)
        return std::nullopt;
    if (second == 60) second = 59;  // a leap second folds onto the last second of its minute
    const std::int64_t secs =
        days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return from_unix(secs, nanos);
}

std::optional<Time> Time::parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    unsigned y, mo, d, h, mi, se;
    if (!read_digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    if (!read_digits(s, pos, 2, mo) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
    if (!read_digits(s, pos, 2, d) || pos >= s.size()) return std::nullopt;
    const char sep = s[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!read_digits(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    if (!read_digits(s, pos, 2, mi) || pos >= s.size() || s[pos++] != ':') return std::nullopt;
    if (!read_digits(s, pos, 2, se)) return std::nullopt;
    std::uint32_t nanos = 0;
    // A comma is accepted as the decimal mark as well as a dot.
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, which truncates to nanoseconds. Shorter
            // fractions are scaled up, so ".5" gives 500'000'000.
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    // A zone designator is required; text that ends after the seconds is rejected.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        unsigned oh, om;
        if (!read_digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' ||
            !read_digits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted below, so "10:00+02:00" gives offset 7200 and 08:00 UTC.
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto base = from_civil(static_cast<int>(y), mo, d, h, mi, se, nanos);
    if (!base) return std::nullopt;
    const std::int64_t secs = base->m_seconds - offset;
    // The bounds are checked after the offset is applied, since the offset can push a valid civil
    // time out of range.
    if (secs < min_unix_seconds || secs > max_unix_seconds) return std::nullopt;
    return from_unix(secs, nanos);
}

Time::Civil Time::civil() const {
    std::int64_t days = m_seconds / kSecondsPerDay;
    std::int64_t rem = m_seconds % kSecondsPerDay;
    // This is floor division: -1 second gives day -1 and remainder 86399, that is 23:59:59 on the
    // day before 1970-01-01.
    if (rem < 0) {
        rem += kSecondsPerDay;
        --days;
    }
    const CivilDate ymd = civil_from_days(days);
    return {static_cast<int>(ymd.year),
            ymd.month,
            ymd.day,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60),
            m_nanos};
}

std::string Time::to_rfc3339_seconds() const {
    const Civil c = civil();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}

std::string Time::to_rfc3339() const {
    std::string out = to_rfc3339_seconds();
    if (m_nanos == 0) return out;
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", m_nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    // The fraction goes just before the final "Z".
    out.insert(out.size() - 1, f);
    return out;
}

std::string Time::to_iso_date() const {
    const Civil c = civil();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
    return buf;
}

}  // namespace tessarn::core
