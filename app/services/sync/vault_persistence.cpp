#include "services/sync/vault_persistence.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <memory>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/remote_source.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/sync/sync_status.h"
#include "services/vault_store.h"
#include "src/pill_toast.h"

namespace tessarn::app {

QString pushFailureText(PushFailure failure, bool spanish) {
    switch (failure) {
        case PushFailure::sessionExpired:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — la sesión de OneDrive expiró, "
                                 "reconéctate para sincronizar")
                           : QStringLiteral(
                                 "Saved locally — OneDrive session expired, reconnect to sync");
        case PushFailure::missingInOneDrive:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — falta el archivo de la bóveda en OneDrive")
                           : QStringLiteral("Saved locally — vault file missing in OneDrive");
        case PushFailure::missingFile:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — falta el archivo de la bóveda, "
                                 "vuelve a vincularlo")
                           : QStringLiteral("Saved locally — vault file is missing, re-link it");
        case PushFailure::other:
            return spanish ? QStringLiteral(
                                 "Guardado localmente · se sincronizará al próximo desbloqueo")
                           : QStringLiteral("Saved locally · will sync on next unlock");
    }
    return {};
}

bool VaultPersistence::sameBytes(const QByteArray& a, const std::optional<QByteArray>& b) {
    if (!b || a.size() != b->size()) return false;
    return a == *b;
}

namespace {

// Everything below runs on the UI thread.

// The session an operation belongs to. `opened` moves when a vault is about to be opened (the
// files may then belong to another vault); `locked` moves at every lock and every opening (the
// core no longer holds the vault the operation started with).
struct Fence {
    quint64 opened;
    quint64 locked;
};
quint64 g_opened = 0;
quint64 g_locked = 0;

Fence currentFence() { return {g_opened, g_locked}; }

// Before writing the local copy, the ancestor or the pending mark.
void checkFiles(const Fence& fence) {
    if (fence.opened != g_opened) {
        throw ServiceError::state(
            QStringLiteral("another vault was opened before this change was saved"));
    }
}

// Before anything that needs the open vault or writes the remote.
void checkSession(const Fence& fence) {
    checkFiles(fence);
    if (fence.locked != g_locked) {
        throw ServiceError::state(
            QStringLiteral("the vault was locked before this change was synchronised"));
    }
}

QFuture<void> g_tail = QtFuture::makeReadyFuture();

void showPillToast(const QString& text) { PillToast::instance()->show(text); }

VaultPersistence::ToastSink& toastSink() {
    static VaultPersistence::ToastSink sink = showPillToast;
    return sink;
}

std::optional<bool> g_spanish;

VaultPersistence::SourceLookup& sourceLookup() {
    static VaultPersistence::SourceLookup lookup = [] { return RemoteRegistry::active(); };
    return lookup;
}

QFuture<std::shared_ptr<RemoteSource>> activeSource() { return sourceLookup()(); }

bool spanishTexts() {
    if (g_spanish) return *g_spanish;
    return AppLocalizations::current().localeName() == QLatin1String("es");
}

// Runs `op` once every operation queued before it has finished, whether it failed or not.
template <class T>
QCoro::Task<T> runInTurn(QFuture<void> previous, std::function<QCoro::Task<T>()> op,
                         std::shared_ptr<QPromise<void>> done) {
    co_await previous;  // the tail never fails
    try {
        QCoro::Task<T> task = op();
        if constexpr (std::is_void_v<T>) {
            co_await task;
            done->finish();
        } else {
            T value = co_await task;
            done->finish();
            co_return value;
        }
    } catch (...) {
        done->finish();
        throw;
    }
}

template <class T>
QFuture<T> serialized(std::function<QCoro::Task<T>()> op) {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> previous = std::exchange(g_tail, done->future());
    return toFuture(runInTurn<T>(std::move(previous), std::move(op), std::move(done)));
}

PushFailure classify(const std::exception_ptr& error, const std::shared_ptr<RemoteSource>& source) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        if (e.kind() == ServiceError::Kind::RemoteSessionExpired)
            return PushFailure::sessionExpired;
        if (e.kind() == ServiceError::Kind::RemoteUnavailable) {
            return source && source->kind() == RemoteKind::oneDrive ? PushFailure::missingInOneDrive
                                                                    : PushFailure::missingFile;
        }
    } catch (...) {
    }
    return PushFailure::other;
}

