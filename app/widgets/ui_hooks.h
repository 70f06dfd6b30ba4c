// How a screen controller shows toasts and picks its language. By default the pill toast and the
// current localisation; tests put their own in.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <optional>

namespace tessarn::app {

struct UiHooks {
    std::function<void(const QString&)> toast;
    std::optional<bool> spanish;

    void showToast(const QString& text) const;
    // A failure's toast (an error mark instead of the tick); through `toast` when one is set.
    void showFailureToast(const QString& text) const;
    // A failed action: `prefix` and the message of its typed error, as a failure toast.
    void showFailure(const std::exception_ptr& error, const QString& prefix = {}) const;
    bool isSpanish() const;
    QString pick(const QString& english, const QString& spanishText) const {
        return isSpanish() ? spanishText : english;
    }
};

}  // namespace tessarn::app
