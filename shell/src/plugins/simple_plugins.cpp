// The plug-ins that need no more than a few lines each.
#include <QDesktopServices>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>

#include "../main_window.h"
#include "../plugin_registry.h"
#include "plugins.h"
#include "tessarn/shell/channels.h"

#ifndef TESSARN_VERSION
// Used when the build defines no version; the package info plug-in then reports "0.0.0".
#define TESSARN_VERSION "0.0.0"
#endif

namespace tessarn::shell {

namespace {

// Installs a handler that answers any method on the channel with the kUnsupported error naming
// that method, e.g. "open is not supported on this platform" for a call named open.
void registerUnsupported(PluginRegistrar* registrar, const char* channel) {
    registrar->messenger()->setPlatformHandler(
        channel, [](const MethodCall& call, MethodReply reply) {
            reply(MethodResponse::error(
                channels::kUnsupported,
                QStringLiteral("%1 is not supported on this platform").arg(call.method)));
        });
}

// Links from vault entries and imports are outside input: only schemes that open a browser or a
// mail client are handed to the desktop, never file:, custom handlers or executables.
bool launchable(const QUrl& url) {
    // The URL comes from StrictMode parsing, so malformed text is invalid here, and so is the
    // empty QUrl that urlArgument returns for a non-string argument.
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        // An http(s) URL must name a host: "https:/page" parses with an empty host and is refused.
        return !url.host().isEmpty();
    }
    return scheme == QLatin1String("mailto");
}

QUrl urlArgument(const MethodCall& call) {
    // The URL may arrive either as the "url" entry of a map or as the whole argument.
    const QVariant raw = call.arguments.typeId() == QMetaType::QVariantMap
                             ? call.arguments.toMap().value(QStringLiteral("url"))
                             : call.arguments;
    if (raw.typeId() != QMetaType::QString) return {};
    return QUrl(raw.toString(), QUrl::StrictMode);
}

}  // namespace

void WebViewWindowPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registerUnsupported(registrar, channels::kWebViewWindow);
}

void WebAuthSessionPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registerUnsupported(registrar, channels::kWebAuth);
}

// The answer is built from constants alone: the name, the package name, the compiled-in version,
// and an empty buildNumber.
void PackageInfoPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registrar->messenger()->setPlatformHandler(
        channels::kPackageInfo, [](const MethodCall& call, MethodReply reply) {
            if (call.method != QLatin1String("getAll")) {
                reply(MethodResponse::notImplemented());
                return;
            }
            reply(MethodResponse::success(QVariantMap{
                {QStringLiteral("appName"), QStringLiteral("Tessarn")},
                {QStringLiteral("packageName"), QStringLiteral("tessarn")},
                {QStringLiteral("version"), QStringLiteral(TESSARN_VERSION)},
                {QStringLiteral("buildNumber"), QString()},
            }));
        });
}

void UrlLauncherPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    registrar->messenger()->setPlatformHandler(
        channels::kUrlLauncher, [](const MethodCall& call, MethodReply reply) {
            // The URL is parsed before dispatching on the method, but an unknown method is still
            // answered notImplemented.
            const QUrl url = urlArgument(call);
            if (call.method == QLatin1String("canLaunch")) {
                reply(MethodResponse::success(launchable(url)));
            } else if (call.method == QLatin1String("launch")) {
                // The && stops a refused URL before openUrl is called; the reply is false either
                // when the URL is refused or when the desktop fails to open it.
                reply(MethodResponse::success(launchable(url) && QDesktopServices::openUrl(url)));
            } else {
                reply(MethodResponse::notImplemented());
            }
        });
}

void WindowToFrontPlugin::registerWithRegistrar(PluginRegistrar* registrar) {
    // A QPointer clears itself when the window is destroyed, so a later "activate" does nothing
    // and still answers success.
    QPointer<QQuickWindow> window = registrar->window();
    registrar->messenger()->setPlatformHandler(channels::kWindowToFront,
                                               [window](const MethodCall& call, MethodReply reply) {
                                                   if (call.method != QLatin1String("activate")) {
                                                       reply(MethodResponse::notImplemented());
                                                       return;
                                                   }
                                                   if (window) bringToFront(*window);
                                                   reply(MethodResponse::success());
                                               });
}

}  // namespace tessarn::shell
