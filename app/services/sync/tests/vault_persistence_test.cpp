// The save-and-sync engine against the real core (libtessarn.so in this process), real files in
// temporary folders, the real linked-file source and a scripted source that can fail on cue.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>

#include "binary_messenger.h"
#include "bridge/api.h"
#include "plugins/plugins.h"
#include "services/async.h"
#include "services/channel_services.h"
#include "services/file_io.h"
#include "services/folders.h"
#include "services/secure_storage.h"
#include "services/sync/sync_status.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "sync_test_support.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {
namespace {

using namespace synctest;

// The push failure of a change that waits for the next unlock.
const std::optional<PushFailure> kGeneric = PushFailure::other;
using Failures = QList<PushFailure>;

// The engine's folders; a test moves them to a place that cannot hold the store.
struct MovableFolders final : FolderProvider {
    QString support;
    QString documents;
    QString applicationSupportDir() override { return support; }
    QString documentsDir() override { return documents; }
};

class SyncEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCore();
        ASSERT_TRUE(makeEngineDirs(m_tmp, m_support, m_remote));
        m_folders->support = m_support;
        m_folders->documents = m_tmp.path() + "/docs";
        m_parts.folders = m_folders;
        m_storage = std::make_shared<MemorySecureStorage>();
        m_keychain = makeKeychain();
        m_registry = std::make_unique<RemoteRegistry>(m_keychain);
        m_parts.keychain = m_keychain;
        // Tests script the source where they need to; otherwise the registry's.
        m_parts.registry.active = [this] {
            return m_sourceLookup ? m_sourceLookup() : m_registry->active();
        };
        m_parts.registry.activeKind = [this] { return m_registry->activeKind(); };

        m_v0 = saveVault(makeVault({"alpha", "beta"}));
        openSession(m_v0);
        writeFile(cache(), m_v0);
    }

    void TearDown() override {
        await(engine().whenIdle());
        await(bridge::lockVault());
        engine().sessionLocked();
        m_engine.reset();
    }

    // The keychain of the engine and the registry: the in-memory one unless a test needs another.
    virtual std::shared_ptr<SecureStorage> makeKeychain() { return m_storage; }
    // A registry that has cached nothing, as at the next launch.
    void freshRegistry() { m_registry = std::make_unique<RemoteRegistry>(m_keychain); }

    void openSession(const QByteArray& bytes) {
        engine().sessionStarting();
        const SessionState state = await(bridge::openVault(bytes, "Work", kPassword));
        ASSERT_TRUE(state.unlocked);
    }

    // The linked file as the user links it, synchronised: remote and ancestor hold `bytes`.
    void linkFile(const QByteArray& bytes) {
        writeFile(m_remote, bytes);
        writeFile(ancestor(), bytes);
        await(secureWrite(m_keychain, VaultBookmark::pathKey, m_remote));
        await(secureWrite(m_keychain, VaultBookmark::nameKey, "Vault.kdbx"));
        freshRegistry();
    }

    std::shared_ptr<ScriptedRemote> scripted(const QByteArray& bytes,
                                             RemoteKind kind = RemoteKind::files) {
        writeFile(m_remote, bytes);
        writeFile(ancestor(), bytes);
        auto remote = std::make_shared<ScriptedRemote>(m_remote, kind);
        // Stored as the active source (its kind is what activeKind reads); the engine is handed
        // this very object, which the registry cannot restore from the keychain.
        await(m_registry->setActive(remote));
        m_sourceLookup =
            ([remote] { return QtFuture::makeReadyFuture(std::shared_ptr<RemoteSource>(remote)); });
        return remote;
    }

    void change(const QString& title) {
        EntryInput input;
        input.title = title;
        input.username = title + "@example.org";
        input.password = "pw-" + title;
        await(bridge::addEntry(input));
    }

    QString cache() const { return m_support + "/tessarn_persisted.kdbx"; }
    QString ancestor() const { return m_support + "/tessarn_ancestor.kdbx"; }
    QString pending() const { return m_support + "/tessarn_pending_push"; }
    QString lastSynced() const { return m_support + "/tessarn_last_synced"; }
    QStringList leftovers() const {
        return QDir(m_support).entryList({"*.tmp-*"}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir m_tmp;
    QString m_support;
    QString m_remote;
    std::shared_ptr<MemorySecureStorage> m_storage;
    std::shared_ptr<SecureStorage> m_keychain;  // m_storage unless makeKeychain says otherwise
    std::unique_ptr<RemoteRegistry> m_registry;
    QList<PushFailure> m_toasts;  // what the root would have shown

    // The engine of this test, built from its parts on first use.
    VaultPersistence& engine() {
        if (!m_engine) {
            m_engine = std::make_unique<VaultPersistence>(m_parts);
            QObject::connect(m_engine.get(), &VaultPersistence::pushFailed,
                             [this](PushFailure failure) { m_toasts << failure; });
        }
        return *m_engine;
    }
    // A pull held in the middle of reading the linked file, and a save of "gamma" queued
    // behind it.
    struct Queued {
        std::shared_ptr<ScriptedRemote> remote;
        QFuture<std::optional<MergeSummary>> pull;
        QFuture<PersistResult> save;
    };
    Queued saveBehindASlowPull() {
        Queued queued;
        queued.remote = scripted(m_v0);
        queued.remote->holdReads = true;
        queued.pull = engine().pullMerge();
        EXPECT_TRUE(waitUntil([&] { return queued.remote->readHeld(); }));
        change("gamma");
        queued.save = engine().persist();
        return queued;
    }

    // A new engine (as after a relaunch), once the old one has finished.
    void newEngine() {
        if (m_engine) await(m_engine->whenIdle());
        m_engine.reset();
        engine().sessionStarting();
    }

    std::shared_ptr<MovableFolders> m_folders = std::make_shared<MovableFolders>();
    VaultPersistence::Parts m_parts = VaultPersistence::defaultParts();
    std::function<QFuture<std::shared_ptr<RemoteSource>>()> m_sourceLookup;
    std::unique_ptr<VaultPersistence> m_engine;
    QByteArray m_v0;
};

const QStringList kWithGamma = {"alpha", "beta", "gamma"};

TEST_F(SyncEngine, WithoutSourceWritesOnlyTheLocalCopy) {
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::savedLocally);
    EXPECT_FALSE(result.pushFailed());
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_FALSE(exists(pending()));
    EXPECT_FALSE(exists(ancestor()));
    EXPECT_FALSE(exists(lastSynced()));
    EXPECT_TRUE(m_toasts.isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(SyncEngine, UnchangedRemoteGetsTheSavedBytes) {
    linkFile(m_v0);
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::synced);
    const QByteArray pushed = readFile(m_remote);
    EXPECT_EQ(titlesOf(pushed), kWithGamma);
    // Without a merge, the bytes of the save itself travel: cache, remote and ancestor agree.
    EXPECT_EQ(readFile(cache()), pushed);
    EXPECT_EQ(readFile(ancestor()), pushed);
    EXPECT_FALSE(exists(pending()));
    EXPECT_TRUE(SyncStatus::parseTime(QString::fromUtf8(readFile(lastSynced()))).has_value());
    EXPECT_TRUE(m_toasts.isEmpty());
    EXPECT_FALSE(exists(m_remote + VaultBookmark::tempSuffix));
}

TEST_F(SyncEngine, ChangedRemoteIsMergedIntoAllThreeCopies) {
    linkFile(m_v0);
    // Another device added an entry and changed a password since the last synchronisation.
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) {
                  addEntry(v, "delta");
                  for (core::Entry* e : v.all_entries_mut()) {
                      if (e->title == "beta") {
                          e->password = "remote-beta";
                          e->modified = core::Time::from_unix(1'800'000'000);
                      }
                  }
              }));
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::synced);
    const QByteArray pushed = readFile(m_remote);
    const QStringList all = {"alpha", "beta", "delta", "gamma"};
    EXPECT_EQ(titlesOf(pushed), all);
    EXPECT_EQ(passwordOf(pushed, "beta"), "remote-beta");
    EXPECT_EQ(readFile(cache()), pushed);
    EXPECT_EQ(readFile(ancestor()), pushed);
    EXPECT_FALSE(exists(pending()));
    // The open vault is the merge too.
    EXPECT_EQ(await(bridge::state()).entryCount, 4u);
}

