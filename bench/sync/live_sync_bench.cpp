// Live sync: what watching the linked file costs while nothing happens, and how long another
// device's change takes to reach the list on a 10,000-entry vault.
//
//   tessarn_live_sync_bench idle SECONDS
//       the process idle for SECONDS three times: without a watch, watching a file on a local
//       file system (the defaults), and with the 5-second check of a network or FUSE mount;
//       wake-ups (context switches the process gave up the processor for), the watcher's own
//       looks and CPU time, each per minute.
//   tessarn_live_sync_bench peer WORK_DIR ROUNDS
//       a vault of 10,000 entries written by `keepassxc-cli import` (default key derivation of
//       keepassxc-cli) is opened and linked; each round keepassxc-cli adds an entry to the linked
//       file, and the time runs from its exit (the file written) until the list's refresh after
//       the watch's pull holds the new row. The watch waits as in the application (1.5 s still).
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/api.h"
#include "bridge/core_lib.h"
#include "services/folders.h"
#include "services/secure_storage.h"
#include "services/sync/live_sync.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "tessarn/bridge_abi.h"

namespace {

using namespace tessarn;
using namespace tessarn::app;

template <class T>
T wait(QFuture<T> future) {
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if constexpr (!std::is_void_v<T>) return future.result();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    std::exit(1);
}

struct Usage {
    double cpuMs;
    long wakeups;  // voluntary context switches: the process slept and was woken
};

Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
                       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    return {cpu, u.ru_nvcsw};
}

