/*
 * Checks how SyncStatus shows and stores the time of the last sync. Ages are turned into short
 * relative texts in English and Spanish. Times are written and parsed as UTC ISO strings with
 * milliseconds. The status file in a folder is written from an injected clock and read back, and
 * an unreadable or malformed file yields no time. Every time value is built from milliseconds in
 * UTC, so the expected strings do not depend on the machine's time zone.
 */
#include <QDir>
#include <QTemporaryDir>

#include "l10n/app_localizations.h"
#include "services/clock.h"
#include "services/file_io.h"
#include "services/service_error.h"
#include "services/sync/sync_status.h"
#include "sync_test_support.h"

namespace tessarn::app {
namespace {

using synctest::await;

// Builds a UTC time from milliseconds since the epoch, so expected strings and comparisons hold in
// any local zone.
QDateTime utc(qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); }

// One age case: `name` becomes the test's suffix, `nowMs` is the moment the age is measured at,
// and `text` is the exact expected output.
struct AgeRow {
    const char* name;
    std::optional<qint64> lastMs;  // none: never synchronised
    qint64 nowMs;
    const char* text;
};

class SyncAge : public ::testing::TestWithParam<AgeRow> {};

// A row without `lastMs` passes nullopt, which is the "never synchronised" case.
TEST_P(SyncAge, Formats) {
    const AgeRow& row = GetParam();
    std::optional<QDateTime> last;
    if (row.lastMs) last = utc(*row.lastMs);
    EXPECT_EQ(SyncStatus::formatSyncAge(last, utc(row.nowMs)), QString::fromUtf8(row.text));
}

// Reference instant in milliseconds; the time tests below show it as 2023-11-14T22:13:20Z.
constexpr qint64 kBase = 1'700'000'000'000;
constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

// The rows pin the boundaries. Anything under a minute reads "just now", and whole units are
// truncated, so 90 minutes gives "1h ago" and 47 hours gives "1d ago". A last sync after `now`
// also reads "just now". The lambda turns each row's name into the test name, so names must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Ages, SyncAge,
    ::testing::Values(AgeRow{"Never", std::nullopt, kBase, "never"},
                      AgeRow{"Now", kBase, kBase, "just now"},
                      AgeRow{"FiftyNineSeconds", kBase, kBase + 59'000, "just now"},
                      AgeRow{"JustUnderAMinute", kBase, kBase + kMinute - 1, "just now"},
                      AgeRow{"OneMinute", kBase, kBase + kMinute, "1m ago"},
                      AgeRow{"FiftyNineMinutes", kBase, kBase + kHour - 1, "59m ago"},
                      AgeRow{"NinetyMinutes", kBase, kBase + 90 * kMinute, "1h ago"},
                      AgeRow{"TwentyThreeHours", kBase, kBase + kDay - 1, "23h ago"},
                      AgeRow{"FortySevenHours", kBase, kBase + 47 * kHour, "1d ago"},
                      AgeRow{"TenDays", kBase, kBase + 10 * kDay + 5, "10d ago"},
                      AgeRow{"InTheFuture", kBase + kHour, kBase, "just now"}),
    [](const auto& row) { return std::string(row.param.name); });

// The same ages in Spanish, as the settings screen shows them there.
TEST(SyncAgeSpanish, Formats) {
    // The locale is process-wide, so it is switched back to English at the end. EXPECT_EQ does not
    // abort, so that reset is reached even when a check fails.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(SyncStatus::formatSyncAge(std::nullopt, utc(kBase)), "nunca");
    EXPECT_EQ(SyncStatus::formatSyncAge(utc(kBase), utc(kBase + 30'000)), "ahora mismo");
    EXPECT_EQ(SyncStatus::formatSyncAge(utc(kBase), utc(kBase + 5 * kMinute)), "hace 5 min");
    EXPECT_EQ(SyncStatus::formatSyncAge(utc(kBase), utc(kBase + 3 * kHour)), "hace 3 h");
    EXPECT_EQ(SyncStatus::formatSyncAge(utc(kBase), utc(kBase + 2 * kDay)), "hace 2 d");
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

TEST(SyncTime, WrittenWithMillisecondsInUtc) {
    // A time carrying a +1h offset is still written as the same instant in UTC with a Z suffix.
    EXPECT_EQ(SyncStatus::formatTime(utc(kBase + 250)), "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(SyncStatus::formatTime(utc(kBase).toOffsetFromUtc(3600)), "2023-11-14T22:13:20.000Z");
}

TEST(SyncTime, ReadsItsOwnFormAndFinerFractions) {
    // Digits finer than milliseconds are cut off (.250123 gives 250 ms), and the fraction may be
    // left out altogether.
    EXPECT_EQ(SyncStatus::parseTime("2023-11-14T22:13:20.250Z"), utc(kBase + 250));
    EXPECT_EQ(SyncStatus::parseTime("2023-11-14T22:13:20.250123Z"), utc(kBase + 250));
    EXPECT_EQ(SyncStatus::parseTime("2023-11-14T22:13:20Z"), utc(kBase));
    // Rejected forms: empty text, free text, a space instead of T, month 13, no Z, and hour 25.
    for (const char* bad : {"", "yesterday", "2023-11-14 22:13:20Z", "2023-13-14T22:13:20.000Z",
                            "2023-11-14T22:13:20.000", "2023-11-14T25:13:20.000Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SyncStatus::parseTime(bad).has_value());
    }
}

TEST(SyncStatusFile, RecordsTheClocksTimeAndReadsItBackInLocalTime) {
    synctest::ensureApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A fixed clock 7 ms past the base, so the written file must end in .007Z.
    auto clock = std::make_shared<ManualClock>(utc(kBase + 7));
    const SyncStatus status(dir.path(), clock);
    // Before anything is recorded there is no file, and that reads as no time.
    EXPECT_FALSE(await(status.lastSyncedAt()).has_value());
    await(status.recordSynced());
    EXPECT_EQ(synctest::readFile(dir.path() + "/tessarn_last_synced"), "2023-11-14T22:13:20.007Z");
    const auto last = await(status.lastSyncedAt());
    ASSERT_TRUE(last);
    // The stored time comes back converted to local time but is the same instant.
    EXPECT_EQ(last->timeSpec(), Qt::LocalTime);
    EXPECT_EQ(last->toMSecsSinceEpoch(), kBase + 7);
}

TEST(SyncStatusFile, UnreadableOrMalformedGivesNone) {
    synctest::ensureApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Built without a clock.
    const SyncStatus status(dir.path());
    synctest::writeFile(dir.path() + "/tessarn_last_synced", "not a time");
    EXPECT_FALSE(await(status.lastSyncedAt()).has_value());
    ASSERT_TRUE(QFile::remove(dir.path() + "/tessarn_last_synced"));
    // A directory under the file's name makes the next read fail, and the write after it as well.
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/tessarn_last_synced"));  // a folder in its place
    EXPECT_FALSE(await(status.lastSyncedAt()).has_value());
    // Recording into a place that cannot be written is swallowed.
    await(status.recordSynced());
}

}  // namespace
}  // namespace tessarn::app
