#include "services/remote_source.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include "services/async.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/vault_bookmark.h"

namespace tessarn::app {

QString remoteKindName(RemoteKind kind) {
    switch (kind) {
        case RemoteKind::files: return QStringLiteral("files");
        case RemoteKind::oneDrive: return QStringLiteral("oneDrive");
        case RemoteKind::googleDrive: return QStringLiteral("googleDrive");
    }
    return {};
}

QString toString(RemoteKind kind) { return QStringLiteral("RemoteKind.") + remoteKindName(kind); }

std::optional<RemoteKind> remoteKindFromName(const QString& name) {
    for (RemoteKind kind : {RemoteKind::files, RemoteKind::oneDrive, RemoteKind::googleDrive}) {
        if (remoteKindName(kind) == name) return kind;
    }
    return std::nullopt;
}

namespace {

std::shared_ptr<RemoteSource> g_active;  // UI thread only

QCoro::Task<RemoteRead> filesReadTask() {
    const auto read = VaultBookmark::read();
    std::optional<QByteArray> bytes = co_await read;
    if (!bytes) throw ServiceError::known(ServiceError::Reason::NoLinkedFile);
    co_return RemoteRead{std::move(*bytes), std::nullopt};
}

QCoro::Task<std::shared_ptr<FilesRemoteSource>> restoreTask() {
    const auto linked = VaultBookmark::hasBookmark();
    if (!co_await linked) co_return std::shared_ptr<FilesRemoteSource>();
    const auto displayName = VaultBookmark::displayName();
    const std::optional<QString> name = co_await displayName;
    co_return std::make_shared<FilesRemoteSource>(name ? *name : QStringLiteral("Vault"));
}

// The "kind" entry of the stored JSON: none when absent (or null); an error when the text is not
// a JSON object or the entry is not text.
std::optional<QString> storedKind(const QString& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw ServiceError::format(QStringLiteral("stored remote source: ") + error.errorString());
    if (!document.isObject())
        throw ServiceError::format(QStringLiteral("stored remote source is not a JSON object"));
    const QJsonValue kind = document.object().value(QStringLiteral("kind"));
    if (kind.isUndefined() || kind.isNull()) return std::nullopt;
    if (!kind.isString())
        throw ServiceError::format(QStringLiteral("stored remote source kind is not text"));
    return kind.toString();
}

QCoro::Task<std::shared_ptr<RemoteSource>> activeTask() {
    // A copy: co_return of a non-const lvalue moves from it, which would empty the cache.
    if (g_active) co_return std::shared_ptr<RemoteSource>(g_active);
    const auto storage = SecureStorage::current();
    const auto read = storage->read(RemoteRegistry::sourceKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await read;
    if (stored && storedKind(*stored) == QStringLiteral("oneDrive")) {
        // No cloud drive is configured here; screens report that from the configuration.
        const auto config = CloudConfig::load();
        co_await config;
        co_return std::shared_ptr<RemoteSource>();
    }
    const auto restoring = FilesRemoteSource::restore();
    std::shared_ptr<RemoteSource> restored = co_await restoring;
    // A missing linked file caches nothing, so the next call looks again.
    if (restored) g_active = restored;
    co_return restored;
}

QCoro::Task<std::optional<RemoteKind>> activeKindTask() {
    const auto storage = SecureStorage::current();
    const auto read = storage->read(RemoteRegistry::sourceKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await read;
    if (stored) {
        const auto kind = storedKind(*stored);
        co_return kind ? remoteKindFromName(*kind) : std::nullopt;
    }
    const auto restoring = FilesRemoteSource::restore();
    const auto restored = co_await restoring;
    co_return restored ? std::optional<RemoteKind>(RemoteKind::files) : std::nullopt;
}

QCoro::Task<void> setActiveTask(std::shared_ptr<RemoteSource> source) {
    g_active = source;
    const QByteArray json = QJsonDocument(source->toJson()).toJson(QJsonDocument::Compact);
    const QString text = QString::fromUtf8(json);
    const auto written = secureWrite(RemoteRegistry::sourceKey, text);
    co_await written;
}

QCoro::Task<void> clearTask() {
    OneDriveAuth auth;
    const auto disconnected = auth.disconnect();
    co_await disconnected;
    g_active.reset();
    const auto deleted = secureDelete(StorageConfig::standard, RemoteRegistry::sourceKey);
    co_await deleted;
}

QCoro::Task<bool> hasActiveTask() {
    const auto active = RemoteRegistry::active();
    const std::shared_ptr<RemoteSource> source = co_await active;
    co_return source != nullptr;
}

}  // namespace

QFuture<RemoteRead> FilesRemoteSource::read() { return toFuture(filesReadTask()); }

QFuture<void> FilesRemoteSource::write(const QByteArray& bytes, const std::optional<QString>&) {
    return VaultBookmark::write(bytes);
}

QJsonObject FilesRemoteSource::toJson() const {
    return QJsonObject{{QStringLiteral("kind"), remoteKindName(RemoteKind::files)},
                       {QStringLiteral("name"), m_name}};
}

QFuture<std::shared_ptr<FilesRemoteSource>> FilesRemoteSource::restore() {
    return toFuture(restoreTask());
}

QFuture<std::shared_ptr<RemoteSource>> RemoteRegistry::active() { return toFuture(activeTask()); }

QFuture<std::optional<RemoteKind>> RemoteRegistry::activeKind() {
    return toFuture(activeKindTask());
}

QFuture<void> RemoteRegistry::setActive(std::shared_ptr<RemoteSource> source) {
    if (!source)
        return failedFuture<void>(std::make_exception_ptr(
            ServiceError::argument(QStringLiteral("setActive: no source given"))));
    return toFuture(setActiveTask(std::move(source)));
}

QFuture<void> RemoteRegistry::detach() {
    g_active.reset();
    return secureDelete(StorageConfig::standard, sourceKey);
}

QFuture<void> RemoteRegistry::clear() { return toFuture(clearTask()); }

QFuture<bool> RemoteRegistry::hasActive() { return toFuture(hasActiveTask()); }

void RemoteRegistry::forgetCache() { g_active.reset(); }

QFuture<std::shared_ptr<const CloudConfig>> CloudConfig::load() {
    static const std::shared_ptr<const CloudConfig> instance = std::make_shared<CloudConfig>();
    return readyFuture(instance);
}

QFuture<bool> OneDriveAuth::isConnected() const {
    return SecureStorage::current()->containsKey(refreshTokenKey, StorageConfig::standard);
}

QFuture<void> OneDriveAuth::disconnect() {
    m_session.reset();
    return secureDelete(StorageConfig::standard, refreshTokenKey);
}

}  // namespace tessarn::app
