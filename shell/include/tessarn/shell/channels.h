// Channel names of the native plug-ins and of the UI program's own channels.
#pragma once

namespace tessarn::shell::channels {

// Served by the plug-ins the shell registers.
inline constexpr char kWebViewWindow[] = "tessarn/webview_window";
inline constexpr char kFilePicker[] = "tessarn/file_picker";
inline constexpr char kSecureStorage[] = "tessarn/secure_storage";
inline constexpr char kWebAuth[] = "tessarn/web_auth";
inline constexpr char kLocalAuth[] = "tessarn/local_auth";
inline constexpr char kPackageInfo[] = "tessarn/package_info";
inline constexpr char kUrlLauncher[] = "tessarn/url_launcher";
inline constexpr char kWindowToFront[] = "tessarn/window_to_front";

// Used by the UI program. No native AutoFill provider exists here; otpauth links from the
// command line and from later starts are served by the executable's main (not a plug-in).
inline constexpr char kAutofill[] = "tessarn/autofill";
inline constexpr char kOtpauth[] = "tessarn/otpauth";
// Vault files from the command line and from later starts (a file manager opening a .kdbx
// file), the same way: "ready" and "received" from the UI program, "open" (the absolute path)
// to it.
inline constexpr char kVaultFile[] = "tessarn/vault-file";

// Error code of plug-ins that this platform does not offer.
inline constexpr char kUnsupported[] = "unsupported";

}  // namespace tessarn::shell::channels
