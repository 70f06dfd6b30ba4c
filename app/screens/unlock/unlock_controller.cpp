#include "unlock_controller.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "bridge/api.h"
#include "controls/icons.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/vault_file_link.h"
#include "services/async.h"
#include "services/file_content_picker.h"
#include "services/file_io.h"
#include "services/key_files.h"
#include "services/logging.h"
#include "services/password_generator.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"
#include "src/app_services.h"
#include "src/navigation.h"
#include "src/pill_toast.h"
#include "widgets/import_dialogs.h"
#include "widgets/ui_hooks.h"

namespace tessarn::app {

namespace {

// Texts this screen shows in more than one place.
QString defaultVaultName() { return pick("My vault", "Mi bóveda"); }
QString savedVaultName() { return pick("Saved vault", "Bóveda guardada"); }
QString biometricFailed() {
    return pick("Biometric unlock failed: ", "Falló el desbloqueo biométrico: ");
}
QString unreadablePick() {
    return pick("could not read the selected file: ", "no se pudo leer el archivo seleccionado: ");
}

}  // namespace

QFuture<bool> connectOneDriveVaultFlow() {
    return CloudConfig::load().then(
        [](const std::shared_ptr<const CloudConfig>&) { return false; });
}

UnlockController::UnlockController(QObject* parent) : QObject(parent), m_services(this) {
    // The name field starts with the default name in the current language.
    m_nameText = defaultVaultName();
}

UnlockController::~UnlockController() = default;

void UnlockController::setError(std::optional<QString> message) {
    m_error = std::move(message);
    m_notice.reset();
    emit changed();
}

bool UnlockController::showCancelled(const std::exception_ptr& error) {
    if (coreErrorCode(error) != ErrorCode::Cancelled) return false;
    m_error.reset();
    m_notice = describeError(error);
    emit changed();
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

void UnlockController::runIdle(QCoro::Task<void> (UnlockController::*task)()) {
    // The check comes first: a coroutine runs up to its first wait as soon as it is called.
    if (busy()) return;
    run((this->*task)());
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
    emit changed();
}

void UnlockController::setPassword(const QString& value) {
    if (m_password == value) return;
    m_password = value;
    emit changed();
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
    emit changed();
}

void UnlockController::setVaultNameText(const QString& value) {
    if (m_nameText == value) return;
    m_nameText = value;
    emit changed();
}

QString UnlockController::biometricLabel() const { return texts::biometricName(m_biometricKind); }

QString UnlockController::biometricIcon() const {
    return m_biometricKind == BiometricKind::faceUnlock ? QString(QChar(Icons::Face))
                                                        : QString(QChar(Icons::Fingerprint));
}

// Biometric unlock opens the saved vault's local copy with the password stored for it, so it is
// never offered for a file that was just picked.
bool UnlockController::showBiometricButton() const {
    return m_vaultRef && m_biometricEnabled && !m_usePassword && !m_pickedBytes;
}

bool UnlockController::showBackToBiometric() const {
    return m_vaultRef && m_biometricEnabled && !m_pickedBytes;
}

QString UnlockController::sourceLabel() const {
    if (!m_activeKind) return {};
    switch (*m_activeKind) {
        case RemoteKind::files: return QStringLiteral("Files");
        case RemoteKind::oneDrive: return QStringLiteral("OneDrive");
        case RemoteKind::googleDrive: return QStringLiteral("Google Drive");
    }
    return {};
}

QString UnlockController::sourceIcon() const {
    // A file for the linked file, a cloud for the drives.
    if (!m_activeKind) return {};
    return *m_activeKind == RemoteKind::files ? QString(QChar(Icons::InsertDriveFile))
                                              : QString(QChar(Icons::Cloud));
}

QString UnlockController::title() const {
    switch (m_mode) {
        case Create: return pick("Create new vault", "Crear nueva bóveda");
        case Import: return pick("Import to a new vault", "Importar a una nueva bóveda");
        case Unlock: break;
    }
    return m_vaultRef ? pick("Welcome back", "Bienvenido de nuevo")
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
    if (!m_vaultRef)
        return pick("Open a .kdbx file to unlock", "Abre un archivo .kdbx para desbloquear");
    const QString name = m_vaultName.value_or(pick("vault", "bóveda"));
    return pick("Unlock “", "Desbloquear “") + name + QStringLiteral("”");
}

// --- key file -----------------------------------------------------------------------------------

QString UnlockController::keyFileName() const {
    return m_keyFile ? QFileInfo(m_keyFile->path).fileName() : QString();
}

void UnlockController::preselectKeyFile(const QString& vault) {
    m_keyFile.reset();
    if (AppServices* services = m_services.find()) {
        if (auto path = services->keyFiles().remembered(vault)) m_keyFile = KeyFile{*path, {}};
    }
}

void UnlockController::rememberKeyFile(const QString& vault) {
    const std::optional<QString> path =
        m_keyFile ? std::optional<QString>(m_keyFile->path) : std::nullopt;
    m_services->keyFiles().remember(vault, path);
}

void UnlockController::chooseKeyFile() { runIdle(&UnlockController::chooseKeyFileTask); }

void UnlockController::clearKeyFile() {
    if (busy() || !m_keyFile) return;
    m_keyFile.reset();
    emit changed();
}

QCoro::Task<void> UnlockController::chooseKeyFileTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        const auto picking = m_services->dialogs().pickContent(
            pick("Choose key file", "Elegir archivo de clave"),
            {pick("Key files (*.keyx *.key)", "Archivos de clave (*.keyx *.key)"),
             pick("All files (*)", "Todos los archivos (*)")});
        const std::optional<PickedContent> picked = co_await picking;
        if (!self) co_return;
        if (picked) {
            if (picked->bytes.isEmpty()) {
                setError(keyFileUnreadable(picked->name, false));
                co_return;
            }
            m_keyFile =
                KeyFile{picked->path.isEmpty() ? picked->name : picked->path, picked->bytes};
            emit changed();
        }
    } catch (...) {
        if (self) fail(std::current_exception(), unreadablePick());
    }
}

