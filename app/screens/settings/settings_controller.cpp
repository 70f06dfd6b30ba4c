/*
 * Drives the settings screen. refreshTask gathers session state, biometric and AutoFill status,
 * the remote source, the last sync time and the application version into members, then emits
 * refreshed and switchesChanged. User actions (imports, export, duplicates, the master key change,
 * the two switches, key file choices) run as coroutines started through run, runLogged or
 * runInDialog, which send failures to a toast, the log or the password dialog's error line. A flow
 * that needs the UI emits a request signal and waits on a reply object that QML answers through
 * the matching slot. Entry points refuse work while busy(), tasks hold a Flight from m_busy, and
 * awaits wrapped in an ActionGuard end the flow once the controller is gone.
 */
#include "settings_controller.h"

#include <QFileInfo>
#include <QVariantList>
#include <exception>
#include <utility>

#include "bridge/api.h"
#include "bridge/errors.h"
#include "bridge/password_check.h"
#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/autofill_provider.h"
#include "platform/method_channel.h"
#include "services/async.h"
#include "services/channel_services.h"
#include "services/file_io.h"
#include "services/key_files.h"
#include "services/logging.h"
#include "services/password_generator.h"
#include "services/service_error.h"
#include "services/sync/sync_status.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"
#include "tessarn/shell/channels.h"
#include "ui_core/app_services.h"
#include "ui_core/sync_toasts.h"

