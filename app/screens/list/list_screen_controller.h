// The entry list while the vault is unlocked: rows and search, the banners of the linked vault
// file (missing, expired session, pending sync), the silent pull after opening and the user's
// pull, otpauth links, and the auto-lock (15 minutes without a press in the body, checked every
// 10 seconds, and at once when the application is hidden). Every lock ends on the unlock screen
// through Navigation.notifyLocked, which also closes every sheet and dialog.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "bridge/password_check.h"
#include "bridge/records.h"
#include "screens/list/entry_list_model.h"
#include "screens/list/lifecycle_monitor.h"
#include "services/clock.h"
#include "services/remote_source.h"
#include "services/sync/app_services.h"
#include "widgets/ui_hooks.h"

namespace tessarn::app {

class ListScreenController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessarn::app::EntryListModel* model READ model CONSTANT)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(
        bool openedOffline READ openedOffline WRITE setOpenedOffline NOTIFY openedOfflineChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY stateChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY stateChanged)
    Q_PROPERTY(bool sourceMissing READ sourceMissing NOTIFY stateChanged)
    Q_PROPERTY(QString missingBannerText READ missingBannerText NOTIFY stateChanged)
    Q_PROPERTY(bool needsReauth READ needsReauth NOTIFY stateChanged)
    Q_PROPERTY(bool pendingPush READ pendingPush NOTIFY stateChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY stateChanged)
    Q_PROPERTY(bool retrying READ retrying NOTIFY stateChanged)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY stateChanged)
    Q_PROPERTY(bool relinking READ relinking NOTIFY stateChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY stateChanged)
    Q_PROPERTY(QString autoLockLabel READ autoLockLabel NOTIFY autoLockChanged)
    // The screen's body: pointer presses inside it move the idle deadline.
    Q_PROPERTY(
        QQuickItem* activityArea READ activityArea WRITE setActivityArea NOTIFY activityAreaChanged)
public:
    static constexpr std::chrono::minutes idleLimit{15};
    static constexpr std::chrono::seconds idleCheckEvery{10};
    static constexpr std::chrono::seconds silentPullDelay{3};

    using ListEntries =
        std::function<QFuture<QList<EntrySummary>>(const std::optional<QString>& query)>;

    // Collaborators a test replaces; every field left empty means the application's own.
    struct Services {
        std::shared_ptr<Clock> clock;
        UiHooks hooks;
        ListEntries listEntries;
        std::function<QFuture<void>()> lockVault;
        // Follow the application's lifecycle (off in tests, which call handleLifecycle).
        bool followLifecycle = true;
    };

    explicit ListScreenController(QObject* parent = nullptr);
    ~ListScreenController() override;

    // Before start(): tests put their clock and hooks in.
    void configure(Services services);
    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    EntryListModel* model() { return &m_model; }
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    bool openedOffline() const { return m_openedOffline; }
    void setOpenedOffline(bool value);
    bool loading() const { return m_loading; }
    QString headerSubtitle() const;
    QString emptyText() const;
    bool sourceMissing() const { return m_sourceMissing; }
    QString missingBannerText() const;
    bool needsReauth() const { return m_needsReauth; }
    bool pendingPush() const { return m_pendingPush; }
    bool syncing() const { return m_syncing; }
    bool retrying() const { return m_retrying; }
    bool reconnecting() const { return m_reconnecting; }
    bool relinking() const { return m_relinking; }
    bool locked() const { return m_locked; }
    QString autoLockLabel() const;
    QQuickItem* activityArea() const;
    void setActivityArea(QQuickItem* area);

    const std::optional<SessionState>& session() const { return m_session; }
    QDateTime idleDeadline() const { return m_idleDeadline; }
    bool handlingLink() const { return m_handlingLink; }

    // The screen is shown: the start chain (refresh, AutoFill, silent pull, session check),
    // the otpauth link listener, the idle deadline and its 10-second check.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refresh() { runRefresh(); }
    Q_INVOKABLE void pullFromSource() { runPull(); }
    Q_INVOKABLE void retryPendingSync() { runRetry(); }
    Q_INVOKABLE void reconnectOneDrive() { runReconnect(); }
    // The missing-file banner's "Choose file".
    Q_INVOKABLE void chooseFile() { runChooseFile(); }
    Q_INVOKABLE void lock() { runLock(); }
    // A pointer press in the body.
    Q_INVOKABLE void noteActivity();
    // A screen pushed above the list was popped; `syncAutofill` after a change.
    Q_INVOKABLE void screenReturned(bool syncAutofill);
    // The add-one-time-code sheet closed; `added` when it saved a code.
    Q_INVOKABLE void addOtpFinished(bool added);

    // The same actions with their completion, for tests and chained flows.
    QFuture<void> runStart();
    QFuture<void> runRefresh();
    QFuture<void> runPull();
    QFuture<void> runRetry();
    QFuture<void> runReconnect();
    QFuture<void> runChooseFile();
    QFuture<void> runLock();
    // A lifecycle change of the application.
    void handleLifecycle(LifecycleState state);
    // Runs the otpauth link check now (also on every change of the pending link).
    void checkOtpauthLink();

    // "Merged: 2 added, 1 conflict", "Already in sync" (or the Spanish forms).
    static QString summaryLabel(const MergeSummary& summary, bool spanish);
    // "locking…", "{m}m to auto-lock" or "{s}s to auto-lock" for the time left.
    static QString autoLockText(qint64 remainingMs, bool spanish);
    // The vault name without a final ".kdbx" in any letter case.
    static QString displayVaultName(const QString& name);
    // Why "Choose file" linked nothing: the picked file is not a copy of this vault.
    static QString notThisVaultText(bridge::CopyCheck check, const QString& fileName, bool spanish);

