#include "ui_core/auto_lock.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickWindow>
#include <algorithm>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/entry_draft_cache.h"
#include "services/logging.h"
#include "services/secure_clipboard.h"
#include "services/service_error.h"
#include "ui_core/navigation.h"

namespace tessarn::app {

AutoLock::AutoLock(QObject* parent)
    : QObject(parent),
      m_clock(Clock::system()),
      m_services(this, [this](AppServices& services) { follow(services.navigation()); }),
      m_lockVault([this] { return m_services->session().lock(); }) {
    m_idleDeadline = m_clock->now().addSecs(std::chrono::seconds(idleLimit).count());
}

void AutoLock::follow(Navigation& navigation) {
    // Locked some other way: nothing is left to count down.
    connect(&navigation, &Navigation::locked, this, [this] {
        m_running = false;
        m_idleTimer.reset();
    });
}

AutoLock::~AutoLock() = default;

void AutoLock::configure(Services services) {
    if (services.clock) m_clock = std::move(services.clock);
    m_hooks = std::move(services.hooks);
    if (services.lockVault) m_lockVault = std::move(services.lockVault);
    m_followLifecycle = services.followLifecycle;
    m_idleDeadline = m_clock->now().addSecs(std::chrono::seconds(idleLimit).count());
}

QString AutoLock::autoLockText(qint64 remainingMs) {
    if (remainingMs < 0) return pick(QStringLiteral("locking…"), QStringLiteral("bloqueando…"));
    const qint64 minutes = remainingMs / 60000;
    if (minutes >= 1) {
        return pick(QStringLiteral("%1m to auto-lock"),
                    QStringLiteral("%1m para el bloqueo automático"))
            .arg(minutes);
    }
    const qint64 seconds = std::clamp<qint64>(remainingMs / 1000, 0, 60);
    return pick(QStringLiteral("%1s to auto-lock"),
                QStringLiteral("%1s para el bloqueo automático"))
        .arg(seconds);
}

QString AutoLock::label() const { return autoLockText(m_clock->now().msecsTo(m_idleDeadline)); }

void AutoLock::start() {
    followLifecycle();
    m_running = true;
    if (m_locked) {
        m_locked = false;
        emit lockedChanged();
    }
    noteActivity();
    armIdleCheck();
}

void AutoLock::followLifecycle() {
    if (!m_followLifecycle || m_following) return;
    m_following = true;
    connect(LifecycleMonitor::instance(), &LifecycleMonitor::stateChanged, this,
            &AutoLock::handleLifecycle);
}

void AutoLock::noteActivity() {
    if (!m_running || m_locked) return;
    m_idleDeadline = m_clock->now().addSecs(std::chrono::seconds(idleLimit).count());
    emit labelChanged();
}

void AutoLock::armIdleCheck() {
    // The check itself runs from the event loop, not from inside the timer's own callback,
    // which it replaces.
    m_idleTimer = m_clock->singleShot(idleCheckEvery, [this] {
        QMetaObject::invokeMethod(this, &AutoLock::onIdleCheck, Qt::QueuedConnection);
    });
}

void AutoLock::onIdleCheck() {
    if (!m_running || m_locked) return;
    if (m_clock->now() > m_idleDeadline) {
        runLock();
        return;
    }
    emit labelChanged();
    armIdleCheck();
}

void AutoLock::handleLifecycle(LifecycleState state) {
    switch (state) {
        case LifecycleState::hidden:
        case LifecycleState::paused:
            // Only while a vault is unlocked: the unlock screen has nothing to lock.
            if (m_running && !m_locked) runLock();
            break;
        case LifecycleState::resumed:
        case LifecycleState::inactive: break;
    }
}

QFuture<void> AutoLock::runLock() { return toFuture(lockTask()); }

QCoro::Task<void> AutoLock::sealDrafts(std::shared_ptr<EntryDraftCache> drafts) {
    QByteArray plain = drafts->takeForSealing();
    if (plain.isEmpty()) co_return;
    try {
        const auto sealing = bridge::sealDrafts(plain);
        plain.fill('\0');
        plain.clear();
        drafts->keepSealed(co_await sealing);
    } catch (...) {
        // Unsealed drafts are not kept over a lock.
        plain.fill('\0');
        drafts->clearAll();
        qCWarning(lcApp, "drafts not kept over the lock: %s",
                  qUtf8Printable(describeError(std::current_exception())));
    }
}

QCoro::Task<void> AutoLock::lockTask() {
    if (!m_running || m_locked) co_return;
    QPointer<AutoLock> self(this);
    m_locked = true;
    m_running = false;
    m_idleTimer.reset();
    emit lockedChanged();
    // The vault is locked even when the root goes away meanwhile: nothing of it is used below.
    const auto lockVault = m_lockVault;
    AppServices* services = m_services.find();
    const auto drafts = services ? services->sharedDrafts() : nullptr;
    const QPointer<SecureClipboard> clipboard = services ? &services->clipboard() : nullptr;
    const QPointer<Navigation> navigation = services ? &services->navigation() : nullptr;

    // Open editors keep what they hold as drafts, and the drafts are sealed while the vault is
    // still open: after the lock only bytes that the vault's master password opens are left,
    // for the next unlock of the same vault.
    if (navigation) navigation->notifyLocking();
    if (drafts) {
        auto sealing = sealDrafts(drafts);
        co_await sealing;
    }
    // The engine writes the vault's last state to the local copy first when saves are still
    // queued, so every save accepted before the lock reaches it, and never waits for the linked
    // file; it locks even when that write fails.
    std::exception_ptr failure;
    try {
        const auto locking = lockVault();
        co_await locking;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) qCWarning(lcApp, "lock failed: %s", qUtf8Printable(describeError(failure)));
    // Nothing of the vault stays readable in the UI's memory: the drafts are sealed (above), and
    // a copied secret the clipboard still holds goes (its clearing would otherwise keep a copy
    // for up to 30 s).
    if (clipboard) clipboard->clearIfUnchanged();
    // Even a lock that failed leaves the vault screen: the unlock screen replaces the session.
    if (!self || !navigation) co_return;
    navigation->notifyLocked();
}

// --- presses in the body ----------------------------------------------------------------------

void AutoLock::setActivityArea(QQuickItem* area) {
    if (area == m_activityArea) return;
    if (!m_activityArea && area) {
        // On the application, not the window: sheets and the overlay filter the window's own
        // events and take presses before a window filter would see them.
        QCoreApplication::instance()->installEventFilter(this);
    }
    m_activityArea = area;
    if (area && m_followLifecycle) {
        const auto follow = [](QQuickWindow* window) {
            if (window) LifecycleMonitor::instance()->watchWindow(window);
        };
        follow(area->window());
        connect(area, &QQuickItem::windowChanged, this, follow);
    }
    emit activityAreaChanged();
}

bool AutoLock::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin) {
        auto* pointer = static_cast<QPointerEvent*>(event);
        QQuickItem* area = m_activityArea;
        if (area && area->window() && area->window() == watched && area->isVisible() &&
            pointer->pointCount() > 0) {
            const QPointF at = area->mapFromScene(pointer->point(0).scenePosition());
            if (area->contains(at)) noteActivity();
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tessarn::app
