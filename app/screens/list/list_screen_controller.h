// The entry list while the vault is unlocked: rows and search, the banners of the linked vault
// file (missing, expired session, pending sync), the silent pull after opening and the user's
// pull, and otpauth links. The root's auto-lock says when the vault is locked: the list then
// starts nothing more.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "bridge/password_check.h"
#include "bridge/records.h"
#include "screens/list/entry_list_model.h"
#include "services/clock.h"
#include "services/free_memory.h"
#include "services/remote_source.h"
#include "ui_core/app_services.h"
#include "ui_core/auto_lock.h"
#include "ui_core/controller_base.h"
#include "ui_core/ui_hooks.h"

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
    // The linked file no longer opens with this vault's master key (another device added or
    // changed its key file or password): the banner that offers to give its key.
    Q_PROPERTY(bool linkedNeedsKey READ linkedNeedsKey NOTIFY stateChanged)
    Q_PROPERTY(QString linkedKeyFileName READ linkedKeyFileName NOTIFY stateChanged)
    Q_PROPERTY(QString linkedKeyError READ linkedKeyError NOTIFY stateChanged)
    Q_PROPERTY(bool takingLinkedKey READ takingLinkedKey NOTIFY stateChanged)
    // Files named as conflict copies that are not copies of this vault: named in a banner.
    Q_PROPERTY(bool hasRefusedCopies READ hasRefusedCopies NOTIFY stateChanged)
    Q_PROPERTY(QString refusedCopiesText READ refusedCopiesText NOTIFY stateChanged)
    // The root's auto-lock (none in tests that do not lock).
    Q_PROPERTY(tessarn::app::AutoLock* autoLock READ autoLock WRITE setAutoLock NOTIFY stateChanged)
