/*
 * Adapts the secure-storage, local-authentication and vault-picker interfaces to a MethodInvoker.
 * Each public method wraps a coroutine task in a QFuture through toFuture, and every task reaches
 * the platform through callChannel. callChannel awaits the invoker's future, fails a call that
 * finished without a result, and turns plug-in exceptions, and any exception a translator
 * recognises, into ServiceErrors. The tasks then convert the raw answers: no value becomes none,
 * yes/no answers go through toBool, kind names become BiometricType values, and an empty path
 * becomes none. Both classes hold only their invoker.
 */
#include "services/channel_services.h"

#include <QVariantMap>

#include "l10n/app_localizations.h"
#include "platform/method_channel.h"
#include "services/async.h"
#include "services/service_error.h"

namespace tessarn::app {

namespace {

// "key=value" pairs of the plug-in's details (a map), or the details' own text.
QString detailsText(const PlatformException& error) {
    // A QVariantMap is ordered by key, so the pairs come out sorted: {"os": "13", "errno": "5"}
    // gives "errno=5 os=13".
    const QVariant& details = error.details();
    // Details that are not a map are used as their own text, through toString.
    if (details.typeId() != QMetaType::QVariantMap) return details.toString();
    QStringList pairs;
    const QVariantMap map = details.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        pairs << it.key() + u'=' + it.value().toString();
    return pairs.join(u' ');
}

// The call, with the channel's own error classes turned into ServiceErrors where a translator
// knows them; anything else propagates unchanged.
QCoro::Task<QVariant> callChannel(MethodInvoker invoker, QString method, QVariant arguments) {
    // The invoker runs before the try block, so an exception it throws directly leaves without
    // translation.
    const auto call = invoker(method, arguments);
    // The translation is kept here and thrown after the try/catch, so the new ServiceError is
    // raised outside any handler.
    std::optional<ServiceError> translated;
    try {
        // Awaited as a plain completion: a handler that went away without answering leaves a
        // finished future with no result, which must fail the call, not be read.
        const QFuture<void> done(call);
        co_await done;
        // A cancelled call also ends here. Its error names the method, for example "…gave no
        // answer to read".
        if (call.isCanceled() || call.resultCount() == 0) {
            throw ServiceError::state(QStringLiteral("the platform channel gave no answer to ") +
                                      method);
        }
        co_return call.result();
    } catch (const ServiceError&) {
        // A ServiceError, including the no-answer error above, keeps its own kind and never
        // reaches the later handlers.
        throw;
    } catch (const PlatformException& error) {
        translated = ServiceError::platform(error.code(), error.message(), detailsText(error));
    } catch (const std::exception& error) {
        // translateError gives none for an exception it does not recognise, and that exception is
        // rethrown unchanged.
        translated = translateError(error);
        if (!translated) throw;
    }
    throw *translated;
}

// Every storage method sends the key under "key". write adds "value" to the same map.
QVariantMap keyArguments(const QString& key) { return {{QStringLiteral("key"), key}}; }

QCoro::Task<std::optional<QString>> readTask(MethodInvoker invoker, QString key) {
    const auto call = toFuture(callChannel(invoker, QStringLiteral("read"), keyArguments(key)));
    const QVariant value = co_await call;
    // A null or invalid answer means the plug-in has nothing stored under the key, which becomes
    // none.
    if (value.isNull() || !value.isValid()) co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<void> writeTask(MethodInvoker invoker, QString key, QString value) {
    QVariantMap arguments = keyArguments(key);
    arguments.insert(QStringLiteral("value"), value);
    const auto call = toFuture(callChannel(invoker, QStringLiteral("write"), arguments));
    co_await call;
}

QCoro::Task<void> removeTask(MethodInvoker invoker, QString key) {
    const auto call = toFuture(callChannel(invoker, QStringLiteral("delete"), keyArguments(key)));
    co_await call;
}

QCoro::Task<bool> containsTask(MethodInvoker invoker, QString key) {
    const auto call =
        toFuture(callChannel(invoker, QStringLiteral("containsKey"), keyArguments(key)));
    const QVariant value = co_await call;
    // An answer that cannot be read as a bool comes out as false.
    co_return value.toBool();
}

QCoro::Task<bool> boolTask(MethodInvoker invoker, QString method, QVariant arguments) {
    const auto call = toFuture(callChannel(invoker, method, arguments));
    const QVariant value = co_await call;
    co_return value.toBool();
}

QCoro::Task<QList<BiometricType>> biometricsTask(MethodInvoker invoker) {
    // The empty braces pass an invalid QVariant, so the method is sent with no arguments.
    const auto call = toFuture(callChannel(invoker, QStringLiteral("getAvailableBiometrics"), {}));
    const QVariant value = co_await call;
    QList<BiometricType> kinds;
    // Names outside the five known kinds are dropped. The plug-in's order and any repeated names
    // are kept.
    for (const QString& name : value.toStringList()) {
        if (name == QLatin1String("face"))
            kinds << BiometricType::face;
        else if (name == QLatin1String("fingerprint"))
            kinds << BiometricType::fingerprint;
        else if (name == QLatin1String("iris"))
            kinds << BiometricType::iris;
        else if (name == QLatin1String("strong"))
            kinds << BiometricType::strong;
        else if (name == QLatin1String("weak"))
            kinds << BiometricType::weak;
    }
    co_return kinds;
}

QCoro::Task<std::optional<QString>> pickTask(MethodInvoker invoker) {
    // The title and the single filter are localised through pick, and that filter lets the user
    // choose only *.kdbx files.
    const QVariantMap arguments{
        {QStringLiteral("title"),
         pick(QStringLiteral("Choose a vault"), QStringLiteral("Elegir una bóveda"))},
        {QStringLiteral("filters"),
         QStringList{pick(QStringLiteral("KeePass vault (*.kdbx)"),
                          QStringLiteral("Bóveda de KeePass (*.kdbx)"))}}};
    const auto call = toFuture(callChannel(invoker, QStringLiteral("pickFile"), arguments));
    const QVariant value = co_await call;
    // An empty path, meaning the user cancelled, becomes none.
    co_return chosenPath(value);
}

}  // namespace

QStringList fileDialogFilters(const QStringList& extensions) {
    QStringList patterns;
    for (const QString& ext : extensions) patterns << QStringLiteral("*.") + ext;
    return {extensions.join(QStringLiteral(", ")).toUpper() + QStringLiteral(" (") +
            patterns.join(u' ') + u')'};
}

std::optional<QString> chosenPath(const QVariant& answer) {
    const QString path = answer.toString();
    // A cancelled picker answers with an empty string. Any non-string answer is first turned into
    // text by toString.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

MethodInvoker platformChannel(const char* name, shell::BinaryMessenger* messenger) {
    // The MethodChannel is built once and captured by value, so every call through this invoker
    // uses the same channel. A null messenger is passed on as given.
    return [channel = MethodChannel(QString::fromLatin1(name), messenger)](
               const QString& method, const QVariant& arguments) {
        return channel.invokeMethod(method, arguments);
    };
}

// The StorageConfig is not used; the plug-in receives only the key.
QFuture<std::optional<QString>> ChannelSecureStorage::read(const QString& key, StorageConfig) {
    return toFuture(readTask(m_invoke, key));
}

QFuture<void> ChannelSecureStorage::write(const QString& key, const QString& value, StorageConfig) {
    return toFuture(writeTask(m_invoke, key, value));
}

QFuture<void> ChannelSecureStorage::remove(const QString& key, StorageConfig) {
    return toFuture(removeTask(m_invoke, key));
}

QFuture<bool> ChannelSecureStorage::containsKey(const QString& key, StorageConfig) {
    return toFuture(containsTask(m_invoke, key));
}

QFuture<bool> ChannelLocalAuthentication::isDeviceSupported() {
    return toFuture(boolTask(m_invoke, QStringLiteral("isDeviceSupported"), {}));
}

// This makes a single "isDeviceSupported" call, so it gives exactly the same answer as that
// method.
QFuture<bool> ChannelLocalAuthentication::canCheckBiometrics() { return isDeviceSupported(); }

QFuture<QList<BiometricType>> ChannelLocalAuthentication::getAvailableBiometrics() {
    return toFuture(biometricsTask(m_invoke));
}

QFuture<bool> ChannelLocalAuthentication::authenticate(const QString& reason) {
    return toFuture(boolTask(m_invoke, QStringLiteral("authenticate"),
                             QVariantMap{{QStringLiteral("localizedReason"), reason}}));
}

VaultBookmark::FilePicker channelFilePicker(MethodInvoker invoke) {
    // Each call of the returned picker starts a new pickTask on its own copy of the invoker.
    return [invoke = std::move(invoke)] { return toFuture(pickTask(invoke)); };
}

}  // namespace tessarn::app
