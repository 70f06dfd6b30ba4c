// The main window. Its wake-up puts the engine's view controller into it and registers the
// plug-ins; the window keeps the frame it had before.
#pragma once

#include <QQuickWindow>

namespace tessarn::shell {

class EngineViewController;

class MainWindow final : public QQuickWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWindow* parent = nullptr);
    ~MainWindow() override;

    void awake();
    EngineViewController* contentViewController() const { return m_controller; }

private:
    EngineViewController* m_controller = nullptr;
};

// Restores a minimised window, raises it and asks for focus. `activationToken` (from a later
// start) lets a Wayland compositor grant the focus; empty when there is none.
void bringToFront(QWindow& window, const QString& activationToken = {});

}  // namespace tessarn::shell
