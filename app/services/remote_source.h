#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

#include "services/vault_bookmark.h"

namespace tessarn::app {

class SecureStorage;

enum class RemoteKind { files, oneDrive, googleDrive };
// "files", "oneDrive", "googleDrive": the name in the stored JSON.
QString remoteKindName(RemoteKind kind);
// "RemoteKind.files" etc.
QString toString(RemoteKind kind);
std::optional<RemoteKind> remoteKindFromName(const QString& name);

// What a read of a remote gives: the vault file and an opaque version handed back to write.
struct RemoteRead {
    QByteArray bytes;
    std::optional<QString> version;
};

// A copy of the vault that a file-sync tool left beside it when two devices wrote it before they
// heard from each other.
struct ConflictCopy {
    QString path;      // absolute
    QString fileName;  // its last segment
    QString tool;      // "Syncthing", "Nextcloud", "Dropbox" or "OneDrive"
};

// The place the local copy is synchronised with. Errors are ServiceErrors; RemoteUnavailable
// when there is no file to read, RemoteChanged from write when the remote moved on since the
// version given.
class RemoteSource {
public:
    virtual ~RemoteSource() = default;
    virtual RemoteKind kind() const = 0;
    virtual QFuture<RemoteRead> read() = 0;
    virtual QFuture<void> write(const QByteArray& bytes, const std::optional<QString>& version) = 0;
    // {"kind": <kind name>, ...}
    virtual QJsonObject toJson() const = 0;
    // The conflict copies of the vault beside it (none for a source without a folder).
    virtual QFuture<QList<ConflictCopy>> conflictCopies();
    // Moves a copy whose changes the vault now holds out of the way (never deletes it).
    virtual QFuture<void> setAside(const ConflictCopy& copy);
    // Reads a conflict copy.
    virtual QFuture<QByteArray> readCopy(const ConflictCopy& copy);
};

// The linked vault file as a remote source.
class FilesRemoteSource final : public RemoteSource {
public:
    FilesRemoteSource(QString name, VaultBookmark bookmark)
        : m_name(std::move(name)), m_bookmark(std::move(bookmark)) {}
    const QString& name() const { return m_name; }

    RemoteKind kind() const override { return RemoteKind::files; }
    // RemoteUnavailable "no vault file connected" without a linked file; the version is the
    // stamp of what was read (size, modification time, hash).
    QFuture<RemoteRead> read() override;
    // With a version, RemoteChanged when the file is no longer what that read saw, checked
    // right before the replacement (the file then stays as the other writer left it).
    QFuture<void> write(const QByteArray& bytes, const std::optional<QString>& version) override;
    QJsonObject toJson() const override;
    const VaultBookmark& bookmark() const { return m_bookmark; }
    // Files beside the linked one named as Syncthing, Nextcloud, Dropbox or OneDrive name their
    // conflict copies of it.
    QFuture<QList<ConflictCopy>> conflictCopies() override;
    // Into the folder `mergedFolder` beside the copy; a name taken there gets " (2)", " (3)"...
    QFuture<void> setAside(const ConflictCopy& copy) override;
    QFuture<QByteArray> readCopy(const ConflictCopy& copy) override;
    static inline const QString mergedFolder = QStringLiteral(".tessarn-merged");

    // The tool whose naming scheme makes `candidate` a conflict copy of the file `linked`
    // (names only), or none.
    static std::optional<QString> conflictToolOf(const QString& linked, const QString& candidate);
    // The conflict copies of `linked` in its folder (blocking).
    static QList<ConflictCopy> listConflictCopies(const QString& linked);

    // A source for the linked file (named after it, "Vault" without a stored name), or none.
    static QFuture<std::shared_ptr<FilesRemoteSource>> restore(VaultBookmark bookmark);

private:
    QString m_name;
    VaultBookmark m_bookmark;
};

// Which remote source is active; cached in memory and kept in the given keychain across
// launches. Copies share the cache; UI thread only.
class RemoteRegistry {
public:
    static inline const QString sourceKey = QStringLiteral("tessarn.remote_source");

    explicit RemoteRegistry(std::shared_ptr<SecureStorage> storage);

    // The active source, or none.
    QFuture<std::shared_ptr<RemoteSource>> active() const;
    // The stored kind (read from the keychain on every call), or none.
    QFuture<std::optional<RemoteKind>> activeKind() const;
    QFuture<void> setActive(std::shared_ptr<RemoteSource> source) const;
    // Forgets the active source.
    QFuture<void> detach() const;
    // Signs out of the cloud drive too.
    QFuture<void> clear() const;
    QFuture<bool> hasActive() const;

    // The stored kind, and whether it is a cloud drive whose sign-in is gone: the screens offer
    // to reconnect then. Keychain reads stay here; a screen only asks.
    struct Status {
        std::optional<RemoteKind> kind;
        bool needsReconnect = false;
    };
    QFuture<Status> status() const;

    // The linked file and a linked-file source named `name`, in the same keychain.
    const VaultBookmark& bookmark() const { return m_bookmark; }
    const std::shared_ptr<SecureStorage>& storage() const { return m_state->storage; }
    std::shared_ptr<FilesRemoteSource> filesSource(const QString& name) const {
        return std::make_shared<FilesRemoteSource>(name, m_bookmark);
    }

    struct State {
        std::shared_ptr<SecureStorage> storage;
        std::shared_ptr<RemoteSource> active;
    };

private:
    std::shared_ptr<State> m_state;
    VaultBookmark m_bookmark;
};

// The cloud-drive configuration: none in this system.
class CloudConfig {
public:
    static inline const QString notConfiguredMessage = QStringLiteral("OneDrive is not configured");

    QString clientId;  // always empty

    // The one instance, created on first call.
    static QFuture<std::shared_ptr<const CloudConfig>> load();
};

// The OneDrive session holder: only knows whether a sign-in token is stored and can delete it.
class OneDriveAuth {
public:
    static inline const QString refreshTokenKey = QStringLiteral("tessarn.onedrive.refresh_token");

    explicit OneDriveAuth(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage)) {}

    QFuture<bool> isConnected() const;
    QFuture<void> disconnect();

private:
    std::shared_ptr<SecureStorage> m_storage;
    QString m_account;
    std::optional<QString> m_session;  // never set: there is no sign-in here
    QDateTime m_expires = QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime);
};

}  // namespace tessarn::app