void UnlockController::generateKeyFile() { runIdle(&UnlockController::generateKeyFileTask); }

QCoro::Task<void> UnlockController::generateKeyFileTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        QString base = m_nameText.trimmed();
        if (base.isEmpty()) base = defaultVaultName();
        const auto choosing = m_services->dialogs().askSavePath(
            pick("Save the new key file", "Guardar el nuevo archivo de clave"),
            base + QStringLiteral(".keyx"), {QStringLiteral("keyx")});
        const std::optional<QString> path = co_await choosing;
        if (!self || !path) co_return;
        const QByteArray content = tessarn::app::generateKeyFile();
        const QString target = *path;
        const auto writing =
            runFileWork([target, content] { fileio::writeFileAtomically(target, content); });
        co_await writing;
        if (!self) co_return;
        m_keyFile = KeyFile{target, content};
        emit changed();
    } catch (...) {
        if (self) {
            fail(std::current_exception(), pick("Could not write the key file: ",
                                                "No se pudo escribir el archivo de clave: "));
        }
    }
}

QCoro::Task<std::optional<QByteArray>> UnlockController::keyFileBytes() {
    if (!m_keyFile) co_return std::nullopt;
    if (m_keyFile->bytes) co_return m_keyFile->bytes;
    const auto reading = readKeyFile(m_keyFile->path);
    co_return co_await reading;
}

