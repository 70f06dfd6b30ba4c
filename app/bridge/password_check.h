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

}  // namespace tessarn::app::bridge
