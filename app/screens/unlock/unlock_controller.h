// The unlock screen's logic: opening the saved vault, a newly picked .kdbx file or the linked
// file with the master password or biometrics, creating a vault, importing one from another
// password manager's export, the one-time offer of biometric unlock, and forgetting the vault.
// The QML file lays it out; every dialog it needs is asked for by a signal and answered by a call.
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
#include "screens/base/controller_base.h"
#include "screens/unlock/unlock_cancel.h"
#include "services/biometric_auth.h"
#include "services/remote_source.h"
#include "services/sync/vault_session.h"
#include "services/vault_bookmark.h"
#include "src/app_services.h"

namespace tessarn::app {

// Loads the cloud configuration and connects nothing: there is no cloud drive here. False.
QFuture<bool> connectOneDriveVaultFlow();

class UnlockController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool autoBiometric READ autoBiometric WRITE setAutoBiometric NOTIFY changed)
    Q_PROPERTY(Mode mode READ mode NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString confirm READ confirm WRITE setConfirm NOTIFY changed)
    Q_PROPERTY(QString vaultNameText READ vaultNameText WRITE setVaultNameText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // A calm outcome in place of an error (an unlock the user cancelled).
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    // The Cancel action of an unlock that runs.
    Q_PROPERTY(tessarn::app::UnlockCancel* cancel READ cancel CONSTANT)
    Q_PROPERTY(bool hasVault READ hasVault NOTIFY changed)
    Q_PROPERTY(QString vaultName READ vaultName NOTIFY changed)
    Q_PROPERTY(bool pickedFile READ pickedFile NOTIFY changed)
    Q_PROPERTY(bool biometricAvailable READ biometricAvailable NOTIFY changed)
    Q_PROPERTY(bool biometricEnabled READ biometricEnabled NOTIFY changed)
    Q_PROPERTY(QString biometricLabel READ biometricLabel NOTIFY changed)
    Q_PROPERTY(QString biometricIcon READ biometricIcon NOTIFY changed)
    Q_PROPERTY(bool usePassword READ usePassword NOTIFY changed)
    Q_PROPERTY(bool showBiometricButton READ showBiometricButton NOTIFY changed)
    Q_PROPERTY(bool showBackToBiometric READ showBackToBiometric NOTIFY changed)
    Q_PROPERTY(bool needsReconnect READ needsReconnect NOTIFY changed)
    Q_PROPERTY(QString sourceLabel READ sourceLabel NOTIFY changed)
    Q_PROPERTY(QString sourceIcon READ sourceIcon NOTIFY changed)
    Q_PROPERTY(QString importFileName READ importFileName NOTIFY changed)
    Q_PROPERTY(bool pendingChoice READ pendingChoice NOTIFY changed)
    Q_PROPERTY(SavedVaultRisk replaceRisk READ replaceRisk NOTIFY changed)
    Q_PROPERTY(QString replaceTitle READ replaceTitle NOTIFY changed)
    Q_PROPERTY(QString replaceMessage READ replaceMessage NOTIFY changed)
    Q_PROPERTY(SavedVaultRisk forgetRisk READ forgetRisk NOTIFY changed)
    Q_PROPERTY(QString forgetMessage READ forgetMessage NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool canUnlock READ canUnlock NOTIFY changed)
    // Another process holds the local copy: nothing here may write, so Open, Create, Import
    // and Unlock are off.
    Q_PROPERTY(bool storeInUse READ storeInUse NOTIFY changed)
    // The screen is the one on top (a replaced start-up screen lives on, hidden): only a shown
    // screen takes a vault file the desktop asked to open.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
    Q_PROPERTY(bool hasKeyFile READ hasKeyFile NOTIFY changed)
    Q_PROPERTY(QString keyFileName READ keyFileName NOTIFY changed)
    Q_PROPERTY(QString keyFilePath READ keyFilePath NOTIFY changed)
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
    bool hasVault() const { return m_vaultRef.has_value(); }
    QString vaultRef() const { return m_vaultRef.value_or(QString()); }
    QString vaultName() const { return m_vaultName.value_or(QString()); }
    bool pickedFile() const { return m_pickedBytes.has_value(); }
    bool biometricAvailable() const { return m_biometricAvailable; }
    bool biometricEnabled() const { return m_biometricEnabled; }
    BiometricKind biometricKind() const { return m_biometricKind; }
    QString biometricLabel() const;
    QString biometricIcon() const;
    bool usePassword() const { return m_usePassword; }
    bool showBiometricButton() const;
    bool showBackToBiometric() const;
    bool needsReconnect() const { return m_needsReconnect; }
    std::optional<RemoteKind> activeKind() const { return m_activeKind; }
    QString sourceLabel() const;
    QString sourceIcon() const;
    QString importFileName() const { return m_importFileName.value_or(QString()); }
    bool pendingChoice() const { return m_pendingAction.has_value(); }
    SavedVaultRisk replaceRisk() const { return m_replaceRisk; }
    QString replaceTitle() const;
    QString replaceMessage() const;
    SavedVaultRisk forgetRisk() const { return m_forgetRisk; }
    QString forgetMessage() const;
    QString title() const;
    QString subtitle() const;
    bool shown() const { return m_shown; }
    void setShown(bool value);
    bool canUnlock() const {
        return !busy() && !m_storeInUse && (!m_password.isEmpty() || m_keyFile.has_value());
    }
    bool storeInUse() const { return m_storeInUse; }
    bool hasKeyFile() const { return m_keyFile.has_value(); }
    QString keyFileName() const;
    QString keyFilePath() const { return m_keyFile ? m_keyFile->path : QString(); }

    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    // The action started last (tests wait for it; it may wait for a dialog's answer).
    QFuture<void> lastAction() const { return m_lastAction; }

signals:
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
    enum class PendingAction { unlockPicked, create, import };

    void clearPasswords();
    void setError(std::optional<QString> message);
    // Shows the failure of an action: its prefix and the error's one line.
    void fail(const std::exception_ptr& error, const QString& prefix = {});
    void run(QCoro::Task<void>&& task);
    // Starts the action unless one runs (single flight).
    void runIdle(QCoro::Task<void> (UnlockController::*task)());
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
    // What replacing the saved vault now would lose (the session judges).
    QCoro::Task<SavedVaultRisk> savedVaultRisk(VaultSession::Saved saved);
    // Saves the local copy through the save dialog; false when the user cancelled.
    QCoro::Task<bool> exportLocalCopy();
    QCoro::Task<std::optional<bool>> exportBeforeReplacing();
    QCoro::Task<void> reconnectTask();
    QCoro::Task<void> chooseKeyFileTask();
    QCoro::Task<void> generateKeyFileTask();
    // The chosen key file's content (none: no key file); fails with a sentence naming the file
    // when it is missing or unreadable.
    QCoro::Task<std::optional<QByteArray>> keyFileBytes();
    // The key file remembered for the vault (`KeyFileMemory::savedVault` or a file's path).
    void preselectKeyFile(const QString& vault);
    void rememberKeyFile(const QString& vault);
    // The failure of an unlock, with the key file in mind.
    void failUnlock(const std::exception_ptr& error);
    // True when `error` is an unlock the user cancelled; the notice says so.
    bool showCancelled(const std::exception_ptr& error);
    // Offers Cancel for the unlock that starts.
    UnlockCancel::Run beginCancellable();
    // Create and import: the saved vault to replace, or none when the action stops (the user is
    // asked about offline changes first).
    QCoro::Task<std::optional<VaultSession::Saved>> savedForFreshVault(PendingAction action);
    // True when adopting another vault would lose something of the saved one (risk) and the
    // user has not chosen yet; asks them (pendingChoice) and the action stops.
    bool holdForSavedVault(SavedVaultRisk risk, PendingAction action);

    ServicesRef m_services;
    bool m_started = false;
    bool m_shown = true;
    bool m_autoBiometric = false;
    Mode m_mode = Unlock;
    QString m_password;
    QString m_confirm;
    QString m_nameText;
    std::optional<QString> m_vaultRef;
    std::optional<QString> m_vaultName;
    BusyState m_busy{this, [this] { emit changed(); }};
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    UnlockCancel m_cancel{this};
    bool m_biometricAvailable = false;
    bool m_biometricEnabled = false;
    BiometricKind m_biometricKind = BiometricKind::none;
    bool m_usePassword = false;
    bool m_loading = true;
    bool m_storeInUse = false;
    std::optional<RemoteKind> m_activeKind;
    bool m_needsReconnect = false;
    std::shared_ptr<RemoteSource> m_pendingSource;
    std::optional<std::pair<QString, QString>> m_pickedLink;
    std::optional<QByteArray> m_pickedBytes;
    std::optional<QByteArray> m_importBytes;
    std::optional<QString> m_importFileName;
    std::optional<QString> m_savedName;       // the saved vault's display name, for keepSavedVault
    std::optional<QString> m_savedCachePath;  // its local copy, when there is one
    std::optional<PendingAction> m_pendingAction;
    bool m_discardPendingConfirmed = false;
    SavedVaultRisk m_replaceRisk = NoRisk;
    SavedVaultRisk m_forgetRisk = NoRisk;
    struct KeyFile {
        QString path;
        std::optional<QByteArray> bytes;  // as just picked; else read at unlock
    };
    std::optional<KeyFile> m_keyFile;
    std::optional<QString> m_pickedPath;  // the picked vault file's path

    // A flow waiting for one of these ends as if the dialog was dismissed when the controller
    // goes; it finds the controller gone and stops.
    DialogReply<int> m_offerAnswer{OfferDismissed};
    DialogReply<void> m_summaryClosed;
    QFuture<void> m_lastAction;
};

}  // namespace tessarn::app
