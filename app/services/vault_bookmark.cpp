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
#include "tessarn/base/replace_file.h"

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

    // The new file keeps the target's permissions (and owner, where allowed).
    files::ReplaceOptions options;
    options.keep_permissions = true;
    options.fixed_temp_suffix = QFile::encodeName(tempSuffix).toStdString();
    fileio::replaceFile(targetName, bytes, options);
}

}  // namespace tessarn::app
