#include "services/sync/vault_session.h"

#include <QDebug>
#include <QFileInfo>

#include "bridge/api.h"
#include "bridge/errors.h"
#include "l10n/app_localizations.h"
#include "platform/autofill_provider.h"
#include "services/async.h"
#include "services/biometric_auth.h"
#include "services/entry_draft_cache.h"
#include "services/logging.h"
#include "services/service_error.h"
#include "services/sync/sync_status.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"

namespace tessarn::app {

namespace {

ServiceError unreadableVault() {
    return ServiceError::known(ServiceError::Reason::UnreadableWithoutCache);
}

// The local copy: it must exist here (a missing one is the unreadable-vault failure).
QCoro::Task<QByteArray> readLocalCopy(VaultStore store) {
    const auto reading = store.readCache();
    const std::optional<QByteArray> bytes = co_await reading;
    if (!bytes) throw unreadableVault();
    co_return *bytes;
}

QCoro::Task<VaultSession::Saved> savedSteps(const VaultPersistence* engine) {
    const auto opening = engine->openStore();
    const VaultStore store = co_await opening;
    const auto pendingF = store.hasPendingPush();
    const bool pending = co_await pendingF;
    co_return VaultSession::Saved{store, pending, QFileInfo::exists(store.cacheFile()),
                                  store.cacheFile()};
}

QCoro::Task<bool> pendingPushSteps(const VaultPersistence* engine) {
    const auto opening = engine->openStore();
    const VaultStore store = co_await opening;
    const auto checking = store.hasPendingPush();
    co_return co_await checking;
}

QCoro::Task<std::optional<QDateTime>> lastSyncedSteps(const VaultPersistence* engine) {
    const auto opening = engine->openStore();
    const VaultStore store = co_await opening;
    const auto reading = SyncStatus(store.dir()).lastSyncedAt();
    co_return co_await reading;
}

QCoro::Task<VaultSession::Risk> riskSteps(VaultBookmark bookmark, VaultSession::Saved saved) {
    if (!saved.localExists) co_return VaultSession::Risk::none;
    if (saved.pending) co_return VaultSession::Risk::pendingChanges;
    // A linked file that cannot be reached now backs nothing up either.
    const auto reading = bookmark.linkedPath();
    const std::optional<QString> linked = co_await reading;
    const bool backed = linked && QFileInfo(*linked).isFile();
    co_return backed ? VaultSession::Risk::none : VaultSession::Risk::onlyCopy;
}

// An unlock the user cancelled: what the core says when it stopped the key derivation.
CoreException unlockCancelled() {
    return CoreException(QStringLiteral("key derivation cancelled"), ErrorCode::Cancelled);
}

// Opens `bytes` unless the unlock was cancelled; a cancel that comes after the core opened them
// locks the vault again, so a cancelled unlock always ends locked.
QCoro::Task<void> openUnlessCancelled(std::shared_ptr<bool> cancelled, QByteArray bytes,
                                      QString name, QString password,
                                      std::optional<QByteArray> keyFile) {
    if (*cancelled) throw unlockCancelled();
    const auto openingVault = bridge::openVault(bytes, name, password, keyFile);
    co_await openingVault;
    if (*cancelled) {
        const auto locking = bridge::lockVault();
        co_await locking;
        throw unlockCancelled();
    }
}

// Whose bytes the vault just opened or made is: the saved vault's, a picked file's (linked from
// now on) or a fresh vault's (linked to nothing).
enum class Origin { saved, picked, fresh };

// The vault just opened or made becomes the saved one. When it replaces the former vault, what
// belonged to that goes first (biometric unlock, AutoFill, drafts, the pending mark, the
// ancestor). Its bytes become the local copy, and the ancestor when they are the linked file's
// (`linkedBytes`) and nothing is pending; a picked file becomes the linked one, a fresh vault has
// none. Bytes that are not the linked file's never become the ancestor: a file linked later would
// be merged against them, and what it lacks of them would read as deleted there.
QCoro::Task<void> takeOver(VaultPersistence* engine, BiometricAuth biometrics,
                           RemoteRegistry registry, std::shared_ptr<EntryDraftCache> drafts,
                           VaultStore store, QByteArray bytes, Origin origin, bool pending,
                           bool linkedBytes, std::optional<VaultSession::Adoption> adoption) {
    const bool replacing = origin != Origin::saved;
    if (replacing) {
        const auto disabling = biometrics.disable();
        co_await disabling;
        const auto autofillOff = engine->autofill().disable();
        co_await autofillOff;
        drafts->clearAll();
        pending = false;
    }
    if (origin == Origin::fresh) {
        const auto detaching = registry.detach();
        co_await detaching;
        const auto forgetting = registry.bookmark().forget();
        co_await forgetting;
    }
    const auto writing = engine->adoptLocalCopy(store, bytes, replacing, linkedBytes && !pending);
    co_await writing;
    if (origin != Origin::picked || !adoption) co_return;
    if (adoption->link) {
        const auto committing =
            registry.bookmark().commit(adoption->link->first, adoption->link->second);
        co_await committing;
    }
    const auto kindF = registry.activeKind();
    const std::optional<RemoteKind> activeKind = co_await kindF;
    if (activeKind == RemoteKind::oneDrive && adoption->source->kind() != RemoteKind::oneDrive) {
        OneDriveAuth auth(registry.storage());
        const auto disconnecting = auth.disconnect();
        co_await disconnecting;
    }
    const auto activating = registry.setActive(adoption->source);
    co_await activating;
}

// The drafts a lock sealed come back when this session is the same vault under the same
// password; any other vault or password cannot open them, and they are dropped.
QCoro::Task<void> openSealedDrafts(std::shared_ptr<EntryDraftCache> drafts) {
    if (!drafts->sealed()) co_return;
    const QByteArray sealed = drafts->sealedBytes();
    if (sealed.isEmpty()) {
        drafts->clearAll();
        co_return;
    }
    try {
        const auto opening = bridge::openDrafts(sealed);
        QByteArray plain = co_await opening;
        if (plain.isEmpty()) {
            drafts->clearAll();
        } else {
            drafts->restore(plain);
            plain.fill('\0');
        }
    } catch (...) {
        // Drafts that do not open are dropped; the unlock itself goes on.
        logSwallowedError(lcSync(), "opening the drafts kept over the lock",
                          std::current_exception());
        drafts->clearAll();
    }
}

QCoro::Task<VaultSession::Opened> unlockSteps(VaultPersistence* engine, BiometricAuth biometrics,
                                              RemoteRegistry registry,
                                              std::shared_ptr<EntryDraftCache> drafts,
                                              VaultSession::Saved saved,
                                              VaultSession::Unlock request,
                                              std::shared_ptr<bool> cancelled) {
    const VaultStore store = saved.store;
    const auto activeF = registry.active();
    const std::shared_ptr<RemoteSource> active = co_await activeF;
    const UnlockSource source = request.picked                       ? UnlockSource::pickedBytes
                                : saved.pending && saved.localExists ? UnlockSource::localCache
                                : active                             ? UnlockSource::bookmark
                                                                     : UnlockSource::localCache;
    // From here on the files may belong to the vault being opened.
    engine->sessionStarting();
    QByteArray bytes;
    VaultSession::Opened opened;
    if (source == UnlockSource::pickedBytes) {
        bytes = *request.picked;
    } else if (source == UnlockSource::localCache) {
        auto reading = readLocalCopy(store);
        bytes = co_await reading;
    } else {
        std::optional<QByteArray> remote;
        try {
            const auto reading = active->read();
            remote = (co_await reading).bytes;
        } catch (const ServiceError& e) {
            if (request.sessionExpired && e.kind() == ServiceError::Kind::RemoteSessionExpired)
                request.sessionExpired();
        } catch (...) {
            // Unreadable: the local copy opens instead (offline), below.
            logSwallowedError(lcSync(), "reading the linked vault file at unlock",
                              std::current_exception());
        }
        if (!remote) {
            if (!saved.localExists) throw unreadableVault();
            auto reading = readLocalCopy(store);
            bytes = co_await reading;
            opened.offline = true;
        } else {
            bytes = *remote;
        }
    }
    auto openingVault =
        openUnlessCancelled(cancelled, bytes, request.name, request.password, request.keyFile);
    co_await openingVault;
    const bool adopting = request.adoption.has_value();
    // An adopted source's bytes are its own; a saved vault's only when read from its linked file.
    const bool linkedBytes = adopting || (source == UnlockSource::bookmark && !opened.offline);
    auto taking = takeOver(engine, biometrics, registry, drafts, store, bytes,
                           adopting ? Origin::picked : Origin::saved, saved.pending, linkedBytes,
                           std::move(request.adoption));
    co_await taking;
    auto restoring = openSealedDrafts(drafts);
    co_await restoring;
    if (saved.pending && !adopting) {
        const auto retrying = engine->retryPendingPush();
        opened.synced = co_await retrying;
    }
    co_return opened;
}

QCoro::Task<VaultSession::Opened> unlockSavedSteps(VaultPersistence* engine,
                                                   std::shared_ptr<EntryDraftCache> drafts,
                                                   QString name, QString password,
                                                   std::optional<QByteArray> keyFile,
                                                   std::shared_ptr<bool> cancelled) {
    auto looking = savedSteps(engine);
    const VaultSession::Saved saved = co_await looking;
    engine->sessionStarting();
    // Always the saved vault's local copy: the stored password belongs to it.
    auto reading = readLocalCopy(saved.store);
    const QByteArray bytes = co_await reading;
    auto openingVault = openUnlessCancelled(cancelled, bytes, name, password, keyFile);
    co_await openingVault;
    auto restoring = openSealedDrafts(drafts);
    co_await restoring;
    VaultSession::Opened opened;
    if (saved.pending) {
        const auto retrying = engine->retryPendingPush();
        opened.synced = co_await retrying;
    }
    co_return opened;
}

// A new vault in place of the saved one: an empty one, or one made of `exportBytes` (its
// summary).
QCoro::Task<std::optional<ImportSummary>> freshSteps(
    VaultPersistence* engine, BiometricAuth biometrics, RemoteRegistry registry,
    std::shared_ptr<EntryDraftCache> drafts, VaultStore store, QString name, QString password,
    std::optional<QByteArray> exportBytes, std::optional<QByteArray> keyFile) {
    const auto loading = CloudConfig::load();
    co_await loading;
    engine->sessionStarting();
    std::optional<ImportSummary> summary;
    QByteArray bytes;
    if (exportBytes) {
        const auto importing = bridge::importExport(*exportBytes, name, password);
        summary = co_await importing;
        const auto saving = bridge::saveVault();
        bytes = co_await saving;
    } else {
        const auto creating = bridge::createVault(name, password, keyFile);
        bytes = co_await creating;
    }
    auto taking = takeOver(engine, biometrics, registry, drafts, store, bytes, Origin::fresh, false,
                           false, std::nullopt);
    co_await taking;
    co_return summary;
}

QCoro::Task<void> forgetSteps(VaultPersistence* engine, BiometricAuth biometrics,
                              RemoteRegistry registry, std::shared_ptr<EntryDraftCache> drafts) {
    qCDebug(lcSync).noquote() << "forget: wiping local store";
    try {
        const auto opening = engine->openStore();
        const VaultStore store = co_await opening;
        const auto wiping = engine->wipeLocalStore(store);
        co_await wiping;
    } catch (...) {
        // Forgetting goes on: the keychain items and the link must go even when the files stay.
        logSwallowedError(lcSync(), "wiping the local copy while forgetting",
                          std::current_exception());
    }
    qCDebug(lcSync).noquote() << "forget: clearing in-memory drafts";
    drafts->clearAll();
    qCDebug(lcSync).noquote() << "forget: disabling biometric";
    const auto disabling = biometrics.disable();
    co_await disabling;
    qCDebug(lcSync).noquote() << "forget: disabling autofill";
    const auto autofillOff = engine->autofill().disable();
    co_await autofillOff;
    qCDebug(lcSync).noquote() << "forget: clearing source registry";
    const auto clearingRegistry = registry.clear();
    co_await clearingRegistry;
    qCDebug(lcSync).noquote() << "forget: forgetting bookmark";
    const auto forgetting = registry.bookmark().forget();
    co_await forgetting;
    qCDebug(lcSync).noquote() << "forget: done";
}

// Merges the linked file's bytes in and saves: a failed merge is the caller's to show (the vault
// is saved all the same).
// A screen that asked (`context`) and went away meanwhile gets no save on its behalf.
QCoro::Task<VaultSession::LinkMerge> mergeLinked(VaultPersistence* engine, QByteArray bytes,
                                                 QPointer<QObject> context) {
    VaultSession::LinkMerge merged;
    try {
        const auto pulling = engine->pullMerge(std::move(bytes));
        merged.summary = co_await pulling;
    } catch (...) {
        merged.failure = std::current_exception();
    }
    if (!context) co_return merged;
    const auto saving = engine->persist(context);
    co_await saving;
    co_return merged;
}

QCoro::Task<VaultSession::LinkMerge> linkSteps(VaultPersistence* engine, RemoteRegistry registry,
                                               VaultBookmark::Linked picked,
                                               QPointer<QObject> context) {
    // An ancestor left from before (an earlier link) is no common past with this file:
    // whatever the file lacks of it would be taken as deleted there.
    const auto opening = engine->openStore();
    const VaultStore store = co_await opening;
    const auto forgetting = store.deleteAncestor();
    co_await forgetting;
    const auto linking = registry.setActive(registry.filesSource(picked.name));
    co_await linking;
    auto merging = mergeLinked(engine, picked.bytes, context);
    co_return co_await merging;
}

QCoro::Task<VaultSession::Relinked> relinkSteps(VaultPersistence* engine, RemoteRegistry registry,
                                                VaultBookmark::Picked picked,
                                                QPointer<QObject> context) {
    VaultSession::Relinked relinked;
    // Only this vault's own file may be linked: another vault (or this one under a password
    // never used here) would be merged into it, or leave the change pending for good.
    const auto checking = bridge::checkCopyOfOpenVault(picked.bytes);
    relinked.check = co_await checking;
    if (relinked.check != bridge::CopyCheck::sameVault) co_return relinked;
    const auto committing = registry.bookmark().commit(picked.bookmark, picked.name);
    co_await committing;
    const auto linking = registry.setActive(registry.filesSource(picked.name));
    co_await linking;
    auto merging = mergeLinked(engine, picked.bytes, context);
    relinked.merge = co_await merging;
    co_return relinked;
}

QCoro::Task<QByteArray> localCopySteps(const VaultPersistence* engine) {
    const auto opening = engine->openStore();
    const VaultStore store = co_await opening;
    auto reading = readLocalCopy(store);
    co_return co_await reading;
}

}  // namespace

VaultSession::VaultSession(VaultPersistence& engine, const BiometricAuth& biometrics,
                           const RemoteRegistry& registry, std::shared_ptr<EntryDraftCache> drafts,
                           QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_biometrics(biometrics),
      m_registry(registry),
      m_drafts(std::move(drafts)) {}

QFuture<VaultSession::Saved> VaultSession::saved() const { return toFuture(savedSteps(&m_engine)); }

QFuture<VaultSession::Opened> VaultSession::unlock(Saved saved, Unlock request) {
    m_unlockCancelled = std::make_shared<bool>(false);
    return toFuture(unlockSteps(&m_engine, m_biometrics, m_registry, m_drafts, std::move(saved),
                                std::move(request), m_unlockCancelled));
}

QFuture<VaultSession::Opened> VaultSession::unlockSaved(QString name, QString password,
                                                        std::optional<QByteArray> keyFile) {
    m_unlockCancelled = std::make_shared<bool>(false);
    return toFuture(unlockSavedSteps(&m_engine, m_drafts, std::move(name), std::move(password),
                                     std::move(keyFile), m_unlockCancelled));
}

void VaultSession::cancelUnlock() {
    if (!m_unlockCancelled || *m_unlockCancelled) return;
    *m_unlockCancelled = true;
    // The open asked for before this call stops; its failure ends the unlock.
    static_cast<void>(bridge::cancelOpen());
}

QFuture<bool> VaultSession::pendingPush() const { return toFuture(pendingPushSteps(&m_engine)); }

QFuture<std::optional<QDateTime>> VaultSession::lastSyncedAt() const {
    return toFuture(lastSyncedSteps(&m_engine));
}

QFuture<VaultSession::Risk> VaultSession::savedVaultRisk(const Saved& saved) const {
    return toFuture(riskSteps(m_registry.bookmark(), saved));
}

QFuture<void> VaultSession::create(const Saved& saved, QString name, QString password,
                                   std::optional<QByteArray> keyFile) {
    return toFuture(freshSteps(&m_engine, m_biometrics, m_registry, m_drafts, saved.store,
                               std::move(name), std::move(password), std::nullopt,
                               std::move(keyFile)))
        .then([](const std::optional<ImportSummary>&) {});
}

QFuture<ImportSummary> VaultSession::importExport(const Saved& saved, QByteArray exportBytes,
                                                  QString name, QString password) {
    return toFuture(freshSteps(&m_engine, m_biometrics, m_registry, m_drafts, saved.store,
                               std::move(name), std::move(password), std::move(exportBytes),
                               std::nullopt))
        .then([](const std::optional<ImportSummary>& summary) { return *summary; });
}

QFuture<void> VaultSession::forget() {
    return toFuture(forgetSteps(&m_engine, m_biometrics, m_registry, m_drafts));
}

QFuture<void> VaultSession::lock() { return m_engine.lockVault(); }

QFuture<QByteArray> VaultSession::localCopy() const { return toFuture(localCopySteps(&m_engine)); }

QFuture<VaultSession::LinkMerge> VaultSession::link(VaultBookmark::Linked picked,
                                                    QObject* context) {
    return toFuture(linkSteps(&m_engine, m_registry, std::move(picked), context));
}

QFuture<VaultSession::Relinked> VaultSession::relink(VaultBookmark::Picked picked,
                                                     QObject* context) {
    return toFuture(relinkSteps(&m_engine, m_registry, std::move(picked), context));
}

QFuture<void> VaultSession::exportCopy(const QString& target, const QByteArray& bytes) const {
    return VaultExport::write(m_engine.openStore(), m_registry.bookmark(), target, bytes);
}

}  // namespace tessarn::app
