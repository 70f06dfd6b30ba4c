// How a screen controller shows toasts. By default the pill toast; tests put their own in.
#pragma once

#include <QString>
#include <functional>

namespace tessarn::app {

struct UiHooks {
    std::function<void(const QString&)> toast;

    void showToast(const QString& text) const;
    // A failure's toast (an error mark instead of the tick); through `toast` when one is set.
    void showFailureToast(const QString& text) const;
};

}  // namespace tessarn::app
