// The settings screen: what the open vault is and how it syncs, its vault-wide actions (imports,
// export, duplicates, master password) and the biometric and AutoFill switches. QML lays it out
// and shows the dialogs the controller asks for; their answers come back through the invokables.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/records.h"
#include "services/biometric_auth.h"
#include "services/clock.h"
#include "services/remote_source.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

// The platform facilities of the screen, replaceable in tests.
struct SettingsPlatform {
    // One file of the given extensions (no dot); its path, or none when cancelled.
    std::function<QFuture<std::optional<QString>>(const QString& title,
                                                  const QStringList& extensions)>
        pickFile;
    // Where to save, suggesting a file name; the chosen path, or none when cancelled.
    std::function<QFuture<std::optional<QString>>(const QString& title, const QString& fileName,
                                                  const QStringList& extensions)>
        saveFile;
    // The application's version text; may fail.
    std::function<QFuture<QString>()> version;
    // Opens a web page in the browser (not awaited).
    std::function<void(const QString& url)> openUrl;

    // The shell's file picker, package information and URL launcher.
    static SettingsPlatform channels();
};

class SettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY refreshed)
    Q_PROPERTY(QString vaultName READ vaultName NOTIFY refreshed)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY refreshed)
    Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY refreshed)
    Q_PROPERTY(bool hasRemote READ hasRemote NOTIFY refreshed)
    Q_PROPERTY(QString lastSyncedText READ lastSyncedText NOTIFY refreshed)
    Q_PROPERTY(QString footerText READ footerText NOTIFY refreshed)
    Q_PROPERTY(QString biometricLabel READ biometricLabel NOTIFY refreshed)
    Q_PROPERTY(bool biometricAvailable READ biometricAvailable NOTIFY refreshed)
    Q_PROPERTY(bool biometricEnabled READ biometricEnabled NOTIFY switchesChanged)
    Q_PROPERTY(bool autofillSupported READ autofillSupported NOTIFY refreshed)
    Q_PROPERTY(bool autofillEnabled READ autofillEnabled NOTIFY switchesChanged)
    // Where the system's AutoFill service is chosen; the switch and the toast both say it.
    Q_PROPERTY(QString autofillInstructions READ autofillInstructions CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY flagsChanged)
    Q_PROPERTY(bool exporting READ exporting NOTIFY flagsChanged)
    Q_PROPERTY(bool importingEntries READ importingEntries NOTIFY flagsChanged)
    Q_PROPERTY(bool importingKdbx READ importingKdbx NOTIFY flagsChanged)
    Q_PROPERTY(bool changingPassword READ changingPassword NOTIFY flagsChanged)
    Q_PROPERTY(bool togglingBiometric READ togglingBiometric NOTIFY flagsChanged)
    Q_PROPERTY(bool togglingAutofill READ togglingAutofill NOTIFY flagsChanged)
    // The change-password dialog: its message under the inputs and whether a change runs.
    Q_PROPERTY(QString changeError READ changeError NOTIFY changeDialogChanged)
    Q_PROPERTY(bool changeSaving READ changeSaving NOTIFY changeDialogChanged)
    // The dialog's key file: what the vault has now and what the change does with it.
    Q_PROPERTY(bool currentHasKeyFile READ currentHasKeyFile NOTIFY changeDialogChanged)
    Q_PROPERTY(KeyFileChange keyFileChange READ keyFileChange NOTIFY changeDialogChanged)
    Q_PROPERTY(QString newKeyFileName READ newKeyFileName NOTIFY changeDialogChanged)
