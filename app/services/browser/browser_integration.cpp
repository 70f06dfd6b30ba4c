/*
 * Runs browser integration inside the application: it loads and saves the on/off setting and the
 * always-allowed sites as JSON, writes and removes the browsers' native messaging manifests, and
 * owns the socket server. makeBackend connects the protocol's callbacks to the bridge, the
 * persistence engine, the window's Ui callbacks and Auto-Type. Callbacks that need the integration
 * hold it through a QPointer and fail with a state error once it is gone. The Ui callbacks live in
 * a shared object that the backend also holds, so the window can supply them after construction.
 */
#include "browser_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWindow>

#include "bridge/api.h"
#include "bridge/errors.h"
#include "bridge/futures.h"
#include "l10n/app_localizations.h"
#include "platform/auto_type.h"
#include "services/file_io.h"
#include "services/folders.h"
#include "services/password_generator.h"
#include "services/service_error.h"
#include "services/sync/vault_persistence.h"

namespace tessarn::app::browser {

namespace {

// This application's top-level windows, which Auto-Type never types into.
QList<quint64> ownWindows() {
    QList<quint64> out;
    // Without a QGuiApplication (a console or core-only run) there are no windows, and
    // topLevelWindows must not be called.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return out;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        // Only windows that already have a native handle are counted, because asking winId of any
        // other window would create a platform window for it.
        if (w->handle() != nullptr) out << static_cast<quint64>(w->winId());
    }
    return out;
}

// The error that backend futures fail with when the integration was destroyed before a request
// reached it.
std::exception_ptr gone() {
    return std::make_exception_ptr(
        ServiceError::state(QStringLiteral("browser integration has ended")));
}

QPointer<BrowserIntegration>& currentIntegration() {
    // A QPointer clears itself when the integration is destroyed, so current() then returns null
    // instead of a dangling pointer.
    static QPointer<BrowserIntegration> current;
    return current;
}

}  // namespace

BrowserIntegration* BrowserIntegration::current() { return currentIntegration(); }

void BrowserIntegration::setCurrent(BrowserIntegration* integration) {
    currentIntegration() = integration;
}

// An empty hostPath means the host beside the running executable; a given path is made absolute,
// because the manifests record it and unregisterHost compares against that exact text.
BrowserIntegration::BrowserIntegration(VaultPersistence& engine,
                                       std::shared_ptr<FolderProvider> folders, QObject* parent,
                                       QString hostPath)
    : QObject(parent),
      m_engine(engine),
      m_folders(std::move(folders)),
      m_hostPath(hostPath.isEmpty() ? QCoreApplication::applicationDirPath() +
                                          QStringLiteral("/tessarn-browser-host")
                                    : QFileInfo(hostPath).absoluteFilePath()) {
    // The saved setting and allowed sites are read before the server exists; the server only
    // starts listening later, through start() or setEnabled.
    load();
    m_server = new BrowserServer(makeBackend(), this);
}

BrowserIntegration::~BrowserIntegration() = default;

// The shared Ui object is assigned into rather than replaced, because the backend's lambdas hold
// the same shared_ptr; callbacks supplied later are therefore seen by them.
void BrowserIntegration::setUi(Ui ui) { *m_ui = std::move(ui); }

QString BrowserIntegration::settingsFile() const {
    // With no folder provider or no data folder the path is empty, and both load and save then do
    // nothing.
    const QString folder = m_folders ? m_folders->applicationSupportDir() : QString();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/browser.json");
}

