#include "services/sync/vault_persistence.h"

#include <cerrno>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <memory>

#include "bridge/api.h"
#include "bridge/password_check.h"
#include "platform/autofill_provider.h"
#include "services/async.h"
#include "services/clock.h"
#include "services/file_io.h"
#include "services/logging.h"
#include "services/remote_source.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/sync/sync_status.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"

namespace tessarn::app {

bool VaultPersistence::sameBytes(const QByteArray& a, const std::optional<QByteArray>& b) {
    if (!b || a.size() != b->size()) return false;
    return a == *b;
}

namespace {

// Everything below runs on the UI thread.

// The session an operation belongs to. `opened` moves when a vault is about to be opened (the
// files may then belong to another vault); `locked` moves at every lock and every opening (the
// core no longer holds the vault the operation started with).
using D = std::shared_ptr<VaultPersistence::Impl>;

}  // namespace

struct VaultPersistence::Impl {
    Parts parts;
    QPointer<VaultPersistence> owner;
    quint64 opened = 0;
    quint64 locked = 0;
    quint64 flushed = 0;  // moves when a lock wrote the local copy with the vault's last state
    // Saves accepted (persist called) and not finished yet: a lock writes them out first.
    int acceptedSaves = 0;
    // The future of the last operation put into the chain.
    QFuture<void> tail = QtFuture::makeReadyFuture();
    // Whether the keychain may hold earlier passwords: unknown at start.
    bool earlierMaybeStored = true;
    // Whether the last lock that wrote the local copy marked it pending.
    bool flushMarkedPending = false;
    // The last entry change the core accepted whose save failed (its entry id and input): the
    // same change asked again only saves.
    std::optional<std::pair<QString, EntryInput>> unsaved;
    // Conflict copies of this session that are not copies of the vault: reported once.
    QSet<QString> refusedCopies;
};

namespace {

struct Fence {
    D d;
    quint64 opened;
    quint64 locked;
    quint64 flushed;
};

Fence currentFence(const D& d) { return {d, d->opened, d->locked, d->flushed}; }

// Before writing the local copy, the ancestor or the pending mark.
void checkFiles(const Fence& fence) {
    if (fence.opened != fence.d->opened) {
        throw ServiceError::known(ServiceError::Reason::OtherVaultOpened);
    }
}

// Before writing the local copy or the pending mark: after a lock that wrote the vault's last
// state there, bytes an operation still holds are older than it.
void checkLocal(const Fence& fence) {
    checkFiles(fence);
    if (fence.flushed != fence.d->flushed) {
        throw ServiceError::known(ServiceError::Reason::LockedAfterSaving);
    }
}

// Before anything that needs the open vault or writes the remote.
void checkSession(const Fence& fence) {
    checkFiles(fence);
    if (fence.locked != fence.d->locked) {
        throw ServiceError::known(ServiceError::Reason::LockedBeforeSync);
    }
}

QFuture<std::shared_ptr<RemoteSource>> activeSource(const D& d) {
    return d->parts.registry.active();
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
QFuture<T> serialized(const D& d, std::function<QCoro::Task<T>()> op) {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> previous = std::exchange(d->tail, done->future());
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
        // No later unlock can help these: the toast says what the user has to do.
        if (e.kind() == ServiceError::Kind::FileSystem) {
            const int os = e.osError();
            if (os == EACCES || os == EPERM || os == EROFS) return PushFailure::notWritable;
            if (os == ENOSPC || os == EDQUOT) return PushFailure::noSpace;
        }
    } catch (...) {
        // Not one the banner names: the caller keeps and reports the error itself.
        return PushFailure::other;
    }
    return PushFailure::other;
}

// Passwords of before a master-password change, kept in the keychain while the linked file or the
// ancestor may still be encrypted with one of them. Whether the item may exist: unknown at start.
QStringList parseEarlier(const std::optional<QString>& stored) {
    QStringList out;
    if (!stored) return out;
    for (const QJsonValue& v : QJsonDocument::fromJson(stored->toUtf8()).array()) {
        if (v.isString()) out << v.toString();
    }
    return out;
}

QCoro::Task<QStringList> readEarlierPasswords(std::shared_ptr<SecureStorage> storage) {
    const auto reading =
        storage->read(VaultPersistence::earlierPasswordsKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await reading;
    co_return parseEarlier(stored);
}

QCoro::Task<void> keepEarlierPassword(D d, QString password) {
    const auto reading = readEarlierPasswords(d->parts.keychain);
    QStringList known = co_await reading;
    if (known.contains(password)) co_return;
    known << password;
    d->earlierMaybeStored = true;
    const QString json = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(known)).toJson(QJsonDocument::Compact));
    const auto writing =
        secureWrite(d->parts.keychain, VaultPersistence::earlierPasswordsKey, json);
    co_await writing;
}

// After a push: the linked file and the ancestor now hold bytes under the current password.
QCoro::Task<void> forgetEarlierPasswords(D d) {
    if (!d->earlierMaybeStored) co_return;
    try {
        const auto storage = d->parts.keychain;
        const auto checking =
            storage->containsKey(VaultPersistence::earlierPasswordsKey, StorageConfig::standard);
        if (co_await checking) {
            const auto deleting = secureDelete(storage, StorageConfig::standard,
                                               VaultPersistence::earlierPasswordsKey);
            co_await deleting;
        }
        d->earlierMaybeStored = false;
    } catch (...) {
        logSwallowedError(lcSync(), "removing the earlier passwords from the keychain",
                          std::current_exception());
        // Tried again after the next push; a stale item only costs a keychain read.
    }
}

// The core could open the remote or the ancestor with none of the passwords it holds.
bool copyNeedsAnotherPassword(const std::exception_ptr& error) {
    const auto code = coreErrorCode(error);
    return code == ErrorCode::RemoteIncorrectKey || code == ErrorCode::AncestorIncorrectKey;
}

// mergeWithRemote; when a synchronised copy opens with none of the session's passwords (after a
// master-password change in an earlier session), hands the core the passwords kept in the
// keychain and tries once more.
QCoro::Task<MergeSummary> mergeCopies(D d, std::optional<QByteArray> ancestor, QByteArray remote) {
    std::exception_ptr failure;
    try {
        const auto merging = d->parts.core.mergeWithRemote(ancestor, remote);
        co_return co_await merging;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!copyNeedsAnotherPassword(failure)) std::rethrow_exception(failure);
    QStringList known;
    try {
        const auto reading = readEarlierPasswords(d->parts.keychain);
        known = co_await reading;
    } catch (...) {
        // None known: the merge fails with its own error, below.
        logSwallowedError(lcSync(), "reading the earlier passwords from the keychain",
                          std::current_exception());
    }
    if (known.isEmpty()) std::rethrow_exception(failure);
    for (const QString& password : known) {
        const auto adding = d->parts.core.addEarlierPassword(password);
        co_await adding;
    }
    const auto again = d->parts.core.mergeWithRemote(ancestor, remote);
    co_return co_await again;
}

std::optional<ServiceError> serviceErrorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e;
    } catch (const std::exception& e) {
        return translateError(e);
    } catch (...) {
        // Not an exception object: no kind to tell.
        return std::nullopt;
    }
}