namespace tessarn::app {

namespace {

// Texts this screen shows in more than one place.
QString importFailed() {
    return pick(QStringLiteral("Import failed: "), QStringLiteral("Error al importar: "));
}
QString autofillChangeFailed() {
    return pick(QStringLiteral("AutoFill change failed: "),
                QStringLiteral("No se pudo cambiar el autocompletado: "));
}
QString wrongCurrentPassword() {
    return pick(QStringLiteral("Wrong current password"),
                QStringLiteral("Contraseña actual incorrecta"));
}

}  // namespace

// Builds the platform hooks on method channels: a file picker whose filters come from the
// extensions and whose reply goes through chosenPath, VaultExport's save dialog, the version from
// the package info map, and a URL launcher.
SettingsPlatform SettingsPlatform::channels() {
    SettingsPlatform platform;
    platform.pickFile = [](const QString& title, const QStringList& extensions) {
        return MethodChannel(QString::fromLatin1(shell::channels::kFilePicker))
            .invokeMethod(QStringLiteral("pickFile"),
                          QVariantMap{{QStringLiteral("title"), title},
                                      {QStringLiteral("filters"), fileDialogFilters(extensions)}})
            .then(chosenPath);
    };
    platform.saveFile = VaultExport::platformDialog();
    platform.version = [] {
        return MethodChannel(QString::fromLatin1(shell::channels::kPackageInfo))
            .invokeMethod(QStringLiteral("getAll"))
            .then([](const QVariant& info) {
                // A missing "version" key gives an empty string, which refreshTask treats as no
                // version.
                return info.toMap().value(QStringLiteral("version")).toString();
            });
    };
    platform.openUrl = [](const QString& url) {
        // Nothing waits on the launch; onFailed turns a failure into an empty QVariant so the
        // error goes no further.
        MethodChannel(QString::fromLatin1(shell::channels::kUrlLauncher))
            .invokeMethod(QStringLiteral("launch"), QVariantMap{{QStringLiteral("url"), url}})
            .onFailed([](const std::exception&) { return QVariant(); });
    };
    return platform;
}

SettingsController::SettingsController(QObject* parent)
    : SettingsController(SettingsPlatform::channels(), Clock::system(), parent) {}

SettingsController::SettingsController(SettingsPlatform platform, std::shared_ptr<Clock> clock,
                                       QObject* parent)
    : QObject(parent),
      m_services(this),
      m_platform(std::move(platform)),
      m_clock(std::move(clock)) {
    // A null clock falls back to the system clock, so lastSyncedText can call now() without a
    // check.
    if (!m_clock) m_clock = Clock::system();
}

// Waiting flows wake up (the dialog replies answer as dismissed), find the controller gone and
// stop.
SettingsController::~SettingsController() = default;

QString SettingsController::vaultName() const {
    // An em dash stands in until a refresh has read a state that carries a name.
    if (m_state && m_state->name) return *m_state->name;
    return QStringLiteral("—");
}

QString SettingsController::accountLabel() const {
    return m_accountLabel.value_or(QStringLiteral("—"));
}

QString SettingsController::lastSyncedText() const {
    // The age is measured against the injected clock at the moment the text is read.
    return SyncStatus::formatSyncAge(m_lastSynced, m_clock->now());
}

QString SettingsController::footerText() const {
    // For a version "1.2" this gives "Tessarn v1.2"; before a refresh, or with no version, only
    // the product name.
    if (m_version) return QStringLiteral("Tessarn v") + *m_version;
    return QStringLiteral("Tessarn");
}

QString SettingsController::biometricLabel() const { return biometricName(m_bioKind); }

QString SettingsController::autofillInstructions() const {
    return pick(
        QStringLiteral("set Tessarn as the autofill service in Settings › Passwords & accounts"),
        QStringLiteral("establece Tessarn como servicio de autocompletado en Configuración › "
                       "Contraseñas y cuentas"));
}

QString SettingsController::exportFileName(const std::optional<QString>& vaultName) {
    return VaultExport::fileNameFor(vaultName);
}

// Builds "kind · name": a OneDrive source whose JSON holds name "Work" gives "OneDrive · Work". A
// null source means no remote is linked.
QString SettingsController::accountLabelFor(const std::shared_ptr<RemoteSource>& source) {
    if (!source) return pick(QStringLiteral("Not connected"), QStringLiteral("No conectado"));
    QString kind;
    switch (source->kind()) {
        case RemoteKind::files: kind = QStringLiteral("Files"); break;
        case RemoteKind::oneDrive: kind = QStringLiteral("OneDrive"); break;
        case RemoteKind::googleDrive: kind = QStringLiteral("Google Drive"); break;
    }
    QString name;
    // A file source gives its name directly; the other kinds read the "name" key of their JSON
    // form, which is empty when the key is missing.
    if (auto* files = dynamic_cast<FilesRemoteSource*>(source.get())) {
        name = files->name();
    } else {
        name = source->toJson().value(QStringLiteral("name")).toString();
    }
    return kind + QStringLiteral(" · ") + name;
}

// Flattens the merge result into maps QML can read, each conflict as four strings.
QVariantMap SettingsController::summaryMap(const ImportMergeSummary& summary) {
    QVariantList conflicts;
    for (const ImportMergeConflict& c : summary.conflicts) {
        conflicts << QVariantMap{{QStringLiteral("title"), c.title},
                                 {QStringLiteral("url"), c.url},
                                 {QStringLiteral("username"), c.username},
                                 {QStringLiteral("storedTitle"), c.storedTitle}};
    }
    return {{QStringLiteral("format"), summary.format},
            {QStringLiteral("added"), summary.added},
            {QStringLiteral("skipped"), summary.skipped},
            {QStringLiteral("conflicts"), conflicts}};
}

// Keeps the running action's future in m_lastAction; each new start replaces the one kept before.
void SettingsController::start(QCoro::Task<void> task) { m_lastAction = toFuture(std::move(task)); }

void SettingsController::run(QCoro::Task<void> action, QString failurePrefix) {
    start(
        runAction(this, std::move(action), [this, failurePrefix](const std::exception_ptr& error) {
            // The prefix is captured by value, so it outlives the caller's string.
            hooks().showFailure(error, failurePrefix);
        }));
}

// Unlike start, the future is not kept in m_lastAction.
void SettingsController::runInDialog(QCoro::Task<void> action) {
    // The password dialog shows the failure on its error line.
    toFuture(runAction(this, std::move(action), [this](const std::exception_ptr& error) {
        m_changeError = describeError(error);
        emit changeDialogChanged();
    }));
}

// ---- Refreshing ----

void SettingsController::refresh() { runLogged(refreshTask()); }

void SettingsController::runLogged(QCoro::Task<void> action) {
    // The fields stay as they were; the failure goes to the log.
    start(runAction(this, std::move(action), [](const std::exception_ptr& error) {
        logSwallowedError(lcScreens(), "settings refresh", error);
    }));
}

// Every value is gathered into locals first and stored in members only after the last await, so a
// failure part way through leaves all the fields as they were.
QCoro::Task<void> SettingsController::refreshTask() {
    const ActionGuard guard(this);
    const BiometricAuth biometrics = m_services->biometrics();
    const RemoteRegistry registry = m_services->registry();
    const std::shared_ptr<AutofillProvider> autofill = m_services->sharedAutofill();
    const auto stateCall = bridge::state();
    // Each call is made before its await and awaited through the guard, which ends the refresh
    // when the controller has gone.
    const SessionState state = co_await guard(stateCall);
    const auto statusCall = biometrics.status();
    const BiometricStatus bio = co_await guard(statusCall);
    const auto supportedCall = autofill->isSupported();
    const bool autofillSupported = co_await guard(supportedCall);
    bool autofillEnabled = false;
    // Whether AutoFill is on is asked only where it is supported; otherwise it counts as off.
    if (autofillSupported) {
        const auto autofillCall = autofill->isEnabled();
        autofillEnabled = co_await guard(autofillCall);
    }
    const auto sourceCall = registry.active();
    const std::shared_ptr<RemoteSource> source = co_await guard(sourceCall);
    const auto configCall = CloudConfig::load();
    // Only the completion of the load matters here; a failure ends the refresh like the other
    // calls.
    co_await guard(configCall);
    const auto syncedCall = m_services->session().lastSyncedAt();
    const std::optional<QDateTime> lastSynced = co_await guard(syncedCall);
    std::optional<QString> version;
    if (m_platform.version) {
        try {
            // The version is awaited without the guard inside its own try, so only the check after
            // it stops the flow if the controller went meanwhile.
            const auto versionCall = m_platform.version();
            const QString text = co_await versionCall;
            if (!text.isEmpty()) version = text;
        } catch (...) {
            // The card shows no version; nothing else depends on it.
            logSwallowedError(lcScreens(), "reading the application version",
                              std::current_exception());
        }
        guard.check();
    }
    // From here on nothing awaits, so the members change together before the two signals.
    m_state = state;
    m_bioAvailable = bio.available;
    m_bioEnabled = bio.enabled;
    m_bioKind = bio.kind;
    m_autofillSupported = autofillSupported;
    m_autofillEnabled = autofillEnabled;
    m_accountLabel = accountLabelFor(source);
    // The remote counts as linked exactly when accountLabelFor was given a source.
    m_hasRemote = source != nullptr;
    m_lastSynced = lastSynced;
    m_version = version;
    emit refreshed();
    emit switchesChanged();
}

// ---- Imports ----

QCoro::Task<std::optional<std::pair<QString, QByteArray>>> SettingsController::pickBytes(
    QStringList extensions) {
    // The dialog title follows the extensions: a list containing "kdbx" means the vault import,
    // anything else the entries import.
    const QString title =
        extensions.contains(QStringLiteral("kdbx"))
            ? pick(QStringLiteral("Import from .kdbx"), QStringLiteral("Importar desde .kdbx"))
            : pick(QStringLiteral("Import entries (Bitwarden / CSV / XML)"),
                   QStringLiteral("Importar entradas (Bitwarden / CSV / XML)"));
    const auto picking = m_platform.pickFile(title, extensions);
    const std::optional<QString> path = co_await picking;
    // A cancelled picker gives nullopt, and callers then do nothing.
    if (!path) co_return std::nullopt;
    const QString file = *path;
    // The read runs through runFileWork rather than inline in the coroutine.
    const auto reading = runFileWork([file] { return fileio::readRegularFile(file); });
    const QByteArray bytes = co_await reading;
    // An empty file is treated like a cancelled pick, so no import starts.
    if (bytes.isEmpty()) co_return std::nullopt;
    // Only the file name, without its folder, goes along with the bytes.
    co_return std::make_pair(QFileInfo(file).fileName(), bytes);
}

// After a merge into the vault (saved with it): show what was merged, read the card again.
QCoro::Task<void> SettingsController::summarise(QVariantMap summary) {
    const ActionGuard guard(this);
    // The reply is asked for before the signal goes out, so an answer given while the signal is
    // handled finds it waiting.
    const auto closed = m_summaryReply.ask();
    emit mergeSummaryRequested(summary);
    co_await guard(closed);
    // Once the summary closes the card is read again.
    const auto refreshing = refreshTask();
    co_await refreshing;
}

void SettingsController::mergeImport() {
    // Refused while another action runs; the same check opens each action below.
    if (busy()) return;
    run(mergeImportTask(), importFailed());
}

QCoro::Task<void> SettingsController::mergeImportTask() {
    const ActionGuard guard(this);
    // The flight lasts for the whole task, summary dialog included, so busy() stays true until it
    // closes.
    const Flight flight = m_busy.begin(ImportingEntries);
    const auto picking =
        toFuture(pickBytes({QStringLiteral("json"), QStringLiteral("csv"), QStringLiteral("xml")}));
    const auto picked = co_await guard(picking);
    if (picked) {
        // The merge result's value is flattened by summaryMap before the summary dialog shows it.
        const auto merging = m_services->engine().mergeImport(picked->second, this);
        const auto merged = co_await guard(merging);
        const auto finishing = summarise(summaryMap(merged.value));
        // Not wrapped in this guard; summarise holds a guard of its own.
        co_await finishing;
    }
}

void SettingsController::importKdbx() {
    if (busy()) return;
    run(importKdbxTask(), importFailed());
}

QCoro::Task<void> SettingsController::importKdbxTask() {
    const ActionGuard guard(this);
    const Flight flight = m_busy.begin(ImportingKdbx);
    // The prefix is taken once, at the start of the task.
    const QString failed = importFailed();
    const auto picking = toFuture(pickBytes({QStringLiteral("kdbx")}));
    const auto picked = co_await guard(picking);
    if (picked) {
        // The import dialog does the import itself and answers through kdbxImportMerged,
        // kdbxImportFailed or kdbxImportCancelled.
        const auto answered = m_kdbxReply.ask();
        emit kdbxImportDialogRequested(picked->first, picked->second);
        const KdbxOutcome outcome = co_await guard(answered);
        // A failed outcome shows its error after the prefix; any other kind apart from merged,
        // such as the default one kdbxImportCancelled gives, does nothing.
        if (outcome.kind == KdbxOutcome::Kind::failed) {
            hooks().showFailureToast(failed + outcome.error);
        } else if (outcome.kind == KdbxOutcome::Kind::merged) {
            const auto finishing = summarise(outcome.summary);
            co_await finishing;
        }
    }
}

void SettingsController::kdbxImportCancelled() { m_kdbxReply.answer(KdbxOutcome{}); }

void SettingsController::kdbxImportMerged(const QVariantMap& summary) {
    m_kdbxReply.answer(KdbxOutcome{KdbxOutcome::Kind::merged, summary, {}});
}

void SettingsController::kdbxImportFailed(const QString& error) {
    m_kdbxReply.answer(KdbxOutcome{KdbxOutcome::Kind::failed, {}, error});
}

void SettingsController::summaryClosed() { m_summaryReply.answer(); }

// ---- Export ----

void SettingsController::exportCopy() {
    if (busy()) return;
    run(exportTask(), texts::exportFailed());
}

QCoro::Task<void> SettingsController::exportTask() {
    const ActionGuard guard(this);
    const Flight flight = m_busy.begin(Exporting);
    // The vault bytes are saved before the dialog, so the file written is the vault as it was when
    // the export began.
    const auto saving = bridge::saveVault();
    const QByteArray bytes = co_await guard(saving);
    // Without a session name, exportFileName gets nullopt and VaultExport picks the name.
    const QString fileName = exportFileName(m_state ? m_state->name : std::nullopt);
    const auto choosing =
        m_platform.saveFile(texts::exportDialogTitle(), fileName, {QStringLiteral("kdbx")});
    const std::optional<QString> path = co_await guard(choosing);
    // A cancelled save dialog ends the export without a toast.
    if (path) {
        const auto writing = m_services->session().exportCopy(*path, bytes);
        co_await guard(writing);
        hooks().showToast(texts::vaultExported());
    }
}

// ---- Duplicates ----

void SettingsController::findDuplicates() {
    if (busy()) return;
    // The duplicates flow shows no failure toast; a failure only reaches the log.
    runLogged(duplicatesTask());
}

QCoro::Task<void> SettingsController::duplicatesTask() {
    const ActionGuard guard(this);
    const Flight flight = m_busy.begin(FindingDuplicates);
    // Asked before the signal, as in summarise.
    const auto closed = m_duplicatesReply.ask();
    emit duplicatesRequested();
    co_await guard(closed);
    // The card is read again once the duplicates dialog has closed.
    const auto refreshing = refreshTask();
    co_await refreshing;
}

void SettingsController::duplicatesClosed() { m_duplicatesReply.answer(); }

// ---- Master password ----

void SettingsController::changeMasterPassword() {
    if (busy()) return;
    run(changePasswordTask(), {});
}

QCoro::Task<void> SettingsController::changePasswordTask() {
    const ActionGuard guard(this);
    // Once the core holds the new password the change goes on even when this screen goes: what
    // it needs then is taken now.
    const BiometricAuth biometrics = m_services->biometrics();
    const std::shared_ptr<AutofillProvider> autofill = m_services->sharedAutofill();
    KeyFileMemory& keyFiles = m_services->keyFiles();
    // Each dialog opens clean: no error, not saving, the key file kept and no new file chosen.
    m_changeError.clear();
    m_changeSaving = false;
    m_keyFileChange = KeepKeyFile;
    m_newKeyFile.reset();
    emit changeDialogChanged();
    const auto answered = m_changeReply.ask();
    emit changePasswordDialogRequested();
    // What the master key holds now, for the dialog's key file line (asked while it shows).
    try {
        // Asked with an empty password: only hasKeyFile and hasPassword are read from the answer.
        const auto asking = bridge::masterKeyState(QString());
        const MasterKeyState key = co_await guard(asking);
        m_currentHasKeyFile = key.hasKeyFile;
        m_currentHasPassword = key.hasPassword;
        emit changeDialogChanged();
    } catch (...) {
        guard.check();  // the screen went: no dialog to answer
        // Only the dialog's hints about the current key are missing; the change checks the key.
        logSwallowedError(lcScreens(), "reading what the master key holds",
                          std::current_exception());
    }
    // nullopt means the dialog was cancelled; otherwise the pair holds the checked current
    // password and the new one.
    const std::optional<PasswordPair> passwords = co_await guard(answered);
    if (!passwords) co_return;
    const QString newPassword = passwords->second;
    // The key file choice is copied as the dialog left it, before the awaits below.
    const KeyFileChange keyFileChange = m_keyFileChange;
    const std::optional<NewKeyFile> newKeyFile = m_newKeyFile;

    // The switch states are taken before the change, since the members may change while it runs.
    const bool bioWasOn = m_bioEnabled;
    const bool autofillWasOn = m_autofillEnabled;
    // Taken only after the dialog has answered; an empty flight means the change is not made.
    Flight flight = m_busy.begin(ChangingPassword);
    if (!flight) co_return;

    // The sync engine changes the password and saves; it keeps the old one for the linked file
    // and the ancestor until they are written again, so sync keeps working.
    std::exception_ptr saveError;
    PersistResult persisted;
    try {
        if (keyFileChange == KeepKeyFile) {
            const auto changing =
                m_services->engine().changeMasterPassword(passwords->first, newPassword, this);
            persisted = co_await changing;
        } else {
            // An empty password beside a key file is no password, as KeePass clients take it.
            const std::optional<QString> password =
                newPassword.isEmpty() ? std::nullopt : std::optional<QString>(newPassword);
            const std::optional<QByteArray> keyFile =
                keyFileChange == UseNewKeyFile && newKeyFile
                    ? std::optional<QByteArray>(newKeyFile->bytes)
                    : std::nullopt;
            const auto changing =
                m_services->engine().changeMasterKey(passwords->first, password, keyFile, this);
            persisted = co_await changing;
        }
    } catch (...) {
        saveError = std::current_exception();
    }
    if (saveError) {
        // Only a failure after the change itself is a failed sync; otherwise nothing changed.
        bool changed = false;
        try {
            // Asked of the session itself: nothing is derived, and a key file counts too.
            const auto checking = bridge::masterKeyState(newPassword);
            const MasterKeyState key = co_await checking;
            // For example, UseNewKeyFile counts as changed only if the new password matches and
            // the key now holds a file; RemoveKeyFile needs the file gone.
            changed = key.passwordMatches && (keyFileChange == KeepKeyFile ||
                                              key.hasKeyFile == (keyFileChange == UseNewKeyFile));
        } catch (...) {
            // Not known to have changed: reported as the failed save it was.
            logSwallowedError(lcScreens(), "checking the vault after a failed password change",
                              std::current_exception());
        }
        if (!changed) {
            // Shown only while the controller lives; the keychain is left untouched because the
            // key did not change.
            guard.check();
            hooks().showFailure(saveError);
            co_return;
        }
    }

    // The key file that opens the vault from now on; its path alone is remembered.
    if (keyFileChange != KeepKeyFile) {
        try {
            // RemoveKeyFile stores nullopt, so no key file is remembered for the vault.
            keyFiles.remember(KeyFileMemory::savedVault,
                              keyFileChange == UseNewKeyFile && newKeyFile
                                  ? std::optional<QString>(newKeyFile->path)
                                  : std::nullopt);
        } catch (...) {
            // Only the next unlock asks for the key file again.
            logSwallowedError(lcScreens(), "remembering the key file", std::current_exception());
        }
    }
    // The core holds the new password from here on. Whatever happens to this screen, the
    // keychain must not keep the old one for biometric unlock.
    bool bioOff = false;
    // The stored flag is asked again when the card showed biometrics off, so a stored password is
    // not missed. These awaits have no guard: they finish with the copies taken at the start even
    // if the controller goes.
    bool storedPassword = bioWasOn;
    if (!storedPassword) {
        const auto enabledCall = biometrics.isEnabled();
        storedPassword = co_await enabledCall;
    }
    if (storedPassword) {
        bool rearmed = false;
        try {
            const auto enabling = biometrics.enable(newPassword);
            rearmed = co_await enabling;
            // The key file path is recorded only when re-arming worked and the key file changed.
            if (rearmed && keyFileChange != KeepKeyFile) {
                const auto recording =
                    biometrics.setKeyFilePath(keyFileChange == UseNewKeyFile && newKeyFile
                                                  ? std::optional<QString>(newKeyFile->path)
                                                  : std::nullopt);
                co_await recording;
            }
        } catch (...) {
            // Not re-armed: biometric unlock is switched off below, never left with the old
            // password.
            logSwallowedError(lcScreens(), "keeping biometric unlock after a password change",
                              std::current_exception());
        }
        // If re-arming failed or threw, biometric unlock is turned off so the keychain is not left
        // holding the old password.
        if (!rearmed) {
            const auto disabling = biometrics.disable();
            co_await disabling;
            bioOff = true;
        }
    }

    std::optional<QString> autofillError;
    // AutoFill is only touched if it was on; a failed enable is followed by an attempt to turn it
    // off, and the error is kept for the toast.
    if (autofillWasOn) {
        try {
            const auto enabling = autofill->enable(newPassword);
            co_await enabling;
        } catch (...) {
            autofillError = describeError(std::current_exception());
        }
        if (autofillError) {
            try {
                const auto disabling = autofill->disable();
                co_await disabling;
            } catch (...) {
                // The AutoFill failure itself is reported below.
                logSwallowedError(lcScreens(),
                                  "turning AutoFill off after a failed password change",
                                  std::current_exception());
            }
        }
    }

    // From here members and hooks are used, so the flow stops if the controller has gone; the
    // keychain work above is already done.
    guard.check();
    // The switch changes only if it still shows on.
    if (bioOff && m_bioEnabled) {
        m_bioEnabled = false;
        emit switchesChanged();
    }
    if (autofillError && m_autofillEnabled) {
        m_autofillEnabled = false;
        emit switchesChanged();
    }
    // One toast that keeps every failure visible: a later success toast would replace it.
    QStringList parts;
    if (saveError) {
        // Reaching here with a save error means the key did change, and only saving or syncing
        // failed.
        parts << pick(QStringLiteral("Changed, but sync failed — will retry on next unlock. ("),
                      QStringLiteral("Se cambió, pero la sincronización falló; se reintentará "
                                     "en el próximo desbloqueo. (")) +
                     describeError(saveError) + u')';
    } else {
        parts << (keyFileChange == KeepKeyFile
                      ? pick(QStringLiteral("Master password changed ✓"),
                             QStringLiteral("Contraseña maestra cambiada ✓"))
                      : pick(QStringLiteral("Master key changed ✓"),
                             QStringLiteral("Clave maestra cambiada ✓")));
        // The engine reported the failed push as its own toast; this one replaces it, so it
        // says it again.
        if (persisted.pushFailed() && persisted.failure)
            parts << pushFailureText(*persisted.failure);
    }
    // The parts are joined with " · ", for example "Master password changed ✓ · Re-enable
    // biometric unlock in Settings."
    if (bioOff)
        parts << pick(QStringLiteral("Re-enable biometric unlock in Settings."),
                      QStringLiteral("Vuelve a activar el desbloqueo biométrico en "
                                     "Configuración."));
    if (autofillError) parts << autofillChangeFailed() + *autofillError;
    hooks().showToast(parts.join(QStringLiteral(" · ")));
}

void SettingsController::submitPasswordChange(const QString& current, const QString& newPassword,
                                              const QString& confirm) {
    // Ignored while a submission is being checked or when no dialog is waiting for an answer.
    if (m_changeSaving || !m_changeReply.waiting()) return;
    QString next = newPassword;
    // With a key file change and both new fields empty, the current password carries over and the
    // password policy is skipped.
    if (m_keyFileChange != KeepKeyFile && newPassword.isEmpty() && confirm.isEmpty()) {
        // Only the key file changes: the password stays as it is.
        next = current;
    } else if (const auto problem = MasterPasswordPolicy::validate(newPassword, confirm)) {
        // The policy's message goes to the dialog's error line and nothing is submitted.
        m_changeError = *problem;
        emit changeDialogChanged();
        return;
    }
    // UseNewKeyFile needs a file chosen or generated first.
    if (m_keyFileChange == UseNewKeyFile && !m_newKeyFile) {
        m_changeError = pick(QStringLiteral("Choose or generate the new key file first."),
                             QStringLiteral("Elige o genera primero el nuevo archivo de clave."));
        emit changeDialogChanged();
        return;
    }
    // This happens on a vault that had only a key file: its current password is empty, so a
    // key-file-only removal would leave no key at all.
    if (m_keyFileChange == RemoveKeyFile && next.isEmpty()) {
        m_changeError = pick(QStringLiteral("A vault without a key file needs a master password. "
                                            "Type a new one."),
                             QStringLiteral("Una bóveda sin archivo de clave necesita una "
                                            "contraseña maestra. Escribe una nueva."));
        emit changeDialogChanged();
        return;
    }
    toFuture(runAction(this, submitTask(current, next), [this](const std::exception_ptr& error) {
        m_changeSaving = false;
        // A wrong current password gets its own wording; other errors are described as they are.
        m_changeError = isWrongPassword(error) ? wrongCurrentPassword() : describeError(error);
        emit changeDialogChanged();
    }));
}

QCoro::Task<void> SettingsController::submitTask(QString current, QString newPassword) {
    const ActionGuard guard(this);
    // Saving stays true after a right answer, until the next dialog clears it; the dialog keeps
    // its saving state while it closes.
    m_changeSaving = true;
    m_changeError.clear();
    emit changeDialogChanged();
    // The current password is checked on a copy of the vault file; the change itself runs on
    // the screen once the dialog has closed.
    const auto checking = bridge::masterKeyState(current);
    // The answer only says whether the password matches; the check does not change the open
    // session.
    const bool right = (co_await guard(checking)).passwordMatches;
    if (right) {
        // The dialog stays in its saving state while it closes.
        m_changeReply.answer(PasswordPair{current, newPassword});
        emit changePasswordDialogDone();
    } else {
        m_changeSaving = false;
        m_changeError = wrongCurrentPassword();
        emit changeDialogChanged();
    }
}

void SettingsController::cancelPasswordChange() {
    // Cancelling is ignored once the password has checked out and the change is under way.
    if (m_changeSaving) return;
    m_changeReply.answer(std::nullopt);
}

void SettingsController::answerMasterPassword(const QString& password) {
    m_passwordReply.answer(password);
}

void SettingsController::cancelMasterPassword() { m_passwordReply.answer(std::nullopt); }

QCoro::Task<std::optional<QString>> SettingsController::askValidatedMasterPassword() {
    const ActionGuard guard(this);
    const auto answered = m_passwordReply.ask();
    emit masterPasswordRequested();
    const std::optional<QString> password = co_await guard(answered);
    // An empty answer counts as a cancel.
    if (!password || password->isEmpty()) co_return std::nullopt;
    // Checked on a copy of the current vault file: the open session stays exactly as it is.
    bool opens = false;
    try {
        const auto checking = bridge::masterKeyState(*password);
        opens = (co_await checking).passwordMatches;
    } catch (...) {
        // A password that cannot be checked is not taken: the toast says it is incorrect.
        logSwallowedError(lcScreens(), "checking the master password", std::current_exception());
        opens = false;
    }
    // The check above runs without the guard, so the flow stops here if the controller has gone.
    guard.check();
    if (!opens) {
        hooks().showFailureToast(pick(QStringLiteral("That master password is incorrect."),
                                      QStringLiteral("Esa contraseña maestra es incorrecta.")));
        co_return std::nullopt;
    }
    co_return password;
}

// ---- Switches ----

namespace {
// Biometric unlock on, with the path of the key file that goes with the password.
QCoro::Task<bool> enableBiometricWithKeyFile(BiometricAuth biometrics,
                                             std::optional<QString> keyFilePath, QString password) {
    // The key file path is recorded only after enable reports success, and nullopt is passed on as
    // it is.
    const auto enabling = biometrics.enable(password);
    const bool enabled = co_await enabling;
    if (enabled) {
        const auto recording = biometrics.setKeyFilePath(keyFilePath);
        co_await recording;
    }
    co_return enabled;
}
}  // namespace

void SettingsController::toggleBiometric(bool value) {
    // Refused when busy, when biometrics are unavailable, or when the switch already shows the
    // asked value.
    if (busy() || !m_bioAvailable || value == m_bioEnabled) return;
    const BiometricAuth biometrics = m_services->biometrics();
    // The key file that goes with the password is the one the vault last opened with.
    const std::optional<QString> keyFilePath =
        m_services->keyFiles().remembered(KeyFileMemory::savedVault);
    // No enabled message is given, so turning biometrics on shows no toast; the member pointer
    // names the field to flip.
    runSwitch(TogglingBiometric, value,
              {[biometrics, keyFilePath](const QString& password) {
                   return toFuture(enableBiometricWithKeyFile(biometrics, keyFilePath, password));
               },
               [biometrics] { return biometrics.disable(); }, &SettingsController::m_bioEnabled,
               QString(),
               pick(QStringLiteral("Biometric change failed: "),
                    QStringLiteral("No se pudo cambiar el desbloqueo biométrico: "))});
}

void SettingsController::toggleAutofill(bool value) {
    // Refused when busy, when AutoFill is unsupported, or when the switch already shows the asked
    // value.
    if (busy() || !m_autofillSupported || value == m_autofillEnabled) return;
    runSwitch(TogglingAutofill, value,
              {[autofill = m_services->sharedAutofill()](const QString& password) {
                   return autofill->enable(password);
               },
               [autofill = m_services->sharedAutofill()] { return autofill->disable(); },
               &SettingsController::m_autofillEnabled,
               pick(QStringLiteral("AutoFill on. Now "),
                    QStringLiteral("Autocompletado activado. Ahora ")) +
                   autofillInstructions() + u'.',
               autofillChangeFailed()});
}

void SettingsController::runSwitch(Flag flag, bool value, Switch ops) {
    // The prefix is copied first, since ops is moved into switchTask's parameter in the same call,
    // in an order the language does not fix.
    const QString failurePrefix = ops.failurePrefix;
    run(switchTask(flag, value, std::move(ops)), failurePrefix);
}

QCoro::Task<void> SettingsController::switchTask(Flag flag, bool value, Switch ops) {
    const ActionGuard guard(this);
    const Flight flight = m_busy.begin(flag);
    // Turning on needs a master password that checked out; a cancel or a wrong one leaves the
    // switch as it was.
    if (value) {
        // Switching on needs the master password, proved right first.
        const auto asking = toFuture(askValidatedMasterPassword());
        const std::optional<QString> password = co_await guard(asking);
        if (password) {
            const auto enabling = ops.enable(*password);
            const bool enabled = co_await guard(enabling);
            // When enable reports false the switch stays off and no toast shows.
            if (enabled) {
                this->*ops.state = true;
                emit switchesChanged();
                if (!ops.enabledMessage.isEmpty()) hooks().showToast(ops.enabledMessage);
            }
        }
    } else {
        // Turning off asks for no password.
        const auto disabling = ops.disable();
        co_await guard(disabling);
        this->*ops.state = false;
        emit switchesChanged();
    }
}

void SettingsController::openPrivacyPolicy() {
    // Does nothing when the platform gives no URL opener.
    if (m_platform.openUrl) m_platform.openUrl(privacyPolicyUrl);
}

}  // namespace tessarn::app