// Passwords of before a master-password change, kept in the keychain while the linked file or the
// ancestor may still be encrypted with one of them. Whether the item may exist: unknown at start.
bool g_earlierMaybeStored = true;

QStringList parseEarlier(const std::optional<QString>& stored) {
    QStringList out;
    if (!stored) return out;
    for (const QJsonValue& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
        if (v.isString()) out << v.toString();
    }
    return out;
}

QCoro::Task<QStringList> readEarlierPasswords() {
    const auto storage = SecureStorage::current();
    const auto reading =
        storage->read(VaultPersistence::earlierPasswordsKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await reading;
    co_return parseEarlier(stored);
}

QCoro::Task<void> keepEarlierPassword(QString password) {
    const auto reading = readEarlierPasswords();
    QStringList known = co_await reading;
    if (known.contains(password)) co_return;
    known << password;
    g_earlierMaybeStored = true;
    const QString json = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(known)).toJson(QJsonDocument::Compact));
    const auto writing = secureWrite(VaultPersistence::earlierPasswordsKey, json);
    co_await writing;
}

// After a push: the linked file and the ancestor now hold bytes under the current password.
QCoro::Task<void> forgetEarlierPasswords() {
    if (!g_earlierMaybeStored) co_return;
    try {
        const auto storage = SecureStorage::current();
        const auto checking =
            storage->containsKey(VaultPersistence::earlierPasswordsKey, StorageConfig::standard);
        if (co_await checking) {
            const auto deleting =
                secureDelete(StorageConfig::standard, VaultPersistence::earlierPasswordsKey);
            co_await deleting;
        }
        g_earlierMaybeStored = false;
    } catch (...) {
        // Tried again after the next push; a stale item only costs a keychain read.
    }
}

// The core could open the remote or the ancestor with none of the passwords it holds.
bool copyNeedsAnotherPassword(const std::exception_ptr& error) {
    const QString text = QString::fromStdString([&]() -> std::string {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
        return {};
    }());
    return text.contains(QStringLiteral("remote vault: incorrect password")) ||
           text.contains(QStringLiteral("ancestor vault: incorrect password"));
}

// mergeWithRemote; when a synchronised copy opens with none of the session's passwords (after a
// master-password change in an earlier session), hands the core the passwords kept in the
// keychain and tries once more.
QCoro::Task<MergeSummary> mergeCopies(std::optional<QByteArray> ancestor, QByteArray remote) {
    std::exception_ptr failure;
    try {
        const auto merging = bridge::mergeWithRemote(ancestor, remote);
        co_return co_await merging;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!copyNeedsAnotherPassword(failure)) std::rethrow_exception(failure);
    QStringList known;
    try {
        const auto reading = readEarlierPasswords();
        known = co_await reading;
    } catch (...) {
    }
    if (known.isEmpty()) std::rethrow_exception(failure);
    for (const QString& password : known) {
        const auto adding = bridge::addEarlierPassword(password);
        co_await adding;
    }
    const auto again = bridge::mergeWithRemote(ancestor, remote);
    co_return co_await again;
}

bool isRemoteChanged(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e.kind() == ServiceError::Kind::RemoteChanged;
    } catch (...) {
    }
    return false;
}

// Writes `bytes` to the source; when the source reports that it changed since `read`, reads it
// again, merges that into the open vault with `read`'s bytes as the ancestor, writes the result
// to the local copy and writes it once more (not retried again).
struct Written {
    QByteArray pushed;                     // what the source now holds
    std::optional<MergeSummary> remerged;  // the second merge, when there was one
};
QCoro::Task<Written> writeWithOneRetry(Fence fence, VaultStore store,
                                       std::shared_ptr<RemoteSource> source, QByteArray bytes,
                                       RemoteRead read) {
    checkSession(fence);
    std::exception_ptr writeError;
    try {
        const auto writing = source->write(bytes, read.version);
        co_await writing;
    } catch (...) {
        writeError = std::current_exception();
    }
    if (!writeError) co_return Written{bytes, std::nullopt};
    if (!isRemoteChanged(writeError)) std::rethrow_exception(writeError);

    checkSession(fence);
    const auto reading = source->read();
    const RemoteRead again = co_await reading;
    checkSession(fence);
    const auto merging = mergeCopies(read.bytes, again.bytes);
    const MergeSummary merged = co_await merging;
    checkFiles(fence);
    const auto caching = store.writeCache(merged.bytes);
    co_await caching;
    checkSession(fence);
    const auto writing = source->write(merged.bytes, again.version);
    co_await writing;
    co_return Written{merged.bytes, merged};
}