signals:
    void queryChanged();
    void openedOfflineChanged();
    void stateChanged();
    void autoLockChanged();
    void activityAreaChanged();
    // An otpauth link is waiting: the screen opens the add-one-time-code sheet with it and
    // reports back through addOtpFinished.
    void addOtpRequested(const QString& uri);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<void> startChain();
    QCoro::Task<void> refreshTask();
    QCoro::Task<void> checkPendingPush();
    QCoro::Task<void> reconcileAutofill();
    QCoro::Task<void> autoRefreshFromSource();
    QCoro::Task<void> checkReauth();
    QCoro::Task<void> mergeRemoteBytes(bool silent, std::optional<QByteArray> remoteBytes);
    QCoro::Task<void> pullTask();
    QCoro::Task<void> retryTask();
    QCoro::Task<void> reconnectTask();
    QCoro::Task<void> chooseFileTask();
    QCoro::Task<void> lockTask();
    QCoro::Task<void> relinkFiles();

    // Completes after `delay` on the screen's clock (cancelled with the screen).
    QFuture<void> wait(std::chrono::milliseconds delay);
    void armIdleCheck();
    void onIdleCheck();
    void toast(const QString& text) const { m_hooks.showToast(text); }
    QString pick(const QString& english, const QString& spanish) const {
        return m_hooks.pick(english, spanish);
    }
    void setFlag(bool ListScreenController::*flag, bool value);
    void toastMergeFailed(const std::exception_ptr& failure) const;

    // Marks a single-flight action busy for its whole run: cleared however the action ends
    // (failures included), while the screen lives.
    class BusyFlag {
    public:
        BusyFlag(ListScreenController* screen, bool ListScreenController::*flag);
        ~BusyFlag();
        BusyFlag(const BusyFlag&) = delete;
        BusyFlag& operator=(const BusyFlag&) = delete;

    private:
        QPointer<ListScreenController> m_screen;
        bool ListScreenController::*m_flag;
    };

    std::shared_ptr<Clock> m_clock;
    UiHooks m_hooks;
    ListEntries m_listEntries;
    ServicesRef m_services;
    std::function<QFuture<void>()> m_lockVault;
    bool m_followLifecycle = true;

    EntryListModel m_model;
    QString m_query;
    bool m_openedOffline = false;
    bool m_started = false;
    std::optional<SessionState> m_session;
    bool m_loading = true;
    bool m_needsReauth = false;
    bool m_sourceMissing = false;
    std::optional<RemoteKind> m_missingKind;
    bool m_pendingPush = false;
    bool m_retrying = false;
    bool m_reconnecting = false;
    bool m_relinking = false;
    bool m_syncing = false;
    QDateTime m_idleDeadline;
    std::unique_ptr<TimerHandle> m_idleTimer;
    bool m_locked = false;
    bool m_lockedInBackground = false;
    bool m_handlingLink = false;
    // Each refresh is numbered when it starts; a reply older than the one shown is dropped.
    quint64 m_refreshesStarted = 0;
    quint64 m_refreshShown = 0;
    std::vector<std::unique_ptr<TimerHandle>> m_waits;
    QPointer<QQuickItem> m_activityArea;
};

}  // namespace tessarn::app
