#include "engine_view_controller.h"
#include "logging.h"

#include <dlfcn.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

namespace tessarn::shell {

EngineViewController::EngineViewController()
    : m_engine(new QQmlEngine(this)), m_messenger(new EngineMessenger(this)) {
    registerQtQuickTypes(m_engine);
}

void EngineViewController::registerQtQuickTypes(QQmlEngine* engine) {
    // Qt Quick looks up the type of its Accessible attached object once per process, on the
    // first read of any item's name or role, and keeps the answer. A screen reader that reads
    // the window before QtQuick is imported makes that answer "none" for good: every control
    // of the application would stay nameless. Importing QtQuick here, before the window is
    // shown, registers the type first.
    QQmlComponent warmUp(engine);
    warmUp.setData(QByteArrayLiteral("import QtQuick\nItem { Accessible.name: \"\" }\n"), QUrl());
    std::unique_ptr<QObject> item(warmUp.create());
    if (!item) qCWarning(lcShell, "cannot import QtQuick: %s", qPrintable(warmUp.errorString()));
}

EngineViewController::~EngineViewController() {
    // The root item belongs to the engine's objects; drop it before the engine goes.
    delete m_root.data();
    // libApp.so stays loaded: code and QML types of it may still be referenced until exit.
}

void EngineViewController::installInto(QQuickWindow* window) {
    m_window = window;
    if (m_root && m_window) {
        m_root->setParentItem(m_window->contentItem());
        layoutRoot();
    }
    if (m_window) {
        connect(m_window, &QWindow::widthChanged, this, &EngineViewController::layoutRoot);
        connect(m_window, &QWindow::heightChanged, this, &EngineViewController::layoutRoot);
    }
}

bool EngineViewController::loadApp(const QString& directory, QString* error) {
    if (m_appLibrary) return true;
    const QString path = QDir(directory).filePath(QStringLiteral(TESSARN_APP_LIBRARY_NAME));
    // RTLD_LOCAL: the UI program only needs the process's own bridge symbols, not to export its
    // own; RTLD_NOW: a broken library fails here rather than in the middle of a call.
    m_appLibrary = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_appLibrary) {
        if (error) *error = QString::fromLocal8Bit(dlerror());
        return false;
    }
    return true;
}

bool EngineViewController::runApp(QString* error) {
    if (!m_appLibrary) {
        if (error) *error = QStringLiteral("the UI program is not loaded");
        return false;
    }
    auto entry =
        reinterpret_cast<TessarnAppMainFunction>(dlsym(m_appLibrary, TESSARN_APP_MAIN_SYMBOL));
    if (!entry) {
        if (error) *error = QString::fromLocal8Bit(dlerror());
        return false;
    }
    const int status = entry(this);
    if (status != 0) {
        if (error) *error = QStringLiteral("the UI program refused to start (%1)").arg(status);
        return false;
    }
    return true;
}

PluginRegistrar* EngineViewController::registrarForPlugin(const QString& pluginName) {
    m_registrars.push_back(std::make_unique<PluginRegistrar>(pluginName, m_messenger, m_window));
    return m_registrars.back().get();
}

QStringList EngineViewController::registeredPlugins() const {
    QStringList names;
    for (const auto& registrar : m_registrars) names << registrar->pluginName();
    return names;
}

QQmlEngine* EngineViewController::engine() { return m_engine; }

QQuickWindow* EngineViewController::window() { return m_window; }

BinaryMessenger* EngineViewController::messenger() { return m_messenger; }

void EngineViewController::setRootItem(QQuickItem* item) {
    if (m_root == item) return;
    QQuickItem* old = m_root;
    m_root = item;
    if (m_root) {
        QQmlEngine::setObjectOwnership(m_root, QQmlEngine::CppOwnership);
        if (m_window) m_root->setParentItem(m_window->contentItem());
        layoutRoot();
    }
    if (old) {
        old->setParentItem(nullptr);
        old->deleteLater();
    }
}

void EngineViewController::layoutRoot() {
    if (!m_root || !m_window) return;
    m_root->setPosition({0, 0});
    m_root->setSize(QSizeF(m_window->width(), m_window->height()));
}

}  // namespace tessarn::shell
