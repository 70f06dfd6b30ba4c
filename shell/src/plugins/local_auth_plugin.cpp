// Local authentication: fingerprint verification through fprintd on the system bus. Without
// fprintd (or without an enrolled finger) biometric unlock is unavailable.
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <memory>

#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

namespace tessarn::shell {

namespace {

const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
// SLOT() of the verification's slot, spelled normalised ("1" marks a slot).
constexpr char kVerifySlot[] = "1onVerifyStatus(QString,bool)";

// The default reader's object path, or empty when fprintd or a reader is missing.
QString defaultDevice() {
    QDBusInterface manager(kService, QStringLiteral("/net/reactivated/Fprint/Manager"),
                           QStringLiteral("net.reactivated.Fprint.Manager"),
                           QDBusConnection::systemBus());
    if (!manager.isValid()) return {};
    QDBusReply<QDBusObjectPath> reply = manager.call(QStringLiteral("GetDefaultDevice"));
    return reply.isValid() ? reply.value().path() : QString();
}

bool hasEnrolledFinger(const QString& device) {
    QDBusInterface reader(kService, device, kDeviceInterface, QDBusConnection::systemBus());
    QDBusReply<QStringList> reply = reader.call(QStringLiteral("ListEnrolledFingers"), QString());
    return reply.isValid() && !reply.value().isEmpty();
}

// One verification: claim the reader, verify any finger, release it; answers exactly once.
class Verification final : public QObject {
    Q_OBJECT
public:
    Verification(QString device, MethodReply reply)
        : m_device(std::move(device)), m_reply(std::move(reply)) {}

    void start() {
        auto bus = QDBusConnection::systemBus();
        m_reader = std::make_unique<QDBusInterface>(kService, m_device, kDeviceInterface, bus);
        QDBusReply<void> claim = m_reader->call(QStringLiteral("Claim"), QString());
        if (!claim.isValid()) {
            finish(MethodResponse::error(QStringLiteral("NotAvailable"), claim.error().message()),
                   false);
            return;
        }
        bus.connect(kService, m_device, kDeviceInterface, QStringLiteral("VerifyStatus"), this,
                    kVerifySlot);
        QDBusReply<void> verify =
            m_reader->call(QStringLiteral("VerifyStart"), QStringLiteral("any"));
        if (!verify.isValid()) {
            finish(MethodResponse::error(QStringLiteral("NotAvailable"), verify.error().message()),
                   true);
        }
    }

private slots:
    void onVerifyStatus(const QString& result, bool done) {
        if (!done) return;  // retry prompts: keep waiting for the final answer
        m_reader->call(QStringLiteral("VerifyStop"));
        finish(MethodResponse::success(result == QLatin1String("verify-match")), true);
    }

private:
    void finish(const MethodResponse& response, bool claimed) {
        if (claimed) m_reader->call(QStringLiteral("Release"));
        QDBusConnection::systemBus().disconnect(kService, m_device, kDeviceInterface,
                                                QStringLiteral("VerifyStatus"), this, kVerifySlot);
        if (m_reply) m_reply(response);
        m_reply = nullptr;
        deleteLater();
    }

    QString m_device;
    MethodReply m_reply;
    std::unique_ptr<QDBusInterface> m_reader;
};

}  // namespace

void LocalAuthPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registrar->messenger()->setPlatformHandler(
        channels::kLocalAuth, [](const MethodCall& call, MethodReply reply) {
            if (call.method == QLatin1String("isDeviceSupported")) {
                reply(MethodResponse::success(!defaultDevice().isEmpty()));
            } else if (call.method == QLatin1String("getAvailableBiometrics")) {
                const QString device = defaultDevice();
                QVariantList kinds;
                if (!device.isEmpty() && hasEnrolledFinger(device)) {
                    kinds << QStringLiteral("fingerprint");
                }
                reply(MethodResponse::success(kinds));
            } else if (call.method == QLatin1String("authenticate")) {
                const QString device = defaultDevice();
                if (device.isEmpty()) {
                    reply(MethodResponse::error(QStringLiteral("NotAvailable"),
                                                QStringLiteral("no fingerprint reader")));
                    return;
                }
                (new Verification(device, std::move(reply)))->start();
            } else {
                reply(MethodResponse::notImplemented());
            }
        });
}

}  // namespace tessarn::shell

#include "local_auth_plugin.moc"
