/*
 * Formats a core::Time in UTC, both as RFC 3339 text and as milliseconds since the Unix epoch.
 */
#include "tessarn/bridge/records.h"

#include <fmt/format.h>

namespace tessarn::bridge {

std::string rfc3339_utc(const core::Time& time) {
    const core::Time::Civil c = time.civil();
    // Fields are zero-padded to fixed widths, so year 5 becomes "0005".
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                   c.hour, c.minute, c.second);
    if (c.nanos != 0) {
        // The fewest of 3, 6 or 9 digits that represent the fraction exactly.
        if (c.nanos % 1'000'000 == 0) {
            // For example, 250,000,000 ns divides evenly by 1,000,000 and is written as ".250".
            text += fmt::format(".{:03}", c.nanos / 1'000'000);
        } else if (c.nanos % 1'000 == 0) {
            text += fmt::format(".{:06}", c.nanos / 1'000);
        } else {
            text += fmt::format(".{:09}", c.nanos);
        }
    }
    text += "+00:00";
    return text;
}

std::int64_t unix_millis(const core::Time& time) {
    // Integer division drops any part below a millisecond, so 1 s plus 1,999,999 ns gives 1001.
    return time.unix_seconds() * 1000 + static_cast<std::int64_t>(time.nanos() / 1'000'000);
}

}  // namespace tessarn::bridge