TEST_F(SyncEngine, RemoteChangedWhileWritingIsMergedOnceMore) {
    auto remote = scripted(m_v0);
    // Another device adds "delta" after our read, and "epsilon" before our first write lands:
    // the write reports the change, the engine reads again, merges and writes once more.
    remote->concurrentChanges.push_back([](const QByteArray& current) {
        return changed(current, [](core::Vault& v) { addEntry(v, "epsilon"); });
    });
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); }));
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::synced);
    const QByteArray pushed = readFile(m_remote);
    EXPECT_EQ(titlesOf(pushed), QStringList({"alpha", "beta", "delta", "epsilon", "gamma"}));
    EXPECT_EQ(readFile(cache()), pushed);
    EXPECT_EQ(readFile(ancestor()), pushed);
    EXPECT_FALSE(exists(pending()));
    EXPECT_EQ(remote->events, QStringList({"read", "write", "changed", "read", "write"}));
    // The second write carries the second read's version.
    ASSERT_EQ(remote->versionsSeen.size(), 2);
    EXPECT_EQ(remote->versionsSeen[1], QStringLiteral("1"));
}

TEST_F(SyncEngine, SecondRemoteChangeIsNotRetriedAgainAndStaysPending) {
    auto remote = scripted(m_v0);
    for (const char* title : {"delta", "epsilon"}) {
        remote->concurrentChanges.push_back([title](const QByteArray& current) {
            return changed(current, [title](core::Vault& v) { addEntry(v, title); });
        });
    }
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_EQ(result.failure, kGeneric);
    EXPECT_EQ(m_toasts, Failures({PushFailure::other}));
    EXPECT_EQ(remote->writes, 2);
    EXPECT_TRUE(exists(pending()));
    // Nothing of ours reached the remote; the local copy holds our change and the first merge.
    EXPECT_EQ(titlesOf(readFile(m_remote)), QStringList({"alpha", "beta", "delta", "epsilon"}));
    EXPECT_EQ(titlesOf(readFile(cache())), QStringList({"alpha", "beta", "delta", "gamma"}));
    EXPECT_EQ(readFile(ancestor()), m_v0);

    // The next retry finishes it.
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(titlesOf(readFile(m_remote)),
              QStringList({"alpha", "beta", "delta", "epsilon", "gamma"}));
    EXPECT_FALSE(exists(pending()));
}

// Push failures: what the root is told for each kind (it shows the toast); the change waits in
// the local copy.
struct PushFailureRow {
    const char* name;
    std::function<ServiceError()> error;
    RemoteKind kind;
    PushFailure failure;
};

class PushFailures : public SyncEngine, public ::testing::WithParamInterface<PushFailureRow> {};

