/*
 * Talks to the native AutoFill handler over one method channel and turns its answers into futures
 * for the rest of the application. The questions and the quiet operations (disable, syncVault,
 * extensionDivergence) turn every failure into a default value, while enable lets failures reach
 * its caller. Calls that carry the vault first serialize it with bridge::saveVault, then list the
 * identities, then send both in one call. Then and unwrap chain these futures, so the channel call
 * runs only once both are ready.
 */
#include "autofill_provider.h"

#include "bridge/api.h"
#include "bridge/errors.h"
#include "bridge/futures.h"
#include "method_channel.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

// A fresh channel value is made for each use and is given no messenger, so every call goes through
// whatever global messenger is installed at that moment.
MethodChannel channel() { return MethodChannel(QString::fromLatin1(shell::channels::kAutofill)); }

// A boolean answer, or false for none, a wrong type or any failure.
QFuture<bool> askBool(const QString& method) {
    return channel()
        .invokeMethod(method)
        .then([](const QVariant& answer) {
            // Only a real boolean true counts: a string "true" or the number 1 yields false.
            return answer.typeId() == QMetaType::Bool && answer.toBool();
        })
        .onFailed([](const std::exception&) { return false; });
}

}  // namespace

QFuture<bool> AutofillProvider::isSupported() { return askBool(QStringLiteral("isSupported")); }

QFuture<bool> AutofillProvider::isEnabled() { return askBool(QStringLiteral("isEnabled")); }

QFuture<QVariantList> AutofillProvider::identities() {
    // A failed listing yields an empty list instead of an error, so enable and syncVault still go
    // ahead, with no identities.
    return bridge::listEntries(std::nullopt)
        .then([](const QList<EntrySummary>& entries) {
            QVariantList list;
            for (const EntrySummary& e : entries) {
                // Entries lacking a URL or a user name cannot be offered for filling, so they are
                // skipped; the rest keep the listing's order.
                if (e.url.isEmpty() || e.username.isEmpty()) continue;
                list << QVariantMap{{QStringLiteral("url"), e.url},
                                    {QStringLiteral("user"), e.username},
                                    {QStringLiteral("id"), e.id}};
            }
            return list;
        })
        .onFailed([](const std::exception&) { return QVariantList(); });
}

QFuture<bool> AutofillProvider::enable(const QString& masterPassword) {
    // Serializes the vault, then lists the identities, then sends both with the master password.
    // Each unwrap flattens the future returned by the inner step, so the next then receives a
    // plain value.
    return bridge::saveVault()
        .then([masterPassword](const QByteArray& vault) {
            return identities()
                .then([masterPassword, vault](const QVariantList& ids) {
                    return channel().invokeMethod(
                        QStringLiteral("enable"),
                        QVariantMap{{QStringLiteral("master"), masterPassword},
                                    {QStringLiteral("vault"), vault},
                                    {QStringLiteral("identities"), ids}});
                })
                .unwrap();
        })
        .unwrap()
        .then([](const QVariant& answer) {
            // A null answer counts as not enabled. Any other non-boolean is thrown as FormatError,
            // which reaches the caller because no onFailed follows, just as a
            // MissingPluginException from an absent handler does.
            if (answer.isNull()) return false;
            if (answer.typeId() != QMetaType::Bool) {
                throw FormatError(QStringLiteral("AutoFill answered \"enable\" with a %1, not a "
                                                 "boolean")
                                      .arg(QString::fromLatin1(answer.typeName())));
            }
            return answer.toBool();
        });
}

// Every failure, an absent handler included, is dropped, so the returned future finishes normally.
QFuture<void> AutofillProvider::disable() {
    return channel()
        .invokeMethod(QStringLiteral("disable"))
        .then([](const QVariant&) {})
        .onFailed([](const std::exception&) {});
}

QFuture<void> AutofillProvider::syncVault() {
    // isEnabled already maps failures to false, so a provider that cannot be reached is never sent
    // the vault. The final onFailed drops errors from saving, from listing or from the call
    // itself.
    return isEnabled()
        .then([](bool enabled) -> QFuture<void> {
            if (!enabled) return readyFuture();
            return bridge::saveVault()
                .then([](const QByteArray& vault) {
                    return identities()
                        .then([vault](const QVariantList& ids) {
                            return channel()
                                .invokeMethod(QStringLiteral("syncVault"),
                                              QVariantMap{{QStringLiteral("vault"), vault},
                                                          {QStringLiteral("identities"), ids}})
                                .then([](const QVariant&) {});
                        })
                        .unwrap();
                })
                .unwrap();
        })
        .unwrap()
        .onFailed([](const std::exception&) {});
}

// The answer must be a map whose "remote" is a byte array, or the result is nullopt. An absent or
// null "ancestor" leaves the ancestor empty. An ancestor of any other type rejects the whole
// answer: {"remote": bytes, "ancestor": "text"} gives nullopt.
std::optional<AutofillDivergence> AutofillProvider::readDivergence(const QVariant& answer) {
    if (answer.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap map = answer.toMap();
    const QVariant remote = map.value(QStringLiteral("remote"));
    if (remote.typeId() != QMetaType::QByteArray) return std::nullopt;
    AutofillDivergence divergence{remote.toByteArray(), std::nullopt};
    const QVariant ancestor = map.value(QStringLiteral("ancestor"));
    if (ancestor.isValid() && !ancestor.isNull()) {
        if (ancestor.typeId() != QMetaType::QByteArray) return std::nullopt;
        divergence.ancestor = ancestor.toByteArray();
    }
    return divergence;
}

QFuture<std::optional<AutofillDivergence>> AutofillProvider::extensionDivergence() {
    using Result = std::optional<AutofillDivergence>;
    return isEnabled()
        .then([](bool enabled) -> QFuture<Result> {
            // A disabled provider is not asked at all. A failed question, a failed call or an
            // unreadable answer all end as nullopt too, so a caller cannot tell "no divergence"
            // from an error.
            if (!enabled) return readyFuture(Result());
            return channel()
                .invokeMethod(QStringLiteral("autofillDivergence"))
                .then([](const QVariant& answer) { return readDivergence(answer); });
        })
        .unwrap()
        .onFailed([](const std::exception&) { return Result(); });
}

}  // namespace tessarn::app
