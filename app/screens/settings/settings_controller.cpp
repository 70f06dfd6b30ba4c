#include "settings_controller.h"

#include <QFileInfo>
#include <QPointer>
#include <QVariantList>
#include <exception>
#include <utility>

#include "bridge/api.h"
#include "bridge/errors.h"
#include "bridge/password_check.h"
#include "l10n/app_localizations.h"
#include "platform/autofill_provider.h"
#include "platform/method_channel.h"
#include "services/async.h"
#include "services/file_io.h"
#include "services/password_generator.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/sync/app_services.h"
#include "services/sync/sync_status.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"
#include "services/vault_store.h"
#include "src/pill_toast.h"
#include "src/sync_toasts.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

QString localized(const QString& english, const QString& spanish) {
    return AppLocalizations::current().localeName() == QLatin1String("es") ? spanish : english;
}

template <class T>
std::shared_ptr<QPromise<T>> openReply() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

// Answers a waiting dialog request once; later answers find the slot empty.
template <class T, class V>
void settle(std::shared_ptr<QPromise<T>>& slot, V&& value) {
    if (!slot) return;
    auto promise = std::move(slot);
    promise->addResult(std::forward<V>(value));
    promise->finish();
}
void settle(std::shared_ptr<QPromise<void>>& slot) {
    if (!slot) return;
    auto promise = std::move(slot);
    promise->finish();
}

QStringList filtersFor(const QStringList& extensions) {
    QStringList patterns;
    for (const QString& ext : extensions) patterns << QStringLiteral("*.") + ext;
    return {extensions.join(QStringLiteral(", ")).toUpper() + QStringLiteral(" (") +
            patterns.join(u' ') + u')'};
}

