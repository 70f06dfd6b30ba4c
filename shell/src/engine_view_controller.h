// Hosts the QML engine in the main window: owns the engine, the root item, the plug-in registrars
// and the messenger, and loads and runs the UI program (libApp.so).
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <memory>
#include <vector>

#include "binary_messenger.h"
#include "plugin_registry.h"
#include "tessarn/shell/engine_host.h"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace tessarn::shell {

class EngineViewController final : public QObject, public PluginRegistry, public EngineHost {
    Q_OBJECT
public:
    EngineViewController();
    ~EngineViewController() override;

    // Puts the engine's content into `window` (the window's content view controller).
    void installInto(QQuickWindow* window);

    // Loads libApp.so from `directory`; on failure returns false and sets `error`.
    bool loadApp(const QString& directory, QString* error);
    // Runs the loaded UI program's entry; false (with `error`) when it is missing or refuses.
    bool runApp(QString* error);

    PluginRegistrar* registrarForPlugin(const QString& pluginName) override;
    QStringList registeredPlugins() const;

    QQmlEngine* engine() override;
    QQuickWindow* window() override;
    BinaryMessenger* messenger() override;
    EngineMessenger* engineMessenger() { return m_messenger; }
    void setRootItem(QQuickItem* item) override;
    QQuickItem* rootItem() const { return m_root; }

private:
    static void registerQtQuickTypes(QQmlEngine* engine);
    void layoutRoot();

    QQmlEngine* m_engine;
    EngineMessenger* m_messenger;
    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_root;
    std::vector<std::unique_ptr<PluginRegistrar>> m_registrars;
    void* m_appLibrary = nullptr;
};

}  // namespace tessarn::shell
