#include "tessarn/core/time.h"

#include <chrono>
#include <cstdio>

namespace tessarn::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Ymd {
    std::int64_t y;
    unsigned m, d;
};

constexpr Ymd civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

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
    t.m_seconds = seconds + nanos / 1'000'000'000;
    t.m_nanos = nanos % 1'000'000'000;
    return t;
}

Time Time::from_kdbx_seconds(std::int64_t seconds) { return from_unix(seconds + min_unix_seconds, 0); }

Time Time::now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return from_unix(secs, static_cast<std::uint32_t>(rem));
}

std::optional<Time> Time::from_civil(int year, unsigned month, unsigned day, unsigned hour,
                                     unsigned minute, unsigned second, std::uint32_t nanos) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60 ||
        nanos >= 1'000'000'000)
        return std::nullopt;
    if (second == 60) second = 59;  // a leap second folds onto the last second of its minute
    const std::int64_t secs = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                              minute * 60 + second;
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
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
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
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto base = from_civil(static_cast<int>(y), mo, d, h, mi, se, nanos);
    if (!base) return std::nullopt;
    const std::int64_t secs = base->m_seconds - offset;
    if (secs < min_unix_seconds || secs > max_unix_seconds) return std::nullopt;
    return from_unix(secs, nanos);
}

Time::Civil Time::civil() const {
    std::int64_t days = m_seconds / kSecondsPerDay;
    std::int64_t rem = m_seconds % kSecondsPerDay;
    if (rem < 0) {
        rem += kSecondsPerDay;
        --days;
    }
    const Ymd ymd = civil_from_days(days);
    return {static_cast<int>(ymd.y), ymd.m, ymd.d, static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60), m_nanos};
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
