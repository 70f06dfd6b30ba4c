// The native plug-ins. Each installs the handler of its channel (tessarn/shell/channels.h).
#pragma once

namespace tessarn::shell {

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
};

// fprintd over the system bus: "isDeviceSupported" -> bool, "getAvailableBiometrics" -> list of
// "fingerprint", "authenticate" {localizedReason} -> bool.
struct LocalAuthPlugin {
    static void registerWithRegistrar(PluginRegistrar* registrar);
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
