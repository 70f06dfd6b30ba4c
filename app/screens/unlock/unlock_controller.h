// The unlock screen's logic: opening the saved vault, a newly picked .kdbx file or the linked
// file with the master password or biometrics, creating a vault, importing one from another
// password manager's export, the one-time offer of biometric unlock, and forgetting the vault.
// The QML file lays it out; every dialog it needs is asked for by a signal and answered by a call.
// Its state is kept by concern (unlock_parts.h), each with its own notify signal; its flows live
// in unlock_controller.cpp (start-up and unlock), unlock_fresh_vault.cpp (create and import) and
// unlock_saved_vault.cpp (picking, replacing and forgetting the saved vault).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/records.h"
#include "screens/unlock/unlock_cancel.h"
#include "screens/unlock/unlock_parts.h"
#include "services/biometric_auth.h"
#include "services/remote_source.h"
#include "services/sync/vault_session.h"
#include "services/vault_bookmark.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

// Loads the cloud configuration and connects nothing: there is no cloud drive here. False.
QFuture<bool> connectOneDriveVaultFlow();

class UnlockController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool autoBiometric READ autoBiometric WRITE setAutoBiometric NOTIFY statusChanged)
    Q_PROPERTY(Mode mode READ mode NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY formChanged)
    Q_PROPERTY(QString vaultNameText READ vaultNameText WRITE setVaultNameText NOTIFY formChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY statusChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY formChanged)
    // A calm outcome in place of an error (an unlock the user cancelled).
    Q_PROPERTY(QString notice READ notice NOTIFY formChanged)
    // The Cancel action of an unlock that runs.
    Q_PROPERTY(tessarn::app::UnlockCancel* cancel READ cancel CONSTANT)
    Q_PROPERTY(bool hasVault READ hasVault NOTIFY vaultChanged)
    Q_PROPERTY(QString vaultName READ vaultName NOTIFY vaultChanged)
    Q_PROPERTY(bool pickedFile READ pickedFile NOTIFY vaultChanged)
    Q_PROPERTY(bool biometricAvailable READ biometricAvailable NOTIFY biometricChanged)
    Q_PROPERTY(bool biometricEnabled READ biometricEnabled NOTIFY biometricChanged)
    Q_PROPERTY(QString biometricLabel READ biometricLabel NOTIFY biometricChanged)
    Q_PROPERTY(QString biometricIcon READ biometricIcon NOTIFY biometricChanged)
    Q_PROPERTY(bool usePassword READ usePassword NOTIFY biometricChanged)
    Q_PROPERTY(bool showBiometricButton READ showBiometricButton NOTIFY changed)
    Q_PROPERTY(bool showBackToBiometric READ showBackToBiometric NOTIFY changed)
    Q_PROPERTY(bool needsReconnect READ needsReconnect NOTIFY sourceChanged)
    Q_PROPERTY(QString sourceLabel READ sourceLabel NOTIFY sourceChanged)
    Q_PROPERTY(QString sourceIcon READ sourceIcon NOTIFY sourceChanged)
    Q_PROPERTY(QString importFileName READ importFileName NOTIFY importChanged)
    Q_PROPERTY(bool pendingChoice READ pendingChoice NOTIFY questionChanged)
    Q_PROPERTY(SavedVaultRisk replaceRisk READ replaceRisk NOTIFY questionChanged)
    Q_PROPERTY(QString replaceTitle READ replaceTitle NOTIFY questionChanged)
    Q_PROPERTY(QString replaceMessage READ replaceMessage NOTIFY questionChanged)
    Q_PROPERTY(SavedVaultRisk forgetRisk READ forgetRisk NOTIFY questionChanged)
    Q_PROPERTY(QString forgetMessage READ forgetMessage NOTIFY questionChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool canUnlock READ canUnlock NOTIFY changed)
    // Another process holds the local copy: nothing here may write, so Open, Create, Import
    // and Unlock are off.
    Q_PROPERTY(bool storeInUse READ storeInUse NOTIFY statusChanged)
    // The screen is the one on top (a replaced start-up screen lives on, hidden): only a shown
    // screen takes a vault file the desktop asked to open.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY statusChanged)
    Q_PROPERTY(bool hasKeyFile READ hasKeyFile NOTIFY keyFileChanged)
    Q_PROPERTY(QString keyFileName READ keyFileName NOTIFY keyFileChanged)
    Q_PROPERTY(QString keyFilePath READ keyFilePath NOTIFY keyFileChanged)
