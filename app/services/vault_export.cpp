/*
 * Implements VaultExport: a save dialog through the shell's file-picker channel, a default file
 * name, and a write that refuses the application's own files. write waits for the store to open,
 * gathers its four file paths plus the linked vault path, then on the file-work thread compares
 * the target against each by device and inode before writing it atomically.
 */
#include "vault_export.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "platform/method_channel.h"
#include "services/async.h"
#include "services/channel_services.h"
#include "services/file_io.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

// Sends saveFile with title, suggested name and filters built from the extensions; chosenPath
// turns the reply into a path or none.
QFuture<std::optional<QString>> platformSaveDialog(const QString& title, const QString& fileName,
                                                   const QStringList& extensions) {
    return MethodChannel(QString::fromLatin1(shell::channels::kFilePicker))
        .invokeMethod(QStringLiteral("saveFile"),
                      QVariantMap{{QStringLiteral("title"), title},
                                  {QStringLiteral("fileName"), fileName},
                                  {QStringLiteral("filters"), fileDialogFilters(extensions)}})
        .then(chosenPath);
}

// Compared by device and inode, so a hard or symbolic link to an own file is refused too.
void refuseOwnFile(const QString& target, const QStringList& ownFiles) {
    const auto chosen = fileio::statPath(target);
    // A target that does not exist yet cannot be one of ours; own files that do not exist are
    // skipped.
    if (!chosen) return;
    for (const QString& own : ownFiles) {
        const auto st = fileio::statPath(own);
        if (st && st->st_dev == chosen->st_dev && st->st_ino == chosen->st_ino) {
            throw ServiceError::known(ServiceError::Reason::OwnCopyChosen);
        }
    }
}

QCoro::Task<void> writeTask(QFuture<VaultStore> storeCall, VaultBookmark bookmark, QString target,
                            QByteArray bytes) {
    const VaultStore store = co_await storeCall;
    QStringList own{store.cacheFile(), store.ancestorFile(), store.pendingPushFile(),
                    store.lastSyncedFile()};
    // linkedPath is used, not path, so an empty stored path adds nothing to the list.
    const auto linkedCall = bookmark.linkedPath();
    const std::optional<QString> linked = co_await linkedCall;
    if (linked) own << *linked;
    // The check and the write run in one file-work job, check first, so a refused target is never
    // written.
    const auto writing = runFileWork([target, bytes, own] {
        refuseOwnFile(target, own);
        fileio::writeFileAtomically(target, bytes);
    });
    co_await writing;
}

}  // namespace

VaultExport::SaveDialog VaultExport::platformDialog() { return platformSaveDialog; }

QString VaultExport::fileNameFor(const std::optional<QString>& vaultName) {
    // "Work" becomes "Work.kdbx" and "Work.kdbx" stays as it is. The comparison is case-sensitive,
    // so "Work.KDBX" becomes "Work.KDBX.kdbx".
    const QString name = vaultName.value_or(QStringLiteral("tessarn"));
    if (name.endsWith(QLatin1String(".kdbx"))) return name;
    return name + QStringLiteral(".kdbx");
}

QFuture<void> VaultExport::write(QFuture<VaultStore> store, const VaultBookmark& bookmark,
                                 const QString& target, const QByteArray& bytes) {
    return toFuture(writeTask(std::move(store), bookmark, target, bytes));
}

}  // namespace tessarn::app
