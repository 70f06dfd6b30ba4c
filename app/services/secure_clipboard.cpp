/*
 * Copies text to the clipboard through injected write and read functions and schedules clearing
 * through an injected Clock. m_pending holds the last secret copied and m_timer holds its
 * clearing. clearNow is the one clearing path, used by the timer, the quit hook and
 * clearIfUnchanged. It empties the clipboard only if the clipboard still holds exactly that
 * secret.
 */
#include "services/secure_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include "services/async.h"
#include "services/service_error.h"

namespace tessarn::app {

SecureClipboard::SecureClipboard(WriteFunction write, ReadFunction read,
                                 std::shared_ptr<Clock> clock, std::chrono::milliseconds clearAfter)
    : m_write(std::move(write)),
      m_read(std::move(read)),
      m_clock(std::move(clock)),
      m_clearAfter(clearAfter) {
    ensureQuitHook();
}

void SecureClipboard::ensureQuitHook() {
    // A secret must not outlive the application on the clipboard (or in a clipboard manager
    // that takes over the content when the owner exits). The application object may be created
    // after this one, so the hook is also checked at every secret copy.
    if (m_quitHooked) return;
    auto* app = QCoreApplication::instance();
    // Without an application, m_quitHooked stays false, so the next copySensitive tries again.
    if (!app) return;
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
        try {
            clearNow();
        } catch (...) {
            logSwallowedError("clearing the clipboard at quit", std::current_exception());
            // Nobody is left to tell.
        }
    });
    m_quitHooked = true;
}

SecureClipboard::~SecureClipboard() = default;

SecureClipboard& SecureClipboard::instance() {
    // Allocated and never deleted, so the instance still exists when aboutToQuit runs the lambda
    // that captures this.
    static SecureClipboard* clipboard = new SecureClipboard();
    return *clipboard;
}

void SecureClipboard::cancelTimer() { m_timer.reset(); }

QFuture<void> SecureClipboard::copyPlain(const QString& text) {
    try {
        // If the write throws, the pending secret and its timer stay as they were.
        m_write(text, false);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    // Plain text has replaced the secret, so nothing is left to clear.
    cancelTimer();
    m_pending.reset();
    return readyFuture();
}

QFuture<void> SecureClipboard::copySensitive(const QString& text) {
    ensureQuitHook();
    try {
        m_write(text, true);
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    // A second secret copied within the delay replaces the first. Clearing then happens clearAfter
    // after the second copy.
    m_pending = text;
    cancelTimer();
    m_timer = m_clock->singleShot(m_clearAfter, [this] {
        try {
            clearNow();
        } catch (...) {
            logSwallowedError("timed clipboard clearing", std::current_exception());
            // A failed timed clearing is reported to nobody.
        }
    });
    return readyFuture();
}

void SecureClipboard::clearNow() {
    // The pending secret is taken before reading, so a throwing m_read or m_write still leaves
    // nothing pending. A second call then does nothing.
    const std::optional<QString> expected = std::move(m_pending);
    m_pending.reset();
    cancelTimer();
    if (!expected) return;
    const std::optional<QString> current = m_read();
    // Something else copied since: the user's newer content stays.
    if (current && *current == *expected) m_write(QString(), false);
}

QFuture<void> SecureClipboard::clearIfUnchanged() {
    try {
        clearNow();
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
    return readyFuture();
}

QString SecureClipboard::copiedLabel(const QString& label, bool sensitive) const {
    if (!sensitive) return label + QStringLiteral(" copied");
    // Truncates toward zero: 30000 ms gives "clears in 30s", and 1500 ms gives "1s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_clearAfter).count();
    return label + QStringLiteral(" copied · clears in ") + QString::number(seconds) + u's';
}

namespace {
QClipboard* systemClipboard() {
    // A plain QCoreApplication, or no application at all, has no clipboard, so a platform error is
    // thrown.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw ServiceError::platform(QStringLiteral("clipboard_unavailable"),
                                     QStringLiteral("no clipboard in this process"));
    return QGuiApplication::clipboard();
}
}  // namespace

void SecureClipboard::systemWrite(const QString& text, bool secret) {
    QClipboard* clipboard = systemClipboard();
    auto* data = new QMimeData();
    data->setText(text);
    if (secret) data->setData(passwordManagerHintType, QByteArrayLiteral("secret"));
    // The clipboard takes ownership of data, so it is not deleted here.
    clipboard->setMimeData(data, QClipboard::Clipboard);
}

std::optional<QString> SecureClipboard::systemRead() {
    const QMimeData* data = systemClipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText()) return std::nullopt;
    return data->text();
}

}  // namespace tessarn::app