// Records a successful synchronisation: the ancestor becomes what the source now holds.
QCoro::Task<void> recordPushed(Fence fence, VaultStore store, QByteArray pushed) {
    // The source holds `pushed` even if the vault was locked meanwhile; only another vault's
    // files are off limits.
    checkFiles(fence);
    const auto ancestor = store.writeAncestor(pushed);
    co_await ancestor;
    const auto recording = SyncStatus(store.dir()).recordSynced();
    co_await recording;
    const auto forgetting = forgetEarlierPasswords();
    co_await forgetting;
}

// The push with merge: reads the remote and the ancestor, merges when the remote moved on
// since the ancestor, writes the source and then the ancestor.
QCoro::Task<void> pushWithMerge(Fence fence, VaultStore store, std::shared_ptr<RemoteSource> source,
                                QByteArray localBytes) {
    checkSession(fence);
    const auto reading = source->read();
    const RemoteRead first = co_await reading;
    checkSession(fence);
    const auto readingAncestor = store.readAncestor();
    const std::optional<QByteArray> ancestor = co_await readingAncestor;
    checkSession(fence);

    QByteArray toPush = localBytes;
    if (!VaultPersistence::sameBytes(first.bytes, ancestor)) {
        const auto merging = mergeCopies(ancestor, first.bytes);
        const MergeSummary merged = co_await merging;
        toPush = merged.bytes;
        checkFiles(fence);
        const auto caching = store.writeCache(toPush);
        co_await caching;
    }
    const auto writing = writeWithOneRetry(fence, store, source, toPush, first);
    const Written written = co_await writing;
    const auto recording = recordPushed(fence, store, written.pushed);
    co_await recording;
}

bool stillCurrent(const Fence& fence) {
    return fence.opened == g_opened && fence.locked == g_locked;
}

PersistResult failedPush(std::exception_ptr error, const std::shared_ptr<RemoteSource>& source,
                         const Fence& fence, const QPointer<QObject>& context, bool hadContext) {
    PersistResult result;
    result.status = PersistResult::Status::pending;
    result.failure = classify(error, source);
    result.message = pushFailureText(*result.failure, spanishTexts());
    result.pushError = std::move(error);
    // A save of a session that has since been locked is no news to the screen shown now.
    if ((!hadContext || context) && stillCurrent(fence) && toastSink()) {
        toastSink()(result.message);
    }
    return result;
}

// One save: the steps of persist inside the chain.
QCoro::Task<PersistResult> persistSteps(Fence fence, QPointer<QObject> context, bool hadContext) {
    checkFiles(fence);
    const auto saving = bridge::saveVault();
    const QByteArray bytes = co_await saving;
    checkFiles(fence);
    const auto opening = openVaultStore();
    const VaultStore store = co_await opening;
    checkFiles(fence);

    std::shared_ptr<RemoteSource> source;
    std::exception_ptr pushError;
    try {
        const auto finding = activeSource();
        source = co_await finding;
    } catch (...) {
        // Not knowing whether a source is linked must not cost the change: it is kept as a
        // pending push.
        pushError = std::current_exception();
    }
    checkFiles(fence);

    if (!source && !pushError) {
        const auto caching = store.writeCache(bytes);
        co_await caching;
        co_return PersistResult{};
    }

    const auto marking = store.markPendingPush();
    co_await marking;
    checkFiles(fence);
    const auto caching = store.writeCache(bytes);
    co_await caching;

    if (!pushError) {
        try {
            const auto pushing = pushWithMerge(fence, store, source, bytes);
            co_await pushing;
            checkFiles(fence);
            const auto clearing = store.clearPendingPush();
            co_await clearing;
            PersistResult synced;
            synced.status = PersistResult::Status::synced;
            co_return synced;
        } catch (...) {
            pushError = std::current_exception();
        }
    }
    co_return failedPush(std::move(pushError), source, fence, context, hadContext);
}