TEST_P(PushFailures, KeepTheChangePendingAndSayWhy) {
    const PushFailureRow& row = GetParam();
    auto remote = scripted(m_v0, row.kind);
    remote->readError = row.error();
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_EQ(result.failure, row.failure);
    EXPECT_EQ(m_toasts, Failures({row.failure}));
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_EQ(readFile(ancestor()), m_v0);
    EXPECT_EQ(remote->writes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PushFailures,
    ::testing::Values(
        PushFailureRow{"Expired", [] { return ServiceError::remoteSessionExpired(); },
                       RemoteKind::oneDrive, PushFailure::sessionExpired},
        PushFailureRow{"MissingInOneDrive", [] { return ServiceError::remoteUnavailable("gone"); },
                       RemoteKind::oneDrive, PushFailure::missingInOneDrive},
        PushFailureRow{"MissingFile", [] { return ServiceError::remoteUnavailable("gone"); },
                       RemoteKind::files, PushFailure::missingFile},
        PushFailureRow{
            "ReadOnly",
            [] { return ServiceError::fileSystem("Cannot create file", "/m/v.kdbx.tmp-1", EROFS); },
            RemoteKind::files, PushFailure::notWritable},
        PushFailureRow{
            "NoRight",
            [] { return ServiceError::fileSystem("Cannot open file", "/m/v.kdbx", EACCES); },
            RemoteKind::files, PushFailure::notWritable},
        PushFailureRow{
            "DiskFull",
            [] { return ServiceError::fileSystem("Cannot write file", "/m/v.kdbx.tmp-1", ENOSPC); },
            RemoteKind::files, PushFailure::noSpace},
        PushFailureRow{"Other", [] { return ServiceError::other("disk on fire"); },
                       RemoteKind::files, PushFailure::other}),
    [](const ::testing::TestParamInfo<PushFailureRow>& row) {
        return std::string(row.param.name);
    });

TEST_F(SyncEngine, MissingLinkedFileStaysPendingUntilItIsBack) {
    linkFile(m_v0);
    ASSERT_TRUE(QFile::remove(m_remote));
    change("gamma");
    const PersistResult result = await(engine().persist());
    // A moved or deleted linked file is a file-system error: the generic toast.
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_EQ(m_toasts, Failures({PushFailure::other}));
    EXPECT_TRUE(exists(pending()));
    EXPECT_FALSE(exists(m_remote));
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_EQ(readFile(ancestor()), m_v0);

    EXPECT_FALSE(await(engine().retryPendingPush()));
    EXPECT_TRUE(exists(pending()));
    EXPECT_FALSE(exists(m_remote));

    writeFile(m_remote, m_v0);
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_FALSE(exists(pending()));
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
}

TEST_F(SyncEngine, UnreadableLinkedFileStaysPending) {
    linkFile(m_v0);
    // A folder where the file was: no permission trick, which root would ignore.
    ASSERT_TRUE(QFile::remove(m_remote));
    ASSERT_TRUE(QDir().mkpath(m_remote));
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_EQ(m_toasts, Failures({PushFailure::other}));
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_FALSE(await(engine().retryPendingPush()));
    EXPECT_TRUE(exists(pending()));
}

TEST_F(SyncEngine, FailureBeforeThePushReachesTheCallerAndTouchesNothing) {
    linkFile(m_v0);
    change("gamma");
    await(bridge::lockVault());
    const auto error = failureOf(engine().persist());
    ASSERT_TRUE(error);
    EXPECT_NE(textOf(error).find("vault is locked"), std::string::npos) << textOf(error);
    EXPECT_EQ(readFile(cache()), m_v0);
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_EQ(readFile(ancestor()), m_v0);
    EXPECT_FALSE(exists(pending()));
    EXPECT_TRUE(m_toasts.isEmpty());
}

TEST_F(SyncEngine, StoreThatCannotBeOpenedFailsThePersist) {
    linkFile(m_v0);
    change("gamma");
    const QString blocked = m_tmp.path() + "/not-a-folder";
    writeFile(blocked, "x");
    m_folders->support = blocked + "/support";
    m_folders->documents.clear();
    const auto error = failureOf(engine().persist());
    ASSERT_TRUE(error);
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_FALSE(exists(pending()));
    EXPECT_TRUE(m_toasts.isEmpty());
}

TEST_F(SyncEngine, KeychainFailureFindingTheSourceStillKeepsTheChange) {
    linkFile(m_v0);
    m_storage->setFailureHook([](MemorySecureStorage::Op, const QString&) {
        return std::optional<ServiceError>(ServiceError::platform("-25308", "keychain locked"));
    });
    change("gamma");
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(readFile(m_remote), m_v0);
    // Not knowing the source is no reason to drop the mark.
    EXPECT_FALSE(await(engine().retryPendingPush()));
    EXPECT_TRUE(exists(pending()));
    m_storage->setFailureHook({});
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
}

// A writer killed in the middle of replacing the local copy leaves the previous copy whole.
TEST_F(SyncEngine, KilledWhileWritingTheLocalCopyLeavesThePreviousCopy) {
    change("gamma");
    // A large write, so that the cut falls well inside it.
    const QByteArray next = await(bridge::saveVault()).repeated(64);
    const QString path = VaultStore(m_support).cacheFile();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel stops this process with SIGXFSZ half way through the file.
        struct rlimit noCore {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &noCore);
        struct rlimit half {
            static_cast<rlim_t>(next.size() / 2), static_cast<rlim_t>(next.size() / 2)
        };
        ::setrlimit(RLIMIT_FSIZE, &half);
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            fileio::writeFileAtomically(path, next);
        } catch (const ServiceError&) {
            ::_exit(0);  // the write was meant to fail half-way
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-write";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(readFile(cache()), m_v0);
    EXPECT_EQ(titlesOf(readFile(cache())), QStringList({"alpha", "beta"}));
    // The half-written temporary file is left behind by the kill.
    ASSERT_EQ(leftovers().size(), 1);

    // The next save replaces it as usual, and opening the store removed the leftover.
    const PersistResult result = await(engine().persist());
    EXPECT_EQ(result.status, PersistResult::Status::savedLocally);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

// A write that the file system refuses (a full disk, a size limit) fails the persist before
// the push; the local copy, the remote and the ancestor keep their bytes.
TEST_F(SyncEngine, RefusedWriteOfTheLocalCopyFailsBeforeThePush) {
    linkFile(m_v0);
    change("gamma");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Room for the one-byte pending mark, not for a vault file.
    struct rlimit small {
        64, old.rlim_max
    };
    // The save itself happens first, so that only file writes run under the limit.
    const auto future = engine().persist();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto error = failureOf(future);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(error);
    const auto service = serviceErrorOf(error);
    ASSERT_TRUE(service) << textOf(error);
    EXPECT_EQ(service->kind(), ServiceError::Kind::FileSystem);
    EXPECT_EQ(service->osError(), EFBIG);
    EXPECT_EQ(readFile(cache()), m_v0);
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_EQ(readFile(ancestor()), m_v0);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(",").toStdString();
    EXPECT_TRUE(m_toasts.isEmpty());

    const PersistResult again = await(engine().persist());
    EXPECT_EQ(again.status, PersistResult::Status::synced);
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
    EXPECT_FALSE(exists(pending()));
}

// The same on a real full file system, where the machine allows mounting one.
TEST_F(SyncEngine, FullDiskFailsBeforeThePush) {
    const QString mountPoint = m_tmp.path() + "/small";
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    if (::geteuid() != 0 || ::mount("tessarn-test", QFile::encodeName(mountPoint).constData(),
                                    "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{mountPoint};
    m_folders->support = mountPoint;
    m_folders->documents.clear();
    const QString local = mountPoint + "/tessarn_persisted.kdbx";
    writeFile(local, m_v0);
    linkFile(m_v0);
    writeFile(mountPoint + "/tessarn_ancestor.kdbx", m_v0);
    // Fill the rest of the file system.
    {
        QFile filler(mountPoint + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    change("gamma");
    const auto error = failureOf(engine().persist());
    ASSERT_TRUE(error);
    const auto service = serviceErrorOf(error);
    ASSERT_TRUE(service) << textOf(error);
    EXPECT_EQ(service->osError(), ENOSPC);
    EXPECT_EQ(readFile(local), m_v0);
    EXPECT_EQ(readFile(m_remote), m_v0);

    ASSERT_TRUE(QFile::remove(mountPoint + "/filler"));
    const PersistResult again = await(engine().persist());
    EXPECT_EQ(again.status, PersistResult::Status::synced);
    EXPECT_EQ(titlesOf(readFile(local)), kWithGamma);
    EXPECT_FALSE(exists(mountPoint + "/tessarn_pending_push"));
}

TEST_F(SyncEngine, SecondSaveWaitsForTheFirstAndAFailedFirstDoesNotBlockIt) {
    auto remote = scripted(m_v0);
    remote->holdReads = true;
    change("gamma");
    const auto first = engine().persist();
    ASSERT_TRUE(waitUntil([&] { return remote->readHeld(); }));
    change("delta");
    const auto second = engine().persist();
    spin(200);
    // The second has not started: nothing more was read, the first still waits.
    EXPECT_EQ(remote->reads, 1);
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());

    remote->fail(ServiceError::other("network down"));
    const PersistResult firstResult = await(first);
    EXPECT_EQ(firstResult.status, PersistResult::Status::pending);
    const PersistResult secondResult = await(second);
    EXPECT_EQ(secondResult.status, PersistResult::Status::synced);
    EXPECT_EQ(remote->reads, 2);
    const QStringList all = {"alpha", "beta", "delta", "gamma"};
    EXPECT_EQ(titlesOf(readFile(m_remote)), all);
    EXPECT_EQ(readFile(cache()), readFile(m_remote));
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, ARaisingOperationDoesNotBlockTheNext) {
    // Bytes that are no vault: the core's merge fails the pull.
    const auto pull = engine().pullMerge(QByteArray("not a vault"));
    change("gamma");
    const auto save = engine().persist();
    const auto error = failureOf(pull);
    ASSERT_TRUE(error);
    EXPECT_NE(textOf(error).find("CoreException"), std::string::npos) << textOf(error);
    const PersistResult result = await(save);
    EXPECT_EQ(result.status, PersistResult::Status::savedLocally);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
}

TEST_F(SyncEngine, LockDuringASaveKeepsTheLocalCopyAndPushesNothing) {
    auto remote = scripted(m_v0);
    remote->holdReads = true;
    change("gamma");
    const auto save = engine().persist();
    ASSERT_TRUE(waitUntil([&] { return remote->readHeld(); }));
    await(bridge::lockVault());
    engine().sessionLocked();
    remote->release();
    const PersistResult result = await(save);
    EXPECT_EQ(result.status, PersistResult::Status::pending);
    EXPECT_TRUE(m_toasts.isEmpty());  // nobody is there to read it
    // The change is in the local copy and waits for the next unlock.
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_EQ(readFile(ancestor()), m_v0);
    EXPECT_EQ(remote->writes, 0);
}

TEST_F(SyncEngine, AnotherVaultOpenedDuringASaveGetsNoneOfItsBytes) {
    auto remote = scripted(m_v0);
    remote->holdReads = true;
    // A remote that changed, so the held save would merge and write the local copy again.
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); }));
    const QByteArray remoteBefore = readFile(m_remote);
    change("gamma");
    const auto save = engine().persist();
    ASSERT_TRUE(waitUntil([&] { return remote->readHeld(); }));

    // Lock, then the user opens another vault, whose local copy the unlock writes.
    await(bridge::lockVault());
    engine().sessionLocked();
    engine().sessionStarting();
    const QByteArray other = saveVault(makeVault({"other"}));
    const SessionState state = await(bridge::openVault(other, "Other", kPassword));
    ASSERT_TRUE(state.unlocked);
    await(VaultStore(m_support).writeCache(other));
    await(VaultStore(m_support).writeAncestor(other));

    remote->release();
    const PersistResult result = await(save);
    EXPECT_TRUE(result.pushFailed());
    EXPECT_EQ(readFile(cache()), other);
    EXPECT_EQ(readFile(ancestor()), other);
    EXPECT_EQ(readFile(m_remote), remoteBefore);
    EXPECT_EQ(remote->writes, 0);
    // The other vault in the core was not merged with the first one's remote.
    EXPECT_EQ(await(bridge::state()).entryCount, 1u);
    EXPECT_TRUE(m_toasts.isEmpty());
}

TEST_F(SyncEngine, SaveQueuedBeforeAnotherVaultOpensWritesNothing) {
    const auto [remote, pull, save] = saveBehindASlowPull();
    engine().sessionLocked();
    engine().sessionStarting();
    const QByteArray other = saveVault(makeVault({"other"}));
    await(bridge::openVault(other, "Other", kPassword));
    await(VaultStore(m_support).writeCache(other));
    remote->release();
    EXPECT_TRUE(failureOf(pull));
    EXPECT_TRUE(failureOf(save));
    EXPECT_EQ(readFile(cache()), other);
    EXPECT_FALSE(exists(pending()));
    EXPECT_EQ(readFile(m_remote), m_v0);
}

TEST_F(SyncEngine, AnEditSavedJustBeforeALockReachesTheLocalCopyWhileAPullReadsASlowFile) {
    const auto [remote, pull, save] = saveBehindASlowPull();
    // The lock does not wait for the linked file.
    await(engine().lockVault());
    EXPECT_TRUE(remote->readHeld());
    EXPECT_FALSE(await(bridge::state()).unlocked);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(exists(pending()));

    remote->release();
    EXPECT_TRUE(failureOf(pull));
    const PersistResult result = await(save);
    EXPECT_TRUE(result.pushFailed());
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(readFile(m_remote), m_v0);
    EXPECT_TRUE(m_toasts.isEmpty());

    // The next unlock opens the local copy and pushes the edit.
    openSession(readFile(cache()));
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
}

TEST_F(SyncEngine, ALockWithNothingQueuedWritesNothing) {
    linkFile(m_v0);
    const QByteArray before = readFile(cache());
    await(engine().lockVault());
    EXPECT_FALSE(await(bridge::state()).unlocked);
    EXPECT_EQ(readFile(cache()), before);
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, AHungShareHoldsUpNeitherLocalSavesNorQuitting) {
    linkFile(m_v0);
    m_parts.remoteTimeout = std::chrono::milliseconds(300);
    newEngine();
    // The share stops answering: the linked file's thread is stuck in a read.
    std::atomic<bool> answered = false;
    runRemoteWork([&answered] {
        while (!answered) QThread::msleep(5);
    });
    change("gamma");
    const PersistResult result = await(engine().persist(), std::chrono::seconds(20));
    EXPECT_TRUE(result.pushFailed());
    EXPECT_EQ(result.failure, kGeneric);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
    EXPECT_TRUE(exists(pending()));
    // The local store still answers (an offline unlock reads the local copy) and has nothing
    // left to finish at quit.
    EXPECT_EQ(titlesOf(*await(VaultStore(m_support).readCache(), std::chrono::seconds(5))),
              kWithGamma);
    EXPECT_TRUE(fileWorkPool().waitForDone(5000));
    const auto pulled = failureOf(engine().pullMerge());
    EXPECT_EQ(describeError(pulled, false),
              "The linked vault file did not answer in time. Check that its drive is reachable, "
              "then try again.");

    answered = true;
    remoteWorkPool().waitForDone();
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
}

TEST_F(SyncEngine, PersistResultLetsTheCallerKeepTheFailureShown) {
    auto remote = scripted(m_v0);
    remote->readError = ServiceError::remoteUnavailable("gone");
    QObject screen;
    change("gamma");
    const PersistResult result = await(engine().persist(&screen));
    ASSERT_TRUE(result.pushFailed());
    EXPECT_EQ(result.failure, PushFailure::missingFile);
    EXPECT_TRUE(result.pushError);
    EXPECT_EQ(m_toasts.size(), 1);

    // A screen that is gone by the time the push fails gets no toast; the result still tells.
    auto gone = std::make_unique<QObject>();
    const auto future = engine().persist(gone.get());
    gone.reset();
    const PersistResult later = await(future);
    EXPECT_TRUE(later.pushFailed());
    EXPECT_EQ(m_toasts.size(), 1);
}

TEST_F(SyncEngine, WhenIdleWaitsForEverythingQueued) {
    auto remote = scripted(m_v0);
    remote->holdReads = true;
    change("gamma");
    const auto save = engine().persist();
    const auto pull = engine().pullMerge();
    const auto idle = engine().whenIdle();
    ASSERT_TRUE(waitUntil([&] { return remote->readHeld(); }));
    EXPECT_FALSE(idle.isFinished());
    remote->release();
    await(idle);
    EXPECT_TRUE(save.isFinished());
    EXPECT_TRUE(pull.isFinished());
    EXPECT_FALSE(exists(pending()));
}

// Pulls.

TEST_F(SyncEngine, PullWithNothingPendingMergesAndRecordsTheRemoteAsAncestor) {
    linkFile(m_v0);
    const QByteArray remoteBytes = changed(m_v0, [](core::Vault& v) {
        addEntry(v, "delta");
        for (core::Entry* e : v.all_entries_mut()) {
            if (e->title == "beta") {
                e->password = "remote-beta";
                e->modified = core::Time::from_unix(1'800'000'000);
            }
        }
    });
    writeFile(m_remote, remoteBytes);
    const auto summary = await(engine().pullMerge());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->added, 1u);
    EXPECT_EQ(passwordOf(readFile(cache()), "beta"), "remote-beta");
    EXPECT_EQ(titlesOf(readFile(cache())), QStringList({"alpha", "beta", "delta"}));
    EXPECT_EQ(readFile(cache()), summary->bytes);
    EXPECT_EQ(readFile(ancestor()), remoteBytes);
    EXPECT_EQ(readFile(m_remote), remoteBytes);  // a pull writes nothing back
    EXPECT_FALSE(exists(pending()));
    EXPECT_TRUE(exists(lastSynced()));
}

TEST_F(SyncEngine, PullOfAnUnchangedLinkedFileMergesNothingUnlessAPushIsPending) {
    int merges = 0;
    m_parts.core.mergeWithRemote = [&merges](const std::optional<QByteArray>& ancestor,
                                             const QByteArray& remote) {
        ++merges;
        return bridge::mergeWithRemote(ancestor, remote);
    };
    newEngine();  // with the counting merge
    linkFile(m_v0);
    const QByteArray localCopy = readFile(cache());
    const auto summary = await(engine().pullMerge());
    ASSERT_TRUE(summary);
    EXPECT_EQ(merges, 0);
    EXPECT_EQ(summary->added + summary->updated + summary->deleted + summary->conflicts, 0u);
    EXPECT_EQ(readFile(cache()), localCopy);
    EXPECT_EQ(readFile(ancestor()), m_v0);
    EXPECT_TRUE(exists(lastSynced()));

    // A change waiting to be pushed is merged and pushed, unchanged file or not.
    writeFile(pending(), "1");
    change("gamma");
    ASSERT_TRUE(await(engine().pullMerge()));
    EXPECT_EQ(merges, 1);
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, PullKeepsAndPushesBackWhatTheRemoteDroppedWithoutADeletion) {
    linkFile(m_v0);
    // Another client removed "beta" without recording the deletion, and it was edited here: the
    // edit keeps it, and it has to reach the remote again instead of living only in the local
    // copy.
    for (const EntrySummary& s : await(bridge::listEntries())) {
        if (s.title != "beta") continue;
        const EntryDetail detail = await(bridge::entry(s.id));
        EntryInput input;
        input.title = detail.title;
        input.username = QStringLiteral("edited here");
        input.password = detail.password;
        await(bridge::updateEntry(s.id, input));
    }
    const QByteArray dropped = changed(m_v0, [](core::Vault& v) {
        std::erase_if(v.root.entries, [](const core::Entry& e) { return e.title == "beta"; });
        addEntry(v, "delta");
    });
    writeFile(m_remote, dropped);
    const auto summary = await(engine().pullMerge());
    ASSERT_TRUE(summary);
    const QStringList all = {"alpha", "beta", "delta"};
    EXPECT_EQ(titlesOf(readFile(cache())), all);
    EXPECT_EQ(titlesOf(readFile(m_remote)), all);
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
    EXPECT_FALSE(exists(pending()));
}

// A pull that brought changes merges once: the merge itself counts what the remote lacks, so
// no second merge (and no second encoding, with the key it would take) follows it, whether
// the result goes back to the linked file or not.
TEST_F(SyncEngine, APullOfAChangedFileMergesOnceAndPushesOnlyWhatTheRemoteLacks) {
    int merges = 0;
    m_parts.core.mergeWithRemote = [&merges](const std::optional<QByteArray>& ancestor,
                                             const QByteArray& remote) {
        ++merges;
        return bridge::mergeWithRemote(ancestor, remote);
    };
    newEngine();
    linkFile(m_v0);
    const QByteArray added = changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); });
    writeFile(m_remote, added);
    ASSERT_TRUE(await(engine().pullMerge()));
    EXPECT_EQ(merges, 1);
    EXPECT_EQ(readFile(m_remote), added);  // nothing here the file lacks: nothing written back

    // Another client removed "alpha" without recording it after it was edited here: the edit
    // keeps it, and the merged bytes go back as they are.
    for (const EntrySummary& s : await(bridge::listEntries())) {
        if (s.title != "alpha") continue;
        const EntryDetail detail = await(bridge::entry(s.id));
        EntryInput input;
        input.title = detail.title;
        input.username = QStringLiteral("edited here");
        input.password = detail.password;
        await(bridge::updateEntry(s.id, input));
    }
    const QByteArray dropped = changed(added, [](core::Vault& v) {
        std::erase_if(v.root.entries, [](const core::Entry& e) { return e.title == "alpha"; });
    });
    writeFile(m_remote, dropped);
    ASSERT_TRUE(await(engine().pullMerge()));
    EXPECT_EQ(merges, 2);
    EXPECT_EQ(titlesOf(readFile(m_remote)), QStringList({"alpha", "beta", "delta"}));
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
    EXPECT_EQ(readFile(cache()), readFile(m_remote));
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, PullWithoutSourceGivesNone) {
    EXPECT_FALSE(await(engine().pullMerge()).has_value());
    EXPECT_EQ(readFile(cache()), m_v0);
}

