// The unlock screen's controller against the real core, temporary folders, an in-memory keychain
// and scripted pickers and biometrics: where the bytes come from, what is recorded after an
// unlock, create and import, and what must never be recorded or lost.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <functional>
#include <utility>
#include <vector>

#include "bridge/api.h"
#include "platform/vault_file_link.h"
#include "screens/testing/tests/screen_test_support.h"
#include "screens/unlock/unlock_controller.h"
#include "services/entry_draft_cache.h"
#include "services/key_files.h"
#include "services/remote_source.h"
#include "services/vault_bookmark.h"
#include "ui_core/navigation.h"

namespace tessarn::app::unlocktest {

using namespace screentest;
using Mode = UnlockController::Mode;

// The English wrong-password error. The key-file tests expect the same text when no key file is
// chosen, because the password is then what is suspect.
const QString kWrongPasswordText = QStringLiteral("Wrong master password — try again");

// Each test gets a fresh ScreenWorld built in the language spanish() returns. Subclasses override
// that hook to run the same checks in Spanish.
class UnlockScreen : public ::testing::Test {
protected:
    void SetUp() override { world = std::make_unique<ScreenWorld>(spanish()); }
    void TearDown() override {
        // The controller is destroyed before the world whose services it was given. The
        // desktop-file link is reset last because its pending value lives outside the world.
        controller.reset();
        world.reset();
        VaultFileLink::resetForTests();
    }
    virtual bool spanish() const { return false; }

    // A started controller whose start-up lookups have finished.
    UnlockController& screen(bool autoBiometric = false) {
        // Any previous controller is replaced here. The spies are attached before start(), so
        // signals raised during start-up are caught, and answeredOffers starts at zero to match
        // the empty offer spy.
        controller = std::make_unique<UnlockController>();
        world->services.give(*controller);
        controller->setAutoBiometric(autoBiometric);
        unlockedSpy = std::make_unique<QSignalSpy>(controller.get(), &UnlockController::unlocked);
        offerSpy = std::make_unique<QSignalSpy>(controller.get(),
                                                &UnlockController::biometricOfferRequested);
        answeredOffers = 0;
        controller->start();
        EXPECT_TRUE(waitUntil([&] { return !controller->loading(); }));
        // With autoBiometric the start-up action may run a biometric unlock. Only the loading is
        // awaited, which leaves that action running for the test to observe.
        if (!autoBiometric) await(controller->lastAction());
        return *controller;
    }

    // Runs an action to its end (answering "Not now" is not implied: the offer stays open).
    void finish(UnlockController& c) {
        // An action that raises the biometric offer does not finish until the offer is answered.
        // The wait therefore also ends when the offer spy has grown past the offers already
        // answered.
        EXPECT_TRUE(waitUntil(
            [&] { return c.lastAction().isFinished() || offerSpy->size() > answeredOffers; }));
    }
    void answerOffer(UnlockController::OfferAnswer answer) {
        // Counting before answering lets finish tell a new offer from one already handled.
        ++answeredOffers;
        controller->answerBiometricOffer(answer);
        await(controller->lastAction());
    }

    // Import mode with `path` chosen in the file picker; returns when the file was read.
    void chooseExport(UnlockController& c, const QString& path) {
        c.switchMode(Mode::Import);
        // The script must be set before pickImportFile, because the picker reads both the path and
        // the file's contents when it is called.
        world->contentPicker.path = path;
        c.pickImportFile();
        await(c.lastAction());
    }
    // Types the new vault's password twice and presses Import.
    void importWithPassword(UnlockController& c) {
        c.setPassword("pw");
        c.setConfirm("pw");
        c.importVault();
    }

    // A vault file `name` with `titles`, saved as the local copy and linked; its path.
    QString savedLinkedVault(const QString& name, const QStringList& titles) {
        const QString linked = world->writeVault(name, titles);
        // The local copy and the ancestor get the linked file's bytes, so the three agree and
        // there is nothing to sync.
        world->saveLocalCopy(readFile(linked));
        world->linkFile(linked);
        return linked;
    }

    // Types the password and presses Unlock; returns when the action ended.
    void unlockWith(UnlockController& c, const QString& password) {
        c.setPassword(password);
        c.unlock();
        await(c.lastAction());
    }
    // A saved vault whose local copy holds an entry (`offline`) that its linked file has not
    // received yet; the linked file's path.
    QString savedVaultWithOfflineChange(const QString& shared, const QString& offline) {
        // Example with ("Shared", "Offline"): the linked file and the ancestor hold {Shared}, the
        // local copy holds {Shared, Offline}, and the pending mark says a push is owed.
        // saveLocalCopy gets false so the ancestor is written separately as base, not as the
        // changed copy.
        const QByteArray base = synctest::saveVault(synctest::makeVault({shared}));
        const QString linked = world->userDir() + "/Saved.kdbx";
        writeFile(linked, base);
        world->saveLocalCopy(
            synctest::changed(
                base, [&](core::Vault& v) { synctest::addEntry(v, offline.toStdString()); }),
            false);
        writeFile(world->ancestorFile(), base);
        world->markPending();
        world->linkFile(linked);
        return linked;
    }
    // The unlock pushed the offline change: toast, no mark, the linked file has it.
    void expectPushed(const QString& linked, const QStringList& titles) {
        // The toast text is English, so this helper only fits English worlds.
        EXPECT_EQ(world->lastToast(), "Offline changes synced");
        EXPECT_FALSE(QFileInfo::exists(world->pendingFile()));
        EXPECT_EQ(titlesOf(readFile(linked)), titles);
    }

    // True once the controller emitted unlocked at least once since screen() attached the spy.
    bool unlocked() const { return unlockedSpy && !unlockedSpy->isEmpty(); }
    // The first argument of the unlocked signal is the offline flag. Call this only after
    // unlocked() is true, because it reads the spy's first emission.
    bool openedOffline() const { return unlockedSpy->first().at(0).toBool(); }
    // Lists the vault open in the core through the bridge, sorted, so expectations name titles
    // alphabetically.
    QStringList openTitles() {
        QStringList titles;
        for (const EntrySummary& e : await(bridge::listEntries())) titles << e.title;
        titles.sort();
        return titles;
    }
    // Both read the in-memory keychain directly. stored returns an empty string for an absent key,
    // so hasKey is the way to tell absent from empty.
    QString stored(const QString& key) const { return world->keychain->items().value(key); }
    bool hasKey(const QString& key) const { return world->keychain->items().contains(key); }

    std::unique_ptr<ScreenWorld> world;
    std::unique_ptr<UnlockController> controller;
    std::unique_ptr<QSignalSpy> unlockedSpy;
    std::unique_ptr<QSignalSpy> offerSpy;
    int answeredOffers = 0;
};

// --- start-up --------------------------------------------------------------------------------

TEST_F(UnlockScreen, StartsWithoutAVaultWhenNothingIsSaved) {
    // Biometrics are off so no biometric state affects the texts.
    world->biometrics->available = false;
    auto& c = screen();
    EXPECT_FALSE(c.hasVault());
    EXPECT_EQ(c.title(), "Unlock your vault");
    EXPECT_EQ(c.subtitle(), "Open a .kdbx file to unlock");
    EXPECT_EQ(c.vaultNameText(), "My vault");
    // With no file chosen, unlock fails at once with an error, before any action starts; no await
    // is needed.
    c.unlock();
    EXPECT_EQ(c.error(), "choose a .kdbx file first");
}

TEST_F(UnlockScreen, EnterInTheEmptyFieldDoesNothing) {
    world->biometrics->available = false;
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})), false);
    auto& c = screen();
    ASSERT_TRUE(c.hasVault());
    // canUnlock is false with an empty password and no key file. Pressing Enter anyway shows no
    // error, starts nothing and does not unlock.
    EXPECT_FALSE(c.canUnlock());
    unlockWith(c, QString());
    EXPECT_EQ(c.error(), "");
    EXPECT_FALSE(c.busy());
    EXPECT_FALSE(unlocked());
}

