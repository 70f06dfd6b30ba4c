/*
 * Tracks which remote source the vault syncs with and implements the linked-file source. Each
 * public RemoteRegistry call wraps a coroutine in a future. These coroutines share one State,
 * which holds the keychain and a cached active source: active() fills the cache from the entry
 * under sourceKey or from the stored bookmark, and setActive, detach and clear replace or empty
 * it. FilesRemoteSource reads and writes through its VaultBookmark. It finds conflict copies by
 * matching sibling file names against each sync tool's naming scheme and moves them into a merged
 * folder through runRemoteWork. A stored OneDrive entry is recognised but never yields a source;
 * OneDriveAuth can only test for and delete a stored token.
 */
#include "services/remote_source.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>

#include "services/async.h"
#include "services/file_io.h"
#include "services/secure_storage.h"
#include "services/service_error.h"
#include "services/vault_bookmark.h"

namespace tessarn::app {

// The switch covers all three enumerators, so these names are the full set that remoteKindFromName
// can match.
QString remoteKindName(RemoteKind kind) {
    switch (kind) {
        case RemoteKind::files: return QStringLiteral("files");
        case RemoteKind::oneDrive: return QStringLiteral("oneDrive");
        case RemoteKind::googleDrive: return QStringLiteral("googleDrive");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

QString toString(RemoteKind kind) { return QStringLiteral("RemoteKind.") + remoteKindName(kind); }

// Compares exactly, case included: "oneDrive" gives RemoteKind::oneDrive, while "OneDrive" or ""
// gives none.
std::optional<RemoteKind> remoteKindFromName(const QString& name) {
    for (RemoteKind kind : {RemoteKind::files, RemoteKind::oneDrive, RemoteKind::googleDrive}) {
        if (remoteKindName(kind) == name) return kind;
    }
    return std::nullopt;
}

namespace {

using State = std::shared_ptr<RemoteRegistry::State>;

// No linked file becomes NoLinkedFile. The stamp of what was read becomes the version that write
// later checks against.
QCoro::Task<RemoteRead> filesReadTask(VaultBookmark bookmark) {
    const auto read = bookmark.readStamped();
    std::optional<VaultBookmark::Stamped> file = co_await read;
    if (!file) throw ServiceError::known(ServiceError::Reason::NoLinkedFile);
    co_return RemoteRead{std::move(file->bytes), std::move(file->stamp)};
}

// An unlinked bookmark gives a null pointer rather than an error. A bookmark without a display
// name gives a source named "Vault".
QCoro::Task<std::shared_ptr<FilesRemoteSource>> restoreTask(VaultBookmark bookmark) {
    const auto linked = bookmark.hasBookmark();
    if (!co_await linked) co_return std::shared_ptr<FilesRemoteSource>();
    const auto displayName = bookmark.displayName();
    const std::optional<QString> name = co_await displayName;
    co_return std::make_shared<FilesRemoteSource>(name ? *name : QStringLiteral("Vault"),
                                                  std::move(bookmark));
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
    // For example, {"name":"x"} or {"kind":null} gives none, while {"kind":3} throws.
    if (kind.isUndefined() || kind.isNull()) return std::nullopt;
    if (!kind.isString())
        throw ServiceError::format(QStringLiteral("stored remote source kind is not text"));
    return kind.toString();
}

// Returns the cached source if there is one; otherwise it reads the keychain entry. A storedKind
// format error propagates out through the future.
QCoro::Task<std::shared_ptr<RemoteSource>> activeTask(State state) {
    // A copy: co_return of a non-const lvalue moves from it, which would empty the cache.
    if (state->active) co_return std::shared_ptr<RemoteSource>(state->active);
    const auto storage = state->storage;
    const auto read = storage->read(RemoteRegistry::sourceKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await read;
    // Comparing an optional with a QString is false when there is no kind. So an entry without a
    // kind, with "files" or with an unknown name all fall through to the bookmark.
    if (stored && storedKind(*stored) == QStringLiteral("oneDrive")) {
        // No cloud drive is configured here; screens report that from the configuration.
        const auto config = CloudConfig::load();
        // The loaded configuration is discarded; the result is always none for a stored OneDrive
        // entry.
        co_await config;
        co_return std::shared_ptr<RemoteSource>();
    }
    const auto restoring = FilesRemoteSource::restore(VaultBookmark(storage));
    std::shared_ptr<RemoteSource> restored = co_await restoring;
    // A missing linked file caches nothing, so the next call looks again.
    if (restored) state->active = restored;
    co_return restored;
}

// Never touches the cache. A stored entry decides on its own: a missing or unknown kind name gives
// none without looking at the bookmark. Only when there is no entry at all does a restorable
// bookmark mean RemoteKind::files.
QCoro::Task<std::optional<RemoteKind>> activeKindTask(std::shared_ptr<SecureStorage> storage) {
    const auto read = storage->read(RemoteRegistry::sourceKey, StorageConfig::standard);
    const std::optional<QString> stored = co_await read;
    if (stored) {
        const auto kind = storedKind(*stored);
        co_return kind ? remoteKindFromName(*kind) : std::nullopt;
    }
    const auto restoring = FilesRemoteSource::restore(VaultBookmark(storage));
    const auto restored = co_await restoring;
    co_return restored ? std::optional<RemoteKind>(RemoteKind::files) : std::nullopt;
}

QCoro::Task<void> setActiveTask(State state, std::shared_ptr<RemoteSource> source) {
    // The cache changes before the keychain write is awaited, so active() already returns the new
    // source while the write is in flight.
    state->active = source;
    const QByteArray json = QJsonDocument(source->toJson()).toJson(QJsonDocument::Compact);
    const QString text = QString::fromUtf8(json);
    const auto written = secureWrite(state->storage, RemoteRegistry::sourceKey, text);
    co_await written;
}

QCoro::Task<void> clearTask(State state) {
    // The OneDrive token is deleted first. If that fails, the coroutine throws before the cache is
    // reset or the source entry is deleted.
    OneDriveAuth auth(state->storage);
    const auto disconnected = auth.disconnect();
    co_await disconnected;
    state->active.reset();
    const auto deleted =
        secureDelete(state->storage, StorageConfig::standard, RemoteRegistry::sourceKey);
    co_await deleted;
}

QCoro::Task<RemoteRegistry::Status> statusTask(std::shared_ptr<SecureStorage> storage) {
    RemoteRegistry::Status status;
    const auto reading = toFuture(activeKindTask(storage));
    status.kind = co_await reading;
    // needsReconnect can be true only for a stored OneDrive kind whose refresh-token key is
    // absent; files or none always leave it false.
    if (status.kind == RemoteKind::oneDrive) {
        const auto connected = OneDriveAuth(storage).isConnected();
        status.needsReconnect = !(co_await connected);
    }
    co_return status;
}

// Goes through activeTask, so asking can also fill the cache from the bookmark.
QCoro::Task<bool> hasActiveTask(State state) {
    const auto active = toFuture(activeTask(std::move(state)));
    const std::shared_ptr<RemoteSource> source = co_await active;
    co_return source != nullptr;
}

}  // namespace

// A source without a folder has no copies: the list is empty, setting aside does nothing, and
// reading a copy fails because none can exist.
QFuture<QList<ConflictCopy>> RemoteSource::conflictCopies() {
    return readyFuture(QList<ConflictCopy>());
}

QFuture<void> RemoteSource::setAside(const ConflictCopy&) { return readyFuture(); }

QFuture<QByteArray> RemoteSource::readCopy(const ConflictCopy& copy) {
    return failedFuture<QByteArray>(std::make_exception_ptr(
        ServiceError::state(QStringLiteral("no conflict copy to read: ") + copy.fileName)));
}

std::optional<QString> FilesRemoteSource::conflictToolOf(const QString& linked,
                                                         const QString& candidate) {
    QString stem = linked;
    QString suffix;
    if (linked.endsWith(QLatin1String(".kdbx"), Qt::CaseInsensitive)) {
        // 5 is the length of ".kdbx". The suffix keeps the linked name's own case, and the regex
        // matches it case-sensitively.
        stem = linked.left(linked.size() - 5);
        suffix = linked.right(5);
    }
    // A linked name of just ".kdbx", or an empty one, leaves no stem to match. The linked file
    // itself is never its own copy.
    if (stem.isEmpty() || candidate == linked) return std::nullopt;
    // Escaping makes dots, parentheses and other symbols in the names match literally.
    const QString s = QRegularExpression::escape(stem);
    const QString e = QRegularExpression::escape(suffix);
    struct Scheme {
        const char* tool;
        QString pattern;
    };
    // Syncthing: Vault.sync-conflict-20261215-101500-ABCDEFG.kdbx
    // Nextcloud: Vault (conflicted copy 2026-12-15 101500).kdbx
    // Dropbox:   Vault (laptop's conflicted copy 2026-12-15).kdbx, also with " (1)" before ")"
    // OneDrive:  Vault-LAPTOP.kdbx (the computer's name: upper case, at most 15 characters, so
    //            that a user's own "Vault-old.kdbx" is never taken for one)
    const Scheme schemes[] = {
        {"Syncthing", s + QStringLiteral(R"(\.sync-conflict-\d{8}-\d{6}-[A-Z0-9]{7})") + e},
        {"Nextcloud",
         s + QStringLiteral(R"( \(conflicted copy (?:[^()]+ )?\d{4}-\d{2}-\d{2} \d{6}\))") + e},
        {"Dropbox",
         s + QStringLiteral(R"( \([^()]+'s conflicted copy \d{4}-\d{2}-\d{2}(?: \(\d+\))?\))") + e},
        {"OneDrive", s + QStringLiteral(R"(-[A-Z0-9][A-Z0-9-]{0,14})") + e},
    };
    // anchoredPattern requires the whole candidate name to match. The first scheme in array order
    // that matches names the tool.
    for (const Scheme& scheme : schemes) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(scheme.pattern));
        if (re.match(candidate).hasMatch()) return QString::fromLatin1(scheme.tool);
    }
    return std::nullopt;
}

// Blocking. Lists regular files, hidden ones included, sorted by name. It does not descend into
// folders, so copies already moved into mergedFolder are not found again.
QList<ConflictCopy> FilesRemoteSource::listConflictCopies(const QString& linked) {
    const QFileInfo info(linked);
    const QDir folder = info.absoluteDir();
    QList<ConflictCopy> out;
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        const std::optional<QString> tool = conflictToolOf(info.fileName(), name);
        if (!tool) continue;
        out.append(ConflictCopy{folder.absoluteFilePath(name), name, *tool});
    }
    return out;
}

namespace {

QCoro::Task<QList<ConflictCopy>> conflictCopiesTask(VaultBookmark bookmark) {
    const auto finding = bookmark.path();
    const std::optional<QString> path = co_await finding;
    // Without an absolute path there is no folder to scan, so the result is an empty list rather
    // than an error.
    if (!path || !QDir::isAbsolutePath(*path)) co_return QList<ConflictCopy>();
    const QString linked = *path;
    const auto listing =
        runRemoteWork([linked] { return FilesRemoteSource::listConflictCopies(linked); });
    co_return co_await listing;
}

// Targets are tried in order. For "Vault-LAPTOP.kdbx", the first is the same name, then
// "Vault-LAPTOP (2).kdbx", up to "(999)". After that it gives up with EEXIST.
void setAsideNow(const ConflictCopy& copy) {
    const QFileInfo info(copy.path);
    const QString folder = info.absolutePath() + u'/' + FilesRemoteSource::mergedFolder;
    fileio::makeDirectories(folder);
    // completeBaseName keeps everything before the last dot, so "a.b.kdbx" becomes "a.b (2).kdbx".
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    for (int n = 1; n < 1000; ++n) {
        const QString target =
            folder + u'/' +
            (n == 1 ? info.fileName() : QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
        // Skips any name at which lstatPath reports an entry. This check is needed because
        // std::rename on POSIX silently replaces an existing target.
        if (fileio::lstatPath(target)) continue;
        // No other writer puts a file of this name there between the look and the rename but
        // another Tessarn doing the same, whose copy is then the same file.
        if (std::rename(QFile::encodeName(copy.path).constData(),
                        QFile::encodeName(target).constData()) != 0)
            throw ServiceError::fileSystem(QStringLiteral("Cannot move file"), copy.path, errno);
        return;
    }
    throw ServiceError::fileSystem(QStringLiteral("Cannot move file"), copy.path, EEXIST);
}

}  // namespace

QFuture<QList<ConflictCopy>> FilesRemoteSource::conflictCopies() {
    return toFuture(conflictCopiesTask(m_bookmark));
}

QFuture<void> FilesRemoteSource::setAside(const ConflictCopy& copy) {
    return runRemoteWork([copy] { setAsideNow(copy); });
}

// Only the path is captured; the read runs through runRemoteWork.
QFuture<QByteArray> FilesRemoteSource::readCopy(const ConflictCopy& copy) {
    const QString path = copy.path;
    return runRemoteWork([path] { return fileio::readRegularFile(path, true); });
}

QFuture<RemoteRead> FilesRemoteSource::read() { return toFuture(filesReadTask(m_bookmark)); }

QFuture<void> FilesRemoteSource::write(const QByteArray& bytes,
                                       const std::optional<QString>& version) {
    // The version check described for write is left entirely to the bookmark.
    return m_bookmark.write(bytes, version);
}

// The stored name is not read back: restoring takes the name from the bookmark's display name.
QJsonObject FilesRemoteSource::toJson() const {
    return QJsonObject{{QStringLiteral("kind"), remoteKindName(RemoteKind::files)},
                       {QStringLiteral("name"), m_name}};
}

QFuture<std::shared_ptr<FilesRemoteSource>> FilesRemoteSource::restore(VaultBookmark bookmark) {
    return toFuture(restoreTask(std::move(bookmark)));
}

RemoteRegistry::RemoteRegistry(std::shared_ptr<SecureStorage> storage)
    : m_state(std::make_shared<State>(State{storage, nullptr})), m_bookmark(storage) {}

QFuture<std::shared_ptr<RemoteSource>> RemoteRegistry::active() const {
    return toFuture(activeTask(m_state));
}

QFuture<std::optional<RemoteKind>> RemoteRegistry::activeKind() const {
    return toFuture(activeKindTask(m_state->storage));
}

QFuture<void> RemoteRegistry::setActive(std::shared_ptr<RemoteSource> source) const {
    // A null source is rejected at once as an argument error; neither the cache nor the keychain
    // changes.
    if (!source)
        return failedFuture<void>(std::make_exception_ptr(
            ServiceError::argument(QStringLiteral("setActive: no source given"))));
    return toFuture(setActiveTask(m_state, std::move(source)));
}

QFuture<void> RemoteRegistry::detach() const {
    // Unlike clear, leaves any OneDrive token in place. The cache is emptied synchronously, before
    // the delete completes.
    m_state->active.reset();
    return secureDelete(m_state->storage, StorageConfig::standard, sourceKey);
}

QFuture<void> RemoteRegistry::clear() const { return toFuture(clearTask(m_state)); }

QFuture<RemoteRegistry::Status> RemoteRegistry::status() const {
    return toFuture(statusTask(m_state->storage));
}

QFuture<bool> RemoteRegistry::hasActive() const { return toFuture(hasActiveTask(m_state)); }

QFuture<std::shared_ptr<const CloudConfig>> CloudConfig::load() {
    // Created once on first call and shared by all callers; its clientId stays empty.
    static const std::shared_ptr<const CloudConfig> instance = std::make_shared<CloudConfig>();
    return readyFuture(instance);
}

QFuture<bool> OneDriveAuth::isConnected() const {
    return m_storage->containsKey(refreshTokenKey, StorageConfig::standard);
}

QFuture<void> OneDriveAuth::disconnect() {
    // The stored refresh token is the only thing whose presence isConnected checks.
    m_session.reset();
    return secureDelete(m_storage, StorageConfig::standard, refreshTokenKey);
}

}  // namespace tessarn::app
