#include "unlock_controller.h"

#include <QFileInfo>
#include <QPointer>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/vault_file_link.h"
#include "services/async.h"
#include "services/file_content_picker.h"
#include "services/file_io.h"
#include "services/key_files.h"
#include "services/logging.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "ui_core/navigation.h"
#include "ui_core/pill_toast.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

using namespace unlocktexts;

QFuture<bool> connectOneDriveVaultFlow() {
    return CloudConfig::load().then(
        [](const std::shared_ptr<const CloudConfig>&) { return false; });
}

UnlockController::UnlockController(QObject* parent) : QObject(parent), m_services(this) {
    // The name field starts with the default name in the current language.
    m_nameText = defaultVaultName();
}

UnlockController::~UnlockController() = default;

void UnlockController::announce(unsigned parts) {
    if (parts & StatusPart) emit statusChanged();
    if (parts & FormPart) emit formChanged();
    if (parts & KeyFilePart) emit keyFileChanged();
    if (parts & VaultPart) emit vaultChanged();
    if (parts & ImportPart) emit importChanged();
    if (parts & QuestionPart) emit questionChanged();
    if (parts & BiometricPart) emit biometricChanged();
    if (parts & SourcePart) emit sourceChanged();
    emit changed();
}

UnlockController::SavedVaultRisk UnlockController::toRisk(VaultSession::Risk risk) {
    switch (risk) {
        case VaultSession::Risk::none: return NoRisk;
        case VaultSession::Risk::pendingChanges: return PendingChanges;
        case VaultSession::Risk::onlyCopy: return OnlyCopy;
    }
    return OnlyCopy;
}

void UnlockController::setError(std::optional<QString> message) {
    m_error = std::move(message);
    m_notice.reset();
    announce(FormPart);
}

bool UnlockController::showCancelled(const std::exception_ptr& error) {
    if (coreErrorCode(error) != ErrorCode::Cancelled) return false;
    m_error.reset();
    m_notice = describeError(error);
    announce(FormPart);
    emit unlockCancelled();
    return true;
}

UnlockCancel::Run UnlockController::beginCancellable() {
    QPointer<UnlockController> self(this);
    return m_cancel.begin([self] {
        if (self) self->m_services->session().cancelUnlock();
    });
}

void UnlockController::run(QCoro::Task<void>&& task) { m_lastAction = toFuture(std::move(task)); }

void UnlockController::runGuarded(QCoro::Task<void> action, QString prefix) {
    run(runAction(this, std::move(action),
                  [this, prefix](const std::exception_ptr& error) { fail(error, prefix); }));
}

void UnlockController::runIdle(QCoro::Task<void> (UnlockController::*task)(), QString prefix) {
    // The check comes first: a coroutine runs up to its first wait as soon as it is called.
    if (busy()) return;
    runGuarded((this->*task)(), std::move(prefix));
}

Flight UnlockController::beginAction() {
    if (busy()) return {};
    m_error.reset();
    m_notice.reset();
    return m_busy.begin();
}

void UnlockController::fail(const std::exception_ptr& error, const QString& prefix) {
    setError(prefix + describeError(error));
}

void UnlockController::leave(bool openedOffline) {
    emit unlocked(openedOffline);
    m_services->navigation().notifyUnlocked(openedOffline);
}

void UnlockController::setAutoBiometric(bool value) {
    if (m_autoBiometric == value) return;
    m_autoBiometric = value;
    announce(StatusPart);
}

void UnlockController::setPassword(const QString& value) {
    if (m_password == value) return;
    m_password = value;
    announce(FormPart);
}

// Each mode, and each vault, starts with empty password fields: a password typed for one never
// becomes part of another's.
void UnlockController::clearPasswords() {
    m_password.clear();
    m_confirm.clear();
}

void UnlockController::setConfirm(const QString& value) {
    if (m_confirm == value) return;
    m_confirm = value;
    announce(FormPart);
}

void UnlockController::setVaultNameText(const QString& value) {
    if (m_nameText == value) return;
    m_nameText = value;
    announce(FormPart);
}

