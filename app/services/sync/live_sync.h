// Live sync: while the vault is unlocked, the linked vault file is watched, and what another
// device (through Syncthing, Nextcloud, Dropbox, a network share) leaves in it, or beside it as
// a conflict copy, is pulled and merged once the file has been still for a moment.
#pragma once

#include <sys/types.h>
#include <QFileSystemWatcher>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/records.h"

namespace tessarn::app {

class RemoteRegistry;
class VaultPersistence;

class LiveSync final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // How long the file and its folder must be still before a pull: sync tools write in
        // steps (a temporary file, then a rename; or a rewrite in place).
        std::chrono::milliseconds settle{1500};
        // The size and time check for mounts whose changes send no notification (network
        // shares, FUSE); on a local file system it only backs the notifications up.
        std::chrono::milliseconds pollRemote{5000};
        std::chrono::milliseconds pollLocal{60000};
    };

    LiveSync(VaultPersistence& engine, const RemoteRegistry& registry, Options options,
             QObject* parent = nullptr);
    LiveSync(VaultPersistence& engine, const RemoteRegistry& registry, QObject* parent = nullptr)
        : LiveSync(engine, registry, Options{}, parent) {}
    ~LiveSync() override;

    // Starts watching the linked file, if one is linked (the vault must be unlocked). Completes
    // once the watch is set up. The engine's end of the session stops it.
    QFuture<void> start();
    void stop();
    // The system goes to sleep / woke up: no watching meanwhile; a look at the file on waking.
    void suspend();
    void resume();

    bool watching() const { return m_running && !m_suspended; }
    // Takes effect at the next start (tests shorten the waits).
    void setOptions(Options options) { m_options = options; }
    // The file watched (its real path, links followed); empty when not watching.
    QString watchedPath() const { return m_path; }
    // How many pulls this watcher started (for tests and the benchmark).
    int pullsStarted() const { return m_pulls; }
    // How many times it looked at the file after an event or on the periodic check.
    int looks() const { return m_looks; }

signals:
    // A pull this watcher started finished: the summary (none: no source is linked any more).
    void pulled(const std::optional<tessarn::app::MergeSummary>& summary);
    void pullFailed(std::exception_ptr error);

private:
    // What the file and the conflict copies beside it look like to stat: a change in any of
    // them is worth a pull, an unchanged one costs nothing.
    struct Look {
        bool exists = false;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        ino_t inode = 0;
        QString copies;  // names, sizes and times of the conflict copies
        bool operator==(const Look&) const = default;
    };
    Look look() const;
    static QCoro::Task<void> startTask(QPointer<LiveSync> self, quint64 generation,
                                       const RemoteRegistry* registry);
    void begin(const QString& path);
    void makeWatcher();
    void onNotified();
    void onSettled();
    void onPoll();
    void rewatch();
    void pullNow();
    void armPoll();

    VaultPersistence& m_engine;
    const RemoteRegistry& m_registry;
    Options m_options;
    QString m_path;  // the linked file, links followed
    bool m_running = false;
    bool m_suspended = false;
    bool m_pulling = false;
    bool m_again = false;  // changed again while a pull ran
    quint64 m_generation = 0;
    int m_pulls = 0;
    int m_looks = 0;
    std::optional<Look> m_seen;  // as the last pull (or the start) left it
    Look m_moving;               // as seen when the settle wait began
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    QTimer m_settle;
    QTimer m_poll;
};

}  // namespace tessarn::app
