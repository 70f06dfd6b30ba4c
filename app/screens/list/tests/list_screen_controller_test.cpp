// The list screen's controller against the real core, temporary folders, a linked vault file
// on disk and a fake clock.
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>

#include "l10n/app_localizations.h"
#include "list_test_support.h"
#include "platform/otpauth_link.h"
#include "services/async.h"
#include "services/entry_draft_cache.h"
#include "services/secure_clipboard.h"

namespace tessarn::app::listtest {
namespace {

class ListScreenController_ : public ListScreenFixture {
protected:
    // A linked vault file whose read hangs until the test lets it go, with a pull waiting on it
    // (`m_pulling`), so that everything queued after it waits too.
    std::shared_ptr<ScriptedRemote> linkedWithAPullUnderway() {
        openWith({"Mail"}, true);
        auto remote = std::make_shared<ScriptedRemote>(linkedPath());
        VaultPersistence::Parts parts = VaultPersistence::defaultParts();
        parts.registry.active = [remote] {
            return readyFuture(std::shared_ptr<RemoteSource>(remote));
        };
        useEngine(std::move(parts));
        remote->holdReads = true;
        m_pulling = m_engine->pullMerge();
        EXPECT_TRUE(waitUntil([&] { return remote->readHeld(); }));
        return remote;
    }

