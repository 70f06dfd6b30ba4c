#include "services/vault_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "services/async.h"
#include "services/file_io.h"
#include "services/logging.h"
#include "services/service_error.h"

namespace tessarn::app {

QString toString(UnlockSource source) {
    switch (source) {
        case UnlockSource::pickedBytes: return QStringLiteral("UnlockSource.pickedBytes");
        case UnlockSource::localCache: return QStringLiteral("UnlockSource.localCache");
        case UnlockSource::bookmark: return QStringLiteral("UnlockSource.bookmark");
    }
    return {};
}

bool VaultStore::looksLikeVaultFile(const QByteArray& bytes) {
    // KDBX signature words, little-endian: 0x9AA2D903, then 0xB54BFB67 (KDBX 2 to 4) or
    // 0xB54BFB66 (KDBX pre-release).
    if (bytes.size() < 8) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const bool sig1 = b[0] == 0x03 && b[1] == 0xD9 && b[2] == 0xA2 && b[3] == 0x9A;
    const bool sig2 =
        (b[4] == 0x67 || b[4] == 0x66) && b[5] == 0xFB && b[6] == 0x4B && b[7] == 0xB5;
    return sig1 && sig2;
}

QFuture<void> VaultStore::writeCache(const QByteArray& bytes) const {
    return runFileWork([path = cacheFile(), bytes] { fileio::writeFileAtomically(path, bytes); });
}

QFuture<void> VaultStore::writeAncestor(const QByteArray& bytes) const {
    return runFileWork(
        [path = ancestorFile(), bytes] { fileio::writeFileAtomically(path, bytes); });
}

QFuture<std::optional<QByteArray>> VaultStore::readAncestor() const {
    return runFileWork([path = ancestorFile()] { return fileio::readFileIfExists(path); });
}

QFuture<std::optional<QByteArray>> VaultStore::readCache() const {
    return runFileWork([path = cacheFile()] {
        auto bytes = fileio::readFileIfExists(path);
        if (bytes && !looksLikeVaultFile(*bytes))
            throw ServiceError::known(ServiceError::Reason::LocalCopyDamaged);
        return bytes;
    });
}

QFuture<void> VaultStore::markPendingPush() const {
    return runFileWork(
        [path = pendingPushFile()] { fileio::writeFileAtomically(path, QByteArrayLiteral("1")); });
}

QFuture<void> VaultStore::clearPendingPush() const {
    return runFileWork([path = pendingPushFile()] { fileio::removeIfExists(path); });
}

QFuture<bool> VaultStore::hasPendingPush() const {
    return runFileWork([path = pendingPushFile()] { return fileio::lstatPath(path).has_value(); });
}

QFuture<void> VaultStore::deleteAncestor() const {
    return runFileWork([path = ancestorFile()] { fileio::removeIfExists(path); });
}

QFuture<void> VaultStore::deleteCacheAndAncestor() const {
    return runFileWork([cache = cacheFile(), ancestor = ancestorFile()] {
        fileio::removeIfExists(cache);
        fileio::removeIfExists(ancestor);
    });
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool modifiedBefore(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

void rescue(const QString& supportDir, const QString& documentsDir) {
    if (documentsDir.isEmpty()) return;
    if (QDir::cleanPath(documentsDir) == QDir::cleanPath(supportDir)) return;
    const auto documentsStat = fileio::statPath(documentsDir);
    if (!documentsStat) return;
    if (const auto supportStat = fileio::statPath(supportDir);
        supportStat && sameFile(*documentsStat, *supportStat))
        return;

    // The last-sync time is not moved: it belongs to the files that stay.
    const std::array names{VaultStore::cacheFileName, VaultStore::ancestorFileName,
                           VaultStore::pendingPushFileName};
    for (const QString& name : names) {
        const QString legacy = documentsDir + u'/' + name;
        const auto legacyStat = fileio::lstatPath(legacy);
        // Only regular files are ours to move; a link or a folder of that name stays untouched.
        if (!legacyStat || !S_ISREG(legacyStat->st_mode)) continue;
        const QString target = supportDir + u'/' + name;
        const auto targetStat = fileio::statPath(target);
        if (!targetStat || modifiedBefore(*targetStat, *legacyStat)) {
            fileio::writeFileAtomically(target,
                                        fileio::readRegularFile(legacy, true, &*legacyStat));
        }
        // Delete the very file that was handled, not whatever took its name since.
        const auto now = fileio::lstatPath(legacy);
        if (!now || !S_ISREG(now->st_mode) || !sameFile(*now, *legacyStat)) return;
        fileio::removeIfExists(legacy);
    }
}

// "<one of the store's file names>.tmp-" and the six characters mkostemp picks.
bool isOurTemporaryName(const QString& name) {
    static const QString suffix = QStringLiteral(".tmp-");
    for (const QString& file : {VaultStore::cacheFileName, VaultStore::ancestorFileName,
                                VaultStore::pendingPushFileName, VaultStore::lastSyncedFileName}) {
        const qsizetype stem = file.size() + suffix.size();
        if (name.size() != stem + 6 || !name.startsWith(file + suffix)) continue;
        for (qsizetype i = stem; i < name.size(); ++i) {
            const QChar c = name.at(i);
            if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
                return false;
        }
        return true;
    }
    return false;
}

// The folders this process holds locked, by device and inode (a second descriptor of our own
// would conflict with the first: flock belongs to the open file, not the process).
struct HeldFolder {
    dev_t device;
    ino_t inode;
    int fd;
};
std::mutex g_heldMutex;
std::vector<HeldFolder> g_held;

// Blocking. Held until the process ends; the kernel lets go of it however the process ends.
void lockFolder(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw ServiceError::fileSystem(QStringLiteral("cannot open the data folder"), dir, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw ServiceError::fileSystem(QStringLiteral("cannot open the data folder"), dir, error);
    }
    const std::lock_guard guard(g_heldMutex);
    // Folders deleted since (tests make one per case) keep no descriptor open.
    std::erase_if(g_held, [](const HeldFolder& held) {
        struct stat now {};
        if (::fstat(held.fd, &now) == 0 && now.st_nlink > 0) return false;
        ::close(held.fd);
        return true;
    });
    for (const HeldFolder& held : g_held) {
        if (held.device == st.st_dev && held.inode == st.st_ino) {
            ::close(fd);
            return;
        }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            // Also where a launcher or a log reader sees it, not only on the screen.
            qCWarning(lcServices).noquote()
                << QStringLiteral("%1 (%2)").arg(VaultStore::inUseMessage, dir);
            throw ServiceError::known(ServiceError::Reason::StoreInUse);
        }
        // A file system without locks: the single-instance guard of the executable is then
        // the only one, as before.
        if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return;
        throw ServiceError::fileSystem(QStringLiteral("cannot lock the data folder"), dir, error);
    }
    g_held.push_back({st.st_dev, st.st_ino, fd});
}

void removeStaleTemporaryFiles(const QString& dir) noexcept {
    DIR* listing = ::opendir(QFile::encodeName(dir).constData());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isOurTemporaryName(name)) continue;
        // Only regular files of that name; a link is never followed, a folder is not ours.
        const QByteArray path = QFile::encodeName(dir + u'/' + name);
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.constData());
    }
    ::closedir(listing);
}

}  // namespace

