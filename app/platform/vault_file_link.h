// Vault files the desktop opened with the application (`tessarn Vault.kdbx`, a file manager), over
// "tessarn/vault-file": the executable sends the file of its command line and of every later
// start once this side says "ready"; the unlock screen opens on the latest one, as "Open .kdbx
// file" does, and the entry list locks first when a vault is open.
#pragma once

#include <QFuture>
#include <QString>
#include <optional>

#include "platform/otpauth_link.h"

namespace tessarn::app {

class VaultFileLink {
public:
    // Once per process: installs the "open" handler, then says "ready" (its failure is
    // ignored: no executable serves the channel in tests). Later calls finish at once.
    static QFuture<void> init();
    // The absolute path of the latest file not yet taken.
    static OtpauthPending* pending();
    static std::optional<QString> consume();
    // Tests only: forgets the handler flag and the pending file.
    static void resetForTests();
};

}  // namespace tessarn::app