    QFuture<std::optional<MergeSummary>> m_pulling;
};

// The screens report to their services' navigation and toast; the root listens to the QML
// singletons. Both must be one object, or an unlock never leaves the unlock screen and a lock
// never shows it.
TEST(ListScreenNavigation, QmlSingletonIsTheSharedObject) {
    ensureApp();
    TestServices services;
    QQmlEngine engine;
    services.provideTo(engine);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(
        "import QtQml\nimport Tessarn.Core\nQtObject { property var nav: Navigation; "
        "property var toast: PillToast; property var services: AppServices }",
        QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("nav").value<QObject*>(), &services.navigation());
    EXPECT_EQ(object->property("toast").value<QObject*>(), &services.toasts());
    EXPECT_EQ(object->property("services").value<QObject*>(), services.get());
}

TEST_F(ListScreenController_, StartShowsTheCoreRowsAndTheHeader) {
    openWith({"Mail", "Bank", "Forum"});
    auto& c = started();
    EXPECT_EQ(titles(), (QStringList{"Bank", "Forum", "Mail"}));  // the core orders them
    EXPECT_EQ(c.headerSubtitle(), "Work · 3 entries");
    EXPECT_EQ(c.emptyText(), "No entries yet");
    EXPECT_FALSE(c.pendingPush());
    EXPECT_FALSE(c.sourceMissing());
    EXPECT_TRUE(toasts.isEmpty());
}

TEST_F(ListScreenController_, SearchAsksTheCoreForEveryChange) {
    openWith({"Mail", "Bank", "Forum"});
    auto& c = started();
    c.setQuery(QStringLiteral("ban"));
    ASSERT_TRUE(waitUntil([&] { return titles() == QStringList{"Bank"}; }));
    c.setQuery(QStringLiteral("zzz"));
    ASSERT_TRUE(waitUntil([&] { return titles().isEmpty(); }));
    EXPECT_EQ(c.emptyText(), "No entries match");
    c.setQuery(QString());
    ASSERT_TRUE(waitUntil([&] { return titles().size() == 3; }));
}

// Replies of the core can arrive out of order; the rows always belong to the latest query.
TEST_F(ListScreenController_, AnOlderSearchReplyNeverReplacesANewerOne) {
    openWith({"Mail", "Bank", "Forum"});
    std::vector<std::shared_ptr<QPromise<QList<EntrySummary>>>> held;
    QStringList asked;
    bool hold = false;
    ListScreenController::Services services;
    services.listEntries = [&](const std::optional<QString>& query) {
        asked << query.value_or(QStringLiteral("<all>"));
        if (!hold) return bridge::listEntries(query);
        auto promise = std::make_shared<QPromise<QList<EntrySummary>>>();
        promise->start();
        held.push_back(promise);
        // The real answer, handed over only when the test lets it go.
        bridge::listEntries(query).then(
            [promise](const QList<EntrySummary>& rows) { promise->addResult(rows); });
        return promise->future();
    };
    auto& c = started(std::move(services));
    hold = true;
    c.setQuery(QStringLiteral("mai"));
    c.setQuery(QStringLiteral("ban"));
    ASSERT_TRUE(waitUntil([&] {
        return held.size() == 2 && held[0]->future().resultCount() == 1 &&
               held[1]->future().resultCount() == 1;
    }));
    held[1]->finish();  // the newer query answers first
    ASSERT_TRUE(waitUntil([&] { return titles() == QStringList{"Bank"}; }));
    held[0]->finish();  // then the older one
    spin(100);
    EXPECT_EQ(titles(), QStringList{"Bank"});
    EXPECT_EQ(asked.mid(1), (QStringList{"mai", "ban"}));
}

// Free heap goes back once the rows have settled: one release for a whole list, and one for a
// search typed key by key, after its last reply.
TEST_F(ListScreenController_, FreeHeapIsReleasedOnceTheRowsSettle) {
    openWith({"Mail", "Bank", "Forum"});
    int releases = 0;
    ListScreenController::Services services;
    services.releaseFreeHeap = [&] { ++releases; };
    auto& c = started(std::move(services));
    EXPECT_EQ(releases, 0);
    advance(IdleHeapRelease::idleDelay);
    EXPECT_EQ(releases, 1);

    c.setQuery(QStringLiteral("ban"));
    ASSERT_TRUE(waitUntil([&] { return titles() == QStringList{"Bank"}; }));
    advance(IdleHeapRelease::idleDelay - 100ms);
    c.setQuery(QStringLiteral("fo"));
    ASSERT_TRUE(waitUntil([&] { return titles() == QStringList{"Forum"}; }));
    advance(IdleHeapRelease::idleDelay - 100ms);
    EXPECT_EQ(releases, 1);  // each new reply restarted the wait
    advance(100ms);
    EXPECT_EQ(releases, 2);
    advance(IdleHeapRelease::idleDelay);
    EXPECT_EQ(releases, 2);  // nothing new, nothing more
}

TEST_F(ListScreenController_, IdleDeadlineCountsDownAndLocksWithinTenSeconds) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    started();
    AutoLock& c = autoLock();
    EXPECT_EQ(c.label(), "15m to auto-lock");
    advance(14min + 50s);
    EXPECT_EQ(c.label(), "10s to auto-lock");
    advance(10s);
    EXPECT_EQ(c.label(), "0s to auto-lock");
    EXPECT_EQ(locked.count(), 0);
    advance(5s);
    EXPECT_EQ(c.label(), "locking…");
    advance(5s);  // the next 10-second check
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
    EXPECT_TRUE(c.locked());
    EXPECT_FALSE(await(bridge::state()).unlocked);
}

// Nothing of the vault waits readable in the UI's memory for the next unlock: the drafts are
// sealed (only the same vault under the same password opens them), a copied secret goes.
TEST_F(ListScreenController_, ALockSealsTheDraftsAndDropsACopiedSecret) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    started();
    AutoLock& c = autoLock();
    const EntryDraft draft{"Bank",     "bob",    "typed secret", "https://bank.example",
                           "JBSWY3DP", "a note", false};
    m_services->drafts().stash(EntryDraftCache::newEntryKey, draft);
    await(m_services->get()->clipboard().copySensitive("copied secret"));
    ASSERT_TRUE(m_services->get()->clipboard().isWaiting());
    await(c.runLock());
    EXPECT_EQ(locked.count(), 1);
    EntryDraftCache& drafts = m_services->drafts();
    EXPECT_FALSE(drafts.draft(EntryDraftCache::newEntryKey));
    ASSERT_TRUE(drafts.sealed());
    for (const QByteArray& text : {QByteArray("typed secret"), QByteArray("a note")}) {
        EXPECT_FALSE(drafts.sealedBytes().contains(text));
        EXPECT_FALSE(drafts.sealedBytes().contains(QByteArray::fromRawData(
            reinterpret_cast<const char*>(QString(text).utf16()), text.size() * 2)));
    }
    // A draft the editor stashes late (it hears the window hide after the lock began) is not
    // kept readable.
    drafts.stash("late", {.notes = "late note"});
    EXPECT_FALSE(drafts.draft("late"));
    EXPECT_FALSE(m_services->get()->clipboard().isWaiting());
    EXPECT_NE(SecureClipboard::systemRead().value_or(QString()), "copied secret");

