#pragma once
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <functional>
#include <optional>

namespace tessarn::app {

// The linked vault file: the .kdbx file that the user picked, remembered by its absolute path in
// the keychain. Static members only; futures complete on the UI thread or the file-work thread
// and fail with ServiceError.
class VaultBookmark {
public:
    static inline const QString pathKey = QStringLiteral("tessarn.vault_bookmark");
    static inline const QString nameKey = QStringLiteral("tessarn.vault_bookmark_name");
    // Next to the linked file while it is replaced.
    static inline const QString tempSuffix = QStringLiteral(".tessarn-tmp");

    // Opens the platform's file picker for one ".kdbx" file; the chosen path, or none when
    // cancelled. Provided by the shell (Qt file dialog or the desktop portal).
    using FilePicker = std::function<QFuture<std::optional<QString>>()>;

    struct Picked {
        QString bookmark;  // the path
        QByteArray bytes;
        QString name;  // the last segment of the path
    };
    struct Linked {
        QByteArray bytes;
        QString name;
    };

    // The file `picker` picked: its path, bytes and name; none when cancelled.
    static QFuture<std::optional<Picked>> pick(FilePicker picker);
    // pick, then commit the picked file as the linked file.
    static QFuture<std::optional<Linked>> pickAndBookmark(FilePicker picker);
    // Remembers the file (path, then display name). The path must be absolute.
    static QFuture<void> commit(const QString& path, const QString& name);
    static QFuture<void> forget();
    static QFuture<bool> hasBookmark();
    static QFuture<std::optional<QString>> displayName();
    // The linked file's bytes, or none when no file is linked. The stored path must be absolute
    // and name a regular file; a file that was moved or deleted fails with the file-system error.
    static QFuture<std::optional<QByteArray>> read();
    // Replaces the linked file atomically; fails with "no bookmark to write to" when none is
    // linked.
    static QFuture<void> write(const QByteArray& bytes);

    // The atomic replacement itself (blocking): a temporary file next to the real target (a
    // symbolic link is written through to its target), created exclusively without following
    // links, with the target's permissions, flushed and renamed over the target; removed again
    // on failure.
    static void replaceFile(const QString& path, const QByteArray& bytes);
    // Checks a stored path (absolute, a regular file) and reads it (blocking).
    static QByteArray readFile(const QString& path);
};

}  // namespace tessarn::app