void rescueLegacyDocumentsFiles(const QString& supportDir, const QString& documentsDir) noexcept {
    try {
        rescue(supportDir, documentsDir);
    } catch (...) {
        logSwallowedError("moving the store's files out of Documents", std::current_exception());
        // Tried again at the next opening of the store.
    }
}

QFuture<VaultStore> openVaultStore(std::shared_ptr<FolderProvider> folders) {
    if (!folders)
        return failedFuture<VaultStore>(std::make_exception_ptr(
            ServiceError::state(QStringLiteral("no application data folder"))));
    QString support;
    QString documents;
    try {
        support = folders->applicationSupportDir();
        documents = folders->documentsDir();
    } catch (...) {
        return failedFuture<VaultStore>(std::current_exception());
    }
    return runFileWork([support, documents] {
        if (support.isEmpty() || !QDir::isAbsolutePath(support))
            throw ServiceError::known(ServiceError::Reason::NoDataFolder);
        // The vault copies and the file dialog's history (see the shell's settings) are the
        // user's alone.
        fileio::makePrivateDirectory(support);
        // Before anything is touched: the temporaries below may be another process's writes.
        lockFolder(support);
        // What a crash in the middle of a replacement left behind. Store file work runs one
        // call at a time, so no write of this process is using one now.
        removeStaleTemporaryFiles(support);
        rescueLegacyDocumentsFiles(support, documents);
        return VaultStore(support);
    });
}

}  // namespace tessarn::app
