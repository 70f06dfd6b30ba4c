// Creating a vault and importing one from another password manager's export, in place of the
// saved vault.
#include "unlock_controller.h"

#include <QRegularExpression>

#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/file_content_picker.h"
#include "services/key_files.h"
#include "services/password_generator.h"
#include "services/service_error.h"
#include "ui_core/app_services.h"
#include "widgets/import_dialogs.h"

namespace tessarn::app {

using namespace unlocktexts;

void UnlockController::switchMode(Mode mode) {
    if (mode != m_mode) clearPasswords();
    m_mode = mode;
    m_error.reset();
    // A new vault starts without the key file of the one on the unlock form.
    if (mode != Unlock) m_keyFile.clear();
    announce(FormPart | KeyFilePart);
}

void UnlockController::backToUnlock() {
    m_mode = Unlock;
    if (m_vault.ref) preselectKeyFile(m_vault.pickedPath.value_or(KeyFileMemory::savedVault));
    m_import.clear();
    m_error.reset();
    clearPasswords();
    announce(FormPart | KeyFilePart | ImportPart);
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
    const ActionGuard guard(this);
    const auto looking = m_services->session().saved();
    const VaultSession::Saved saved = co_await guard(looking);
    if (saved.localExists) m_vault.savedCachePath = saved.cacheFile;
    auto holding = holdForSavedVault(saved, action);
    const bool held = co_await holding;
    guard.check();
    if (held) co_return std::nullopt;
    co_return saved;
}

QCoro::Task<void> UnlockController::createTask() {
    // A key file alone is a master key too; a password given beside it must still be sound.
    const bool keyFileOnly = m_keyFile.has() && m_password.isEmpty() && m_confirm.isEmpty();
    if (auto message =
            keyFileOnly ? std::nullopt : MasterPasswordPolicy::validate(m_password, m_confirm)) {
        setError(*message);
        co_return;
    }
    auto task = freshVaultTask(PendingAction::create);
    co_await task;
}

QCoro::Task<void> UnlockController::importTask() {
    if (!m_import.bytes) {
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
    const ActionGuard guard(this);
    const bool importing = action == PendingAction::import;
    const Flight flight = beginAction();
    const QString trimmed = m_nameText.trimmed();
    const QString name = !trimmed.isEmpty() ? trimmed
                         : importing        ? pick("Imported", "Importada")
                                            : defaultVaultName();
    auto preparing = savedForFreshVault(action);
    const std::optional<VaultSession::Saved> saved = co_await preparing;
    guard.check();
    if (!saved) co_return;
    VaultSession& session = m_services->session();
    std::optional<ImportSummary> summary;
    if (importing) {
        const auto importingFuture =
            session.importExport(*saved, *m_import.bytes, name, m_password);
        summary = co_await guard(importingFuture);
    } else {
        auto reading = m_keyFile.bytes();
        std::optional<QByteArray> keyFile = co_await reading;
        guard.check();
        const auto creating = session.create(*saved, name, m_password, std::move(keyFile));
        co_await guard(creating);
        rememberKeyFile(KeyFileMemory::savedVault);
    }
    // What belonged to the former vault is gone.
    m_vault.dropAdoption();
    m_biometric.enabled = false;
    const QString typed = m_password;
    m_password.clear();
    m_confirm.clear();
    m_import.bytes.reset();
    announce(VaultPart | BiometricPart | FormPart | ImportPart);
    if (summary) {
        const QFuture<void> closed = m_summaryClosed.ask();
        emit importSummaryReady(importSummaryToVariant(*summary));
        co_await guard(closed);
    }
    auto offering = maybeOfferBiometric(typed);
    co_await offering;
    guard.check();
    leave(false);
}

void UnlockController::importSummaryClosed() { m_summaryClosed.answer(); }

void UnlockController::pickImportFile() {
    runIdle(&UnlockController::pickImportFileTask, unreadablePick());
}

// A picker that fails must not leave the screen disabled: its failure is shown and the screen
// stays usable.
QCoro::Task<void> UnlockController::pickImportFileTask() {
    const ActionGuard guard(this);
    const Flight flight = beginAction();
    const auto picking = m_services->dialogs().pickContent(
        pick("Choose export file", "Elegir archivo de exportación"),
        {pick("Exports (*.json *.csv *.xml)", "Exportaciones (*.json *.csv *.xml)")});
    const std::optional<PickedContent> picked = co_await guard(picking);
    if (!picked || picked->bytes.isEmpty()) co_return;
    m_import.bytes = picked->bytes;
    m_import.fileName = picked->name;
    const QString trimmed = m_nameText.trimmed();
    if (trimmed.isEmpty() || trimmed == defaultVaultName()) {
        static const QRegularExpression extension(QStringLiteral("\\.(json|csv|xml)$"),
                                                  QRegularExpression::CaseInsensitiveOption);
        m_nameText = QString(picked->name).remove(extension);
    }
    announce(ImportPart | FormPart);
}

}  // namespace tessarn::app
