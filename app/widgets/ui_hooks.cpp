#include "ui_hooks.h"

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
    if (toast) {
        toast(text);
    } else {
        PillToast::instance()->showFailure(text);
    }
}

}  // namespace tessarn::app
