/*
 * Routes a controller's toasts to the first sink that is set: the kind-aware hook, then the plain
 * hook, then the pill.
 */
#include "ui_core/ui_hooks.h"

#include "services/service_error.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {

void UiHooks::show(const QString& text, ToastKind kind) const {
    // The plain hook drops the kind; with nothing set, or a pill already destroyed, the toast goes
    // nowhere.
    if (kindToast) {
        kindToast(text, kind);
    } else if (toast) {
        toast(text);
    } else if (pill) {
        pill->show(text, kind);
    }
}

void UiHooks::showFailureToast(const QString& text) const { show(text, ToastKind::failure); }

void UiHooks::showFailure(const std::exception_ptr& error, const QString& prefix) const {
    showFailureToast(prefix + describeError(error));
}

}  // namespace tessarn::app