namespace tessarn::app {

QString SettingsController::newKeyFileName() const {
    // Only the file name shows in the dialog, not its folder.
    return m_newKeyFile ? QFileInfo(m_newKeyFile->path).fileName() : QString();
}

void SettingsController::chooseNewKeyFile() {
    // Ignored while the password change is being saved; the same holds for generating.
    if (m_changeSaving) return;
    runInDialog(chooseNewKeyFileTask());
}

void SettingsController::generateNewKeyFile() {
    if (m_changeSaving) return;
    runInDialog(generateNewKeyFileTask());
}

void SettingsController::removeKeyFile() {
    // Removing or keeping drops any chosen new file, so a later submission cannot use it.
    m_keyFileChange = RemoveKeyFile;
    m_newKeyFile.reset();
    m_changeError.clear();
    emit changeDialogChanged();
}

void SettingsController::keepKeyFile() {
    m_keyFileChange = KeepKeyFile;
    m_newKeyFile.reset();
    m_changeError.clear();
    emit changeDialogChanged();
}

QCoro::Task<void> SettingsController::chooseNewKeyFileTask() {
    const ActionGuard guard(this);
    const auto picking = m_services->dialogs().pickKeyFile();
    const std::optional<PickedContent> picked = co_await guard(picking);
    if (!picked) co_return;
    // An empty file is refused with the unreadable message, and any earlier choice stays.
    if (picked->bytes.isEmpty()) {
        m_changeError = keyFileUnreadable(picked->name, false);
    } else {
        // The path, or the name when there is no path, is kept beside the bytes.
        m_newKeyFile = NewKeyFile{picked->pathOrName(), picked->bytes};
        m_keyFileChange = UseNewKeyFile;
        m_changeError.clear();
    }
    emit changeDialogChanged();
}

QCoro::Task<void> SettingsController::generateNewKeyFileTask() {
    const ActionGuard guard(this);
    // The key file is named after the vault: "Work.kdbx" becomes "Work.keyx", and with no vault
    // name it is "Tessarn.keyx".
    const QString base = m_state && m_state->name ? *m_state->name : QStringLiteral("Tessarn");
    const auto choosing = m_services->dialogs().askSavePath(
        pick(QStringLiteral("Save the new key file"),
             QStringLiteral("Guardar el nuevo archivo de clave")),
        QFileInfo(base).completeBaseName() + QStringLiteral(".keyx"), {QStringLiteral("keyx")});
    const std::optional<QString> path = co_await guard(choosing);
    if (!path) co_return;
    // The new file is chosen only once it has been written atomically at the chosen path; a failed
    // write leaves the earlier choice and reaches the dialog's error line.
    const QByteArray content = generateKeyFile();
    const QString target = *path;
    const auto writing =
        runFileWork([target, content] { fileio::writeFileAtomically(target, content); });
    co_await guard(writing);
    m_newKeyFile = NewKeyFile{target, content};
    m_keyFileChange = UseNewKeyFile;
    m_changeError.clear();
    emit changeDialogChanged();
}

}  // namespace tessarn::app