TEST_F(UnlockScreen, StartsOnTheSavedVaultNamedAfterItsLinkedFile) {
    const QString linked = savedLinkedVault("Family.kdbx", {"Bank"});
    auto& c = screen();
    EXPECT_TRUE(c.hasVault());
    // The name comes from the linked file's file name, and the source label from its files source.
    EXPECT_EQ(c.vaultName(), "Family.kdbx");
    EXPECT_EQ(c.sourceLabel(), "Files");
    EXPECT_EQ(c.title(), "Welcome back");
    EXPECT_EQ(c.subtitle(), "Unlock “Family.kdbx”");
}

TEST_F(UnlockScreen, StartsOnASavedVaultWithoutSourceAsSavedVault) {
    // A local copy with no recorded source falls back to the localized "Saved vault" name and an
    // empty source label.
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})));
    auto& c = screen();
    EXPECT_EQ(c.vaultName(), "Saved vault");
    EXPECT_EQ(c.sourceLabel(), "");
}

// --- password unlock: where the bytes come from -------------------------------------------------

TEST_F(UnlockScreen, WrongPasswordKeepsItWritesNothingAndSaysSo) {
    const QByteArray local = synctest::saveVault(synctest::makeVault({"A"}));
    world->saveLocalCopy(local, false);
    auto& c = screen();
    // A failed unlock keeps the typed password in the field, leaves the cache byte for byte,
    // creates no ancestor and leaves the core locked.
    unlockWith(c, "not it");
    EXPECT_EQ(c.error(), kWrongPasswordText);
    EXPECT_EQ(c.password(), "not it");
    EXPECT_FALSE(c.busy());
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(readFile(world->cacheFile()), local);
    EXPECT_FALSE(QFileInfo::exists(world->ancestorFile()));
    EXPECT_FALSE(await(bridge::state()).unlocked);
}

// Every way to another mode, or back, starts with empty password fields: a wrong password typed
// at unlock never becomes the first half of a new vault's password.
TEST_F(UnlockScreen, EachModeStartsWithEmptyPasswordFields) {
    world->biometrics->available = false;
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})), false);
    // The three moves run in this order from the state left by a wrong password. Both fields are
    // refilled before each move, so each move is checked on its own.
    const std::vector<std::pair<const char*, std::function<void(UnlockController&)>>> moves = {
        {"to create", [](UnlockController& c) { c.switchMode(Mode::Create); }},
        {"to import", [](UnlockController& c) { c.switchMode(Mode::Import); }},
        {"back to unlock", [](UnlockController& c) { c.backToUnlock(); }},
    };
    auto& c = screen();
    unlockWith(c, "wrong");
    ASSERT_EQ(c.error(), kWrongPasswordText);
    for (const auto& [name, move] : moves) {
        c.setPassword("typed before");
        c.setConfirm("typed before");
        move(c);
        EXPECT_EQ(c.password(), "") << name;
        EXPECT_EQ(c.confirm(), "") << name;
    }
}

// Without a linked file the local copy is no common past: a file linked later would be merged
// against it, and what that file lacks would read as deleted there.
TEST_F(UnlockScreen, RightPasswordOpensTheLocalCopyWithoutMakingItTheAncestor) {
    world->biometrics->available = false;
    const QByteArray local = synctest::saveVault(synctest::makeVault({"A", "B"}));
    world->saveLocalCopy(local, false);
    QSignalSpy navigation(&world->services.navigation(), &Navigation::unlocked);
    auto& c = screen();
    // While busy the field keeps what was typed: an emptied field reads as a failed unlock.
    bool emptiedWhileBusy = false;
    // Runs on every change signal during the unlock. Any moment that is busy with an empty
    // password sets the flag.
    QObject::connect(&c, &UnlockController::changed,
                     [&] { emptiedWhileBusy |= c.busy() && c.password().isEmpty(); });
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_FALSE(emptiedWhileBusy);
    EXPECT_FALSE(openedOffline());
    // Exactly one navigation to the unlocked screen, and the field is emptied only once the unlock
    // is done.
    EXPECT_EQ(navigation.size(), 1);
    EXPECT_EQ(c.password(), "");
    EXPECT_EQ(openTitles(), QStringList({"A", "B"}));
    // readFile of a file that is missing reads as empty, so this also covers the ancestor not
    // having been created.
    EXPECT_TRUE(readFile(world->ancestorFile()).isEmpty());
    EXPECT_EQ(await(bridge::state()).name, std::optional<QString>("Saved vault"));
}

TEST_F(UnlockScreen, ReachableLinkedFileIsOpenedRatherThanTheLocalCopy) {
    world->biometrics->available = false;
    // The linked file holds "Newer" and the local copy and ancestor hold "Older". The unlock opens
    // the linked file and makes it both the local copy and the ancestor.
    const QString linked = world->writeVault("Work.kdbx", {"Newer"});
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"Older"})));
    world->linkFile(linked);
    auto& c = screen();
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"Newer"}));
    EXPECT_EQ(readFile(world->cacheFile()), readFile(linked));
    EXPECT_EQ(readFile(world->ancestorFile()), readFile(linked));
}

TEST_F(UnlockScreen, PendingPushOpensTheLocalCopyThenPushesIt) {
    world->biometrics->available = false;
    const QString linked = savedVaultWithOfflineChange("Shared", "Offline");
    auto& c = screen();
    // The local copy {Offline, Shared} is opened rather than the linked {Shared}. It is then
    // written to the linked file, and the mark is removed.
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"Offline", "Shared"}));
    expectPushed(linked, {"Offline", "Shared"});
}

TEST_F(UnlockScreen, UnreachableLinkedFileFallsBackToTheLocalCopyOffline) {
    world->biometrics->available = false;
    const QString linked = savedLinkedVault("Work.kdbx", {"A"});
    // Deleting the linked file after it was linked makes it unreachable. The local copy then
    // opens, and the unlocked signal carries offline true.
    QFile::remove(linked);
    auto& c = screen();
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_TRUE(openedOffline());
    EXPECT_EQ(openTitles(), QStringList({"A"}));
}

TEST_F(UnlockScreen, UnreachableLinkedFileWithoutLocalCopyIsAnError) {
    const QString linked = savedLinkedVault("Work.kdbx", {"A"});
    auto& c = screen();
    ASSERT_TRUE(c.hasVault());
    // The files are removed after screen(), so the controller still reports a vault. The failed
    // unlock keeps the password in the field for a retry.
    QFile::remove(linked);
    QFile::remove(world->cacheFile());
    unlockWith(c, kPassword);
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(c.error(),
              "The vault file cannot be read (offline?) and there is no local copy. Reconnect its "
              "drive and try again.");
    EXPECT_EQ(c.password(), kPassword);
}

// The screen goes (its window closed, say) while its unlock waits for the linked file, which then
// arrives: the session finishes or fails on its own, and the action ends without a word. Nothing
// navigates, nothing is shown, and the action's future carries no failure.
class UnlockScreenGone : public UnlockScreen, public ::testing::WithParamInterface<bool> {};