public:
    enum Mode { Unlock, Create, Import };
    Q_ENUM(Mode)

    // What replacing or forgetting the saved vault would lose: nothing (its linked file holds
    // it), offline changes its linked file has not received, or the vault itself (no linked
    // file: the local copy is its only copy).
    enum SavedVaultRisk { NoRisk, PendingChanges, OnlyCopy };
    Q_ENUM(SavedVaultRisk)

    // The answers of the one-time offer of biometric unlock.
    enum OfferAnswer { OfferDismissed, OfferNotNow, OfferEnable };
    Q_ENUM(OfferAnswer)

    explicit UnlockController(QObject* parent = nullptr);
    ~UnlockController() override;

    // Runs the start-up lookups (once); the QML file calls it when the screen is built.
    Q_INVOKABLE void start();

    // Password unlock of the selected vault (the Unlock button, Enter in the password field).
    Q_INVOKABLE void unlock();
    Q_INVOKABLE void unlockWithBiometric();
    // "Use master password instead" and "Back to ...".
    Q_INVOKABLE void usePasswordInstead();
    Q_INVOKABLE void backToBiometric();
    Q_INVOKABLE void pickFile();
    Q_INVOKABLE void useDifferentVault();
    Q_INVOKABLE void createVault();
    Q_INVOKABLE void importVault();
    Q_INVOKABLE void pickImportFile();
    // "Forget this vault": finds what forgetting would lose (forgetRisk), then asks with
    // forgetConfirmRequested.
    Q_INVOKABLE void askForget();
    // Runs after the user confirmed the "Forget this vault?" dialog.
    Q_INVOKABLE void forgetVault();
    // Saves the local copy where the user chooses, then forgets; a cancelled save asks again.
    Q_INVOKABLE void exportThenForget();
    Q_INVOKABLE void reconnectOneDrive();
    Q_INVOKABLE void switchMode(tessarn::app::UnlockController::Mode mode);
    Q_INVOKABLE void backToUnlock();
    Q_INVOKABLE void answerBiometricOffer(tessarn::app::UnlockController::OfferAnswer answer);
    Q_INVOKABLE void importSummaryClosed();
    // The "Key file" row: choose the key file that opens the vault with (or instead of) the
    // master password, or clear it. The path of the one that opened the vault is remembered.
    Q_INVOKABLE void chooseKeyFile();
    Q_INVOKABLE void clearKeyFile();
    // Create mode: writes a new key file where the user chooses and takes it.
    Q_INVOKABLE void generateKeyFile();

    // Another vault is about to replace the saved one while that one exists only here or has
    // offline changes not yet pushed (replaceRisk): the user returns to the saved vault (whose
    // unlock pushes the changes), exports it first, or replaces it knowingly; the last two
    // repeat the action that asked. A cancelled export asks again.
    Q_INVOKABLE void keepSavedVault();
    Q_INVOKABLE void discardPendingAndContinue();
    Q_INVOKABLE void exportThenContinue();
    Q_INVOKABLE void cancelPendingChoice();

    bool autoBiometric() const { return m_autoBiometric; }
    void setAutoBiometric(bool value);
    Mode mode() const { return m_mode; }
    QString password() const { return m_password; }
    void setPassword(const QString& value);
    QString confirm() const { return m_confirm; }
    void setConfirm(const QString& value);
    QString vaultNameText() const { return m_nameText; }
    void setVaultNameText(const QString& value);
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy.busy(); }
    QString error() const { return m_error.value_or(QString()); }
    QString notice() const { return m_notice.value_or(QString()); }
    UnlockCancel* cancel() { return &m_cancel; }
    bool hasVault() const { return m_vault.ref.has_value(); }
    QString vaultRef() const { return m_vault.ref.value_or(QString()); }
    QString vaultName() const { return m_vault.name.value_or(QString()); }
    bool pickedFile() const { return m_vault.picked(); }
    bool biometricAvailable() const { return m_biometric.available; }
    bool biometricEnabled() const { return m_biometric.enabled; }
    BiometricKind biometricKind() const { return m_biometric.kind; }
    QString biometricLabel() const { return m_biometric.label(); }
    QString biometricIcon() const { return m_biometric.icon(); }
    bool usePassword() const { return m_biometric.usePassword; }
    bool showBiometricButton() const { return m_biometric.showButton(m_vault); }
    bool showBackToBiometric() const { return m_biometric.showBack(m_vault); }
    bool needsReconnect() const { return m_source.needsReconnect; }
    std::optional<RemoteKind> activeKind() const { return m_source.kind; }
    QString sourceLabel() const { return m_source.label(); }
    QString sourceIcon() const { return m_source.icon(); }
    QString importFileName() const { return m_import.fileName.value_or(QString()); }
    bool pendingChoice() const { return m_question.pending(); }
    SavedVaultRisk replaceRisk() const { return toRisk(m_question.replaceRisk()); }
    QString replaceTitle() const { return m_question.replaceTitle(); }
    QString replaceMessage() const { return m_question.replaceMessage(); }
    SavedVaultRisk forgetRisk() const { return toRisk(m_question.forgetRisk()); }
    QString forgetMessage() const { return m_question.forgetMessage(); }
    QString title() const;
    QString subtitle() const;
    bool shown() const { return m_shown; }
    void setShown(bool value);
    bool canUnlock() const {
        return !busy() && !m_storeInUse && (!m_password.isEmpty() || m_keyFile.has());
    }
    bool storeInUse() const { return m_storeInUse; }
    bool hasKeyFile() const { return m_keyFile.has(); }
    QString keyFileName() const { return m_keyFile.name(); }
    QString keyFilePath() const { return m_keyFile.path(); }

    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    // The action started last (tests wait for it; it may wait for a dialog's answer).
    QFuture<void> lastAction() const { return m_lastAction; }

