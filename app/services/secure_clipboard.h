#pragma once
#include <QFuture>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "services/clock.h"

namespace tessarn::app {

// Copies to the system clipboard; a secret (password, one-time code) is cleared `clearAfter`
// (30 s) later if the clipboard still holds it, and also when the application quits. Secret
// copies carry the password-manager hint so that clipboard histories skip them.
// Lives on the UI thread.
class SecureClipboard : public QObject {
    Q_OBJECT
public:
    // Writes the text to the clipboard; `secret` marks it for clipboard managers. Throws a
    // ServiceError on failure.
    using WriteFunction = std::function<void(const QString& text, bool secret)>;
    // The clipboard's plain text, or none when it holds no text.
    using ReadFunction = std::function<std::optional<QString>()>;

    static constexpr std::chrono::milliseconds defaultClearAfter{30000};

    explicit SecureClipboard(WriteFunction write = &systemWrite, ReadFunction read = &systemRead,
                             std::shared_ptr<Clock> clock = Clock::system(),
                             std::chrono::milliseconds clearAfter = defaultClearAfter);
    ~SecureClipboard() override;

    // Copies the text and cancels any pending clearing.
    QFuture<void> copyPlain(const QString& text);
    // Copies the text marked as a secret and (re)starts the clearing timer.
    QFuture<void> copySensitive(const QString& text);
    // Runs the pending clearing now: empties the clipboard if it still holds the secret.
    QFuture<void> clearIfUnchanged();

    // "Password copied · clears in 30s" or "User name copied"; English only.
    QString copiedLabel(const QString& label, bool sensitive) const;

    std::chrono::milliseconds clearAfter() const { return m_clearAfter; }
    bool isWaiting() const { return m_pending.has_value(); }

    static void systemWrite(const QString& text, bool secret);
    static std::optional<QString> systemRead();

    // The MIME type and value that KDE Klipper and other clipboard histories honour.
    static inline const QString passwordManagerHintType =
        QStringLiteral("x-kde-passwordManagerHint");

private:
    void clearNow();
    void ensureQuitHook();
    void cancelTimer();

    WriteFunction m_write;
    ReadFunction m_read;
    std::shared_ptr<Clock> m_clock;
    std::chrono::milliseconds m_clearAfter;
    std::unique_ptr<TimerHandle> m_timer;
    std::optional<QString> m_pending;
    bool m_quitHooked = false;
};

}  // namespace tessarn::app
