// The settings screen's controller against the real core, real files and the keychain (the real
// Secret Service under run_with_keyring.sh): export read back by keepassxc-cli, a master-password
// change followed by lock, unlock and sync with a linked file, the switches, and the imports.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "bridge/api.h"
#include "screens/settings/settings_controller.h"
#include "services/async.h"
#include "services/password_generator.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_store.h"
#include "settings_test_support.h"
#include "tessarn/kdbx/storage.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app::settingstest {
namespace {

// The new password contains a non-ASCII letter, so it goes through the controller as a QString and
// through toStdString (UTF-8) when the tests build a key or reopen a file with it.
const QString kNewPassword = QStringLiteral("battery staple ñ");

// Blocks on the bridge's entry list and sorts the titles, so comparisons do not depend on the
// order the core returns; duplicate titles are kept.
QStringList coreTitles() {
    QStringList titles;
    for (const EntrySummary& e : await(bridge::listEntries())) titles << e.title;
    titles.sort();
    return titles;
}

// Records everything the controller asks of the platform (pickers, save dialogs, opened links,
// password prompts) and answers from fields that each test sets before it starts an action.
class SettingsScreenTest : public ScreenFixture {
protected:
    // Builds a controller whose platform calls resolve at once from the fixture's fields, then
    // refreshes it and waits, so the returned controller already shows loaded vault data.
    std::unique_ptr<SettingsController> makeController() {
        SettingsPlatform platform;
        // Each picker call appends its extension list and returns nextPick; an unset nextPick
        // behaves as a cancelled picker.
        platform.pickFile = [this](const QString&, const QStringList& extensions) {
            pickedExtensions << extensions;
            return readyFuture(nextPick);
        };
        // With holdSave set, the export is parked on a promise that the test resolves later
        // through heldSave; otherwise nextSave is returned at once, and unset means cancelled.
        platform.saveFile = [this](const QString& title, const QString& fileName,
                                   const QStringList&) -> QFuture<std::optional<QString>> {
            saveTitles << title;
            suggestedNames << fileName;
            if (holdSave) {
                heldSave = std::make_shared<QPromise<std::optional<QString>>>();
                heldSave->start();
                return heldSave->future();
            }
            return readyFuture(nextSave);
        };
        // A fixed version, so the footer reads "Tessarn v1.2.3".
        platform.version = [] { return readyFuture(QStringLiteral("1.2.3")); };
        platform.openUrl = [this](const QString& url) { openedUrls << url; };
        auto controller = std::make_unique<SettingsController>(
            platform, std::make_shared<ManualClock>(QDateTime::currentDateTimeUtc()));
        m_services.give(*controller);
        // The answer is given synchronously inside the signal: the typed password when
        // masterPasswordAnswer is set, otherwise a cancel; passwordDialogs counts how often the
        // controller asked.
        QObject::connect(controller.get(), &SettingsController::masterPasswordRequested,
                         controller.get(), [this, c = controller.get()] {
                             ++passwordDialogs;
                             if (masterPasswordAnswer) {
                                 c->answerMasterPassword(*masterPasswordAnswer);
                             } else {
                                 c->cancelMasterPassword();
                             }
                         });
        controller->refresh();
        // refresh only starts work; waiting on lastAction makes the returned controller's fields
        // settled.
        await(controller->lastAction());
        return controller;
    }