public:
    static constexpr std::chrono::seconds silentPullDelay{3};

    using ListEntries =
        std::function<QFuture<QList<EntrySummary>>(const std::optional<QString>& query)>;

    // Collaborators a test replaces; every field left empty means the application's own.
    struct Services {
        std::shared_ptr<Clock> clock;
        UiHooks hooks;
        ListEntries listEntries;
        // Hands free heap back to the system, once the window is idle after new rows.
        std::function<void()> releaseFreeHeap;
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
    bool syncing() const { return m_syncing.busy(); }
    bool retrying() const { return m_retrying.busy(); }
    bool reconnecting() const { return m_reconnecting.busy(); }
    bool relinking() const { return m_relinking.busy(); }
    bool linkedNeedsKey() const { return m_linkedNeedsKey; }
    QString linkedKeyFileName() const;
    QString linkedKeyError() const { return m_linkedKeyError; }
    bool takingLinkedKey() const { return m_takingLinkedKey.busy(); }
    bool hasRefusedCopies() const { return !m_refusedCopies.isEmpty(); }
    QString refusedCopiesText() const;
    AutoLock* autoLock() const { return m_autoLock; }
    void setAutoLock(AutoLock* autoLock);

    const std::optional<SessionState>& session() const { return m_session; }
    bool handlingLink() const { return m_handlingLink; }

    // The screen is shown: the start chain (refresh, AutoFill, silent pull, session check) and
    // the otpauth link listener.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refresh() { runRefresh(); }
    Q_INVOKABLE void pullFromSource() { runPull(); }
    Q_INVOKABLE void retryPendingSync() { runRetry(); }
    Q_INVOKABLE void reconnectOneDrive() { runReconnect(); }
    // The missing-file banner's "Choose file".
    Q_INVOKABLE void chooseFile() { runChooseFile(); }
    // The key dialog of the linked file: its key file (chosen or cleared) and, when the other
    // device also changed it, its master password (empty: this vault's own). On success the
    // master key becomes the linked file's and the merge runs.
    Q_INVOKABLE void chooseLinkedKeyFile();
    Q_INVOKABLE void clearLinkedKeyFile();
    Q_INVOKABLE void useLinkedKey(const QString& password);
    QFuture<void> runUseLinkedKey(const QString& password);
    // The refused conflict copies' banner's "Dismiss".
    Q_INVOKABLE void dismissRefusedCopies();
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
    // Runs the otpauth link check now (also on every change of the pending link).
    void checkOtpauthLink();
    // A vault file waits to be opened (VaultFileLink): locks, so the unlock screen takes it.
    void checkVaultFile();

    // "Merged: 2 added, 1 conflict", "Already in sync" (or the Spanish forms).
    static QString summaryLabel(const MergeSummary& summary);
    // "Merged a conflicting copy from Syncthing", for the tools of the copies merged.
    static QString conflictCopiesMergedText(const QStringList& tools);
    // The vault name without a final ".kdbx" in any letter case.
    static QString displayVaultName(const QString& name);
    // Why "Choose file" linked nothing: the picked file is not a copy of this vault.
    static QString notThisVaultText(bridge::CopyCheck check, const QString& fileName);

signals:
    void queryChanged();
    void openedOfflineChanged();
    void stateChanged();
    // An otpauth link is waiting: the screen opens the add-one-time-code sheet with it and
    // reports back through addOtpFinished.
    void addOtpRequested(const QString& uri);
    // The linked file took the key given in its dialog: the dialog closes.
    void linkedKeyTaken();

private:
    // Runs `action` until it ends or the screen goes; its failure reaches the future.
    QFuture<void> guarded(QCoro::Task<void> action);
    QCoro::Task<void> startChain();
    QCoro::Task<void> refreshTask();
    QCoro::Task<void> checkPendingPush();
    QCoro::Task<void> reconcileAutofill();
    QCoro::Task<void> autoRefreshFromSource();
    QCoro::Task<void> checkReauth();
    QCoro::Task<void> mergeRemoteBytes(bool silent, std::optional<QByteArray> remoteBytes);
    // What a pull brought (rows, toast, banners), and what its failure means for the banners.
    QCoro::Task<void> showPulled(std::optional<MergeSummary> summary, bool silent);
    QCoro::Task<void> showPullFailure(std::exception_ptr failure, bool silent);
    // What merging a file just linked gave (VaultSession::link).
    QCoro::Task<void> showLinkMerge(VaultSession::LinkMerge merged, bool silent);
    // Starts the watch of the linked file and takes its pulls (once, after the first refresh).
    void startLiveSync();
    QCoro::Task<void> pullTask();
    QCoro::Task<void> retryTask();
    QCoro::Task<void> reconnectTask();
    QCoro::Task<void> chooseFileTask();
    QCoro::Task<void> relinkFiles();
    QCoro::Task<void> chooseLinkedKeyFileTask();
    QCoro::Task<void> useLinkedKeyTask(QString password);

    // Completes after `delay` on the screen's clock (cancelled with the screen).
    QFuture<void> wait(std::chrono::milliseconds delay);
    bool locked() const { return m_autoLock && m_autoLock->locked(); }
    // The test's hooks, else the services' pill toast.
    UiHooks hooks() const { return m_hooks.on(m_services.toasts()); }
    void toast(const QString& text) const { hooks().showToast(text); }
    void failureToast(const QString& text) const { hooks().showFailureToast(text); }
    void noticeToast(const QString& text) const { hooks().showNotice(text); }
    void setFlag(bool ListScreenController::*flag, bool value);
    void toastMergeFailed(const std::exception_ptr& failure) const;

    std::shared_ptr<Clock> m_clock;
    UiHooks m_hooks;
    ListEntries m_listEntries;
    ServicesRef m_services;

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
    bool m_linkedNeedsKey = false;
    std::optional<QString> m_linkedKeyPath;
    std::optional<QByteArray> m_linkedKeyBytes;
    QString m_linkedKeyError;
    BusyState m_takingLinkedKey{this, [this] { emit stateChanged(); }};
    // Single-flight actions, each shown busy while it runs.
    BusyState m_retrying{this, [this] { emit stateChanged(); }};
    BusyState m_reconnecting{this, [this] { emit stateChanged(); }};
    BusyState m_relinking{this, [this] { emit stateChanged(); }};
    BusyState m_syncing{this, [this] { emit stateChanged(); }};
    QPointer<AutoLock> m_autoLock;
    bool m_handlingLink = false;
    bool m_liveSyncHooked = false;
    QStringList m_copiesMerged;   // tools of the conflict copies the running pull merged
    QStringList m_refusedCopies;  // names of the conflict copies left alone
    // Each refresh is numbered when it starts; a reply older than the one shown is dropped.
    quint64 m_refreshesStarted = 0;
    quint64 m_refreshShown = 0;
    std::vector<std::unique_ptr<TimerHandle>> m_waits;
    // Declared last: its pending timer goes before the clock does.
    IdleHeapRelease m_heapRelease;
};

}  // namespace tessarn::app