QString UnlockController::title() const {
    switch (m_mode) {
        case Create: return pick("Create new vault", "Crear nueva bóveda");
        case Import: return pick("Import to a new vault", "Importar a una nueva bóveda");
        case Unlock: break;
    }
    return m_vault.ref ? pick("Welcome back", "Bienvenido de nuevo")
                       : pick("Unlock your vault", "Desbloquea tu bóveda");
}

QString UnlockController::subtitle() const {
    switch (m_mode) {
        case Create:
            return pick("Pick a name and master password",
                        "Elige un nombre y una contraseña maestra");
        case Import:
            return pick("From a Bitwarden, CSV, or KeePass export",
                        "Desde una exportación de Bitwarden, CSV o KeePass");
        case Unlock: break;
    }
    if (showBiometricButton()) {
        return pick("Tap below to log in with ", "Toca abajo para iniciar sesión con ") +
               biometricLabel();
    }
    if (!m_vault.ref)
        return pick("Open a .kdbx file to unlock", "Abre un archivo .kdbx para desbloquear");
    const QString name = m_vault.name.value_or(pick("vault", "bóveda"));
    return pick("Unlock “", "Desbloquear “") + name + QStringLiteral("”");
}

// --- key file -----------------------------------------------------------------------------------

void UnlockController::preselectKeyFile(const QString& vault) {
    AppServices* services = m_services.find();
    m_keyFile.preselect(services ? &services->keyFiles() : nullptr, vault);
}

void UnlockController::rememberKeyFile(const QString& vault) {
    m_keyFile.remember(m_services->keyFiles(), vault);
}

void UnlockController::chooseKeyFile() {
    runIdle(&UnlockController::chooseKeyFileTask, unreadablePick());
}

void UnlockController::clearKeyFile() {
    if (busy() || !m_keyFile.has()) return;
    m_keyFile.clear();
    announce(KeyFilePart);
}

QCoro::Task<void> UnlockController::chooseKeyFileTask() {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    const auto picking = m_services->dialogs().pickKeyFile();
    const std::optional<PickedContent> picked = co_await guard(picking);
    if (!picked) co_return;
    if (picked->bytes.isEmpty()) {
        setError(keyFileUnreadable(picked->name, false));
        co_return;
    }
    m_keyFile.set(picked->pathOrName(), picked->bytes);
    announce(KeyFilePart);
}

void UnlockController::generateKeyFile() {
    runIdle(&UnlockController::generateKeyFileTask,
            pick("Could not write the key file: ", "No se pudo escribir el archivo de clave: "));
}

QCoro::Task<void> UnlockController::generateKeyFileTask() {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    QString base = m_nameText.trimmed();
    if (base.isEmpty()) base = defaultVaultName();
    const auto choosing = m_services->dialogs().askSavePath(
        pick("Save the new key file", "Guardar el nuevo archivo de clave"),
        base + QStringLiteral(".keyx"), {QStringLiteral("keyx")});
    const std::optional<QString> path = co_await guard(choosing);
    if (!path) co_return;
    const QByteArray content = tessarn::app::generateKeyFile();
    const QString target = *path;
    const auto writing =
        runFileWork([target, content] { fileio::writeFileAtomically(target, content); });
    co_await guard(writing);
    m_keyFile.set(target, content);
    announce(KeyFilePart);
}

void UnlockController::failUnlock(const std::exception_ptr& error) {
    if (showCancelled(error)) return;
    if (auto message = m_keyFile.unlockFailure(coreErrorCode(error))) {
        setError(*message);
    } else {
        fail(error);
    }
}

// --- start-up ---------------------------------------------------------------------------------

void UnlockController::start() {
    if (m_started) return;
    m_started = true;
    // A vault file that arrives while the screen is shown (or busy) is taken once it is idle.
    connect(VaultFileLink::pending(), &OtpauthPending::changed, this,
            &UnlockController::checkVaultFile, Qt::QueuedConnection);
    connect(this, &UnlockController::changed, this, &UnlockController::checkVaultFile,
            Qt::QueuedConnection);
    runGuarded(bootstrap());
}