signals:
    // Each part of the screen's state; `changed` follows every one of them (and carries what
    // depends on several: title, subtitle, canUnlock and the biometric buttons).
    void statusChanged();
    void busyChanged();
    void formChanged();
    void keyFileChanged();
    void vaultChanged();
    void importChanged();
    void questionChanged();
    void biometricChanged();
    void sourceChanged();
    void changed();
    // Show the "Enable biometric unlock?" dialog; answer with answerBiometricOffer.
    void biometricOfferRequested();
    // Show the import summary; report its closing with importSummaryClosed.
    void importSummaryReady(const QVariantMap& summary);
    // The vault is open: the root replaces this screen with the entry list.
    void unlocked(bool openedOffline);
    // Show the "Forget this vault?" dialog (its message is forgetMessage).
    void forgetConfirmRequested();
    // An unlock ended because the user cancelled it; the form is ready for another try.
    void unlockCancelled();

private:
    using PendingAction = ReplaceQuestion::Action;
    // The parts of the state an announce() names.
    enum Part : unsigned {
        StatusPart = 1u << 0,
        FormPart = 1u << 1,
        KeyFilePart = 1u << 2,
        VaultPart = 1u << 3,
        ImportPart = 1u << 4,
        QuestionPart = 1u << 5,
        BiometricPart = 1u << 6,
        SourcePart = 1u << 7,
        // An action's start or end: it may have changed any part.
        AllParts = 0xffu,
    };
    // Tells the screen that `parts` changed.
    void announce(unsigned parts);
    static SavedVaultRisk toRisk(VaultSession::Risk risk);

    void clearPasswords();
    void setError(std::optional<QString> message);
    // Shows the failure of an action: its prefix and the error's one line.
    void fail(const std::exception_ptr& error, const QString& prefix = {});
    void run(QCoro::Task<void>&& task);
    // Runs `action` with its guard (runAction): a failure shows on the error line after `prefix`.
    void runGuarded(QCoro::Task<void> action, QString prefix = {});
    // Starts the action unless one runs (single flight).
    void runIdle(QCoro::Task<void> (UnlockController::*task)(), QString prefix = {});
    // Forgetting (after an export or not): a failure is logged and shown.
    void runForget(QCoro::Task<void> action);
    // Busy, error cleared, until the flight lands; an empty flight while another action runs.
    Flight beginAction();
    void leave(bool openedOffline);

    QCoro::Task<void> bootstrap();
    QCoro::Task<void> unlockTask();
    QCoro::Task<void> unlockWithBiometricTask();
    // The toast of offline changes an unlock tried to push (none: nothing was pending).
    void showPendingSynced(std::optional<bool> synced);
    QCoro::Task<void> maybeOfferBiometric(QString password);
    QCoro::Task<void> pickFileTask();
    // The screen shows a picked file: its name, a password to type, the source to link.
    void adoptPicked(const VaultBookmark::Picked& picked);
    // A vault file the desktop asked to open (VaultFileLink), as if picked with "Open .kdbx
    // file"; the question before replacing the saved vault comes with its unlock.
    void checkVaultFile();
    QCoro::Task<void> openVaultFileTask(QString path);
    QCoro::Task<void> createTask();
    QCoro::Task<void> importTask();
    QCoro::Task<void> freshVaultTask(PendingAction action);
    QCoro::Task<void> pickImportFileTask();
    QCoro::Task<void> forgetTask();
    QCoro::Task<void> askForgetTask();
    QCoro::Task<void> exportThenForgetTask();
    QCoro::Task<void> exportThenContinueTask(PendingAction action);
    // Saves the local copy through the save dialog; false when the user cancelled.
    QCoro::Task<bool> exportLocalCopy();
    QCoro::Task<std::optional<bool>> exportBeforeReplacing();
    QCoro::Task<void> reconnectTask();
    QCoro::Task<void> chooseKeyFileTask();
    QCoro::Task<void> generateKeyFileTask();
    // The key file remembered for the vault (`KeyFileMemory::savedVault` or a file's path).
    void preselectKeyFile(const QString& vault);
    void rememberKeyFile(const QString& vault);
    // The failure of an unlock, with the key file in mind.
    void failUnlock(const std::exception_ptr& error);
    // True when `error` is an unlock the user cancelled; the notice says so.
    bool showCancelled(const std::exception_ptr& error);
    // Offers Cancel for the unlock that runs.
    UnlockCancel::Run beginCancellable();
    // Create and import: the saved vault to replace, or none when the action stops (the user is
    // asked about offline changes first).
    QCoro::Task<std::optional<VaultSession::Saved>> savedForFreshVault(PendingAction action);
    // True when adopting another vault would lose something of `saved` and the user has not
    // chosen yet; asks them (pendingChoice) and the action stops.
    QCoro::Task<bool> holdForSavedVault(VaultSession::Saved saved, PendingAction action);

    ServicesRef m_services;
    // The screen: started, shown, loading, and whether another process holds the local copy.
    bool m_started = false;
    bool m_shown = true;
    bool m_autoBiometric = false;
    bool m_loading = true;
    bool m_storeInUse = false;
    BusyState m_busy{this, [this] {
                         emit busyChanged();
                         announce(AllParts);
                     }};
    UnlockCancel m_cancel{this};
    // The form.
    Mode m_mode = Unlock;
    QString m_password;
    QString m_confirm;
    QString m_nameText;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    KeyFileChoice m_keyFile;
    ImportChoice m_import;
    // The vault it opens, what replacing the saved one would lose, biometrics, the source.
    VaultChoice m_vault;
    ReplaceQuestion m_question;
    BiometricChoice m_biometric;
    SourceChoice m_source;

    // A flow waiting for one of these ends as if the dialog was dismissed when the controller
    // goes; it finds the controller gone and stops.
    DialogReply<int> m_offerAnswer{OfferDismissed};
    DialogReply<void> m_summaryClosed;
    QFuture<void> m_lastAction;
};

}  // namespace tessarn::app
