#pragma once
#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/password_check.h"
#include "bridge/records.h"
#include "platform/autofill_provider.h"
#include "services/remote_source.h"
#include "services/vault_store.h"

namespace tessarn::app {

class Clock;
class SecureStorage;

// Why a push to the remote source failed; the root shows the matching toast.
enum class PushFailure {
    sessionExpired,     // the cloud sign-in expired
    missingInOneDrive,  // RemoteUnavailable from a OneDrive source
    missingFile,        // RemoteUnavailable from any other source
    notWritable,        // the linked file may not be written (read-only file or disk, no right)
    noSpace,            // the disk of the linked file is full
    other,              // anything else: the change waits for the next unlock
};

// What a pull that failed met; the list shows the matching banner.
enum class PullFailure {
    linkedNeedsKey,     // another device re-keyed the linked file: its key is needed
    sessionExpired,     // the cloud sign-in expired
    missingInOneDrive,  // the vault file is gone from OneDrive
    missingFile,        // the linked file is missing or was moved
    other,              // anything else
};

// What one save did. A caller shows its own success message only when `pushFailed()` is false;
// otherwise the engine has reported `failure` (pushFailed signal) while the caller was alive.
struct PersistResult {
    enum class Status {
        savedLocally,  // no remote source: the local copy holds the change
        synced,        // written to the local copy and pushed to the remote source
        pending,       // written to the local copy; the push failed and is still pending
    };
    Status status = Status::savedLocally;
    std::optional<PushFailure> failure;  // pending only
    std::exception_ptr pushError;        // pending only: what the push raised

    bool pushFailed() const { return status == Status::pending; }
};

// The one place where the open vault is written to disk and reconciled with the linked vault
// file. persist, pullMerge, mergeAndPersist and changeMasterPassword run one at a time in call
// order (a serial chain); a failed operation never holds up the next. UI thread only. The
// application's services own the screens' one (AppServices); tests build their own with their
// parts.
//
// Session fence: every step re-checks, after each wait, that the session it started in is still
// the current one, so that bytes of a vault that has been locked or replaced never reach the
// files of the next one. The vault session (VaultSession) locks through lockVault() and calls
// sessionStarting() before an unlock reads any file or opens a vault; sessionLocked() reports a
// lock made elsewhere.
// After lockVault() only the lock itself writes the local copy (the vault's last state); after
// sessionLocked() an operation still finishes writing the local copy and the pending mark, but
// it neither merges nor pushes; after sessionStarting() it writes nothing. Reads and writes of
// the remote source give up after a bounded time.
class VaultPersistence final : public QObject {
    Q_OBJECT
public:
    // The core functions the engine calls (the app's bridge bindings by default).
    struct Core {
        std::function<QFuture<QByteArray>()> saveVault;
        std::function<QFuture<MergeSummary>(const std::optional<QByteArray>& ancestor,
                                            const QByteArray& remote)>
            mergeWithRemote;
        std::function<QFuture<void>(const QString& current, const QString& newPassword)>
            changeMasterPassword;
        std::function<QFuture<void>(const QString& password)> addEarlierPassword;
        std::function<QFuture<void>(const QString& current,
                                    const std::optional<QString>& newPassword,
                                    const std::optional<QByteArray>& newKeyFile)>
            changeMasterKey;
        std::function<QFuture<void>()> lockVault;
        // Whether vault file bytes are a copy of the open vault (a conflict copy before it is
        // merged); none: the bridge's check.
        std::function<QFuture<bridge::CopyCheck>(const QByteArray& bytes)> checkCopy;
    };
    // Which remote source is active (the services' RemoteRegistry in the application).
    struct Registry {
        std::function<QFuture<std::shared_ptr<RemoteSource>>()> active;
        std::function<QFuture<std::optional<RemoteKind>>()> activeKind;
    };
    struct Parts {
        Core core;
        Registry registry;
        // Where the local store lives (none: the store cannot be opened).
        std::shared_ptr<FolderProvider> folders;
        // Opens the local store; openVaultStore in `folders` when not given.
        std::function<QFuture<VaultStore>()> openStore;
        std::shared_ptr<Clock> clock;  // for the last-sync time; none: default
        // Where the passwords of before a master-password change are kept.
        std::shared_ptr<SecureStorage> keychain;
        // Reads and writes of the remote source give up after this long (a share that hangs
        // is offline: the change stays pending).
        std::chrono::milliseconds remoteTimeout{30000};
        // The system AutoFill provider a save refreshes; a new one when not given.
        std::shared_ptr<AutofillProvider> autofill;
    };
    // The bridge as the core; no registry and no keychain (the services fill them in).
    static Parts defaultParts();

