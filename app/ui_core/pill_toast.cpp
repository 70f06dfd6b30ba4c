#include "ui_core/pill_toast.h"

#include "ui_core/app_services.h"

namespace tessarn::app {

PillToast::PillToast(int durationMs, QObject* parent)
    : PillToast(durationMs, Clock::system(), parent) {}

PillToast::PillToast(int durationMs, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_durationMs(durationMs), m_clock(std::move(clock)) {}

PillToast* PillToast::create(QQmlEngine* engine, QJSEngine* js) {
    AppServices* services = AppServices::create(engine, js);
    return services ? &services->toasts() : nullptr;
}

void PillToast::show(const QString& message) { show(message, ToastKind::success); }

void PillToast::showFailure(const QString& message) { show(message, ToastKind::failure); }

void PillToast::showNotice(const QString& message) { show(message, ToastKind::notice); }

void PillToast::show(const QString& message, ToastKind kind) {
    // Replacing cancels the old timer, so it never takes the new pill down early.
    m_hide.reset();
    m_message = message;
    m_kind = kind;
    m_shown = true;
    ++m_serial;
    emit currentChanged();
    // The fired handle stays until the next toast: dropping it here would delete the timer
    // from inside its own callback.
    m_hide = m_clock->singleShot(std::chrono::milliseconds(m_durationMs), [this] {
        m_shown = false;
        emit currentChanged();
    });
}

}  // namespace tessarn::app