void spinFor(int ms) {
    QElapsedTimer t;
    t.start();
    // Blocks in the event loop as the application does; returns for each event and the end.
    while (t.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(ms - int(t.elapsed()), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// keepassxc-cli COMMAND with the password on standard input; false when it failed.
bool cli(const std::string& line, const std::string& stdinText) {
    QTemporaryDir dir;
    const std::string in = dir.path().toStdString() + "/in";
    std::ofstream(in) << stdinText;
    const std::string full = "keepassxc-cli " + line + " < '" + in + "' > /dev/null 2>&1";
    const int status = std::system(full.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// 10,000 logins in twelve groups, names that repeat as real services do, random passwords,
// notes on one in six, a history version on one in three.
void writeXml(const std::string& path) {
    static const char* services[] = {"Amazon",          "GitHub",        "Google", "Netflix",
                                     "Bank of Example", "Mail",          "Forum",  "Wiki",
                                     "Router",          "Cloud storage", "Shop",   "Travel"};
    std::srand(41);
    const auto randomPassword = [] {
        static const char set[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#%";
        std::string p;
        for (int i = 0; i < 20; ++i) p += set[std::rand() % (sizeof set - 1)];
        return p;
    };
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeePassFile><Meta><DatabaseName>Bench"
           "</DatabaseName></Meta><Root><Group><Name>Root</Name>\n";
    int n = 0;
    for (int g = 0; g < 12; ++g) {
        out << "<Group><Name>" << xmlEscape(services[g]) << "</Name>\n";
        const int count = g < 4 ? 834 : 833;
        for (int i = 0; i < count && n < 10000; ++i, ++n) {
            const std::string title = std::string(services[(g + i) % 12]) + " " +
                                      std::to_string(i % 40 == 0 ? n : i % 200);
            const auto field = [&](const char* key, const std::string& value) {
                out << "<String><Key>" << key << "</Key><Value>" << xmlEscape(value)
                    << "</Value></String>";
            };
            const auto entry = [&](const std::string& password, bool history) {
                out << "<Entry>";
                field("Title", title);
                field("UserName", "user" + std::to_string(n) + "@example.com");
                field("Password", password);
                field("URL", "https://" + std::to_string(n % 97) + ".example.com/login");
                field("Notes", n % 6 == 0 ? "Security questions: first pet, street" : "");
                if (history) {
                    out << "<History>";
                    out << "<Entry>";
                    field("Title", title);
                    field("Password", randomPassword());
                    out << "</Entry></History>";
                }
                out << "</Entry>\n";
            };
            entry(randomPassword(), n % 3 == 0);
        }
        out << "</Group>\n";
    }
    out << "</Group></Root></KeePassFile>\n";
}

int idle(int seconds) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/Vault.kdbx";
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly)) die("writing the linked file");
    f.write("vault bytes: never read while nothing changes");
    f.close();
    auto keychain = std::make_shared<MemorySecureStorage>();
    keychain->setItem(VaultBookmark::pathKey, file);
    RemoteRegistry registry(keychain);
    VaultPersistence::Parts parts = VaultPersistence::defaultParts();
    parts.keychain = keychain;
    VaultPersistence engine(std::move(parts));

    std::printf("idle %d s per row, load %s", seconds, [] {
        std::ifstream l("/proc/loadavg");
        static std::string s;
        std::getline(l, s);
        s += "\n";
        return s.c_str();
    }());
    std::printf("%-44s %14s %14s %14s\n", "", "wake-ups/min", "looks/min", "CPU ms/min");
    struct Row {
        const char* name;
        bool watch;
        std::chrono::milliseconds poll;
    };
    const Row rows[] = {
        {"no watch (the event loop alone)", false, {}},
        {"watching, local file system (defaults)", true, std::chrono::seconds(60)},
        {"watching, network or FUSE mount (5 s look)", true, std::chrono::seconds(5)}};
    for (const Row& row : rows) {
        LiveSync::Options options;
        options.pollLocal = options.pollRemote = row.poll;
        LiveSync live(engine, registry, options);
        if (row.watch) {
            wait(live.start());
            if (!live.watching()) die("the watch did not start");
        }
        const Usage before = usage();
        spinFor(seconds * 1000);
        const Usage after = usage();
        const double perMinute = 60.0 / seconds;
        std::printf("%-44s %14.1f %14.1f %14.2f\n", row.name,
                    (after.wakeups - before.wakeups) * perMinute, live.looks() * perMinute,
                    (after.cpuMs - before.cpuMs) * perMinute);
        if (row.watch && live.pullsStarted() != 0) die("an unchanged file was pulled");
    }
    return 0;
}

int peer(const QString& work, int rounds) {
    const std::string xml = (work + "/vault.xml").toStdString();
    const QString linked = work + "/Vault.kdbx";
    if (!QFile::exists(linked)) {
        writeXml(xml);
        if (!cli("import -q -p '" + xml + "' '" + linked.toStdString() + "'", "bench\nbench\n"))
            die("keepassxc-cli import");
    }
    QFile f(linked);
    if (!f.open(QIODevice::ReadOnly)) die("reading the vault");
    const QByteArray bytes = f.readAll();
    f.close();

    auto& lib = CoreLib::instance();
    volatile auto keep = &bridge_content_hash;
    (void)keep;
    wait(lib.init(processSymbols()));
    QDir().mkpath(work + "/support");
    auto keychain = std::make_shared<MemorySecureStorage>();
    keychain->setItem(VaultBookmark::pathKey, linked);
    keychain->setItem(VaultBookmark::nameKey, QStringLiteral("Vault.kdbx"));
    RemoteRegistry registry(keychain);
    VaultPersistence::Parts parts = VaultPersistence::defaultParts();
    parts.keychain = keychain;
    parts.folders = std::make_shared<FixedFolderProvider>(work + "/support", work + "/docs");
    parts.registry.active = [registry] { return registry.active(); };
    parts.registry.activeKind = [registry] { return registry.activeKind(); };
    VaultPersistence engine(std::move(parts));
    engine.sessionStarting();
    if (!wait(bridge::openVault(bytes, QStringLiteral("Vault.kdbx"), QStringLiteral("bench")))
             .unlocked)
        die("open");
    const VaultStore store(work + "/support");
    wait(store.writeCache(bytes));
    wait(store.writeAncestor(bytes));

    LiveSync live(engine, registry);  // the application's waits
    QElapsedTimer clock;
    std::vector<double> toRow, pulls;
    qint64 pulledAt = -1;
    QObject::connect(&live, &LiveSync::pulled,
                     [&](const std::optional<MergeSummary>&) { pulledAt = clock.elapsed(); });
    QObject::connect(&live, &LiveSync::pullFailed, [](std::exception_ptr) { die("pull"); });
    wait(live.start());
    std::printf("load before: %s\n", [] {
        std::ifstream l("/proc/loadavg");
        static std::string s;
        std::getline(l, s);
        return s.c_str();
    }());
    for (int r = 0; r < rounds; ++r) {
        const std::string title = "Peer entry " + std::to_string(r);
        pulledAt = -1;
        if (!cli("add -q '" + linked.toStdString() + "' '" + title + "'", "bench\n"))
            die("keepassxc-cli add");
        clock.start();
        // The list's refresh after the pull: every row again, as the screen asks for them.
        bool shown = false;
        while (!shown) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (pulledAt < 0) {
                QThread::msleep(1);
                continue;
            }
            const QList<EntrySummary> rows = wait(bridge::listEntries(std::nullopt));
            shown = std::any_of(rows.begin(), rows.end(), [&](const EntrySummary& e) {
                return e.title == QString::fromStdString(title);
            });
            if (!shown) die("the pulled vault lacks the peer's entry");
        }
        toRow.push_back(clock.elapsed());
        pulls.push_back(pulledAt);
        std::printf("round %d: %lld ms to the row (pull done at %lld ms)\n", r + 1,
                    static_cast<long long>(toRow.back()), static_cast<long long>(pulledAt));
        spinFor(2000);  // our own push of nothing: let the watch settle
    }
    std::sort(toRow.begin(), toRow.end());
    std::sort(pulls.begin(), pulls.end());
    std::printf(
        "peer's write to the row: median %.0f ms, min %.0f, max %.0f (%d rounds; "
        "includes the 1500 ms still wait)\n",
        toRow[toRow.size() / 2], toRow.front(), toRow.back(), rounds);
    std::printf("of which the pull ended at: median %.0f ms\n", pulls[pulls.size() / 2]);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("peak memory: %ld MiB\n", u.ru_maxrss / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "idle") return idle(args[2].toInt());
    if (args.size() >= 4 && args[1] == "peer") return peer(args[2], args[3].toInt());
    std::fprintf(stderr, "usage: %s idle SECONDS | peer WORK_DIR ROUNDS\n", argv[0]);
    return 2;
}
