/*
 * Offers Cancel only for a slow unlock: begin stores the stop callback and starts the delay, the
 * timeout shows the button, cancel calls the callback once, and end (reached through Run) resets
 * everything.
 */
#include "unlock_cancel.h"

namespace tessarn::app {

UnlockCancel::UnlockCancel(QObject* parent) : QObject(parent) {
    m_delay.setSingleShot(true);
    m_delay.setInterval(delayMs);
    connect(&m_delay, &QTimer::timeout, this, [this] {
        // Once end has cleared the callback, a timeout that still arrives shows nothing.
        if (!m_stop) return;
        m_shown = true;
        emit changed();
    });
}

UnlockCancel::Run UnlockCancel::begin(std::function<void()> stop) {
    m_stop = std::move(stop);
    m_requested = false;
    m_delay.start();
    return Run(this);
}

void UnlockCancel::cancel() {
    if (!m_shown || m_requested || !m_stop) return;
    m_requested = true;
    emit changed();
    m_stop();
}

void UnlockCancel::end() {
    m_delay.stop();
    m_stop = nullptr;
    const bool was = m_shown || m_requested;
    m_shown = false;
    m_requested = false;
    if (was) emit changed();
}

}  // namespace tessarn::app
