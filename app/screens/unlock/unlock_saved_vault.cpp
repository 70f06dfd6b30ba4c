// Picking another vault file, the question before it (or a new vault) replaces the saved vault,
// the export offered first, forgetting the saved vault and the cloud drive's reconnect.
#include "unlock_controller.h"

#include "l10n/app_localizations.h"
#include "l10n/shared_texts.h"
#include "platform/vault_file_link.h"
#include "services/async.h"
#include "services/key_files.h"
#include "services/logging.h"
#include "services/service_error.h"
#include "services/vault_export.h"
#include "ui_core/app_services.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {

using namespace unlocktexts;

// --- picking a vault file -----------------------------------------------------------------------

void UnlockController::pickFile() {
    // Nothing is picked while the store is in use; runIdle is handed the pick task together with
    // the unreadable-pick text.
    if (m_storeInUse) return;
    runIdle(&UnlockController::pickFileTask, unreadablePick());
}

QCoro::Task<void> UnlockController::pickFileTask() {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    const auto picking = m_services->dialogs().pickVault();
    // A pick that yields none leaves the form as it was, so a cancelled dialog changes nothing
    // here.
    const std::optional<VaultBookmark::Picked> picked = co_await guard(picking);
    if (picked) adoptPicked(*picked);
}

// The form is emptied before the dialog opens, so a cancelled pick leaves neither the saved vault
// nor an old picked file on the screen, and no password or key file carries over to the next
// vault.
void UnlockController::useDifferentVault() {
    m_vault.clear();
    m_keyFile.clear();
    m_error.reset();
    m_biometric.usePassword = false;
    clearPasswords();
    announce(VaultPart | KeyFilePart | FormPart | BiometricPart);
    pickFile();
}

QCoro::Task<void> UnlockController::openVaultFileTask(QString path) {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    // The known path is fed to VaultBookmark::pick as if a dialog had returned it, so a file
    // opened by path is read the same way as a picked one.
    const auto reading =
        VaultBookmark::pick([path] { return readyFuture(std::optional<QString>(path)); });
    const std::optional<VaultBookmark::Picked> picked = co_await guard(reading);
    if (!picked) co_return;
    // Whatever the screen was doing (creating, importing, the saved vault's biometrics), it now
    // asks for this file's password.
    m_mode = Unlock;
    m_biometric.usePassword = false;
    m_password.clear();
    m_confirm.clear();
    adoptPicked(*picked);
}

void UnlockController::adoptPicked(const VaultBookmark::Picked& picked) {
    // The picked file's would-be source comes from the registry by its name; VaultChoice::adopt
    // keeps it pending until the vault opens.
    m_vault.adopt(picked, m_services->registry().filesSource(picked.name));
    m_error.reset();
    // The key file remembered for this file's bookmark replaces whatever the form held.
    preselectKeyFile(picked.bookmark);
    announce(VaultPart | KeyFilePart | FormPart | BiometricPart);
}

// True means the question now holds `action` and the caller must stop; false lets the caller go
// on. Only a held action announces the question.
QCoro::Task<bool> UnlockController::holdForSavedVault(VaultSession::Saved saved,
                                                      PendingAction action) {
    const ActionGuard guard(this);
    // The session judges what replacing the saved vault now would lose.
    const auto judging = m_services->session().savedVaultRisk(saved);
    const VaultSession::Risk risk = co_await guard(judging);
    if (!m_question.hold(risk, action)) co_return false;
    announce(QuestionPart);
    co_return true;
}

// Yields false only when the save dialog returns no path; a failing read or write leaves as an
// exception, which exportBeforeReplacing shows as the export error.
QCoro::Task<bool> UnlockController::exportLocalCopy() {
    const ActionGuard guard(this);
    // The bytes are read before the dialog opens, so the dialog never opens when there is no copy
    // to read.
    const auto reading = m_services->session().localCopy();
    const QByteArray bytes = co_await guard(reading);
    const auto choosing = m_services->dialogs().askSavePath(
        texts::exportDialogTitle(), VaultExport::fileNameFor(m_vault.savedName),
        {QStringLiteral("kdbx")});
    const std::optional<QString> path = co_await guard(choosing);
    if (!path) co_return false;
    const auto writing = m_services->session().exportCopy(*path, bytes);
    co_await guard(writing);
    m_services->toasts().show(texts::vaultExported());
    co_return true;
}

void UnlockController::exportThenContinue() {
    if (!m_question.pending() || busy()) return;
    // The action is taken out of the question so that it no longer pends during the export; a
    // cancelled save puts it back.
    const PendingAction action = *m_question.take();
    runGuarded(exportThenContinueTask(action));
}

// The export an action that replaces the local copy offers first: true once written, false when
// the user cancelled the save dialog, nothing when it failed (the error is shown).
QCoro::Task<std::optional<bool>> UnlockController::exportBeforeReplacing() {
    const ActionGuard guard(this);
    Flight flight = beginAction();
    bool exported = false;
    try {
        auto exporting = exportLocalCopy();
        exported = co_await exporting;
    } catch (...) {
        // The guard is checked before anything is shown, so an export that ends after the screen
        // went shows no error.
        guard.check();
        flight.land();
        fail(std::current_exception(), texts::exportFailed());
        co_return std::nullopt;
    }
    guard.check();
    flight.land();
    co_return exported;
}

