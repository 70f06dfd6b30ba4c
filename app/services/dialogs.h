// The platform's dialogs the screens open: the shell's file chooser picking a vault file or a
// file to read, and its save dialog. The application's services hold them; tests put their own.
#pragma once

#include "services/file_content_picker.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"

namespace tessarn::app {

struct Dialogs {
    VaultBookmark::FilePicker vaultFile;  // none: picking fails with "no file picker"
    FileContentPicker::Picker content;    // none: picking fails the same way
    VaultExport::SaveDialog save;         // none: saving fails the same way

    // The shell's, over its file-picker channel.
    static Dialogs platform();

    QFuture<std::optional<VaultBookmark::Picked>> pickVault() const;
    // Picks and makes the file `bookmark`'s linked file.
    QFuture<std::optional<VaultBookmark::Linked>> pickAndLinkVault(
        const VaultBookmark& bookmark) const;
    QFuture<std::optional<PickedContent>> pickContent(const QString& title,
                                                      const QStringList& filters) const;
    // The key-file chooser every screen opens: key files (*.keyx *.key), or any file.
    QFuture<std::optional<PickedContent>> pickKeyFile() const;
    QFuture<std::optional<QString>> askSavePath(const QString& title, const QString& fileName,
                                                const QStringList& extensions) const;
};

}  // namespace tessarn::app
