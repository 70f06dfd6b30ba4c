// The auto-lock of an unlocked vault, held by the root: 15 minutes without a press in the list's
// body (checked every 10 seconds), at once when the application is hidden, or the list's lock
// button. Every lock ends on the unlock screen through Navigation.notifyLocked, which also closes
// every sheet and dialog.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/clock.h"
#include "ui_core/app_services.h"
#include "ui_core/lifecycle_monitor.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

class EntryDraftCache;

class AutoLock : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged)
    Q_PROPERTY(QString label READ label NOTIFY labelChanged)
    // The list's body: pointer presses inside it move the idle deadline.
    Q_PROPERTY(
        QQuickItem* activityArea READ activityArea WRITE setActivityArea NOTIFY activityAreaChanged)
public:
    static constexpr std::chrono::minutes idleLimit{15};
    static constexpr std::chrono::seconds idleCheckEvery{10};

    // Collaborators a test replaces; every field left empty means the application's own.
    struct Services {
        std::shared_ptr<Clock> clock;
        UiHooks hooks;
        std::function<QFuture<void>()> lockVault;
        // Follow the application's lifecycle (off in tests, which call handleLifecycle).
        bool followLifecycle = true;
    };

    explicit AutoLock(QObject* parent = nullptr);
    ~AutoLock() override;

    // Before start(): tests put their clock, hooks and lock in.
    void configure(Services services);
    void setServices(AppServices* services) { m_services.set(services); }

    bool locked() const { return m_locked; }
    // "locking…", "{m}m to auto-lock" or "{s}s to auto-lock" for the time left.
    QString label() const;
    QQuickItem* activityArea() const { return m_activityArea; }
    void setActivityArea(QQuickItem* area);
    QDateTime idleDeadline() const { return m_idleDeadline; }

    // A vault was unlocked: the idle deadline starts, and hiding the application locks it.
    Q_INVOKABLE void start();
    Q_INVOKABLE void lock() { runLock(); }
    // A pointer press in the list's body.
    Q_INVOKABLE void noteActivity();

    // The lock with its completion, for tests.
    QFuture<void> runLock();
    // A lifecycle change of the application.
    void handleLifecycle(LifecycleState state);

    // The label's text for the time left.
    static QString autoLockText(qint64 remainingMs);

signals:
    void lockedChanged();
    void labelChanged();
    void activityAreaChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void classBegin() override { m_services.engineKnown(); }
    void componentComplete() override {}

private:
    void follow(Navigation& navigation);
    QCoro::Task<void> lockTask();
    static QCoro::Task<void> sealDrafts(std::shared_ptr<EntryDraftCache> drafts);
    void armIdleCheck();
    void onIdleCheck();
    void followLifecycle();

    std::shared_ptr<Clock> m_clock;
    UiHooks m_hooks;
    ServicesRef m_services;
    std::function<QFuture<void>()> m_lockVault;
    bool m_followLifecycle = true;
    bool m_following = false;

    // Between start() and the lock that ends the session.
    bool m_running = false;
    bool m_locked = false;
    QDateTime m_idleDeadline;
    std::unique_ptr<TimerHandle> m_idleTimer;
    QPointer<QQuickItem> m_activityArea;
};

}  // namespace tessarn::app
