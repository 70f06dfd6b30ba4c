// How a screen controller shows toasts. By default the services' pill toast; tests put their own
// in.
#pragma once

#include <QPointer>
#include <QString>
#include <exception>
#include <functional>

#include "ui_core/pill_toast.h"

namespace tessarn::app {

struct UiHooks {
    std::function<void(const QString&)> toast;
    // Takes every toast with its kind instead of `toast` when set.
    std::function<void(const QString&, ToastKind)> kindToast;
    // Where the toasts go when neither is set (the services' pill).
    QPointer<PillToast> pill;

    // These hooks, with their toasts on `toasts` unless they go elsewhere already.
    UiHooks on(PillToast* toasts) const {
        UiHooks hooks = *this;
        if (!hooks.pill) hooks.pill = toasts;
        return hooks;
    }

    void showToast(const QString& text) const { show(text, ToastKind::success); }
    // A toast that is neither a success nor a failure (an info mark).
    void showNotice(const QString& text) const { show(text, ToastKind::notice); }
    void show(const QString& text, ToastKind kind) const;
    // A failure's toast (an error mark instead of the tick); through `toast` when one is set.
    void showFailureToast(const QString& text) const;
    // A failed action: `prefix` and the message of its typed error, as a failure toast.
    void showFailure(const std::exception_ptr& error, const QString& prefix = {}) const;
};

}  // namespace tessarn::app
