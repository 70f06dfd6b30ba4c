// Live sync against a real folder: another client (keepassxc-cli) writes the linked vault file,
// or leaves a conflict copy beside it, while the session is open; the watch pulls and merges it
// with no call from a screen. Also the save that races a peer's write, and what ends the watch.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge/api.h"
#include "services/folders.h"
#include "services/secure_storage.h"
#include "services/sync/live_sync.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "sync_test_support.h"

namespace tessarn::app {
namespace {

using namespace synctest;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// keepassxc-cli `command` on `file` (the master password on its standard input); its output.
std::optional<std::string> cli(const QString& file, const std::string& command,
                               const std::string& args = "", const QString& password = kPassword) {
    QTemporaryDir dir;
    const std::string in = dir.path().toStdString() + "/in",
                      out = dir.path().toStdString() + "/out";
    std::ofstream(in) << password.toStdString() << "\n";
    const std::string line = "keepassxc-cli " + command + " -q " + quote(file.toStdString()) + " " +
                             args + " < " + quote(in) + " > " + quote(out) + " 2>/dev/null";
    const int status = std::system(line.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The titles keepassxc-cli lists in a vault file (recursively, groups left out).
QStringList cliTitles(const QString& file) {
    const auto listed = cli(file, "ls", "-R -f");
    if (!listed) return {QStringLiteral("<unreadable>")};
    QStringList titles;
    for (const QString& line : QString::fromStdString(*listed).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(u'/') || line.contains(QStringLiteral("[empty]"))) continue;
        titles << line.section(u'/', -1);
    }
    titles.sort();
    return titles;
}

QStringList titlesHere() {
    QStringList titles;
    for (const EntrySummary& s : await(bridge::listEntries())) titles << s.title;
    titles.sort();
    return titles;
}

// A remote source over the linked file whose first write is raced by another client: it writes
// the file after our read and before our replacement.
class RacedSource final : public RemoteSource {
public:
    RacedSource(std::shared_ptr<RemoteSource> inner, std::function<void()> peer)
        : m_inner(std::move(inner)), m_peer(std::move(peer)) {}
    RemoteKind kind() const override { return m_inner->kind(); }
    QFuture<RemoteRead> read() override { return m_inner->read(); }
    QFuture<void> write(const QByteArray& bytes, const std::optional<QString>& version) override {
        ++writes;
        if (auto peer = std::exchange(m_peer, nullptr)) peer();
        return m_inner->write(bytes, version);
    }
    QJsonObject toJson() const override { return m_inner->toJson(); }
    int writes = 0;

private:
    std::shared_ptr<RemoteSource> m_inner;
    std::function<void()> m_peer;
};

class LiveSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "keepassxc-cli is not installed";
        ensureCore();
        ASSERT_TRUE(makeEngineDirs(m_tmp, m_support, m_remote));
        m_folder = QFileInfo(m_remote).absolutePath();
    }

    void TearDown() override {
        m_live.reset();
        if (!m_engine) return;
        await(m_engine->whenIdle());
        await(bridge::lockVault());
        m_engine->sessionLocked();
    }

