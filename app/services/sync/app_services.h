// The application's services, built once by the application runtime (tests build their own) and
// handed to the QML engine and to the controllers: the save-and-sync engine, the open-vault
// session, the keychain and what keeps its items (the remote source, the linked file), the
// dialogs and biometric unlock.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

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

namespace tessarn::app {

class AppServices final : public QObject {
    Q_OBJECT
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

    // Makes these the services of the QML built by `engine` (a property of its root context).
    void provideTo(QQmlEngine* engine);
    // The services of the QML engine that built `object` (or one of its parents); fails when
    // there are none.
    static AppServices& of(const QObject* object);
    static AppServices* find(const QObject* object) noexcept;

    static inline const char* const contextName = "appServices";

private:
    QObject* sessionObject() const { return m_session.get(); }

    std::shared_ptr<SecureStorage> m_keychain;
    RemoteRegistry m_registry;
    std::shared_ptr<EntryDraftCache> m_drafts = std::make_shared<EntryDraftCache>();
    std::unique_ptr<SecureClipboard> m_clipboard = std::make_unique<SecureClipboard>();
    BiometricAuth m_biometrics;
    std::unique_ptr<VaultPersistence> m_engine;
    std::unique_ptr<VaultSession> m_session;
    std::unique_ptr<LiveSync> m_liveSync;
    Dialogs m_dialogs;
    KeyFileMemory m_keyFiles;
};

// A controller's services: the ones it was given, else those of the QML engine that built it.
class ServicesRef {
public:
    explicit ServicesRef(const QObject* owner, AppServices* given = nullptr)
        : m_owner(owner), m_given(given) {}
    AppServices& operator*() const { return m_given ? *m_given : AppServices::of(m_owner); }
    AppServices* operator->() const { return &**this; }
    void set(AppServices* services) { m_given = services; }
    // The services, or none when there are none.
    AppServices* find() const noexcept {
        return m_given ? m_given.data() : AppServices::find(m_owner);
    }

private:
    const QObject* m_owner;
    QPointer<AppServices> m_given;
};

}  // namespace tessarn::app