// Whether a file-system error is about the linked vault file itself (moved, deleted, replaced by
// something that is not a file), as opposed to the local copy or the disk.
QCoro::Task<bool> isLinkedFile(std::shared_ptr<SecureStorage> keychain, QString path) {
    if (!keychain) co_return false;
    try {
        const auto reading = VaultBookmark(keychain).linkedPath();
        const std::optional<QString> linked = co_await reading;
        co_return linked && !path.isEmpty() && *linked == path;
    } catch (...) {
        // Not known to be the linked file: the failure is shown as it is, not as a missing file.
        logSwallowedError(lcSync(), "looking up the linked vault file", std::current_exception());
        co_return false;
    }
}

QCoro::Task<PullFailure> pullFailureSteps(D d, std::exception_ptr failure) {
    if (coreErrorCode(failure) == ErrorCode::RemoteIncorrectKey)
        co_return PullFailure::linkedNeedsKey;
    const std::optional<ServiceError> error = serviceErrorOf(failure);
    const auto kind = error ? std::optional(error->kind()) : std::nullopt;
    if (kind == ServiceError::Kind::RemoteSessionExpired) co_return PullFailure::sessionExpired;
    bool missing = kind == ServiceError::Kind::RemoteUnavailable;
    if (!missing && kind == ServiceError::Kind::FileSystem) {
        // The linked file moved or vanished: the file-system error names its path.
        const auto checking = isLinkedFile(d->parts.keychain, error->code());
        missing = co_await checking;
    }
    if (!missing) co_return PullFailure::other;
    std::optional<RemoteKind> sourceKind;
    try {
        if (d->parts.registry.activeKind) {
            const auto asking = d->parts.registry.activeKind();
            sourceKind = co_await asking;
        }
    } catch (...) {
        // An unknown kind reads as a plain file: the banner still says the file is missing.
        logSwallowedError(lcSync(), "looking up the linked source's kind",
                          std::current_exception());
    }
    co_return sourceKind == RemoteKind::oneDrive ? PullFailure::missingInOneDrive
                                                 : PullFailure::missingFile;
}

std::exception_ptr remoteTimedOut() {
    return std::make_exception_ptr(ServiceError::known(ServiceError::Reason::LinkedFileTimedOut));
}

// Reads and writes of the source give up after a bounded time: a share that hangs is offline.
QFuture<RemoteRead> readRemote(const D& d, const std::shared_ptr<RemoteSource>& source) {
    return withTimeout(source->read(), d->parts.remoteTimeout, remoteTimedOut);
}

QFuture<void> writeRemote(const D& d, const std::shared_ptr<RemoteSource>& source,
                          const QByteArray& bytes, const std::optional<QString>& version) {
    return withTimeout(source->write(bytes, version), d->parts.remoteTimeout, remoteTimedOut);
}

bool isRemoteChanged(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e.kind() == ServiceError::Kind::RemoteChanged;
    } catch (...) {
        // Any other failure is not a change of the remote; the caller handles it.
        return false;
    }
}