    // Opens `bytes` as the session's vault, linked to the remote file (synchronised), and
    // starts watching it with short waits.
    void openLinked(const QByteArray& bytes, bool watch = true) {
        VaultPersistence::Parts parts = VaultPersistence::defaultParts();
        parts.folders = std::make_shared<FixedFolderProvider>(m_support, m_tmp.path() + "/docs");
        parts.keychain = m_keychain;
        parts.registry.active = [this]() -> QFuture<std::shared_ptr<RemoteSource>> {
            if (m_source) return QtFuture::makeReadyFuture(m_source);
            return m_registry->active();
        };
        parts.registry.activeKind = [this] { return m_registry->activeKind(); };
        m_engine = std::make_unique<VaultPersistence>(std::move(parts));
        m_engine->sessionStarting();
        ASSERT_TRUE(await(bridge::openVault(bytes, "Work", kPassword)).unlocked);
        writeFile(m_support + "/tessarn_persisted.kdbx", bytes);
        writeFile(m_remote, bytes);
        writeFile(m_support + "/tessarn_ancestor.kdbx", bytes);
        await(secureWrite(m_keychain, VaultBookmark::pathKey, m_remote));
        await(secureWrite(m_keychain, VaultBookmark::nameKey, "Vault.kdbx"));
        m_registry = std::make_unique<RemoteRegistry>(m_keychain);
        if (!watch) return;
        LiveSync::Options options;
        options.settle = std::chrono::milliseconds(150);
        options.pollLocal = options.pollRemote = std::chrono::milliseconds(200);
        m_live = std::make_unique<LiveSync>(*m_engine, *m_registry, options);
        QObject::connect(m_live.get(), &LiveSync::pulled, [this](const auto& summary) {
            if (summary) m_merged.push_back(*summary);
        });
        QObject::connect(m_live.get(), &LiveSync::pullFailed,
                         [this](std::exception_ptr e) { m_failures.push_back(e); });
        await(m_live->start());
        ASSERT_TRUE(m_live->watching());
    }

    void addHere(const QString& title) {
        EntryInput input;
        input.title = title;
        input.username = "me";
        input.password = "pw-" + title;
        await(bridge::addEntry(input));
    }

    // The watch has pulled what it saw (and nothing waits to be looked at).
    bool arrived(const QString& title) {
        return waitUntil([&] { return titlesHere().contains(title); });
    }

    QTemporaryDir m_tmp;
    QString m_support;
    QString m_remote;
    QString m_folder;
    std::shared_ptr<SecureStorage> m_keychain = std::make_shared<MemorySecureStorage>();
    std::unique_ptr<RemoteRegistry> m_registry = std::make_unique<RemoteRegistry>(m_keychain);
    std::shared_ptr<RemoteSource> m_source;  // none: the registry's linked-file source
    std::unique_ptr<VaultPersistence> m_engine;
    std::unique_ptr<LiveSync> m_live;
    std::vector<MergeSummary> m_merged;
    std::vector<std::exception_ptr> m_failures;
};

// How another client's change reaches the file.
struct PeerWrite {
    const char* name;
    std::function<void(const QString& file)> write;
};

void PrintTo(const PeerWrite& row, std::ostream* out) { *out << row.name; }

class PeerWrites : public LiveSyncTest, public ::testing::WithParamInterface<PeerWrite> {};

TEST_P(PeerWrites, ArriveWithoutACallFromTheScreen) {
    openLinked(saveVault(makeVault({"alpha", "beta"})));
    GetParam().write(m_remote);
    ASSERT_TRUE(arrived("peer-entry")) << titlesHere().join(",").toStdString();
    EXPECT_EQ(titlesHere(), QStringList({"alpha", "beta", "peer-entry"}));
    // The pull left the engine's files as a refresh does: the ancestor is the peer's file.
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(m_support + "/tessarn_ancestor.kdbx") == readFile(m_remote); }));
    EXPECT_TRUE(titlesOf(readFile(m_support + "/tessarn_persisted.kdbx")).contains("peer-entry"));
    ASSERT_TRUE(waitUntil([&] { return !m_merged.empty(); }));
    EXPECT_TRUE(m_failures.empty());
    EXPECT_EQ(m_merged.front().added, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PeerWrites,
    ::testing::Values(
        // keepassxc-cli saves through a temporary file renamed over the vault.
        PeerWrite{"KeepassxcAdd",
                  [](const QString& file) { ASSERT_TRUE(cli(file, "add", "peer-entry")); }},
        PeerWrite{"RenamedOverIt",
                  [](const QString& file) {
                      const QByteArray next = changed(
                          readFile(file), [](core::Vault& v) { addEntry(v, "peer-entry"); });
                      writeFile(file + ".syncthing.tmp", next);
                      ASSERT_EQ(::rename(QFile::encodeName(file + ".syncthing.tmp").constData(),
                                         QFile::encodeName(file).constData()),
                                0);
                  }},
        // A tool that rewrites the file in place, in pieces.
        PeerWrite{"RewrittenInPlace",
                  [](const QString& file) {
                      const QByteArray next = changed(
                          readFile(file), [](core::Vault& v) { addEntry(v, "peer-entry"); });
                      QFile out(file);
                      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
                      const qsizetype half = next.size() / 2;
                      out.write(next.left(half));
                      out.flush();
                      out.write(next.mid(half));
                      out.close();
                  }}),
    [](const auto& row) { return std::string(row.param.name); });

