// The open-vault session: opens the saved vault or another one, makes a new vault or imports one,
// forgets the saved vault and locks. It alone tells the save-and-sync engine that a session
// starts, and has the engine (the one writer of those files) write the local store; screens keep
// their forms and dialogs and call it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "bridge/password_check.h"
#include "bridge/records.h"
#include "services/remote_source.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"

namespace tessarn::app {

class BiometricAuth;
class EntryDraftCache;
class RemoteRegistry;
class VaultPersistence;

class VaultSession final : public QObject {
    Q_OBJECT
public:
    // `biometrics`: switched off when the saved vault goes; `registry`: the remote source and
    // the linked file, replaced or forgotten with the saved vault; `drafts`: emptied then too.
    VaultSession(VaultPersistence& engine, const BiometricAuth& biometrics,
                 const RemoteRegistry& registry, std::shared_ptr<EntryDraftCache> drafts,
                 QObject* parent = nullptr);

    VaultPersistence& engine() const { return m_engine; }

    // The saved vault as the local store holds it.
    struct Saved {
        VaultStore store;
        bool pending = false;      // offline changes not pushed yet
        bool localExists = false;  // the local copy is there
        QString cacheFile;         // where the local copy is (or would be)
    };
    QFuture<Saved> saved() const;
    // Offline changes not pushed yet.
    QFuture<bool> pendingPush() const;
    // When the vault was last synchronised with its linked file; none: never (or unknown).
    QFuture<std::optional<QDateTime>> lastSyncedAt() const;

    // What replacing or forgetting the saved vault would lose: nothing (there is none, or its
    // linked file holds it), offline changes its linked file has not received, or the vault
    // itself (no linked file that can be reached: the local copy is its only copy).
    enum class Risk { none, pendingChanges, onlyCopy };
    QFuture<Risk> savedVaultRisk(const Saved& saved) const;

    // A file just picked that takes the place of the saved vault: its source and the link to
    // commit (path, name).
    struct Adoption {
        std::shared_ptr<RemoteSource> source;
        std::optional<std::pair<QString, QString>> link;
    };
    struct Unlock {
        QString name;
        QString password;
        std::optional<QByteArray> keyFile;  // the key file's content, when the vault needs one
        std::optional<QByteArray> picked;   // the picked file's bytes
        std::optional<Adoption> adoption;
        // Told when reading the linked file found the cloud sign-in expired.
        std::function<void()> sessionExpired;
    };
    struct Opened {
        bool offline = false;        // the linked file could not be read: the local copy opened
        std::optional<bool> synced;  // changes were pending: whether they reached the file now
    };
    // Opens a vault with the password: the picked file, else the local copy when changes are
    // pending, else the linked file (the local copy when it cannot be read). The vault opened
    // becomes the saved one (see takeOver).
    QFuture<Opened> unlock(Saved saved, Unlock request);
    // Opens the saved vault's local copy (the password biometric unlock keeps belongs to it).
    QFuture<Opened> unlockSaved(QString name, QString password,
                                std::optional<QByteArray> keyFile = std::nullopt);
    // Stops the unlock that runs (unlock or unlockSaved): it fails as cancelled
    // (ErrorCode::Cancelled) and leaves the vault locked and the saved files as they were,
    // however far it got; a key derivation under way stops within a moment.
    void cancelUnlock();
    // A new empty vault, or one made of another manager's export (its summary), in place of the
    // saved one.
    QFuture<void> create(const Saved& saved, QString name, QString password,
                         std::optional<QByteArray> keyFile = std::nullopt);
    QFuture<ImportSummary> importExport(const Saved& saved, QByteArray exportBytes, QString name,
                                        QString password);
    // Removes the saved vault from this device: local store, drafts, biometric unlock, AutoFill,
    // the linked file's registration. The linked file itself stays.
    QFuture<void> forget();
    QFuture<void> lock();

    // What merging a newly linked file into the open vault gave: the merge's summary (none: the
    // file could not be read) or its failure (see VaultPersistence::pullFailureOf); the merged
    // vault is saved either way.
    struct LinkMerge {
        std::optional<MergeSummary> summary;
        std::exception_ptr failure;
    };
    // Makes the file just picked and committed ("Refresh" without a linked file) the open
    // vault's linked file: the ancestor of an earlier link goes first (no common past with this
    // file), the file becomes the active source, is merged in and the result saved and pushed.
    // Fails with the save's error. `context`: the screen that asks (see persist); once it is
    // gone, nothing is saved on its behalf.
    QFuture<LinkMerge> link(VaultBookmark::Linked picked, QObject* context);
    // The same for a file picked to replace a linked file that went missing; only a copy of the
    // open vault is linked: otherwise nothing changes and `check` says what the file is.
    struct Relinked {
        bridge::CopyCheck check = bridge::CopyCheck::sameVault;
        LinkMerge merge;
    };
    QFuture<Relinked> relink(VaultBookmark::Picked picked, QObject* context);

    // The saved vault's local copy; fails when there is none.
    QFuture<QByteArray> localCopy() const;
    // Writes a copy of a vault file where the user chose (never over the local store's files or
    // the linked file); fails with a ServiceError.
    QFuture<void> exportCopy(const QString& target, const QByteArray& bytes) const;

private:
    VaultPersistence& m_engine;
    const BiometricAuth& m_biometrics;
    const RemoteRegistry& m_registry;
    std::shared_ptr<EntryDraftCache> m_drafts;
    // Set by cancelUnlock for the unlock that runs; a new unlock gets a new one.
    std::shared_ptr<bool> m_unlockCancelled;
};

}  // namespace tessarn::app