// Writes `bytes` to the source; when the source reports that it changed since `read` (another
// device wrote it after it was read), reads it again, merges that into the open vault with
// `read`'s bytes as the ancestor, writes the result to the local copy and writes it once more
// (not retried again: the change stays pending, and the next pull of the changed file, which
// the live sync starts, finishes it).
struct Written {
    QByteArray pushed;                     // what the source now holds
    std::optional<MergeSummary> remerged;  // the last merge again, when there was one
};
constexpr int writeAttempts = 2;
QCoro::Task<Written> writeWithOneRetry(Fence fence, VaultStore store,
                                       std::shared_ptr<RemoteSource> source, QByteArray bytes,
                                       RemoteRead read) {
    std::optional<MergeSummary> remerged;
    for (int attempt = 1;; ++attempt) {
        checkSession(fence);
        std::exception_ptr writeError;
        try {
            const auto writing = writeRemote(fence.d, source, bytes, read.version);
            co_await writing;
        } catch (...) {
            writeError = std::current_exception();
        }
        if (!writeError) co_return Written{bytes, remerged};
        if (!isRemoteChanged(writeError) || attempt == writeAttempts)
            std::rethrow_exception(writeError);

        checkSession(fence);
        const auto reading = readRemote(fence.d, source);
        RemoteRead again = co_await reading;
        checkSession(fence);
        const auto merging = mergeCopies(fence.d, read.bytes, again.bytes);
        const MergeSummary merged = co_await merging;
        checkLocal(fence);
        const auto caching = store.writeCache(merged.bytes);
        co_await caching;
        bytes = merged.bytes;
        remerged = merged;
        read = std::move(again);
    }
}

// Records a successful synchronisation: the ancestor becomes what the source now holds.
QCoro::Task<void> recordPushed(Fence fence, VaultStore store, QByteArray pushed) {
    // The source holds `pushed` even if the vault was locked meanwhile; only another vault's
    // files are off limits.
    checkFiles(fence);
    const auto ancestor = store.writeAncestor(pushed);
    co_await ancestor;
    const auto recording = SyncStatus(store.dir(), fence.d->parts.clock).recordSynced();
    co_await recording;
    const auto forgetting = forgetEarlierPasswords(fence.d);
    co_await forgetting;
}

// The push with merge: reads the remote and the ancestor, merges when the remote moved on
// since the ancestor, writes the source and then the ancestor.
QCoro::Task<void> pushWithMerge(Fence fence, VaultStore store, std::shared_ptr<RemoteSource> source,
                                QByteArray localBytes) {
    checkSession(fence);
    const auto reading = readRemote(fence.d, source);
    const RemoteRead first = co_await reading;
    checkSession(fence);
    const auto readingAncestor = store.readAncestor();
    const std::optional<QByteArray> ancestor = co_await readingAncestor;
    checkSession(fence);

    QByteArray toPush = localBytes;
    if (!VaultPersistence::sameBytes(first.bytes, ancestor)) {
        const auto merging = mergeCopies(fence.d, ancestor, first.bytes);
        const MergeSummary merged = co_await merging;
        toPush = merged.bytes;
        checkLocal(fence);
        const auto caching = store.writeCache(toPush);
        co_await caching;
    }
    const auto writing = writeWithOneRetry(fence, store, source, toPush, first);
    const Written written = co_await writing;
    const auto recording = recordPushed(fence, store, written.pushed);
    co_await recording;
}

// The two halves of every save of the engine. First the local copy, marked as a pending push
// first when there is a source to push to (or it is unknown whether there is one).
QCoro::Task<void> keepLocally(Fence fence, VaultStore store, bool markPending, QByteArray bytes) {
    checkLocal(fence);
    if (markPending) {
        const auto marking = store.markPendingPush();
        co_await marking;
        checkLocal(fence);
    }
    const auto caching = store.writeCache(bytes);
    co_await caching;
}

// Then the push with merge, and the mark goes once the source holds it. A failed push leaves
// the mark and propagates.
QCoro::Task<void> pushAndClear(Fence fence, VaultStore store, std::shared_ptr<RemoteSource> source,
                               QByteArray bytes) {
    const auto pushing = pushWithMerge(fence, store, source, bytes);
    co_await pushing;
    checkLocal(fence);
    const auto clearing = store.clearPendingPush();
    co_await clearing;
}

bool stillCurrent(const Fence& fence) {
    return fence.opened == fence.d->opened && fence.locked == fence.d->locked;
}

PersistResult failedPush(std::exception_ptr error, const std::shared_ptr<RemoteSource>& source,
                         const Fence& fence, const QPointer<QObject>& context, bool hadContext) {
    PersistResult result;
    result.status = PersistResult::Status::pending;
    result.failure = classify(error, source);
    result.pushError = std::move(error);
    // A save of a session that has since been locked is no news to the screen shown now.
    if ((!hadContext || context) && stillCurrent(fence) && fence.d->owner) {
        emit fence.d->owner->pushFailed(*result.failure);
    }
    return result;
}

