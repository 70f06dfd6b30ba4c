// Registers the native plug-ins with the engine, in a fixed order.
#pragma once

namespace tessarn::shell {
class PluginRegistry;
}

void RegisterGeneratedPlugins(tessarn::shell::PluginRegistry* registry);
