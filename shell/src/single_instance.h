// One Tessarn per user session. The first process owns a name on the session bus and serves
// org.freedesktop.Application on it; a later start hands its otpauth links (or a bare
// activation) to that process and ends. Without a session bus a lock file in the runtime folder
// keeps a second process out. Either way the first process also holds that lock file, so a
// start that has no bus is still refused while a bus-connected one runs.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tessarn::shell {

class SingleInstance final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    static constexpr char kBusName[] = "org.tessarn.Tessarn";
    static constexpr char kObjectPath[] = "/org/tessarn/Tessarn";
    static constexpr char kInterface[] = "org.freedesktop.Application";
    static constexpr char kLockFileName[] = "tessarn-instance.lock";

    enum class Outcome {
        Primary,     // this process runs the window
        HandedOver,  // the running process took the links and came to the front
        Refused,     // another process runs and could not be reached; `message` says why
    };
    struct Claim {
        Outcome outcome = Outcome::Refused;
        QString message;
    };

    // `bus` may be disconnected (no session bus); `runtimeDir` holds the lock file.
    SingleInstance(QDBusConnection bus, QString runtimeDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Blocking: at most a few seconds when the running process is slow to answer.
    // `uris`: otpauth links and file:// URIs of vault files (CommandLine::uris).
    Claim claim(const QStringList& uris, const QVariantMap& platformData);
    bool isPrimary() const { return m_primary; }

    // The startup-notification token of this start, for the running window.
    static QVariantMap platformDataFromEnvironment();

public slots:
    // org.freedesktop.Application, called by later starts (and by desktops that activate
    // applications over D-Bus).
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
    Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
    Q_SCRIPTABLE void ActivateAction(const QString& name, const QVariantList& parameter,
                                     const QVariantMap& platformData);

signals:
    // Bring the window to the front (the token lets a Wayland compositor allow it).
    void activationRequested(const QString& activationToken);
    void linksReceived(const QStringList& links);
    // The absolute path of a vault file a later start (or the desktop) asked to open.
    void vaultFileReceived(const QString& path);

private:
    bool takeLockFile();
    Claim claimOnBus(const QStringList& uris, const QVariantMap& platformData);

    QDBusConnection m_bus;
    QString m_runtimeDir;
    int m_lockFd = -1;
    bool m_registeredObject = false;
    bool m_ownsName = false;
    bool m_primary = false;
};

}  // namespace tessarn::shell