// Parameter true uses the right password and false a wrong one. The scripted remote holds its
// reads, so the unlock can be caught mid-read. The controller is destroyed while the read is held,
// then the read is released. The core ends unlocked only with the right password, and in neither
// case is there navigation, a toast or a failure in the saved future.
TEST_P(UnlockScreenGone, WhileTheUnlockWaitsEndsItQuietly) {
    const bool rightPassword = GetParam();
    world->biometrics->available = false;
    const QString linked = world->writeVault("Work.kdbx", {"A"});
    world->saveLocalCopy(readFile(linked));
    auto remote = std::make_shared<synctest::ScriptedRemote>(linked);
    await(world->services.registry().setActive(remote));
    auto& c = screen();
    remote->holdReads = true;
    c.setPassword(rightPassword ? kPassword : QStringLiteral("wrong"));
    c.unlock();
    ASSERT_TRUE(waitUntil([&] { return remote->readHeld(); }));
    // The future is taken while the controller still exists, so it can be checked after the
    // controller is gone.
    const QFuture<void> action = c.lastAction();
    // The spy is created after the unlock started, so it counts only navigation caused once the
    // controller is gone.
    QSignalSpy navigated(&world->services.navigation(), &Navigation::unlocked);

    controller.reset();
    remote->release();
    EXPECT_EQ(synctest::failureOf(action), nullptr);
    EXPECT_EQ(await(bridge::state()).unlocked, rightPassword);
    EXPECT_TRUE(navigated.isEmpty());
    EXPECT_EQ(world->lastToast(), "");
}

// Rows are named after the password parameter. The empty first argument gives the suite no prefix.
INSTANTIATE_TEST_SUITE_P(, UnlockScreenGone, ::testing::Values(true, false), [](const auto& row) {
    return std::string(row.param ? "RightPassword" : "WrongPassword");
});

// --- picking another vault file ---------------------------------------------------------------

TEST_F(UnlockScreen, UnlockingAPickedFileAdoptsItAndResetsWhatBelongedToTheOldVault) {
    // The old vault comes with a stored biometric password and mode, a declined offer and a
    // stashed draft. After the picked file is adopted, the biometric password and mode and the
    // draft are gone, and the bookmark, name and files source point at the picked file.
    world->biometrics->available = true;
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"Old"})));
    world->keychain->setItem(BiometricAuth::passwordKey, kPassword);
    world->keychain->setItem(BiometricAuth::modeKey, "legacy");
    world->keychain->setItem(BiometricAuth::offerDeclinedKey, "1");
    world->services.drafts().stash("new", EntryDraft{.title = "draft"});
    const QString picked = world->writeVault("Other.kdbx", {"New"});
    world->vaultPicker.path = picked;
    auto& c = screen();
    ASSERT_TRUE(c.biometricEnabled());
    c.useDifferentVault();
    await(c.lastAction());
    EXPECT_TRUE(c.pickedFile());
    EXPECT_EQ(c.vaultName(), "Other.kdbx");
    EXPECT_EQ(c.subtitle(), "Unlock “Other.kdbx”");
    unlockWith(c, kPassword);
    // The old vault has no linked file: replacing it is asked first.
    ASSERT_TRUE(c.pendingChoice());
    EXPECT_EQ(c.replaceRisk(), UnlockController::OnlyCopy);
    // The old vault is its only copy, so the unlock stops at a choice. Discarding lets it continue
    // and adopt the picked file.
    c.discardPendingAndContinue();
    await(c.lastAction());
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"New"}));
    EXPECT_FALSE(hasKey(BiometricAuth::passwordKey));
    EXPECT_FALSE(hasKey(BiometricAuth::modeKey));
    EXPECT_FALSE(world->services.drafts().draft("new").has_value());
    EXPECT_EQ(stored(VaultBookmark::pathKey), picked);
    EXPECT_EQ(stored(VaultBookmark::nameKey), "Other.kdbx");
    // The active source is stored as JSON holding the kind and the file name.
    EXPECT_EQ(stored(RemoteRegistry::sourceKey), R"({"kind":"files","name":"Other.kdbx"})");
    EXPECT_EQ(readFile(world->cacheFile()), readFile(picked));
    EXPECT_EQ(readFile(world->ancestorFile()), readFile(picked));
}

// A vault file the desktop asked to open (a file manager, `tessarn Vault.kdbx`) comes up as if
// picked with "Open .kdbx file", and replacing the saved vault, its only copy, is asked at the
// unlock as for a picked file.
TEST_F(UnlockScreen, AVaultFileFromTheDesktopOpensAsAPickedFile) {
    world->biometrics->available = false;
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"Old"})));
    const QString file = world->writeVault("From Files.kdbx", {"New"});
    // The file is made pending before screen(), so the controller takes it while starting. Taking
    // it clears the pending value and keeps the mode at Unlock.
    VaultFileLink::pending()->setValue(file);
    auto& c = screen();
    ASSERT_TRUE(waitUntil([&] { return c.pickedFile(); }));
    await(c.lastAction());
    EXPECT_FALSE(VaultFileLink::pending()->hasValue());
    EXPECT_EQ(c.mode(), Mode::Unlock);
    EXPECT_EQ(c.subtitle(), "Unlock “From Files.kdbx”");
    unlockWith(c, kPassword);
    ASSERT_TRUE(c.pendingChoice());
    EXPECT_EQ(c.replaceRisk(), UnlockController::OnlyCopy);
    // Nothing has unlocked while the choice is open.
    EXPECT_FALSE(unlocked());
    c.discardPendingAndContinue();
    await(c.lastAction());
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"New"}));
    EXPECT_EQ(stored(VaultBookmark::pathKey), file);
}

// Only the screen on top takes a file: the start-up screen lives on, hidden, once the list
// replaced it. A file that arrives while the shown screen creates a vault switches it back.
TEST_F(UnlockScreen, OnlyTheShownScreenTakesAVaultFile) {
    world->biometrics->available = false;
    auto& c = screen();
    // The hidden controller in Create mode leaves the file pending for the whole 300 ms wait. Once
    // shown, it takes the file and switches back to Unlock.
    c.setShown(false);
    c.switchMode(Mode::Create);
    const QString file = world->writeVault("Later.kdbx", {"L"});
    VaultFileLink::pending()->setValue(file);
    EXPECT_FALSE(waitUntil([&] { return c.pickedFile(); }, 300));
    EXPECT_TRUE(VaultFileLink::pending()->hasValue());
    c.setShown(true);
    ASSERT_TRUE(waitUntil([&] { return c.pickedFile(); }));
    await(c.lastAction());
    EXPECT_EQ(c.vaultName(), "Later.kdbx");
    EXPECT_EQ(c.mode(), Mode::Unlock);
    EXPECT_FALSE(VaultFileLink::pending()->hasValue());
}

// Nothing the user picked is recorded until an unlock succeeds.
TEST_F(UnlockScreen, CancelledPickOrFailedUnlockRecordsNothing) {
    const QString saved = world->writeVault("Saved.kdbx", {"A"});
    world->saveLocalCopy(readFile(saved));
    world->linkFile(saved);
    // The keychain snapshot is taken before the controller starts. It is compared after a
    // cancelled pick and a failed unlock of another picked file.
    const auto keysBefore = world->keychain->items();
    auto& c = screen();

    world->vaultPicker.path.reset();
    c.useDifferentVault();
    await(c.lastAction());
    // After a cancelled "use a different vault" pick, the screen reports no vault and is not busy.
    EXPECT_FALSE(c.hasVault());
    EXPECT_FALSE(c.busy());

    const QString other = world->writeVault("Other.kdbx", {"B"});
    world->vaultPicker.path = other;
    c.pickFile();
    await(c.lastAction());
    unlockWith(c, "wrong");
    EXPECT_EQ(c.error(), kWrongPasswordText);
    EXPECT_EQ(world->keychain->items(), keysBefore);
    EXPECT_EQ(readFile(world->cacheFile()), readFile(saved));
}

// A picked file that is not a vault (or does not open with the password) is never linked.
TEST_F(UnlockScreen, PickedFileThatIsNoVaultIsNotLinked) {
    const QString notVault = world->userDir() + "/notes.kdbx";
    // The file has a .kdbx name but holds plain text. The unlock fails with some error, and
    // neither a bookmark nor a cache is written.
    writeFile(notVault, "just some text, not a vault");
    world->vaultPicker.path = notVault;
    auto& c = screen();
    c.pickFile();
    await(c.lastAction());
    unlockWith(c, kPassword);
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(c.error().isEmpty());
    EXPECT_FALSE(hasKey(VaultBookmark::pathKey));
    EXPECT_FALSE(QFileInfo::exists(world->cacheFile()));
}

