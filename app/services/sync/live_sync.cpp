#include "services/sync/live_sync.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "services/async.h"
#include "services/logging.h"
#include "services/remote_source.h"
#include "services/service_error.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"

namespace tessarn::app {

namespace {

// File systems whose changes made elsewhere send no inotify event: network shares and FUSE
// mounts (rclone, sshfs, most cloud-drive clients).
bool notificationsMayMiss(const QString& folder) {
    struct statfs fs {};
    if (::statfs(QFile::encodeName(folder).constData(), &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
            return true;
        default: return false;
    }
}

QCoro::Task<std::optional<QString>> linkedPath(const RemoteRegistry* registry) {
    const auto finding = registry->active();
    const std::shared_ptr<RemoteSource> source = co_await finding;
    if (!source || source->kind() != RemoteKind::files) co_return std::nullopt;
    const auto reading = registry->bookmark().path();
    co_return co_await reading;
}

}  // namespace

LiveSync::LiveSync(VaultPersistence& engine, const RemoteRegistry& registry, Options options,
                   QObject* parent)
    : QObject(parent), m_engine(engine), m_registry(registry), m_options(options) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_options.settle);
    connect(&m_settle, &QTimer::timeout, this, &LiveSync::onSettled);
    connect(&m_poll, &QTimer::timeout, this, &LiveSync::onPoll);
    // Lock, auto-lock, another vault: the watch ends with the session.
    connect(&m_engine, &VaultPersistence::sessionEnded, this, &LiveSync::stop);
}

LiveSync::~LiveSync() = default;

QFuture<void> LiveSync::start() {
    stop();
    return toFuture(startTask(QPointer<LiveSync>(this), m_generation, &m_registry));
}

QCoro::Task<void> LiveSync::startTask(QPointer<LiveSync> self, quint64 generation,
                                      const RemoteRegistry* registry) {
    std::optional<QString> path;
    try {
        const auto finding = linkedPath(registry);
        path = co_await finding;
    } catch (...) {
        // Nothing watched until the next start: saves and unlocks still sync.
        logSwallowedError(lcSync(), "looking up the linked file to watch",
                          std::current_exception());
    }
    // Stopped or started again meanwhile: that call decides.
    if (!self || self->m_generation != generation || !path || path->isEmpty()) co_return;
    self->begin(*path);
}

void LiveSync::begin(const QString& path) {
    const QFileInfo info(path);
    const QString real = info.canonicalFilePath();
    m_path = real.isEmpty() ? info.absoluteFilePath() : real;
    m_running = true;
    m_settle.setInterval(m_options.settle);
    // What the unlock (or the pull after it) read is the starting point: only what changes from
    // now on is pulled.
    m_seen = look();
    if (m_suspended) return;
    makeWatcher();
    armPoll();
}

void LiveSync::makeWatcher() {
    m_watcher = std::make_unique<QFileSystemWatcher>();
    connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, this, &LiveSync::onNotified);
    connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this, &LiveSync::onNotified);
    rewatch();
}

void LiveSync::stop() {
    ++m_generation;
    m_running = false;
    m_again = false;
    m_settle.stop();
    m_poll.stop();
    m_watcher.reset();
    m_path.clear();
    m_seen.reset();
}

void LiveSync::suspend() {
    if (m_suspended) return;
    m_suspended = true;
    m_settle.stop();
    m_poll.stop();
    m_watcher.reset();
}

void LiveSync::resume() {
    if (!m_suspended) return;
    m_suspended = false;
    if (!m_running) return;
    makeWatcher();
    armPoll();
    // Anything may have arrived while asleep.
    onNotified();
}

void LiveSync::armPoll() {
    const QString folder = QFileInfo(m_path).absolutePath();
    m_poll.start(notificationsMayMiss(folder) ? m_options.pollRemote : m_options.pollLocal);
}

// The file is watched by its name and so is its folder: an atomic replace (a new file renamed
// over the old one) ends the watch of the old file, and the folder's event brings it back.
void LiveSync::rewatch() {
    if (!m_watcher) return;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!m_watcher->directories().contains(folder) && QFileInfo(folder).isDir())
        m_watcher->addPath(folder);
    if (!m_watcher->files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher->addPath(m_path);
}

LiveSync::Look LiveSync::look() const {
    Look out;
    struct stat st {};
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0) {
        out.exists = true;
        out.size = st.st_size;
        out.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out.inode = st.st_ino;
    }
    for (const ConflictCopy& copy : FilesRemoteSource::listConflictCopies(m_path)) {
        const QFileInfo info(copy.path);
        out.copies += copy.fileName + u'|' + QString::number(info.size()) + u'|' +
                      QString::number(info.lastModified().toMSecsSinceEpoch()) + u'\n';
    }
    return out;
}

// Something happened to the file or in its folder: wait until it has been still.
void LiveSync::onNotified() {
    if (!watching()) return;
    rewatch();
    if (!m_settle.isActive()) m_moving = look();
    m_settle.start();
}

void LiveSync::onPoll() {
    if (!watching() || m_settle.isActive() || m_pulling) return;
    ++m_looks;
    const Look now = look();
    if (m_seen && now == *m_seen) return;
    m_moving = now;
    m_settle.start();
}

void LiveSync::onSettled() {
    if (!watching()) return;
    ++m_looks;
    rewatch();
    const Look now = look();
    // Still being written (a tool that writes in place and sends no event, or a poll): wait on.
    if (!(now == m_moving)) {
        m_moving = now;
        m_settle.start();
        return;
    }
    // Our own folder's temporary file, a touch of an unrelated file: nothing to read.
    if (m_seen && now == *m_seen) return;
    if (m_pulling) {
        m_again = true;
        return;
    }
    pullNow();
}

void LiveSync::pullNow() {
    m_pulling = true;
    m_again = false;
    ++m_pulls;
    const quint64 generation = m_generation;
    // What this pull is about to read: a change after it is looked at again.
    const Look before = look();
    QPointer<LiveSync> self(this);
    m_engine.pullMerge().then(
        this, [self, generation, before](QFuture<std::optional<MergeSummary>> done) {
            if (!self || self->m_generation != generation) return;
            self->m_pulling = false;
            // A missing file is reported once, not on every look.
            self->m_seen = before;
            try {
                const std::optional<MergeSummary> summary = done.result();
                emit self->pulled(summary);
            } catch (...) {
                emit self->pullFailed(std::current_exception());
            }
            if (!self || self->m_generation != generation) return;
            // Our own push of the merge changed the file too; a pull of that costs only a read and
            // a comparison with the ancestor. Anything else that arrived meanwhile is pulled next.
            if (self->m_again || !(self->look() == self->m_seen.value_or(Look{}))) {
                self->m_again = false;
                self->m_moving = self->look();
                self->m_settle.start();
            }
        });
}

}  // namespace tessarn::app
