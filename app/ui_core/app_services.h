// The application's services, built once by the application runtime (tests build their own) and
// handed to the QML engine and to the controllers: the save-and-sync engine, the open-vault
// session, the keychain and what keeps its items (the remote source, the linked file), the
// dialogs, biometric unlock, AutoFill, the navigation and the pill toast. The one way screens,
// widgets and the root reach a service.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "platform/autofill_provider.h"

#include "services/biometric_auth.h"
#include "services/dialogs.h"
#include "services/entry_draft_cache.h"
#include "services/key_files.h"
#include "services/remote_source.h"
#include "services/secure_clipboard.h"
#include "services/secure_storage.h"
#include "services/sync/live_sync.h"
#include "services/sync/vault_persistence.h"
#include "services/sync/vault_session.h"

class QQmlEngine;
class QJSEngine;

namespace tessarn::app {

class Navigation;
class PillToast;

class AppServices final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QObject* session READ sessionObject CONSTANT)
public:
    // `keychain`: where every keychain item goes; `localAuth`: the facility biometric unlock
    // prompts with (none: unavailable). Parts without a registry or keychain get these.
    explicit AppServices(std::shared_ptr<SecureStorage> keychain,
                         VaultPersistence::Parts parts = VaultPersistence::defaultParts(),
                         Dialogs dialogs = {},
                         std::shared_ptr<LocalAuthentication> localAuth = nullptr,
                         QObject* parent = nullptr);
    ~AppServices() override;

    VaultPersistence& engine() const { return *m_engine; }
    VaultSession& session() const { return *m_session; }
    // The watch of the linked file while the vault is unlocked.
    LiveSync& liveSync() const { return *m_liveSync; }
    const BiometricAuth& biometrics() const { return m_biometrics; }
    const std::shared_ptr<SecureStorage>& keychain() const { return m_keychain; }
    const RemoteRegistry& registry() const { return m_registry; }
    const VaultBookmark& bookmark() const { return m_registry.bookmark(); }
    // The entry editors' unsaved drafts, dropped when the vault locks or goes.
    EntryDraftCache& drafts() const { return *m_drafts; }
    const std::shared_ptr<EntryDraftCache>& sharedDrafts() const { return m_drafts; }
    // The system clipboard that clears a copied secret again.
    SecureClipboard& clipboard() const { return *m_clipboard; }
    // The key file last used with each vault (paths in the application's settings).
    KeyFileMemory& keyFiles() { return m_keyFiles; }
    const KeyFileMemory& keyFiles() const { return m_keyFiles; }
    // The dialogs the screens open; a test may put its own.
    Dialogs& dialogs() { return m_dialogs; }
    const Dialogs& dialogs() const { return m_dialogs; }
    // Where the screens report an unlock or a lock; the root replaces the stack.
    Navigation& navigation() const { return *m_navigation; }
    // The one transient message of the window.
    PillToast& toasts() const { return *m_toasts; }
    // The system AutoFill provider (the engine's too).
    AutofillProvider& autofill() const { return *m_autofill; }
    const std::shared_ptr<AutofillProvider>& sharedAutofill() const { return m_autofill; }

    // Makes these the services of the QML built by `engine`: its singleton (and so the
    // navigation's and the toast's).
    void provideTo(QQmlEngine* engine);
    // The services provided to `engine`, if any.
    static AppServices* of(const QQmlEngine* engine) noexcept;
    // The QML singleton: the services provided to the engine that asks (none: an error there).
    static AppServices* create(QQmlEngine* engine, QJSEngine*);

private:
    QObject* sessionObject() const { return m_session.get(); }

    std::shared_ptr<SecureStorage> m_keychain;
    RemoteRegistry m_registry;
    std::shared_ptr<EntryDraftCache> m_drafts = std::make_shared<EntryDraftCache>();
    std::unique_ptr<SecureClipboard> m_clipboard = std::make_unique<SecureClipboard>();
    BiometricAuth m_biometrics;
    std::shared_ptr<AutofillProvider> m_autofill;
    std::unique_ptr<VaultPersistence> m_engine;
    std::unique_ptr<VaultSession> m_session;
    std::unique_ptr<LiveSync> m_liveSync;
    Dialogs m_dialogs;
    KeyFileMemory m_keyFiles;
    Navigation* m_navigation;
    PillToast* m_toasts;
};

// A controller's services: the ones it was given, else those of the QML engine that built it.
// `found` runs once for the services the owner ends up with (a controller connects to their
// navigation there); a QML-built owner calls engineKnown() from classBegin() for that.
class ServicesRef {
public:
    explicit ServicesRef(const QObject* owner, std::function<void(AppServices&)> found = {})
        : m_owner(owner), m_found(std::move(found)) {}
    // Fails when there are none.
    AppServices& operator*() const;
    AppServices* operator->() const { return &**this; }
    void set(AppServices* services);
    // The services, or none when there are none.
    AppServices* find() const noexcept;
    // The QML engine that built the owner is known (QQmlParserStatus::classBegin).
    void engineKnown();
    // The pill toast of the services (none without services).
    PillToast* toasts() const noexcept;

private:
    void announce(AppServices* services);

    const QObject* m_owner;
    std::function<void(AppServices&)> m_found;
    QPointer<AppServices> m_given;
    mutable QPointer<AppServices> m_cached;
    QPointer<AppServices> m_announced;
};

}  // namespace tessarn::app