// --- offline changes are never dropped silently
// ---------------------------------------------------

struct AdoptCase {
    // The row's name for the test title, and the mode in which the replacing action starts.
    const char* name;
    Mode mode;
};

class UnlockScreenPendingChanges : public UnlockScreen,
                                   public ::testing::WithParamInterface<AdoptCase> {
protected:
    // The saved vault has "Unsynced" beside "Shared" in its local copy only. `local` keeps those
    // bytes for comparison, and the CSV holds one login for the import row.
    void SetUp() override {
        UnlockScreen::SetUp();
        world->biometrics->available = false;
        linked = savedVaultWithOfflineChange("Shared", "Unsynced");
        local = readFile(world->cacheFile());
        exportFile = world->userDir() + "/export.csv";
        writeFile(exportFile, "name,url,username,password\nGitHub,https://github.com,me,pw\n");
    }

    // Starts the action that would replace the saved vault.
    void adopt(UnlockController& c) {
        // Each mode reaches replacement in its own way: picking another file and unlocking it,
        // creating a vault, or importing the CSV.
        switch (GetParam().mode) {
            case Mode::Unlock:
                world->vaultPicker.path = world->writeVault("Other.kdbx", {"Other"});
                c.useDifferentVault();
                await(c.lastAction());
                c.setPassword(kPassword);
                c.unlock();
                break;
            case Mode::Create:
                c.switchMode(Mode::Create);
                c.setPassword("pw");
                c.setConfirm("pw");
                c.createVault();
                break;
            case Mode::Import:
                chooseExport(c, exportFile);
                importWithPassword(c);
                break;
        }
        // finish may stop at a biometric offer instead of the end. If one was raised it is
        // dismissed, so the action runs on to the pending-changes question.
        finish(c);
        if (!offerSpy->isEmpty()) answerOffer(UnlockController::OfferDismissed);
    }

    QByteArray local;
    QString linked;
    QString exportFile;
};

TEST_P(UnlockScreenPendingChanges, AsksBeforeDroppingThemAndKeepsThemWhenTheUserGoesBack) {
    auto& c = screen();
    adopt(c);
    // The question is open, nothing is busy or unlocked, and the pending mark and the local copy
    // are exactly as before.
    ASSERT_TRUE(c.pendingChoice());
    EXPECT_FALSE(c.busy());
    EXPECT_FALSE(unlocked());
    EXPECT_TRUE(QFileInfo::exists(world->pendingFile()));
    EXPECT_EQ(readFile(world->cacheFile()), local);

    // Keeping the saved vault returns at once to Unlock on "Saved.kdbx", with no picked file.
    // Unlocking it then pushes the unsynced entry.
    c.keepSavedVault();
    EXPECT_FALSE(c.pendingChoice());
    EXPECT_EQ(c.mode(), Mode::Unlock);
    EXPECT_FALSE(c.pickedFile());
    EXPECT_EQ(c.vaultName(), "Saved.kdbx");
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"Shared", "Unsynced"}));
    expectPushed(linked, {"Shared", "Unsynced"});
}

TEST_P(UnlockScreenPendingChanges, DiscardingKnowinglyContinuesTheAction) {
    auto& c = screen();
    adopt(c);
    ASSERT_TRUE(c.pendingChoice());
    // The import summary is closed as soon as it is shown.
    QObject::connect(&c, &UnlockController::importSummaryReady, &c, [&c] {
        QMetaObject::invokeMethod(
            &c, [&c] { c.importSummaryClosed(); }, Qt::QueuedConnection);
    });
    c.discardPendingAndContinue();
    await(c.lastAction());
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_FALSE(c.pendingChoice());
    EXPECT_FALSE(QFileInfo::exists(world->pendingFile()));
    // The pending mark is gone, and the local copy now holds the new vault, so it differs from the
    // saved bytes.
    EXPECT_NE(readFile(world->cacheFile()), local);
}

INSTANTIATE_TEST_SUITE_P(, UnlockScreenPendingChanges,
                         ::testing::Values(AdoptCase{"PickedFile", Mode::Unlock},
                                           AdoptCase{"Create", Mode::Create},
                                           AdoptCase{"Import", Mode::Import}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- a vault that exists only here is never replaced or deleted silently
// -----------------------------------------------

struct OnlyCopyCase {
    // The row name, the mode that starts the replacing action, and whether a linked file existed
    // and was then deleted.
    const char* name;
    Mode mode;
    bool linkedFileGone;  // a linked file that cannot be reached backs nothing up
};

class UnlockScreenOnlyCopyRows : public UnlockScreen,
                                 public ::testing::WithParamInterface<OnlyCopyCase> {
protected:
    // Either a linked vault whose file is deleted or a local copy with no link. Both leave the
    // local copy as the vault's only copy. Every picker is scripted before screen(), and any
    // import summary is closed as soon as it appears, so each mode runs up to the question
    // unattended.
    void SetUp() override {
        UnlockScreen::SetUp();
        world->biometrics->available = false;
        if (GetParam().linkedFileGone) {
            const QString linked = savedLinkedVault("Saved.kdbx", {"Only here"});
            QFile::remove(linked);
        } else {
            world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"Only here"})));
        }
        local = readFile(world->cacheFile());
        const QString csv = world->userDir() + "/export.csv";
        writeFile(csv, "name,url,username,password\nGitHub,https://github.com,me,pw\n");
        world->contentPicker.path = csv;
        world->vaultPicker.path = world->writeVault("Other.kdbx", {"Other"});
        // The returned reference is not kept. The tests use the controller member the call filled
        // in.
        screen();
        QObject::connect(controller.get(), &UnlockController::importSummaryReady, controller.get(),
                         [this] {
                             QMetaObject::invokeMethod(
                                 controller.get(), [this] { controller->importSummaryClosed(); },
                                 Qt::QueuedConnection);
                         });
    }
    // Starts the action that would replace the saved vault; it stops at the question.
    void adopt() {
        auto& c = *controller;
        switch (GetParam().mode) {
            case Mode::Unlock:
                c.useDifferentVault();
                await(c.lastAction());
                c.setPassword(kPassword);
                c.unlock();
                break;
            case Mode::Create:
            case Mode::Import:
                c.switchMode(GetParam().mode);
                // Only import needs the CSV picked before the passwords are set. Create goes
                // straight to the password pair.
                if (GetParam().mode == Mode::Import) {
                    c.pickImportFile();
                    await(c.lastAction());
                }
                c.setPassword("pw");
                c.setConfirm("pw");
                GetParam().mode == Mode::Create ? c.createVault() : c.importVault();
                break;
        }
        // Each mode stops at the question. The awaited action ends there, so the checks below see
        // the question open and the cache unchanged.
        await(c.lastAction());
        ASSERT_TRUE(c.pendingChoice());
        EXPECT_EQ(c.replaceRisk(), UnlockController::OnlyCopy);
        EXPECT_EQ(c.replaceTitle(), "Replace the saved vault?");
        EXPECT_TRUE(c.replaceMessage().contains("deletes it for good"));
        EXPECT_FALSE(c.busy());
        EXPECT_FALSE(unlocked());
        EXPECT_EQ(readFile(world->cacheFile()), local);
    }
    QByteArray local;
};