    // Runs the change-password dialog as a user would: the answers in order, then Change.
    void changePassword(SettingsController& c, const QString& current, const QString& next) {
        int shown = 0;
        int closed = 0;
        // The counters are captured by reference, so the dialog counts are only read while this
        // function runs.
        QObject::connect(&c, &SettingsController::changePasswordDialogRequested, &c,
                         [&shown] { ++shown; });
        QObject::connect(&c, &SettingsController::changePasswordDialogDone, &c,
                         [&closed] { ++closed; });
        c.changeMasterPassword();
        // An ASSERT here returns from the helper; the calling test keeps running, but the later
        // checks then report the failure.
        ASSERT_EQ(shown, 1);
        c.submitPasswordChange(current, next, next);
        // Stops waiting either when the dialog closes or when saving ends without closing; in the
        // second case the next assertion prints the controller's error text.
        ASSERT_TRUE(waitUntil([&] { return closed == 1 || (!c.changeSaving()); }));
        ASSERT_EQ(closed, 1) << c.changeError().toStdString();
        // Waits for the remainder of the action, so the toast and keychain changes are in place
        // before the caller checks them.
        await(c.lastAction());
        EXPECT_FALSE(c.busy());
        EXPECT_FALSE(c.changingPassword());
    }

    // File the picker returns; unset means the user cancelled.
    std::optional<QString> nextPick;
    // Path the save dialog returns; unset means the user cancelled.
    std::optional<QString> nextSave;
    // When true, saveFile returns an unfinished future, so the export stays in progress.
    bool holdSave = false;
    // The promise behind a held save; it is null until the controller shows the save dialog.
    std::shared_ptr<QPromise<std::optional<QString>>> heldSave;
    // Password typed into the master-password prompt; unset makes the prompt cancel.
    std::optional<QString> masterPasswordAnswer;
    int passwordDialogs = 0;
    // One list per picker shown, in the order the pickers were shown.
    QList<QStringList> pickedExtensions;
    QStringList saveTitles, suggestedNames, openedUrls;
};

TEST_F(SettingsScreenTest, VaultCardWithoutAndWithALinkedFile) {
    openInCore({{"Mail", "me", "pw1", "https://mail.example.org"}, {"Bank", "me", "pw2", ""}});
    auto c = makeController();
    EXPECT_TRUE(c->loaded());
    EXPECT_EQ(c->vaultName(), QStringLiteral("Personal"));
    EXPECT_EQ(c->entryCount(), 2);
    // Before any file is linked, the vault card reports no remote account.
    EXPECT_EQ(c->accountLabel(), QStringLiteral("Not connected"));
    EXPECT_FALSE(c->hasRemote());
    EXPECT_EQ(c->footerText(), QStringLiteral("Tessarn v1.2.3"));
    EXPECT_TRUE(c->biometricAvailable());
    EXPECT_FALSE(c->biometricEnabled());
    EXPECT_EQ(c->biometricLabel(), QStringLiteral("fingerprint"));

    // The linked file starts as a byte-for-byte copy of the local cache, so the two are in sync
    // without a pull.
    linkFile(path(QStringLiteral("linked.kdbx")), readFile(VaultStore(supportDir()).cacheFile()));
    c->refresh();
    await(c->lastAction());
    EXPECT_EQ(c->accountLabel(), QStringLiteral("Files · linked.kdbx"));
    EXPECT_TRUE(c->hasRemote());
    // Linking alone records no sync, so the label stays "never" until the next persist.
    EXPECT_EQ(c->lastSyncedText(), QStringLiteral("never"));

    // persist stamps the sync with the manual clock, which has not moved, so the next refresh
    // shows "just now".
    await(m_services.engine().persist());
    c->refresh();
    await(c->lastAction());
    EXPECT_EQ(c->lastSyncedText(), QStringLiteral("just now"));

    c->openPrivacyPolicy();
    EXPECT_EQ(openedUrls, QStringList{SettingsController::privacyPolicyUrl});
}

TEST_F(SettingsScreenTest, WithoutAReaderTheBiometricSwitchIsInert) {
    // Without a reader, switching biometrics on must neither prompt for the password nor leave the
    // controller busy.
    m_reader->available = false;
    openInCore({});
    auto c = makeController();
    EXPECT_FALSE(c->biometricAvailable());
    EXPECT_EQ(c->biometricLabel(), QStringLiteral("biometric"));
    c->toggleBiometric(true);
    EXPECT_EQ(passwordDialogs, 0);
    EXPECT_FALSE(c->busy());
}

// A vault name gets ".kdbx" appended unless it already ends in lowercase ".kdbx"; "Old.KDBX"
// becomes "Old.KDBX.kdbx", so the check is case-sensitive, and with no name the result is
// "tessarn.kdbx".
TEST(SettingsExportName, SuggestedFileNames) {
    const struct {
        std::optional<QString> name;
        QString expected;
    } rows[] = {
        {QStringLiteral("Personal"), QStringLiteral("Personal.kdbx")},
        {QStringLiteral("backup.kdbx"), QStringLiteral("backup.kdbx")},
        {std::nullopt, QStringLiteral("tessarn.kdbx")},
        {QStringLiteral("Old.KDBX"), QStringLiteral("Old.KDBX.kdbx")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SettingsController::exportFileName(row.name), row.expected)
            << row.name.value_or(QStringLiteral("<none>")).toStdString();
    }
}

TEST_F(SettingsScreenTest, ExportWritesAPrivateCopyThatKeepassxcOpens) {
    openInCore({{"Mail", "me", "pw1", "https://mail.example.org"}, {"Bank", "me", "pw2", ""}});
    const QString cache = VaultStore(supportDir()).cacheFile();
    const QByteArray cacheBefore = readFile(cache);
    auto c = makeController();
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("out"))));
    const QString target = path(QStringLiteral("out/Personal.kdbx"));
    // An older file at the target with mode 0644 shows that the export replaces it and narrows the
    // mode.
    writeFile(target, "an older file the user chose to replace");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    nextSave = target;

    c->exportCopy();
    await(c->lastAction());

    EXPECT_EQ(lastToast(), QStringLiteral("Vault exported"));
    EXPECT_EQ(suggestedNames, QStringList{QStringLiteral("Personal.kdbx")});
    EXPECT_EQ(saveTitles, QStringList{QStringLiteral("Export a copy of your vault")});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    // Only the owner may read and write the exported copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Hidden files are listed as well, so a leftover temporary file beside the target would fail
    // this check.
    EXPECT_EQ(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Personal.kdbx")});
    // keepassxc-cli opens the copy with the vault's password and lists both entries; with another
    // password it fails, and the helper returns nullopt.
    EXPECT_EQ(keepassxcTitles(target, kPassword),
              (QStringList{QStringLiteral("Bank"), QStringLiteral("Mail")}));
    EXPECT_EQ(keepassxcTitles(target, QStringLiteral("not the password")), std::nullopt);
    // The export is a copy: the local copy of the vault is untouched.
    EXPECT_EQ(readFile(cache), cacheBefore);
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->exporting());
}

