/*
 * Follows the same flow as the otpauth links, but for vault files. init installs an "open" handler
 * once and announces readiness. Each accepted path replaces the pending one and is acknowledged
 * with "received", and consume takes the path and clears it. The pending notifier is the same type
 * as the otpauth one but a separate instance.
 */
#include "platform/vault_file_link.h"

#include <QDir>

#include "bridge/futures.h"
#include "platform/method_channel.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {
bool g_initialized = false;

MethodChannel channel() { return MethodChannel(QString::fromLatin1(shell::channels::kVaultFile)); }
}  // namespace

OtpauthPending* VaultFileLink::pending() {
    static OtpauthPending* notifier = new OtpauthPending();
    return notifier;
}

void VaultFileLink::resetForTests() {
    g_initialized = false;
    pending()->setValue(std::nullopt);
}

QFuture<void> VaultFileLink::init() {
    if (g_initialized) return readyFuture();
    g_initialized = true;
    const MethodChannel files = channel();
    files.setMethodCallHandler([](const shell::MethodCall& call) -> QVariant {
        // The executable checked the file; a path that is not absolute is not one of its.
        if (call.method == QLatin1String("open") && call.arguments.typeId() == QMetaType::QString &&
            QDir::isAbsolutePath(call.arguments.toString())) {
            // A newer path overwrites one not yet taken. An equal path emits nothing.
            pending()->setValue(call.arguments.toString());
            channel().invokeMethod(QStringLiteral("received")).onFailed([](const std::exception&) {
                return QVariant();
            });
        }
        return {};
    });
    return files.invokeMethod(QStringLiteral("ready"))
        .then([](const QVariant&) {})
        .onFailed([](const std::exception&) {});
}

std::optional<QString> VaultFileLink::consume() {
    std::optional<QString> path = pending()->value();
    pending()->setValue(std::nullopt);
    return path;
}

}  // namespace tessarn::app
