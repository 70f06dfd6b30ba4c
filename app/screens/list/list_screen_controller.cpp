/*
 * Drives the entry list screen: it keeps the search query, the last session state and the rows,
 * and runs the asynchronous steps that keep them current. start runs a one-time chain: a refresh,
 * hooking live sync, reconciling what AutoFill saved, a delayed silent pull and a reconnect check.
 * Refreshes are numbered so a late reply never replaces a newer one, and Flight objects from
 * m_syncing, m_retrying, m_relinking, m_reconnecting and m_takingLinkedKey stop an action that is
 * already running from starting again. Every pull result goes through showPulled or
 * showPullFailure, which set the banner flags and toast.
 */
#include "list_screen_controller.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPromise>
#include <QTimer>

#include "bridge/api.h"
#include "bridge/password_check.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/autofill_provider.h"
#include "platform/otpauth_link.h"
#include "platform/vault_file_link.h"
#include "services/async.h"
#include "services/file_content_picker.h"
#include "services/key_files.h"
#include "services/logging.h"
#include "services/service_error.h"
#include "services/sync/live_sync.h"
#include "services/vault_bookmark.h"
#include "ui_core/app_services.h"

namespace tessarn::app {

namespace {

// The banner's and the toast's text for a vault file gone from OneDrive.
QString missingInOneDrive() {
    return pick(QStringLiteral("Vault file missing in OneDrive"),
                QStringLiteral("Falta el archivo de la bóveda en OneDrive"));
}
}  // namespace

// Defaults: the system clock, and listing that goes straight to the bridge; configure can replace
// both.
ListScreenController::ListScreenController(QObject* parent)
    : QObject(parent),
      m_clock(Clock::system()),
      m_listEntries([](const std::optional<QString>& q) { return bridge::listEntries(q); }),
      m_services(this) {}

ListScreenController::~ListScreenController() = default;

// Clock, listing and heap release are replaced only when given; the hooks are replaced every time,
// even by an empty value.
void ListScreenController::configure(Services services) {
    if (services.clock) m_clock = std::move(services.clock);
    m_hooks = std::move(services.hooks);
    if (services.listEntries) m_listEntries = std::move(services.listEntries);
    if (services.releaseFreeHeap)
        m_heapRelease = IdleHeapRelease(std::move(services.releaseFreeHeap));
}

void ListScreenController::setAutoLock(AutoLock* autoLock) {
    // The same pointer emits nothing; a new one emits stateChanged so views that depend on the
    // auto-lock re-read it.
    if (autoLock == m_autoLock) return;
    m_autoLock = autoLock;
    emit stateChanged();
}

void ListScreenController::toastMergeFailed(const std::exception_ptr& failure) const {
    hooks().showFailure(
        failure, pick(QStringLiteral("Merge failed: "), QStringLiteral("Error al combinar: ")));
}

// Takes a pointer to one bool member so every banner flag shares one compare, set and notify path;
// writing the value it already holds emits nothing.
void ListScreenController::setFlag(bool ListScreenController::*flag, bool value) {
    if (this->*flag == value) return;
    this->*flag = value;
    emit stateChanged();
}

void ListScreenController::setQuery(const QString& query) {
    if (query == m_query) return;
    m_query = query;
    emit queryChanged();
    emit stateChanged();  // the empty-list text follows the query
    // No delay and no local filtering: the core searches and orders.
    runRefresh();
}

// runStart reads this once for its offline toast, so it only has that effect when set before
// start.
void ListScreenController::setOpenedOffline(bool value) {
    if (value == m_openedOffline) return;
    m_openedOffline = value;
    emit openedOfflineChanged();
}

QString ListScreenController::displayVaultName(const QString& name) {
    // Case-insensitive, and 5 is the length of ".kdbx": "Home.KDBX" gives "Home".
    if (name.toLower().endsWith(QLatin1String(".kdbx"))) return name.left(name.size() - 5);
    return name;
}

QString ListScreenController::headerSubtitle() const {
    // Empty until a refresh reply has brought a session that has a name.
    if (!m_session || !m_session->name) return {};
    const quint32 n = m_session->entryCount;
    const QString count =
        n == 1 ? pick(QStringLiteral("1 entry"), QStringLiteral("1 entrada"))
               : pick(QStringLiteral("%1 entries"), QStringLiteral("%1 entradas")).arg(n);
    // For example, "Home.kdbx" with 3 entries gives "Home · 3 entries".
    return displayVaultName(*m_session->name) + QStringLiteral(" · ") + count;
}

QString ListScreenController::emptyText() const {
    return m_query.isEmpty()
               ? pick(QStringLiteral("No entries yet"), QStringLiteral("Aún no hay entradas"))
               : pick(QStringLiteral("No entries match"),
                      QStringLiteral("Ninguna entrada coincide"));
}

QString ListScreenController::missingBannerText() const {
    return m_missingKind == RemoteKind::oneDrive
               ? missingInOneDrive()
               : pick(QStringLiteral("Vault file is missing or was moved"),
                      QStringLiteral("El archivo de la bóveda falta o fue movido"));
}

// Lists only the nonzero counts, always in the order added, updated, deleted, conflicts: added 2
// and conflicts 1 give "Merged: 2 added, 1 conflict"; all zero gives "Already in sync".
QString ListScreenController::summaryLabel(const MergeSummary& summary) {
    QStringList parts;
    if (summary.added > 0)
        parts
            << pick(QStringLiteral("%1 added"), QStringLiteral("%1 agregadas")).arg(summary.added);
    if (summary.updated > 0) {
        parts << pick(QStringLiteral("%1 updated"), QStringLiteral("%1 actualizadas"))
                     .arg(summary.updated);
    }
    if (summary.deleted > 0) {
        parts << pick(QStringLiteral("%1 deleted"), QStringLiteral("%1 eliminadas"))
                     .arg(summary.deleted);
    }
    if (summary.conflicts == 1) {
        parts << pick(QStringLiteral("1 conflict"), QStringLiteral("1 conflicto"));
    } else if (summary.conflicts > 1) {
        parts << pick(QStringLiteral("%1 conflicts"), QStringLiteral("%1 conflictos"))
                     .arg(summary.conflicts);
    }
    if (parts.isEmpty())
        return pick(QStringLiteral("Already in sync"), QStringLiteral("Ya está sincronizado"));
    return pick(QStringLiteral("Merged: "), QStringLiteral("Combinado: ")) +
           parts.join(QStringLiteral(", "));
}

// --- start, refresh, search -------------------------------------------------------------------

void ListScreenController::start() { runStart(); }

QFuture<void> ListScreenController::runStart() {
    // A second call returns a finished future and runs nothing again.
    if (m_started) return readyFuture();
    m_started = true;
    if (m_openedOffline) {
        noticeToast(
            pick(QStringLiteral("Opened offline copy · will sync when online"),
                 QStringLiteral(
                     "Se abrió la copia sin conexión · se sincronizará cuando haya conexión")));
    }
    // Each pending-link source is watched for later arrivals and also checked once on the next
    // event-loop turn, which catches a link that came before start.
    connect(OtpauthLink::pending(), &OtpauthPending::changed, this,
            &ListScreenController::checkOtpauthLink);
    QTimer::singleShot(0, this, &ListScreenController::checkOtpauthLink);
    connect(VaultFileLink::pending(), &OtpauthPending::changed, this,
            &ListScreenController::checkVaultFile);
    QTimer::singleShot(0, this, &ListScreenController::checkVaultFile);
    // The screen shows what it could load; the rest waits for the next refresh.
    return toFuture(runAction(this, startChain(), [](const std::exception_ptr& error) {
        logSwallowedError(lcScreens(), "the list's start-up steps", error);
    }));
}

QCoro::Task<void> ListScreenController::startChain() {
    // One step after the other; a failure ends the chain, and so does the screen going away
    // (each step's waits end it).
    const auto refreshing = refreshTask();
    co_await refreshing;
    // From here on what another device leaves in the linked file arrives by itself.
    if (m_session && m_session->unlocked) startLiveSync();
    const auto reconciling = reconcileAutofill();
    co_await reconciling;
    const auto pulling = autoRefreshFromSource();
    co_await pulling;
    const auto checking = checkReauth();
    co_await checking;
}

// Any failure is rethrown, so it ends up in the returned future.
QFuture<void> ListScreenController::guarded(QCoro::Task<void> action) {
    // Its failure reaches the future's owner, as it always did.
    return toFuture(runAction(this, std::move(action), [](const std::exception_ptr& error) {
        std::rethrow_exception(error);
    }));
}

QFuture<void> ListScreenController::runRefresh() { return guarded(refreshTask()); }

QCoro::Task<void> ListScreenController::refreshTask() {
    const ActionGuard guard(this);
    // Searches are not serialised: every keystroke starts its own refresh. Numbered here, so a
    // reply for an older query that arrives late never replaces a newer one.
    const quint64 number = ++m_refreshesStarted;
    const std::optional<QString> query =
        m_query.isEmpty() ? std::nullopt : std::optional<QString>(m_query);
    // Both questions at once: one round trip less on every keystroke.
    const auto reading = bridge::state();
    auto listing = m_listEntries(query);
    const SessionState state = co_await guard(reading);
    QList<EntrySummary> entries = co_await guard(listing);
    // The future's own copy goes now: the rows are then moved into the model, not copied, and
    // no second list of them outlives this step.
    listing = {};
    // A stale reply changes nothing here, but the pending-push and link checks below still run.
    if (number > m_refreshShown) {
        m_refreshShown = number;
        m_session = state;
        m_model.setEntries(std::move(entries));
        // The loading state ends with the first reply that is shown.
        m_loading = false;
        emit stateChanged();
        // The replaced rows, the reply they came in and the core's work behind them (a pull, a
        // save) leave free heap behind; it goes back once the window is idle.
        m_heapRelease.schedule(*m_clock);
    }
    const auto checking = checkPendingPush();
    co_await checking;
    // The session may have just turned unlocked, so a link that waited on it can now be taken.
    checkOtpauthLink();
}

QCoro::Task<void> ListScreenController::checkPendingPush() {
    const ActionGuard guard(this);
    const auto checking = m_services->session().pendingPush();
    const bool pending = co_await guard(checking);
    // The pending-push banner follows each answer, so false clears it.
    setFlag(&ListScreenController::m_pendingPush, pending);
}

QCoro::Task<void> ListScreenController::checkReauth() {
    const ActionGuard guard(this);
    const auto asking = m_services->registry().status();
    const RemoteRegistry::Status status = co_await guard(asking);
    // needsReconnect raises the reconnect banner, and false clears it.
    setFlag(&ListScreenController::m_needsReauth, status.needsReconnect);
}

// --- AutoFill and the linked vault file -------------------------------------------------------

QCoro::Task<void> ListScreenController::reconcileAutofill() {
    // Merges the passkeys the AutoFill extension saved into the vault, using the extension's
    // ancestor as the base. Failures other than the screen going away are logged, not rethrown, so
    // the start chain goes on.
    const ActionGuard guard(this);
    try {
        const auto asking = m_services->autofill().extensionDivergence();
        const std::optional<AutofillDivergence> divergence = co_await guard(asking);
        if (!divergence) co_return;
        const auto merging =
            m_services->engine().mergeAndPersist(divergence->ancestor, divergence->remote, this);
        const VaultPersistence::Reconciled reconciled = co_await guard(merging);
        // Rows are read again only when entries were added or updated.
        if (reconciled.summary.added > 0 || reconciled.summary.updated > 0) {
            const auto refreshing = refreshTask();
            co_await refreshing;
        }
        // Runs after every merge, changed or not, so the AutoFill side gets the merged vault.
        m_services->autofill().syncVault();
        const quint32 added = reconciled.summary.added;
        if (added > 0) {
            toast(added == 1
                      ? pick(QStringLiteral("Saved 1 passkey created via AutoFill"),
                             QStringLiteral("Se guardó 1 passkey creada con Autorrelleno"))
                      : pick(QStringLiteral("Saved %1 passkeys created via AutoFill"),
                             QStringLiteral("Se guardaron %1 passkeys creadas con Autorrelleno"))
                            .arg(added));
        }
    } catch (...) {
        guard.check();  // the screen went: the chain ends
        logSwallowedError(lcScreens(), "saving the passkeys created via AutoFill",
                          std::current_exception());
        // AutoFill's copy waits for the next opening; nothing to tell the user.
    }
}

QCoro::Task<void> ListScreenController::autoRefreshFromSource() {
    const ActionGuard guard(this);
    // The conditions below are checked after the wait, because the vault may have locked or a sync
    // may have begun meanwhile.
    const auto waiting = wait(silentPullDelay);
    co_await guard(waiting);
    if (locked() || !m_session || !m_session->unlocked || m_syncing.busy()) co_return;
    const auto asking = m_services->registry().hasActive();
    const bool active = co_await guard(asking);
    // Checked again because the vault may have locked while hasActive was awaited.
    if (!active || locked()) co_return;
    // The flight is held until the merge ends, so a pull from the user started meanwhile returns
    // at once.
    const Flight flight = m_syncing.begin();
    if (!flight) co_return;
    // Silent: only changes are toasted, and failures only raise banners.
    const auto merging = mergeRemoteBytes(true, std::nullopt);
    co_await merging;
}

QCoro::Task<void> ListScreenController::mergeRemoteBytes(bool silent,
                                                         std::optional<QByteArray> remoteBytes) {
    const ActionGuard guard(this);
    // co_await cannot appear inside a catch handler, so the failure is kept here and reported
    // after the try.
    std::exception_ptr failure;
    try {
        const auto pulling = m_services->engine().pullMerge(std::move(remoteBytes));
        const std::optional<MergeSummary> summary = co_await guard(pulling);
        const auto showing = showPulled(summary, silent);
        co_await showing;
    } catch (...) {
        guard.check();  // the screen went: nothing to show
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const auto reporting = showPullFailure(failure, silent);
    co_await reporting;
}

QCoro::Task<void> ListScreenController::showLinkMerge(VaultSession::LinkMerge merged, bool silent) {
    if (merged.failure) {
        const auto reporting = showPullFailure(merged.failure, silent);
        co_await reporting;
    } else {
        const auto showing = showPulled(merged.summary, silent);
        co_await showing;
    }
}

QCoro::Task<void> ListScreenController::showPulled(std::optional<MergeSummary> summary,
                                                   bool silent) {
    // No summary means the source file could not be read; a silent pull says nothing.
    if (!summary) {
        if (!silent) {
            failureToast(pick(QStringLiteral("Could not read source file"),
                              QStringLiteral("No se pudo leer el archivo de origen")));
        }
        co_return;
    }
    const auto refreshing = refreshTask();
    co_await refreshing;
    m_services->autofill().syncVault();
    const bool changed =
        summary->added + summary->updated + summary->deleted + summary->conflicts > 0;
    // A new toast replaces the one shown: the conflict copies' news is the one to keep.
    const QStringList tools = std::exchange(m_copiesMerged, {});
    if (!tools.isEmpty()) {
        toast(conflictCopiesMergedText(tools));
    } else if (!silent || changed) {
        toast(summaryLabel(*summary));
    }
    // Success proves the source is readable and keyed, so all three banners clear together with
    // one signal.
    if (m_needsReauth || m_sourceMissing || m_linkedNeedsKey) {
        m_needsReauth = false;
        m_sourceMissing = false;
        m_linkedNeedsKey = false;
        emit stateChanged();
    }
}

// Lets the engine sort the failure into a kind; each kind raises its own banner, and toasts appear
// only when not silent. Failures of kind other raise no banner.
QCoro::Task<void> ListScreenController::showPullFailure(std::exception_ptr failure, bool silent) {
    const ActionGuard guard(this);
    const auto classifying = m_services->engine().pullFailureOf(failure);
    const PullFailure kind = co_await guard(classifying);
    switch (kind) {
        case PullFailure::linkedNeedsKey:
            // Another device re-keyed the linked file: the changes made here stay in the local
            // copy (pending) until its key is given.
            setFlag(&ListScreenController::m_linkedNeedsKey, true);
            if (!silent) {
                toast(pick(QStringLiteral("The linked file needs its key file — see the banner"),
                           QStringLiteral("El archivo vinculado necesita su archivo de clave — "
                                          "mira el aviso")));
            }
            break;
        case PullFailure::sessionExpired:
            setFlag(&ListScreenController::m_needsReauth, true);
            if (!silent) {
                failureToast(
                    pick(QStringLiteral("OneDrive session expired — tap Reconnect"),
                         QStringLiteral("La sesión de OneDrive expiró — toca Reconectar")));
            }
            break;
        case PullFailure::missingInOneDrive:
        case PullFailure::missingFile: {
            const bool oneDrive = kind == PullFailure::missingInOneDrive;
            // Set directly because two fields change together and a single stateChanged covers
            // both.
            m_sourceMissing = true;
            // The missing kind picks the banner text: OneDrive's own, or the generic
            // missing-or-moved text.
            m_missingKind = oneDrive ? std::optional(RemoteKind::oneDrive) : std::nullopt;
            emit stateChanged();
            if (!silent) {
                failureToast(
                    oneDrive ? missingInOneDrive()
                             : pick(QStringLiteral("Vault file is missing — re-link it from the "
                                                   "banner"),
                                    QStringLiteral("Falta el archivo de la bóveda — vuelve a "
                                                   "vincularlo desde el aviso")));
            }
            break;
        }
        case PullFailure::other:
            if (!silent) toastMergeFailed(failure);
            break;
    }
}

// Counts every copy but names each tool once: ["A", "A", "B"] gives "Merged 3 conflicting copies
// from A, B", and ["A", "A"] gives "Merged 2 conflicting copies from A".
QString ListScreenController::conflictCopiesMergedText(const QStringList& tools) {
    QStringList unique = tools;
    unique.removeDuplicates();
    const QString from = unique.join(QStringLiteral(", "));
    if (tools.size() == 1) {
        return pick(QStringLiteral("Merged a conflicting copy from %1"),
                    QStringLiteral("Se combinó una copia en conflicto de %1"))
            .arg(from);
    }
    return pick(QStringLiteral("Merged %1 conflicting copies from %2"),
                QStringLiteral("Se combinaron %1 copias en conflicto de %2"))
        .arg(tools.size())
        .arg(from);
}

// Each name is quoted, and the sentence is singular only when exactly one copy was left.
QString ListScreenController::refusedCopiesText() const {
    QStringList quoted;
    for (const QString& name : m_refusedCopies) quoted << u'"' + name + u'"';
    const QString names = quoted.join(QStringLiteral(", "));
    return m_refusedCopies.size() == 1
               ? pick(QStringLiteral("Left %1 as it is: it doesn't open as a copy of this vault"),
                      QStringLiteral("Se dejó %1 como está: no abre como copia de esta bóveda"))
                     .arg(names)
               : pick(QStringLiteral("Left %1 as they are: they don't open as copies of this "
                                     "vault"),
                      QStringLiteral("Se dejaron %1 como están: no abren como copias de esta "
                                     "bóveda"))
                     .arg(names);
}

void ListScreenController::dismissRefusedCopies() {
    if (m_refusedCopies.isEmpty()) return;
    m_refusedCopies.clear();
    emit stateChanged();
}

// --- live sync ---------------------------------------------------------------------------------

void ListScreenController::startLiveSync() {
    // m_liveSyncHooked ensures the connections below are made only once, however often this runs.
    AppServices* services = m_services.find();
    if (!services || m_liveSyncHooked) return;
    m_liveSyncHooked = true;
    LiveSync& live = services->liveSync();
    connect(&live, &LiveSync::pulled, this, [this](const std::optional<MergeSummary>& summary) {
        // Events that arrive while locked are dropped; the next pull after unlocking brings the
        // vault up to date.
        if (locked()) return;
        guarded(showPulled(summary, true));
    });
    connect(&live, &LiveSync::pullFailed, this, [this](std::exception_ptr failure) {
        if (locked()) return;
        guarded(showPullFailure(std::move(failure), true));
    });
    connect(&services->engine(), &VaultPersistence::conflictCopyMerged, this,
            [this](const QString& tool, const QString&) { m_copiesMerged << tool; });
    connect(&services->engine(), &VaultPersistence::conflictCopyRefused, this,
            [this](const QString& fileName) {
                // A file refused again adds nothing and emits nothing.
                if (m_refusedCopies.contains(fileName)) return;
                m_refusedCopies << fileName;
                emit stateChanged();
            });
    // The connections stay even when locked; only the start is skipped.
    if (!locked()) live.start();
}

// noVaultOpen gets the locked-vault text; relinkFiles never passes sameVault.
QString ListScreenController::notThisVaultText(bridge::CopyCheck check, const QString& fileName) {
    // Short enough for one toast line at the narrowest window.
    const QString quoted = u'"' + fileName + u'"';
    switch (check) {
        case bridge::CopyCheck::otherVault:
            return quoted + pick(QStringLiteral(" is another vault — not linked"),
                                 QStringLiteral(" es otra bóveda — no se vinculó"));
        case bridge::CopyCheck::unknownKey:
            return quoted + pick(QStringLiteral(" doesn't open with this vault's password — not "
                                                "linked"),
                                 QStringLiteral(" no abre con la contraseña de esta bóveda — no se "
                                                "vinculó"));
        case bridge::CopyCheck::noVaultOpen:
        case bridge::CopyCheck::sameVault: break;
    }
    return pick(QStringLiteral("The vault is locked — nothing was linked"),
                QStringLiteral("La bóveda está bloqueada — no se vinculó nada"));
}

QFuture<void> ListScreenController::runPull() {
    // Any failure of the pull is shown as a merge failure.
    return toFuture(runAction(this, pullTask(), [this](const std::exception_ptr& failure) {
        toastMergeFailed(failure);
    }));
}

QCoro::Task<void> ListScreenController::pullTask() {
    // Taken first, so a second tap during a pull, or during the silent pull, returns at once.
    const Flight flight = m_syncing.begin();
    if (!flight) co_return;
    const ActionGuard guard(this);
    const auto asking = m_services->registry().hasActive();
    const bool active = co_await guard(asking);
    // With an active remote this is a plain pull; otherwise the user picks a file to link.
    if (active) {
        const auto merging = mergeRemoteBytes(false, std::nullopt);
        co_await merging;
        co_return;
    }
    const auto loading = CloudConfig::load();
    co_await guard(loading);
    const auto picking = m_services->dialogs().pickAndLinkVault(m_services->bookmark());
    const std::optional<VaultBookmark::Linked> picked = co_await guard(picking);
    // A closed picker links nothing and says so.
    if (!picked) {
        noticeToast(
            pick(QStringLiteral("Refresh cancelled"), QStringLiteral("Actualización cancelada")));
        co_return;
    }
    const auto linking = m_services->session().link(*picked, this);
    const VaultSession::LinkMerge merged = co_await guard(linking);
    const auto showing = showLinkMerge(merged, false);
    co_await showing;
    if (!locked()) m_services->liveSync().start();  // the file just linked
}

QFuture<void> ListScreenController::runRetry() { return guarded(retryTask()); }

QCoro::Task<void> ListScreenController::retryTask() {
    const Flight flight = m_retrying.begin();
    if (!flight) co_return;
    const ActionGuard guard(this);
    // ok reports whether the pending push went through.
    const auto retrying = m_services->engine().retryPendingPush();  // never fails
    const bool ok = co_await guard(retrying);
    try {
        if (ok) {
            toast(texts::offlineChangesSynced());
            // The push read and wrote the linked file: a missing-file or expired-session banner
            // from an earlier failure no longer holds.
            if (m_needsReauth || m_sourceMissing) {
                m_needsReauth = false;
                m_sourceMissing = false;
                emit stateChanged();
            }
            m_services->autofill().syncVault();
            const auto refreshing = refreshTask();
            co_await refreshing;
        } else {
            // A failed push is followed by a silent pull, whose failure kind may raise a banner
            // explaining why.
            const auto merging = mergeRemoteBytes(true, std::nullopt);
            co_await merging;
            // The notice appears only when no banner already explains the pending state.
            if (!m_needsReauth && !m_sourceMissing) noticeToast(texts::syncStillPending());
        }
    } catch (...) {
        guard.check();  // the screen went: no banner to bring up to date
        logSwallowedError(lcScreens(), "retrying the pending sync", std::current_exception());
        // A refresh that failed keeps the rows; the banner below is still brought up to date.
    }
    // Runs whatever happened above, so the pending-push banner reflects the outcome.
    try {
        const auto checking = checkPendingPush();
        co_await checking;
    } catch (...) {
        guard.check();
        // The banner keeps what it showed until the next check.
        logSwallowedError(lcScreens(), "checking the pending push", std::current_exception());
    }
}

// Not wrapped in runAction: the task logs its own failure and cannot fail.
QFuture<void> ListScreenController::runReconnect() { return toFuture(reconnectTask()); }

QCoro::Task<void> ListScreenController::reconnectTask() {
    const Flight flight = m_reconnecting.begin();
    if (!flight) co_return;
    // No cloud drive is configured here: loading the configuration is all a reconnect does, and
    // the banner stays.
    try {
        const auto loading = CloudConfig::load();
        co_await loading;
    } catch (...) {
        // The banner stays and offers the reconnect again.
        logSwallowedError(lcScreens(), "loading the cloud configuration", std::current_exception());
    }
}

QFuture<void> ListScreenController::runChooseFile() {
    return toFuture(runAction(this, chooseFileTask(), [this](const std::exception_ptr& failure) {
        hooks().showFailure(failure);
    }));
}

QCoro::Task<void> ListScreenController::chooseFileTask() {
    const Flight flight = m_relinking.begin();
    if (!flight) co_return;
    const ActionGuard guard(this);
    // The banner's kind picks the path: OneDrive only loads its configuration, and any other kind
    // asks for a file.
    if (m_missingKind == RemoteKind::oneDrive) {
        // Connecting a OneDrive vault only loads the (absent) configuration and connects
        // nothing, so the banner stays.
        const auto loading = CloudConfig::load();
        co_await guard(loading);
    } else {
        const auto relinking = relinkFiles();
        co_await relinking;
    }
}

QCoro::Task<void> ListScreenController::relinkFiles() {
    const ActionGuard guard(this);
    const auto picking = m_services->dialogs().pickVault();
    const std::optional<VaultBookmark::Picked> picked = co_await guard(picking);
    if (!picked) co_return;
    const auto relinking = m_services->session().relink(*picked, this);
    const VaultSession::Relinked relinked = co_await guard(relinking);
    // A file that is not this vault links nothing, and the missing banner stays.
    if (relinked.check != bridge::CopyCheck::sameVault) {
        failureToast(notThisVaultText(relinked.check, picked->name));
        co_return;
    }
    // Silent, so an unchanged merge adds no toast before the re-linked one.
    const auto showing = showLinkMerge(relinked.merge, true);
    co_await showing;
    if (!locked()) m_services->liveSync().start();  // the file just linked
    setFlag(&ListScreenController::m_sourceMissing, false);
    toast(pick(QStringLiteral("Vault re-linked to "),
               QStringLiteral("Bóveda vinculada de nuevo a ")) +
          u'"' + picked->name + u'"');
}

// --- the linked file's new key ------------------------------------------------------------------

QString ListScreenController::linkedKeyFileName() const {
    // Only the file name is shown; empty when no key file was chosen.
    return m_linkedKeyPath ? QFileInfo(*m_linkedKeyPath).fileName() : QString();
}

void ListScreenController::chooseLinkedKeyFile() {
    // Shares its flight with useLinkedKeyTask, so no pick starts while the key is in use.
    if (m_takingLinkedKey.busy()) return;
    // The banner shows why no key file was taken.
    toFuture(runAction(this, chooseLinkedKeyFileTask(), [this](const std::exception_ptr& failure) {
        m_linkedKeyError = describeError(failure);
        emit stateChanged();
    }));
}

void ListScreenController::clearLinkedKeyFile() {
    // Clears both the path and the bytes together, so a later attempt sends no key file.
    m_linkedKeyPath.reset();
    m_linkedKeyBytes.reset();
    emit stateChanged();
}

QCoro::Task<void> ListScreenController::chooseLinkedKeyFileTask() {
    const Flight flight = m_takingLinkedKey.begin();
    if (!flight) co_return;
    const ActionGuard guard(this);
    const auto picking = m_services->dialogs().pickKeyFile();
    const std::optional<PickedContent> picked = co_await guard(picking);
    if (!picked) co_return;
    // Both are kept for useLinkedKeyTask: the bytes to open the file, the path to remember.
    m_linkedKeyPath = picked->pathOrName();
    m_linkedKeyBytes = picked->bytes;
    m_linkedKeyError.clear();
    emit stateChanged();
}

void ListScreenController::useLinkedKey(const QString& password) { runUseLinkedKey(password); }

QFuture<void> ListScreenController::runUseLinkedKey(const QString& password) {
    return guarded(useLinkedKeyTask(password));
}

// Reads the linked file's bytes from the active remote, lets the core take that file's key from
// the typed password (empty means none) and the chosen key bytes, then merges. Failures end up in
// the banner's error text, not in a toast.
QCoro::Task<void> ListScreenController::useLinkedKeyTask(QString password) {
    const Flight flight = m_takingLinkedKey.begin();
    if (!flight) co_return;
    const ActionGuard guard(this);
    m_linkedKeyError.clear();
    emit stateChanged();
    try {
        const auto asking = m_services->registry().active();
        const std::shared_ptr<RemoteSource> active = co_await guard(asking);
        // Thrown so that the catch below turns it into banner text.
        if (!active) throw ServiceError::known(ServiceError::Reason::NoLinkedFile);
        const auto reading = active->read();
        const QByteArray linked = (co_await guard(reading)).bytes;
        const std::optional<QString> typed =
            password.isEmpty() ? std::nullopt : std::optional<QString>(password);
        const auto taking = bridge::useKeyOfCopy(linked, typed, m_linkedKeyBytes);
        co_await guard(taking);
        // The key file's path (never its content) is remembered for the next unlock.
        m_services->keyFiles().remember(KeyFileMemory::savedVault, m_linkedKeyPath);
        m_linkedNeedsKey = false;
        m_linkedKeyPath.reset();
        m_linkedKeyBytes.reset();
        emit stateChanged();
        emit linkedKeyTaken();
        toast(pick(QStringLiteral("Key of the linked file taken — syncing"),
                   QStringLiteral("Clave del archivo vinculado aceptada — sincronizando")));
    } catch (...) {
        guard.check();  // the screen went: nothing to show
        const std::exception_ptr failure = std::current_exception();
        // The text depends on whether a key file was chosen: with one, both may be wrong; without
        // one, a key file is probably needed.
        if (coreErrorCode(failure) == ErrorCode::IncorrectKey) {
            m_linkedKeyError =
                m_linkedKeyPath
                    ? pick(QStringLiteral("This password and key file do not open the linked "
                                          "file. Check both and try again."),
                           QStringLiteral("Esta contraseña y este archivo de clave no abren el "
                                          "archivo vinculado. Revisa ambos e inténtalo de nuevo."))
                    : pick(QStringLiteral("This password does not open the linked file. Choose "
                                          "its key file too."),
                           QStringLiteral("Esta contraseña no abre el archivo vinculado. Elige "
                                          "también su archivo de clave."));
        } else {
            m_linkedKeyError = describeError(failure);
        }
        emit stateChanged();
        co_return;
    }
    // The merge the new key was needed for; what this device changed meanwhile is in it.
    const Flight syncing = m_syncing.begin();
    if (!syncing) co_return;
    const auto merging = mergeRemoteBytes(false, std::nullopt);
    co_await merging;
}

// --- otpauth links ----------------------------------------------------------------------------

void ListScreenController::checkOtpauthLink() {
    // m_handlingLink keeps a second link waiting until addOtpFinished.
    if (m_handlingLink || !OtpauthLink::pending()->hasValue()) return;
    if (locked() || !m_session || !m_session->unlocked) return;
    // consume can still come back empty, in which case nothing is asked.
    const std::optional<QString> link = OtpauthLink::consume();
    if (!link) return;
    m_handlingLink = true;
    emit addOtpRequested(*link);
}

void ListScreenController::checkVaultFile() {
    // Another vault file to open: the open vault locks (as its lock button does) and the
    // unlock screen that replaces the list takes the file.
    if (!VaultFileLink::pending()->hasValue() || !m_autoLock || locked()) return;
    m_autoLock->lock();
}

void ListScreenController::addOtpFinished(bool added) {
    // Only a successful add refreshes, and that refresh ends in checkOtpauthLink, which picks up a
    // link that arrived meanwhile.
    m_handlingLink = false;
    if (added) runRefresh();
}

void ListScreenController::screenReturned(bool syncAutofill) {
    // Nothing is refreshed or synced while locked.
    if (locked()) return;
    runRefresh();
    if (syncAutofill) m_services->autofill().syncVault();
}

QFuture<void> ListScreenController::wait(std::chrono::milliseconds delay) {
    // Shared, because the timer's callback keeps its own copy of the promise until it fires.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    // Dropping the handle with the screen cancels the wait (the waiting step then ends).
    m_waits.push_back(m_clock->singleShot(delay, [promise] { promise->finish(); }));
    return promise->future();
}

}  // namespace tessarn::app
