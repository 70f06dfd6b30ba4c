// Plug-in registration: each plug-in gets a registrar under its class name and installs its
// method-channel handlers through it.
#pragma once

#include <QString>

#include "tessarn/shell/engine_host.h"

class QQuickWindow;

namespace tessarn::shell {

class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, BinaryMessenger* messenger, QQuickWindow* window)
        : m_name(std::move(pluginName)), m_messenger(messenger), m_window(window) {}

    const QString& pluginName() const { return m_name; }
    BinaryMessenger* messenger() const { return m_messenger; }
    // The window the engine is shown in (may be null before the controller is installed).
    QQuickWindow* window() const { return m_window; }

private:
    QString m_name;
    BinaryMessenger* m_messenger;
    QQuickWindow* m_window;
};

class PluginRegistry {
public:
    virtual ~PluginRegistry() = default;
    virtual PluginRegistrar* registrarForPlugin(const QString& pluginName) = 0;
};

}  // namespace tessarn::shell