QCoro::Task<void> UnlockController::bootstrap() {
    const ActionGuard guard(this);
    const BiometricAuth biometrics = m_services->biometrics();
    const auto savedF = m_services->session().saved();
    bool autoStart = false;
    try {
        const VaultSession::Saved saved = co_await guard(savedF);
        const bool localExists = saved.localExists;
        // Without a saved vault the keychain holds nothing this screen shows: the Secret
        // Service is not started (and does not say so on the terminal) until a vault needs it.
        // Otherwise the four lookups run at once and are awaited in order.
        std::shared_ptr<RemoteSource> active;
        RemoteRegistry::Status source;
        BiometricStatus bio;
        if (localExists) {
            const auto activeF = m_services->registry().active();
            const auto statusF = m_services->registry().status();
            const auto cloudF = CloudConfig::load();
            const auto biometricF = biometrics.status();
            active = co_await guard(activeF);
            source = co_await guard(statusF);
            co_await guard(cloudF);
            bio = co_await guard(biometricF);
        } else {
            // Whether a fingerprint reader is there (for the offer after a first unlock)
            // needs no keychain.
            const auto availableF = biometrics.isAvailable();
            bio.available = co_await guard(availableF);
            if (bio.available) {
                const auto kindF = biometrics.getKind();
                bio.kind = co_await guard(kindF);
            }
        }
        std::optional<QString> sourceName;
        if (auto* files = dynamic_cast<FilesRemoteSource*>(active.get()))
            sourceName = files->name();
        m_loading = false;
        m_vault.savedName = sourceName;
        if (localExists) {
            m_vault.savedCachePath = saved.cacheFile;
            m_vault.ref = saved.cacheFile;
            m_vault.name = sourceName.value_or(savedVaultName());
            preselectKeyFile(KeyFileMemory::savedVault);
        }
        m_source = SourceChoice{.kind = source.kind, .needsReconnect = source.needsReconnect};
        m_biometric.available = bio.available;
        m_biometric.enabled = bio.enabled;
        m_biometric.kind = bio.kind;
        announce(StatusPart | KeyFilePart | VaultPart | SourcePart | BiometricPart);
        autoStart = localExists && bio.enabled && m_autoBiometric;
    } catch (const ServiceError& error) {
        // Another process holds the local copy: say so before the user types a password.
        // Nothing can be written then: the actions that would write stay off.
        if (error.reason() == ServiceError::Reason::StoreInUse) {
            m_storeInUse = true;
            announce(StatusPart);
            setError(describeError(error));
        }
    } catch (...) {
        guard.check();  // the screen went: nothing to show
        logSwallowedError("looking up the saved vault", std::current_exception());
        // A failing lookup leaves the screen without a selected vault.
    }
    if (m_loading) {
        m_loading = false;
        announce(StatusPart);
    }
    // A vault file the desktop asked to open comes before the saved vault's biometric unlock.
    if (VaultFileLink::pending()->hasValue()) {
        checkVaultFile();
    } else if (autoStart) {
        unlockWithBiometric();
    }
}

void UnlockController::setShown(bool value) {
    if (m_shown == value) return;
    m_shown = value;
    announce(StatusPart);
}

void UnlockController::checkVaultFile() {
    if (!m_started || !m_shown || m_loading || busy() || pendingChoice()) return;
    const std::optional<QString> path = VaultFileLink::consume();
    if (!path) return;
    runGuarded(openVaultFileTask(*path), unreadablePick());
}

// --- password unlock ----------------------------------------------------------------------------

void UnlockController::unlock() { runGuarded(unlockTask()); }

