#pragma once
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <memory>
#include <optional>

#include "services/folders.h"

namespace tessarn::app {

// Where the bytes of an unlock come from.
enum class UnlockSource { pickedBytes, localCache, bookmark };
// "UnlockSource.pickedBytes" etc.
QString toString(UnlockSource source);

// The files that the application keeps in its Application Support folder: the local copy of the
// vault, the ancestor of the three-way merge, the pending-push mark and the last-sync time. It
// reads and writes whole byte arrays and knows nothing about their contents. File work runs on a
// background thread, one call after another in call order; the futures fail with ServiceError.
class VaultStore {
public:
    static inline const QString cacheFileName = QStringLiteral("tessarn_persisted.kdbx");
    static inline const QString ancestorFileName = QStringLiteral("tessarn_ancestor.kdbx");
    static inline const QString pendingPushFileName = QStringLiteral("tessarn_pending_push");
    static inline const QString lastSyncedFileName = QStringLiteral("tessarn_last_synced");

    explicit VaultStore(QString dir) : m_dir(std::move(dir)) {}

    const QString& dir() const { return m_dir; }
    QString cacheFile() const { return m_dir + u'/' + cacheFileName; }
    QString ancestorFile() const { return m_dir + u'/' + ancestorFileName; }
    QString pendingPushFile() const { return m_dir + u'/' + pendingPushFileName; }
    QString lastSyncedFile() const { return m_dir + u'/' + lastSyncedFileName; }

    // The local copy and the ancestor are the only copy of offline changes: both are replaced
    // atomically (temporary file, flush, rename), never truncated in place.
    QFuture<void> writeCache(const QByteArray& bytes) const;
    QFuture<void> writeAncestor(const QByteArray& bytes) const;
    // The ancestor's bytes, or none before the first synchronisation.
    QFuture<std::optional<QByteArray>> readAncestor() const;
    // The local copy's bytes, or none when there is none. A local copy that is not a vault file
    // (empty, cut short before its header, or another file) fails with cacheDamagedMessage
    // instead of being handed on as if it were the vault.
    QFuture<std::optional<QByteArray>> readCache() const;
    QFuture<void> markPendingPush() const;
    QFuture<void> clearPendingPush() const;
    // Whether the mark exists, whatever its content.
    QFuture<bool> hasPendingPush() const;
    // Deletes the ancestor: a file about to be linked has no last synchronisation with us.
    QFuture<void> deleteAncestor() const;
    // Deletes the local copy and the ancestor (forgetting or replacing the vault).
    QFuture<void> deleteCacheAndAncestor() const;

    static inline const QString cacheDamagedMessage =
        QStringLiteral("the local copy of the vault is damaged (not a vault file)");
    static inline const QString inUseMessage = QStringLiteral(
        "another Tessarn process is using this vault's local copy; close it and start again");

    // Whether the bytes start like a KDBX file (both signature words).
    static bool looksLikeVaultFile(const QByteArray& bytes);

private:
    QString m_dir;
};

// Opens the store in the provider's Application Support folder (created when missing). The first
// opening in a process takes an exclusive lock (flock) on the folder, held until the process
// ends, so that no two processes write the local copy, the ancestor or the pending mark; when
// another process holds it the opening fails with inUseMessage and touches nothing. Then it
// removes the temporary files that a crash during a write left there (only regular files named
// like the store's own temporaries) and moves the files that earlier versions kept in the
// Documents folder. Fails without `folders`.
QFuture<VaultStore> openVaultStore(std::shared_ptr<FolderProvider> folders);

// Moves the store's files from the Documents folder into `supportDir`. A newer Documents file
// replaces the Application Support file; the Documents file is deleted either way. Only regular
// files are read or deleted. The first error ends the move silently; the next opening retries.
// Blocking; never throws.
void rescueLegacyDocumentsFiles(const QString& supportDir, const QString& documentsDir) noexcept;

}  // namespace tessarn::app
