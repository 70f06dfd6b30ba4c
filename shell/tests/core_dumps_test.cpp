// The started application writes no core dump, whatever core limit it inherited, and keeps its
// memory from other processes of its user.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Runs as the user `nobody` when the tests run as root: the kernel gives a non-dumpable
// process's /proc folder to root, so only a process of another user shows the difference.
constexpr uid_t kNobody = 65534;

struct Started {
    QTemporaryDir session;
    QProcess process;
};

// Starts `program` with an unlimited core limit (as high as this process may set it), on the
// offscreen platform, in a session of its own, as `nobody` when the tests run as root.
void start(Started& s, const QString& program, const QStringList& args) {
    ASSERT_TRUE(s.session.isValid());
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(s.session.path()).constData(), kNobody, kNobody), 0);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("TESSARN_TEST_KEEP_READABLE");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", s.session.path());
    env.insert("HOME", s.session.path());
    env.insert("XDG_DATA_HOME", s.session.path() + "/data");
    env.insert("XDG_CONFIG_HOME", s.session.path() + "/config");
    env.insert("XDG_CACHE_HOME", s.session.path() + "/cache");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + s.session.path() + "/no-bus");
    s.process.setProcessEnvironment(env);
    s.process.setChildProcessModifier([root] {
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = root ? RLIM_INFINITY : core.rlim_max;
        if (root) core.rlim_max = RLIM_INFINITY;
        ::setrlimit(RLIMIT_CORE, &core);
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(127);
    });
    s.process.start(program, args);
    ASSERT_TRUE(s.process.waitForStarted(10000));
    // Long enough for start-up to be over.
    ASSERT_FALSE(s.process.waitForFinished(1500)) << s.process.readAllStandardError().toStdString();
}

QString procLine(qint64 pid, const char* file, const QString& prefix) {
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(file)));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(prefix.toLatin1())) return QString::fromLatin1(line).simplified();
    }
    return {};
}

// Whether the kernel treats the process as dumpable: the files in its /proc folder belong to
// its own user, else to root.
bool dumpable(qint64 pid) {
    struct stat st {};
    if (::stat(QFile::encodeName(QStringLiteral("/proc/%1/mem").arg(pid)).constData(), &st) != 0)
        return true;
    const QStringList uid = procLine(pid, "status", "Uid:").split(' ');
    return uid.size() > 1 && st.st_uid == uid[1].toUInt();
}

void stop(Started& s) {
    s.process.terminate();
    if (!s.process.waitForFinished(10000)) s.process.kill();
    s.process.waitForFinished(5000);
}

TEST(CoreDumps, TheStartedApplicationIsNotDumpableAndHasNoCoreLimit) {
    // The same start of an ordinary program shows what the checks see without the settings.
    Started other;
    start(other, QStringLiteral("sleep"), {QStringLiteral("30")});
    const qint64 otherPid = other.process.processId();
    EXPECT_TRUE(dumpable(otherPid));
    EXPECT_NE(procLine(otherPid, "limits", "Max core file size"),
              QStringLiteral("Max core file size 0 0 bytes"));
    EXPECT_NE(procLine(otherPid, "status", "Uid:").section(' ', 1, 1), QStringLiteral("0"));
    stop(other);

    Started app;
    start(app, QStringLiteral(TESSARN_SHELL_DIR "/tessarn"), {});
    const qint64 pid = app.process.processId();
    EXPECT_FALSE(dumpable(pid));
    EXPECT_EQ(procLine(pid, "limits", "Max core file size"),
              QStringLiteral("Max core file size 0 0 bytes"));
    EXPECT_NE(procLine(pid, "status", "Uid:").section(' ', 1, 1), QStringLiteral("0"));
    stop(app);
}

}  // namespace
