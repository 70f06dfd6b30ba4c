#pragma once
#include <sys/stat.h>
#include <QByteArray>
#include <QString>
#include <optional>

namespace tessarn::files {
struct ReplaceOptions;
}

namespace tessarn::app::fileio {

// POSIX file work of the services. Every failure throws a ServiceError of kind FileSystem.

// Replaces `path` with `bytes` so that a reader sees either the old or the new content, never a
// part: a new private (0600) temporary file next to it, written, flushed to disk and renamed over
// it; the directory entry is flushed too. The temporary file never outlives a failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// The same replacement with the writer's other choices (through links, permissions kept, a fixed
// temporary name).
void replaceFile(const QString& path, const QByteArray& bytes,
                 const files::ReplaceOptions& options);

// The whole file, or none when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString& path);

// The whole file; it must be a regular file. Symbolic links are followed unless `noFollow`; with
// `expected`, the opened file must be that very file (same device and inode).
QByteArray readRegularFile(const QString& path, bool noFollow = false,
                           const struct stat* expected = nullptr);

// Deletes the file if it exists; true when something was deleted.
bool removeIfExists(const QString& path);

bool exists(const QString& path);

// Creates the directory and its parents.
void makeDirectories(const QString& path);

// Creates the directory (and its parents) readable by the user alone; one that exists already,
// as earlier versions made it, loses the group's and others' access.
void makePrivateDirectory(const QString& path);

// lstat/stat that report ENOENT as none and throw on other errors.
std::optional<struct stat> lstatPath(const QString& path);
std::optional<struct stat> statPath(const QString& path);

}  // namespace tessarn::app::fileio