TEST_P(UnlockScreenOnlyCopyRows, KeepingTheSavedVaultChangesNothing) {
    adopt();
    // After keeping the saved vault both password fields are empty, the screen is back on Unlock
    // with its vault, and the saved vault still opens with kPassword.
    controller->keepSavedVault();
    // The other vault's password is not left in the saved vault's field.
    EXPECT_EQ(controller->password(), "");
    EXPECT_EQ(controller->confirm(), "");
    EXPECT_FALSE(controller->pendingChoice());
    EXPECT_TRUE(controller->hasVault());
    EXPECT_EQ(controller->mode(), Mode::Unlock);
    EXPECT_EQ(readFile(world->cacheFile()), local);
    unlockWith(*controller, kPassword);
    ASSERT_TRUE(unlocked()) << controller->error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"Only here"}));
}

TEST_P(UnlockScreenOnlyCopyRows, ExportFirstSavesTheOldVaultThenContinues) {
    adopt();
    const QString target = world->userDir() + "/kept.kdbx";
    // The save dialog's answer is set before exportThenContinue opens it.
    world->saveDialog.path = target;
    controller->exportThenContinue();
    await(controller->lastAction());
    ASSERT_TRUE(unlocked()) << controller->error().toStdString();
    // The export is the old vault, still under its own master password.
    EXPECT_EQ(readFile(target), local);
    EXPECT_EQ(titlesOf(readFile(target)), QStringList({"Only here"}));
    EXPECT_NE(readFile(world->cacheFile()), local);
    EXPECT_EQ(world->saveDialog.calls, 1);
}

TEST_P(UnlockScreenOnlyCopyRows, CancelledExportAsksAgainAndKeepsTheVault) {
    adopt();
    // A path of none is a cancel. The question stays open, nothing is busy, and the cache is kept.
    world->saveDialog.path.reset();
    controller->exportThenContinue();
    await(controller->lastAction());
    EXPECT_TRUE(controller->pendingChoice());
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(readFile(world->cacheFile()), local);
}

// The gone-linked-file variant is checked only with Create. The other three rows use a local copy
// with no link.
INSTANTIATE_TEST_SUITE_P(, UnlockScreenOnlyCopyRows,
                         ::testing::Values(OnlyCopyCase{"PickedFile", Mode::Unlock, false},
                                           OnlyCopyCase{"Create", Mode::Create, false},
                                           OnlyCopyCase{"Import", Mode::Import, false},
                                           OnlyCopyCase{"CreateLinkedFileGone", Mode::Create,
                                                        true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(UnlockScreen, ExportOverTessarnsOwnCopyIsRefusedAndNothingIsReplaced) {
    world->biometrics->available = false;
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"Only here"})));
    const QByteArray local = readFile(world->cacheFile());
    auto& c = screen();
    c.switchMode(Mode::Create);
    c.setPassword("pw");
    c.setConfirm("pw");
    c.createVault();
    await(c.lastAction());
    ASSERT_TRUE(c.pendingChoice());
    // Choosing the cache file itself as the export target is refused with an error. Nothing is
    // replaced and nothing unlocks.
    world->saveDialog.path = world->cacheFile();
    c.exportThenContinue();
    await(c.lastAction());
    EXPECT_EQ(c.error(),
              "Export failed: That file is Tessarn's own copy of the vault. Choose another file.");
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(readFile(world->cacheFile()), local);
}

// --- forgetting says what it deletes
// --------------------------------------------------------------

struct ForgetCase {
    // `linked` and `pending` set up the saved vault. `risk` and `says` are what askForget must
    // report: the risk, and a phrase its message must contain.
    const char* name;
    bool linked;
    bool pending;
    UnlockController::SavedVaultRisk risk;
    const char* says;
};

class UnlockScreenForget : public UnlockScreen, public ::testing::WithParamInterface<ForgetCase> {
protected:
    // `local` holds the cache bytes after setup, so the tests can check exports and unchanged
    // caches against it.
    void SetUp() override {
        UnlockScreen::SetUp();
        if (GetParam().linked) {
            linked = savedLinkedVault("Work.kdbx", {"A"});
        } else {
            world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})));
        }
        if (GetParam().pending) world->markPending();
        local = readFile(world->cacheFile());
    }
    void ask(UnlockController& c) {
        // Exactly one confirm request per askForget, with the row's risk and message.
        QSignalSpy asked(&c, &UnlockController::forgetConfirmRequested);
        c.askForget();
        await(c.lastAction());
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(c.forgetRisk(), GetParam().risk);
        EXPECT_TRUE(c.forgetMessage().contains(GetParam().says)) << c.forgetMessage().toStdString();
    }
    QString linked;
    QByteArray local;
};

TEST_P(UnlockScreenForget, SaysWhatIsDeletedAndCanExportFirst) {
    auto& c = screen();
    ask(c);
    const QString target = world->userDir() + "/kept.kdbx";
    world->saveDialog.path = target;
    // The export writes the old bytes to the target. The suggested name is the linked file's name,
    // or "tessarn.kdbx" without a link. Forgetting then deletes the cache but keeps a linked file.
    c.exportThenForget();
    await(c.lastAction());
    EXPECT_EQ(c.error(), "");
    EXPECT_EQ(readFile(target), local);
    EXPECT_EQ(world->suggestedFileName, GetParam().linked ? "Work.kdbx" : "tessarn.kdbx");
    EXPECT_FALSE(c.hasVault());
    EXPECT_FALSE(QFileInfo::exists(world->cacheFile()));
    if (GetParam().linked) {
        EXPECT_TRUE(QFileInfo::exists(linked));
    }
}

TEST_P(UnlockScreenForget, CancelledExportAsksAgainAndDeletesNothing) {
    auto& c = screen();
    ask(c);
    // This spy is created after the first request, so a size of 1 means the cancelled export asked
    // again once.
    QSignalSpy asked(&c, &UnlockController::forgetConfirmRequested);
    world->saveDialog.path.reset();
    c.exportThenForget();
    await(c.lastAction());
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(c.hasVault());
    EXPECT_EQ(readFile(world->cacheFile()), local);
}