void BrowserIntegration::load() {
    const QString file = settingsFile();
    if (file.isEmpty()) return;
    std::optional<QByteArray> bytes;
    try {
        bytes = fileio::readFileIfExists(file);
    } catch (const std::exception&) {
        return;  // unreadable: off, as on a first start
    }
    if (!bytes) return;
    // Malformed JSON parses to an empty object, which reads as off with no allowed sites.
    const QJsonObject root = QJsonDocument::fromJson(*bytes).object();
    m_enabled = root.value(QStringLiteral("enabled")).toBool(false);
    const QJsonObject allowed = root.value(QStringLiteral("allowed")).toObject();
    for (auto it = allowed.begin(); it != allowed.end(); ++it) {
        QStringList hosts;
        for (const QJsonValue& h : it.value().toArray()) {
            // Entries that are not strings, or are empty, are dropped, and a browser left with no
            // hosts is not kept at all.
            if (h.isString() && !h.toString().isEmpty()) hosts << h.toString();
        }
        if (!hosts.isEmpty()) m_allowed.insert(it.key(), hosts);
    }
}

void BrowserIntegration::save() const {
    const QString file = settingsFile();
    if (file.isEmpty()) return;
    QJsonObject allowed;
    for (auto it = m_allowed.begin(); it != m_allowed.end(); ++it) {
        allowed.insert(it.key(), QJsonArray::fromStringList(it.value()));
    }
    const QJsonObject root{{QStringLiteral("enabled"), m_enabled},
                           {QStringLiteral("allowed"), allowed}};
    try {
        // m_folders cannot be null here: settingsFile would have returned empty and ended the
        // method above.
        fileio::makePrivateDirectory(m_folders->applicationSupportDir());
        fileio::writeFileAtomically(file, QJsonDocument(root).toJson());
    } catch (const std::exception&) {
        // Kept for this run; the next change writes it again.
    }
}

bool BrowserIntegration::setEnabled(bool on, QString* error) {
    // The call returns early only when the setting and the socket agree. Example: enabled in
    // browser.json but listen failed at start, so on == m_enabled while serving() is false, and
    // the method tries again.
    if (on == m_enabled && on == serving()) return true;
    if (on) {
        if (!m_server->listen(error)) return false;
        // If any manifest cannot be written, the socket is closed again and the manifests already
        // written for this host are removed, so nothing stays half-registered; m_enabled is
        // unchanged and nothing is saved.
        if (!registerHost(m_hostPath)) {
            m_server->close();
            unregisterHost(m_hostPath);
            if (error)
                *error = pick(QStringLiteral("the browsers' manifests cannot be written"),
                              QStringLiteral("no se pueden escribir los manifiestos de los "
                                             "navegadores"));
            return false;
        }
    } else {
        // Turning off both closes the socket and removes this host's manifests, so the browsers
        // stop launching the host for this program.
        m_server->close();
        unregisterHost(m_hostPath);
    }
    // The setting is stored and announced only after the server side succeeded, so a failed
    // turn-on never records "enabled".
    m_enabled = on;
    save();
    emit enabledChanged();
    return true;
}

void BrowserIntegration::start() {
    // A failed listen leaves the setting on but not serving, with no manifests rewritten; a later
    // setEnabled(true) tries again because serving() is false.
    if (!m_enabled) return;
    // Written again: the executable may have moved since (a new build, another prefix).
    if (m_server->listen()) registerHost(m_hostPath);
}

namespace {

const QString kHostName = QStringLiteral("org.keepassxc.keepassxc_browser");

// The extension's published ids: Chrome Web Store and Microsoft Edge Add-ons; Firefox Add-ons.
const QStringList kChromeOrigins{
    QStringLiteral("chrome-extension://oboonakemofpalcgghocfoadofidjkkk/"),
    QStringLiteral("chrome-extension://pdffhmdngciaglkoonimfcmckehcpafo/")};
const QStringList kFirefoxExtensions{QStringLiteral("keepassxc-browser@keepassxc.org")};

QString homeFolder() { return QDir::homePath(); }

QString configFolder() {
    // XDG_CONFIG_HOME is honoured only when it holds an absolute path, as the XDG base directory
    // specification requires; otherwise ~/.config is used.
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg)))
        return QString::fromLocal8Bit(xdg);
    return homeFolder() + QStringLiteral("/.config");
}