std::optional<QString> pathOf(const QVariant& answer) {
    const QString path = answer.toString();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace

SettingsPlatform SettingsPlatform::channels() {
    SettingsPlatform platform;
    const auto picker = [] {
        return MethodChannel(QString::fromLatin1(shell::channels::kFilePicker));
    };
    platform.pickFile = [picker](const QString& title, const QStringList& extensions) {
        return picker()
            .invokeMethod(QStringLiteral("pickFile"),
                          QVariantMap{{QStringLiteral("title"), title},
                                      {QStringLiteral("filters"), filtersFor(extensions)}})
            .then(pathOf);
    };
    platform.saveFile = [picker](const QString& title, const QString& fileName,
                                 const QStringList& extensions) {
        return picker()
            .invokeMethod(QStringLiteral("saveFile"),
                          QVariantMap{{QStringLiteral("title"), title},
                                      {QStringLiteral("fileName"), fileName},
                                      {QStringLiteral("filters"), filtersFor(extensions)}})
            .then(pathOf);
    };
    platform.version = [] {
        return MethodChannel(QString::fromLatin1(shell::channels::kPackageInfo))
            .invokeMethod(QStringLiteral("getAll"))
            .then([](const QVariant& info) {
                return info.toMap().value(QStringLiteral("version")).toString();
            });
    };
    platform.openUrl = [](const QString& url) {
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
    if (!m_clock) m_clock = Clock::system();
}

SettingsController::~SettingsController() {
    // Waiting flows wake up, find the controller gone and stop.
    settle(m_changeReply, std::optional<PasswordPair>());
    settle(m_passwordReply, std::optional<QString>());
    settle(m_kdbxReply, KdbxOutcome{});
    settle(m_summaryReply);
    settle(m_duplicatesReply);
}

QString SettingsController::vaultName() const {
    if (m_state && m_state->name) return *m_state->name;
    return QStringLiteral("—");
}

QString SettingsController::accountLabel() const {
    return m_accountLabel.value_or(QStringLiteral("—"));
}

QString SettingsController::lastSyncedText() const {
    return SyncStatus::formatSyncAge(m_lastSynced, m_clock->now());
}

QString SettingsController::footerText() const {
    if (m_version) return QStringLiteral("Tessarn v") + *m_version;
    return QStringLiteral("Tessarn");
}

QString SettingsController::biometricLabel() const {
    switch (m_bioKind) {
        case BiometricKind::faceUnlock:
            return localized(QStringLiteral("face unlock"),
                             QStringLiteral("reconocimiento facial"));
        case BiometricKind::fingerprint:
            return localized(QStringLiteral("fingerprint"), QStringLiteral("huella dactilar"));
        case BiometricKind::generic:
        case BiometricKind::none: break;
    }
    return localized(QStringLiteral("biometric"), QStringLiteral("biometría"));
}

QString SettingsController::autofillInstructions() const {
    return localized(
        QStringLiteral("set Tessarn as the autofill service in Settings › Passwords & accounts"),
        QStringLiteral("establece Tessarn como servicio de autocompletado en Configuración › "
                       "Contraseñas y cuentas"));
}

QString SettingsController::exportFileName(const std::optional<QString>& vaultName) {
    return VaultExport::fileNameFor(vaultName);
}

QString SettingsController::accountLabelFor(const std::shared_ptr<RemoteSource>& source) {
    if (!source) return localized(QStringLiteral("Not connected"), QStringLiteral("No conectado"));
    QString kind;
    switch (source->kind()) {
        case RemoteKind::files: kind = QStringLiteral("Files"); break;
        case RemoteKind::oneDrive: kind = QStringLiteral("OneDrive"); break;
        case RemoteKind::googleDrive: kind = QStringLiteral("Google Drive"); break;
    }
    QString name;
    if (auto* files = dynamic_cast<FilesRemoteSource*>(source.get())) {
        name = files->name();
    } else {
        name = source->toJson().value(QStringLiteral("name")).toString();
    }
    return kind + QStringLiteral(" · ") + name;
}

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

void SettingsController::start(QCoro::Task<void> task) { m_lastAction = toFuture(std::move(task)); }

void SettingsController::setBusy(Flag flag, bool on) {
    m_busy = on;
    switch (flag) {
        case Exporting: m_exporting = on; break;
        case ImportingEntries: m_importingEntries = on; break;
        case ImportingKdbx: m_importingKdbx = on; break;
        case ChangingPassword: m_changingPassword = on; break;
        case TogglingBiometric: m_togglingBiometric = on; break;
        case TogglingAutofill: m_togglingAutofill = on; break;
    }
    emit flagsChanged();
}

void SettingsController::toast(const QString& message) { PillToast::instance()->show(message); }

void SettingsController::failureToast(const QString& message) {
    PillToast::instance()->showFailure(message);
}

// ---- Refreshing ----

void SettingsController::refresh() {
    QPointer<SettingsController> self(this);
    m_lastAction = toFuture(refreshTask()).onFailed([self](const std::exception& e) {
        // The fields stay as they were; the failure goes to the log like any uncaught error.
        qWarning("settings refresh failed: %s", e.what());
    });
}

QCoro::Task<void> SettingsController::refreshTask() {
    QPointer<SettingsController> self(this);
    const auto stateCall = bridge::state();
    const SessionState state = co_await stateCall;
    const auto availableCall = BiometricAuth::isAvailable();
    const bool bioAvailable = co_await availableCall;
    bool bioEnabled = false;
    BiometricKind bioKind = BiometricKind::none;
    if (bioAvailable) {
        const auto enabledCall = BiometricAuth::isEnabled();
        bioEnabled = co_await enabledCall;
        const auto kindCall = BiometricAuth::getKind();
        bioKind = co_await kindCall;
    }
    const auto supportedCall = AutofillProvider::isSupported();
    const bool autofillSupported = co_await supportedCall;
    bool autofillEnabled = false;
    if (autofillSupported) {
        const auto autofillCall = AutofillProvider::isEnabled();
        autofillEnabled = co_await autofillCall;
    }
    const auto sourceCall = RemoteRegistry::active();
    const std::shared_ptr<RemoteSource> source = co_await sourceCall;
    const auto configCall = CloudConfig::load();
    co_await configCall;
    const auto storeCall = openVaultStore();
    const VaultStore store = co_await storeCall;
    const auto syncedCall = SyncStatus(store.dir(), m_clock).lastSyncedAt();
    const std::optional<QDateTime> lastSynced = co_await syncedCall;
    std::optional<QString> version;
    if (m_platform.version) {
        try {
            const auto versionCall = m_platform.version();
            const QString text = co_await versionCall;
            if (!text.isEmpty()) version = text;
        } catch (...) {
            logSwallowedError("reading the application version", std::current_exception());
        }
    }
    if (!self) co_return;
    m_state = state;
    m_bioAvailable = bioAvailable;
    m_bioEnabled = bioEnabled;
    m_bioKind = bioKind;
    m_autofillSupported = autofillSupported;
    m_autofillEnabled = autofillEnabled;
    m_accountLabel = accountLabelFor(source);
    m_hasRemote = source != nullptr;
    m_lastSynced = lastSynced;
    m_version = version;
    emit refreshed();
    emit switchesChanged();
}

// ---- Imports ----

QCoro::Task<std::optional<std::pair<QString, QByteArray>>> SettingsController::pickBytes(
    QStringList extensions) {
    const QString title =
        extensions.contains(QStringLiteral("kdbx"))
            ? localized(QStringLiteral("Import from .kdbx"), QStringLiteral("Importar desde .kdbx"))
            : localized(QStringLiteral("Import entries (Bitwarden / CSV / XML)"),
                        QStringLiteral("Importar entradas (Bitwarden / CSV / XML)"));
    const auto picking = m_platform.pickFile(title, extensions);
    const std::optional<QString> path = co_await picking;
    if (!path) co_return std::nullopt;
    const QString file = *path;
    const auto reading = runFileWork([file] { return fileio::readRegularFile(file); });
    const QByteArray bytes = co_await reading;
    if (bytes.isEmpty()) co_return std::nullopt;
    co_return std::make_pair(QFileInfo(file).fileName(), bytes);
}

// After a merge into the vault (saved with it): show what was merged, read the card again.
QCoro::Task<void> SettingsController::summarise(QVariantMap summary) {
    QPointer<SettingsController> self(this);
    m_summaryReply = openReply<void>();
    const auto closed = m_summaryReply->future();
    emit mergeSummaryRequested(summary);
    co_await closed;
    if (!self) co_return;
    const auto refreshing = refreshTask();
    co_await refreshing;
}

void SettingsController::mergeImport() {
    if (m_busy) return;
    start(mergeImportTask());
}

QCoro::Task<void> SettingsController::mergeImportTask() {
    QPointer<SettingsController> self(this);
    setBusy(ImportingEntries, true);
    try {
        const auto picking =
            pickBytes({QStringLiteral("json"), QStringLiteral("csv"), QStringLiteral("xml")});
        const auto picked = co_await picking;
        if (!self) co_return;
        if (picked) {
            const auto merging = m_services->engine().mergeImport(picked->second, this);
            const auto merged = co_await merging;
            if (!self) co_return;
            const auto finishing = summarise(summaryMap(merged.value));
            co_await finishing;
        }
    } catch (...) {
        if (self)
            failureToast(localized(QStringLiteral("Import failed: "),
                                   QStringLiteral("Error al importar: ")) +
                         describeError(std::current_exception()));
    }
    if (self) setBusy(ImportingEntries, false);
}

void SettingsController::importKdbx() {
    if (m_busy) return;
    start(importKdbxTask());
}

QCoro::Task<void> SettingsController::importKdbxTask() {
    QPointer<SettingsController> self(this);
    setBusy(ImportingKdbx, true);
    const QString failed =
        localized(QStringLiteral("Import failed: "), QStringLiteral("Error al importar: "));
    try {
        const auto picking = pickBytes({QStringLiteral("kdbx")});
        const auto picked = co_await picking;
        if (!self) co_return;
        if (picked) {
            m_kdbxReply = openReply<KdbxOutcome>();
            const auto answered = m_kdbxReply->future();
            emit kdbxImportDialogRequested(picked->first, picked->second);
            const KdbxOutcome outcome = co_await answered;
            if (!self) co_return;
            if (outcome.kind == KdbxOutcome::Kind::failed) {
                failureToast(failed + outcome.error);
            } else if (outcome.kind == KdbxOutcome::Kind::merged) {
                const auto finishing = summarise(outcome.summary);
                co_await finishing;
            }
        }
    } catch (...) {
        if (self) failureToast(failed + describeError(std::current_exception()));
    }
    if (self) setBusy(ImportingKdbx, false);
}

void SettingsController::kdbxImportCancelled() { settle(m_kdbxReply, KdbxOutcome{}); }

void SettingsController::kdbxImportMerged(const QVariantMap& summary) {
    settle(m_kdbxReply, KdbxOutcome{KdbxOutcome::Kind::merged, summary, {}});
}

void SettingsController::kdbxImportFailed(const QString& error) {
    settle(m_kdbxReply, KdbxOutcome{KdbxOutcome::Kind::failed, {}, error});
}

void SettingsController::summaryClosed() { settle(m_summaryReply); }

// ---- Export ----

void SettingsController::exportCopy() {
    if (m_busy) return;
    start(exportTask());
}

QCoro::Task<void> SettingsController::exportTask() {
    QPointer<SettingsController> self(this);
    setBusy(Exporting, true);
    try {
        const auto saving = bridge::saveVault();
        const QByteArray bytes = co_await saving;
        if (!self) co_return;
        const QString fileName = exportFileName(m_state ? m_state->name : std::nullopt);
        const auto choosing =
            m_platform.saveFile(localized(QStringLiteral("Export a copy of your vault"),
                                          QStringLiteral("Exportar una copia de tu bóveda")),
                                fileName, {QStringLiteral("kdbx")});
        const std::optional<QString> path = co_await choosing;
        if (!self) co_return;
        if (path) {
            const auto writing = VaultExport::write(*path, bytes);
            co_await writing;
            if (!self) co_return;
            toast(localized(QStringLiteral("Vault exported"), QStringLiteral("Bóveda exportada")));
        }
    } catch (...) {
        if (self)
            failureToast(localized(QStringLiteral("Export failed: "),
                                   QStringLiteral("Error al exportar: ")) +
                         describeError(std::current_exception()));
    }
    if (self) setBusy(Exporting, false);
}

// ---- Duplicates ----

void SettingsController::findDuplicates() {
    if (m_busy) return;
    start(duplicatesTask());
}

QCoro::Task<void> SettingsController::duplicatesTask() {
    QPointer<SettingsController> self(this);
    m_busy = true;
    emit flagsChanged();
    try {
        m_duplicatesReply = openReply<void>();
        const auto closed = m_duplicatesReply->future();
        emit duplicatesRequested();
        co_await closed;
        if (!self) co_return;
        const auto refreshing = refreshTask();
        co_await refreshing;
    } catch (const std::exception& e) {
        qWarning("settings refresh failed: %s", e.what());
    }
    if (!self) co_return;
    m_busy = false;
    emit flagsChanged();
}

void SettingsController::duplicatesClosed() { settle(m_duplicatesReply); }

// ---- Master password ----

void SettingsController::changeMasterPassword() {
    if (m_busy) return;
    start(changePasswordTask());
}

QCoro::Task<void> SettingsController::changePasswordTask() {
    QPointer<SettingsController> self(this);
    m_changeError.clear();
    m_changeSaving = false;
    emit changeDialogChanged();
    m_changeReply = openReply<std::optional<PasswordPair>>();
    const auto answered = m_changeReply->future();
    emit changePasswordDialogRequested();
    const std::optional<PasswordPair> passwords = co_await answered;
    if (!self || !passwords) co_return;
    const QString newPassword = passwords->second;

    const bool bioWasOn = m_bioEnabled;
    const bool autofillWasOn = m_autofillEnabled;
    setBusy(ChangingPassword, true);

    // The sync engine changes the password and saves; it keeps the old one for the linked file
    // and the ancestor until they are written again, so sync keeps working.
    std::exception_ptr saveError;
    PersistResult persisted;
    try {
        const auto changing =
            m_services->engine().changeMasterPassword(passwords->first, newPassword, this);
        persisted = co_await changing;
    } catch (...) {
        saveError = std::current_exception();
    }
    if (saveError) {
        // Only a failure after the change itself is a failed sync; otherwise nothing changed.
        bool changed = false;
        try {
            const auto saving = bridge::saveVault();
            const QByteArray bytes = co_await saving;
            const auto checking = bridge::vaultOpensWith(bytes, newPassword);
            changed = co_await checking;
        } catch (...) {
            logSwallowedError("checking the vault after a failed password change",
                              std::current_exception());
        }
        if (!changed) {
            if (self) {
                failureToast(describeError(saveError));
                setBusy(ChangingPassword, false);
            }
            co_return;
        }
    }

    // The core holds the new password from here on. Whatever happens to this screen, the
    // keychain must not keep the old one for biometric unlock.
    bool bioOff = false;
    bool storedPassword = bioWasOn;
    if (!storedPassword) {
        const auto enabledCall = BiometricAuth::isEnabled();
        storedPassword = co_await enabledCall;
    }
    if (storedPassword) {
        bool rearmed = false;
        try {
            const auto enabling = BiometricAuth::enable(newPassword);
            rearmed = co_await enabling;
        } catch (...) {
            logSwallowedError("keeping biometric unlock after a password change",
                              std::current_exception());
        }
        if (!rearmed) {
            const auto disabling = BiometricAuth::disable();
            co_await disabling;
            bioOff = true;
        }
    }

    std::optional<QString> autofillError;
    if (autofillWasOn) {
        try {
            const auto enabling = AutofillProvider::enable(newPassword);
            co_await enabling;
        } catch (...) {
            autofillError = describeError(std::current_exception());
        }
        if (autofillError) {
            try {
                const auto disabling = AutofillProvider::disable();
                co_await disabling;
            } catch (...) {
                logSwallowedError("turning AutoFill off after a failed password change",
                                  std::current_exception());
            }
        }
    }

    if (!self) co_return;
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
        parts << localized(
                     QStringLiteral("Changed, but sync failed — will retry on next unlock. ("),
                     QStringLiteral("Se cambió, pero la sincronización falló; se reintentará "
                                    "en el próximo desbloqueo. (")) +
                     describeError(saveError) + u')';
    } else {
        parts << localized(QStringLiteral("Master password changed ✓"),
                           QStringLiteral("Contraseña maestra cambiada ✓"));
        // The engine reported the failed push as its own toast; this one replaces it, so it
        // says it again.
        if (persisted.pushFailed() && persisted.failure)
            parts << pushFailureText(*persisted.failure, AppLocalizations::current().localeName() ==
                                                             QLatin1String("es"));
    }
    if (bioOff)
        parts << localized(QStringLiteral("Re-enable biometric unlock in Settings."),
                           QStringLiteral("Vuelve a activar el desbloqueo biométrico en "
                                          "Configuración."));
    if (autofillError)
        parts << localized(QStringLiteral("AutoFill change failed: "),
                           QStringLiteral("No se pudo cambiar el autocompletado: ")) +
                     *autofillError;
    toast(parts.join(QStringLiteral(" · ")));
    setBusy(ChangingPassword, false);
}

void SettingsController::submitPasswordChange(const QString& current, const QString& newPassword,
                                              const QString& confirm) {
    if (m_changeSaving || !m_changeReply) return;
    if (const auto problem = MasterPasswordPolicy::validate(newPassword, confirm)) {
        m_changeError = *problem;
        emit changeDialogChanged();
        return;
    }
    toFuture(submitTask(current, newPassword));
}

QCoro::Task<void> SettingsController::submitTask(QString current, QString newPassword) {
    QPointer<SettingsController> self(this);
    m_changeSaving = true;
    m_changeError.clear();
    emit changeDialogChanged();
    // The current password is checked on a copy of the vault file; the change itself runs on
    // the screen once the dialog has closed.
    try {
        const auto saving = bridge::saveVault();
        const QByteArray bytes = co_await saving;
        const auto checking = bridge::vaultOpensWith(bytes, current);
        const bool right = co_await checking;
        if (!self) co_return;
        if (right) {
            // The dialog stays in its saving state while it closes.
            settle(m_changeReply, std::optional<PasswordPair>(PasswordPair{current, newPassword}));
            emit changePasswordDialogDone();
        } else {
            m_changeSaving = false;
            m_changeError = localized(QStringLiteral("Wrong current password"),
                                      QStringLiteral("Contraseña actual incorrecta"));
            emit changeDialogChanged();
        }
    } catch (...) {
        if (self) {
            const auto error = std::current_exception();
            m_changeSaving = false;
            m_changeError = isWrongPassword(error)
                                ? localized(QStringLiteral("Wrong current password"),
                                            QStringLiteral("Contraseña actual incorrecta"))
                                : describeError(error);
            emit changeDialogChanged();
        }
    }
}

void SettingsController::cancelPasswordChange() {
    if (m_changeSaving) return;
    settle(m_changeReply, std::optional<PasswordPair>());
}

void SettingsController::answerMasterPassword(const QString& password) {
    settle(m_passwordReply, std::optional<QString>(password));
}

void SettingsController::cancelMasterPassword() {
    settle(m_passwordReply, std::optional<QString>());
}

QCoro::Task<std::optional<QString>> SettingsController::askValidatedMasterPassword() {
    QPointer<SettingsController> self(this);
    m_passwordReply = openReply<std::optional<QString>>();
    const auto answered = m_passwordReply->future();
    emit masterPasswordRequested();
    const std::optional<QString> password = co_await answered;
    if (!self || !password || password->isEmpty()) co_return std::nullopt;
    // Checked on a copy of the current vault file: the open session stays exactly as it is.
    bool opens = false;
    try {
        const auto saving = bridge::saveVault();
        const QByteArray bytes = co_await saving;
        const auto checking = bridge::vaultOpensWith(bytes, *password);
        opens = co_await checking;
    } catch (...) {
        logSwallowedError("checking the master password", std::current_exception());
        opens = false;
    }
    if (!self) co_return std::nullopt;
    if (!opens) {
        failureToast(localized(QStringLiteral("That master password is incorrect."),
                               QStringLiteral("Esa contraseña maestra es incorrecta.")));
        co_return std::nullopt;
    }
    co_return password;
}

// ---- Switches ----

void SettingsController::toggleBiometric(bool value) {
    if (m_busy || !m_bioAvailable || value == m_bioEnabled) return;
    start(switchTask(TogglingBiometric, value,
                     {BiometricAuth::enable, BiometricAuth::disable,
                      &SettingsController::m_bioEnabled, QString(),
                      localized(QStringLiteral("Biometric change failed: "),
                                QStringLiteral("No se pudo cambiar el desbloqueo biométrico: "))}));
}

void SettingsController::toggleAutofill(bool value) {
    if (m_busy || !m_autofillSupported || value == m_autofillEnabled) return;
    start(switchTask(TogglingAutofill, value,
                     {AutofillProvider::enable, AutofillProvider::disable,
                      &SettingsController::m_autofillEnabled,
                      localized(QStringLiteral("AutoFill on. Now "),
                                QStringLiteral("Autocompletado activado. Ahora ")) +
                          autofillInstructions() + u'.',
                      localized(QStringLiteral("AutoFill change failed: "),
                                QStringLiteral("No se pudo cambiar el autocompletado: "))}));
}

QCoro::Task<void> SettingsController::switchTask(Flag flag, bool value, Switch ops) {
    QPointer<SettingsController> self(this);
    setBusy(flag, true);
    try {
        if (value) {
            // Switching on needs the master password, proved right first.
            const auto asking = askValidatedMasterPassword();
            const std::optional<QString> password = co_await asking;
            if (self && password) {
                const auto enabling = ops.enable(*password);
                const bool enabled = co_await enabling;
                if (self && enabled) {
                    this->*ops.state = true;
                    emit switchesChanged();
                    if (!ops.enabledMessage.isEmpty()) toast(ops.enabledMessage);
                }
            }
        } else {
            const auto disabling = ops.disable();
            co_await disabling;
            if (self) {
                this->*ops.state = false;
                emit switchesChanged();
            }
        }
    } catch (...) {
        if (self) failureToast(ops.failurePrefix + describeError(std::current_exception()));
    }
    if (self) setBusy(flag, false);
}

void SettingsController::openPrivacyPolicy() {
    if (m_platform.openUrl) m_platform.openUrl(privacyPolicyUrl);
}

}  // namespace tessarn::app
