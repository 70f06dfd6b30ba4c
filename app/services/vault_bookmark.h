#pragma once
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tessarn::app {

class SecureStorage;

// The linked vault file: the .kdbx file that the user picked, remembered by its absolute path in
// the keychain it is given. Copies share that keychain; futures complete on the UI thread or the
// file-work thread and fail with ServiceError.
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

    explicit VaultBookmark(std::shared_ptr<SecureStorage> storage)
        : m_storage(std::move(storage)) {}

    // The file `picker` picked: its path, bytes and name; none when cancelled.
    static QFuture<std::optional<Picked>> pick(FilePicker picker);
    // pick, then commit the picked file as the linked file.
    QFuture<std::optional<Linked>> pickAndBookmark(FilePicker picker) const;
    // Remembers the file (path, then display name). The path must be absolute.
    QFuture<void> commit(const QString& path, const QString& name) const;
    QFuture<void> forget() const;
    QFuture<bool> hasBookmark() const;
    QFuture<std::optional<QString>> displayName() const;
    // The linked file's bytes, or none when no file is linked. The stored path must be absolute
    // and name a regular file; a file that was moved or deleted fails with the file-system error.
    QFuture<std::optional<QByteArray>> read() const;
    // The bytes with the stamp of what was read (see replaceFile), or none when nothing is linked.
    struct Stamped {
        QByteArray bytes;
        QString stamp;
    };
    QFuture<std::optional<Stamped>> readStamped() const;
    // Replaces the linked file atomically; fails with "no bookmark to write to" when none is
    // linked. With the stamp of an earlier read, fails with RemoteChanged (and leaves the file
    // as it is) when someone wrote the file since.
    QFuture<void> write(const QByteArray& bytes,
                        const std::optional<QString>& readStamp = std::nullopt) const;
    // The stored path of the linked file, or none.
    QFuture<std::optional<QString>> path() const;
    // The linked file's path, or none when no file is linked (an empty stored path links none).
    QFuture<std::optional<QString>> linkedPath() const;

    // The atomic replacement itself (blocking): a temporary file next to the real target (a
    // symbolic link is written through to its target), created exclusively without following
    // links, with the target's permissions, flushed and renamed over the target; removed again
    // on failure.
    // With `readStamp`, right before the rename the file must still be what was read: the
    // same size and modification time, and then the same SHA-256 of its bytes; otherwise
    // RemoteChanged, and the file stays as the other writer left it.
    static void replaceFile(const QString& path, const QByteArray& bytes,
                            const std::optional<QString>& readStamp = std::nullopt);
    // Checks a stored path (absolute, a regular file) and reads it (blocking); with `stamp`, also
    // the stamp of what was read: size and modification time taken before the read, and the
    // hash of the bytes read (a write during the read then never matches it).
    static QByteArray readFile(const QString& path, QString* stamp = nullptr);

private:
    std::shared_ptr<SecureStorage> m_storage;
};

}  // namespace tessarn::app