public:
    static inline const QString privacyPolicyUrl = QStringLiteral("https://tessarn.app/privacy");

    explicit SettingsController(QObject* parent = nullptr);
    SettingsController(SettingsPlatform platform, std::shared_ptr<Clock> clock,
                       QObject* parent = nullptr);
    ~SettingsController() override;
    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    bool loaded() const { return m_state.has_value(); }
    QString vaultName() const;
    int entryCount() const { return m_state ? static_cast<int>(m_state->entryCount) : 0; }
    QString accountLabel() const;
    bool hasRemote() const { return m_hasRemote; }
    QString lastSyncedText() const;
    QString footerText() const;
    QString biometricLabel() const;
    QString autofillInstructions() const;
    bool biometricAvailable() const { return m_bioAvailable; }
    bool biometricEnabled() const { return m_bioEnabled; }
    bool autofillSupported() const { return m_autofillSupported; }
    bool autofillEnabled() const { return m_autofillEnabled; }
    bool busy() const { return m_busy.busy(); }
    bool exporting() const { return m_busy.busyWith(Exporting); }
    bool importingEntries() const { return m_busy.busyWith(ImportingEntries); }
    bool importingKdbx() const { return m_busy.busyWith(ImportingKdbx); }
    bool changingPassword() const { return m_busy.busyWith(ChangingPassword); }
    bool togglingBiometric() const { return m_busy.busyWith(TogglingBiometric); }
    bool togglingAutofill() const { return m_busy.busyWith(TogglingAutofill); }
    // What a master-key change does with the key file.
    enum KeyFileChange { KeepKeyFile, UseNewKeyFile, RemoveKeyFile };
    Q_ENUM(KeyFileChange)
    bool currentHasKeyFile() const { return m_currentHasKeyFile; }
    KeyFileChange keyFileChange() const { return m_keyFileChange; }
    QString newKeyFileName() const;
    QString changeError() const { return m_changeError; }
    bool changeSaving() const { return m_changeSaving; }

    // The suggested export file name for a vault name.
    static QString exportFileName(const std::optional<QString>& vaultName);
    // The synchronisation text for a source: "Not connected", or its kind, " · " and its name.
    static QString accountLabelFor(const std::shared_ptr<RemoteSource>& source);
    // The summary of a merge import, as the summary dialog reads it.
    static QVariantMap summaryMap(const ImportMergeSummary& summary);

    // The action started last (tests wait for it).
    QFuture<void> lastAction() const { return m_lastAction; }

    // Actions. Each runs alone: while one runs the others do nothing.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void mergeImport();
    Q_INVOKABLE void importKdbx();
    Q_INVOKABLE void exportCopy();
    Q_INVOKABLE void findDuplicates();
    Q_INVOKABLE void changeMasterPassword();
    Q_INVOKABLE void toggleBiometric(bool value);
    Q_INVOKABLE void toggleAutofill(bool value);
    Q_INVOKABLE void openPrivacyPolicy();

    // Answers of the dialogs and screens the controller asked for.
    Q_INVOKABLE void submitPasswordChange(const QString& current, const QString& newPassword,
                                          const QString& confirm);
    Q_INVOKABLE void cancelPasswordChange();
    // The dialog's key file: choose an existing file, generate a new one (save dialog), remove
    // the vault's, or keep it as it is.
    Q_INVOKABLE void chooseNewKeyFile();
    Q_INVOKABLE void generateNewKeyFile();
    Q_INVOKABLE void removeKeyFile();
    Q_INVOKABLE void keepKeyFile();
    Q_INVOKABLE void answerMasterPassword(const QString& password);
    Q_INVOKABLE void cancelMasterPassword();
    Q_INVOKABLE void kdbxImportCancelled();
    Q_INVOKABLE void kdbxImportMerged(const QVariantMap& summary);
    // `error` is the described error that ended the merge.
    Q_INVOKABLE void kdbxImportFailed(const QString& error);
    Q_INVOKABLE void summaryClosed();
    Q_INVOKABLE void duplicatesClosed();

signals:
    void refreshed();
    void switchesChanged();
    void flagsChanged();
    void changeDialogChanged();
    // Show the change-password dialog; close it again on changePasswordDialogDone.
    void changePasswordDialogRequested();
    void changePasswordDialogDone();
    // Ask for the master password (answerMasterPassword / cancelMasterPassword).
    void masterPasswordRequested();
    // Show the .kdbx import dialog for the picked file (kdbxImport* answer).
    void kdbxImportDialogRequested(const QString& fileName, const QByteArray& bytes);
    // Show the merge summary (summaryClosed answers).
    void mergeSummaryRequested(const QVariantMap& summary);
    // Push the duplicates screen (duplicatesClosed answers when it is gone).
    void duplicatesRequested();

