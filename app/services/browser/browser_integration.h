// Browser integration in the running application: the setting (off until the user turns it on),
// the sites each browser may always fill, the socket server for tessarn-browser-host, and the
// protocol's access to the open vault through the bridge and the editor's save path (so a login
// a browser saves is synchronised and keeps its history like any edit).
#pragma once

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "browser_protocol.h"
#include "browser_server.h"

namespace tessarn::app {
class FolderProvider;
class VaultPersistence;
}  // namespace tessarn::app

namespace tessarn::app::browser {

class BrowserIntegration final : public QObject {
    Q_OBJECT
public:
    // What the window supplies: the two questions, the lock and the unlock screen brought forward.
    struct Ui {
        std::function<QFuture<std::optional<QString>>(const QStringList& taken)> askAssociate;
        std::function<QFuture<Access>(const QString& name, const QString& host,
                                      const QStringList& titles)>
            askAccess;
        // A page makes or uses a passkey: the account confirmed, or -1.
        std::function<QFuture<int>(const PasskeyQuestion& question)> askPasskey;
        // A browser asks to type a login into the window that has the focus: the login chosen,
        // or -1; `refused` tells the user why Auto-Type could not be done.
        std::function<QFuture<int>(const AutoTypeQuestion& question)> askAutoType;
        std::function<void(const QString& message)> autoTypeRefused;
        std::function<void()> lock;
        std::function<void()> showUnlock;
    };

    // The setting lives in `folders`' data folder (browser.json). `hostPath`: tessarn-browser-host,
    // which the browsers' manifests name (the one beside the running executable when empty).
    BrowserIntegration(VaultPersistence& engine, std::shared_ptr<FolderProvider> folders,
                       QObject* parent = nullptr, QString hostPath = QString());
    ~BrowserIntegration() override;

    void setUi(Ui ui);

    // The application's integration (the runtime makes it); none in tests that make none.
    static BrowserIntegration* current();
    static void setCurrent(BrowserIntegration* integration);

    bool enabled() const { return m_enabled; }
    // Turns it on (serving the socket) or off (closing it) and remembers that; false, with the
    // reason in `error`, when the socket cannot be served (the setting stays off).
    bool setEnabled(bool on, QString* error = nullptr);
    // At start-up: serves the socket when the setting is on.
    void start();
    bool serving() const;
    QString socketFile() const;

    // Tell the connected browsers.
    void notifyLocked();
    void notifyUnlocked();

    // The browsers associated with the open vault (none while it is locked).
    QFuture<QList<BrowserKey>> associations() const;
    // Removes a browser's association from the vault and saves; its sites are forgotten too.
    QFuture<void> removeAssociation(const QString& name);

    // The file the setting is kept in.
    QString settingsFile() const;

    // The native messaging manifests of Chromium, Chrome and Firefox in the user's folders
    // (under $HOME): written while the integration is on, so the browsers find the host.
    static QStringList manifestFiles();
    // Writes them for `hostPath`; false when one cannot be written.
    static bool registerHost(const QString& hostPath);
    // Removes those that name `hostPath` (another program's manifest of the same name stays).
    static void unregisterHost(const QString& hostPath);
    QString hostPath() const { return m_hostPath; }

signals:
    void enabledChanged();
    void associationsChanged();

private:
    std::shared_ptr<BrowserBackend> makeBackend();
    void load();
    void save() const;

    VaultPersistence& m_engine;
    std::shared_ptr<FolderProvider> m_folders;
    std::shared_ptr<Ui> m_ui = std::make_shared<Ui>();
    bool m_enabled = false;
    QHash<QString, QStringList> m_allowed;  // browser name -> hosts allowed always
    BrowserServer* m_server = nullptr;
    QString m_hostPath;
};

}  // namespace tessarn::app::browser