    // A wrong password opens nothing and leaves the drafts sealed; the right one restores them.
    EXPECT_ANY_THROW(await(m_services->session().unlockSaved("Work.kdbx", "not it")));
    EXPECT_TRUE(drafts.sealed());
    await(m_services->session().unlockSaved("Work.kdbx", kPassword));
    EXPECT_FALSE(drafts.sealed());
    EXPECT_EQ(drafts.draft(EntryDraftCache::newEntryKey), draft);
}

// Sealed drafts that the opened vault cannot open (another vault, another password) are dropped.
TEST_F(ListScreenController_, DraftsSealedForAnotherVaultAreDropped) {
    openWith({"Mail"});
    started();
    m_services->drafts().stash(EntryDraftCache::newEntryKey, {.title = "elsewhere"});
    await(autoLock().runLock());
    ASSERT_TRUE(m_services->drafts().sealed());
    // The local copy now holds another vault under the same password.
    await(store().writeCache(saveVault(makeVault({"Other"}))));
    await(m_services->session().unlockSaved("Work.kdbx", kPassword));
    EXPECT_FALSE(m_services->drafts().sealed());
    EXPECT_FALSE(m_services->drafts().draft(EntryDraftCache::newEntryKey));
}

TEST_F(ListScreenController_, PressesInTheBodyMoveTheDeadline) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    started();
    AutoLock& c = autoLock();
    advance(14min);
    c.noteActivity();
    EXPECT_EQ(c.label(), "15m to auto-lock");
    advance(14min);
    spin(50);
    EXPECT_EQ(locked.count(), 0);
    EXPECT_TRUE(await(bridge::state()).unlocked);
    advance(2min);
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
}

TEST_F(ListScreenController_, HidingLocksAtOnceButNotBeforeTheFirstRefreshNorOnFocusLoss) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    auto& list = controller();
    AutoLock& c = autoLock();
    // Nothing shown yet: a hidden application before the list comes up does not lock.
    c.handleLifecycle(LifecycleState::hidden);
    c.start();
    list.start();
    ASSERT_TRUE(waitUntil([&] { return !list.loading(); }));
    spin(50);
    EXPECT_EQ(locked.count(), 0);
    c.handleLifecycle(LifecycleState::inactive);
    spin(50);
    EXPECT_EQ(locked.count(), 0);
    EXPECT_TRUE(await(bridge::state()).unlocked);

    c.handleLifecycle(LifecycleState::hidden);
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
    EXPECT_FALSE(await(bridge::state()).unlocked);
    // Once only, whatever else arrives.
    c.handleLifecycle(LifecycleState::paused);
    c.handleLifecycle(LifecycleState::resumed);
    spin(50);
    EXPECT_EQ(locked.count(), 1);
}

// A lock never waits for the linked file (here a pull hangs reading it), yet a save accepted
// before it (queued behind that pull) reaches the local copy, marked pending.
TEST_F(ListScreenController_, LockKeepsAcceptedSavesWithoutWaitingForTheLinkedFile) {
    auto remote = linkedWithAPullUnderway();
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    started();
    AutoLock& c = autoLock();
    EntryInput input;
    input.title = QStringLiteral("Saved before lock");
    input.password = QStringLiteral("s3cret");
    await(bridge::addEntry(input));
    const auto saving = m_engine->persist();

    c.lock();
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
    EXPECT_FALSE(await(bridge::state()).unlocked);
    EXPECT_TRUE(titlesOf(readFile(store().cacheFile())).contains("Saved before lock"));
    EXPECT_TRUE(exists(store().pendingPushFile()));
    remote->release();
    EXPECT_NE(failureOf(m_pulling), nullptr);  // fenced: the pull of a locked vault merges nothing
    await(m_engine->whenIdle());
    EXPECT_TRUE(titlesOf(readFile(store().cacheFile())).contains("Saved before lock"));
}

