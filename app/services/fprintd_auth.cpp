/*
 * Talks to fprintd over D-Bus. Every request goes through call, which turns one asynchronous
 * method call into a QFuture, and the coroutine tasks await those futures in turn: find the
 * default device, then either list fingers or claim, verify and release. The public methods only
 * start a task and return its future, so calls share nothing beyond the stored connection, service
 * name and timeout. Verification results arrive as VerifyStatus signals, which VerifyListener
 * turns into a second future that the authenticate task awaits alongside a timeout.
 */
#include "services/fprintd_auth.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>

#include "services/async.h"
#include "services/service_error.h"

namespace tessarn::app {

namespace {

const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManagerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
// An empty user name means the user of the calling process.
const QString kCurrentUser;

// One asynchronous D-Bus call; fails with a platform error carrying the D-Bus error name.
QFuture<QDBusMessage> call(const QDBusConnection& bus, const QDBusMessage& message) {
    // The promise is shared with the finished handler, which may run after this function has
    // returned; the future stays valid either way.
    auto promise = std::make_shared<QPromise<QDBusMessage>>();
    promise->start();
    QFuture<QDBusMessage> future = promise->future();
    // Without a bus (no system bus in a container) the pending call never reports back.
    if (!bus.isConnected()) {
        promise->setException(std::make_exception_ptr(ServiceError::platform(
            QStringLiteral("org.freedesktop.DBus.Error.Disconnected"), bus.lastError().message())));
        promise->finish();
        return future;
    }
    // The watcher is its own connection context and deletes itself once the reply is handled, so
    // the connection ends with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [promise](QDBusPendingCallWatcher* done) {
                         const QDBusMessage reply = done->reply();
                         // A D-Bus error reply becomes the future's exception, with the error name
                         // as the code that enrolledTask compares against.
                         if (reply.type() == QDBusMessage::ErrorMessage) {
                             promise->setException(std::make_exception_ptr(
                                 ServiceError::platform(reply.errorName(), reply.errorMessage())));
                         } else {
                             promise->addResult(reply);
                         }
                         promise->finish();
                         done->deleteLater();
                     });
    return future;
}

QDBusMessage method(const QString& service, const QString& path, const QString& interface,
                    const QString& name, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, name);
    message.setArguments(arguments);
    return message;
}

QCoro::Task<QString> defaultDevice(QDBusConnection bus, QString service) {
    const auto reply =
        call(bus, method(service, kManagerPath, kManagerInterface, "GetDefaultDevice"));
    const QDBusMessage message = co_await reply;
    // A reply without arguments is reported as an error, so callers see one failure path for a
    // missing device and a failed call.
    if (message.arguments().isEmpty())
        throw ServiceError::platform("NoSuchDevice", "fprintd named no device");
    co_return qvariant_cast<QDBusObjectPath>(message.arguments().first()).path();
}

QCoro::Task<bool> supportedTask(QDBusConnection bus, QString service) {
    try {
        const auto device = toFuture(defaultDevice(bus, service));
        // Any ServiceError from the manager, including a disconnected bus, lands in the catch
        // below and answers false.
        const QString path = co_await device;
        co_return !path.isEmpty();
    } catch (const ServiceError&) {
        // No fprintd, no reader: not supported.
        co_return false;
    }
}

