/*
 * Wraps POSIX calls for reading, replacing, deleting and inspecting files and for creating
 * directories. Every failure throws ServiceError::fileSystem carrying the operation's text, the
 * path and the errno. Paths go through QFile::encodeName. Helpers named for a possibly absent file
 * report a missing file as none or false instead of throwing.
 */
#include "services/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "services/service_error.h"
#include "tessarn/base/replace_file.h"

namespace tessarn::app::fileio {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw ServiceError::fileSystem(QString::fromLatin1(what), path, error);
}

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Reads 64 KiB at a time until end of file, retrying reads cut short by a signal (EINTR).
QByteArray readAll(int fd, const QString& path) {
    QByteArray out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read file", path, errno);
        }
        if (n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

}  // namespace

void replaceFile(const QString& path, const QByteArray& bytes,
                 const files::ReplaceOptions& options) {
    const std::span<const std::uint8_t> data(
        reinterpret_cast<const std::uint8_t*>(bytes.constData()),
        static_cast<std::size_t>(bytes.size()));
    // The path is encoded the same way as in the other helpers. A failure is rethrown with the
    // error's own text, its path decoded back to a QString and its errno.
    const auto replaced = files::replace_file(encoded(path).toStdString(), data, options);
    if (!replaced) {
        const files::ReplaceError& e = replaced.error();
        fail(e.what, QFile::decodeName(QByteArray::fromStdString(e.path)), e.code.value());
    }
}

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    // Default ReplaceOptions.
    replaceFile(path, bytes, files::ReplaceOptions{});
}

std::optional<QByteArray> readFileIfExists(const QString& path) {
    files::UniqueFd fd(::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file counts as absent; any other open error is thrown.
        if (errno == ENOENT) return std::nullopt;
        fail("Cannot open file", path, errno);
    }
    return readAll(fd.get(), path);
}

QByteArray readRegularFile(const QString& path, bool noFollow, const struct stat* expected) {
    files::UniqueFd fd(::open(encoded(path).constData(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0)));
    if (fd.get() < 0) fail("Cannot open file", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("Cannot open file", path, errno);
    // Directories, FIFOs, devices and sockets are refused with EINVAL before anything is read.
    if (!S_ISREG(st.st_mode)) fail("Not a regular file", path, EINVAL);
    // When the caller passes an earlier stat, a different device or inode means another file now
    // stands at the path.
    if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))
        fail("File was replaced while it was read", path, EAGAIN);
    // Opened non-blocking only so that a FIFO put in its place cannot hang the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK is cleared so that later reads block normally.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return readAll(fd.get(), path);
}

bool removeIfExists(const QString& path) {
    // True when the file was deleted, false when there was none.
    if (::unlink(encoded(path).constData()) == 0) return true;
    if (errno == ENOENT) return false;
    fail("Cannot delete file", path, errno);
}

bool exists(const QString& path) {
    struct stat st {};
    // Follows symbolic links. Any stat failure, not only a missing file, gives false.
    return ::stat(encoded(path).constData(), &st) == 0;
}

void makeDirectories(const QString& path) {
    // mkpath also succeeds for a path that already exists, so stat then confirms that a directory
    // stands there.
    if (!QDir().mkpath(path)) fail("Cannot create directory", path, errno);
    struct stat st {};
    if (::stat(encoded(path).constData(), &st) != 0) fail("Cannot create directory", path, errno);
    if (!S_ISDIR(st.st_mode)) fail("Cannot create directory", path, ENOTDIR);
}

void makePrivateDirectory(const QString& path) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) fail("Cannot create directory", parent, errno);
    const QByteArray name = encoded(path);
    // An existing entry is accepted here and checked as a directory below. The 0700 mode is
    // further narrowed by the umask.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        fail("Cannot create directory", path, errno);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) fail("Cannot create directory", path, errno);
    if (!S_ISDIR(st.st_mode)) fail("Cannot create directory", path, ENOTDIR);
    // Group and other bits are cleared only on a directory the process owns; 0755 becomes 0700.
    // Another user's directory is left as it is.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() &&
        ::chmod(name.constData(), st.st_mode & 0700) != 0)
        fail("Cannot protect directory", path, errno);
}

std::optional<struct stat> lstatPath(const QString& path) {
    struct stat st {};
    // lstat reports a symbolic link itself, while statPath below follows it.
    if (::lstat(encoded(path).constData(), &st) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot inspect file", path, errno);
}

std::optional<struct stat> statPath(const QString& path) {
    struct stat st {};
    if (::stat(encoded(path).constData(), &st) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail("Cannot inspect file", path, errno);
}

}  // namespace tessarn::app::fileio