// One row per risk: a linked file, no link (only copy), and a linked file with pending changes.
INSTANTIATE_TEST_SUITE_P(
    , UnlockScreenForget,
    ::testing::Values(ForgetCase{"LinkedFile", true, false, UnlockController::NoRisk,
                                 "is not touched"},
                      ForgetCase{"NoLinkedFile", false, false, UnlockController::OnlyCopy,
                                 "deletes the vault for good"},
                      ForgetCase{"PendingChanges", true, true, UnlockController::PendingChanges,
                                 "loses them for good"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- biometric unlock
// -----------------------------------------------------------------------------

class UnlockScreenBiometric : public UnlockScreen {
protected:
    // A saved vault plus a stored password and mode "legacy" in the keychain is what makes
    // biometric unlock available in these tests.
    void SetUp() override {
        UnlockScreen::SetUp();
        local = synctest::saveVault(synctest::makeVault({"Saved"}));
        world->saveLocalCopy(local);
        world->keychain->setItem(BiometricAuth::passwordKey, kPassword);
        world->keychain->setItem(BiometricAuth::modeKey, "legacy");
    }
    QByteArray local;
};

TEST_F(UnlockScreenBiometric, StartUpInstancePromptsWithoutATap) {
    // With autoBiometric the start-up prompts once with the unlock reason and opens the saved
    // vault without a tap.
    auto& c = screen(true);
    ASSERT_TRUE(waitUntil([&] { return unlocked(); })) << c.error().toStdString();
    EXPECT_EQ(world->biometrics->prompts, QStringList({BiometricAuth::unlockReason}));
    EXPECT_EQ(openTitles(), QStringList({"Saved"}));
}

TEST_F(UnlockScreenBiometric, AfterALockItWaitsForTheButton) {
    auto& c = screen(false);
    // spin(50) gives an automatic prompt time to appear. None does, the button is shown, and
    // pressing it unlocks.
    spin(50);
    EXPECT_TRUE(world->biometrics->prompts.isEmpty());
    EXPECT_TRUE(c.showBiometricButton());
    EXPECT_EQ(c.subtitle(), "Tap below to log in with fingerprint");
    c.unlockWithBiometric();
    await(c.lastAction());
    EXPECT_TRUE(unlocked()) << c.error().toStdString();
}

TEST_F(UnlockScreenBiometric, IsNeverUsedForAFileJustPicked) {
    auto& c = screen(false);
    world->vaultPicker.path = world->writeVault("Other.kdbx", {"Other"});
    // A just-picked file hides both biometric controls. unlockWithBiometric then does nothing: no
    // prompt appears, and the core stays locked.
    c.useDifferentVault();
    await(c.lastAction());
    EXPECT_FALSE(c.showBiometricButton());
    EXPECT_FALSE(c.showBackToBiometric());
    c.unlockWithBiometric();
    spin(20);
    EXPECT_TRUE(world->biometrics->prompts.isEmpty());
    EXPECT_FALSE(unlocked());
    EXPECT_FALSE(await(bridge::state()).unlocked);
}

TEST_F(UnlockScreenBiometric, CancelledPromptShowsThePasswordFormWithoutError) {
    // A refused prompt switches to the password form without an error. Biometrics stay enabled,
    // and a way back to them is offered.
    world->biometrics->userPasses = false;
    auto& c = screen(false);
    c.unlockWithBiometric();
    await(c.lastAction());
    EXPECT_TRUE(c.usePassword());
    EXPECT_TRUE(c.biometricEnabled());
    EXPECT_EQ(c.error(), "");
    EXPECT_FALSE(c.busy());
    EXPECT_TRUE(c.showBackToBiometric());
}

TEST_F(UnlockScreenBiometric, StoredPasswordGoneShowsTheResetText) {
    auto& c = screen(false);
    // The keys are removed after start-up, so the controller still counts biometrics as enabled.
    // The attempt then finds no password, turns biometrics off and shows the reset text.
    await(world->keychain->remove(BiometricAuth::passwordKey, StorageConfig::standard));
    await(world->keychain->remove(BiometricAuth::modeKey, StorageConfig::standard));
    c.unlockWithBiometric();
    await(c.lastAction());
    EXPECT_TRUE(c.usePassword());
    EXPECT_FALSE(c.biometricEnabled());
    EXPECT_FALSE(c.showBiometricButton());
    EXPECT_EQ(c.error(),
              "Biometric unlock was reset (the app was reinstalled). Enter your master password "
              "once to turn it back on.");
}

// --- the one-time offer -------------------------------------------------------------------------

struct OfferCase {
    // The row name and the answer given, plus whether the declined key and the password key are
    // expected in the keychain afterwards.
    const char* name;
    UnlockController::OfferAnswer answer;
    bool declinedStored;
    bool passwordStored;
};

class UnlockScreenOffer : public UnlockScreen, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(UnlockScreenOffer, AnswerIsRecorded) {
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})));
    auto& c = screen();
    c.setPassword(kPassword);
    c.unlock();
    // The password unlock raises the offer before emitting unlocked. Answering completes it.
    finish(c);
    ASSERT_EQ(offerSpy->size(), 1) << c.error().toStdString();
    EXPECT_FALSE(unlocked());
    answerOffer(GetParam().answer);
    EXPECT_TRUE(unlocked());
    EXPECT_EQ(hasKey(BiometricAuth::offerDeclinedKey), GetParam().declinedStored);
    EXPECT_EQ(hasKey(BiometricAuth::passwordKey), GetParam().passwordStored);
    if (GetParam().passwordStored) {
        EXPECT_EQ(stored(BiometricAuth::passwordKey), kPassword);
    }

    // "Not now" ends the offer for good; a dismissed dialog asks again next time.
    await(bridge::lockVault());
    // screen() replaces the controller and its spies, so offerSpy counts only the second screen's
    // offers.
    auto& again = screen();
    again.setPassword(kPassword);
    again.unlock();
    finish(again);
    const bool askedAgain = GetParam().answer == UnlockController::OfferDismissed;
    EXPECT_EQ(offerSpy->size(), askedAgain ? 1 : 0);
    // Answered with "not now" so the second unlock completes.
    if (askedAgain) answerOffer(UnlockController::OfferNotNow);
    EXPECT_TRUE(unlocked());
}

INSTANTIATE_TEST_SUITE_P(
    , UnlockScreenOffer,
    ::testing::Values(OfferCase{"NotNow", UnlockController::OfferNotNow, true, false},
                      OfferCase{"Enable", UnlockController::OfferEnable, false, true},
                      OfferCase{"Dismissed", UnlockController::OfferDismissed, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// --- create and import
// ----------------------------------------------------------------------------

TEST_F(UnlockScreen, CreateChecksThePasswordPairFirst) {
    auto& c = screen();
    // An empty password, then a pair differing only in case, are both refused at once, and no
    // cache file is written.
    c.switchMode(Mode::Create);
    EXPECT_EQ(c.title(), "Create new vault");
    c.createVault();
    EXPECT_EQ(c.error(), "Enter a master password");
    c.setPassword("a");
    c.setConfirm("A");
    c.createVault();
    EXPECT_EQ(c.error(), "Passwords don't match");
    EXPECT_FALSE(QFileInfo::exists(world->cacheFile()));
}

TEST_F(UnlockScreen, CreateWithoutNameMakesMyVaultAndForgetsTheOldLink) {
    world->biometrics->available = false;
    const QString linked = savedLinkedVault("Old.kdbx", {"Old"});
    auto& c = screen();
    c.switchMode(Mode::Create);
    // A name of only spaces falls back to "My vault". Creating drops the old link's bookmark and
    // source, writes no ancestor, and leaves the old linked file's bytes alone.
    c.setVaultNameText("   ");
    c.setPassword("new secret");
    c.setConfirm("new secret");
    c.createVault();
    await(c.lastAction());
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(await(bridge::state()).name, std::optional<QString>("My vault"));
    EXPECT_EQ(await(bridge::state()).entryCount, 0u);
    EXPECT_TRUE(QFileInfo::exists(world->cacheFile()));
    EXPECT_FALSE(QFileInfo::exists(world->ancestorFile()));
    EXPECT_FALSE(hasKey(VaultBookmark::pathKey));
    EXPECT_FALSE(hasKey(RemoteRegistry::sourceKey));
    EXPECT_EQ(readFile(linked), readFile(world->userDir() + "/Old.kdbx"));  // untouched
}

TEST_F(UnlockScreen, ImportNeedsAFileAndRenamesTheDefaultName) {
    world->biometrics->available = false;
    const QString csv = world->userDir() + "/export.csv";
    writeFile(csv, "name,url,username,password\nGitHub,https://github.com,me,pw\nMail,,me,pw2\n");
    auto& c = screen();
    c.switchMode(Mode::Import);
    c.setPassword("pw");
    c.setConfirm("pw");
    // importVault without a file is refused at once. Picking export.csv then fills in the file
    // name and proposes its base name, "export", as the vault name.
    c.importVault();
    EXPECT_EQ(c.error(), "choose an export file first");

    world->contentPicker.path = csv;
    c.pickImportFile();
    await(c.lastAction());
    EXPECT_EQ(c.importFileName(), "export.csv");
    EXPECT_EQ(c.vaultNameText(), "export");

    QSignalSpy summary(&c, &UnlockController::importSummaryReady);
    c.importVault();
    // Waits for either the summary or the end of the action, so a failure shows up as the error
    // text rather than as a timeout.
    ASSERT_TRUE(waitUntil([&] { return !summary.isEmpty() || c.lastAction().isFinished(); }));
    ASSERT_EQ(summary.size(), 1) << c.error().toStdString();
    const QVariantMap shown = summary.first().at(0).toMap();
    EXPECT_EQ(shown.value("format").toString(), "csv");
    EXPECT_EQ(shown.value("entries").toInt(), 2);
    // Both rows carry a password, so withPassword is 2. The vault stays locked until the summary
    // is closed.
    EXPECT_EQ(shown.value("withPassword").toInt(), 2);
    EXPECT_FALSE(unlocked());  // waits for the summary to close
    c.importSummaryClosed();
    await(c.lastAction());
    ASSERT_TRUE(unlocked());
    EXPECT_EQ(await(bridge::state()).name, std::optional<QString>("export"));
    EXPECT_EQ(openTitles(), QStringList({"GitHub", "Mail"}));
}

TEST_F(UnlockScreen, ImportWithoutNameIsImported) {
    world->biometrics->available = false;
    // The upper-case .JSON extension is still detected, and the proposed name is "bw". Clearing
    // the name gives the vault the name "Imported".
    const QString json = world->userDir() + "/bw.JSON";
    writeFile(json, R"({"folders":[],"items":[{"type":1,"name":"Site",
        "login":{"username":"u","password":"p","uris":[{"uri":"https://site.example"}]}}]})");
    auto& c = screen();
    chooseExport(c, json);
    EXPECT_EQ(c.vaultNameText(), "bw");
    c.setVaultNameText("");
    c.setPassword("pw");
    c.setConfirm("pw");
    QSignalSpy summary(&c, &UnlockController::importSummaryReady);
    c.importVault();
    ASSERT_TRUE(waitUntil([&] { return !summary.isEmpty() || c.lastAction().isFinished(); }));
    ASSERT_EQ(summary.size(), 1) << c.error().toStdString();
    EXPECT_EQ(summary.first().at(0).toMap().value("format").toString(), "bitwarden");
    c.importSummaryClosed();
    await(c.lastAction());
    EXPECT_EQ(await(bridge::state()).name, std::optional<QString>("Imported"));
}

