// Checks a master password against vault file bytes on a private copy, through the C interface.
// Unlike openVault, the open session is neither replaced nor reopened, whatever the answer.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

namespace tessarn::app::bridge {

// True when the bytes open with the password. Runs on a worker thread (the key derivation is
// slow); fails with SymbolLookupError when the core's check is not in the process.
QFuture<bool> vaultOpensWith(const QByteArray& bytes, const QString& password);

// Whether vault file bytes are a copy of the open vault: they open with the session's master
// password or an earlier one and share its root group id.
enum class CopyCheck { sameVault, otherVault, unknownKey, noVaultOpen };
// Runs on a worker thread; the session stays as it is. Fails with SymbolLookupError when the
// core's check is not in the process.
QFuture<CopyCheck> checkCopyOfOpenVault(const QByteArray& bytes);

}  // namespace tessarn::app::bridge