TEST_F(SyncEngine, PullFinishesAPendingPush) {
    auto remote = scripted(m_v0);
    remote->readError = ServiceError::other("offline");
    change("gamma");
    ASSERT_TRUE(await(engine().persist()).pushFailed());
    remote->readError.reset();
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); }));
    const auto summary = await(engine().pullMerge());
    ASSERT_TRUE(summary);
    const QStringList all = {"alpha", "beta", "delta", "gamma"};
    EXPECT_EQ(titlesOf(readFile(m_remote)), all);
    EXPECT_EQ(readFile(cache()), readFile(m_remote));
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, PullWhosePendingPushFailsKeepsTheMarkAndTheMerge) {
    auto remote = scripted(m_v0);
    remote->readError = ServiceError::other("offline");
    change("gamma");
    ASSERT_TRUE(await(engine().persist()).pushFailed());
    remote->readError.reset();
    remote->writeError = ServiceError::other("read-only medium");
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); }));
    const QByteArray remoteBefore = readFile(m_remote);
    const auto error = failureOf(engine().pullMerge());
    ASSERT_TRUE(error);
    EXPECT_NE(textOf(error).find("read-only medium"), std::string::npos) << textOf(error);
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(titlesOf(readFile(cache())), QStringList({"alpha", "beta", "delta", "gamma"}));
    EXPECT_EQ(readFile(m_remote), remoteBefore);
    EXPECT_EQ(readFile(ancestor()), m_v0);
}

