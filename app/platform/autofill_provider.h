// The system AutoFill provider over "tessarn/autofill". Without a native handler (this platform)
// AutoFill is absent: questions answer false, quiet operations do nothing, `enable` fails.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QVariantList>
#include <optional>

namespace tessarn::app {

struct AutofillDivergence {
    QByteArray remote;                   // the vault file the provider saved
    std::optional<QByteArray> ancestor;  // the bytes it started from
};

class AutofillProvider {
public:
    static QFuture<bool> isSupported();
    static QFuture<bool> isEnabled();
    // Hands the provider the vault (with the master password); true when AutoFill is now on.
    // Every failure, a missing handler included, reaches the caller.
    static QFuture<bool> enable(const QString& masterPassword);
    static QFuture<void> disable();
    // Gives an enabled provider the current vault; failures are ignored.
    static QFuture<void> syncVault();
    // What an enabled provider saved on its own, if anything.
    static QFuture<std::optional<AutofillDivergence>> extensionDivergence();
    // {"url", "user", "id"} of every entry with both a URL and a user name, in the core's order.
    static QFuture<QVariantList> identities();
    // The answer to "autofillDivergence", read strictly.
    static std::optional<AutofillDivergence> readDivergence(const QVariant& answer);
};

}  // namespace tessarn::app