TEST_F(ListScreenController_, ALockThatFailsStillLeavesTheVaultScreen) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    AutoLock::Services services;
    services.lockVault = [] {
        return failedFuture<void>(std::make_exception_ptr(
            ServiceError::coreFault(QStringLiteral("worker pool is gone"))));
    };
    started({}, std::move(services));
    AutoLock& c = autoLock();
    c.lock();
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 1; }));
    EXPECT_TRUE(c.locked());
    c.lock();
    spin(50);
    EXPECT_EQ(locked.count(), 1);
}

// The root keeps one auto-lock for every session: a lock ends its count-down, the unlock screen
// has nothing to lock, and the next unlock starts it afresh.
TEST_F(ListScreenController_, TheRootsAutoLockStartsAfreshWithEveryUnlock) {
    openWith({"Mail"});
    QSignalSpy locked(&m_services->navigation(), &Navigation::locked);
    started();
    AutoLock& lock = autoLock();
    advance(10min);
    await(lock.runLock());
    ASSERT_EQ(locked.count(), 1);

    // The unlock screen: neither hiding nor the idle limit locks anything.
    lock.handleLifecycle(LifecycleState::hidden);
    advance(20min);
    EXPECT_EQ(locked.count(), 1);

    openWith({"Mail"});
    lock.start();
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.label(), "15m to auto-lock");
    advance(14min);
    spin(50);
    EXPECT_EQ(locked.count(), 1);
    advance(2min);
    ASSERT_TRUE(waitUntil([&] { return locked.count() == 2; }));
    EXPECT_FALSE(await(bridge::state()).unlocked);
}

TEST_F(ListScreenController_, SilentPullWaitsThreeSecondsAndToastsOnlyChanges) {
    const QByteArray bytes = openWith({"Mail"}, true);
    auto& c = started();
    // Another device added an entry to the linked file.
    writeFile(linkedPath(), changed(bytes, [](core::Vault& v) { addEntry(v, "From laptop"); }));
    waitForSilentPullTimer();
    advance(2900ms);
    EXPECT_EQ(titles(), QStringList{"Mail"});
    EXPECT_FALSE(c.syncing());
    advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return titles().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !c.syncing(); }));
    EXPECT_EQ(toasts, QStringList{"Merged: 1 added"});
    EXPECT_EQ(c.headerSubtitle(), "Work · 2 entries");

    // The user's pull with nothing new says so.
    toasts.clear();
    toastKinds.clear();
    await(c.runPull());
    EXPECT_EQ(toasts, QStringList{"Already in sync"});
    EXPECT_FALSE(c.syncing());
}

TEST_F(ListScreenController_, SilentPullWithNothingNewToastsNothing) {
    openWith({"Mail"}, true);
    auto& c = started();
    waitForSilentPullTimer();
    advance(3s);
    ASSERT_TRUE(waitUntil([&] { return !c.syncing(); }));
    spin(100);
    EXPECT_TRUE(toasts.isEmpty()) << toasts.join(" | ").toStdString();
}

