#pragma once
// Calendar arithmetic for KDBX times (seconds since 0001-01-01T00:00:00Z, proleptic Gregorian).
#include <cstdint>

#include "tessarn/base/civil.h"

namespace tessarn::kdbx::format::detail {

// 0001-01-01 lies this many days before 1970-01-01.
inline constexpr std::int64_t kDaysBeforeUnixEpoch = 719162;

// Days from 0001-01-01 to the given civil date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    return ::tessarn::days_from_civil(y, m, d) + kDaysBeforeUnixEpoch;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
    return ::tessarn::civil_from_days(days - kDaysBeforeUnixEpoch);
}

static_assert(days_from_civil(1, 1, 1) == 0);
static_assert(days_from_civil(1970, 1, 1) == 719162);
static_assert(civil_from_days(719162).year == 1970);

}  // namespace tessarn::kdbx::format::detail
