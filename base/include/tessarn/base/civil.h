#pragma once
// Proleptic Gregorian calendar dates counted in days since 1970-01-01, through std::chrono.
#include <chrono>
#include <cstdint>

namespace tessarn {

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// Whether the date exists (months 1 to 12, the month's own number of days, leap years).
constexpr bool is_valid_civil(std::int64_t year, unsigned month, unsigned day) {
    if (year < -32767 || year > 32767) return false;
    return std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)},
                                       std::chrono::month{month}, std::chrono::day{day}}
        .ok();
}

// Days since 1970-01-01 of a valid date (years -32767 to 32767).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::chrono::sys_days days{
        std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)},
                                    std::chrono::month{month}, std::chrono::day{day}}};
    return days.time_since_epoch().count();
}

constexpr CivilDate civil_from_days(std::int64_t days) {
    const std::chrono::year_month_day date{
        std::chrono::sys_days{std::chrono::days{static_cast<std::chrono::days::rep>(days)}}};
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day())};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1, 1, 1) == -719162);
static_assert(civil_from_days(-719162).year == 1);
static_assert(!is_valid_civil(2023, 2, 29) && is_valid_civil(2024, 2, 29));

}  // namespace tessarn