QCoro::Task<void> UnlockController::unlockTask() {
    const ActionGuard guard(this);
    if (!m_vault.ref) {
        setError(pick("choose a .kdbx file first", "elige primero un archivo .kdbx"));
        co_return;
    }
    // Enter in the empty field: the button is disabled, so nothing happens (no "wrong password").
    if (!canUnlock()) co_return;
    Flight flight = beginAction();
    std::optional<QByteArray> keyFile;
    try {
        auto reading = m_keyFile.bytes();
        keyFile = co_await reading;
    } catch (...) {
        guard.check();
        const QString path = m_keyFile.path();
        setError(keyFileUnreadable(path, !QFileInfo::exists(path)));
        co_return;
    }
    guard.check();
    UnlockCancel::Run cancellable = beginCancellable();
    try {
        VaultSession& session = m_services->session();
        const auto looking = session.saved();
        const VaultSession::Saved saved = co_await guard(looking);
        if (saved.localExists) m_vault.savedCachePath = saved.cacheFile;
        if (m_vault.pendingSource) {
            auto holding = holdForSavedVault(saved, PendingAction::unlockPicked);
            const bool held = co_await holding;
            guard.check();
            if (held) {
                flight.land();
                co_return;
            }
        }
        VaultSession::Unlock request;
        request.name = m_vault.name.value_or(QStringLiteral("Tessarn"));
        request.password = m_password;
        request.keyFile = std::move(keyFile);
        request.picked = m_vault.pickedBytes;
        if (m_vault.pendingSource)
            request.adoption = VaultSession::Adoption{m_vault.pendingSource, m_vault.pickedLink};
        request.sessionExpired = [self = QPointer<UnlockController>(this)] {
            if (self) self->m_source.needsReconnect = true;
        };
        const auto opening = session.unlock(saved, std::move(request));
        const VaultSession::Opened opened = co_await guard(opening);
        cancellable.finish();
        // Only a key file that opened the vault is remembered, and only its path.
        rememberKeyFile(KeyFileMemory::savedVault);
        if (m_vault.pickedPath) rememberKeyFile(*m_vault.pickedPath);
        if (m_biometric.enabled && !m_vault.pendingSource) {
            // Biometric unlock follows the key file the vault opened with now.
            try {
                const auto recording =
                    m_services->biometrics().setKeyFilePath(m_keyFile.optionalPath());
                co_await recording;
            } catch (...) {
                // The vault is open; a biometric unlock that then fails asks for the password.
                logSwallowedError("recording the key file for biometric unlock",
                                  std::current_exception());
            }
            guard.check();
        }
        if (m_vault.pendingSource) {
            m_biometric.enabled = false;
            m_vault.pickedLink.reset();
            m_vault.pendingSource.reset();
        }
        m_vault.pickedBytes.reset();
        const QString typed = m_password;
        // The field keeps its dots and the button its spinner until the list replaces this
        // screen: an emptied field and a greyed button read as a failed unlock.
        showPendingSynced(opened.synced);
        auto offering = maybeOfferBiometric(typed);
        co_await offering;
        guard.check();
        m_password.clear();
        leave(opened.offline);
    } catch (...) {
        guard.check();  // the screen went: nothing to show
        failUnlock(std::current_exception());
    }
}

void UnlockController::showPendingSynced(std::optional<bool> synced) {
    if (!synced) return;
    if (*synced) {
        m_services->toasts().show(texts::offlineChangesSynced());
    } else {
        m_services->toasts().showNotice(texts::syncStillPending());
    }
}

// --- biometric unlock ---------------------------------------------------------------------------

void UnlockController::unlockWithBiometric() {
    if (!m_vault.ref || busy() || m_vault.pickedBytes) return;
    runGuarded(unlockWithBiometricTask());
}

void UnlockController::usePasswordInstead() {
    m_biometric.usePassword = true;
    announce(BiometricPart);
}

void UnlockController::backToBiometric() {
    m_biometric.usePassword = false;
    announce(BiometricPart);
    unlockWithBiometric();
}

