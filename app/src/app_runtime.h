// The UI program's start-up: binds the core, probes it, then shows the application, or the
// start-up failure page when anything in the binding fails.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QQuickItem>

#include "bridge/core_lib.h"
#include "tessarn/shell/engine_host.h"

class QQuickItem;

namespace tessarn::app {

class AppearanceService;
class AppServices;

// The guarded part of start-up: CoreLib::init, then one `state` call as a probe that the core
// answers. Fails with whatever either step raised.
QFuture<void> bindCore(CoreLib& lib, const SymbolResolver& library);

class AppRuntime final : public QObject {
    Q_OBJECT
public:
    enum class Page { None, App, CoreInitFailed };
    Q_ENUM(Page)

    AppRuntime(shell::EngineHost* host, CoreLib& lib, QObject* parent = nullptr);

    // Runs start-up with the core's entry points found through `library`.
    void start(const SymbolResolver& library);

    Page page() const { return m_page; }
    QString failureText() const { return m_failureText; }
    QString failureTrace() const { return m_failureTrace; }
    QQuickItem* rootItem() const { return m_root; }
    AppServices& services() const { return *m_services; }
    // Shows the light or dark theme whatever the desktop prefers (test harnesses).
    void forceScheme(bool dark);

signals:
    void pageShown(tessarn::app::AppRuntime::Page page);

private:
    void showApp();
    void showCoreInitFailed(const QString& text, const QString& trace);
    QQuickItem* createRoot(const QString& file, const QVariantMap& properties);

    shell::EngineHost* m_host;
    CoreLib& m_lib;
    AppearanceService* m_appearance;
    AppServices* m_services;
    Page m_page = Page::None;
    QString m_failureText;
    QString m_failureTrace;
    QPointer<QQuickItem> m_root;
};

// Prepares the process-wide UI settings: Material style, locale, theme following the desktop.
// Idempotent.
void prepareUi(shell::EngineHost* host);

}  // namespace tessarn::app