TEST_F(SyncEngine, PulledOverrideIsPushedAndNeverBecomesTheAncestor) {
    linkFile(m_v0);
    // Bytes handed in from elsewhere (AutoFill's copy, a picked file) with a change of their own.
    const QByteArray elsewhere = changed(m_v0, [](core::Vault& v) { addEntry(v, "autofill"); });
    const auto summary = await(engine().pullMerge(elsewhere));
    ASSERT_TRUE(summary);
    const QStringList all = {"alpha", "autofill", "beta"};
    EXPECT_EQ(titlesOf(readFile(cache())), all);
    // The merged change is not left in memory and the local copy only: the remote has it.
    EXPECT_EQ(titlesOf(readFile(m_remote)), all);
    EXPECT_NE(readFile(ancestor()), elsewhere);
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, OverrideWhosePushFailsStaysPending) {
    auto remote = scripted(m_v0);
    remote->readError = ServiceError::other("offline");
    const QByteArray elsewhere = changed(m_v0, [](core::Vault& v) { addEntry(v, "autofill"); });
    EXPECT_TRUE(failureOf(engine().pullMerge(elsewhere)));
    EXPECT_EQ(titlesOf(readFile(cache())), QStringList({"alpha", "autofill", "beta"}));
    EXPECT_TRUE(exists(pending()));
    EXPECT_EQ(readFile(ancestor()), m_v0);
}