TEST_F(UnlockScreen, MalformedExportLosesNothing) {
    const QString linked = world->writeVault("Keep.kdbx", {"Keep"});
    const QByteArray saved = readFile(linked);
    world->saveLocalCopy(saved);
    world->linkFile(linked);
    const QString bad = world->userDir() + "/broken.csv";
    // Columns the importer does not recognise make it refuse with the supported-formats message.
    // The linked vault's cache is left as it was.
    writeFile(bad, "just,some,columns\n1,2,3\n");
    auto& c = screen();
    chooseExport(c, bad);
    importWithPassword(c);
    await(c.lastAction());
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(c.error(),
              "Tessarn cannot import this kind of file. Choose a Bitwarden (.json), CSV or KeePass "
              "XML export.");
    EXPECT_EQ(readFile(world->cacheFile()), saved);
    EXPECT_FALSE(c.busy());
}

// --- every failing action leaves the screen usable
// ------------------------------------------------

TEST_F(UnlockScreen, FailingPickersClearBusyAndSayWhy) {
    auto& c = screen();
    // A failing picker shows "could not read the selected file:" followed by the platform message,
    // and clears busy. The import picker also leaves no file name behind.
    world->vaultPicker.error = QStringLiteral("portal went away");
    c.pickFile();
    await(c.lastAction());
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.error(), "could not read the selected file: portal went away");

    c.switchMode(Mode::Import);
    world->contentPicker.error = QStringLiteral("portal went away");
    c.pickImportFile();
    await(c.lastAction());
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.error(), "could not read the selected file: portal went away");
    EXPECT_EQ(c.importFileName(), "");
}

TEST_F(UnlockScreen, UnreadableExportFileClearsBusy) {
    auto& c = screen();
    // The path does not exist, so the picker yields empty contents, which count as nothing chosen.
    chooseExport(c, world->userDir() + "/gone.csv");  // read as empty: nothing chosen
    EXPECT_FALSE(c.busy());
    EXPECT_EQ(c.importFileName(), "");
}

// --- forgetting and reconnecting
// ------------------------------------------------------------------

TEST_F(UnlockScreen, ForgetWipesTheSavedVaultButNotTheUsersFile) {
    const QString linked = world->writeVault("Work.kdbx", {"A"});
    world->saveLocalCopy(readFile(linked));
    // Forgetting removes the cache, the ancestor, the pending mark and every keychain item. It
    // also clears the typed password and biometrics, but the linked file is kept.
    world->markPending();
    world->linkFile(linked);
    world->keychain->setItem(BiometricAuth::passwordKey, kPassword);
    world->keychain->setItem(BiometricAuth::modeKey, "legacy");
    auto& c = screen();
    c.setPassword("typed");
    c.forgetVault();
    await(c.lastAction());
    EXPECT_EQ(c.error(), "");
    EXPECT_FALSE(c.hasVault());
    EXPECT_FALSE(c.biometricEnabled());
    EXPECT_EQ(c.password(), "");
    EXPECT_FALSE(QFileInfo::exists(world->cacheFile()));
    EXPECT_FALSE(QFileInfo::exists(world->ancestorFile()));
    EXPECT_FALSE(QFileInfo::exists(world->pendingFile()));
    EXPECT_TRUE(world->keychain->items().isEmpty())
        << world->keychain->items().keys().join(",").toStdString();
    EXPECT_TRUE(QFileInfo::exists(linked));
}

// Forget reports no error and ends with no vault and not busy even when a local file cannot be
// deleted.
TEST_F(UnlockScreen, ForgetSucceedsWhenTheLocalFilesCannotBeDeleted) {
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})), false);
    // An ancestor that cannot be removed as a file.
    QDir(world->supportDir()).mkpath("tessarn_ancestor.kdbx/inside");
    auto& c = screen();
    c.forgetVault();
    await(c.lastAction());
    EXPECT_EQ(c.error(), "");
    EXPECT_FALSE(c.hasVault());
    EXPECT_FALSE(c.busy());
}

TEST_F(UnlockScreen, ReconnectSaysOneDriveIsNotConfigured) {
    auto& c = screen();
    // Without configuration, reconnecting the cloud drive fails with this error and clears busy.
    // The connect flow itself returns false.
    c.reconnectOneDrive();
    await(c.lastAction());
    EXPECT_EQ(c.error(), "OneDrive is not configured");
    EXPECT_FALSE(c.busy());
    EXPECT_FALSE(await(connectOneDriveVaultFlow()));
}

TEST_F(UnlockScreen, OneDriveSourceWithoutSessionAsksToReconnect) {
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})));
    // A source of that kind in the keychain, with no session, makes the screen ask to reconnect
    // and label the source.
    world->keychain->setItem(RemoteRegistry::sourceKey, R"({"kind":"oneDrive"})");
    auto& c = screen();
    EXPECT_TRUE(c.needsReconnect());
    EXPECT_EQ(c.sourceLabel(), "OneDrive");
}

// --- key files ------------------------------------------------------------------------------

// A KeePass 2.x XML key file, version 2.0.
const QByteArray kKeyFile =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>2.0</Version></Meta>"
    "<Key><Data Hash=\"630DCD29\">00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 "
    "18191A1B 1C1D1E1F</Data></Key></KeyFile>\n";

class UnlockWithKeyFile : public UnlockScreen {
protected:
    // The saved vault's local copy under the password (none: key file only) and kKeyFile, which
    // lies in the user's folder; its path.
    QString savedVaultNeedingKeyFile(const std::optional<QString>& password) {
        world->biometrics->available = false;
        // The local copy needs the key file, and the password when one is given. It is saved
        // without an ancestor, and the key file is written as vault.keyx in the user's folder.
        world->saveLocalCopy(
            synctest::saveVaultWithKeyFile(synctest::makeVault({"Keyed"}), password, kKeyFile),
            false);
        const QString keyPath = world->userDir() + "/vault.keyx";
        writeFile(keyPath, kKeyFile);
        return keyPath;
    }
    // The path the key-file memory holds for the saved vault, or none.
    std::optional<QString> rememberedForSaved() const {
        return world->services.get()->keyFiles().remembered(KeyFileMemory::savedVault);
    }
    void chooseKeyFile(UnlockController& c, const QString& path) {
        // Key files come through the content picker, so its script is set before the call.
        world->contentPicker.path = path;
        c.chooseKeyFile();
        await(c.lastAction());
    }
};

