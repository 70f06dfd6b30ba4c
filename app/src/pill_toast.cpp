/*
 * Holds the single shared toast's state for QML. show() stores the message, increases the serial,
 * marks the toast shown and restarts a single-shot timer whose timeout clears shown.
 * currentChanged announces every one of these changes.
 */
#include "pill_toast.h"

#include <QQmlEngine>

namespace tessarn::app {

PillToast::PillToast(int durationMs, QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(durationMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_shown = false;
        emit currentChanged();
    });
}

PillToast* PillToast::instance() {
    static PillToast* toast = new PillToast(kPillToastDurationMs);
    return toast;
}

PillToast* PillToast::create(QQmlEngine*, QJSEngine*) {
    PillToast* toast = instance();
    // Keeps a QML engine from deleting the process-wide instance.
    QQmlEngine::setObjectOwnership(toast, QQmlEngine::CppOwnership);
    return toast;
}

void PillToast::show(const QString& message) {
    // Replacing stops the old timer, so it never takes the new pill down early.
    m_timer.stop();
    m_message = message;
    m_shown = true;
    ++m_serial;
    emit currentChanged();
    m_timer.start();
}

}  // namespace tessarn::app
