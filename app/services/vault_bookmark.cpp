#include "services/vault_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "services/async.h"
#include "services/file_io.h"
#include "services/secure_storage.h"
#include "services/service_error.h"

namespace tessarn::app {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw ServiceError::fileSystem(QString::fromLatin1(what), path, error);
}

// A stored or picked path is used only when it is absolute; a relative one would depend on the
// working directory of whoever runs the application.
void checkAbsolute(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        throw ServiceError::state(QStringLiteral("the linked vault path is not absolute"));
}

QString lastSegment(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

int createTemporary(const QByteArray& temp) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.constData(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left behind by a crash during an earlier save. Removing the name never follows a link;
        // a folder of that name is not ours and stays.
        struct stat st {};
        if (::lstat(temp.constData(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlink(temp.constData()) == 0)
            fd = ::open(temp.constData(), flags, 0600);
        else
            errno = EEXIST;
    }
    return fd;
}

QCoro::Task<std::optional<VaultBookmark::Picked>> pickTask(VaultBookmark::FilePicker picker) {
    if (!picker)
        throw ServiceError::platform(QStringLiteral("no_file_picker"),
                                     QStringLiteral("no file picker is available"));
    const auto picking = picker();
    const std::optional<QString> path = co_await picking;
    if (!path || path->isEmpty()) co_return std::nullopt;
    const QString chosen = *path;
    const auto reading = runRemoteWork([chosen] { return VaultBookmark::readFile(chosen); });
    QByteArray bytes = co_await reading;
    co_return VaultBookmark::Picked{chosen, std::move(bytes), lastSegment(chosen)};
}

QCoro::Task<std::optional<VaultBookmark::Linked>> pickAndBookmarkTask(
    VaultBookmark::FilePicker picker) {
    const auto picking = VaultBookmark::pick(std::move(picker));
    auto picked = co_await picking;
    if (!picked) co_return std::nullopt;
    const auto committed = VaultBookmark::commit(picked->bookmark, picked->name);
    co_await committed;
    co_return VaultBookmark::Linked{std::move(picked->bytes), picked->name};
}

QCoro::Task<void> commitTask(QString path, QString name) {
    checkAbsolute(path);
    const auto pathWritten = secureWrite(VaultBookmark::pathKey, path);
    co_await pathWritten;
    const auto nameWritten = secureWrite(VaultBookmark::nameKey, name);
    co_await nameWritten;
}

QCoro::Task<void> forgetTask() {
    const auto pathDeleted = secureDelete(StorageConfig::standard, VaultBookmark::pathKey);
    co_await pathDeleted;
    const auto nameDeleted = secureDelete(StorageConfig::standard, VaultBookmark::nameKey);
    co_await nameDeleted;
}

QCoro::Task<std::optional<QByteArray>> readTask() {
    const auto storage = SecureStorage::current();
    const auto reading = storage->read(VaultBookmark::pathKey, StorageConfig::standard);
    const std::optional<QString> path = co_await reading;
    if (!path) co_return std::nullopt;
    const QString stored = *path;
    const auto file = runRemoteWork([stored] { return VaultBookmark::readFile(stored); });
    QByteArray bytes = co_await file;
    co_return bytes;
}

QCoro::Task<void> writeTask(QByteArray bytes) {
    const auto storage = SecureStorage::current();
    const auto reading = storage->read(VaultBookmark::pathKey, StorageConfig::standard);
    const std::optional<QString> path = co_await reading;
    if (!path) throw ServiceError::state(QStringLiteral("no bookmark to write to"));
    const QString stored = *path;
    const auto replacing =
        runRemoteWork([stored, bytes] { VaultBookmark::replaceFile(stored, bytes); });
    co_await replacing;
}

}  // namespace

QFuture<std::optional<VaultBookmark::Picked>> VaultBookmark::pick(FilePicker picker) {
    return toFuture(pickTask(std::move(picker)));
}

QFuture<std::optional<VaultBookmark::Linked>> VaultBookmark::pickAndBookmark(FilePicker picker) {
    return toFuture(pickAndBookmarkTask(std::move(picker)));
}

QFuture<void> VaultBookmark::commit(const QString& path, const QString& name) {
    return toFuture(commitTask(path, name));
}

QFuture<void> VaultBookmark::forget() { return toFuture(forgetTask()); }

QFuture<bool> VaultBookmark::hasBookmark() {
    return SecureStorage::current()->containsKey(pathKey, StorageConfig::standard);
}

QFuture<std::optional<QString>> VaultBookmark::displayName() {
    return SecureStorage::current()->read(nameKey, StorageConfig::standard);
}

QFuture<std::optional<QByteArray>> VaultBookmark::read() { return toFuture(readTask()); }

QFuture<void> VaultBookmark::write(const QByteArray& bytes) { return toFuture(writeTask(bytes)); }

QByteArray VaultBookmark::readFile(const QString& path) {
    checkAbsolute(path);
    return fileio::readRegularFile(path);
}

void VaultBookmark::replaceFile(const QString& path, const QByteArray& bytes) {
    checkAbsolute(path);
    // Write through a link to the file it names, so the link itself stays a link.
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        fail("Cannot resolve path", path, errno);
    const QByteArray target(resolved);
    const QString targetName = QFile::decodeName(target);
    struct stat targetStat {};
    if (::stat(target.constData(), &targetStat) != 0)
        fail("Cannot inspect file", targetName, errno);
    if (!S_ISREG(targetStat.st_mode)) fail("Not a regular file", targetName, EINVAL);

    const QByteArray temp = target + QFile::encodeName(tempSuffix);
    const QString tempName = QFile::decodeName(temp);
    int fd = createTemporary(temp);
    if (fd < 0) fail("Cannot create file", tempName, errno);
    try {
        // The new file keeps the target's permissions (and owner, where allowed).
        if (::fchmod(fd, targetStat.st_mode & 07777) != 0) fail("Cannot set mode", tempName, errno);
        if (targetStat.st_uid != ::geteuid() || targetStat.st_gid != ::getegid()) {
            if (::fchown(fd, targetStat.st_uid, targetStat.st_gid) != 0 && errno != EPERM)
                fail("Cannot set owner", tempName, errno);
        }
        fileio::writeAll(fd, bytes, tempName);
        if (::fsync(fd) != 0) fail("Cannot flush file", tempName, errno);
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) fail("Cannot close file", tempName, errno);
        if (::rename(temp.constData(), target.constData()) != 0)
            fail("Cannot rename file", targetName, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.constData());
        throw;
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(targetName).absolutePath());
    const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace tessarn::app