// The manifest for one browser family: Chromium's take origins, Firefox's extension ids.
QByteArray manifest(const QString& hostPath, bool firefox) {
    // The manifest's name must match the file name that manifestFiles builds from kHostName, and
    // type stdio makes the browser talk to the host over standard input and output.
    QJsonObject m{{QStringLiteral("name"), kHostName},
                  {QStringLiteral("description"),
                   QStringLiteral("Tessarn for the KeePassXC-Browser extension")},
                  {QStringLiteral("path"), hostPath},
                  {QStringLiteral("type"), QStringLiteral("stdio")}};
    if (firefox) {
        m.insert(QStringLiteral("allowed_extensions"),
                 QJsonArray::fromStringList(kFirefoxExtensions));
    } else {
        m.insert(QStringLiteral("allowed_origins"), QJsonArray::fromStringList(kChromeOrigins));
    }
    return QJsonDocument(m).toJson();
}

// Only the Firefox manifest lies under .mozilla among the files manifestFiles lists, so the path
// alone decides the manifest's format.
bool isFirefoxManifest(const QString& file) { return file.contains(QStringLiteral("/.mozilla/")); }

}  // namespace

QStringList BrowserIntegration::manifestFiles() {
    // Each browser looks for a file named after the host, here
    // "/org.keepassxc.keepassxc_browser.json" inside its NativeMessagingHosts folder.
    const QString file = QStringLiteral("/") + kHostName + QStringLiteral(".json");
    return {configFolder() + QStringLiteral("/chromium/NativeMessagingHosts") + file,
            configFolder() + QStringLiteral("/google-chrome/NativeMessagingHosts") + file,
            homeFolder() + QStringLiteral("/.mozilla/native-messaging-hosts") + file};
}

bool BrowserIntegration::registerHost(const QString& hostPath) {
    // Every file is tried even after one fails, so the browsers that can be registered still are;
    // the result is false if any write failed.
    bool ok = true;
    for (const QString& file : manifestFiles()) {
        try {
            fileio::makeDirectories(QFileInfo(file).absolutePath());
            fileio::writeFileAtomically(file, manifest(hostPath, isFirefoxManifest(file)));
        } catch (const std::exception&) {
            ok = false;
        }
    }
    return ok;
}

void BrowserIntegration::unregisterHost(const QString& hostPath) {
    for (const QString& file : manifestFiles()) {
        try {
            const std::optional<QByteArray> bytes = fileio::readFileIfExists(file);
            if (!bytes) continue;
            const QJsonObject m = QJsonDocument::fromJson(*bytes).object();
            // Only a manifest naming this exact host path is removed; an unreadable or unparsable
            // one yields an empty path, matches nothing, and stays.
            if (m.value(QStringLiteral("path")).toString() == hostPath)
                fileio::removeIfExists(file);
        } catch (const std::exception&) {
            // Left in place: the host answers "not running" while the integration is off.
        }
    }
}

bool BrowserIntegration::serving() const { return m_server->isListening(); }

QString BrowserIntegration::socketFile() const { return m_server->path(); }

// Every connected client receives the same unsealed signal object.
void BrowserIntegration::notifyLocked() { m_server->broadcast(BrowserClient::lockedSignal()); }

void BrowserIntegration::notifyUnlocked() { m_server->broadcast(BrowserClient::unlockedSignal()); }

QFuture<QList<BrowserKey>> BrowserIntegration::associations() const {
    // Any failure, a locked vault included, yields an empty list instead of a failed future.
    return bridge::browserVault()
        .then([](const BrowserVault& vault) { return vault.keys; })
        .onFailed([](const std::exception&) { return QList<BrowserKey>(); });
}