// The linked file moved away or replaced by something that is not a file: the silent pull
// raises the missing-file banner without a toast, the user's pull toasts as well, and
// re-linking a file takes the banner down.
TEST_F(ListScreenController_, MissingLinkedFileShowsTheBannerUntilRelinked) {
    for (const char* how : {"deleted", "directory"}) {
        SCOPED_TRACE(how);
        const QByteArray bytes = openWith({"Mail"}, true);
        QFile::remove(linkedPath());
        if (QByteArray(how) == "directory") QDir().mkpath(linkedPath());
        auto& c = started();
        waitForSilentPullTimer();
        advance(3s);
        ASSERT_TRUE(waitUntil([&] { return c.sourceMissing(); }));
        EXPECT_EQ(c.missingBannerText(), "Vault file is missing or was moved");
        EXPECT_TRUE(toasts.isEmpty()) << toasts.join(" | ").toStdString();
        ASSERT_TRUE(waitUntil([&] { return !c.syncing(); }));

        await(c.runPull());
        EXPECT_EQ(toasts.value(0), "Vault file is missing — re-link it from the banner");
        EXPECT_EQ(toastKinds.value(0), ToastKind::failure);
        EXPECT_FALSE(c.syncing());

        // "Choose file": the user picks the file at its new place.
        QDir(linkedPath()).removeRecursively();
        const QString moved = m_dir.path() + QStringLiteral("/moved.kdbx");
        writeFile(moved, bytes);
        m_services->get()->dialogs().vaultFile = [moved] {
            return readyFuture(std::optional<QString>(moved));
        };
        toasts.clear();
        toastKinds.clear();
        await(c.runChooseFile());
        EXPECT_FALSE(c.sourceMissing());
        EXPECT_FALSE(c.relinking());
        EXPECT_EQ(toasts.value(toasts.size() - 1), "Vault re-linked to \"moved.kdbx\"");
        EXPECT_EQ(toastKinds.value(toastKinds.size() - 1), ToastKind::success);
        m_controller.reset();
        await(bridge::lockVault());
        toasts.clear();
        toastKinds.clear();
    }
}

// "Choose file" links only this vault's own file: anything else would be merged into it, or left
// pending for good under a password never used here.
TEST_F(ListScreenController_, ChooseFileRefusesAFileThatIsNotThisVault) {
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray& self)> file;
        const char* toast;  // empty: accepted
    };
    const Case cases[] = {
        {"another vault, same password",
         [](const QByteArray&) { return synctest::saveVault(synctest::makeVault({"Other"})); },
         "\"picked.kdbx\" is another vault — not linked"},
        {"this vault's titles under another password",
         [](const QByteArray&) {
             return synctest::saveVault(synctest::makeVault({"Mail"}), "another password");
         },
         "\"picked.kdbx\" doesn't open with this vault's password — not linked"},
        {"no vault at all", [](const QByteArray&) { return QByteArray("plain text"); },
         "\"picked.kdbx\" doesn't open with this vault's password — not linked"},
        {"this vault under its earlier password",
         [](const QByteArray& self) {
             await(bridge::changeMasterPassword(kPassword, "the new one"));
             return self;
         },
         ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const QByteArray bytes = openWith({"Mail"}, true);
        QFile::remove(linkedPath());
        auto& c = started();
        waitForSilentPullTimer();
        advance(3s);
        ASSERT_TRUE(waitUntil([&] { return c.sourceMissing(); }));
        ASSERT_TRUE(waitUntil([&] { return !c.syncing(); }));
        const QByteArray local = readFile(supportDir() + "/tessarn_persisted.kdbx");

        const QString picked = m_dir.path() + QStringLiteral("/picked.kdbx");
        const QByteArray pickedBytes = row.file(bytes);
        writeFile(picked, pickedBytes);
        m_services->get()->dialogs().vaultFile = [picked] {
            return readyFuture(std::optional<QString>(picked));
        };
        toasts.clear();
        toastKinds.clear();
        await(c.runChooseFile());
        EXPECT_FALSE(c.relinking());
        if (QByteArray(row.toast).isEmpty()) {
            EXPECT_FALSE(c.sourceMissing());
            EXPECT_EQ(toasts.value(toasts.size() - 1), "Vault re-linked to \"picked.kdbx\"");
            EXPECT_EQ(m_storage->items().value(VaultBookmark::pathKey), picked);
        } else {
            EXPECT_EQ(toasts, QStringList{row.toast});
            EXPECT_EQ(toastKinds, QList<ToastKind>{ToastKind::failure});
            EXPECT_TRUE(c.sourceMissing());
            EXPECT_EQ(m_storage->items().value(VaultBookmark::pathKey), linkedPath());
            EXPECT_EQ(m_storage->items().value(VaultBookmark::nameKey), "linked.kdbx");
            EXPECT_EQ(readFile(picked), pickedBytes);
            EXPECT_EQ(readFile(supportDir() + "/tessarn_persisted.kdbx"), local);
            EXPECT_EQ(titles(), QStringList{"Mail"});
        }
        m_controller.reset();
        await(bridge::lockVault());
        QFile::remove(picked);
        toasts.clear();
        toastKinds.clear();
    }
}

