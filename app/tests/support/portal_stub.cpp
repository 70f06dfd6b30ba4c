// A stand-in for the XDG desktop portal's settings interface on a private session bus: answers
// "color-scheme" with the first argument and, shortly after the first read, announces a change
// to the second. Prints "ready" once its name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QTimer>
#include <cstdio>

class Settings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    Settings(uint first, uint second) : m_value(first), m_next(second) {}

public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        if (ns == "org.freedesktop.appearance" && key == "color-scheme" && !m_changeQueued) {
            m_changeQueued = true;
            QTimer::singleShot(300, this, [this] {
                m_value = m_next;
                emit SettingChanged("org.freedesktop.appearance", "color-scheme",
                                    QDBusVariant(QVariant::fromValue(m_value)));
            });
        }
        // The portal wraps the value in a second variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(m_value))));
    }

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    uint m_value;
    uint m_next;
    bool m_changeQueued = false;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Settings settings(args.value(1).toUInt(), args.value(2).toUInt());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/portal/desktop", &settings,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "cannot register on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "portal_stub.moc"
