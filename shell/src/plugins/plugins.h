// The native plug-ins. Each installs the handler of its channel (tessarn/shell/channels.h).
#pragma once

#include <QDBusConnection>
#include <QString>
#include <chrono>

namespace tessarn::shell {

class BinaryMessenger;
class PluginRegistrar;

// Web-view window and web authentication session: no cloud drive is configured on this platform,
// so every call answers "unsupported".
struct WebViewWindowPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};
struct WebAuthSessionPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};

// "pickFile" / "saveFile" {title, fileName, filters: ["Name (*.ext)", ...]} -> path or null.
struct FilePickerPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};

// Secret Service through QtKeychain: "read" {key} -> text or null, "write" {key, value},
// "delete" {key}, "containsKey" {key} -> bool. Errors carry code, message and details.
struct SecureStoragePlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
    static void install(BinaryMessenger* messenger);
};

// fprintd over the system bus: "isDeviceSupported" -> bool, "getAvailableBiometrics" -> list of
// "fingerprint" (an error when there is no reader), "authenticate" {localizedReason} -> bool
// (false when the finger did not match, the reader is busy or nobody touched it in time; the
// error "NotAvailable" without a reader). Never blocks the event loop.
struct LocalAuthPlugin {
    struct Fprintd {
        QDBusConnection bus;
        QString service;
        std::chrono::milliseconds verifyTimeout;
    };
    static Fprintd systemFprintd();

    static void registerWithRegistrar(PluginRegistrar* registrar);
    // The handler against a given fprintd (tests run a stand-in on a private bus).
    static void install(BinaryMessenger* messenger, Fprintd fprintd);
};

// "getAll" -> {appName, packageName, version, buildNumber}.
struct PackageInfoPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};

// "canLaunch" / "launch" {url} -> bool. Only web and mail links are opened.
struct UrlLauncherPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};

// "activate": raises the main window and asks for focus.
struct WindowToFrontPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
};

}  // namespace tessarn::shell