// A file that changed nowhere costs no read: events of other files in the folder, and the
// periodic look, find it as it was.
TEST_F(LiveSyncTest, AnUnchangedFileIsNeverRead) {
    openLinked(saveVault(makeVault({"alpha"})));
    writeFile(m_folder + "/notes.txt", "another file in the synced folder");
    writeFile(m_folder + "/Vault-old.kdbx", "a backup, no conflict copy");
    // Both settle waits and several periodic looks pass.
    const int settledBefore = m_live->looks();
    ASSERT_TRUE(waitUntil([&] { return m_live->looks() >= settledBefore + 3; }));
    EXPECT_EQ(m_live->pullsStarted(), 0);
}

// A save whose push reads the file, and before it replaces it another client writes it: the
// replacement is refused right before the rename, the file is read and merged again, and both
// changes end in the file.
TEST_F(LiveSyncTest, ASaveRacingAPeersWriteKeepsBoth) {
    openLinked(saveVault(makeVault({"alpha"})), false);
    auto inner = await(m_registry->active());
    ASSERT_TRUE(inner);
    const QString file = m_remote;
    auto raced = std::make_shared<RacedSource>(
        inner, [file] { ASSERT_TRUE(cli(file, "add", "peer-race")); });
    m_source = raced;
    addHere("ours");
    const PersistResult result = await(m_engine->persist());
    EXPECT_EQ(result.status, PersistResult::Status::synced);
    EXPECT_EQ(raced->writes, 2);  // refused once, then written with the peer's entry merged
    EXPECT_EQ(cliTitles(m_remote), QStringList({"alpha", "ours", "peer-race"}));
    EXPECT_EQ(titlesHere(), QStringList({"alpha", "ours", "peer-race"}));
    EXPECT_EQ(readFile(m_support + "/tessarn_ancestor.kdbx"), readFile(m_remote));
    EXPECT_FALSE(exists(m_support + "/tessarn_pending_push"));
}

// Conflict copies, one per naming scheme, each written by keepassxc-cli from the same ancestor as
// the linked file with a different change: the watch pulls both, the linked file ends with both
// changes (and ours), and the copy is set aside.
struct CopyScheme {
    const char* name;
    QString fileName;
    QString tool;
};

void PrintTo(const CopyScheme& row, std::ostream* out) { *out << row.name; }

class ConflictCopies : public LiveSyncTest, public ::testing::WithParamInterface<CopyScheme> {};

