#pragma once
#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/records.h"
#include "services/remote_source.h"

namespace tessarn::app {

// Why a push to the remote source failed, as the user is told.
enum class PushFailure {
    sessionExpired,     // the cloud sign-in expired
    missingInOneDrive,  // RemoteUnavailable from a OneDrive source
    missingFile,        // RemoteUnavailable from any other source
    other,              // anything else: the change waits for the next unlock
};

// The toast for a failed push, in English or Spanish.
QString pushFailureText(PushFailure failure, bool spanish);

// What one save did. A caller shows its own success message only when `pushFailed()` is false;
// otherwise `message` (already shown as a toast while the caller was alive) says what happened.
struct PersistResult {
    enum class Status {
        savedLocally,  // no remote source: the local copy holds the change
        synced,        // written to the local copy and pushed to the remote source
        pending,       // written to the local copy; the push failed and is still pending
    };
    Status status = Status::savedLocally;
    std::optional<PushFailure> failure;  // pending only
    QString message;                     // pending only: the toast text
    std::exception_ptr pushError;        // pending only: what the push raised

    bool pushFailed() const { return status == Status::pending; }
};

// The one place where the open vault is written to disk and reconciled with the linked vault
// file. persist, pullMerge and mergeAndPersist run one at a time in call order (a serial chain);
// a failed operation never holds up the next. UI thread only.
//
// Session fence: every step re-checks, after each wait, that the session it started in is still
// the current one, so that bytes of a vault that has been locked or replaced never reach the
// files of the next one. Screens report the two events: sessionLocked() right after lock_vault,
// sessionStarting() before an unlock reads any file or opens a vault. After a lock, an operation
// still finishes writing the local copy and the pending mark (the bytes it holds are this
// vault's latest), but it neither merges nor pushes; after sessionStarting() it writes nothing.
class VaultPersistence {
public:
    // Saves the open vault (function 20), writes the local copy and, with a remote source,
    // marks the push pending and pushes with a three-way merge (function 17) when the remote
    // moved on since the ancestor. Fails when the vault cannot be saved or the local copy
    // cannot be written (nothing was pushed). A failed push fails nothing: the local copy and
    // the pending mark keep the change, a toast says what happened (unless `context` was given
    // and is gone) and the result says so too.
    static QFuture<PersistResult> persist(QObject* context = nullptr);

    // Merges the remote (or `remoteOverride`) into the open vault and writes the local copy; the
    // summary, or none when there is neither an override nor a source. A pending push is
    // completed with the merged bytes. Bytes given as override are not known to be the remote's:
    // with a source, the merged result is pushed (merging with the remote as persist does) and
    // the override never becomes the ancestor. When the remote moved on and the merge kept
    // something it lacks (an entry it dropped without recording a deletion), that is pushed
    // back too. Errors propagate; a push that fails leaves the pending mark.
    static QFuture<std::optional<MergeSummary>> pullMerge(
        std::optional<QByteArray> remoteOverride = std::nullopt);

    // Merges another copy of the vault (AutoFill's) with its own ancestor into the open vault,
    // then saves and pushes the result like persist, in one step of the chain, whatever the
    // merge counted. Fails like persist, and with the merge's error.
    struct Reconciled {
        MergeSummary summary;
        PersistResult persisted;
    };
    static QFuture<Reconciled> mergeAndPersist(std::optional<QByteArray> ancestor,
                                               QByteArray remote, QObject* context = nullptr);

    // Changes the master password of the open vault (fails, changing nothing, when `current` is
    // wrong), then saves and pushes like persist. With a remote source, `current` is kept in the
    // keychain (never in a file) until the linked file and the ancestor are written with the new
    // password: until then, across locks and launches, merges open them with it.
    static QFuture<PersistResult> changeMasterPassword(const QString& current,
                                                       const QString& newPassword,
                                                       QObject* context = nullptr);
    // The keychain item: a JSON array of the master passwords of before a change that the linked
    // file or the ancestor may still be encrypted with.
    static inline const QString earlierPasswordsKey =
        QStringLiteral("tessarn.earlier_master_passwords");

    // Finishes a push that failed earlier; true when nothing is left pending. Never fails.
    static QFuture<bool> retryPendingPush();

    // Completes once every operation queued so far has finished (lock flows wait for it).
    static QFuture<void> whenIdle();

    static void sessionLocked();
    static void sessionStarting();

    // Where push-failure toasts go (the pill toast unless replaced; none restores it).
    using ToastSink = std::function<void(const QString&)>;
    static void setToastSink(ToastSink sink);
    // How the active source is found (RemoteRegistry::active unless replaced; none restores it).
    using SourceLookup = std::function<QFuture<std::shared_ptr<RemoteSource>>()>;
    static void setSourceLookup(SourceLookup lookup);
    // Whether toasts use the Spanish texts (by default: the current localisation).
    static void setSpanish(std::optional<bool> spanish);

    // _sameBytes: false when `b` is none or the lengths differ, else whether every byte is equal.
    static bool sameBytes(const QByteArray& a, const std::optional<QByteArray>& b);
};

}  // namespace tessarn::app