// One save: the steps of persist inside the chain.
QCoro::Task<PersistResult> persistBody(Fence fence, QPointer<QObject> context, bool hadContext) {
    checkLocal(fence);
    const auto saving = fence.d->parts.core.saveVault();
    const QByteArray bytes = co_await saving;
    checkLocal(fence);
    const auto opening = fence.d->parts.openStore();
    const VaultStore store = co_await opening;
    checkLocal(fence);

    std::shared_ptr<RemoteSource> source;
    std::exception_ptr pushError;
    try {
        const auto finding = activeSource(fence.d);
        source = co_await finding;
    } catch (...) {
        // Not knowing whether a source is linked must not cost the change: it is kept as a
        // pending push.
        pushError = std::current_exception();
    }
    const bool toPush = source || pushError;
    const auto keeping = keepLocally(fence, store, toPush, bytes);
    co_await keeping;
    if (!toPush) co_return PersistResult{};

    if (!pushError) {
        try {
            const auto pushing = pushAndClear(fence, store, source, bytes);
            co_await pushing;
            PersistResult synced;
            synced.status = PersistResult::Status::synced;
            co_return synced;
        } catch (...) {
            pushError = std::current_exception();
        }
    }
    co_return failedPush(std::move(pushError), source, fence, context, hadContext);
}

// What a save reports when a lock wrote the vault's last state to the local copy before the save
// got there (or while it did): the change is safe there, and pending when a source is linked.
PersistResult coveredByLock(const D& d) {
    PersistResult result;
    if (d->flushMarkedPending) {
        result.status = PersistResult::Status::pending;
        result.failure = PushFailure::other;
        result.pushError =
            std::make_exception_ptr(ServiceError::known(ServiceError::Reason::LockedBeforeSync));
    }
    return result;
}

QCoro::Task<PersistResult> persistSteps(Fence fence, QPointer<QObject> context, bool hadContext) {
    if (fence.flushed != fence.d->flushed) co_return coveredByLock(fence.d);
    try {
        const auto body = persistBody(fence, context, hadContext);
        co_return co_await body;
    } catch (...) {
        if (fence.flushed != fence.d->flushed) co_return coveredByLock(fence.d);
        throw;
    }
}

// An accepted save, counted until it has finished whichever way.
template <class T>
QCoro::Task<T> countedSave(D d, QCoro::Task<T> inner) {
    struct Finished {
        VaultPersistence::Impl* engine;
        ~Finished() { --engine->acceptedSaves; }
    } finished{d.get()};
    co_return co_await inner;
}

