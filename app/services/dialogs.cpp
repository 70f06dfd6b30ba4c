/*
 * Routes the screens' dialog requests to the three function members. Picking a vault goes through
 * VaultBookmark, given the vault-file picker. Content picking and the save dialog return a failed
 * future, with a "no_file_picker" platform error, when their member is empty. platform() wires all
 * three to the shell.
 */
#include "services/dialogs.h"

#include "l10n/app_localizations.h"
#include "platform/method_channel.h"
#include "services/async.h"
#include "services/channel_services.h"
#include "services/service_error.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

ServiceError noPicker() {
    return ServiceError::platform(QStringLiteral("no_file_picker"),
                                  QStringLiteral("no file picker is available"));
}

}  // namespace

QFuture<std::optional<VaultBookmark::Picked>> Dialogs::pickVault() const {
    // vaultFile is passed on even when it is empty; VaultBookmark decides what happens then.
    return VaultBookmark::pick(vaultFile);
}

QFuture<std::optional<VaultBookmark::Linked>> Dialogs::pickAndLinkVault(
    const VaultBookmark& bookmark) const {
    return bookmark.pickAndBookmark(vaultFile);
}

QFuture<std::optional<PickedContent>> Dialogs::pickContent(const QString& title,
                                                           const QStringList& filters) const {
    // The error is returned as a failed future, not thrown, so the caller sees it only when
    // awaiting, the same way as a failed pick.
    if (!content)
        return failedFuture<std::optional<PickedContent>>(std::make_exception_ptr(noPicker()));
    return content(title, filters);
}

QFuture<std::optional<PickedContent>> Dialogs::pickKeyFile() const {
    // Key-file patterns come first, then a catch-all filter, both localised with the title.
    return pickContent(
        pick(QStringLiteral("Choose key file"), QStringLiteral("Elegir archivo de clave")),
        {pick(QStringLiteral("Key files (*.keyx *.key)"),
              QStringLiteral("Archivos de clave (*.keyx *.key)")),
         pick(QStringLiteral("All files (*)"), QStringLiteral("Todos los archivos (*)"))});
}

QFuture<std::optional<QString>> Dialogs::askSavePath(const QString& title, const QString& fileName,
                                                     const QStringList& extensions) const {
    if (!save) return failedFuture<std::optional<QString>>(std::make_exception_ptr(noPicker()));
    return save(title, fileName, extensions);
}

Dialogs Dialogs::platform() {
    // The members are given in declaration order: vault picker, content picker, save dialog.
    return {channelFilePicker(platformChannel(shell::channels::kFilePicker)),
            FileContentPicker::platform(), VaultExport::platformDialog()};
}

}  // namespace tessarn::app
