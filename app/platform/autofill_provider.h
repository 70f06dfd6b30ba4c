// The system AutoFill provider over "tessarn/autofill". Without a native handler (this platform)
// AutoFill is absent: questions answer false, quiet operations do nothing, `enable` fails. The
// application's services own the one the session, the engine and the screens use.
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
    QFuture<bool> isSupported();
    QFuture<bool> isEnabled();
    // Hands the provider the vault (with the master password); true when AutoFill is now on.
    // Every failure, a missing handler included, reaches the caller.
    QFuture<bool> enable(const QString& masterPassword);
    QFuture<void> disable();
    // Gives an enabled provider the current vault; failures are ignored.
    QFuture<void> syncVault();
    // What an enabled provider saved on its own, if anything.
    QFuture<std::optional<AutofillDivergence>> extensionDivergence();
    // {"url", "user", "id"} of every entry with both a URL and a user name, in the core's order.
    static QFuture<QVariantList> identities();
    // The answer to "autofillDivergence", read strictly.
    static std::optional<AutofillDivergence> readDivergence(const QVariant& answer);
};

}  // namespace tessarn::app