TEST_F(SettingsScreenTest, ExportNeverReplacesTheVaultsOwnFiles) {
    openInCore({{"Mail", "me", "pw1", "https://mail.example.org"}});
    const VaultStore store(supportDir());
    const QString linked = path(QStringLiteral("linked.kdbx"));
    linkFile(linked, readFile(store.cacheFile()));
    const QString viaLink = path(QStringLiteral("shortcut.kdbx"));
    // A symbolic link to the cache and, below, a hard link to the linked file: both reach a vault
    // file through a different path.
    ASSERT_TRUE(QFile::link(store.cacheFile(), viaLink));
    const QString hardLink = path(QStringLiteral("hard.kdbx"));
    ASSERT_EQ(
        ::link(QFile::encodeName(linked).constData(), QFile::encodeName(hardLink).constData()), 0);
    auto c = makeController();

    const struct {
        const char* name;
        QString target;
        QString watched;
    } rows[] = {
        {"local copy", store.cacheFile(), store.cacheFile()},
        {"ancestor", store.ancestorFile(), store.ancestorFile()},
        {"linked vault file", linked, linked},
        {"symbolic link to the local copy", viaLink, store.cacheFile()},
        {"hard link to the linked file", hardLink, linked},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray before = readFile(row.watched);
        // A non-empty baseline keeps the equality check below from passing when both reads come
        // back empty.
        ASSERT_FALSE(before.isEmpty());
        nextSave = row.target;
        c->exportCopy();
        await(c->lastAction());
        EXPECT_TRUE(lastToast().startsWith(QStringLiteral("Export failed: ")))
            << lastToast().toStdString();
        EXPECT_EQ(readFile(row.watched), before);
        // The symbolic link itself must survive and not be replaced by a regular file.
        EXPECT_TRUE(QFileInfo(viaLink).isSymLink());
        const QDir folder = QFileInfo(row.target).dir();
        // A refused export leaves no "*.tmp-*" files in the target's folder.
        EXPECT_TRUE(
            folder.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_FALSE(c->busy());
    }
}

TEST_F(SettingsScreenTest, CancelledDialogsChangeNothingAndReenableTheButtons) {
    openInCore({{"Mail", "me", "pw1", ""}});
    auto c = makeController();
    const int before = toastSerial();

    // Each unset field makes its dialog report a cancel: the save dialog here, the picker for both
    // imports below.
    nextSave.reset();
    c->exportCopy();
    await(c->lastAction());
    EXPECT_FALSE(c->busy());

    nextPick.reset();
    c->mergeImport();
    await(c->lastAction());
    c->importKdbx();
    await(c->lastAction());
    EXPECT_FALSE(c->busy());

    // The change dialog is opened and cancelled at once, without anything being submitted.
    c->changeMasterPassword();
    c->cancelPasswordChange();
    await(c->lastAction());

    // With no answer, the prompt slot calls cancelMasterPassword, so biometrics stay off.
    masterPasswordAnswer.reset();
    c->toggleBiometric(true);
    await(c->lastAction());
    EXPECT_FALSE(c->biometricEnabled());
    EXPECT_FALSE(c->busy());
    // None of the cancelled actions may show a toast, so the toast serial must be unchanged.
    EXPECT_EQ(toastSerial(), before);
    EXPECT_EQ(coreTitles(), QStringList{QStringLiteral("Mail")});
}

TEST_F(SettingsScreenTest, WhileAnActionRunsTheOthersDoNothing) {
    openInCore({{"Mail", "me", "pw1", ""}});
    auto c = makeController();
    // The export is kept waiting at its save dialog, so the controller stays busy.
    holdSave = true;
    c->exportCopy();
    // Waits until saveFile has actually been called, which is when the export is in progress.
    ASSERT_TRUE(waitUntil([&] { return heldSave != nullptr; }));
    EXPECT_TRUE(c->busy());
    EXPECT_TRUE(c->exporting());
    // Each of these would show a picker or a password prompt if it ran while the export was busy.
    c->mergeImport();
    c->importKdbx();
    c->toggleBiometric(true);
    c->changeMasterPassword();
    c->findDuplicates();
    EXPECT_TRUE(pickedExtensions.isEmpty());
    EXPECT_EQ(passwordDialogs, 0);
    // Resolving the held save with nullopt cancels the export, and busy then clears.
    heldSave->addResult(std::nullopt);
    heldSave->finish();
    ASSERT_TRUE(waitUntil([&] { return !c->busy(); }));
}

TEST_F(SettingsScreenTest, BiometricSwitchChecksThePasswordWithoutTouchingTheSession) {
    openInCore({{"Mail", "me", "pw1", ""}, {"Bank", "me", "pw2", ""}});
    auto c = makeController();
    // Empty input is treated as a cancel with no toast, a wrong password produces a toast, and
    // only the right one turns biometrics on.
    const struct {
        const char* name;
        QString typed;
        bool enabled;
        std::optional<QString> toast;
    } rows[] = {
        {"empty", QString(), false, std::nullopt},
        {"wrong", QStringLiteral("correct horse!"), false,
         QStringLiteral("That master password is incorrect.")},
        {"right", kPassword, true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = toastSerial();
        masterPasswordAnswer = row.typed;
        c->toggleBiometric(true);
        await(c->lastAction());
        EXPECT_EQ(c->biometricEnabled(), row.enabled);
        if (row.toast) {
            EXPECT_EQ(lastToast(), *row.toast);
        } else {
            EXPECT_EQ(toastSerial(), before);
        }
        // After every row, the session must still be unlocked on the same vault with both entries:
        // the password check does not reopen or lock it.
        const SessionState state = await(bridge::state());
        EXPECT_TRUE(state.unlocked);
        EXPECT_EQ(state.name, QStringLiteral("Personal"));
        EXPECT_EQ(state.entryCount, 2u);
    }
    // The keychain holds the master password, and the reader prompted exactly once, for the row
    // with the right password.
    EXPECT_EQ(keychainItem(BiometricAuth::passwordKey), kPassword);
    EXPECT_EQ(m_reader->prompts, QStringList{BiometricAuth::enableReason});

    // Switching off removes the stored password from the keychain.
    c->toggleBiometric(false);
    await(c->lastAction());
    EXPECT_FALSE(c->biometricEnabled());
    EXPECT_EQ(keychainItem(BiometricAuth::passwordKey), std::nullopt);
}

TEST_F(SettingsScreenTest, ChangeDialogShowsWrongPasswordAndPolicyMessages) {
    openInCore({{"Mail", "me", "pw1", ""}});
    auto c = makeController();
    int closed = 0;
    QObject::connect(c.get(), &SettingsController::changePasswordDialogDone, c.get(),
                     [&closed] { ++closed; });
    c->changeMasterPassword();

    // A wrong current password is only found out asynchronously: saving starts, then ends with an
    // error, and the dialog stays open.
    c->submitPasswordChange(QStringLiteral("not it"), kNewPassword, kNewPassword);
    EXPECT_TRUE(c->changeSaving());
    ASSERT_TRUE(waitUntil([&] { return !c->changeSaving(); }));
    EXPECT_EQ(c->changeError(), QStringLiteral("Wrong current password"));

    // The expected text is taken from the policy itself, so the test does not fix its wording.
    const QString mismatch =
        MasterPasswordPolicy::validate(QStringLiteral("one"), QStringLiteral("two")).value();
    // A mismatch between the two new fields is rejected before any saving starts, and the dialog
    // stays open.
    c->submitPasswordChange(kPassword, QStringLiteral("one"), QStringLiteral("two"));
    EXPECT_FALSE(c->changeSaving());
    EXPECT_EQ(c->changeError(), mismatch);
    EXPECT_EQ(closed, 0);

    c->cancelPasswordChange();
    await(c->lastAction());
    // The core still has the old password.
    EXPECT_NO_THROW(await(bridge::changeMasterPassword(kPassword, kPassword)));
}

TEST_F(SettingsScreenTest, PasswordChangeThenLockUnlockAndSyncWithTheLinkedFile) {
    openInCore({{"Mail", "me", "pw1", ""}});
    const VaultStore store(supportDir());
    const QString linked = path(QStringLiteral("linked.kdbx"));
    linkFile(linked, readFile(store.cacheFile()));
    auto c = makeController();
    // Biometrics are enabled first, so the change must also rewrite the stored keychain password.
    masterPasswordAnswer = kPassword;
    c->toggleBiometric(true);
    await(c->lastAction());
    ASSERT_TRUE(c->biometricEnabled());

    changePassword(*c, kPassword, kNewPassword);

    EXPECT_EQ(lastToast(), QStringLiteral("Master password changed ✓"));
    EXPECT_EQ(keychainItem(BiometricAuth::passwordKey), kNewPassword);
    EXPECT_TRUE(c->biometricEnabled());
    // The change is pushed: the linked file opens with the new password only.
    EXPECT_EQ(titlesOf(openFile(readFile(linked), kNewPassword)),
              QStringList{QStringLiteral("Mail")});
    EXPECT_THROW(openFile(readFile(linked), kPassword), std::runtime_error);
    // A successful push leaves no pending-push file behind.
    EXPECT_FALSE(QFileInfo::exists(store.pendingPushFile()));

    // Lock, then unlock from the local copy with the new password, as the unlock screen does.
    await(bridge::lockVault());
    // The engine is told about the lock and the new session, in that order, as the unlock screen
    // does.
    m_services.engine().sessionLocked();
    m_services.engine().sessionStarting();
    // The local cache was rewritten with the new key, so the old password no longer opens it.
    EXPECT_ANY_THROW(await(
        bridge::openVault(readFile(store.cacheFile()), QStringLiteral("Personal"), kPassword)));
    await(bridge::openVault(readFile(store.cacheFile()), QStringLiteral("Personal"), kNewPassword));

    // Another device adds an entry to the linked file; the pull brings it in.
    core::Vault other = openFile(readFile(linked), kNewPassword);
    core::Entry phone;
    phone.title = "Phone";
    phone.username = "me";
    other.root.entries.push_back(phone);
    auto saved =
        kdbx::save_bytes(other, kdbx::UnlockKey::from_password(kNewPassword.toStdString()));
    ASSERT_TRUE(saved);
    writeFile(linked, QByteArray(reinterpret_cast<const char*>(saved->data()),
                                 static_cast<qsizetype>(saved->size())));
    // pullMerge reads the linked file and merges its entries into the core.
    const auto summary = await(m_services.engine().pullMerge());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(coreTitles(), (QStringList{QStringLiteral("Mail"), QStringLiteral("Phone")}));

    // And a change made here reaches the linked file.
    await(bridge::addEntry(EntryInput{.title = QStringLiteral("Shop"),
                                      .username = QStringLiteral("me"),
                                      .password = QStringLiteral("pw3"),
                                      .url = QString(),
                                      .notes = QString(),
                                      .otp = std::nullopt}));
    // persist pushes the local change to the linked file, which then holds all three entries.
    const PersistResult pushed = await(m_services.engine().persist());
    EXPECT_FALSE(pushed.pushFailed());
    EXPECT_EQ(
        titlesOf(openFile(readFile(linked), kNewPassword)),
        (QStringList{QStringLiteral("Mail"), QStringLiteral("Phone"), QStringLiteral("Shop")}));
}

TEST_F(SettingsScreenTest, RefusedFingerprintAfterAChangeSwitchesBiometricUnlockOff) {
    openInCore({{"Mail", "me", "pw1", ""}});
    // Biometrics are enabled through the services before the controller exists, so it loads with
    // the switch already on.
    ASSERT_TRUE(await(m_services.get()->biometrics().enable(kPassword)));
    auto c = makeController();
    ASSERT_TRUE(c->biometricEnabled());
    // The reader now refuses the user, so the keychain cannot be updated with the new password
    // during the change.
    m_reader->userPasses = false;

    changePassword(*c, kPassword, kNewPassword);

    EXPECT_EQ(
        lastToast(),
        QStringLiteral("Master password changed ✓ · Re-enable biometric unlock in Settings."));
    // With the refusal, both keychain items are removed, the switch turns off, and the toast asks
    // the user to enable it again.
    EXPECT_EQ(keychainItem(BiometricAuth::passwordKey), std::nullopt);
    EXPECT_EQ(keychainItem(BiometricAuth::modeKey), std::nullopt);
    EXPECT_FALSE(c->biometricEnabled());
}

TEST_F(SettingsScreenTest, AStoredPasswordIsReplacedEvenWhenTheReaderIsGone) {
    openInCore({{"Mail", "me", "pw1", ""}});
    ASSERT_TRUE(await(m_services.get()->biometrics().enable(kPassword)));
    // A stored password exists, but the reader is gone.
    m_reader->available = false;
    auto c = makeController();
    EXPECT_FALSE(c->biometricAvailable());

    changePassword(*c, kPassword, kNewPassword);

    EXPECT_NE(keychainItem(BiometricAuth::passwordKey), kPassword);
    // Even without a reader, the old stored password is not left behind: the item is removed.
    EXPECT_EQ(keychainItem(BiometricAuth::passwordKey), std::nullopt);
}

TEST_F(SettingsScreenTest, AFailedPushStaysVisibleAfterThePasswordChange) {
    openInCore({{"Mail", "me", "pw1", ""}});
    const VaultStore store(supportDir());
    const QString linked = path(QStringLiteral("linked.kdbx"));
    linkFile(linked, readFile(store.cacheFile()));
    // The linked file is deleted after linking, so the push during the change fails.
    ASSERT_TRUE(QFile::remove(linked));
    auto c = makeController();

    changePassword(*c, kPassword, kNewPassword);

    EXPECT_EQ(
        lastToast(),
        QStringLiteral("Master password changed ✓ · Saved locally · will sync on next unlock"));
    // The failed push is kept as a pending-push file, while the local cache already uses the new
    // password.
    EXPECT_TRUE(QFileInfo::exists(store.pendingPushFile()));
    EXPECT_NO_THROW(openFile(readFile(store.cacheFile()), kNewPassword));
}

TEST_F(SettingsScreenTest, AChangeMadeWhileTheLinkedFileIsAwaySyncsWhenItIsBack) {
    openInCore({{"Mail", "me", "pw1", ""}});
    const VaultStore store(supportDir());
    const QString linked = path(QStringLiteral("linked.kdbx"));
    linkFile(linked, readFile(store.cacheFile()));
    const QString away = path(QStringLiteral("away.kdbx"));
    // Renaming the linked file away makes the push fail, and the change is left pending.
    ASSERT_TRUE(QFile::rename(linked, away));
    auto c = makeController();

    changePassword(*c, kPassword, kNewPassword);
    EXPECT_TRUE(QFileInfo::exists(store.pendingPushFile()));

    // Meanwhile another device, still on the old password, adds an entry; then the file is back.
    core::Vault other = openFile(readFile(away), kPassword);
    core::Entry phone;
    phone.title = "Phone";
    other.root.entries.push_back(phone);
    auto saved = kdbx::save_bytes(other, kdbx::UnlockKey::from_password(kPassword.toStdString()));
    ASSERT_TRUE(saved);
    writeFile(linked, QByteArray(reinterpret_cast<const char*>(saved->data()),
                                 static_cast<qsizetype>(saved->size())));

    // The retry brings "Phone" into the core and rewrites the linked file so that it opens with
    // the new password.
    EXPECT_TRUE(await(m_services.engine().retryPendingPush()));
    EXPECT_EQ(coreTitles(), (QStringList{QStringLiteral("Mail"), QStringLiteral("Phone")}));
    EXPECT_EQ(titlesOf(openFile(readFile(linked), kNewPassword)),
              (QStringList{QStringLiteral("Mail"), QStringLiteral("Phone")}));
}

TEST_F(SettingsScreenTest, ImportOfAnExportIsMergedSavedAndSummarised) {
    openInCore({{"Mail", "me", "pw1", ""}});
    const QString csv = path(QStringLiteral("export.csv"));
    writeFile(csv,
              "title,username,password,url\nForum,me,pw9,https://forum.example.net\n"
              "Wiki,me,pw8,https://wiki.example.net\n");
    nextPick = csv;
    auto c = makeController();
    std::optional<QVariantMap> shown;
    // The summary slot checks that the import still counts as running while the summary is shown,
    // then closes the summary as the dialog would.
    QObject::connect(c.get(), &SettingsController::mergeSummaryRequested, c.get(),
                     [&](const QVariantMap& summary) {
                         shown = summary;
                         EXPECT_TRUE(c->importingEntries());
                         c->summaryClosed();
                     });

    c->mergeImport();
    await(c->lastAction());

    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->value(QStringLiteral("format")).toString(), QStringLiteral("CSV"));
    EXPECT_EQ(shown->value(QStringLiteral("added")).toInt(), 2);
    // The picker for an entry import offers json, csv and xml, in that order.
    EXPECT_EQ(pickedExtensions.value(0),
              (QStringList{QStringLiteral("json"), QStringLiteral("csv"), QStringLiteral("xml")}));
    EXPECT_EQ(c->entryCount(), 3);
    // The merged entries are saved to the local cache as well as counted.
    EXPECT_EQ(
        titlesOf(openFile(readFile(VaultStore(supportDir()).cacheFile()))),
        (QStringList{QStringLiteral("Forum"), QStringLiteral("Mail"), QStringLiteral("Wiki")}));
    EXPECT_FALSE(c->busy());

    // A CSV without recognised columns ends the import with a failure toast.
    writeFile(csv, "nothing,useful\n1,2\n");
    c->mergeImport();
    await(c->lastAction());
    EXPECT_TRUE(lastToast().startsWith(QStringLiteral("Import failed: ")))
        << lastToast().toStdString();
}

TEST_F(SettingsScreenTest, KdbxImportGoesThroughTheDialogsAnswers) {
    openInCore({{"Mail", "me", "pw1", ""}});
    const QString other = path(QStringLiteral("Work.kdbx"));
    const QByteArray otherBytes =
        vaultFile({{"Intranet", "me", "pw5", "https://intra.example.com"}},
                  QStringLiteral("work pw"), "Work");
    writeFile(other, otherBytes);
    nextPick = other;
    auto c = makeController();
    std::optional<QString> dialogFile;
    bool summaryShown = false;
    // Chooses how the fake KDBX dialog answers: merge with the engine, report a failure, or
    // cancel.
    enum class Answer { merge, fail, cancel } answer = Answer::merge;
    QObject::connect(
        c.get(), &SettingsController::kdbxImportDialogRequested, c.get(),
        [&](const QString& fileName, const QByteArray& bytes) {
            dialogFile = fileName;
            EXPECT_EQ(bytes, otherBytes);
            if (answer == Answer::cancel) return c->kdbxImportCancelled();
            if (answer == Answer::fail) return c->kdbxImportFailed(QStringLiteral("disk full"));
            // What the dialog does with its importer.
            const auto merged = await(m_services.engine().mergeImportKdbx(
                bytes, std::nullopt, QStringLiteral("work pw"), QStringLiteral("Work")));
            c->kdbxImportMerged(SettingsController::summaryMap(merged.value));
        });
    QObject::connect(c.get(), &SettingsController::mergeSummaryRequested, c.get(),
                     [&](const QVariantMap&) {
                         summaryShown = true;
                         c->summaryClosed();
                     });

    c->importKdbx();
    await(c->lastAction());
    EXPECT_EQ(dialogFile, QStringLiteral("Work.kdbx"));
    EXPECT_TRUE(summaryShown);
    EXPECT_EQ(c->entryCount(), 2);
    EXPECT_TRUE(titlesOf(openFile(readFile(VaultStore(supportDir()).cacheFile())))
                    .contains(QStringLiteral("Intranet")));

    // A failure reported by the dialog appears as "Import failed: " followed by its reason.
    answer = Answer::fail;
    c->importKdbx();
    await(c->lastAction());
    EXPECT_EQ(lastToast(), QStringLiteral("Import failed: disk full"));

    const int before = toastSerial();
    // A cancel shows no toast and clears both the busy and the KDBX-import flags.
    answer = Answer::cancel;
    c->importKdbx();
    await(c->lastAction());
    EXPECT_EQ(toastSerial(), before);
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->importingKdbx());
}

}  // namespace
}  // namespace tessarn::app::settingstest