TEST_P(ConflictCopies, AreMergedPushedAndSetAside) {
    const QByteArray start = saveVault(makeVault({"alpha", "beta"}));
    openLinked(start);
    QList<QStringList> merged;  // tool, file name
    QObject::connect(m_engine.get(), &VaultPersistence::conflictCopyMerged,
                     [&](const QString& tool, const QString& name) {
                         merged.append({tool, name});
                     });
    addHere("ours");
    ASSERT_EQ(await(m_engine->persist()).status, PersistResult::Status::synced);
    // Two other devices wrote before they heard from each other (or from us): the sync tool
    // keeps one as the vault and renames the other.
    // The copy is made elsewhere and arrives whole, as a sync tool puts it there.
    const QString copy = m_folder + "/" + GetParam().fileName;
    const QString made = m_tmp.path() + "/" + GetParam().fileName;
    writeFile(made, start);
    ASSERT_TRUE(cli(made, "edit", "-u from-copy beta"));
    ASSERT_TRUE(cli(made, "add", "copy-entry"));
    ASSERT_TRUE(cli(m_remote, "add", "linked-entry"));
    ASSERT_EQ(::rename(QFile::encodeName(made).constData(), QFile::encodeName(copy).constData()),
              0);

    ASSERT_TRUE(waitUntil([&] { return merged.count() == 1; }));
    EXPECT_EQ(merged.at(0), QStringList({GetParam().tool, GetParam().fileName}));
    const QStringList all = {"alpha", "beta", "copy-entry", "linked-entry", "ours"};
    EXPECT_EQ(cliTitles(m_remote), all);
    EXPECT_EQ(titlesHere(), all);
    const auto shown = cli(m_remote, "show", "-a UserName beta");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "from-copy\n");
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(exists(m_folder + "/.tessarn-merged/" + GetParam().fileName));
    EXPECT_EQ(readFile(m_support + "/tessarn_ancestor.kdbx"), readFile(m_remote));
    EXPECT_FALSE(exists(m_support + "/tessarn_pending_push"));
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ConflictCopies,
    ::testing::Values(
        CopyScheme{"Syncthing", "Vault.sync-conflict-20261215-101500-ABCDEFG.kdbx", "Syncthing"},
        CopyScheme{"Nextcloud", "Vault (conflicted copy 2026-12-15 101500).kdbx", "Nextcloud"},
        CopyScheme{"Dropbox", "Vault (laptop's conflicted copy 2026-12-15).kdbx", "Dropbox"},
        CopyScheme{"OneDrive", "Vault-LAPTOP.kdbx", "OneDrive"}),
    [](const auto& row) { return std::string(row.param.name); });

// Files named like conflict copies that are not copies of this vault stay as they are, and each
// is named once.
TEST_F(LiveSyncTest, AForeignVaultWithAConflictCopysNameIsLeftAlone) {
    openLinked(saveVault(makeVault({"alpha"})));
    QStringList refused;
    int merged = 0;
    QObject::connect(m_engine.get(), &VaultPersistence::conflictCopyRefused,
                     [&](const QString& name) { refused << name; });
    QObject::connect(m_engine.get(), &VaultPersistence::conflictCopyMerged, [&] { ++merged; });
    const QString other = m_folder + "/Vault.sync-conflict-20261215-101500-OTHERVT.kdbx";
    const QString locked = m_folder + "/Vault (conflicted copy 2026-12-15 101500).kdbx";
    const QByteArray otherBytes = saveVault(makeVault({"someone else's"}));  // same password
    const QByteArray lockedBytes = saveVault(makeVault({"alpha"}), "another password");
    writeFile(other, otherBytes);
    writeFile(locked, lockedBytes);
    ASSERT_TRUE(waitUntil([&] { return refused.count() == 2; }));
    // Another pull (the user's) names them no more.
    ASSERT_TRUE(await(m_engine->pullMerge()));
    ASSERT_TRUE(cli(m_remote, "add", "peer-entry"));
    ASSERT_TRUE(arrived("peer-entry"));
    refused.sort();
    EXPECT_EQ(refused, QStringList({QFileInfo(locked).fileName(), QFileInfo(other).fileName()}));
    EXPECT_EQ(merged, 0);
    EXPECT_EQ(readFile(other), otherBytes);
    EXPECT_EQ(readFile(locked), lockedBytes);
    EXPECT_FALSE(exists(m_folder + "/.tessarn-merged"));
    EXPECT_EQ(titlesHere(), QStringList({"alpha", "peer-entry"}));
}

