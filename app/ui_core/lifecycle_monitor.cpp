/*
 * Turns the application's state, its windows' visibility and logind's system-bus signals into one
 * stream of LifecycleState changes, plus a separate sleep notice. The constructor follows the
 * application's state and the windows already open, then subscribes on the system bus.
 * PrepareForSleep is followed at once, while Lock and Unlock are followed only after an
 * asynchronous lookup of this process's session returns. The same state may be emitted several
 * times in a row.
 */
#include "ui_core/lifecycle_monitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QWindow>

namespace tessarn::app {

namespace {
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
}

LifecycleMonitor* LifecycleMonitor::instance() {
    // Built on the first call and parented to the application object.
    static LifecycleMonitor* shared = new LifecycleMonitor(qApp);
    return shared;
}

LifecycleMonitor::LifecycleMonitor(QObject* parent) : QObject(parent) {
    // Only a GUI application has an application state and windows; otherwise only the logind
    // signals are followed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                &LifecycleMonitor::onApplicationState);
        for (QWindow* window : QGuiApplication::topLevelWindows()) watchWindow(window);
    }
    subscribeSessionLock();
}

void LifecycleMonitor::watchWindow(QWindow* window) {
    // Each window is connected once; repeated calls for it do nothing.
    if (!window || m_windows.contains(window)) return;
    m_windows.insert(window);
    // Forgetting a destroyed window lets a later window at the same address be watched again.
    connect(window, &QObject::destroyed, this, [this, window] { m_windows.remove(window); });
    connect(window, &QWindow::visibilityChanged, this, [this, window] { onWindowState(window); });
    connect(window, &QWindow::windowStateChanged, this, [this, window] { onWindowState(window); });
}

void LifecycleMonitor::onApplicationState(Qt::ApplicationState state) {
    switch (state) {
        // Suspended maps to paused, hidden to hidden, inactive to inactive and active to resumed.
        case Qt::ApplicationSuspended: emit stateChanged(LifecycleState::paused); break;
        case Qt::ApplicationHidden: emit stateChanged(LifecycleState::hidden); break;
        case Qt::ApplicationInactive: emit stateChanged(LifecycleState::inactive); break;
        case Qt::ApplicationActive: emit stateChanged(LifecycleState::resumed); break;
    }
}

void LifecycleMonitor::onWindowState(QWindow* window) {
    // Minimised is checked through both the state flags and the visibility, since either may
    // report it.
    const bool minimised = window->windowStates().testFlag(Qt::WindowMinimized) ||
                           window->visibility() == QWindow::Minimized;
    // A window that is hidden while the application quits is not a reason to lock anything
    // twice; listeners ignore repeats.
    if (minimised || window->visibility() == QWindow::Hidden) {
        emit stateChanged(LifecycleState::hidden);
    }
}

// The session's screen lock arrives as logind's Lock signal on our own session object, which is
// found by our process id. Without a system bus (containers, tests) there is nothing to follow.
void LifecycleMonitor::subscribeSessionLock() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    // The sleep signal lives on the manager object, so it needs no session path.
    bus.connect(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                this, SLOT(onPrepareForSleep(bool)));
    QDBusMessage call = QDBusMessage::createMethodCall(
        kLogin1, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    // logind takes the process id as an unsigned 32-bit value.
    call << static_cast<quint32>(::getpid());
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        // With no session found for this process, lock and unlock are not followed.
        if (reply.isError()) return;
        const QString path = reply.value().path();
        QDBusConnection system = QDBusConnection::systemBus();
        const QString iface = QStringLiteral("org.freedesktop.login1.Session");
        system.connect(kLogin1, path, iface, QStringLiteral("Lock"), this, SLOT(onSessionLock()));
        system.connect(kLogin1, path, iface, QStringLiteral("Unlock"), this,
                       SLOT(onSessionUnlock()));
    });
}

// A screen lock is reported like a hidden window, so it locks the same way.
void LifecycleMonitor::onSessionLock() { emit stateChanged(LifecycleState::hidden); }

void LifecycleMonitor::onSessionUnlock() { emit stateChanged(LifecycleState::resumed); }

// Passed on as is, separate from the lifecycle states.
void LifecycleMonitor::onPrepareForSleep(bool sleeping) { emit sleepChanged(sleeping); }

}  // namespace tessarn::app