void UnlockController::failUnlock(const std::exception_ptr& error) {
    if (showCancelled(error)) return;
    const std::optional<ErrorCode> code = coreErrorCode(error);
    if (code == ErrorCode::IncorrectKey && m_keyFile) {
        setError(pick("The master password and the key file “",
                      "La contraseña maestra y el archivo de clave “") +
                 keyFileName() +
                 pick("” do not open this vault. Check both and try again.",
                      "” no abren esta bóveda. Revisa ambos e inténtalo de nuevo."));
    } else if (code == ErrorCode::InvalidKeyFile && m_keyFile) {
        setError(QStringLiteral("“") + keyFileName() +
                 pick("” is a damaged key file: its check value does not match its key. Choose "
                      "another copy of it.",
                      "” es un archivo de clave dañado: su valor de control no coincide con su "
                      "clave. Elige otra copia de él."));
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
    run(bootstrap());
}

QCoro::Task<void> UnlockController::bootstrap() {
    QPointer<UnlockController> self(this);
    const BiometricAuth biometrics = m_services->biometrics();
    const std::shared_ptr<SecureStorage> keychain = m_services->keychain();
    const auto savedF = m_services->session().saved();
    bool autoStart = false;
    try {
        const VaultSession::Saved saved = co_await savedF;
        const bool localExists = saved.localExists;
        // Without a saved vault the keychain holds nothing this screen shows: the Secret
        // Service is not started (and does not say so on the terminal) until a vault needs it.
        // Otherwise the four lookups run at once and are awaited in order.
        std::shared_ptr<RemoteSource> active;
        std::optional<RemoteKind> kind;
        BiometricStatus bio;
        if (localExists) {
            const auto activeF = m_services->registry().active();
            const auto kindF = m_services->registry().activeKind();
            const auto cloudF = CloudConfig::load();
            const auto biometricF = biometrics.status();
            active = co_await activeF;
            kind = co_await kindF;
            co_await cloudF;
            bio = co_await biometricF;
        } else {
            // Whether a fingerprint reader is there (for the offer after a first unlock)
            // needs no keychain.
            const auto availableF = biometrics.isAvailable();
            bio.available = co_await availableF;
            if (bio.available) {
                const auto kindF = biometrics.getKind();
                bio.kind = co_await kindF;
            }
        }
        std::optional<QString> sourceName;
        if (auto* files = dynamic_cast<FilesRemoteSource*>(active.get()))
            sourceName = files->name();
        bool reconnect = false;
        if (kind == RemoteKind::oneDrive) {
            const auto connected = OneDriveAuth(keychain).isConnected();
            reconnect = !(co_await connected);
        }
        if (!self) co_return;
        m_loading = false;
        m_savedName = sourceName;
        if (localExists) {
            m_savedCachePath = saved.cacheFile;
            m_vaultRef = saved.cacheFile;
            m_vaultName = sourceName.value_or(savedVaultName());
            preselectKeyFile(KeyFileMemory::savedVault);
        }
        m_activeKind = kind;
        m_needsReconnect = reconnect;
        m_biometricAvailable = bio.available;
        m_biometricEnabled = bio.enabled;
        m_biometricKind = bio.kind;
        emit changed();
        autoStart = localExists && bio.enabled && m_autoBiometric;
    } catch (const ServiceError& error) {
        // Another process holds the local copy: say so before the user types a password.
        // Nothing can be written then: the actions that would write stay off.
        if (self && error.reason() == ServiceError::Reason::StoreInUse) {
            m_storeInUse = true;
            setError(describeError(error));
        }
    } catch (...) {
        logSwallowedError("looking up the saved vault", std::current_exception());
        // A failing lookup leaves the screen without a selected vault.
    }
    if (!self) co_return;
    if (m_loading) {
        m_loading = false;
        emit changed();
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
    emit changed();
}

void UnlockController::checkVaultFile() {
    if (!m_started || !m_shown || m_loading || busy() || pendingChoice()) return;
    const std::optional<QString> path = VaultFileLink::consume();
    if (!path) return;
    run(openVaultFileTask(*path));
}

QCoro::Task<void> UnlockController::openVaultFileTask(QString path) {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        const auto reading =
            VaultBookmark::pick([path] { return readyFuture(std::optional<QString>(path)); });
        const std::optional<VaultBookmark::Picked> picked = co_await reading;
        if (!self) co_return;
        if (picked) {
            // Whatever the screen was doing (creating, importing, the saved vault's
            // biometrics), it now asks for this file's password.
            m_mode = Unlock;
            m_usePassword = false;
            m_password.clear();
            m_confirm.clear();
            adoptPicked(*picked);
        }
    } catch (...) {
        if (self) fail(std::current_exception(), unreadablePick());
    }
}

void UnlockController::adoptPicked(const VaultBookmark::Picked& picked) {
    m_pendingSource = m_services->registry().filesSource(picked.name);
    m_pickedLink = std::make_pair(picked.bookmark, picked.name);
    m_error.reset();
    m_pickedBytes = picked.bytes;
    m_pickedPath = picked.bookmark;
    preselectKeyFile(picked.bookmark);
    m_vaultName = picked.name;
    m_vaultRef = QStringLiteral("bookmark:") + picked.name;
    emit changed();
}

// --- password unlock ----------------------------------------------------------------------------

void UnlockController::unlock() { run(unlockTask()); }

QCoro::Task<void> UnlockController::unlockTask() {
    QPointer<UnlockController> self(this);
    if (!m_vaultRef) {
        setError(pick("choose a .kdbx file first", "elige primero un archivo .kdbx"));
        co_return;
    }
    // Enter in the empty field: the button is disabled, so nothing happens (no "wrong password").
    if (!canUnlock()) co_return;
    Flight flight = beginAction();
    std::optional<QByteArray> keyFile;
    try {
        auto reading = keyFileBytes();
        keyFile = co_await reading;
    } catch (...) {
        if (self) {
            const QString path = m_keyFile->path;
            setError(keyFileUnreadable(path, !QFileInfo::exists(path)));
        }
        co_return;
    }
    if (!self) co_return;
    UnlockCancel::Run cancellable = beginCancellable();
    try {
        VaultSession& session = m_services->session();
        const auto looking = session.saved();
        const VaultSession::Saved saved = co_await looking;
        if (!self) co_return;
        if (saved.localExists) m_savedCachePath = saved.cacheFile;
        if (m_pendingSource) {
            auto judging = savedVaultRisk(saved);
            const SavedVaultRisk risk = co_await judging;
            if (!self) co_return;
            if (holdForSavedVault(risk, PendingAction::unlockPicked)) {
                flight.land();
                co_return;
            }
        }
        VaultSession::Unlock request;
        request.name = m_vaultName.value_or(QStringLiteral("Tessarn"));
        request.password = m_password;
        request.keyFile = std::move(keyFile);
        request.picked = m_pickedBytes;
        if (m_pendingSource)
            request.adoption = VaultSession::Adoption{m_pendingSource, m_pickedLink};
        request.sessionExpired = [self] {
            if (self) self->m_needsReconnect = true;
        };
        const auto opening = session.unlock(saved, std::move(request));
        const VaultSession::Opened opened = co_await opening;
        if (!self) co_return;
        cancellable.finish();
        // Only a key file that opened the vault is remembered, and only its path.
        rememberKeyFile(KeyFileMemory::savedVault);
        if (m_pickedPath) rememberKeyFile(*m_pickedPath);
        if (m_biometricEnabled && !m_pendingSource) {
            // Biometric unlock follows the key file the vault opened with now.
            try {
                const auto recording = m_services->biometrics().setKeyFilePath(
                    m_keyFile ? std::optional<QString>(m_keyFile->path) : std::nullopt);
                co_await recording;
            } catch (...) {
                logSwallowedError("recording the key file for biometric unlock",
                                  std::current_exception());
            }
            if (!self) co_return;
        }
        if (m_pendingSource) {
            m_biometricEnabled = false;
            m_pickedLink.reset();
            m_pendingSource.reset();
        }
        m_pickedBytes.reset();
        const QString typed = m_password;
        // The field keeps its dots and the button its spinner until the list replaces this
        // screen: an emptied field and a greyed button read as a failed unlock.
        showPendingSynced(opened.synced);
        auto offering = maybeOfferBiometric(typed);
        co_await offering;
        if (!self) co_return;
        m_password.clear();
        leave(opened.offline);
    } catch (...) {
        if (self) failUnlock(std::current_exception());
    }
}

QCoro::Task<UnlockController::SavedVaultRisk> UnlockController::savedVaultRisk(
    VaultSession::Saved saved) {
    const auto judging = m_services->session().savedVaultRisk(saved);
    switch (co_await judging) {
        case VaultSession::Risk::none: co_return NoRisk;
        case VaultSession::Risk::pendingChanges: co_return PendingChanges;
        case VaultSession::Risk::onlyCopy: co_return OnlyCopy;
    }
    co_return OnlyCopy;
}

bool UnlockController::holdForSavedVault(SavedVaultRisk risk, PendingAction action) {
    if (risk == NoRisk) return false;
    if (m_discardPendingConfirmed) {
        m_discardPendingConfirmed = false;
        return false;
    }
    m_replaceRisk = risk;
    m_pendingAction = action;
    emit changed();
    return true;
}

QString UnlockController::replaceTitle() const {
    return m_replaceRisk == OnlyCopy
               ? pick("Replace the saved vault?", "¿Reemplazar la bóveda guardada?")
               : pick("Offline changes not synced", "Cambios sin conexión sin sincronizar");
}

QString UnlockController::replaceMessage() const {
    if (m_replaceRisk == OnlyCopy) {
        return pick(
            "The saved vault has no .kdbx file that Tessarn can reach: the copy on this device is "
            "its only one. Opening or creating another vault deletes it for good. Export a copy "
            "first to keep it.",
            "La bóveda guardada no tiene un archivo .kdbx al que Tessarn pueda llegar: la copia "
            "de este dispositivo es la única. Abrir o crear otra bóveda la borra para siempre. "
            "Exporta primero una copia para conservarla.");
    }
    return pick(
        "The saved vault has changes that have not reached its file yet. Opening another vault "
        "now discards them. Export a copy first to keep them.",
        "La bóveda guardada tiene cambios que aún no llegaron a su archivo. Abrir otra bóveda "
        "ahora los descarta. Exporta primero una copia para conservarlos.");
}

QString UnlockController::forgetMessage() const {
    switch (m_forgetRisk) {
        case OnlyCopy:
            return pick(
                "This vault has no .kdbx file that Tessarn can reach: the copy on this device is "
                "its only one. Forgetting it deletes the vault for good. Export a copy first to "
                "keep it.",
                "Esta bóveda no tiene un archivo .kdbx al que Tessarn pueda llegar: la copia de "
                "este dispositivo es la única. Olvidarla borra la bóveda para siempre. Exporta "
                "primero una copia para conservarla.");
        case PendingChanges:
            return pick(
                "The saved copy has changes that have not reached your .kdbx file yet. "
                "Forgetting the vault now loses them for good. Export a copy first to keep them.",
                "La copia guardada tiene cambios que aún no llegaron a tu archivo .kdbx. Olvidar "
                "la bóveda ahora los pierde para siempre. Exporta primero una copia para "
                "conservarlos.");
        case NoRisk: break;
    }
    return pick(
        "Tessarn will remove the saved copy from this device and disable biometric unlock. Your "
        ".kdbx file on disk is not touched, so you can re-open it later.",
        "Tessarn quitará la copia guardada de este dispositivo y desactivará el desbloqueo "
        "biométrico. Tu archivo .kdbx en el disco no se toca, así que puedes volver a abrirlo "
        "más tarde.");
}

QCoro::Task<bool> UnlockController::exportLocalCopy() {
    QPointer<UnlockController> self(this);
    const auto reading = m_services->session().localCopy();
    const QByteArray bytes = co_await reading;
    if (!self) co_return false;
    const auto choosing = m_services->dialogs().askSavePath(texts::exportDialogTitle(),
                                                            VaultExport::fileNameFor(m_savedName),
                                                            {QStringLiteral("kdbx")});
    const std::optional<QString> path = co_await choosing;
    if (!path) co_return false;
    const auto writing = m_services->session().exportCopy(*path, bytes);
    co_await writing;
    m_services->toasts().show(texts::vaultExported());
    co_return true;
}

void UnlockController::exportThenContinue() {
    if (!m_pendingAction || busy()) return;
    const PendingAction action = *m_pendingAction;
    m_pendingAction.reset();
    run(exportThenContinueTask(action));
}

// The export an action that replaces the local copy offers first: true once written, false when
// the user cancelled the save dialog, nothing when it failed (the error is shown) or the screen
// went away.
QCoro::Task<std::optional<bool>> UnlockController::exportBeforeReplacing() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    bool exported = false;
    try {
        auto exporting = exportLocalCopy();
        exported = co_await exporting;
    } catch (...) {
        if (self) {
            flight.land();
            fail(std::current_exception(), texts::exportFailed());
        }
        co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    flight.land();
    co_return exported;
}

QCoro::Task<void> UnlockController::exportThenContinueTask(PendingAction action) {
    auto exporting = exportBeforeReplacing();
    const std::optional<bool> exported = co_await exporting;
    if (!exported) co_return;
    if (!*exported) {
        m_pendingAction = action;
        emit changed();
        co_return;
    }
    m_discardPendingConfirmed = true;
    emit changed();
    // Awaited here, so that this action ends with the one it repeats.
    auto repeating = action == PendingAction::unlockPicked ? unlockTask()
                     : action == PendingAction::create     ? createTask()
                                                           : importTask();
    co_await repeating;
}

void UnlockController::keepSavedVault() {
    m_pendingAction.reset();
    m_discardPendingConfirmed = false;
    m_pendingSource.reset();
    m_pickedLink.reset();
    m_pickedBytes.reset();
    m_importBytes.reset();
    m_importFileName.reset();
    m_mode = Unlock;
    m_error.reset();
    clearPasswords();
    m_vaultRef = m_savedCachePath;
    m_vaultName = m_savedName.value_or(savedVaultName());
    m_pickedPath.reset();
    preselectKeyFile(KeyFileMemory::savedVault);
    emit changed();
}

void UnlockController::discardPendingAndContinue() {
    if (!m_pendingAction) return;
    const PendingAction action = *m_pendingAction;
    m_pendingAction.reset();
    m_discardPendingConfirmed = true;
    emit changed();
    switch (action) {
        case PendingAction::unlockPicked: unlock(); break;
        case PendingAction::create: createVault(); break;
        case PendingAction::import: importVault(); break;
    }
}

void UnlockController::cancelPendingChoice() {
    m_pendingAction.reset();
    m_discardPendingConfirmed = false;
    emit changed();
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
    if (!m_vaultRef || busy() || m_pickedBytes) return;
    run(unlockWithBiometricTask());
}

void UnlockController::usePasswordInstead() {
    m_usePassword = true;
    emit changed();
}

void UnlockController::backToBiometric() {
    m_usePassword = false;
    emit changed();
    unlockWithBiometric();
}

QCoro::Task<void> UnlockController::unlockWithBiometricTask() {
    QPointer<UnlockController> self(this);
    const BiometricAuth biometrics = m_services->biometrics();
    Flight flight = beginAction();
    std::optional<QString> password;
    try {
        const auto reading = biometrics.readPassword();
        password = co_await reading;
    } catch (...) {
        if (self) {
            m_usePassword = true;
            flight.land();
            fail(std::current_exception(), biometricFailed());
        }
        co_return;
    }
    if (!self) co_return;
    if (!password) {
        const auto checking = biometrics.isEnabled();
        const bool enabled = co_await checking;
        if (!self) co_return;
        m_usePassword = true;
        m_biometricEnabled = enabled;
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
    const std::optional<QString> keyFilePath = co_await findingKeyFile;
    if (!self) co_return;
    if (keyFilePath) {
        try {
            const auto reading = readKeyFile(*keyFilePath);
            keyFile = co_await reading;
        } catch (...) {
            if (self) {
                m_usePassword = true;
                m_keyFile = KeyFile{*keyFilePath, {}};
                flight.land();
                setError(keyFileUnreadable(*keyFilePath, !QFileInfo::exists(*keyFilePath)));
            }
            co_return;
        }
        if (!self) co_return;
    }
    UnlockCancel::Run cancellable = beginCancellable();
    try {
        const auto opening = m_services->session().unlockSaved(
            m_vaultName.value_or(QStringLiteral("Tessarn")), *password, std::move(keyFile));
        const VaultSession::Opened opened = co_await opening;
        if (!self) co_return;
        cancellable.finish();
        showPendingSynced(opened.synced);
        leave(false);
    } catch (...) {
        if (!self) co_return;
        const std::exception_ptr error = std::current_exception();
        if (showCancelled(error)) co_return;
        if (coreErrorCode(error) == ErrorCode::IncorrectKey) {
            // The master key changed since biometric unlock stored it (a key file replaced on
            // another device, say): the password form takes over.
            m_usePassword = true;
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
    QPointer<UnlockController> self(this);
    const BiometricAuth biometrics = m_services->biometrics();
    const QPointer<PillToast> toasts = m_services.toasts();
    // The key file that opened the vault just now, if any.
    const std::optional<QString> keyFilePath =
        m_keyFile ? std::optional<QString>(m_keyFile->path) : std::nullopt;
    if (!m_biometricAvailable || m_biometricEnabled) co_return;
    const auto declinedF = biometrics.offerDeclined();
    const bool declined = co_await declinedF;
    if (!self || declined) co_return;
    const QFuture<int> answered = m_offerAnswer.ask();
    emit biometricOfferRequested();
    const int answer = co_await answered;
    if (!self) co_return;
    if (answer == OfferNotNow) {
        const auto marking = biometrics.markOfferDeclined();
        co_await marking;
    } else if (answer == OfferEnable) {
        // The vault is open already: a keychain that refuses the password is reported, and the
        // user still reaches the list.
        try {
            const auto enabling = biometrics.enable(password);
            const bool enabled = co_await enabling;
            if (enabled) {
                // The key file's path goes with the password.
                const auto recording = biometrics.setKeyFilePath(keyFilePath);
                co_await recording;
            }
            if (self) {
                m_biometricEnabled = enabled;
                emit changed();
            }
        } catch (...) {
            UiHooks().on(toasts).showFailure(std::current_exception(), biometricFailed());
        }
    }
}

void UnlockController::answerBiometricOffer(OfferAnswer answer) {
    m_offerAnswer.answer(static_cast<int>(answer));
}

// --- picking a vault file -----------------------------------------------------------------------

void UnlockController::pickFile() {
    if (m_storeInUse) return;
    runIdle(&UnlockController::pickFileTask);
}

QCoro::Task<void> UnlockController::pickFileTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        const auto picking = m_services->dialogs().pickVault();
        const std::optional<VaultBookmark::Picked> picked = co_await picking;
        if (!self) co_return;
        if (picked) adoptPicked(*picked);
    } catch (...) {
        if (self) {
            fail(std::current_exception(), unreadablePick());
        }
    }
}

void UnlockController::useDifferentVault() {
    m_vaultRef.reset();
    m_vaultName.reset();
    m_pickedBytes.reset();
    m_pickedPath.reset();
    m_keyFile.reset();
    m_pendingSource.reset();
    m_pickedLink.reset();
    m_error.reset();
    m_usePassword = false;
    clearPasswords();
    emit changed();
    pickFile();
}

// --- create and import --------------------------------------------------------------------------

void UnlockController::switchMode(Mode mode) {
    if (mode != m_mode) clearPasswords();
    m_mode = mode;
    m_error.reset();
    // A new vault starts without the key file of the one on the unlock form.
    if (mode != Unlock) m_keyFile.reset();
    emit changed();
}

void UnlockController::backToUnlock() {
    m_mode = Unlock;
    if (m_vaultRef) preselectKeyFile(m_pickedPath.value_or(KeyFileMemory::savedVault));
    m_importBytes.reset();
    m_importFileName.reset();
    m_error.reset();
    clearPasswords();
    emit changed();
}

void UnlockController::createVault() {
    if (m_storeInUse) return;
    runIdle(&UnlockController::createTask);
}

void UnlockController::importVault() {
    if (m_storeInUse) return;
    runIdle(&UnlockController::importTask);
}

QCoro::Task<std::optional<VaultSession::Saved>> UnlockController::savedForFreshVault(
    PendingAction action) {
    QPointer<UnlockController> self(this);
    const auto looking = m_services->session().saved();
    const VaultSession::Saved saved = co_await looking;
    if (!self) co_return std::nullopt;
    if (saved.localExists) m_savedCachePath = saved.cacheFile;
    auto judging = savedVaultRisk(saved);
    const SavedVaultRisk risk = co_await judging;
    if (!self) co_return std::nullopt;
    if (holdForSavedVault(risk, action)) co_return std::nullopt;
    co_return saved;
}

QCoro::Task<void> UnlockController::createTask() {
    // A key file alone is a master key too; a password given beside it must still be sound.
    const bool keyFileOnly = m_keyFile && m_password.isEmpty() && m_confirm.isEmpty();
    if (auto message =
            keyFileOnly ? std::nullopt : MasterPasswordPolicy::validate(m_password, m_confirm)) {
        setError(*message);
        co_return;
    }
    auto task = freshVaultTask(PendingAction::create);
    co_await task;
}

QCoro::Task<void> UnlockController::importTask() {
    if (!m_importBytes) {
        setError(pick("choose an export file first", "elige primero un archivo de exportación"));
        co_return;
    }
    if (auto message = MasterPasswordPolicy::validate(m_password, m_confirm)) {
        setError(*message);
        co_return;
    }
    auto task = freshVaultTask(PendingAction::import);
    co_await task;
}

// Creates an empty vault or one from the chosen export, makes it the local copy in place of any
// former vault, shows the import summary and offers fingerprint unlock before leaving.
QCoro::Task<void> UnlockController::freshVaultTask(PendingAction action) {
    QPointer<UnlockController> self(this);
    const bool importing = action == PendingAction::import;
    Flight flight = beginAction();
    try {
        const QString trimmed = m_nameText.trimmed();
        const QString name = !trimmed.isEmpty() ? trimmed
                             : importing        ? pick("Imported", "Importada")
                                                : defaultVaultName();
        auto preparing = savedForFreshVault(action);
        const std::optional<VaultSession::Saved> saved = co_await preparing;
        if (!self) co_return;
        if (saved) {
            VaultSession& session = m_services->session();
            std::optional<ImportSummary> summary;
            if (importing) {
                const auto importingFuture =
                    session.importExport(*saved, *m_importBytes, name, m_password);
                summary = co_await importingFuture;
            } else {
                auto reading = keyFileBytes();
                std::optional<QByteArray> keyFile = co_await reading;
                if (!self) co_return;
                const auto creating = session.create(*saved, name, m_password, std::move(keyFile));
                co_await creating;
                if (!self) co_return;
                rememberKeyFile(KeyFileMemory::savedVault);
            }
            if (!self) co_return;
            // What belonged to the former vault is gone.
            m_pendingSource.reset();
            m_pickedLink.reset();
            m_biometricEnabled = false;
            const QString typed = m_password;
            m_password.clear();
            m_confirm.clear();
            m_importBytes.reset();
            emit changed();
            if (summary) {
                const QFuture<void> closed = m_summaryClosed.ask();
                emit importSummaryReady(importSummaryToVariant(*summary));
                co_await closed;
                if (!self) co_return;
            }
            auto offering = maybeOfferBiometric(typed);
            co_await offering;
            if (!self) co_return;
            leave(false);
        }
    } catch (...) {
        if (self) fail(std::current_exception());
    }
}

void UnlockController::importSummaryClosed() { m_summaryClosed.answer(); }

void UnlockController::pickImportFile() { runIdle(&UnlockController::pickImportFileTask); }

QCoro::Task<void> UnlockController::pickImportFileTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    // A picker that fails must not leave the screen disabled: its failure is shown and the
    // screen stays usable.
    try {
        const auto picking = m_services->dialogs().pickContent(
            pick("Choose export file", "Elegir archivo de exportación"),
            {pick("Exports (*.json *.csv *.xml)", "Exportaciones (*.json *.csv *.xml)")});
        const std::optional<PickedContent> picked = co_await picking;
        if (!self) co_return;
        if (picked && !picked->bytes.isEmpty()) {
            m_importBytes = picked->bytes;
            m_importFileName = picked->name;
            const QString trimmed = m_nameText.trimmed();
            if (trimmed.isEmpty() || trimmed == defaultVaultName()) {
                static const QRegularExpression extension(
                    QStringLiteral("\\.(json|csv|xml)$"),
                    QRegularExpression::CaseInsensitiveOption);
                m_nameText = QString(picked->name).remove(extension);
            }
            emit changed();
        }
    } catch (...) {
        if (self) {
            fail(std::current_exception(), unreadablePick());
        }
    }
}

// --- forgetting and reconnecting ----------------------------------------------------------------

void UnlockController::forgetVault() {
    if (m_storeInUse) return;
    runIdle(&UnlockController::forgetTask);
}

void UnlockController::askForget() { runIdle(&UnlockController::askForgetTask); }

QCoro::Task<void> UnlockController::askForgetTask() {
    QPointer<UnlockController> self(this);
    // When the store cannot tell, the warning is the safe side.
    SavedVaultRisk risk = OnlyCopy;
    try {
        const auto looking = m_services->session().saved();
        const VaultSession::Saved saved = co_await looking;
        auto judging = savedVaultRisk(saved);
        risk = co_await judging;
    } catch (...) {
        logSwallowedError("checking whether the saved vault is the only copy",
                          std::current_exception());
    }
    if (!self) co_return;
    m_forgetRisk = risk;
    emit changed();
    emit forgetConfirmRequested();
}

void UnlockController::exportThenForget() { runIdle(&UnlockController::exportThenForgetTask); }

QCoro::Task<void> UnlockController::exportThenForgetTask() {
    auto exporting = exportBeforeReplacing();
    const std::optional<bool> exported = co_await exporting;
    if (!exported) co_return;
    if (!*exported) {
        emit forgetConfirmRequested();
        co_return;
    }
    auto forgetting = forgetTask();
    co_await forgetting;
}

QCoro::Task<void> UnlockController::forgetTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        const auto forgetting = m_services->session().forget();
        co_await forgetting;
        if (!self) co_return;
        m_vaultRef.reset();
        m_vaultName.reset();
        m_savedName.reset();
        m_pendingSource.reset();
        m_pickedLink.reset();
        m_pickedBytes.reset();
        m_pickedPath.reset();
        m_keyFile.reset();
        m_services->keyFiles().remember(KeyFileMemory::savedVault, std::nullopt);
        m_needsReconnect = false;
        m_biometricEnabled = false;
        m_usePassword = false;
        m_password.clear();
        m_error.reset();
        flight.land();
    } catch (...) {
        qCWarning(lcScreens).noquote()
            << "forget vault failed: " + describeError(std::current_exception());
        if (self) {
            fail(std::current_exception(),
                 pick("Could not forget the vault: ", "No se pudo olvidar la bóveda: "));
        }
    }
}

void UnlockController::reconnectOneDrive() { runIdle(&UnlockController::reconnectTask); }

QCoro::Task<void> UnlockController::reconnectTask() {
    QPointer<UnlockController> self(this);
    Flight flight = beginAction();
    try {
        const auto loading = CloudConfig::load();
        co_await loading;
        if (self) setError(pick("OneDrive is not configured", "OneDrive no está configurado"));
    } catch (...) {
        if (self) fail(std::current_exception(), QStringLiteral("OneDrive: "));
    }
}

}  // namespace tessarn::app