QFuture<void> BrowserIntegration::removeAssociation(const QString& name) {
    // The continuation may run after the integration is destroyed; self turns that case into a
    // failed future instead of a dangling this.
    QPointer<BrowserIntegration> self(this);
    return bridge::removeBrowserKey(name)
        .then(this,
              [self, name](bool removed) -> QFuture<void> {
                  if (!self) return failedFuture<void>(gone());
                  // The browser's always-allowed sites are forgotten even when the vault held no
                  // key of that name; the settings file is written only if something was removed.
                  if (self->m_allowed.remove(name) > 0) self->save();
                  // When the bridge removed nothing the vault did not change, so there is nothing
                  // to persist.
                  if (!removed) return readyFuture();
                  // The persist result is discarded; unwrap below flattens the future of a future
                  // so callers wait for the save itself.
                  return self->m_engine.persist().then([](const PersistResult&) {});
              })
        .unwrap()
        .then(this, [self] {
            // associationsChanged fires only after the removal was saved, so listeners reread a
            // vault that is already persisted.
            if (self) emit self->associationsChanged();
        });
}

std::shared_ptr<BrowserBackend> BrowserIntegration::makeBackend() {
    auto backend = std::make_shared<BrowserBackend>();
    QPointer<BrowserIntegration> self(this);
    std::shared_ptr<Ui> ui = m_ui;
    // A locked vault becomes an absent vault, which the protocol answers as "Database not opened";
    // every other error is rethrown and reaches the protocol's catch as an unknown error.
    backend->vault = [] {
        return bridge::browserVault()
            .then([](const BrowserVault& vault) { return std::optional<BrowserVault>(vault); })
            .onFailed([](const CoreException& e) {
                if (e.code() != ErrorCode::VaultLocked) throw e;
                return std::optional<BrowserVault>();
            });
    };
    // The new key is persisted before the future completes, so an association reported to the
    // browser is already saved, and the signal lets the settings list refresh.
    backend->addKey = [self](const QString& name, const QString& key) -> QFuture<void> {
        if (!self) return failedFuture<void>(gone());
        return bridge::setBrowserKey(name, key)
            .then(self.data(),
                  [self]() -> QFuture<void> {
                      if (!self) return failedFuture<void>(gone());
                      return self->m_engine.persist().then([self](const PersistResult&) {
                          if (self) emit self->associationsChanged();
                      });
                  })
            .unwrap();
    };
    backend->match = [](const QString& url) { return bridge::matchUrl(url); };
    backend->entry = [](const QString& id) { return bridge::entry(id); };
    backend->otp = [](const QString& id) { return bridge::otpCode(id); };
    backend->saveEntry = [self](const QString& id, const EntryInput& input,
                                const QString& group) -> QFuture<QString> {
        if (!self) return failedFuture<QString>(gone());
        const auto value = [](const VaultPersistence::Saved<QString>& saved) {
            return saved.value;
        };
        // Only a new entry with a chosen group goes through addEntryInGroup; every other case, a
        // new entry without a group included, goes to saveEntry with the id as given.
        if (id.isEmpty() && !group.isEmpty())
            return self->m_engine.addEntryInGroup(group, input, self.data()).then(value);
        return self->m_engine.saveEntry(id, input, self.data(), VaultPersistence::Autofill::refresh)
            .then(value);
    };
    backend->groups = [] { return bridge::vaultGroups(); };
    backend->createGroup = [self](const QStringList& path) -> QFuture<VaultGroup> {
        if (!self) return failedFuture<VaultGroup>(gone());
        return self->m_engine.createGroupPath(path, self.data())
            .then([](const VaultPersistence::Saved<VaultGroup>& saved) { return saved.value; });
    };
    backend->generatePassword = [] { return app::generatePassword(); };
    // The Ui object is held by shared_ptr, so these callbacks remain callable after the
    // integration is gone; a callback the window never set makes lock and showUnlock do nothing.
    backend->lock = [ui] {
        if (ui->lock) ui->lock();
    };
    backend->showUnlock = [ui] {
        if (ui->showUnlock) ui->showUnlock();
    };
    backend->askAssociate = [ui](const QStringList& taken) {
        // Without window callbacks the questions answer as refused: no name here, deny for access,
        // -1 for passkeys and Auto-Type, so the protocol refuses the request.
        if (!ui->askAssociate) return readyFuture(std::optional<QString>());
        return ui->askAssociate(taken);
    };
    backend->askAccess = [ui](const QString& name, const QString& host, const QStringList& titles) {
        if (!ui->askAccess) return readyFuture(Access::deny);
        return ui->askAccess(name, host, titles);
    };
    backend->passkeySite = [](const QString& origin, const QString& rpId) {
        return bridge::passkeySite(origin, rpId);
    };
    backend->registerPasskey = [self](const QString& origin, const QString& rpId,
                                      const QString& userName, const QByteArray& userHandle,
                                      const QString& title) -> QFuture<PasskeyCreated> {
        if (!self) return failedFuture<PasskeyCreated>(gone());
        return self->m_engine
            .registerPasskey(origin, rpId, userName, userHandle, title, self.data())
            .then([](const VaultPersistence::Saved<PasskeyCreated>& saved) { return saved.value; });
    };
    backend->assertPasskey = [](const QString& origin, const QString& rpId,
                                const QByteArray& credentialId, const QByteArray& clientDataHash) {
        return bridge::passkeyAssert(origin, rpId, credentialId, clientDataHash);
    };
    backend->askPasskey = [ui](const PasskeyQuestion& question) {
        if (!ui->askPasskey) return readyFuture(-1);
        return ui->askPasskey(question);
    };
    backend->autoTypeUnavailable = [ui]() -> std::optional<QString> {
        // Returns none when Auto-Type can be done; otherwise the reason, which is also passed to
        // the window through autoTypeRefused before the protocol sends it to the browser.
        std::optional<QString> reason;
        switch (AutoTyper::current()->support()) {
            case AutoTyper::Support::available: return std::nullopt;
            case AutoTyper::Support::wayland:
                reason = pick(QStringLiteral("Auto-Type is not available on Wayland: it needs an "
                                             "X11 session."),
                              QStringLiteral("Autoescritura no está disponible en Wayland: "
                                             "necesita una sesión X11."));
                break;
            case AutoTyper::Support::noDisplay:
            case AutoTyper::Support::noXTest:
                reason = pick(QStringLiteral("Auto-Type is not available: it needs an X11 display "
                                             "with the XTEST extension."),
                              QStringLiteral("Autoescritura no está disponible: necesita una "
                                             "pantalla X11 con la extensión XTEST."));
                break;
        }
        if (ui->autoTypeRefused) ui->autoTypeRefused(*reason);
        return reason;
    };
    backend->autoTypeTarget = [] {
        // The application's own windows are passed so the focused window can be reported as one of
        // them, which the protocol then refuses.
        const AutoTyper::Focus focus = AutoTyper::current()->focused(ownWindows());
        return AutoTypeTarget{.window = focus.window, .own = focus.own, .title = focus.title};
    };
    backend->askAutoType = [ui](const AutoTypeQuestion& question) {
        if (!ui->askAutoType) return readyFuture(-1);
        return ui->askAutoType(question);
    };
    backend->autoType = [](const AutoTypeTarget& target, const QString& text) {
        // The own windows are passed again at typing time, because the focus may have moved while
        // the user was being asked.
        return AutoTyper::current()->type(target.window, target.title, text, ownWindows());
    };
    backend->allowedAlways = [self](const QString& name, const QString& host) {
        // With the integration gone this answers false, so the user is asked instead of access
        // being granted.
        return self && self->m_allowed.value(name).contains(host);
    };
    backend->allowAlways = [self](const QString& name, const QString& host) {
        if (!self) return;
        // operator[] creates the list for a browser seen for the first time; a host is never added
        // twice, and the file is rewritten on every call.
        QStringList& hosts = self->m_allowed[name];
        if (!hosts.contains(host)) hosts << host;
        self->save();
    };
    return backend;
}

}  // namespace tessarn::app::browser