QCoro::Task<void> UnlockController::unlockWithBiometricTask() {
    const ActionGuard guard(this);
    const BiometricAuth biometrics = m_services->biometrics();
    Flight flight = beginAction();
    std::optional<QString> password;
    try {
        const auto reading = biometrics.readPassword();
        password = co_await guard(reading);
    } catch (...) {
        guard.check();
        m_biometric.usePassword = true;
        flight.land();
        fail(std::current_exception(), biometricFailed());
        co_return;
    }
    if (!password) {
        const auto checking = biometrics.isEnabled();
        const bool enabled = co_await guard(checking);
        m_biometric.usePassword = true;
        m_biometric.enabled = enabled;
        flight.land();
        setError(enabled ? std::nullopt
                         : std::optional<QString>(pick(
                               "Biometric unlock was reset (the app was reinstalled). Enter your "
                               "master password once to turn it back on.",
                               "El desbloqueo biométrico se restableció (la app fue reinstalada). "
                               "Escribe tu contraseña maestra una vez para reactivarlo.")));
        co_return;
    }
    // The key file that goes with the stored password, read now: a key file that moved asks
    // for the master password and the key file again.
    std::optional<QByteArray> keyFile;
    const auto findingKeyFile = biometrics.keyFilePath();
    const std::optional<QString> keyFilePath = co_await guard(findingKeyFile);
    if (keyFilePath) {
        try {
            const auto reading = readKeyFile(*keyFilePath);
            keyFile = co_await guard(reading);
        } catch (...) {
            guard.check();
            m_biometric.usePassword = true;
            m_keyFile.set(*keyFilePath);
            flight.land();
            setError(keyFileUnreadable(*keyFilePath, !QFileInfo::exists(*keyFilePath)));
            co_return;
        }
    }
    UnlockCancel::Run cancellable = beginCancellable();
    try {
        const auto opening = m_services->session().unlockSaved(
            m_vault.name.value_or(QStringLiteral("Tessarn")), *password, std::move(keyFile));
        const VaultSession::Opened opened = co_await guard(opening);
        cancellable.finish();
        showPendingSynced(opened.synced);
        leave(false);
    } catch (...) {
        guard.check();  // the screen went: nothing to show
        const std::exception_ptr error = std::current_exception();
        if (showCancelled(error)) co_return;
        if (coreErrorCode(error) == ErrorCode::IncorrectKey) {
            // The master key changed since biometric unlock stored it (a key file replaced on
            // another device, say): the password form takes over.
            m_biometric.usePassword = true;
            flight.land();
            setError(
                pick("The master key changed since biometric unlock was set up. Unlock "
                     "with the master password and key file once.",
                     "La clave maestra cambió desde que se configuró el desbloqueo "
                     "biométrico. Desbloquea una vez con la contraseña maestra y el archivo "
                     "de clave."));
        } else {
            fail(error);
        }
    }
}

QCoro::Task<void> UnlockController::maybeOfferBiometric(QString password) {
    const ActionGuard guard(this);
    const BiometricAuth biometrics = m_services->biometrics();
    const QPointer<PillToast> toasts = m_services.toasts();
    // The key file that opened the vault just now, if any.
    const std::optional<QString> keyFilePath = m_keyFile.optionalPath();
    if (!m_biometric.available || m_biometric.enabled) co_return;
    const auto declinedF = biometrics.offerDeclined();
    const bool declined = co_await guard(declinedF);
    if (declined) co_return;
    const QFuture<int> answered = m_offerAnswer.ask();
    emit biometricOfferRequested();
    const int answer = co_await guard(answered);
    if (answer == OfferNotNow) {
        const auto marking = biometrics.markOfferDeclined();
        co_await guard(marking);
    } else if (answer == OfferEnable) {
        // The vault is open already: a keychain that refuses the password is reported, and the
        // user still reaches the list. Once asked for, the switch is finished and reported even
        // when the screen goes meanwhile: the key file's path must go with the password.
        try {
            const auto enabling = biometrics.enable(password);
            const bool enabled = co_await enabling;
            if (enabled) {
                // The key file's path goes with the password.
                const auto recording = biometrics.setKeyFilePath(keyFilePath);
                co_await recording;
            }
            if (guard.alive()) {
                m_biometric.enabled = enabled;
                announce(BiometricPart);
            }
        } catch (...) {
            UiHooks().on(toasts).showFailure(std::current_exception(), biometricFailed());
        }
    }
}

void UnlockController::answerBiometricOffer(OfferAnswer answer) {
    m_offerAnswer.answer(static_cast<int>(answer));
}

}  // namespace tessarn::app
