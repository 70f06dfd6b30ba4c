/*
 * Remembers one linked vault file by its absolute path and a display name, kept under two keys in
 * a shared SecureStorage, and reads or replaces that file. Each public method wraps a coroutine in
 * toFuture. The coroutines first read the stored path, then run the blocking static readFile or
 * replaceFile through runRemoteWork. readStamped and write work as a pair: readFile records a
 * stamp of size, nanosecond modification time and SHA-256, and replaceFile hands that stamp to
 * files::replace_file as a target_unchanged check. A target_changed error from replace_file
 * becomes RemoteChanged.
 */
#include "services/vault_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "services/async.h"
#include "services/file_io.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "tessarn/base/replace_file.h"

namespace tessarn::app {

namespace {

// Every file-system failure here leaves as a ServiceError carrying the message, the path it
// concerns and the errno-style code.
[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw ServiceError::fileSystem(QString::fromLatin1(what), path, error);
}

// A stored or picked path is used only when it is absolute; a relative one would depend on the
// working directory of whoever runs the application.
void checkAbsolute(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        throw ServiceError::state(QStringLiteral("the linked vault path is not absolute"));
}

// For a path with no file name part, such as "/a/b/", QFileInfo gives an empty name, so the whole
// path is returned instead.
QString lastSegment(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

// A cancelled picker, or an empty chosen path, yields none without reading anything. Otherwise the
// file is read by blocking work, so a picked file that cannot be read fails the pick.
QCoro::Task<std::optional<VaultBookmark::Picked>> pickTask(VaultBookmark::FilePicker picker) {
    if (!picker)
        throw ServiceError::platform(QStringLiteral("no_file_picker"),
                                     QStringLiteral("no file picker is available"));
    const auto picking = picker();
    const std::optional<QString> path = co_await picking;
    if (!path || path->isEmpty()) co_return std::nullopt;
    const QString chosen = *path;
    // The path is captured by value, so the blocking read owns its copy while this coroutine is
    // suspended.
    const auto reading = runRemoteWork([chosen] { return VaultBookmark::readFile(chosen); });
    QByteArray bytes = co_await reading;
    co_return VaultBookmark::Picked{chosen, std::move(bytes), lastSegment(chosen)};
}

// The bookmark is taken by value, so the coroutine keeps its own copy, sharing the same storage,
// across suspensions. The commit happens only after the file was read, so a file that cannot be
// read is never linked.
QCoro::Task<std::optional<VaultBookmark::Linked>> pickAndBookmarkTask(
    VaultBookmark bookmark, VaultBookmark::FilePicker picker) {
    const auto picking = VaultBookmark::pick(std::move(picker));
    auto picked = co_await picking;
    if (!picked) co_return std::nullopt;
    const auto committed = bookmark.commit(picked->bookmark, picked->name);
    co_await committed;
    co_return VaultBookmark::Linked{std::move(picked->bytes), picked->name};
}

// The path is checked before anything is stored, so a relative path stores nothing. The path is
// written first; hasBookmark looks only at that key.
QCoro::Task<void> commitTask(std::shared_ptr<SecureStorage> storage, QString path, QString name) {
    checkAbsolute(path);
    const auto pathWritten = secureWrite(storage, VaultBookmark::pathKey, path);
    co_await pathWritten;
    const auto nameWritten = secureWrite(storage, VaultBookmark::nameKey, name);
    co_await nameWritten;
}

// The path key is deleted first, so hasBookmark already reports false if deleting the name then
// fails.
QCoro::Task<void> forgetTask(std::shared_ptr<SecureStorage> storage) {
    const auto pathDeleted = secureDelete(storage, StorageConfig::standard, VaultBookmark::pathKey);
    co_await pathDeleted;
    const auto nameDeleted = secureDelete(storage, StorageConfig::standard, VaultBookmark::nameKey);
    co_await nameDeleted;
}

// No stored path gives none; failures of the stored file itself propagate as errors.
QCoro::Task<std::optional<QByteArray>> readTask(std::shared_ptr<SecureStorage> storage) {
    const auto reading = storage->read(VaultBookmark::pathKey, StorageConfig::standard);
    const std::optional<QString> path = co_await reading;
    if (!path) co_return std::nullopt;
    const QString stored = *path;
    const auto file = runRemoteWork([stored] { return VaultBookmark::readFile(stored); });
    QByteArray bytes = co_await file;
    co_return bytes;
}

QCoro::Task<std::optional<VaultBookmark::Stamped>> readStampedTask(
    std::shared_ptr<SecureStorage> storage) {
    const auto reading = storage->read(VaultBookmark::pathKey, StorageConfig::standard);
    const std::optional<QString> path = co_await reading;
    if (!path) co_return std::nullopt;
    const QString stored = *path;
    // The stamp and the bytes come from the same blocking call, so the stamp describes exactly the
    // bytes returned.
    const auto file = runRemoteWork([stored] {
        VaultBookmark::Stamped out;
        out.bytes = VaultBookmark::readFile(stored, &out.stamp);
        return out;
    });
    co_return co_await file;
}

// Without a stamp the replacement is unconditional. The path is read again from storage at write
// time, not taken from an earlier read.
QCoro::Task<void> writeTask(std::shared_ptr<SecureStorage> storage, QByteArray bytes,
                            std::optional<QString> stamp) {
    const auto reading = storage->read(VaultBookmark::pathKey, StorageConfig::standard);
    const std::optional<QString> path = co_await reading;
    if (!path) throw ServiceError::state(QStringLiteral("no bookmark to write to"));
    const QString stored = *path;
    const auto replacing =
        runRemoteWork([stored, bytes, stamp] { VaultBookmark::replaceFile(stored, bytes, stamp); });
    co_await replacing;
}

// "size:modification time in ns:SHA-256 in hex" of a file as stat saw it and of its bytes.
QString stampOf(const struct stat& st, const QByteArray& bytes) {
    // The nanosecond count combines seconds and the fraction: for example, seconds 5 and
    // nanoseconds 7 give 5000000007. With a size of 10, the stamp is "10:5000000007:" followed by
    // the hex hash.
    const qint64 mtime = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return QStringLiteral("%1:%2:%3")
        .arg(qint64(st.st_size))
        .arg(mtime)
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

// Whether the file at `target` is still the one `stamp` describes. Size and time are enough to
// tell most writes; when they agree the bytes are read and hashed (a write within the same
// clock tick, or a tool that puts the old time back).
bool stillAsRead(const std::string& target, const QString& stamp) {
    // A malformed stamp that does not split into exactly three parts counts as changed.
    const QStringList parts = stamp.split(u':');
    if (parts.size() != 3) return false;
    struct stat st {};
    // Gone or unreadable since: not what was read either.
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const qint64 mtime = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Both numbers are compared as decimal text formatted the same way stampOf formats them, so
    // only identical values match.
    if (QString::number(qint64(st.st_size)) != parts[0] || QString::number(mtime) != parts[1])
        return false;
    try {
        // The whole file is read and hashed again only when both size and time already agree.
        const QByteArray now = fileio::readRegularFile(QFile::decodeName(target.c_str()));
        return QString::fromLatin1(
                   QCryptographicHash::hash(now, QCryptographicHash::Sha256).toHex()) == parts[2];
    } catch (...) {
        return false;  // cannot be read back: treated as changed, the caller reads it again
    }
}

}  // namespace

QFuture<std::optional<VaultBookmark::Picked>> VaultBookmark::pick(FilePicker picker) {
    return toFuture(pickTask(std::move(picker)));
}

QFuture<std::optional<VaultBookmark::Linked>> VaultBookmark::pickAndBookmark(
    FilePicker picker) const {
    return toFuture(pickAndBookmarkTask(*this, std::move(picker)));
}

QFuture<void> VaultBookmark::commit(const QString& path, const QString& name) const {
    return toFuture(commitTask(m_storage, path, name));
}

QFuture<void> VaultBookmark::forget() const { return toFuture(forgetTask(m_storage)); }

// Only the path key is checked, so a stored path without a name still counts here.
QFuture<bool> VaultBookmark::hasBookmark() const {
    return m_storage->containsKey(pathKey, StorageConfig::standard);
}

QFuture<std::optional<QString>> VaultBookmark::displayName() const {
    return m_storage->read(nameKey, StorageConfig::standard);
}

QFuture<std::optional<QByteArray>> VaultBookmark::read() const {
    return toFuture(readTask(m_storage));
}

QFuture<std::optional<VaultBookmark::Stamped>> VaultBookmark::readStamped() const {
    return toFuture(readStampedTask(m_storage));
}

QFuture<void> VaultBookmark::write(const QByteArray& bytes,
                                   const std::optional<QString>& readStamp) const {
    return toFuture(writeTask(m_storage, bytes, readStamp));
}

QFuture<std::optional<QString>> VaultBookmark::path() const {
    return m_storage->read(pathKey, StorageConfig::standard);
}

QFuture<std::optional<QString>> VaultBookmark::linkedPath() const {
    // Unlike path, an empty stored path is reported as none.
    return path().then([](const std::optional<QString>& stored) -> std::optional<QString> {
        if (!stored || stored->isEmpty()) return std::nullopt;
        return stored;
    });
}

// Without a stamp, this is just a checked read. With a stamp, stat runs before the read, so a
// write landing during the read leaves a stamp that a later check will not match.
QByteArray VaultBookmark::readFile(const QString& path, QString* stamp) {
    checkAbsolute(path);
    if (!stamp) return fileio::readRegularFile(path);
    const std::optional<struct stat> before = fileio::statPath(path);
    // A path that statPath cannot see is reported with ENOENT.
    if (!before) fail("Cannot open file", path, ENOENT);
    QByteArray bytes = fileio::readRegularFile(path);
    *stamp = stampOf(*before, bytes);
    return bytes;
}

void VaultBookmark::replaceFile(const QString& path, const QByteArray& bytes,
                                const std::optional<QString>& readStamp) {
    checkAbsolute(path);
    // Write through a link to the file it names, so the link itself stays a link.
    char resolved[PATH_MAX];
    // realpath resolves every link and relative part into the real file. Its output buffer must
    // hold PATH_MAX bytes.
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        fail("Cannot resolve path", path, errno);
    const QByteArray target(resolved);
    const QString targetName = QFile::decodeName(target);
    struct stat targetStat {};
    if (::stat(target.constData(), &targetStat) != 0)
        fail("Cannot inspect file", targetName, errno);
    // Folders, devices and other non-regular targets are refused with EINVAL before any temporary
    // file is made.
    if (!S_ISREG(targetStat.st_mode)) fail("Not a regular file", targetName, EINVAL);

    // The new file keeps the target's permissions (and owner, where allowed).
    files::ReplaceOptions options;
    options.keep_permissions = true;
    // The temporary file's name uses tempSuffix, the same suffix the header publishes.
    options.fixed_temp_suffix = QFile::encodeName(tempSuffix).toStdString();
    if (readStamp) {
        // The stamp is copied into the closure, so the check does not depend on the caller's
        // argument.
        options.target_unchanged = [stamp = *readStamp](const std::string& file) {
            return stillAsRead(file, stamp);
        };
    }
    // The span views the bytes without copying them; the bytes outlive the synchronous
    // replace_file call.
    const std::span<const std::uint8_t> data(
        reinterpret_cast<const std::uint8_t*>(bytes.constData()),
        static_cast<std::size_t>(bytes.size()));
    const auto replaced = files::replace_file(target.toStdString(), data, options);
    if (replaced) return;
    const files::ReplaceError& e = replaced.error();
    // By content: a pointer to the same text may differ between objects (sanitiser builds).
    if (e.what && std::string_view(e.what) == files::target_changed)
        throw ServiceError::remoteChanged();
    // Every other error keeps replace_file's own message, path and error code.
    fail(e.what, QFile::decodeName(QByteArray::fromStdString(e.path)), e.code.value());
}

}  // namespace tessarn::app