QCoro::Task<std::optional<MergeSummary>> pullSteps(Fence fence,
                                                   std::optional<QByteArray> remoteOverride) {
    checkSession(fence);
    const auto opening = openVaultStore();
    const VaultStore store = co_await opening;
    checkSession(fence);
    const auto finding = activeSource();
    const std::shared_ptr<RemoteSource> source = co_await finding;
    checkSession(fence);

    RemoteRead remote;
    const bool fromSource = !remoteOverride.has_value();
    if (remoteOverride) {
        remote.bytes = std::move(*remoteOverride);
    } else if (!source) {
        co_return std::nullopt;
    } else {
        const auto reading = source->read();
        remote = co_await reading;
        checkSession(fence);
    }

    const auto checkingPending = store.hasPendingPush();
    const bool pending = co_await checkingPending;
    const auto readingAncestor = store.readAncestor();
    const std::optional<QByteArray> ancestor = co_await readingAncestor;
    checkSession(fence);

    const auto merging = mergeCopies(ancestor, remote.bytes);
    MergeSummary summary = co_await merging;
    checkFiles(fence);

    if (!fromSource) {
        // Bytes handed in (a picked file, another copy) are not known to be what the source
        // holds: with a source, the merged vault is saved and pushed like any change, and the
        // override never becomes the ancestor.
        if (source) {
            const auto marking = store.markPendingPush();
            co_await marking;
            checkFiles(fence);
        }
        const auto caching = store.writeCache(summary.bytes);
        co_await caching;
        if (source) {
            const auto pushing = pushWithMerge(fence, store, source, summary.bytes);
            co_await pushing;
            checkFiles(fence);
            const auto clearing = store.clearPendingPush();
            co_await clearing;
        }
        co_return summary;
    }

    const auto caching = store.writeCache(summary.bytes);
    co_await caching;

    if (pending) {
        // Finish the pending push with the merged vault.
        const auto writing = writeWithOneRetry(fence, store, source, summary.bytes, remote);
        const Written written = co_await writing;
        if (written.remerged) summary = *written.remerged;
        const auto recording = recordPushed(fence, store, written.pushed);
        co_await recording;
        checkFiles(fence);
        const auto clearing = store.clearPendingPush();
        co_await clearing;
        co_return summary;
    }

    checkFiles(fence);
    const auto ancestorWrite = store.writeAncestor(remote.bytes);
    co_await ancestorWrite;
    const auto recording = SyncStatus(store.dir()).recordSynced();
    co_await recording;

    // Nothing was pending, yet the merge may have kept something the remote lacks (entries it
    // dropped without recording a deletion): that must travel back, or it lives only here until
    // the next unlock reads the remote. Merging the remote into the vault once more with the
    // remote as its own ancestor counts exactly what the vault holds beyond it. Only worth its
    // cost when the remote moved on; changes made here are pushed by their own save.
    if (!VaultPersistence::sameBytes(remote.bytes, ancestor)) {
        checkSession(fence);
        const auto verifying = mergeCopies(remote.bytes, remote.bytes);
        const MergeSummary beyond = co_await verifying;
        if (beyond.added + beyond.updated + beyond.deleted + beyond.conflicts > 0) {
            checkFiles(fence);
            const auto marking = store.markPendingPush();
            co_await marking;
            checkFiles(fence);
            const auto recaching = store.writeCache(beyond.bytes);
            co_await recaching;
            const auto pushing = pushWithMerge(fence, store, source, beyond.bytes);
            co_await pushing;
            checkFiles(fence);
            const auto clearing = store.clearPendingPush();
            co_await clearing;
        }
    }
    co_return summary;
}

QCoro::Task<VaultPersistence::Reconciled> reconcileSteps(Fence fence,
                                                         std::optional<QByteArray> ancestor,
                                                         QByteArray remote,
                                                         QPointer<QObject> context,
                                                         bool hadContext) {
    checkSession(fence);
    const auto merging = mergeCopies(ancestor, remote);
    VaultPersistence::Reconciled out;
    out.summary = co_await merging;
    const auto persisting = persistSteps(fence, context, hadContext);
    out.persisted = co_await persisting;
    co_return out;
}

