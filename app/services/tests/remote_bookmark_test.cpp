/*
 * Checks how RemoteRegistry chooses the active remote source and how VaultBookmark and
 * FilesRemoteSource read and write the linked vault file. The LinkedFile fixture gives each test a
 * fresh registry over the fixture's fake storage, plus a temporary directory for the vault.
 * Parameterized rows map stored source JSON, a linked path and a sign-in token to the expected
 * source, kind and reconnect flag. Other tests cover caching, malformed entries, and path checks
 * before use. Writes are checked for atomic replacement, version-stamp refusal, kept modes,
 * symlinks, leftover or hostile temporary files, failure cleanup, and picking a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <csignal>
#include <functional>

#include "fakes.h"
#include "services/remote_source.h"
#include "services/vault_bookmark.h"

namespace tessarn::app {
namespace {

using testing::await;
using testing::readFile;
using testing::writeFile;

// Fixture shared by every test here. The registry is built over the storage of ServicesFixture,
// and the vault path points into a fresh temporary directory.
class LinkedFile : public testing::ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        // Built after ServicesFixture::SetUp, so m_storage already exists when the registry takes
        // it.
        m_registry = std::make_unique<RemoteRegistry>(m_storage);
        ASSERT_TRUE(m_dir.isValid());
        // Only a path: each test creates the file itself, and the space in the name keeps paths
        // with spaces covered.
        m_vault = m_dir.path() + "/My Vault.kdbx";
    }
    const RemoteRegistry& registry() const { return *m_registry; }
    const VaultBookmark& bookmark() const { return m_registry->bookmark(); }
    // Writes the bookmark keys straight into storage, skipping the picker. Without a name, the
    // nameKey entry is not written.
    void link(const QString& path, std::optional<QString> name = std::nullopt) {
        m_storage->setItem(VaultBookmark::pathKey, path);
        if (name) m_storage->setItem(VaultBookmark::nameKey, *name);
    }
    // Hidden and system entries are included, so a leftover ".tessarn-tmp" file or a FIFO still
    // shows up. Entries are sorted by name so lists compare stably.
    QStringList dirEntries() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    }
    // Masks off the file-type bits and keeps permissions plus the setuid, setgid and sticky bits.
    // For example, st_mode 0100640 gives 0640.
    mode_t modeOf(const QString& path) const {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        return st.st_mode & 07777;
    }

    // Held by pointer so a test can replace the registry and throw away its cache, as
    // MalformedStoredSourcesFail does.
    std::unique_ptr<RemoteRegistry> m_registry;
    QTemporaryDir m_dir;
    QString m_vault;
};

// Which remote source is active, from what the keychain holds.
struct SelectionRow {
    const char* name;
    // Raw JSON written under RemoteRegistry::sourceKey, or nothing stored.
    std::optional<QString> storedSource;
    bool linked;
    std::optional<QString> linkedName;
    std::optional<QString> expectedSource;  // name of the FilesRemoteSource, none for no source
    // Kind reported by activeKind. It can exist without a source (OneDrive,
    // FilesWithoutLinkedFile) and can be missing while a file source exists (UnknownKind).
    std::optional<RemoteKind> expectedKind;
};

class RemoteSelection : public LinkedFile, public ::testing::WithParamInterface<SelectionRow> {};

TEST_P(RemoteSelection, ActiveAndActiveKind) {
    const SelectionRow& row = GetParam();
    if (row.storedSource) m_storage->setItem(RemoteRegistry::sourceKey, *row.storedSource);
    if (row.linked) link(m_vault, row.linkedName);
    // Twice: the second answer comes from the cache where there is one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto source = await(registry().active());
        if (row.expectedSource) {
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->kind(), RemoteKind::files);
            auto files = std::dynamic_pointer_cast<FilesRemoteSource>(source);
            ASSERT_NE(files, nullptr);
            EXPECT_EQ(files->name(), *row.expectedSource);
        } else {
            EXPECT_EQ(source, nullptr);
        }
        // hasActive must agree with whether active() returned a source.
        EXPECT_EQ(await(registry().hasActive()), row.expectedSource.has_value());
        EXPECT_EQ(await(registry().activeKind()), row.expectedKind);
    }
}

// The rows show three things. A linked file is used as the files source unless the stored kind is
// oneDrive. An unrecognized, missing or null kind still falls back to the linked file but reports
// no kind. A stored files entry without a linked file gives no source, although its kind is still
// reported. A linked file without a stored name reads as "Vault".
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteSelection,
    ::testing::Values(SelectionRow{"NothingStored", std::nullopt, false, std::nullopt, std::nullopt,
                                   std::nullopt},
                      SelectionRow{"LinkedFileOnly", std::nullopt, true, "My Vault.kdbx",
                                   "My Vault.kdbx", RemoteKind::files},
                      SelectionRow{"LinkedFileWithoutName", std::nullopt, true, std::nullopt,
                                   "Vault", RemoteKind::files},
                      SelectionRow{"OneDrive", R"({"kind":"oneDrive"})", true, "v.kdbx",
                                   std::nullopt, RemoteKind::oneDrive},
                      SelectionRow{"UnknownKind", R"({"kind":"dropbox"})", true, "v.kdbx", "v.kdbx",
                                   std::nullopt},
                      SelectionRow{"UnknownKindNoFile", R"({"kind":"dropbox"})", false,
                                   std::nullopt, std::nullopt, std::nullopt},
                      SelectionRow{"GoogleDriveFallsBackToTheFile", R"({"kind":"googleDrive"})",
                                   true, "g", "g", RemoteKind::googleDrive},
                      SelectionRow{"FilesWithoutLinkedFile", R"({"kind":"files","name":"x"})",
                                   false, std::nullopt, std::nullopt, RemoteKind::files},
                      SelectionRow{"NoKindEntry", R"({"name":"x"})", true, "n", "n", std::nullopt},
                      SelectionRow{"NullKind", R"({"kind":null})", true, "n", "n", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// Whether the screens offer to reconnect: only a cloud drive whose sign-in token is gone.
struct StatusRow {
    const char* name;
    std::optional<QString> storedSource;
    bool linked;
    // Stored under OneDriveAuth::refreshTokenKey.
    bool token;  // a OneDrive sign-in token is stored
    std::optional<RemoteKind> expectedKind;
    bool expectedReconnect;
};

class RemoteStatus : public LinkedFile, public ::testing::WithParamInterface<StatusRow> {};

// needsReconnect is true only for oneDrive with no token. A token with no stored source yields no
// kind, and googleDrive is never flagged.
TEST_P(RemoteStatus, KindAndReconnect) {
    const StatusRow& row = GetParam();
    if (row.storedSource) m_storage->setItem(RemoteRegistry::sourceKey, *row.storedSource);
    if (row.linked) link(m_vault, "v.kdbx");
    if (row.token) m_storage->setItem(OneDriveAuth::refreshTokenKey, "token");
    const RemoteRegistry::Status status = await(registry().status());
    EXPECT_EQ(status.kind, row.expectedKind);
    EXPECT_EQ(status.needsReconnect, row.expectedReconnect);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RemoteStatus,
    ::testing::Values(
        StatusRow{"NothingStored", std::nullopt, false, false, std::nullopt, false},
        StatusRow{"TokenWithoutSource", std::nullopt, false, true, std::nullopt, false},
        StatusRow{"LinkedFile", std::nullopt, true, false, RemoteKind::files, false},
        StatusRow{"LinkedFileBesideAStaleToken", R"({"kind":"files","name":"v.kdbx"})", true, true,
                  RemoteKind::files, false},
        StatusRow{"OneDriveSignedIn", R"({"kind":"oneDrive"})", true, true, RemoteKind::oneDrive,
                  false},
        StatusRow{"OneDriveSignedOut", R"({"kind":"oneDrive"})", true, false, RemoteKind::oneDrive,
                  true},
        StatusRow{"GoogleDriveIsNotAskedAbout", R"({"kind":"googleDrive"})", true, false,
                  RemoteKind::googleDrive, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A keychain failure while reading the token surfaces as a ServiceError and is not taken to mean
// "signed out".
TEST_F(LinkedFile, StatusReportsAKeychainFailure) {
    m_storage->setItem(RemoteRegistry::sourceKey, R"({"kind":"oneDrive"})");
    // Fails only reads of the refresh-token key; the first argument is ignored.
    m_storage->setFailureHook([](auto, const QString& key) -> std::optional<ServiceError> {
        if (key != OneDriveAuth::refreshTokenKey) return std::nullopt;
        return ServiceError::platform("OtherError", "keychain locked");
    });
    EXPECT_THROW(await(registry().status()), ServiceError);
    // EXPECT_THROW does not return early, so the hook is always cleared for the rest of the test.
    m_storage->setFailureHook({});
}

// Input that is not JSON, a non-object, or a kind that is a number or an object throws from both
// active and activeKind, even though a linked file could serve as a fallback. A null kind, by
// contrast, is accepted, as the NullKind row shows.
TEST_F(LinkedFile, MalformedStoredSourcesFail) {
    link(m_vault, "v");
    for (const char* stored : {"not json", "[1,2]", R"({"kind":5})", R"({"kind":{"a":1}})"}) {
        SCOPED_TRACE(stored);
        // A new registry for each entry, so no answer cached while reading the previous entry can
        // mask the error.
        m_registry = std::make_unique<RemoteRegistry>(m_storage);  // nothing cached
        m_storage->setItem(RemoteRegistry::sourceKey, stored);
        EXPECT_THROW(await(registry().active()), ServiceError);
        EXPECT_THROW(await(registry().activeKind()), ServiceError);
    }
}

TEST_F(LinkedFile, NoSourceIsNotCachedAndAFoundOneIs) {
    // An empty answer is not cached, so linking a file afterwards is picked up by the next call.
    EXPECT_EQ(await(registry().active()), nullptr);
    link(m_vault, "later.kdbx");
    const auto found = await(registry().active());
    ASSERT_NE(found, nullptr);
    // Cached: the keychain is not asked again.
    m_storage->setFailureHook([](auto, const QString&) -> std::optional<ServiceError> {
        return ServiceError::platform("OtherError", "should not be asked");
    });
    EXPECT_EQ(await(registry().active()), found);
    m_storage->setFailureHook({});
}

TEST_F(LinkedFile, SetActiveDetachAndClear) {
    const auto source = registry().filesSource("v.kdbx");
    await(registry().setActive(source));
    // setActive stores the source as a JSON object with its kind and name.
    EXPECT_EQ(QJsonDocument::fromJson(m_storage->items().value(RemoteRegistry::sourceKey).toUtf8())
                  .object(),
              (QJsonObject{{"kind", "files"}, {"name", "v.kdbx"}}));
    // Cached, though no file is linked; reading it must not use the cache up.
    EXPECT_EQ(await(registry().active()), source);
    EXPECT_EQ(await(registry().active()), source);

    // detach removes only the stored source and drops the cached one, so active() has nothing to
    // fall back on here.
    await(registry().detach());
    EXPECT_FALSE(m_storage->items().contains(RemoteRegistry::sourceKey));
    EXPECT_EQ(await(registry().active()), nullptr);

    await(registry().setActive(registry().filesSource("v.kdbx")));
    m_storage->setItem(OneDriveAuth::refreshTokenKey, "token");
    EXPECT_TRUE(await(OneDriveAuth(m_storage).isConnected()));
    // After this, storage is empty: both the stored source and the refresh token are gone, so
    // OneDriveAuth reports not connected.
    await(registry().clear());
    EXPECT_TRUE(m_storage->items().isEmpty());
    EXPECT_FALSE(await(OneDriveAuth(m_storage).isConnected()));
    EXPECT_EQ(await(registry().active()), nullptr);
}

TEST_F(LinkedFile, KindsAndConfiguration) {
    // Kind strings carry a "RemoteKind." prefix. remoteKindFromName matches case-sensitively, so
    // "Files" is not recognized.
    EXPECT_EQ(toString(RemoteKind::files), "RemoteKind.files");
    EXPECT_EQ(toString(RemoteKind::oneDrive), "RemoteKind.oneDrive");
    EXPECT_EQ(remoteKindFromName("googleDrive"), RemoteKind::googleDrive);
    EXPECT_EQ(remoteKindFromName("Files"), std::nullopt);
    // Two loads compare equal, and in this test setup no client id is configured.
    const auto config = await(CloudConfig::load());
    EXPECT_EQ(config, await(CloudConfig::load()));
    EXPECT_TRUE(config->clientId.isEmpty());
    EXPECT_EQ(CloudConfig::notConfiguredMessage, "OneDrive is not configured");
}

TEST_F(LinkedFile, FilesSourceReadsTheLinkedFile) {
    // The source reads whatever file the bookmark currently links. With nothing linked, the read
    // fails as RemoteUnavailable with the message shown to the user.
    FilesRemoteSource source("x", bookmark());
    try {
        await(source.read());
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::RemoteUnavailable);
        EXPECT_EQ(describeError(e, false), "No vault file is linked. Choose one in Settings.");
    }
    writeFile(m_vault, "vault bytes");
    link(m_vault);
    // The read returns the bytes together with a version stamp.
    const RemoteRead read = await(source.read());
    EXPECT_EQ(read.bytes, QByteArray("vault bytes"));
    // The stamp that a write checks before it replaces the file.
    EXPECT_TRUE(read.version.has_value());
    // A linked file that went away is a file-system error, not "unavailable".
    QFile::remove(m_vault);
    try {
        await(source.read());
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::FileSystem);
        // The errno of the failed open is kept on the error.
        EXPECT_EQ(e.osError(), ENOENT);
    }
}

TEST_F(LinkedFile, StoredPathsAreCheckedBeforeUse) {
    struct Row {
        const char* name;
        QString stored;
    };
    // A directory carrying the vault's extension, so only a check of the file type can reject it.
    ASSERT_TRUE(QDir().mkpath(m_dir.path() + "/folder.kdbx"));
    // A FIFO opened for reading blocks until a writer appears, so this row would hang if the path
    // were opened before it was checked.
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_dir.path() + "/pipe.kdbx").constData(), 0600), 0);
    const std::vector<Row> rows = {
        {"relative", "My Vault.kdbx"},
        {"empty", ""},
        {"folder", m_dir.path() + "/folder.kdbx"},
        {"fifo", m_dir.path() + "/pipe.kdbx"},
        {"missing", m_dir.path() + "/gone.kdbx"},
    };
    // Each stored path must be refused both for reading and for writing.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        link(row.stored);
        EXPECT_THROW(await(bookmark().read()), ServiceError);
        EXPECT_THROW(await(bookmark().write("new")), ServiceError);
    }
    // The refused writes left the directory alone, did not create the missing file and left no
    // temporary file behind.
    EXPECT_TRUE(QFileInfo(m_dir.path() + "/folder.kdbx").isDir());
    EXPECT_FALSE(QFileInfo::exists(m_dir.path() + "/gone.kdbx"));
    EXPECT_FALSE(dirEntries().join(",").contains(".tessarn-tmp"));
    // commit also refuses a relative path.
    EXPECT_THROW(await(bookmark().commit("relative/v.kdbx", "v.kdbx")), ServiceError);
}

TEST_F(LinkedFile, WriteReplacesTheFileAtomicallyAndKeepsItsMode) {
    writeFile(m_vault, QByteArray(10000, 'o'));
    ASSERT_EQ(::chmod(QFile::encodeName(m_vault).constData(), 0640), 0);
    link(m_vault, "My Vault.kdbx");
    // Opened before the write, so it still holds the old file when the new one takes its name.
    QFile reader(m_vault);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));

    // No version stamp is passed, so nothing is compared before the file is replaced.
    await(FilesRemoteSource("My Vault.kdbx", bookmark()).write("new vault", std::nullopt));
    EXPECT_EQ(readFile(m_vault), QByteArray("new vault"));
    // A reader of the old file never sees a mix of old and new.
    EXPECT_EQ(reader.readAll(), QByteArray(10000, 'o'));
    // The replacement keeps the old file's 0640 mode, and the directory holds no temporary file
    // afterwards.
    EXPECT_EQ(modeOf(m_vault), 0640u);
    EXPECT_EQ(dirEntries(), QStringList({"My Vault.kdbx"}));
}

// A write with the stamp of its read replaces only the file it read: whatever another writer
// did since (an atomic replace, a rewrite in place that even keeps size and time) fails with
// RemoteChanged and stays as they left it; a removed file is the missing file's error and is
// not made again.
TEST_F(LinkedFile, AWriteRefusesAFileChangedSinceItsRead) {
    struct Row {
        const char* name;
        std::function<void(const QString& path)> peer;  // nothing: no one wrote meanwhile
        std::optional<QByteArray> left;                 // the file afterwards (none: gone)
        ServiceError::Kind refusal = ServiceError::Kind::RemoteChanged;
    };
    // Sets both access and modification time to the same whole second.
    const auto setTime = [](const QString& path, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    // In the in-place row the peer overwrites the first four bytes, so "first bytes" becomes
    // "PEERt bytes". The size stays 11 and the time is reset to the value set before the read, so
    // size and modification time alone cannot show the change.
    const std::vector<Row> rows = {
        {"unchanged", nullptr, QByteArray("ours")},
        {"replaced",
         [](const QString& path) {
             writeFile(path + ".peer", "the peer's vault");
             ASSERT_EQ(::rename(QFile::encodeName(path + ".peer").constData(),
                                QFile::encodeName(path).constData()),
                       0);
         },
         QByteArray("the peer's vault")},
        {"rewritten_in_place_same_size_and_time",
         [&](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write("PEER");
             file.close();
             setTime(path, 1'700'000'000);
         },
         QByteArray("PEERt bytes")},
        {"removed", [](const QString& path) { QFile::remove(path); }, std::nullopt,
         ServiceError::Kind::FileSystem},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the same content and time, with a new source, so rows do not affect
        // one another.
        writeFile(m_vault, "first bytes");
        setTime(m_vault, 1'700'000'000);
        link(m_vault);
        FilesRemoteSource source("My Vault.kdbx", bookmark());
        const RemoteRead read = await(source.read());
        // The peer acts between the read and the write, which is the window the stamp guards.
        if (row.peer) row.peer(m_vault);
        if (row.peer) {
            try {
                await(source.write("ours", read.version));
                ADD_FAILURE() << "written over the peer's file";
            } catch (const ServiceError& e) {
                EXPECT_EQ(e.kind(), row.refusal);
            }
        } else {
            await(source.write("ours", read.version));
        }
        if (row.left) {
            EXPECT_EQ(readFile(m_vault), *row.left);
        } else {
            EXPECT_FALSE(QFileInfo::exists(m_vault));
        }
        // No temporary file is left, whether the write succeeded or was refused.
        EXPECT_FALSE(dirEntries().join(",").contains(".tessarn-tmp"));
    }
}

TEST_F(LinkedFile, WriteWithoutALinkedFileFails) {
    try {
        await(bookmark().write("x"));
        FAIL() << "no error";
    } catch (const ServiceError& e) {
        // textForm carries a "Bad state: " prefix, and describeError gives the message without it.
        EXPECT_EQ(e.textForm(), "Bad state: no bookmark to write to");
        EXPECT_EQ(describeError(e), "no bookmark to write to");
    }
}

TEST_F(LinkedFile, ASymlinkedVaultIsWrittenThroughToItsTarget) {
    ASSERT_TRUE(QDir().mkpath(m_dir.path() + "/real"));
    const QString target = m_dir.path() + "/real/vault.kdbx";
    writeFile(target, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(m_vault).constData()),
        0);
    // The linked path is the symlink, not the target.
    link(m_vault);
    await(bookmark().write("through the link"));
    // The link itself stays a link rather than being replaced by a regular file.
    EXPECT_TRUE(QFileInfo(m_vault).isSymLink());
    EXPECT_EQ(readFile(target), QByteArray("through the link"));
    // The target keeps its 0600 mode, and its directory gains no temporary file.
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(QDir(m_dir.path() + "/real").entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList({"vault.kdbx"}));
}

TEST_F(LinkedFile, TheTemporaryFileNeverFollowsALink) {
    writeFile(m_vault, "old");
    link(m_vault);
    // Someone put a link where the temporary file goes, pointing at another file of the user.
    const QString victim = m_dir.path() + "/victim.txt";
    writeFile(victim, "do not touch");
    // The link sits at the vault path plus ".tessarn-tmp".
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(m_vault + ".tessarn-tmp").constData()),
              0);
    await(bookmark().write("new"));
    EXPECT_EQ(readFile(victim), QByteArray("do not touch"));
    EXPECT_EQ(readFile(m_vault), QByteArray("new"));
    // exists follows links, so isSymLink checks that no link of any kind is left at that path.
    EXPECT_FALSE(QFileInfo::exists(m_vault + ".tessarn-tmp"));
    EXPECT_FALSE(QFileInfo(m_vault + ".tessarn-tmp").isSymLink());
}

TEST_F(LinkedFile, AStaleTemporaryFileFromACrashIsReplaced) {
    writeFile(m_vault, "old");
    // Leftover content at the temporary path must not block the save or end up in the vault.
    writeFile(m_vault + ".tessarn-tmp", "half of an earlier save");
    link(m_vault);
    await(bookmark().write("new"));
    EXPECT_EQ(readFile(m_vault), QByteArray("new"));
    // Only the vault remains, so the stale temporary file did not survive the save.
    EXPECT_EQ(dirEntries(), QStringList({"My Vault.kdbx"}));
}

TEST_F(LinkedFile, AFailedWriteKeepsTheTargetAndRemovesTheTemporaryFile) {
    writeFile(m_vault, "the only good copy");
    link(m_vault);
    // A file-size limit makes the write of the temporary file fail half-way (like a full disk).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of the signal
    // ending the test process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool failed = false;
    try {
        await(bookmark().write(QByteArray(100000, 'n')));
    } catch (const ServiceError& e) {
        failed = true;
        EXPECT_EQ(e.kind(), ServiceError::Kind::FileSystem);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(readFile(m_vault), QByteArray("the only good copy"));
    EXPECT_EQ(dirEntries(), QStringList({"My Vault.kdbx"}));
}

TEST_F(LinkedFile, PickAndBookmark) {
    writeFile(m_vault, "picked bytes");
    std::optional<QString> answer;
    // Captures answer by reference, so each call returns whatever answer holds at that moment.
    const VaultBookmark::FilePicker picker = [&] { return QtFuture::makeReadyFuture(answer); };

    // Cancelled: nothing changes in the keychain.
    EXPECT_EQ(await(VaultBookmark::pick(picker)), std::nullopt);
    EXPECT_EQ(await(bookmark().pickAndBookmark(picker)), std::nullopt);
    EXPECT_TRUE(m_storage->items().isEmpty());

    // pick only reads the chosen file: it returns the path, bytes and file name, and stores
    // nothing.
    answer = m_vault;
    const auto picked = await(VaultBookmark::pick(picker));
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->bookmark, m_vault);
    EXPECT_EQ(picked->bytes, QByteArray("picked bytes"));
    EXPECT_EQ(picked->name, "My Vault.kdbx");
    EXPECT_TRUE(m_storage->items().isEmpty());

    // pickAndBookmark also stores the path and name under the two keys checked below.
    const auto linked = await(bookmark().pickAndBookmark(picker));
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->bytes, QByteArray("picked bytes"));
    EXPECT_EQ(linked->name, "My Vault.kdbx");
    EXPECT_EQ(m_storage->items().value("tessarn.vault_bookmark"), m_vault);
    EXPECT_EQ(m_storage->items().value("tessarn.vault_bookmark_name"), "My Vault.kdbx");
    EXPECT_TRUE(await(bookmark().hasBookmark()));
    EXPECT_EQ(await(bookmark().displayName()), "My Vault.kdbx");

    // forget removes both keys, after which there is no bookmark and no display name.
    await(bookmark().forget());
    EXPECT_TRUE(m_storage->items().isEmpty());
    EXPECT_FALSE(await(bookmark().hasBookmark()));
    EXPECT_EQ(await(bookmark().displayName()), std::nullopt);
}

TEST_F(LinkedFile, PickingAFolderOrWithoutAPickerFails) {
    // An empty picker function throws.
    EXPECT_THROW(await(VaultBookmark::pick({})), ServiceError);
    const VaultBookmark::FilePicker folder = [this] {
        return QtFuture::makeReadyFuture(std::optional<QString>(m_dir.path()));
    };
    // A picked directory is refused, and nothing is stored.
    EXPECT_THROW(await(bookmark().pickAndBookmark(folder)), ServiceError);
    EXPECT_TRUE(m_storage->items().isEmpty());
}

}  // namespace
}  // namespace tessarn::app
