// The application's lifecycle as the auto-lock and the editor need it. "hidden" when a window is
// minimised or hidden, the platform suspends or hides the application, or the login session locks
// its screen (logind's Lock signal); "resumed" when the application is active again. A window
// that only loses focus is "inactive", which locks nothing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>

class QWindow;

namespace tessarn::app {

enum class LifecycleState { resumed, inactive, hidden, paused };

class LifecycleMonitor final : public QObject {
    Q_OBJECT
public:
    static LifecycleMonitor* instance();

    // Follows this window's visibility and state too (the application's windows are followed
    // from the start).
    void watchWindow(QWindow* window);

signals:
    void stateChanged(tessarn::app::LifecycleState state);
    // The system is about to sleep (true) or has woken up (false): logind's PrepareForSleep.
    void sleepChanged(bool sleeping);

private:
    explicit LifecycleMonitor(QObject* parent = nullptr);
    void subscribeSessionLock();
    void onApplicationState(Qt::ApplicationState state);
    void onWindowState(QWindow* window);

private slots:
    void onSessionLock();
    void onSessionUnlock();
    void onPrepareForSleep(bool sleeping);

private:
    QSet<QWindow*> m_windows;
};

}  // namespace tessarn::app
