// Local authentication: fingerprint verification through fprintd on the system bus. Without
// fprintd (or without an enrolled finger) biometric unlock is unavailable. Every D-Bus call is
// asynchronous: a verification waits for a finger for up to a minute and the UI thread keeps
// running meanwhile; the answer goes back over the channel when fprintd has given its own.
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QTimer>
#include <functional>
#include <memory>

#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

namespace tessarn::shell {

namespace {

const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManagerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
// An empty user name means the user of the calling process.
const QString kCurrentUser;
// SLOT() of the verification's slot, spelled normalised ("1" marks a slot).
constexpr char kVerifySlot[] = "1onVerifyStatus(QString,bool)";

using OnReply = std::function<void(const QDBusMessage& reply)>;

// One asynchronous call; `done` gets the reply or the error reply.
void callAsync(const QDBusConnection& bus, const QString& service, const QString& path,
               const QString& interface, const QString& name, const QVariantList& arguments,
               OnReply done) {
    if (!bus.isConnected()) {
        done(QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("no D-Bus bus")));
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, name);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

bool failed(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ErrorMessage; }

MethodResponse errorOf(const QDBusMessage& reply) {
    return MethodResponse::error(reply.errorName(), reply.errorMessage());
}

// The default reader's object path, or the error reply (no fprintd, no reader).
void defaultDevice(const LocalAuthPlugin::Fprintd& fprintd,
                   std::function<void(const QDBusMessage& reply, const QString& path)> done) {
    callAsync(fprintd.bus, fprintd.service, kManagerPath, kManagerInterface,
              QStringLiteral("GetDefaultDevice"), {}, [done](const QDBusMessage& reply) {
                  QString path;
                  if (!failed(reply) && !reply.arguments().isEmpty())
                      path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
                  done(reply, path);
              });
}

// One verification: claim the reader, verify any finger, stop and release it; answers once.
class Verification final : public QObject {
    Q_OBJECT
public:
    Verification(LocalAuthPlugin::Fprintd fprintd, MethodReply reply)
        : m_fprintd(std::move(fprintd)), m_reply(std::move(reply)) {
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, this, [this] { settle(false); });
    }

    void start() {
        defaultDevice(m_fprintd, [this](const QDBusMessage& reply, const QString& path) {
            if (failed(reply) || path.isEmpty()) {
                return answer(MethodResponse::error(QStringLiteral("NotAvailable"),
                                                    QStringLiteral("no fingerprint reader")));
            }
            m_device = path;
            device(QStringLiteral("Claim"), {kCurrentUser}, [this](const QDBusMessage& claim) {
                if (failed(claim)) return answer(MethodResponse::success(false));
                m_fprintd.bus.connect(m_fprintd.service, m_device, kDeviceInterface,
                                      QStringLiteral("VerifyStatus"), this, kVerifySlot);
                device(QStringLiteral("VerifyStart"), {QStringLiteral("any")},
                       [this](const QDBusMessage& started) {
                           if (failed(started)) return settle(false);
                           m_started = true;
                           m_timeout.start(m_fprintd.verifyTimeout);
                       });
            });
        });
    }

private slots:
    void onVerifyStatus(const QString& result, bool done) {
        if (result == QLatin1String("verify-match")) {
            settle(true);
        } else if (done) {
            settle(false);
        }
        // Not done: retry-scan and the like; fprintd keeps listening.
    }

private:
    void device(const QString& name, const QVariantList& arguments, OnReply done) {
        callAsync(m_fprintd.bus, m_fprintd.service, m_device, kDeviceInterface, name, arguments,
                  std::move(done));
    }

    // The outcome is known: give the reader back (whatever happened), then answer.
    void settle(bool matched) {
        if (m_settled) return;
        m_settled = true;
        m_timeout.stop();
        m_fprintd.bus.disconnect(m_fprintd.service, m_device, kDeviceInterface,
                                 QStringLiteral("VerifyStatus"), this, kVerifySlot);
        auto release = [this, matched](const QDBusMessage&) {
            device(QStringLiteral("Release"), {}, [this, matched](const QDBusMessage&) {
                answer(MethodResponse::success(matched));
            });
        };
        if (m_started) {
            device(QStringLiteral("VerifyStop"), {}, release);
        } else {
            release(QDBusMessage());
        }
    }

    void answer(const MethodResponse& response) {
        if (m_reply) m_reply(response);
        m_reply = nullptr;
        deleteLater();
    }

    LocalAuthPlugin::Fprintd m_fprintd;
    MethodReply m_reply;
    QString m_device;
    QTimer m_timeout;
    bool m_started = false;
    bool m_settled = false;
};

void handle(const LocalAuthPlugin::Fprintd& fprintd, const MethodCall& call, MethodReply reply) {
    if (call.method == QLatin1String("isDeviceSupported")) {
        // fprintd only ever checks fingerprints, so a reader is all it takes.
        defaultDevice(fprintd, [reply](const QDBusMessage& answer, const QString& path) {
            reply(MethodResponse::success(!failed(answer) && !path.isEmpty()));
        });
    } else if (call.method == QLatin1String("getAvailableBiometrics")) {
        defaultDevice(fprintd, [fprintd, reply](const QDBusMessage& answer, const QString& path) {
            if (failed(answer)) return reply(errorOf(answer));
            callAsync(fprintd.bus, fprintd.service, path, kDeviceInterface,
                      QStringLiteral("ListEnrolledFingers"), {kCurrentUser},
                      [reply](const QDBusMessage& listed) {
                          if (failed(listed)) {
                              if (listed.errorName() ==
                                  QLatin1String("net.reactivated.Fprint.Error.NoEnrolledPrints"))
                                  return reply(MethodResponse::success(QVariantList()));
                              return reply(errorOf(listed));
                          }
                          const QStringList fingers =
                              listed.arguments().isEmpty()
                                  ? QStringList()
                                  : listed.arguments().first().toStringList();
                          QVariantList kinds;
                          if (!fingers.isEmpty()) kinds << QStringLiteral("fingerprint");
                          reply(MethodResponse::success(kinds));
                      });
        });
    } else if (call.method == QLatin1String("authenticate")) {
        // fprintd shows no text of its own: the UI shows the reason while this runs.
        (new Verification(fprintd, std::move(reply)))->start();
    } else {
        reply(MethodResponse::notImplemented());
    }
}

}  // namespace

LocalAuthPlugin::Fprintd LocalAuthPlugin::systemFprintd() {
    return {QDBusConnection::systemBus(), QStringLiteral("net.reactivated.Fprint"),
            std::chrono::seconds(60)};
}

void LocalAuthPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    install(registrar->messenger(), systemFprintd());
}

void LocalAuthPlugin::install(BinaryMessenger* messenger, Fprintd fprintd) {
    messenger->setPlatformHandler(
        channels::kLocalAuth,
        [fprintd = std::move(fprintd)](const MethodCall& call, MethodReply reply) {
            handle(fprintd, call, std::move(reply));
        });
}

}  // namespace tessarn::shell

#include "local_auth_plugin.moc"
