#include "main_window.h"

#include "engine_view_controller.h"
#include "generated_plugin_registrant.h"

namespace tessarn::shell {

MainWindow::MainWindow(QWindow* parent) : QQuickWindow(parent) {
    setTitle(QStringLiteral("Tessarn"));
    resize(960, 680);
    setMinimumSize(QSize(420, 560));
}

MainWindow::~MainWindow() { delete m_controller; }

void MainWindow::awake() {
    if (m_controller) return;
    // 1. the engine's view controller
    m_controller = new EngineViewController();
    // 2. the frame before the controller comes in
    const QRect frame = geometry();
    // 3. the controller becomes the window's content
    m_controller->installInto(this);
    // 4. the frame goes back, redrawn
    setGeometry(frame);
    requestUpdate();
    // 5. plug-ins
    RegisterGeneratedPlugins(m_controller);
    // 6. the base step: the window appears
    show();
}

void bringToFront(QWindow& window, const QString& activationToken) {
    // Qt's Wayland platform reads the token from the environment on the next activation.
    if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    if (window.windowStates() & Qt::WindowMinimized) {
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    }
    window.show();
    window.raise();
    window.requestActivate();
}

}  // namespace tessarn::shell