// The lock: the vault's last state goes to the local copy first when saves are still under way
// (never waiting for the linked file), then the core forgets the vault.
QCoro::Task<void> lockSteps(D d) {
    const bool saving = d->acceptedSaves > 0;
    ++d->locked;
    ++d->flushed;
    std::exception_ptr failure;
    if (saving) {
        try {
            const auto capturing = d->parts.core.saveVault();
            const QByteArray bytes = co_await capturing;
            const auto opening = d->parts.openStore();
            const VaultStore store = co_await opening;
            bool linked = true;  // when unsure, kept as pending
            try {
                const auto finding = activeSource(d);
                linked = co_await finding != nullptr;
            } catch (...) {
                // Not known to be linked: the lock still writes the local copy.
                logSwallowedError(lcSync(), "looking up the linked source at lock",
                                  std::current_exception());
            }
            d->flushMarkedPending = linked;
            if (linked) {
                const auto marking = store.markPendingPush();
                co_await marking;
            }
            const auto caching = store.writeCache(bytes);
            co_await caching;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const auto locking = d->parts.core.lockVault();
    co_await locking;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<MergeSummary>> pullLinkedSteps(Fence fence,
                                                         std::optional<QByteArray> remoteOverride) {
    checkSession(fence);
    const auto opening = fence.d->parts.openStore();
    const VaultStore store = co_await opening;
    checkSession(fence);
    const auto finding = activeSource(fence.d);
    const std::shared_ptr<RemoteSource> source = co_await finding;
    checkSession(fence);

    RemoteRead remote;
    const bool fromSource = !remoteOverride.has_value();
    if (remoteOverride) {
        remote.bytes = std::move(*remoteOverride);
    } else if (!source) {
        co_return std::nullopt;
    } else {
        const auto reading = readRemote(fence.d, source);
        remote = co_await reading;
        checkSession(fence);
    }

    const auto checkingPending = store.hasPendingPush();
    const bool pending = co_await checkingPending;
    const auto readingAncestor = store.readAncestor();
    const std::optional<QByteArray> ancestor = co_await readingAncestor;
    checkSession(fence);

    if (fromSource && !pending && VaultPersistence::sameBytes(remote.bytes, ancestor)) {
        // The linked file is what the last synchronisation left, and nothing waits to be
        // pushed: the open vault already holds all of it, and the local copy every change made
        // here. Merging would decrypt and re-encode 0 changes; the time is still recorded.
        checkFiles(fence);
        const auto recording = SyncStatus(store.dir(), fence.d->parts.clock).recordSynced();
        co_await recording;
        co_return MergeSummary{};
    }

    const auto merging = mergeCopies(fence.d, ancestor, remote.bytes);
    MergeSummary summary = co_await merging;
    checkLocal(fence);

    if (!fromSource) {
        // Bytes handed in (a picked file, another copy) are not known to be what the source
        // holds: with a source, the merged vault is saved and pushed like any change, and the
        // override never becomes the ancestor.
        const auto keeping = keepLocally(fence, store, source != nullptr, summary.bytes);
        co_await keeping;
        if (source) {
            const auto pushing = pushAndClear(fence, store, source, summary.bytes);
            co_await pushing;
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
        checkLocal(fence);
        const auto clearing = store.clearPendingPush();
        co_await clearing;
        co_return summary;
    }

    checkFiles(fence);
    const auto ancestorWrite = store.writeAncestor(remote.bytes);
    co_await ancestorWrite;
    const auto recording = SyncStatus(store.dir(), fence.d->parts.clock).recordSynced();
    co_await recording;

    // Nothing was pending, yet the merge may have kept something the remote lacks (entries it
    // dropped without recording a deletion): that must travel back, or it lives only here until
    // the next unlock reads the remote. The merge counted it (what merging the remote into its
    // result once more, with the remote as its own ancestor, would find), so the merged bytes
    // are pushed as they are; changes made here since are pushed by their own save.
    if (summary.remoteLacks > 0) {
        checkSession(fence);
        checkLocal(fence);
        const auto marking = store.markPendingPush();
        co_await marking;
        const auto pushing = pushAndClear(fence, store, source, summary.bytes);
        co_await pushing;
    }
    co_return summary;
}

// The conflict copies a file-sync tool left beside the linked file. Each that is a copy of this
// vault (it opens with the session's key and has its root group) is merged in; then the vault is
// saved and pushed like any change, and only once the linked file holds it are the copies set
// aside (never deleted). One that is not is left alone and reported once per session. The
// counts of what the copies brought are added to `summary`.
//
// A copy is merged without the ancestor as its base: the ancestor is the last version this
// device synchronised, which may be newer than the version the other device started from (it
// lost the race, so it had not seen ours); taken as the base, every change of ours that the
// copy lacks would look like the copy's change and be undone. Without a base the newer
// version of each entry wins and the other one goes to the entry's history.
QCoro::Task<void> mergeConflictCopies(Fence fence, std::shared_ptr<RemoteSource> source,
                                      MergeSummary& summary) {
    checkSession(fence);
    const auto listing = source->conflictCopies();
    const QList<ConflictCopy> copies = co_await listing;
    if (copies.isEmpty()) co_return;
    std::vector<ConflictCopy> merged;
    QByteArray bytes;
    for (const ConflictCopy& copy : copies) {
        // A refused file is looked at again once it changes (it may have been half written).
        const QFileInfo info(copy.path);
        const QString seen = copy.path + u'|' + QString::number(info.size()) + u'|' +
                             QString::number(info.lastModified().toMSecsSinceEpoch());
        if (fence.d->refusedCopies.contains(seen)) continue;
        checkSession(fence);
        QByteArray copyBytes;
        try {
            const auto reading = source->readCopy(copy);
            copyBytes = co_await reading;
        } catch (...) {
            // Still being written, or gone again: the next pull looks once more.
            logSwallowedError(lcSync(), "reading a conflict copy", std::current_exception());
            continue;
        }
        checkSession(fence);
        const auto checking = fence.d->parts.core.checkCopy(copyBytes);
        const bridge::CopyCheck check = co_await checking;
        checkSession(fence);
        if (check != bridge::CopyCheck::sameVault) {
            if (check == bridge::CopyCheck::noVaultOpen) co_return;
            const bool named =
                std::any_of(fence.d->refusedCopies.begin(), fence.d->refusedCopies.end(),
                            [&](const QString& s) { return s.startsWith(copy.path + u'|'); });
            fence.d->refusedCopies.insert(seen);
            if (!named && fence.d->owner) emit fence.d->owner->conflictCopyRefused(copy.fileName);
            continue;
        }
        const auto merging = fence.d->parts.core.mergeWithRemote(std::nullopt, copyBytes);
        const MergeSummary brought = co_await merging;
        summary.added += brought.added;
        summary.updated += brought.updated;
        summary.deleted += brought.deleted;
        summary.conflicts += brought.conflicts;
        bytes = brought.bytes;
        merged.push_back(copy);
    }
    if (merged.empty()) co_return;
    summary.bytes = bytes;
    const auto opening = fence.d->parts.openStore();
    const VaultStore store = co_await opening;
    const auto keeping = keepLocally(fence, store, true, bytes);
    co_await keeping;
    const auto pushing = pushAndClear(fence, store, source, bytes);
    co_await pushing;
    for (const ConflictCopy& copy : merged) {
        const auto moving = source->setAside(copy);
        co_await moving;
        if (fence.d->owner && stillCurrent(fence))
            emit fence.d->owner->conflictCopyMerged(copy.tool, copy.fileName);
    }
}

QCoro::Task<std::optional<MergeSummary>> pullSteps(Fence fence,
                                                   std::optional<QByteArray> remoteOverride) {
    const bool fromSource = !remoteOverride.has_value();
    const auto pulling = pullLinkedSteps(fence, std::move(remoteOverride));
    std::optional<MergeSummary> summary = co_await pulling;
    if (!summary || !fromSource) co_return summary;
    const auto finding = activeSource(fence.d);
    const std::shared_ptr<RemoteSource> source = co_await finding;
    if (!source) co_return summary;
    const auto copies = mergeConflictCopies(fence, source, *summary);
    co_await copies;
    co_return summary;
}

QCoro::Task<VaultPersistence::Reconciled> reconcileSteps(Fence fence,
                                                         std::optional<QByteArray> ancestor,
                                                         QByteArray remote,
                                                         QPointer<QObject> context,
                                                         bool hadContext) {
    checkSession(fence);
    const auto merging = mergeCopies(fence.d, ancestor, remote);
    VaultPersistence::Reconciled out;
    out.summary = co_await merging;
    const auto persisting = persistSteps(fence, context, hadContext);
    out.persisted = co_await persisting;
    co_return out;
}

// `key`: the new password and key file of a master-key change; none: only the password changes
// (to `next`), the key file stays.
struct NewKey {
    std::optional<QString> password;
    std::optional<QByteArray> keyFile;
};

QCoro::Task<PersistResult> changePasswordSteps(Fence fence, QString current, QString next,
                                               QPointer<QObject> context, bool hadContext,
                                               std::optional<NewKey> key = std::nullopt) {
    checkSession(fence);
    if (key) {
        const auto changing =
            fence.d->parts.core.changeMasterKey(current, key->password, key->keyFile);
        co_await changing;
    } else {
        const auto changing = fence.d->parts.core.changeMasterPassword(current, next);
        co_await changing;
    }
    // The linked file and the ancestor stay under `current` until a push re-writes them, which
    // may be after a lock or a relaunch: keep it where the other secrets are. Without a source
    // there is nothing to re-write. A keychain that refuses still leaves the session holding it.
    try {
        const auto finding = activeSource(fence.d);
        const std::shared_ptr<RemoteSource> source = co_await finding;
        if (source) {
            const auto keeping = keepEarlierPassword(fence.d, current);
            co_await keeping;
        }
    } catch (...) {
        // Only a later merge with a copy under the old password needs it; the save goes on.
        logSwallowedError(lcSync(), "keeping the earlier password in the keychain",
                          std::current_exception());
    }
    const auto persisting = persistSteps(fence, context, hadContext);
    co_return co_await persisting;
}

QFuture<std::optional<MergeSummary>> enqueuePull(const D& d,
                                                 std::optional<QByteArray> remoteOverride) {
    const Fence fence = currentFence(d);
    return serialized<std::optional<MergeSummary>>(
        d, [fence, remoteOverride] { return pullSteps(fence, remoteOverride); });
}

QCoro::Task<bool> retrySteps(D d) {
    const auto opening = d->parts.openStore();
    const VaultStore store = co_await opening;
    const auto checking = store.hasPendingPush();
    if (!co_await checking) co_return true;

    const auto findingKind = d->parts.registry.activeKind();
    const std::optional<RemoteKind> kind = co_await findingKind;
    const auto finding = activeSource(d);
    const std::shared_ptr<RemoteSource> source = co_await finding;
    if (!kind && !source) {
        // Truly nothing to push to: no stored kind and no linked file.
        const auto clearing = store.clearPendingPush();
        co_await clearing;
        co_return true;
    }

    const auto pulling = enqueuePull(d, std::nullopt);
    const std::optional<MergeSummary> summary = co_await pulling;
    if (!summary) co_return false;
    const auto checkingAgain = store.hasPendingPush();
    co_return !co_await checkingAgain;
}

QCoro::Task<bool> retryNeverFails(D d) {
    try {
        const auto retrying = retrySteps(d);
        co_return co_await retrying;
    } catch (...) {
        // The change stays pending (and on disk); false tells the screen it did not sync.
        logSwallowedError(lcSync(), "retrying the pending push", std::current_exception());
        co_return false;
    }
}

}  // namespace

QFuture<PersistResult> VaultPersistence::persist(QObject* context) {
    ++d->acceptedSaves;
    const Fence fence = currentFence(d);
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<PersistResult>(d, [fence, guarded, hadContext] {
        return countedSave(fence.d, persistSteps(fence, guarded, hadContext));
    });
}

QFuture<std::optional<MergeSummary>> VaultPersistence::pullMerge(
    std::optional<QByteArray> remoteOverride) {
    return enqueuePull(d, std::move(remoteOverride));
}

QFuture<VaultPersistence::Reconciled> VaultPersistence::mergeAndPersist(
    std::optional<QByteArray> ancestor, QByteArray remote, QObject* context) {
    ++d->acceptedSaves;
    const Fence fence = currentFence(d);
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<Reconciled>(d, [fence, ancestor, remote, guarded, hadContext] {
        return countedSave(fence.d, reconcileSteps(fence, ancestor, remote, guarded, hadContext));
    });
}

QFuture<PersistResult> VaultPersistence::changeMasterPassword(const QString& current,
                                                              const QString& newPassword,
                                                              QObject* context) {
    ++d->acceptedSaves;
    const Fence fence = currentFence(d);
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    return serialized<PersistResult>(d, [fence, current, newPassword, guarded, hadContext] {
        return countedSave(fence.d,
                           changePasswordSteps(fence, current, newPassword, guarded, hadContext));
    });
}

QFuture<PersistResult> VaultPersistence::changeMasterKey(
    const QString& current, const std::optional<QString>& newPassword,
    const std::optional<QByteArray>& newKeyFile, QObject* context) {
    ++d->acceptedSaves;
    const Fence fence = currentFence(d);
    QPointer<QObject> guarded(context);
    const bool hadContext = context != nullptr;
    const NewKey key{newPassword, newKeyFile};
    return serialized<PersistResult>(d, [fence, current, key, guarded, hadContext] {
        return countedSave(fence.d, changePasswordSteps(fence, current, key.password.value_or(""),
                                                        guarded, hadContext, key));
    });
}

QFuture<PullFailure> VaultPersistence::pullFailureOf(std::exception_ptr failure) const {
    return toFuture(pullFailureSteps(d, std::move(failure)));
}

QFuture<bool> VaultPersistence::retryPendingPush() { return toFuture(retryNeverFails(d)); }

QFuture<void> VaultPersistence::whenIdle() const { return d->tail; }

void VaultPersistence::sessionLocked() {
    ++d->locked;
    emit sessionEnded();
}

QFuture<void> VaultPersistence::lockVault() {
    emit sessionEnded();
    return toFuture(lockSteps(d));
}

void VaultPersistence::sessionStarting() {
    ++d->opened;
    ++d->locked;
    d->unsaved.reset();
    d->refusedCopies.clear();
    emit sessionEnded();
}

VaultPersistence::Parts VaultPersistence::defaultParts() {
    Parts parts;
    parts.core.saveVault = [] { return bridge::saveVault(); };
    parts.core.mergeWithRemote = [](const std::optional<QByteArray>& ancestor,
                                    const QByteArray& remote) {
        return bridge::mergeWithRemote(ancestor, remote);
    };
    parts.core.changeMasterKey = [](const QString& current,
                                    const std::optional<QString>& newPassword,
                                    const std::optional<QByteArray>& newKeyFile) {
        return bridge::changeMasterKey(current, newPassword, newKeyFile);
    };
    parts.core.changeMasterPassword = [](const QString& current, const QString& next) {
        return bridge::changeMasterPassword(current, next);
    };
    parts.core.addEarlierPassword = [](const QString& password) {
        return bridge::addEarlierPassword(password);
    };
    parts.core.lockVault = [] { return bridge::lockVault(); };
    parts.core.checkCopy = [](const QByteArray& bytes) {
        return bridge::checkCopyOfOpenVault(bytes);
    };
    return parts;
}

VaultPersistence::VaultPersistence(Parts parts, QObject* parent)
    : QObject(parent), d(std::make_shared<Impl>()) {
    d->parts = std::move(parts);
    d->owner = this;
    if (!d->parts.openStore)
        d->parts.openStore = [folders = d->parts.folders] { return openVaultStore(folders); };
    if (!d->parts.core.checkCopy) d->parts.core.checkCopy = defaultParts().core.checkCopy;
    if (!d->parts.autofill) d->parts.autofill = std::make_shared<AutofillProvider>();
}

QFuture<VaultStore> VaultPersistence::openStore() const { return d->parts.openStore(); }

AutofillProvider& VaultPersistence::autofill() const { return *d->parts.autofill; }

// Operations still running keep the state they need; they just report to nobody.
VaultPersistence::~VaultPersistence() = default;

// --- the saved vault's files when a session starts or the vault is forgotten -----------------

namespace {

QCoro::Task<void> removeFile(QString path) {
    const auto removing = runFileWork([path] { fileio::removeIfExists(path); });
    co_await removing;
}

QCoro::Task<void> adoptSteps(VaultStore store, QByteArray bytes, bool replacing, bool asAncestor) {
    if (replacing) {
        const auto clearing = store.clearPendingPush();
        co_await clearing;
        auto removing = removeFile(store.ancestorFile());
        co_await removing;
    }
    const auto caching = store.writeCache(bytes);
    co_await caching;
    if (asAncestor) {
        const auto ancestor = store.writeAncestor(bytes);
        co_await ancestor;
    }
}

QCoro::Task<void> wipeSteps(VaultStore store) {
    auto removingCache = removeFile(store.cacheFile());
    co_await removingCache;
    auto removingAncestor = removeFile(store.ancestorFile());
    co_await removingAncestor;
    const auto clearing = store.clearPendingPush();
    co_await clearing;
}

}  // namespace

QFuture<void> VaultPersistence::adoptLocalCopy(VaultStore store, QByteArray bytes, bool replacing,
                                               bool asAncestor) {
    return toFuture(adoptSteps(std::move(store), std::move(bytes), replacing, asAncestor));
}

QFuture<void> VaultPersistence::wipeLocalStore(VaultStore store) {
    return toFuture(wipeSteps(std::move(store)));
}

// --- changes that save in one call ----------------------------------------------------------

namespace {

// Saves what the core now holds (persist); a failed save becomes UnsavedChange for `entryId`.
// With `refresh`, AutoFill then gets the saved copy.
QCoro::Task<PersistResult> saveApplied(D d, QPointer<QObject> context, QString entryId,
                                       bool refresh) {
    std::exception_ptr failure;
    PersistResult result;
    try {
        if (!d->owner) throw ServiceError::state(QStringLiteral("the vault engine is gone"));
        const auto persisting = d->owner->persist(context.data());
        result = co_await persisting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw UnsavedChange(entryId, failure);
    if (refresh) {
        const auto syncing = d->parts.autofill->syncVault();
        co_await syncing;
    }
    co_return result;
}

QCoro::Task<VaultPersistence::Saved<QString>> saveEntrySteps(D d, QString id, EntryInput input,
                                                             QPointer<QObject> context,
                                                             bool refresh,
                                                             std::function<void()> applied) {
    const bool held =
        !id.isEmpty() && d->unsaved && d->unsaved->first == id && d->unsaved->second == input;
    // Held: the core already has this change; only saving it failed before.
    if (!held) {
        d->unsaved.reset();
        if (!id.isEmpty()) {
            const auto updating = bridge::updateEntry(id, input);
            co_await updating;
        } else {
            const auto adding = bridge::addEntry(input);
            id = co_await adding;
        }
    }
    d->unsaved = std::make_pair(id, input);
    if (applied) applied();
    const auto saving = saveApplied(d, context, id, refresh);
    const PersistResult persisted = co_await saving;
    d->unsaved.reset();
    co_return VaultPersistence::Saved<QString>{id, persisted};
}

QCoro::Task<VaultPersistence::Saved<EntryDetail>> attachCodeSteps(D d, QString id, QString uri,
                                                                  QPointer<QObject> context) {
    const auto reading = bridge::entry(id);
    const EntryDetail detail = co_await reading;
    EntryInput input = entryInputOf(detail);
    input.otp = uri;
    const auto saving = saveEntrySteps(d, id, input, context, true, {});
    const auto saved = co_await saving;
    co_return VaultPersistence::Saved<EntryDetail>{detail, saved.persisted};
}

// A change of the core (its result), then the save.
template <class T>
QCoro::Task<VaultPersistence::Saved<T>> changeThenSave(D d, QFuture<T> change,
                                                       QPointer<QObject> context, bool refresh) {
    d->unsaved.reset();
    const T value = co_await change;
    const auto saving = saveApplied(d, context, QString(), refresh);
    const PersistResult persisted = co_await saving;
    co_return VaultPersistence::Saved<T>{value, persisted};
}

QCoro::Task<PersistResult> removeThenSave(D d, QFuture<bool> change, QString id,
                                          QPointer<QObject> context) {
    d->unsaved.reset();
    co_await change;
    const auto saving = saveApplied(d, context, id, false);
    co_return co_await saving;
}

}  // namespace

QFuture<VaultPersistence::Saved<QString>> VaultPersistence::saveEntry(
    const QString& id, const EntryInput& input, QObject* context, Autofill autofill,
    std::function<void()> applied) {
    return toFuture(
        saveEntrySteps(d, id, input, context, autofill == Autofill::refresh, std::move(applied)));
}

QFuture<VaultPersistence::Saved<EntryDetail>> VaultPersistence::attachCode(const QString& id,
                                                                           const QString& uri,
                                                                           QObject* context) {
    return toFuture(attachCodeSteps(d, id, uri, context));
}

QFuture<PersistResult> VaultPersistence::deleteEntry(const QString& id, QObject* context) {
    return toFuture(removeThenSave(d, bridge::deleteEntry(id), id, context));
}

QFuture<PersistResult> VaultPersistence::clearPasskey(const QString& id, QObject* context) {
    return toFuture(removeThenSave(d, bridge::clearPasskey(id), id, context));
}

QFuture<VaultPersistence::Saved<PasskeyCreated>> VaultPersistence::registerPasskey(
    const QString& origin, const QString& rpId, const QString& userName,
    const QByteArray& userHandle, const QString& title, QObject* context) {
    return toFuture(changeThenSave(
        d, bridge::passkeyRegister(origin, rpId, userName, userHandle, title), context, true));
}

QFuture<VaultPersistence::Saved<VaultGroup>> VaultPersistence::createGroupPath(
    const QStringList& path, QObject* context) {
    return toFuture(changeThenSave(d, bridge::createGroupPath(path), context, false));
}

QFuture<VaultPersistence::Saved<QString>> VaultPersistence::addEntryInGroup(const QString& group,
                                                                            const EntryInput& input,
                                                                            QObject* context) {
    return toFuture(changeThenSave(d, bridge::addEntryInGroup(group, input), context, true));
}

QFuture<VaultPersistence::Saved<QString>> VaultPersistence::mergeDuplicates(
    const QStringList& ids, const MergeSelection& selection, QObject* context) {
    return toFuture(changeThenSave(d, bridge::mergeDuplicates(ids, selection), context, true));
}

QFuture<VaultPersistence::Saved<ImportMergeSummary>> VaultPersistence::mergeImport(
    const QByteArray& bytes, QObject* context) {
    return toFuture(changeThenSave(d, bridge::mergeImport(bytes), context, false));
}

QFuture<VaultPersistence::Saved<ImportMergeSummary>> VaultPersistence::mergeImportKdbx(
    const QByteArray& bytes, const std::optional<QByteArray>& keyfile, const QString& password,
    const QString& sourceLabel, QObject* context) {
    return toFuture(changeThenSave(
        d, bridge::mergeImportKdbx(bytes, keyfile, password, sourceLabel), context, false));
}

}  // namespace tessarn::app