TEST_F(SyncEngine, AutofillReconciliationIsSavedAndPushedWhateverItCounted) {
    linkFile(m_v0);
    // AutoFill's copy only changed a password: no entry added.
    const QByteArray autofill = changed(m_v0, [](core::Vault& v) {
        for (core::Entry* e : v.all_entries_mut()) {
            if (e->title == "alpha") {
                e->password = "from-autofill";
                e->modified = core::Time::from_unix(1'800'000'000);
            }
        }
    });
    const auto reconciled = await(engine().mergeAndPersist(m_v0, autofill));
    EXPECT_EQ(reconciled.summary.added, 0u);
    EXPECT_EQ(reconciled.persisted.status, PersistResult::Status::synced);
    EXPECT_EQ(passwordOf(readFile(m_remote), "alpha"), "from-autofill");
    EXPECT_EQ(passwordOf(readFile(cache()), "alpha"), "from-autofill");
    EXPECT_FALSE(exists(pending()));
}

// retryPendingPush.

TEST_F(SyncEngine, RetryWithoutMarkIsTrueAndTouchesNoRemote) {
    auto remote = scripted(m_v0);
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(remote->reads, 0);
    EXPECT_EQ(remote->writes, 0);
}

TEST_F(SyncEngine, RetryClearsTheMarkOnlyWhenThereIsNothingToPushTo) {
    writeFile(pending(), "1");
    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, RetryKeepsTheMarkForALinkedFileUnderAnUnknownKind) {
    linkFile(m_v0);
    // A kind this version does not know: activeKind gives none, but the linked file is there.
    m_storage->setItem(RemoteRegistry::sourceKey, R"({"kind":"dropbox"})");
    change("gamma");
    const QByteArray saved = await(bridge::saveVault());
    writeFile(cache(), saved);
    writeFile(pending(), "1");
    EXPECT_TRUE(await(engine().retryPendingPush()));
    // Pushed, not forgotten.
    EXPECT_EQ(titlesOf(readFile(m_remote)), kWithGamma);
    EXPECT_FALSE(exists(pending()));
}

TEST_F(SyncEngine, RetryKeepsTheMarkForOneDriveWithoutASource) {
    m_storage->setItem(RemoteRegistry::sourceKey, R"({"kind":"oneDrive"})");
    writeFile(pending(), "1");
    EXPECT_FALSE(await(engine().retryPendingPush()));
    EXPECT_TRUE(exists(pending()));
}

// A change of the master password, before the linked file and the ancestor carry the new one.
// Against the real Secret Service when run under run_with_keyring.sh, else the in-memory one.
class PasswordChange : public SyncEngine {
protected:
    std::shared_ptr<SecureStorage> makeKeychain() override {
        if (qEnvironmentVariable("TESSARN_SECRET_SERVICE") != "1") return m_storage;
        // The keychain as the application reaches it: the shell's plug-in over its channel.
        shell::SecureStoragePlugin::install(&m_messenger);
        return std::make_shared<ChannelSecureStorage>(
            platformChannel(shell::channels::kSecureStorage, &m_messenger));
    }
    void TearDown() override {
        for (const QString& key : {VaultPersistence::earlierPasswordsKey, VaultBookmark::pathKey,
                                   VaultBookmark::nameKey, RemoteRegistry::sourceKey})
            await(secureDelete(m_keychain, StorageConfig::standard, key));
        SyncEngine::TearDown();
    }

    std::optional<QString> kept() {
        return await(
            m_keychain->read(VaultPersistence::earlierPasswordsKey, StorageConfig::standard));
    }

    // Lock, quit, start again and unlock the local copy (a push is pending) with `password`.
    void relaunch(const QString& password) {
        await(engine().whenIdle());
        await(bridge::lockVault());
        engine().sessionLocked();
        freshRegistry();
        newEngine();
        ASSERT_TRUE(await(bridge::openVault(readFile(cache()), "Work", password)).unlocked);
    }

    // The toast of a save, none when it was pushed; a failure to push never blames the
    // password that unlocked the vault.
    std::optional<PushFailure> saveAndToast(const QString& title) {
        change(title);
        const PersistResult result = await(engine().persist());
        if (!result.pushFailed()) return std::nullopt;
        EXPECT_FALSE(isWrongPassword(result.pushError)) << textOf(result.pushError);
        m_lastPushError = result.pushError;
        return result.failure;
    }

    std::exception_ptr m_lastPushError;

    shell::EngineMessenger m_messenger;
};

const QString kNew = QStringLiteral("new master password");

TEST_F(PasswordChange, MergedButNotPushedKeepsSyncingAcrossARelaunch) {
    auto remote = scripted(m_v0);
    writeFile(m_remote, changed(m_v0, [](core::Vault& v) { addEntry(v, "delta"); }));
    remote->writeError = ServiceError::other("share went away");
    change("gamma");
    const PersistResult changedPw = await(engine().changeMasterPassword(kPassword, kNew));
    ASSERT_TRUE(changedPw.pushFailed());
    EXPECT_EQ(remote->writes, 1);  // it merged, then the push failed
    EXPECT_TRUE(kept().has_value());

    // While the share is gone, saves and retries say so, before and after a relaunch.
    EXPECT_EQ(saveAndToast("eps"), kGeneric);
    relaunch(kNew);
    EXPECT_EQ(saveAndToast("zeta"), kGeneric);
    EXPECT_FALSE(await(engine().retryPendingPush()));

    remote->writeError.reset();
    EXPECT_TRUE(await(engine().retryPendingPush()));
    const QStringList all = {"alpha", "beta", "delta", "eps", "gamma", "zeta"};
    EXPECT_EQ(titlesOf(readFile(m_remote), kNew), all);
    EXPECT_EQ(titlesOf(readFile(ancestor()), kNew), all);
    EXPECT_FALSE(exists(pending()));
    // Both copies carry the new password: the earlier one is no longer kept.
    EXPECT_EQ(kept(), std::nullopt);
    EXPECT_EQ(saveAndToast("eta"), std::nullopt);
}

struct OfflineRow {
    const char* name;
    bool otherDeviceChanged;
};

class PasswordChangedOffline : public PasswordChange,
                               public ::testing::WithParamInterface<OfflineRow> {};

TEST_P(PasswordChangedOffline, RetryAndSavesWorkAfterLockAndUnlockWithTheNewPassword) {
    linkFile(m_v0);
    const QString away = m_remote + ".away";
    ASSERT_TRUE(QFile::rename(m_remote, away));  // offline
    change("gamma");
    ASSERT_TRUE(await(engine().changeMasterPassword(kPassword, kNew)).pushFailed());
    relaunch(kNew);

    QByteArray remoteBytes = readFile(away);
    QStringList all = kWithGamma;
    if (GetParam().otherDeviceChanged) {
        remoteBytes = changed(remoteBytes, [](core::Vault& v) { addEntry(v, "delta"); });
        all = {"alpha", "beta", "delta", "gamma"};
    }
    QFile::remove(away);
    writeFile(m_remote, remoteBytes);  // back online, still under the old password

    EXPECT_TRUE(await(engine().retryPendingPush()));
    EXPECT_EQ(titlesOf(readFile(m_remote), kNew), all);
    EXPECT_EQ(readFile(ancestor()), readFile(m_remote));
    EXPECT_EQ(kept(), std::nullopt);
    EXPECT_EQ(saveAndToast("eps"), std::nullopt);
    all << "eps";
    all.sort();
    EXPECT_EQ(titlesOf(readFile(m_remote), kNew), all);
}

INSTANTIATE_TEST_SUITE_P(Rows, PasswordChangedOffline,
                         ::testing::Values(OfflineRow{"LinkedFileChangedElsewhere", true},
                                           OfflineRow{"LinkedFileUnchanged", false}),
                         [](const ::testing::TestParamInfo<OfflineRow>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(PasswordChange, ALinkedFileUnderAnUnknownPasswordIsNamedNotTheTypedPassword) {
    linkFile(m_v0);
    // Another device changed the password of the linked file; this one never knew it.
    core::Vault elsewhere = openVault(m_v0);
    addEntry(elsewhere, "delta");
    auto saved = kdbx::save_bytes(elsewhere, kdbx::UnlockKey::from_password("set elsewhere"));
    ASSERT_TRUE(saved);
    writeFile(m_remote, QByteArray(reinterpret_cast<const char*>(saved->data()),
                                   static_cast<qsizetype>(saved->size())));
    EXPECT_EQ(saveAndToast("gamma"), kGeneric);
    EXPECT_EQ(describeError(m_lastPushError), remoteVaultUnknownPasswordText);
    const auto pulled = failureOf(engine().pullMerge());
    ASSERT_TRUE(pulled);
    EXPECT_EQ(describeError(pulled), remoteVaultUnknownPasswordText);
    EXPECT_FALSE(isWrongPassword(pulled));
    EXPECT_EQ(coreErrorCode(pulled), ErrorCode::RemoteIncorrectKey);
}

TEST_F(PasswordChange, AWrongCurrentPasswordChangesAndKeepsNothing) {
    linkFile(m_v0);
    const auto failed = failureOf(engine().changeMasterPassword("not it", kNew));
    ASSERT_TRUE(failed);
    EXPECT_EQ(describeError(failed), "Wrong master password — try again");
    EXPECT_EQ(kept(), std::nullopt);
    EXPECT_EQ(titlesOf(await(bridge::saveVault())), QStringList({"alpha", "beta"}));
}

TEST(SameBytes, ComparesLengthAndEveryByte) {
    EXPECT_FALSE(VaultPersistence::sameBytes("abc", std::nullopt));
    EXPECT_FALSE(VaultPersistence::sameBytes("abc", QByteArray("abcd")));
    EXPECT_FALSE(VaultPersistence::sameBytes("abc", QByteArray("abd")));
    EXPECT_TRUE(VaultPersistence::sameBytes("abc", QByteArray("abc")));
    EXPECT_TRUE(VaultPersistence::sameBytes("", QByteArray("")));
}

// An entry the core added whose save failed is reported typed, with its id (the core holds it);
// asking for that entry again with the same input saves it.
TEST_F(SyncEngine, AnEntryWhoseSaveFailedIsReportedWithItsIdAndSavedOnRetry) {
    const QString blocked = m_support + "/blocked";
    writeFile(blocked, "not a folder");
    auto broken = std::make_shared<bool>(true);
    m_parts.openStore = [broken, blocked, folders = m_parts.folders] {
        return *broken ? readyFuture(VaultStore(blocked + "/support")) : openVaultStore(folders);
    };
    newEngine();
    const EntryInput input{.title = "gamma",
                           .username = "me",
                           .password = "pw",
                           .url = "",
                           .notes = "",
                           .otp = std::nullopt};
    QString id;
    try {
        await(engine().saveEntry(QString(), input));
        ADD_FAILURE() << "the save could not write the local copy";
    } catch (const UnsavedChange& unsaved) {
        id = unsaved.entryId();
        EXPECT_TRUE(unsaved.cause());
    }
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(titlesOf(await(bridge::saveVault())), kWithGamma);

    *broken = false;
    const auto saved = await(engine().saveEntry(id, input));
    EXPECT_EQ(saved.value, id);
    EXPECT_EQ(titlesOf(readFile(cache())), kWithGamma);
}

}  // namespace
}  // namespace tessarn::app