    explicit VaultPersistence(Parts parts = defaultParts(), QObject* parent = nullptr);
    ~VaultPersistence() override;

    // The local store this engine writes.
    QFuture<VaultStore> openStore() const;
    // The AutoFill provider of this engine's vault.
    AutofillProvider& autofill() const;

    // Saves the open vault, writes the local copy and, with a remote source, marks the push
    // pending and pushes with a three-way merge when the remote moved on since the ancestor.
    // Fails when the vault cannot be saved or the local copy cannot be written (nothing was
    // pushed). A failed push fails nothing: the local copy and the pending mark keep the change,
    // pushFailed is emitted (unless `context` was given and is gone) and the result says so too.
    QFuture<PersistResult> persist(QObject* context = nullptr);

    // Merges the remote (or `remoteOverride`) into the open vault and writes the local copy; the
    // summary, or none when there is neither an override nor a source. A pending push is
    // completed with the merged bytes. Bytes given as override are not known to be the remote's:
    // with a source, the merged result is pushed (merging with the remote as persist does) and
    // the override never becomes the ancestor. When the remote moved on and the merge kept
    // something it lacks (an entry it dropped without recording a deletion), that is pushed
    // back too. Errors propagate; a push that fails leaves the pending mark. A linked file
    // that still holds the ancestor's bytes, with nothing pending, is not merged at all: the
    // summary counts nothing and carries no bytes, and only the synchronisation time is written.
    // A pull of the source then merges the conflict copies beside the linked file (see
    // conflictCopyMerged); their counts are added to the summary.
    QFuture<std::optional<MergeSummary>> pullMerge(
        std::optional<QByteArray> remoteOverride = std::nullopt);

    // Merges another copy of the vault (AutoFill's) with its own ancestor into the open vault,
    // then saves and pushes the result like persist, in one step of the chain, whatever the
    // merge counted. Fails like persist, and with the merge's error.
    struct Reconciled {
        MergeSummary summary;
        PersistResult persisted;
    };
    QFuture<Reconciled> mergeAndPersist(std::optional<QByteArray> ancestor, QByteArray remote,
                                        QObject* context = nullptr);

    // Changes the master password of the open vault (fails, changing nothing, when `current` is
    // wrong), then saves and pushes like persist. With a remote source, `current` is kept in the
    // keychain (never in a file) until the linked file and the ancestor are written with the new
    // password: until then, across locks and launches, merges open them with it.
    QFuture<PersistResult> changeMasterPassword(const QString& current, const QString& newPassword,
                                                QObject* context = nullptr);
    // The same with the key file: the new master key is the new password (none: no password)
    // and the new key file's content (none: no key file).
    QFuture<PersistResult> changeMasterKey(const QString& current,
                                           const std::optional<QString>& newPassword,
                                           const std::optional<QByteArray>& newKeyFile,
                                           QObject* context = nullptr);
    // The keychain item: a JSON array of the master passwords of before a change that the linked
    // file or the ancestor may still be encrypted with.
    static inline const QString earlierPasswordsKey =
        QStringLiteral("tessarn.earlier_master_passwords");