TEST_F(UnlockWithKeyFile, OpensWithPasswordAndKeyFileAndRemembersOnlyThePath) {
    const QString keyPath = savedVaultNeedingKeyFile(kPassword);
    auto& c = screen();
    EXPECT_FALSE(c.hasKeyFile());
    unlockWith(c, kPassword);
    EXPECT_EQ(c.error(), kWrongPasswordText);  // no key file chosen: the password is suspect
    // A failed unlock remembers nothing.
    EXPECT_FALSE(rememberedForSaved());

    chooseKeyFile(c, keyPath);
    EXPECT_TRUE(c.hasKeyFile());
    EXPECT_EQ(c.keyFileName(), "vault.keyx");
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(openTitles(), QStringList({"Keyed"}));
    // Only the key file's path is remembered, not its contents.
    EXPECT_EQ(rememberedForSaved(), keyPath);
    // The session saves under the same master key.
    const QByteArray saved = await(bridge::saveVault());
    // The bytes the session saves need the key file as well as the password.
    EXPECT_TRUE(synctest::opensWith(saved, kPassword, kKeyFile));
    EXPECT_FALSE(synctest::opensWith(saved, kPassword, std::nullopt));

    // The next start preselects it; clearing it goes back to the password alone.
    await(bridge::lockVault());
    auto& again = screen();
    EXPECT_EQ(again.keyFileName(), "vault.keyx");
    // The new screen preselects the remembered key file. Clearing it makes the password alone fail
    // with the wrong-password text, and choosing it again unlocks.
    again.clearKeyFile();
    EXPECT_FALSE(again.hasKeyFile());
    unlockWith(again, kPassword);
    EXPECT_EQ(again.error(), kWrongPasswordText);
    chooseKeyFile(again, keyPath);
    unlockWith(again, kPassword);
    EXPECT_TRUE(unlocked()) << again.error().toStdString();
}

TEST_F(UnlockWithKeyFile, AKeyFileAloneUnlocksWithAnEmptyPasswordField) {
    const QString keyPath = savedVaultNeedingKeyFile(std::nullopt);
    auto& c = screen();
    // For a vault that needs only the key file, canUnlock turns true once a key file is chosen,
    // even with an empty password field.
    EXPECT_FALSE(c.canUnlock());
    chooseKeyFile(c, keyPath);
    EXPECT_TRUE(c.canUnlock());
    unlockWith(c, QString());
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_TRUE(synctest::opensWith(await(bridge::saveVault()), std::nullopt, kKeyFile));
}

TEST_F(UnlockWithKeyFile, WrongMissingAndDamagedKeyFilesSaySoInASentence) {
    const QString keyPath = savedVaultNeedingKeyFile(kPassword);
    const QString other = world->userDir() + "/other.key";
    // One file is 32 bytes of 'x', and another is a copy of the key file with part of its key data
    // changed, so its check value no longer matches.
    writeFile(other, QByteArray(32, 'x'));
    const QString damaged = world->userDir() + "/damaged.keyx";
    writeFile(damaged, QByteArray(kKeyFile).replace("00010203", "10010203"));
    auto& c = screen();
    struct Row {
        const char* name;
        QString keyFile;
        bool deleteFirst;
        QString expected;
    };
    const Row rows[] = {
        {"wrong key file", other, false,
         "The master password and the key file “other.key” do not open this vault. Check both "
         "and try again."},
        {"damaged key file", damaged, false,
         "“damaged.keyx” is a damaged key file: its check value does not match its key. Choose "
         "another copy of it."},
        {"missing key file", keyPath, true,
         "The key file “vault.keyx” is missing. Choose it again, or the file that replaced it."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chooseKeyFile(c, row.keyFile);
        // A remembered key file is read at unlock; one deleted since then is missing.
        c.setPassword(kPassword);
        // The missing-file row remembers the path and starts a fresh screen, which preselects it,
        // then deletes the file. The key file is read only at unlock, so the failure appears
        // there.
        if (row.deleteFirst) {
            world->services.get()->keyFiles().remember(KeyFileMemory::savedVault, row.keyFile);
            auto& fresh = screen();
            QFile::remove(row.keyFile);
            unlockWith(fresh, kPassword);
            EXPECT_EQ(fresh.error(), row.expected);
            EXPECT_FALSE(fresh.busy());
            continue;
        }
        unlockWith(c, kPassword);
        EXPECT_EQ(c.error(), row.expected);
        EXPECT_FALSE(unlocked());
        EXPECT_FALSE(c.busy());
    }
    // None of the three rows unlocked the core.
    EXPECT_FALSE(await(bridge::state()).unlocked);
}

TEST_F(UnlockWithKeyFile, APickedFileTakesTheKeyFileRememberedForIt) {
    world->biometrics->available = false;
    const QString vaultPath = world->userDir() + "/Shared.kdbx";
    writeFile(vaultPath,
              synctest::saveVaultWithKeyFile(synctest::makeVault({"Shared"}), kPassword, kKeyFile));
    const QString keyPath = world->userDir() + "/shared.keyx";
    writeFile(keyPath, kKeyFile);
    // The key file is remembered under the picked vault's path. Picking that vault preselects it,
    // and after the unlock it is also remembered for the saved vault.
    world->services.get()->keyFiles().remember(vaultPath, keyPath);
    auto& c = screen();
    world->vaultPicker.path = vaultPath;
    c.pickFile();
    await(c.lastAction());
    EXPECT_EQ(c.keyFileName(), "shared.keyx");
    unlockWith(c, kPassword);
    ASSERT_TRUE(unlocked()) << c.error().toStdString();
    EXPECT_EQ(rememberedForSaved(), keyPath);
}

// --- Spanish
// --------------------------------------------------------------------------------------

class UnlockScreenSpanish : public UnlockScreen {
protected:
    // Builds the world with the Spanish localization in the fixture's SetUp.
    bool spanish() const override { return true; }
};

TEST_F(UnlockScreenSpanish, TextsAreSpanish) {
    world->biometrics->available = false;
    auto& c = screen();
    // The default name, the errors, and the name derived from Export.CSV are all Spanish. The
    // extension is stripped regardless of its case.
    EXPECT_EQ(c.vaultNameText(), "Mi bóveda");
    c.unlock();
    EXPECT_EQ(c.error(), "elige primero un archivo .kdbx");
    c.switchMode(Mode::Import);
    c.setPassword("x");
    c.setConfirm("x");
    c.importVault();
    EXPECT_EQ(c.error(), "elige primero un archivo de exportación");
    const QString csv = world->userDir() + "/Export.CSV";
    writeFile(csv, "name,username,password\nA,b,c\n");
    world->contentPicker.path = csv;
    c.pickImportFile();
    await(c.lastAction());
    EXPECT_EQ(c.vaultNameText(), "Export");
    c.reconnectOneDrive();
    await(c.lastAction());
    EXPECT_EQ(c.error(), "OneDrive no está configurado");
}

TEST_F(UnlockScreenSpanish, SavedVaultAndSubtitle) {
    world->saveLocalCopy(synctest::saveVault(synctest::makeVault({"A"})));
    world->biometrics->available = false;
    auto& c = screen();
    // The fallback name of a saved vault with no source appears in both the name and the subtitle.
    EXPECT_EQ(c.vaultName(), "Bóveda guardada");
    EXPECT_EQ(c.subtitle(), "Desbloquear “Bóveda guardada”");
}

}  // namespace tessarn::app::unlocktest