TEST(ListScreenTexts, NotThisVaultIsSpanishToo) {
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(ListScreenController::notThisVaultText(bridge::CopyCheck::otherVault, "x.kdbx"),
              "\"x.kdbx\" es otra bóveda — no se vinculó");
    EXPECT_EQ(ListScreenController::notThisVaultText(bridge::CopyCheck::unknownKey, "x.kdbx"),
              "\"x.kdbx\" no abre con la contraseña de esta bóveda — no se vinculó");
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

TEST_F(ListScreenController_, PendingMarkShowsTheBannerAndRetryClearsIt) {
    openWith({"Mail"}, true);
    await(store().markPendingPush());
    auto& c = started();
    ASSERT_TRUE(waitUntil([&] { return c.pendingPush(); }));
    await(c.runRetry());
    EXPECT_EQ(toasts.value(0), "Offline changes synced");
    EXPECT_FALSE(c.pendingPush());
    EXPECT_FALSE(c.retrying());
    EXPECT_FALSE(exists(store().pendingPushFile()));
}

// The linked file away (a drive not mounted), then back: the second retry pushes and takes the
// missing-file banner down with the pending one.
TEST_F(ListScreenController_, RetryWithTheLinkedFileStillGoneKeepsTheMark) {
    const QByteArray bytes = openWith({"Mail"}, true);
    await(store().markPendingPush());
    QFile::remove(linkedPath());
    auto& c = started();
    await(c.runRetry());
    EXPECT_TRUE(c.pendingPush());
    EXPECT_TRUE(c.sourceMissing());
    EXPECT_FALSE(c.retrying());
    // The missing-file banner says it all; no "still pending" on top.
    EXPECT_FALSE(toasts.contains("Sync still pending · will retry"));

    writeFile(linkedPath(), bytes);
    await(c.runRetry());
    EXPECT_EQ(toasts.value(toasts.size() - 1), "Offline changes synced");
    EXPECT_FALSE(c.pendingPush());
    EXPECT_FALSE(c.sourceMissing());
}

TEST_F(ListScreenController_, OpenedOfflineIsToldAtStartInTheUsersLanguage) {
    openWith({"Mail"});
    AppLocalizations::setCurrent(AppLocalizationsEs());
    auto& c = controller();
    c.setOpenedOffline(true);
    c.start();
    ASSERT_TRUE(waitUntil([&] { return !c.loading(); }));
    EXPECT_EQ(toasts.value(0),
              "Se abrió la copia sin conexión · se sincronizará cuando haya conexión");
    EXPECT_EQ(c.headerSubtitle(), "Work · 1 entrada");
}

// Every action ends its busy state, also when it fails.
TEST_F(ListScreenController_, FailedActionsClearTheirBusyState) {
    openWith({"Mail"});
    auto& c = started();
    // No linked file: the pull asks for one and the picker fails.
    m_services->get()->dialogs().vaultFile = [] {
        return failedFuture<std::optional<QString>>(std::make_exception_ptr(ServiceError::platform(
            QStringLiteral("PickerFailed"), QStringLiteral("portal is gone"))));
    };
    await(c.runPull());
    EXPECT_FALSE(c.syncing());
    EXPECT_EQ(toasts.value(0), "Merge failed: portal is gone");
    await(c.runChooseFile());
    EXPECT_FALSE(c.relinking());
    EXPECT_EQ(toasts.value(1), "portal is gone");

    // The store cannot be opened: its folder is a file. A write the earlier actions left in
    // flight may still land in the folder while it goes, so it goes until the file takes its place.
    ASSERT_TRUE(waitUntil([&] {
        QDir(supportDir()).removeRecursively();
        QFile file(supportDir());
        return file.open(QIODevice::WriteOnly) && file.write("not a folder") > 0;
    }));
    await(c.runRetry());
    EXPECT_FALSE(c.retrying());
    await(c.runReconnect());
    EXPECT_FALSE(c.reconnecting());
}

TEST_F(ListScreenController_, CancelledPickToastsRefreshCancelled) {
    openWith({"Mail"});
    auto& c = started();
    m_services->get()->dialogs().vaultFile = [] { return readyFuture(std::optional<QString>()); };
    await(c.runPull());
    EXPECT_EQ(toasts, QStringList{"Refresh cancelled"});
    EXPECT_EQ(toastKinds, QList<ToastKind>{ToastKind::notice});
    EXPECT_FALSE(c.syncing());
}

TEST_F(ListScreenController_, OtpauthLinkWaitsForAnUnlockedList) {
    openWith({"Mail"});
    OtpauthLink::resetForTests();
    QStringList requested;
    auto& c = controller();
    QObject::connect(&c, &ListScreenController::addOtpRequested,
                     [&](const QString& uri) { requested << uri; });
    const QString link = QStringLiteral("otpauth://totp/Mail:ana?secret=JBSWY3DPEHPK3PXP");
    OtpauthLink::pending()->setValue(link);
    spin(20);
    EXPECT_TRUE(requested.isEmpty());  // not started: no session known
    c.start();
    ASSERT_TRUE(waitUntil([&] { return requested.size() == 1; }));
    EXPECT_EQ(requested.value(0), link);
    EXPECT_FALSE(OtpauthLink::pending()->hasValue());
    // Another link waits while the first is handled.
    OtpauthLink::pending()->setValue(link + QStringLiteral("2"));
    spin(20);
    EXPECT_EQ(requested.size(), 1);
    c.addOtpFinished(false);
    c.checkOtpauthLink();
    EXPECT_EQ(requested.size(), 2);
    OtpauthLink::resetForTests();
}

// Live sync: another device's change to the linked file reaches the rows with no call from the
// screen, with the pull's toast; a file with a conflict copy's name that is another vault is
// named in a banner until dismissed.
TEST_F(ListScreenController_, APeersChangeReachesTheRowsByItself) {
    const QByteArray bytes = openWith({"Mail"}, true);
    m_services->watchLinkedFile(std::chrono::milliseconds(100));
    auto& c = started();
    ASSERT_TRUE(waitUntil([&] { return m_services->get()->liveSync().watching(); }));
    writeFile(linkedPath(), changed(bytes, [](core::Vault& v) { addEntry(v, "From laptop"); }));
    ASSERT_TRUE(waitUntil([&] { return titles().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return toasts.contains("Merged: 1 added"); }))
        << toasts.join(" | ").toStdString();
    EXPECT_EQ(c.headerSubtitle(), "Work · 2 entries");

    const QString name = QStringLiteral("linked.sync-conflict-20261215-101500-ABCDEFG.kdbx");
    writeFile(m_dir.path() + "/" + name, saveVault(makeVault({"Someone else's"})));
    ASSERT_TRUE(waitUntil([&] { return c.hasRefusedCopies(); }));
    EXPECT_EQ(c.refusedCopiesText(),
              "Left \"" + name + "\" as it is: it doesn't open as a copy of this vault");
    c.dismissRefusedCopies();
    EXPECT_FALSE(c.hasRefusedCopies());
    EXPECT_EQ(titles().size(), 2);
}

}  // namespace
}  // namespace tessarn::app::listtest
