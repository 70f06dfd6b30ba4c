/*
 * Asks the registry for one registrar per plug-in, named after the plug-in's class, and passes it
 * to that plug-in's registerWithRegistrar. The calls run in the order written.
 */
#include "generated_plugin_registrant.h"

#include "plugin_registry.h"
#include "plugins/plugins.h"

using namespace tessarn::shell;

// `registry` must not be null. EngineViewController's registrars copy its window pointer when they
// are made, so installInto has to run before this.
void RegisterGeneratedPlugins(PluginRegistry* registry) {
    WebViewWindowPlugin::registerWithRegistrar(registry->registrarForPlugin("WebViewWindowPlugin"));
    FilePickerPlugin::registerWithRegistrar(registry->registrarForPlugin("FilePickerPlugin"));
    SecureStoragePlugin::registerWithRegistrar(registry->registrarForPlugin("SecureStoragePlugin"));
    WebAuthSessionPlugin::registerWithRegistrar(
        registry->registrarForPlugin("WebAuthSessionPlugin"));
    LocalAuthPlugin::registerWithRegistrar(registry->registrarForPlugin("LocalAuthPlugin"));
    PackageInfoPlugin::registerWithRegistrar(registry->registrarForPlugin("PackageInfoPlugin"));
    UrlLauncherPlugin::registerWithRegistrar(registry->registrarForPlugin("UrlLauncherPlugin"));
    WindowToFrontPlugin::registerWithRegistrar(registry->registrarForPlugin("WindowToFrontPlugin"));
}
