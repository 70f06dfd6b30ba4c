#pragma once
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

#include "services/biometric_auth.h"
#include "services/secure_storage.h"
#include "services/vault_bookmark.h"
#include "tessarn/shell/engine_host.h"

namespace tessarn::app {

// One call of a platform channel: the method name and its arguments, answered (possibly much
// later) by the native plug-in the shell registered for that channel. The plug-in's errors
// become ServiceErrors of kind Platform; other errors go through the registered translators.
using MethodInvoker =
    std::function<QFuture<QVariant>(const QString& method, const QVariant& arguments)>;

// The method channel `name` over `messenger` (by default the engine's, set at start-up).
MethodInvoker platformChannel(const char* name, shell::BinaryMessenger* messenger = nullptr);

// The keychain through the shell's secure-storage plug-in: "read", "write", "delete" and
// "containsKey" with the arguments {"key", "value"}.
class ChannelSecureStorage final : public SecureStorage {
public:
    explicit ChannelSecureStorage(MethodInvoker invoke) : m_invoke(std::move(invoke)) {}
    QFuture<std::optional<QString>> read(const QString& key, StorageConfig config) override;
    QFuture<void> write(const QString& key, const QString& value, StorageConfig config) override;
    QFuture<void> remove(const QString& key, StorageConfig config) override;
    QFuture<bool> containsKey(const QString& key, StorageConfig config) override;

private:
    MethodInvoker m_invoke;
};

// Local authentication through the shell's plug-in: "isDeviceSupported",
// "getAvailableBiometrics" (a list of kind names) and "authenticate" {"localizedReason"}.
class ChannelLocalAuthentication final : public LocalAuthentication {
public:
    explicit ChannelLocalAuthentication(MethodInvoker invoke) : m_invoke(std::move(invoke)) {}
    QFuture<bool> isDeviceSupported() override;
    // The desktop's facility checks nothing but biometrics: a supported device can check them.
    QFuture<bool> canCheckBiometrics() override;
    QFuture<QList<BiometricType>> getAvailableBiometrics() override;
    QFuture<bool> authenticate(const QString& reason) override;

private:
    MethodInvoker m_invoke;
};

// The vault picker through the shell's file-picker plug-in ("pickFile", .kdbx files only).
VaultBookmark::FilePicker channelFilePicker(MethodInvoker invoke);

// The file-picker plug-in's filter for files of `extensions` (no dot): "KDBX, CSV (*.kdbx *.csv)".
QStringList fileDialogFilters(const QStringList& extensions);
// The path the file-picker plug-in answered; none when it was cancelled (an empty answer).
std::optional<QString> chosenPath(const QVariant& answer);

}  // namespace tessarn::app
