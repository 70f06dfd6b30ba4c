#pragma once
#include <QDateTime>
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>

#include "services/clock.h"

namespace tessarn::app {

// The time of the last successful synchronisation, kept in "tessarn_last_synced" in the
// Application Support folder as an ISO 8601 UTC text.
class SyncStatus {
public:
    static inline const QString fileName = QStringLiteral("tessarn_last_synced");

    explicit SyncStatus(QString dir, std::shared_ptr<Clock> clock = {});

    const QString& dir() const { return m_dir; }

    // Writes the clock's current time; errors are swallowed (the sync itself succeeded).
    QFuture<void> recordSynced() const;
    // The recorded time in local time; none when the file is missing, unreadable or not a time.
    QFuture<std::optional<QDateTime>> lastSyncedAt() const;

    // "never", "just now", "{n}m ago", "{n}h ago" or "{n}d ago" (English in every locale).
    static QString formatSyncAge(const std::optional<QDateTime>& last, const QDateTime& now);

    // "2024-05-01T12:30:00.250Z": milliseconds always, UTC.
    static QString formatTime(const QDateTime& time);
    // Reads that form back (fractions of up to nine digits, or none); none for anything else.
    static std::optional<QDateTime> parseTime(const QString& text);

private:
    QString file() const { return m_dir + u'/' + fileName; }

    QString m_dir;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace tessarn::app
