/*
 * Keeps the time of the last successful synchronisation as one line of UTC text in a file under
 * the given folder. Reads and writes run through runFileWork; failures are logged and swallowed,
 * so the callers only see a missing time. formatTime writes the form that parseTime reads back,
 * and formatSyncAge turns the difference between two times into the short text shown on screen.
 */
#include "services/sync/sync_status.h"

#include <QRegularExpression>
#include <QTimeZone>

#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "services/async.h"
#include "services/file_io.h"
#include "services/logging.h"
#include "services/service_error.h"

namespace tessarn::app {

SyncStatus::SyncStatus(QString dir, std::shared_ptr<Clock> clock)
    : m_dir(std::move(dir)), m_clock(std::move(clock)) {}

QString SyncStatus::formatTime(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

std::optional<QDateTime> SyncStatus::parseTime(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$)"));
    const auto match = pattern.match(text.trimmed());
    // Surrounding whitespace is ignored, but any other form fails, for example an offset in place
    // of the final Z.
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt());
    int ms = 0;
    // For example, ".5" becomes "500" (500 ms), and ".123456789" is cut to "123".
    if (match.hasCaptured(7)) {
        // Milliseconds: the first three digits of the fraction, padded.
        ms = (match.captured(7) + QStringLiteral("00")).left(3).toInt();
    }
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).toInt(), ms);
    // The pattern only checks digit counts, so a month of 13 or an hour of 25 is rejected here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

QFuture<void> SyncStatus::recordSynced() const {
    // Without an injected clock the system clock is used.
    const QDateTime now = (m_clock ? m_clock : Clock::system())->now();
    // The path and text are captured by value, so the file work never reads this object.
    return runFileWork([path = file(), text = formatTime(now)] {
        try {
            fileio::writeFileAtomically(path, text.toUtf8());
        } catch (...) {
            logSwallowedError(lcSync(), "recording the last synchronisation time",
                              std::current_exception());
            // The synchronisation itself succeeded; only its time is not shown.
        }
    });
}

QFuture<std::optional<QDateTime>> SyncStatus::lastSyncedAt() const {
    return runFileWork([path = file()]() -> std::optional<QDateTime> {
        try {
            const auto bytes = fileio::readFileIfExists(path);
            if (!bytes) return std::nullopt;
            auto time = parseTime(QString::fromUtf8(*bytes));
            if (!time) return std::nullopt;
            // The file holds UTC; callers get local time.
            return time->toLocalTime();
        } catch (...) {
            // Only the time is missing from the screen; the synchronisation is not affected.
            logSwallowedError(lcSync(), "reading the last synchronisation time",
                              std::current_exception());
            return std::nullopt;
        }
    });
}

QString SyncStatus::formatSyncAge(const std::optional<QDateTime>& last, const QDateTime& now) {
    if (!last || !last->isValid()) return pick(QStringLiteral("never"), QStringLiteral("nunca"));
    const QString justNow = texts::justNow();
    // QDateTime keeps milliseconds; the age is counted in microseconds, truncated.
    const qint64 elapsedUs = last->msecsTo(now) * 1000;
    // A time in the future, such as one written by a clock that runs ahead, shows as just now.
    if (elapsedUs < 0) return justNow;
    // For example, 90 minutes gives 5,400,000,000 µs: 90 minutes, 1 hour and 0 days, so
    // hoursAgo(1) is returned; 59 seconds gives 0 minutes, so just now is returned.
    const qint64 minutes = elapsedUs / 60'000'000;
    const qint64 hours = elapsedUs / 3'600'000'000LL;
    const qint64 days = elapsedUs / 86'400'000'000LL;
    if (minutes < 1) return justNow;
    if (hours < 1) return texts::minutesAgo(minutes);
    if (days < 1) return texts::hoursAgo(hours);
    return texts::daysAgo(days);
}

}  // namespace tessarn::app