    // Changes that save in one call: the core applies the change, then the vault is saved and
    // pushed like persist (`context` as there); with `refreshAutofill`, AutoFill then gets the
    // saved copy. When the core holds the change but the save failed, the future fails with
    // UnsavedChange (its cause is the save's error); asking the same change again then only
    // saves, so a retry neither adds the entry twice nor records the edit twice.
    template <class T>
    struct Saved {
        T value;
        PersistResult persisted;
    };
    enum class Autofill { keep, refresh };
    // Adds the entry (`id` empty) or updates it; the entry's id. `applied` runs once the core
    // holds the change, before the save.
    QFuture<Saved<QString>> saveEntry(const QString& id, const EntryInput& input,
                                      QObject* context = nullptr,
                                      Autofill autofill = Autofill::keep,
                                      std::function<void()> applied = {});
    // Puts the one-time code `uri` on the entry, keeping its other fields; the entry as it was.
    QFuture<Saved<EntryDetail>> attachCode(const QString& id, const QString& uri,
                                           QObject* context = nullptr);
    QFuture<PersistResult> deleteEntry(const QString& id, QObject* context = nullptr);
    QFuture<PersistResult> clearPasskey(const QString& id, QObject* context = nullptr);
    // Registers a passkey for a browser's page (the core puts it on the site's login, keeping the
    // login's earlier version, or on a new entry), then saves like saveEntry; AutoFill gets the
    // saved copy.
    QFuture<Saved<PasskeyCreated>> registerPasskey(const QString& origin, const QString& rpId,
                                                   const QString& userName,
                                                   const QByteArray& userHandle,
                                                   const QString& title,
                                                   QObject* context = nullptr);
    // The group at `path` under the root, made where missing (a browser filing a login), then
    // saved like saveEntry; the group.
    QFuture<Saved<VaultGroup>> createGroupPath(const QStringList& path, QObject* context = nullptr);
    // A new entry in `group`, then saved like saveEntry; its id. AutoFill gets the saved copy.
    QFuture<Saved<QString>> addEntryInGroup(const QString& group, const EntryInput& input,
                                            QObject* context = nullptr);
    // The merged entry's id; AutoFill gets the saved copy.
    QFuture<Saved<QString>> mergeDuplicates(const QStringList& ids, const MergeSelection& selection,
                                            QObject* context = nullptr);
    QFuture<Saved<ImportMergeSummary>> mergeImport(const QByteArray& bytes,
                                                   QObject* context = nullptr);
    QFuture<Saved<ImportMergeSummary>> mergeImportKdbx(const QByteArray& bytes,
                                                       const std::optional<QByteArray>& keyfile,
                                                       const QString& password,
                                                       const QString& sourceLabel,
                                                       QObject* context = nullptr);

    // What kind of failure `failure` (of pullMerge) is. Never fails.
    QFuture<PullFailure> pullFailureOf(std::exception_ptr failure) const;

    // Finishes a push that failed earlier; true when nothing is left pending. Never fails.
    QFuture<bool> retryPendingPush();

    // Completes once every operation queued so far has finished.
    QFuture<void> whenIdle() const;

    // Locks the vault: when saves are still queued or running, first writes the vault's last
    // state to the local copy (pending when a source is linked), so that every save accepted
    // before the lock reaches it; never waits for the linked file. Saves still queued then
    // report that (they no longer need the core). Locks even when that write fails, then fails
    // with its error. Includes sessionLocked().
    QFuture<void> lockVault();

    void sessionLocked();
    void sessionStarting();

    // The vault just opened or made becomes the saved one (the session calls these once it
    // started). With `replacing`, the former vault's pending mark and ancestor go first; the
    // bytes become the local copy, and the ancestor with `asAncestor`.
    QFuture<void> adoptLocalCopy(VaultStore store, QByteArray bytes, bool replacing,
                                 bool asAncestor);
    // Removes the local copy, the ancestor and the pending mark.
    QFuture<void> wipeLocalStore(VaultStore store);

    // _sameBytes: false when `b` is none or the lengths differ, else whether every byte is equal.
    static bool sameBytes(const QByteArray& a, const std::optional<QByteArray>& b);

    struct Impl;

signals:
    // A save kept its change as a pending push; emitted only while the session that saved is
    // current and the screen that asked (if any) is still there.
    void pushFailed(tessarn::app::PushFailure failure);
    // A conflict copy of the vault was merged, the result pushed, and the copy moved into
    // ".tessarn-merged" beside it; `tool` names the file-sync tool that made it.
    void conflictCopyMerged(const QString& tool, const QString& fileName);
    // A file named as a conflict copy is not a copy of this vault (it does not open with its
    // key, or it is another vault): left alone; said once per session.
    void conflictCopyRefused(const QString& fileName);
    // The session the engine worked for is over (locked, or another vault is being opened).
    void sessionEnded();

private:
    std::shared_ptr<Impl> d;
};

}  // namespace tessarn::app