TEST(ConflictCopyNames, OnlyTheToolsSchemesForThisFile) {
    struct Row {
        QString candidate;
        std::optional<QString> tool;
    };
    const std::vector<Row> rows = {
        {"Vault.sync-conflict-20261215-101500-ABCDEFG.kdbx", "Syncthing"},
        {"Vault (conflicted copy 2026-12-15 101500).kdbx", "Nextcloud"},
        {"Vault (conflicted copy alice 2026-12-15 101500).kdbx", "Nextcloud"},
        {"Vault (laptop's conflicted copy 2026-12-15).kdbx", "Dropbox"},
        {"Vault (Ana's MacBook's conflicted copy 2026-12-15 (1)).kdbx", "Dropbox"},
        {"Vault-LAPTOP.kdbx", "OneDrive"},
        {"Vault-DESKTOP-5RLM0JD.kdbx", "OneDrive"},
        {"Vault.kdbx", std::nullopt},
        {"Vault-old.kdbx", std::nullopt},
        {"Vault-backup.kdbx", std::nullopt},
        {"Vault.sync-conflict-20261215-101500-ABCDEFG.kdbx.tmp", std::nullopt},
        {".syncthing.Vault.kdbx.tmp", std::nullopt},
        {"Other.sync-conflict-20261215-101500-ABCDEFG.kdbx", std::nullopt},
        {"Vaults (conflicted copy 2026-12-15 101500).kdbx", std::nullopt},
        {"Vault (conflicted copy 2026-12-15).kdbx", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FilesRemoteSource::conflictToolOf("Vault.kdbx", row.candidate), row.tool)
            << row.candidate.toStdString();
    }
    // A name with characters that mean something in a pattern.
    EXPECT_EQ(FilesRemoteSource::conflictToolOf(
                  "a+b (1).kdbx", "a+b (1).sync-conflict-20261215-101500-ABCDEFG.kdbx"),
              QString("Syncthing"));
    EXPECT_EQ(FilesRemoteSource::conflictToolOf(
                  "a+b (1).kdbx", "aab (1).sync-conflict-20261215-101500-ABCDEFG.kdbx"),
              std::nullopt);
}

// What ends the watch: a lock (the auto-lock locks the same way), sleep; and a missing file is
// reported once and picked up again when it is back.
TEST_F(LiveSyncTest, ALockEndsTheWatch) {
    openLinked(saveVault(makeVault({"alpha"})));
    EXPECT_FALSE(m_live->watchedPath().isEmpty());
    await(m_engine->lockVault());
    EXPECT_FALSE(m_live->watching());
    EXPECT_TRUE(m_live->watchedPath().isEmpty());
    // Nothing is looked at any more, whatever happens to the file.
    const int looks = m_live->looks();
    ASSERT_TRUE(cli(m_remote, "add", "peer-entry"));
    spin(50);
    EXPECT_EQ(m_live->looks(), looks);
    EXPECT_EQ(m_live->pullsStarted(), 0);
}

TEST_F(LiveSyncTest, SleepPausesTheWatchAndWakingLooksAgain) {
    openLinked(saveVault(makeVault({"alpha"})));
    m_live->suspend();
    EXPECT_FALSE(m_live->watching());
    const int looks = m_live->looks();
    ASSERT_TRUE(cli(m_remote, "add", "peer-entry"));
    spin(50);
    EXPECT_EQ(m_live->looks(), looks);
    m_live->resume();
    EXPECT_TRUE(m_live->watching());
    ASSERT_TRUE(arrived("peer-entry"));
}

TEST_F(LiveSyncTest, AMissingFileIsReportedOnceAndFollowedWhenItIsBack) {
    openLinked(saveVault(makeVault({"alpha"})));
    const QByteArray linked = readFile(m_remote);
    ASSERT_TRUE(QFile::remove(m_remote));
    ASSERT_TRUE(waitUntil([&] { return !m_failures.empty(); }));
    const std::optional<ServiceError> error = serviceErrorOf(m_failures.front());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ServiceError::Kind::FileSystem);
    EXPECT_EQ(error->osError(), ENOENT);
    // Several looks later it is still one report.
    const int looks = m_live->looks();
    ASSERT_TRUE(waitUntil([&] { return m_live->looks() >= looks + 2; }));
    EXPECT_EQ(m_failures.size(), 1u);
    // Back (a drive mounted again), with another device's change.
    writeFile(m_remote, changed(linked, [](core::Vault& v) { addEntry(v, "peer-entry"); }));
    ASSERT_TRUE(arrived("peer-entry"));
    EXPECT_EQ(m_failures.size(), 1u);
}

}  // namespace
}  // namespace tessarn::app
