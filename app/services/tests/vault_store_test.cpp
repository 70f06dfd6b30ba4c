/*
 * Tests the folder store that keeps the vault's local copy, sync ancestor, pending-push mark and
 * last-sync file, each against a fresh temporary root. Every test opens the store through
 * openVaultStore with a FixedFolderProvider that names a support folder and a Documents folder. It
 * then checks the result directly on disk with readFile, entriesOf and stat. The tests cover the
 * folder's creation and 0700 mode, writes that replace rather than truncate and leave 0600 files,
 * removal of stale temporaries at opening, rejection of a damaged local copy, moving files over
 * from Documents, and a folder lock that keeps a second process out.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "services/service_error.h"
#include "services/vault_store.h"
#include "test_support.h"

namespace tessarn::app {
namespace {

using testing::await;
using testing::kdbxLike;
using testing::readFile;
using testing::writeFile;

// All entries are listed, hidden and system ones included and "." and ".." left out, so a stray
// dot-file or special file would show in the comparisons. The list is sorted by name so it can be
// compared with fixed lists.
QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Both the access time and the modification time are set to seconds since the epoch, with zero
// nanoseconds. Flags 0 follows symlinks. The move tests decide which copy is newer from these
// times.
void setMtime(const QString& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class VaultStoreTest : public ::testing::Test {
protected:
    // Only Documents is created here. The support folder is left for open() to create, which
    // OpenCreatesTheFolder checks.
    void SetUp() override {
        testing::ensureApp();
        ASSERT_TRUE(m_root.isValid());
        m_support = m_root.path() + "/share/Tessarn";
        m_documents = m_root.path() + "/Documents";
        ASSERT_TRUE(QDir().mkpath(m_documents));
    }
    // Errors from openVaultStore come out of open() as exceptions, and the refusal and
    // relative-path tests rely on this.
    VaultStore open() {
        return await(openVaultStore(std::make_shared<FixedFolderProvider>(m_support, m_documents)));
    }

    QTemporaryDir m_root;
    QString m_support;
    QString m_documents;
};

TEST_F(VaultStoreTest, OpenCreatesTheFolderAndNamesTheFiles) {
    const VaultStore store = open();
    EXPECT_EQ(store.dir(), m_support);
    EXPECT_TRUE(QFileInfo(m_support).isDir());
    EXPECT_EQ(store.cacheFile(), m_support + "/tessarn_persisted.kdbx");
    EXPECT_EQ(store.ancestorFile(), m_support + "/tessarn_ancestor.kdbx");
    EXPECT_EQ(store.pendingPushFile(), m_support + "/tessarn_pending_push");
    EXPECT_EQ(store.lastSyncedFile(), m_support + "/tessarn_last_synced");
    EXPECT_EQ(toString(UnlockSource::pickedBytes), "UnlockSource.pickedBytes");
    EXPECT_EQ(toString(UnlockSource::localCache), "UnlockSource.localCache");
    EXPECT_EQ(toString(UnlockSource::bookmark), "UnlockSource.bookmark");
}

TEST_F(VaultStoreTest, TheFolderIsTheUsersAlone) {
    // With umask 022, a folder created with default permissions would be 0755. Getting 0700 shows
    // that the store sets the mode itself.
    const mode_t previous = ::umask(022);
    auto modeOf = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(m_support).constData(), &st), 0);
        return st.st_mode & 0777;
    };
    open();
    EXPECT_EQ(modeOf(), 0700u) << "a new folder";
    // As earlier versions left it.
    ASSERT_EQ(::chmod(QFile::encodeName(m_support).constData(), 0755), 0);
    open();
    EXPECT_EQ(modeOf(), 0700u) << "an existing folder";
    ::umask(previous);
}

TEST_F(VaultStoreTest, OpenWithARelativeFolderFails) {
    // A relative support path is refused with a ServiceError.
    EXPECT_THROW(await(openVaultStore(std::make_shared<FixedFolderProvider>("rel/dir", ""))),
                 ServiceError);
}

// Each row ties a file getter to its writer, so one loop runs the same checks on both files.
struct StoreFileRow {
    const char* name;
    QString (VaultStore::*file)() const;
    QFuture<void> (VaultStore::*write)(const QByteArray&) const;
};

TEST_F(VaultStoreTest, WritesReplaceTheWholeFileAndLeaveNoTemporaryFile) {
    const VaultStore store = open();
    const std::vector<StoreFileRow> rows = {
        {"cache", &VaultStore::cacheFile, &VaultStore::writeCache},
        {"ancestor", &VaultStore::ancestorFile, &VaultStore::writeAncestor},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = (store.*row.file)();
        // A 5000-byte write followed by a five-byte one shows whether any of the longer content
        // survives.
        await((store.*row.write)(kdbxLike(QByteArray(5000, 'a'))));
        EXPECT_EQ(readFile(path), kdbxLike(QByteArray(5000, 'a')));
        // A shorter write leaves nothing of the longer one behind.
        await((store.*row.write)(QByteArray("short")));
        EXPECT_EQ(readFile(path), QByteArray("short"));
        // Empty bytes are a valid write too.
        await((store.*row.write)(QByteArray()));
        EXPECT_TRUE(QFileInfo::exists(path));
        EXPECT_EQ(QFileInfo(path).size(), 0);
        // The files hold secrets: private to the user.
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // Written files are 0600 whatever the process umask is.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Only the two target files remain, so no temporary file is left over from the six writes.
    EXPECT_EQ(entriesOf(m_support),
              QStringList({"tessarn_ancestor.kdbx", "tessarn_persisted.kdbx"}));
}

// A reader opened before the second write keeps the old file. Had the write truncated and
// rewritten the same file in place, this reader would see "new" or nothing.
TEST_F(VaultStoreTest, AWriteNeverTruncatesTheOldFileInPlace) {
    const VaultStore store = open();
    await(store.writeCache(kdbxLike("old version")));
    // A reader that has the old file open keeps reading the whole old version.
    QFile reader(store.cacheFile());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    await(store.writeCache(kdbxLike("new")));
    EXPECT_EQ(reader.readAll(), kdbxLike("old version"));
    EXPECT_EQ(readFile(store.cacheFile()), kdbxLike("new"));
}

TEST_F(VaultStoreTest, AFailedWriteKeepsTheOldStateAndRemovesItsTemporaryFile) {
    const VaultStore store = open();
    // A non-empty folder in the place of the ancestor: the rename cannot replace it.
    ASSERT_TRUE(QDir().mkpath(store.ancestorFile() + "/blocker"));
    EXPECT_THROW(await(store.writeAncestor(kdbxLike("x"))), ServiceError);
    EXPECT_EQ(entriesOf(m_support), QStringList({"tessarn_ancestor.kdbx"}));
    EXPECT_TRUE(QFileInfo(store.ancestorFile()).isDir());
}

TEST_F(VaultStoreTest, OpeningRemovesOnlyTheTemporaryFilesOfOurOwnWrites) {
    ASSERT_TRUE(QDir().mkpath(m_support));
    const QByteArray vaultSized = kdbxLike(QByteArray(256 * 1024, 'v'));
    // A name counts as stale when it is a store file name, then ".tmp-", then six letters or
    // digits. Each kept name breaks one of these parts: another prefix, four or seven characters,
    // an underscore, or another suffix. The 256 KiB size shows that large temporaries are removed
    // too.
    const QStringList stale = {"tessarn_persisted.kdbx.tmp-a1B2c3",
                               "tessarn_ancestor.kdbx.tmp-ZZZZZZ",
                               "tessarn_pending_push.tmp-000000", "tessarn_last_synced.tmp-xY9q2K"};
    for (const QString& name : stale) writeFile(m_support + "/" + name, vaultSized);
    // Not ours, or not a file: they stay.
    const QStringList kept = {
        "notes.tmp-a1B2c3", "tessarn_persisted.kdbx.tmp-a1B2", "tessarn_persisted.kdbx.tmp-a1B2c3d",
        "tessarn_persisted.kdbx.tmp-a1B_c3", "tessarn_persisted.kdbx.tessarn-tmp"};
    for (const QString& name : kept) writeFile(m_support + "/" + name, "x");
    const QString outside = m_root.path() + "/outside";
    writeFile(outside, "outside");
    // A symlink with a matching name must stay, and its target must stay untouched. So must a
    // folder with a matching name, below.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(),
                  QFile::encodeName(m_support + "/tessarn_ancestor.kdbx.tmp-LINK00").constData()),
        0);
    ASSERT_TRUE(QDir().mkpath(m_support + "/tessarn_persisted.kdbx.tmp-FOLDER"));
    writeFile(m_support + "/tessarn_persisted.kdbx", kdbxLike("the local copy"));

    const VaultStore store = open();
    QStringList expected = kept;
    expected << "tessarn_ancestor.kdbx.tmp-LINK00"
             << "tessarn_persisted.kdbx"
             << "tessarn_persisted.kdbx.tmp-FOLDER";
    // The expected list is sorted because entriesOf returns names in sorted order.
    expected.sort();
    EXPECT_EQ(entriesOf(m_support), expected);
    EXPECT_EQ(readFile(outside), QByteArray("outside"));
    EXPECT_EQ(readFile(store.cacheFile()), kdbxLike("the local copy"));
}

TEST_F(VaultStoreTest, ReadAncestorBeforeAnySynchronisationIsNone) {
    const VaultStore store = open();
    EXPECT_EQ(await(store.readAncestor()), std::nullopt);
    await(store.writeAncestor("ancestor bytes"));
    // Unlike readCache, readAncestor hands back bytes that do not start like a KDBX file.
    EXPECT_EQ(await(store.readAncestor()), std::optional<QByteArray>("ancestor bytes"));
}

TEST_F(VaultStoreTest, PendingPushMark) {
    const VaultStore store = open();
    EXPECT_FALSE(await(store.hasPendingPush()));
    // Clearing without a mark does nothing and raises nothing.
    EXPECT_NO_THROW(await(store.clearPendingPush()));
    await(store.markPendingPush());
    EXPECT_TRUE(await(store.hasPendingPush()));
    // The mark file holds "1", but only its existence counts, as the empty write below shows.
    EXPECT_EQ(readFile(store.pendingPushFile()), QByteArray("1"));
    await(store.clearPendingPush());
    EXPECT_FALSE(await(store.hasPendingPush()));
    // Only its existence counts: an empty mark is a mark.
    writeFile(store.pendingPushFile(), QByteArray());
    EXPECT_TRUE(await(store.hasPendingPush()));
}

TEST_F(VaultStoreTest, ADamagedLocalCopyIsReportedNotTrusted) {
    const VaultStore store = open();
    // A missing local copy reads as nullopt. A copy with bad content throws instead.
    EXPECT_EQ(await(store.readCache()), std::nullopt);
    struct Row {
        const char* name;
        QByteArray bytes;
        bool damaged;
    };
    const std::vector<Row> rows = {
        {"vault", kdbxLike("rest of the file"), false},
        {"empty", QByteArray(), true},
        {"cut inside the signature", kdbxLike("").left(6), true},
        {"not a vault", QByteArray("<?xml version=\"1.0\"?><KeePassFile/>"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(store.cacheFile(), row.bytes);
        if (row.damaged) {
            try {
                await(store.readCache());
                ADD_FAILURE() << "no error";
            } catch (const ServiceError& e) {
                // Every damaged case gives the same fixed message constant, so a caller can
                // recognise it.
                EXPECT_EQ(e.message(), VaultStore::cacheDamagedMessage);
            }
        } else {
            EXPECT_EQ(await(store.readCache()), std::optional<QByteArray>(row.bytes));
        }
    }
}

TEST_F(VaultStoreTest, DeleteCacheAndAncestor) {
    const VaultStore store = open();
    await(store.writeCache(kdbxLike("c")));
    await(store.writeAncestor(kdbxLike("a")));
    await(store.deleteCacheAndAncestor());
    EXPECT_TRUE(entriesOf(m_support).isEmpty());
    // Deleting when neither file exists is no error.
    EXPECT_NO_THROW(await(store.deleteCacheAndAncestor()));
}

// The move from the Documents folder.
struct MoveRow {
    const char* name;
    const char* file;
    // nullopt means that no file is created on that side. The times are seconds since the epoch
    // and are used only when the content is present.
    std::optional<QByteArray> documents;  // content and age of the Documents file
    time_t documentsTime;
    std::optional<QByteArray> support;
    time_t supportTime;
    // nullopt would mean that the support file must be absent after opening.
    std::optional<QByteArray> expectedSupport;
};

class DocumentsMoveTest : public VaultStoreTest, public ::testing::WithParamInterface<MoveRow> {};

TEST_P(DocumentsMoveTest, MovesNewerFilesAndDeletesTheDocumentsCopy) {
    const MoveRow& row = GetParam();
    ASSERT_TRUE(QDir().mkpath(m_support));
    const QString documentsFile = m_documents + "/" + row.file;
    const QString supportFile = m_support + "/" + row.file;
    if (row.documents) {
        writeFile(documentsFile, *row.documents);
        setMtime(documentsFile, row.documentsTime);
    }
    if (row.support) {
        writeFile(supportFile, *row.support);
        setMtime(supportFile, row.supportTime);
    }
    open();
    // Whatever the row, the Documents copy is gone after opening, whether it was moved or dropped.
    EXPECT_FALSE(QFileInfo::exists(documentsFile));
    if (row.expectedSupport) {
        EXPECT_EQ(readFile(supportFile), *row.expectedSupport);
    } else {
        EXPECT_FALSE(QFileInfo::exists(supportFile));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentsMoveTest,
    ::testing::Values(MoveRow{"OlderDocumentsCopyIsDropped", "tessarn_persisted.kdbx", "documents",
                              1000, "support", 2000, "support"},
                      MoveRow{"NewerDocumentsCopyWins", "tessarn_persisted.kdbx", "documents", 3000,
                              "support", 2000, "documents"},
                      MoveRow{"EqualTimesKeepSupport", "tessarn_ancestor.kdbx", "documents", 2000,
                              "support", 2000, "support"},
                      MoveRow{"OnlyDocumentsHoldsTheMark", "tessarn_pending_push", "1", 1000,
                              std::nullopt, 0, "1"},
                      MoveRow{"OnlyDocumentsHoldsTheAncestor", "tessarn_ancestor.kdbx", "anc", 1000,
                              std::nullopt, 0, "anc"},
                      MoveRow{"NothingInDocuments", "tessarn_persisted.kdbx", std::nullopt, 0,
                              "support", 5, "support"}),
    [](const auto& row) { return std::string(row.param.name); });

// The last-sync file is not moved. It stays in Documents, and nothing is created in support.
TEST_F(VaultStoreTest, TheLastSyncFileIsNotMoved) {
    writeFile(m_documents + "/tessarn_last_synced", "2024-01-01T00:00:00.000Z");
    open();
    EXPECT_TRUE(QFileInfo::exists(m_documents + "/tessarn_last_synced"));
    EXPECT_FALSE(QFileInfo::exists(m_support + "/tessarn_last_synced"));
}

TEST_F(VaultStoreTest, NothingMovesWhenDocumentsIsTheSupportFolder) {
    ASSERT_TRUE(QDir().mkpath(m_support));
    writeFile(m_support + "/tessarn_persisted.kdbx", "kept");
    // Reached through another spelling of the same folder.
    ASSERT_EQ(::symlink(QFile::encodeName(m_support).constData(),
                        QFile::encodeName(m_root.path() + "/alias").constData()),
              0);
    // Documents is the support folder, named directly and then through a symlink. The local copy
    // is not moved onto itself and deleted, so "kept" survives both openings.
    await(openVaultStore(std::make_shared<FixedFolderProvider>(m_support, m_support)));
    await(
        openVaultStore(std::make_shared<FixedFolderProvider>(m_support, m_root.path() + "/alias")));
    EXPECT_EQ(readFile(m_support + "/tessarn_persisted.kdbx"), QByteArray("kept"));
}

TEST_F(VaultStoreTest, OnlyRegularFilesAreMovedOrDeleted) {
    // A link in Documents that points at some other file of the user: neither read nor deleted.
    const QString outside = m_root.path() + "/precious.kdbx";
    writeFile(outside, "precious");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(m_documents + "/tessarn_persisted.kdbx").constData()),
              0);
    // A folder of that name stays too.
    ASSERT_TRUE(QDir().mkpath(m_documents + "/tessarn_ancestor.kdbx"));
    writeFile(m_documents + "/tessarn_pending_push", "1");
    open();
    // The symlink and the folder in Documents are skipped without counting as errors. The regular
    // pending-push file after them is still moved, unlike after a real error in the next test.
    EXPECT_TRUE(QFileInfo(m_documents + "/tessarn_persisted.kdbx").isSymLink());
    EXPECT_EQ(readFile(outside), QByteArray("precious"));
    EXPECT_FALSE(QFileInfo::exists(m_support + "/tessarn_persisted.kdbx"));
    EXPECT_TRUE(QFileInfo(m_documents + "/tessarn_ancestor.kdbx").isDir());
    // The regular file after them is still moved.
    EXPECT_EQ(readFile(m_support + "/tessarn_pending_push"), QByteArray("1"));
    EXPECT_FALSE(QFileInfo::exists(m_documents + "/tessarn_pending_push"));
}

TEST_F(VaultStoreTest, TheFirstErrorEndsTheMoveAndTheNextOpeningRetries) {
    // A non-empty folder at the target makes moving the newer cache fail.
    ASSERT_TRUE(QDir().mkpath(m_support + "/tessarn_persisted.kdbx/blocker"));
    writeFile(m_documents + "/tessarn_persisted.kdbx", "newer");
    // This time is far later than the support folder's, so the Documents copy counts as newer and
    // a move is attempted.
    setMtime(m_documents + "/tessarn_persisted.kdbx", 4000000000);
    writeFile(m_documents + "/tessarn_pending_push", "1");
    // A failed move does not fail the opening.
    EXPECT_NO_THROW(open());
    // Nothing was deleted that was not moved, and the later names were left for next time.
    EXPECT_EQ(readFile(m_documents + "/tessarn_persisted.kdbx"), QByteArray("newer"));
    EXPECT_TRUE(QFileInfo::exists(m_documents + "/tessarn_pending_push"));
    EXPECT_FALSE(QFileInfo::exists(m_support + "/tessarn_pending_push"));

    // Once the blocker is removed, the next opening moves both files and leaves Documents empty.
    ASSERT_TRUE(QDir(m_support + "/tessarn_persisted.kdbx").removeRecursively());
    open();
    EXPECT_EQ(readFile(m_support + "/tessarn_persisted.kdbx"), QByteArray("newer"));
    EXPECT_EQ(readFile(m_support + "/tessarn_pending_push"), QByteArray("1"));
    EXPECT_TRUE(entriesOf(m_documents).isEmpty());
}

// Two processes on one data folder: the one that comes second is refused and changes nothing,
// not even the temporary file that may be the first one's write in progress. The other process
// is util-linux's flock(1) holding (or testing) the folder's lock.
TEST_F(VaultStoreTest, AnotherProcessHoldingTheFolderRefusesTheOpeningAndNothingChanges) {
    ASSERT_TRUE(QDir().mkpath(m_support));
    const QByteArray local = kdbxLike("the other process's local copy");
    writeFile(m_support + "/tessarn_persisted.kdbx", local);
    writeFile(m_support + "/tessarn_persisted.kdbx.tmp-a1B2c3", kdbxLike("its write in progress"));
    writeFile(m_documents + "/tessarn_pending_push", "1");
    const QStringList before = entriesOf(m_support);

    QProcess holder;
    // It holds the lock until its input closes.
    holder.start("flock", {"--exclusive", m_support, "sh", "-c", "echo held; read line"});
    // Waiting for "held" makes sure the lock is taken before this process tries to open the
    // folder.
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << "flock(1) did not take the lock";
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("held"));
    try {
        open();
        ADD_FAILURE() << "the opening was not refused";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.message(), VaultStore::inUseMessage);
    }
    // The refusal happens before cleanup or the move: the listing, the stale temporary, the local
    // copy and the Documents mark are all unchanged.
    EXPECT_EQ(entriesOf(m_support), before);
    EXPECT_EQ(readFile(m_support + "/tessarn_persisted.kdbx"), local);
    EXPECT_TRUE(QFileInfo::exists(m_documents + "/tessarn_pending_push"));
    // Closing its input ends read, so sh exits and flock drops the lock.
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(10000));

    // Once it is gone the folder is ours, for every later opening of this process, and now the
    // other process is the one kept out.
    const VaultStore store = open();
    EXPECT_EQ(readFile(store.cacheFile()), local);
    // A second opening in the same process is not refused by this process's own lock.
    EXPECT_NO_THROW(open());
    QProcess probe;
    // With --nonblock, flock exits with the given code 75 when the lock is held elsewhere. Code 75
    // therefore shows that this process now holds the folder.
    probe.start("flock", {"--nonblock", "--conflict-exit-code", "75", m_support, "true"});
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_EQ(probe.exitCode(), 75);
}

}  // namespace
}  // namespace tessarn::app