QCoro::Task<PersistResult> changePasswordSteps(Fence fence, QString current, QString next,
                                               QPointer<QObject> context, bool hadContext) {
    checkSession(fence);
    const auto changing = bridge::changeMasterPassword(current, next);
    co_await changing;
    // The linked file and the ancestor stay under `current` until a push re-writes them, which
    // may be after a lock or a relaunch: keep it where the other secrets are. Without a source
    // there is nothing to re-write. A keychain that refuses still leaves the session holding it.
    try {
        const auto finding = activeSource();
        const std::shared_ptr<RemoteSource> source = co_await finding;
        if (source) {
            const auto keeping = keepEarlierPassword(current);
            co_await keeping;
        }
    } catch (...) {
    }
    const auto persisting = persistSteps(fence, context, hadContext);
    co_return co_await persisting;
}

QCoro::Task<bool> retrySteps() {
    const auto opening = openVaultStore();
    const VaultStore store = co_await opening;
    const auto checking = store.hasPendingPush();
    if (!co_await checking) co_return true;

    const auto findingKind = RemoteRegistry::activeKind();
    const std::optional<RemoteKind> kind = co_await findingKind;
    const auto finding = activeSource();
    const std::shared_ptr<RemoteSource> source = co_await finding;
    if (!kind && !source) {
        // Truly nothing to push to: no stored kind and no linked file.
        const auto clearing = store.clearPendingPush();
        co_await clearing;
        co_return true;
    }

    const auto pulling = VaultPersistence::pullMerge();
    const std::optional<MergeSummary> summary = co_await pulling;
    if (!summary) co_return false;
    const auto checkingAgain = store.hasPendingPush();
    co_return !co_await checkingAgain;
}

QCoro::Task<bool> retryNeverFails() {
    try {
        const auto retrying = retrySteps();
        co_return co_await retrying;
    } catch (...) {
        co_return false;
    }
}

}  // namespace

QFuture<PersistResult> VaultPersistence::persist(QObject* context) {
    const Fence fence = currentFence();
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<PersistResult>(
        [fence, guarded, hadContext] { return persistSteps(fence, guarded, hadContext); });
}

QFuture<std::optional<MergeSummary>> VaultPersistence::pullMerge(
    std::optional<QByteArray> remoteOverride) {
    const Fence fence = currentFence();
    return serialized<std::optional<MergeSummary>>(
        [fence, remoteOverride] { return pullSteps(fence, remoteOverride); });
}

QFuture<VaultPersistence::Reconciled> VaultPersistence::mergeAndPersist(
    std::optional<QByteArray> ancestor, QByteArray remote, QObject* context) {
    const Fence fence = currentFence();
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<Reconciled>([fence, ancestor, remote, guarded, hadContext] {
        return reconcileSteps(fence, ancestor, remote, guarded, hadContext);
    });
}

QFuture<PersistResult> VaultPersistence::changeMasterPassword(const QString& current,
                                                              const QString& newPassword,
                                                              QObject* context) {
    const Fence fence = currentFence();
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<PersistResult>([fence, current, newPassword, guarded, hadContext] {
        return changePasswordSteps(fence, current, newPassword, guarded, hadContext);
    });
}

QFuture<bool> VaultPersistence::retryPendingPush() { return toFuture(retryNeverFails()); }

QFuture<void> VaultPersistence::whenIdle() { return g_tail; }

void VaultPersistence::sessionLocked() { ++g_locked; }

void VaultPersistence::sessionStarting() {
    ++g_opened;
    ++g_locked;
}

void VaultPersistence::setToastSink(ToastSink sink) {
    toastSink() = sink ? std::move(sink) : ToastSink(showPillToast);
}

void VaultPersistence::setSourceLookup(SourceLookup lookup) {
    sourceLookup() = lookup ? std::move(lookup) : [] { return RemoteRegistry::active(); };
}

void VaultPersistence::setSpanish(std::optional<bool> spanish) { g_spanish = spanish; }

}  // namespace tessarn::app