private:
    struct KdbxOutcome {
        enum class Kind { cancelled, merged, failed } kind = Kind::cancelled;
        QVariantMap summary;
        QString error;
    };
    // The action that runs (the screen's one busy state).
    enum Flag {
        Exporting = 1,
        ImportingEntries,
        ImportingKdbx,
        ChangingPassword,
        TogglingBiometric,
        TogglingAutofill,
        FindingDuplicates
    };

    QCoro::Task<void> refreshTask();
    QCoro::Task<void> mergeImportTask();
    QCoro::Task<void> importKdbxTask();
    QCoro::Task<void> summarise(QVariantMap summary);
    QCoro::Task<void> exportTask();
    QCoro::Task<void> duplicatesTask();
    QCoro::Task<void> changePasswordTask();
    QCoro::Task<void> submitTask(QString current, QString newPassword);
    QCoro::Task<void> chooseNewKeyFileTask();
    QCoro::Task<void> generateNewKeyFileTask();
    // Biometric unlock and AutoFill switch the same way.
    struct Switch {
        std::function<QFuture<bool>(const QString& password)> enable;
        std::function<QFuture<void>()> disable;
        bool SettingsController::*state;
        QString enabledMessage;  // none when empty
        QString failurePrefix;
    };
    QCoro::Task<void> switchTask(Flag flag, bool value, Switch ops);
    void runSwitch(Flag flag, bool value, Switch ops);
    QCoro::Task<std::optional<QString>> askValidatedMasterPassword();
    // The picked file's name and bytes, or none (cancelled, or no bytes).
    QCoro::Task<std::optional<std::pair<QString, QByteArray>>> pickBytes(QStringList extensions);

    void start(QCoro::Task<void> task);
    // Runs `action`; its failure shows as a toast after `failurePrefix`.
    void run(QCoro::Task<void> action, QString failurePrefix);
    // Runs an action of the password dialog; its failure shows on the dialog's error line.
    void runInDialog(QCoro::Task<void> action);
    // Runs a refresh of the card; its failure only goes to the log.
    void runLogged(QCoro::Task<void> action);

    ServicesRef m_services;
    SettingsPlatform m_platform;
    std::shared_ptr<Clock> m_clock;
    QFuture<void> m_lastAction;

    std::optional<SessionState> m_state;
    BiometricKind m_bioKind = BiometricKind::none;
    bool m_bioAvailable = false;
    bool m_bioEnabled = false;
    bool m_autofillSupported = false;
    bool m_autofillEnabled = false;
    std::optional<QString> m_accountLabel;
    bool m_hasRemote = false;
    std::optional<QDateTime> m_lastSynced;
    std::optional<QString> m_version;

    BusyState m_busy{this, [this] { emit flagsChanged(); }};
    UiHooks m_hooks;
    // The test's hooks, else the services' pill toast.
    UiHooks hooks() const { return m_hooks.on(m_services.toasts()); }

    QString m_changeError;
    bool m_changeSaving = false;
    bool m_currentHasKeyFile = false;
    bool m_currentHasPassword = true;
    KeyFileChange m_keyFileChange = KeepKeyFile;
    struct NewKeyFile {
        QString path;
        QByteArray bytes;
    };
    std::optional<NewKeyFile> m_newKeyFile;

    using PasswordPair = std::pair<QString, QString>;  // current, new
    DialogReply<std::optional<PasswordPair>> m_changeReply;
    DialogReply<std::optional<QString>> m_passwordReply;
    DialogReply<KdbxOutcome> m_kdbxReply;
    DialogReply<void> m_summaryReply;
    DialogReply<void> m_duplicatesReply;
};

}  // namespace tessarn::app