// Three outcomes: a failed export stops with its error shown; a cancelled save asks the question
// again; a written export marks the discard confirmed and repeats the action, whose own hold then
// lets it through once.
QCoro::Task<void> UnlockController::exportThenContinueTask(PendingAction action) {
    auto exporting = exportBeforeReplacing();
    const std::optional<bool> exported = co_await exporting;
    if (!exported) co_return;
    if (!*exported) {
        m_question.askAgain(action);
        announce(QuestionPart);
        co_return;
    }
    m_question.confirmDiscard();
    announce(QuestionPart);
    // Awaited here, so that this action ends with the one it repeats.
    auto repeating = action == PendingAction::unlockPicked ? unlockTask()
                     : action == PendingAction::create     ? createTask()
                                                           : importTask();
    co_await repeating;
}

// Undoes a picked file, a chosen import or a create: the form returns to unlocking the saved vault
// with its remembered key file.
void UnlockController::keepSavedVault() {
    m_question.reset();
    m_vault.dropPicked();
    m_import.clear();
    m_mode = Unlock;
    m_error.reset();
    clearPasswords();
    m_vault.showSaved();
    preselectKeyFile(KeyFileMemory::savedVault);
    announce(QuestionPart | VaultPart | ImportPart | FormPart | KeyFilePart);
}

void UnlockController::discardPendingAndContinue() {
    if (!m_question.pending()) return;
    const PendingAction action = *m_question.take();
    // Confirmed after the take, so that the action below passes its hold once instead of asking
    // the same question again.
    m_question.confirmDiscard();
    announce(QuestionPart);
    switch (action) {
        case PendingAction::unlockPicked: unlock(); break;
        case PendingAction::create: createVault(); break;
        case PendingAction::import: importVault(); break;
    }
}

// Only the question goes; a picked file or chosen export stays on the form.
void UnlockController::cancelPendingChoice() {
    m_question.reset();
    announce(QuestionPart);
}

// --- forgetting and reconnecting ----------------------------------------------------------------

void UnlockController::forgetVault() {
    // Forgets at once without asking; askForget is the path that warns first.
    if (m_storeInUse || busy()) return;
    runForget(forgetTask());
}

void UnlockController::runForget(QCoro::Task<void> action) {
    // A failure is logged with its description and shown with the localized forget prefix.
    run(runAction(this, std::move(action), [this](const std::exception_ptr& error) {
        qCWarning(lcScreens).noquote() << "forget vault failed: " + describeError(error);
        fail(error, pick("Could not forget the vault: ", "No se pudo olvidar la bóveda: "));
    }));
}

void UnlockController::askForget() { runIdle(&UnlockController::askForgetTask); }

QCoro::Task<void> UnlockController::askForgetTask() {
    const ActionGuard guard(this);
    // When the store cannot tell, the warning is the safe side.
    VaultSession::Risk risk = VaultSession::Risk::onlyCopy;
    try {
        const auto looking = m_services->session().saved();
        const VaultSession::Saved saved = co_await guard(looking);
        const auto judging = m_services->session().savedVaultRisk(saved);
        risk = co_await guard(judging);
    } catch (...) {
        guard.check();  // the screen went: nobody to ask
        // Not known: the dialog warns as for the only copy.
        logSwallowedError("checking whether the saved vault is the only copy",
                          std::current_exception());
    }
    // The risk is set and announced before the signal, so the confirmation it requests reads the
    // current forget risk.
    m_question.setForgetRisk(risk);
    announce(QuestionPart);
    emit forgetConfirmRequested();
}

void UnlockController::exportThenForget() {
    if (busy()) return;
    runForget(exportThenForgetTask());
}

QCoro::Task<void> UnlockController::exportThenForgetTask() {
    auto exporting = exportBeforeReplacing();
    const std::optional<bool> exported = co_await exporting;
    if (!exported) co_return;
    // A cancelled save asks for confirmation again instead of forgetting without the export.
    if (!*exported) {
        emit forgetConfirmRequested();
        co_return;
    }
    auto forgetting = forgetTask();
    co_await forgetting;
}

QCoro::Task<void> UnlockController::forgetTask() {
    const ActionGuard guard(this);
    Flight flight = beginAction();
    const auto forgetting = m_services->session().forget();
    // Screen state is cleared only after the session has forgotten the vault; a failed forget
    // leaves the form as it was.
    co_await guard(forgetting);
    m_vault.clear();
    m_vault.savedName.reset();
    m_keyFile.clear();
    // The saved vault's remembered key file goes with it, so a later saved vault does not
    // preselect it.
    m_services->keyFiles().remember(KeyFileMemory::savedVault, std::nullopt);
    m_source.needsReconnect = false;
    m_biometric.enabled = false;
    m_biometric.usePassword = false;
    m_password.clear();
    m_error.reset();
    flight.land();
}

void UnlockController::reconnectOneDrive() {
    runIdle(&UnlockController::reconnectTask, QStringLiteral("OneDrive: "));
}

// Once the cloud configuration has loaded, the screen shows that OneDrive is not configured; a
// failing load goes to runIdle with the OneDrive prefix.
QCoro::Task<void> UnlockController::reconnectTask() {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    const auto loading = CloudConfig::load();
    co_await guard(loading);
    setError(pick("OneDrive is not configured", "OneDrive no está configurado"));
}

}  // namespace tessarn::app