QCoro::Task<QList<BiometricType>> enrolledTask(QDBusConnection bus, QString service) {
    const auto device = toFuture(defaultDevice(bus, service));
    // A failure to find the device is outside the try and reaches the caller as an error, unlike
    // in supportedTask.
    const QString path = co_await device;
    try {
        const auto listed = call(
            bus, method(service, path, kDeviceInterface, "ListEnrolledFingers", {kCurrentUser}));
        const QDBusMessage message = co_await listed;
        const QStringList fingers = message.arguments().isEmpty()
                                        ? QStringList()
                                        : message.arguments().first().toStringList();
        // Any enrolled finger, whatever its name, counts as the one fingerprint biometric.
        co_return fingers.isEmpty() ? QList<BiometricType>()
                                    : QList<BiometricType>{BiometricType::fingerprint};
    } catch (const ServiceError& error) {
        // fprintd reports a user without prints as this error, which is answered as an empty list;
        // every other error is rethrown.
        if (error.code() == QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"))
            co_return QList<BiometricType>();
        throw;
    }
}

// Receives the device's VerifyStatus signals until one says it is done.
class VerifyListener : public QObject {
    Q_OBJECT
public:
    explicit VerifyListener(std::shared_ptr<QPromise<bool>> promise)
        : m_promise(std::move(promise)) {}

    void finish(bool matched) {
        // The timer and a final signal can both call finish; only the first one sets the promise,
        // so it is finished exactly once.
        if (m_done) return;
        m_done = true;
        m_promise->addResult(matched);
        m_promise->finish();
    }

public Q_SLOTS:
    void onVerifyStatus(const QString& result, bool done) {
        // A match wins even when the same signal is not marked done.
        if (result == QStringLiteral("verify-match")) {
            finish(true);
        } else if (done) {
            finish(false);
        }
        // Not done: retry-scan and the like; fprintd keeps listening.
    }

private:
    std::shared_ptr<QPromise<bool>> m_promise;
    bool m_done = false;
};

QCoro::Task<bool> authenticateTask(QDBusConnection bus, QString service,
                                   std::chrono::milliseconds timeout) {
    QString path;
    try {
        const auto device = toFuture(defaultDevice(bus, service));
        path = co_await device;
        const auto claimed =
            call(bus, method(service, path, kDeviceInterface, "Claim", {kCurrentUser}));
        // If finding or claiming the device fails, nothing was claimed, so the task returns false
        // without calling Release.
        co_await claimed;
    } catch (const ServiceError&) {
        co_return false;
    }

    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    const QFuture<bool> outcome = promise->future();
    auto listener = std::make_unique<VerifyListener>(promise);
    // The slot is connected before VerifyStart so that a status sent right after the start is not
    // lost.
    bus.connect(service, path, kDeviceInterface, QStringLiteral("VerifyStatus"), listener.get(),
                SLOT(onVerifyStatus(QString, bool)));
    QTimer timer;
    timer.setSingleShot(true);
    // The lambda reaches the listener through a reference into the coroutine frame; both live
    // until the task returns, and the timer is stopped before then.
    QObject::connect(&timer, &QTimer::timeout, listener.get(),
                     [&listener] { listener->finish(false); });

    bool matched = false;
    bool started = false;
    try {
        const auto start = call(
            bus, method(service, path, kDeviceInterface, "VerifyStart", {QStringLiteral("any")}));
        co_await start;
        started = true;
        // The timeout counts only from a successful start; a failed start skips the wait and
        // leaves matched false.
        timer.start(timeout);
        matched = co_await outcome;
    } catch (const ServiceError&) {
        matched = false;
    }
    timer.stop();
    // Disconnecting before the listener is destroyed at the end of the task keeps a late signal
    // from reaching it.
    bus.disconnect(service, path, kDeviceInterface, QStringLiteral("VerifyStatus"), listener.get(),
                   SLOT(onVerifyStatus(QString, bool)));
    // Always give the reader back, whatever happened.
    if (started) {
        // Errors while stopping or releasing are swallowed, so they never change the result
        // already decided.
        try {
            const auto stop = call(bus, method(service, path, kDeviceInterface, "VerifyStop"));
            co_await stop;
        } catch (const ServiceError&) {
        }
    }
    try {
        const auto release = call(bus, method(service, path, kDeviceInterface, "Release"));
        co_await release;
    } catch (const ServiceError&) {
    }
    co_return matched;
}

}  // namespace

FprintdLocalAuthentication::FprintdLocalAuthentication(QDBusConnection bus, QString service,
                                                       std::chrono::milliseconds verifyTimeout)
    : m_bus(std::move(bus)), m_service(std::move(service)), m_verifyTimeout(verifyTimeout) {}

QFuture<bool> FprintdLocalAuthentication::isDeviceSupported() {
    return toFuture(supportedTask(m_bus, m_service));
}

QFuture<bool> FprintdLocalAuthentication::canCheckBiometrics() {
    // fprintd only ever checks fingerprints, so a reader is all it takes.
    return toFuture(supportedTask(m_bus, m_service));
}

QFuture<QList<BiometricType>> FprintdLocalAuthentication::getAvailableBiometrics() {
    return toFuture(enrolledTask(m_bus, m_service));
}

// The reason is not sent to fprintd; each call runs its own full claim, verify and release.
QFuture<bool> FprintdLocalAuthentication::authenticate(const QString&) {
    return toFuture(authenticateTask(m_bus, m_service, m_verifyTimeout));
}

}  // namespace tessarn::app

#include "fprintd_auth.moc"
