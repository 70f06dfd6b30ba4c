// Saving an encrypted copy of the vault file where the user chooses: the settings screen exports
// the open vault, the unlock screen the saved local copy before it would be replaced or deleted.
#pragma once
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "services/vault_store.h"

namespace tessarn::app {

class VaultBookmark;

class VaultExport {
public:
    // A save dialog: title, suggested file name, extensions; the chosen path, or none when
    // cancelled.
    using SaveDialog = std::function<QFuture<std::optional<QString>>(
        const QString& title, const QString& fileName, const QStringList& extensions)>;

    // The platform's save dialog (the shell's file picker).
    static SaveDialog platformDialog();

    // The vault's name with ".kdbx" appended unless it already ends so; "tessarn.kdbx" without.
    static QString fileNameFor(const std::optional<QString>& vaultName);

    // Writes the bytes over `target` (atomically) unless it is one of Tessarn's own files: the
    // store's files (`store`, as it opens) or the linked vault file (hard and symbolic links
    // included; `bookmark` knows it). Fails with a ServiceError.
    static QFuture<void> write(QFuture<VaultStore> store, const VaultBookmark& bookmark,
                               const QString& target, const QByteArray& bytes);
};

}  // namespace tessarn::app
