/*
 * Converts between civil dates and day counts from 0001-01-01, the epoch of KDBX times. It uses
 * 400-year eras of 146097 days and a year that starts in March, so the leap day falls last. Both
 * functions are constexpr, so the static_asserts check the anchor points at compile time.
 */
#pragma once
// Calendar arithmetic for KDBX times (seconds since 0001-01-01T00:00:00Z, proleptic Gregorian).
#include <cstdint>

namespace tessarn::kdbx::format::detail {

// Days from 0001-01-01 to the given civil date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous year. For 1970-01-01 this gives year
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 + 719162 gives
    // 719162.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719162 days separate 0001-01-01 from 1970-01-01; 719468 is the algorithm's epoch offset.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t days) {
    // Works as the inverse of days_from_civil. It shifts to the algorithm's epoch and takes the
    // era with floor division, so negative counts work, then recovers the year, the March-based
    // month and the day. For 719162 this gives year 1969, mp 10 and day 1.
    std::int64_t z = days - 719162 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 move to the next calendar year, undoing the shift: mp 10 becomes January
    // 1970.
    return {y + (m <= 2), m, d};
}

static_assert(days_from_civil(1, 1, 1) == 0);
static_assert(days_from_civil(1970, 1, 1) == 719162);
static_assert(civil_from_days(719162).year == 1970);

}  // namespace tessarn::kdbx::format::detail
