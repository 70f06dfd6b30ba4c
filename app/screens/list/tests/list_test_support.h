#pragma once
// The list screen's tests: the real core with an open vault, an in-memory keychain, temporary
// Application Support folder and linked vault file, a fake clock and the toasts shown.
#include <gtest/gtest.h>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "screens/list/list_screen_controller.h"
#include "services/folders.h"
#include "services/remote_source.h"
#include "services/secure_storage.h"
#include "services/sync/tests/sync_test_support.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "tests/test_services.h"
#include "ui_core/auto_lock.h"
#include "ui_core/navigation.h"

namespace tessarn::app::listtest {

using namespace synctest;
using namespace std::chrono_literals;

class ListScreenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCore();
        AppLocalizations::setCurrent(AppLocalizationsEn());
        ASSERT_TRUE(m_dir.isValid());
        QDir().mkpath(supportDir());
        m_storage = std::make_shared<MemorySecureStorage>();
        useEngine(VaultPersistence::defaultParts());
        m_clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC));
    }

    void TearDown() override {
        m_controller.reset();
        m_autoLock.reset();
        await(m_engine->lockVault());
        await(m_engine->whenIdle());
        m_engine = nullptr;
        m_services.reset();
        AppLocalizations::setCurrent(AppLocalizationsEn());
    }

    // The screens' services for this test, their engine made of these parts.
    void useEngine(VaultPersistence::Parts parts) {
        m_services = std::make_unique<TestServices>(std::move(parts), m_storage);
        m_services->useFolders(supportDir(), m_dir.path() + QStringLiteral("/docs"));
        m_engine = &m_services->engine();
    }

    QString supportDir() const { return m_dir.path() + QStringLiteral("/support"); }
    QString linkedPath() const { return m_dir.path() + QStringLiteral("/linked.kdbx"); }
    VaultStore store() const { return VaultStore(supportDir()); }

    // Opens a vault with these titles in the core, as the unlock screen leaves it: the local
    // copy and the ancestor written, and with `linked` the same file linked as the remote.
    QByteArray openWith(const QStringList& titles, bool linked = false) {
        const QByteArray bytes = saveVault(makeVault(titles));
        m_engine->sessionStarting();
        await(bridge::openVault(bytes, QStringLiteral("Work.kdbx"), kPassword));
        await(store().writeCache(bytes));
        if (linked) {
            writeFile(linkedPath(), bytes);
            await(store().writeAncestor(bytes));
            m_storage->setItem(VaultBookmark::pathKey, linkedPath());
            m_storage->setItem(VaultBookmark::nameKey, QStringLiteral("linked.kdbx"));
            m_storage->setItem(RemoteRegistry::sourceKey, QStringLiteral("{\"kind\":\"files\"}"));
        }
        return bytes;
    }

    // The list with the root's auto-lock beside it (not started: no vault shown yet).
    ListScreenController& controller(ListScreenController::Services services = {},
                                     AutoLock::Services lockServices = {}) {
        if (!services.clock) services.clock = m_clock;
        services.hooks.kindToast = [this](const QString& t, ToastKind kind) {
            toasts << t;
            toastKinds << kind;
        };
        if (!lockServices.clock) lockServices.clock = m_clock;
        lockServices.hooks = services.hooks;
        lockServices.followLifecycle = false;
        m_autoLock = std::make_unique<AutoLock>();
        m_autoLock->configure(std::move(lockServices));
        m_services->give(*m_autoLock);
        m_controller = std::make_unique<ListScreenController>();
        m_services->give(*m_controller);
        m_controller->configure(std::move(services));
        m_controller->setAutoLock(m_autoLock.get());
        return *m_controller;
    }

    AutoLock& autoLock() { return *m_autoLock; }

    // Unlocked as the root shows it: the auto-lock starts, then the list, whose first refresh
    // this waits for.
    ListScreenController& started(ListScreenController::Services services = {},
                                  AutoLock::Services lockServices = {}) {
        auto& c = controller(std::move(services), std::move(lockServices));
        m_autoLock->start();
        c.start();
        EXPECT_TRUE(waitUntil([&] { return !c.loading(); }));
        return c;
    }

    // The start chain reached its 3-second wait before the silent pull (the idle check and the
    // heap release after the first rows are the other pending timers).
    void waitForSilentPullTimer() {
        ASSERT_TRUE(waitUntil([&] { return m_clock->pendingTimers() >= 3; }));
    }

    void advance(std::chrono::milliseconds by) {
        m_clock->advance(by);
        spin(20);
    }

    QStringList titles() const {
        QStringList out;
        for (const EntrySummary& e : m_controller->model()->entries()) out << e.title;
        return out;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<TestServices> m_services;
    VaultPersistence* m_engine = nullptr;
    std::unique_ptr<AutoLock> m_autoLock;
    std::unique_ptr<ListScreenController> m_controller;
    QStringList toasts;
    // The kind (and so the mark) of each toast in `toasts`.
    QList<ToastKind> toastKinds;
};

}  // namespace tessarn::app::listtest
