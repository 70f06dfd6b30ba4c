/*
 * Sends each toast to the injected `toast` function when one is set and otherwise to the shared
 * pill toast, which alone tells plain toasts from failures.
 */
#include "ui_hooks.h"

#include "services/service_error.h"
#include "src/pill_toast.h"

namespace tessarn::app {

void UiHooks::showToast(const QString& text) const {
    if (toast) {
        toast(text);
    } else {
        PillToast::instance()->show(text);
    }
}

void UiHooks::showFailureToast(const QString& text) const {
    // An injected `toast` gets failure text the same way as plain text, so it cannot tell the two
    // apart.
    if (toast) {
        toast(text);
    } else {
        PillToast::instance()->showFailure(text);
    }
}

void UiHooks::showFailure(const std::exception_ptr& error, const QString& prefix) const {
    showFailureToast(prefix + describeError(error));
}

}  // namespace tessarn::app
