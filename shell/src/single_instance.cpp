#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <cerrno>

#include "command_line.h"

namespace tessarn::shell {

namespace {
// Long enough for a running process that is busy (a key derivation on the UI thread's
// neighbour), short enough that a hung one does not hang the launcher for long.
constexpr int kHandOverTimeoutMs = 10000;

QString activationToken(const QVariantMap& platformData) {
    const QVariant token = platformData.value(QStringLiteral("activation-token"));
    if (token.typeId() == QMetaType::QString) return token.toString();
    const QVariant startup = platformData.value(QStringLiteral("desktop-startup-id"));
    return startup.typeId() == QMetaType::QString ? startup.toString() : QString();
}
}  // namespace

SingleInstance::SingleInstance(QDBusConnection bus, QString runtimeDir, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_runtimeDir(std::move(runtimeDir)) {}

SingleInstance::~SingleInstance() {
    if (m_ownsName) m_bus.unregisterService(QString::fromLatin1(kBusName));
    if (m_registeredObject) m_bus.unregisterObject(QString::fromLatin1(kObjectPath));
    if (m_lockFd >= 0) ::close(m_lockFd);
}

QVariantMap SingleInstance::platformDataFromEnvironment() {
    QVariantMap data;
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty()) data.insert(QStringLiteral("activation-token"), token);
    const QString startup = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!startup.isEmpty()) data.insert(QStringLiteral("desktop-startup-id"), startup);
    return data;
}

bool SingleInstance::takeLockFile() {
    if (m_lockFd >= 0) return true;
    if (m_runtimeDir.isEmpty()) return true;  // nowhere to keep one: the bus name alone decides
    const QByteArray path = QFile::encodeName(m_runtimeDir + u'/' + QLatin1String(kLockFileName));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;  // an unwritable runtime folder must not keep Tessarn from starting
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error != EWOULDBLOCK;
    }
    m_lockFd = fd;
    return true;
}

SingleInstance::Claim SingleInstance::claim(const QStringList& uris,
                                            const QVariantMap& platformData) {
    if (m_bus.isConnected() && m_bus.interface()) {
        Claim onBus = claimOnBus(uris, platformData);
        if (onBus.outcome != Outcome::Primary) return onBus;
    }
    if (!takeLockFile()) {
        if (m_ownsName) {
            m_bus.unregisterService(QString::fromLatin1(kBusName));
            m_ownsName = false;
        }
        if (m_registeredObject) {
            m_bus.unregisterObject(QString::fromLatin1(kObjectPath));
            m_registeredObject = false;
        }
        return {Outcome::Refused,
                QStringLiteral("tessarn: Tessarn is already running in this session and cannot "
                               "be reached (it has no session bus); use its window")};
    }
    m_primary = true;
    return {Outcome::Primary, {}};
}

SingleInstance::Claim SingleInstance::claimOnBus(const QStringList& uris,
                                                 const QVariantMap& platformData) {
    const QString name = QString::fromLatin1(kBusName);
    const QString path = QString::fromLatin1(kObjectPath);
    // The object is in place before the name is, so a call that follows the name finds it.
    if (!m_registeredObject) {
        m_registeredObject =
            m_bus.registerObject(path, this, QDBusConnection::ExportScriptableSlots);
    }
    QString lastError;
    // The running process may be quitting just now: its name is then gone by the next try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            m_bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                               QDBusConnectionInterface::DontAllowReplacement);
        if (!reply.isValid()) {
            lastError = reply.error().message();
            break;
        }
        if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            m_ownsName = true;
            return {Outcome::Primary, {}};
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            name, path, QString::fromLatin1(kInterface),
            uris.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
        if (uris.isEmpty()) {
            call << platformData;
        } else {
            call << uris << platformData;
        }
        // Events keep flowing meanwhile: nothing else runs yet in a starting process, and a
        // running one (tests) can answer its own call.
        const QDBusMessage answer = m_bus.call(call, QDBus::BlockWithGui, kHandOverTimeoutMs);
        if (answer.type() == QDBusMessage::ReplyMessage) return {Outcome::HandedOver, {}};
        lastError = answer.errorMessage();
        const QString error = answer.errorName();
        if (error != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
            error != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            break;
        }
    }
    if (m_registeredObject) {
        m_bus.unregisterObject(path);
        m_registeredObject = false;
    }
    return {Outcome::Refused,
            QStringLiteral("tessarn: Tessarn is already running but did not answer (%1)")
                .arg(lastError.isEmpty() ? QStringLiteral("no reply") : lastError)};
}

void SingleInstance::Activate(const QVariantMap& platformData) {
    emit activationRequested(activationToken(platformData));
}

void SingleInstance::Open(const QStringList& uris, const QVariantMap& platformData) {
    // Anyone on the session bus can call this: take only what a command line would take (links
    // and one vault file, as a file:// URI), and nothing at all when one of them is wrong.
    QStringList links;
    QString vaultFile;
    for (const QString& uri : uris) {
        if (isOtpauthLink(uri)) {
            links << uri;
            continue;
        }
        const QString path = uri.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)
                                 ? vaultFilePath(uri, QDir::rootPath())
                                 : QString();
        if (path.isEmpty() || (!vaultFile.isEmpty() && vaultFile != path)) {
            if (calledFromDBus()) {
                sendErrorReply(QDBusError::InvalidArgs,
                               QStringLiteral("not an otpauth:// link or a KeePass vault file; "
                                              "nothing was opened"));
            }
            return;
        }
        vaultFile = path;
    }
    emit activationRequested(activationToken(platformData));
    if (!links.isEmpty()) emit linksReceived(links);
    if (!vaultFile.isEmpty()) emit vaultFileReceived(vaultFile);
}

void SingleInstance::ActivateAction(const QString& name, const QVariantList&, const QVariantMap&) {
    if (calledFromDBus()) {
        sendErrorReply(QDBusError::NotSupported,
                       QStringLiteral("Tessarn has no action \"%1\"").arg(name));
    }
}

}  // namespace tessarn::shell
