// The shell: wake-up keeps the frame, plug-ins in their order and their answers, closing the
// last window ends the application, the messenger without a handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <csignal>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "app_delegate.h"
#include "binary_messenger.h"
#include "engine_view_controller.h"
#include "generated_plugin_registrant.h"
#include "main_window.h"
#include "shell_setup.h"
#include "tessarn/shell/channels.h"
#include "test_app.h"

using namespace tessarn::shell;

namespace {

struct WithApp {
    WithApp() { tessarn::shell::testing::ensureApp(); }
};

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Calls `method` on a platform channel and waits for the answer.
MethodResponse ask(BinaryMessenger* messenger, const char* channel, const QString& method,
                   const QVariant& args = {}) {
    std::optional<MethodResponse> answer;
    messenger->invokePlatform(channel, {method, args},
                              [&](const MethodResponse& r) { answer = r; });
    QElapsedTimer timer;
    timer.start();
    while (!answer && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return answer.value_or(MethodResponse::error("timeout", "no answer"));
}

class ShellTest : public ::testing::Test, public WithApp {};

TEST_F(ShellTest, WakingUpKeepsTheFrameAndRegistersThePluginsInOrder) {
    MainWindow window;
    const QRect frame(37, 41, 733, 517);
    window.setGeometry(frame);
    window.awake();
    EXPECT_EQ(window.geometry().size(), frame.size());
    EXPECT_TRUE(window.isVisible());
    auto* controller = window.contentViewController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->window(), &window);
    EXPECT_EQ(controller->registeredPlugins(),
              QStringList({"WebViewWindowPlugin", "FilePickerPlugin", "SecureStoragePlugin",
                           "WebAuthSessionPlugin", "LocalAuthPlugin", "PackageInfoPlugin",
                           "UrlLauncherPlugin", "WindowToFrontPlugin"}));
    // Waking twice changes nothing.
    window.awake();
    EXPECT_EQ(window.contentViewController(), controller);
    EXPECT_EQ(controller->registeredPlugins().size(), 8);
}

TEST_F(ShellTest, DelegateAnswers) {
    AppDelegate delegate(qApp);
    EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
}

TEST_F(ShellTest, ClosingTheMainWindowQuitsTheApplication) {
    AppDelegate delegate(qApp);
    MainWindow window;
    window.awake();
    QTimer::singleShot(100, &window, [&] { window.close(); });
    // A watchdog fails the test instead of hanging it.
    bool timedOut = false;
    QTimer::singleShot(5000, qApp, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
}

TEST_F(ShellTest, PluginAnswers) {
    MainWindow window;
    window.awake();
    BinaryMessenger* m = window.contentViewController()->messenger();

    for (const char* channel : {channels::kWebViewWindow, channels::kWebAuth}) {
        SCOPED_TRACE(channel);
        const MethodResponse r = ask(m, channel, "authenticate", QVariantMap{});
        EXPECT_EQ(r.kind, MethodResponse::Kind::Error);
        EXPECT_EQ(r.errorCode, channels::kUnsupported);
    }

    const MethodResponse info = ask(m, channels::kPackageInfo, "getAll");
    ASSERT_EQ(info.kind, MethodResponse::Kind::Success);
    EXPECT_EQ(info.value.toMap()["appName"].toString(), "Tessarn");
    EXPECT_EQ(info.value.toMap()["version"].toString(), TESSARN_VERSION);

    struct Row {
        const char* url;
        bool launchable;
    };
    const std::vector<Row> rows = {{"https://example.com/login", true},
                                   {"http://example.com", true},
                                   {"mailto:ann@example.com", true},
                                   {"file:///etc/passwd", false},
                                   {"javascript:alert(1)", false},
                                   {"ssh://host", false},
                                   {"https://", false},
                                   {"not a url", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const MethodResponse r = ask(m, channels::kUrlLauncher, "canLaunch",
                                     QVariantMap{{"url", QString::fromUtf8(row.url)}});
        ASSERT_EQ(r.kind, MethodResponse::Kind::Success);
        EXPECT_EQ(r.value.toBool(), row.launchable);
    }
    EXPECT_EQ(ask(m, channels::kUrlLauncher, "launch", QVariantMap{{"url", "file:///bin/sh"}})
                  .value.toBool(),
              false);

    EXPECT_EQ(ask(m, channels::kWindowToFront, "activate").kind, MethodResponse::Kind::Success);
    // Without fprintd (as here) biometric unlock is unavailable, and says so.
    if (ask(m, channels::kLocalAuth, "isDeviceSupported").value.toBool() == false) {
        EXPECT_TRUE(
            ask(m, channels::kLocalAuth, "getAvailableBiometrics").value.toList().isEmpty());
        const MethodResponse auth =
            ask(m, channels::kLocalAuth, "authenticate", QVariantMap{{"localizedReason", "x"}});
        EXPECT_EQ(auth.kind, MethodResponse::Kind::Error);
        EXPECT_EQ(auth.errorCode, "NotAvailable");
    }
    EXPECT_EQ(ask(m, channels::kPackageInfo, "other").kind, MethodResponse::Kind::NotImplemented);
    EXPECT_EQ(ask(m, channels::kSecureStorage, "read", QVariantMap{}).errorCode, "InvalidArgument");
    // No native handler is registered for the UI program's own channels.
    EXPECT_EQ(ask(m, channels::kAutofill, "isSupported").kind,
              MethodResponse::Kind::NotImplemented);
    EXPECT_EQ(ask(m, channels::kOtpauth, "ready").kind, MethodResponse::Kind::NotImplemented);
}

TEST_F(ShellTest, MessengerAnswersLaterAndOnlyOnce) {
    EngineMessenger messenger;
    int answers = 0;
    messenger.setPlatformHandler("c", [](const MethodCall& call, MethodReply reply) {
        reply(MethodResponse::success(call.method));
        reply(MethodResponse::success("again"));
    });
    QVariant value;
    messenger.invokePlatform("c", {"hello", {}}, [&](const MethodResponse& r) {
        ++answers;
        value = r.value;
    });
    EXPECT_EQ(answers, 0);  // never from inside the call
    spin(50);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(value.toString(), "hello");

    MethodResponse::Kind kind = MethodResponse::Kind::Success;
    messenger.invokeUi("nobody", {"x", {}}, [&](const MethodResponse& r) { kind = r.kind; });
    spin(50);
    EXPECT_EQ(kind, MethodResponse::Kind::NotImplemented);
}

// A termination signal (the session logging out, a service manager) ends the event loop: the
// application quits as when its window closes, instead of dying where it stands, and ends with
// 0. With an otpauth link on its way to the UI program, whose answers were still queued when
// the messenger went, it used to crash on the way out most times once the window showed.
// Whether the process has its handler for `signal` in place (/proc's SigCgt mask). Before that,
// the signal would end it where it stands: on a loaded machine the dynamic loader alone may take
// longer than the delays below.
bool catches(qint64 pid, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:")) continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask >> (signal - 1) & 1U) != 0;
    }
    return false;
}

TEST_F(ShellTest, TerminationSignalsQuitCleanly) {
    struct Row {
        const char* name;
        int signal;
        bool link;
        int afterMs;  // from the start to the signal
    };
    const std::vector<Row> rows = {{"SIGTERM, no link", SIGTERM, false, 1500},
                                   {"SIGTERM, link, starting", SIGTERM, true, 1200},
                                   {"SIGTERM, link, window shown", SIGTERM, true, 2000},
                                   {"SIGTERM, link, later", SIGTERM, true, 2600},
                                   {"SIGTERM, link, settled", SIGTERM, true, 3500},
                                   {"SIGINT, link, window shown", SIGINT, true, 2300}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // A session of its own (no bus, a private runtime folder and data folder): a Tessarn of
        // the user's, or of another test run, would take this start over.
        QTemporaryDir session;
        env.insert("XDG_RUNTIME_DIR", session.path());
        env.insert("XDG_DATA_HOME", session.path() + "/data");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + session.path() + "/no-bus");
        app.setProcessEnvironment(env);
        QStringList arguments;
        if (row.link) {
            arguments << "otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example";
        }
        app.start(QStringLiteral(TESSARN_SHELL_DIR "/tessarn"), arguments);
        ASSERT_TRUE(app.waitForStarted(10000));
        QElapsedTimer started;
        started.start();
        while (!catches(app.processId(), row.signal) && started.elapsed() < 30000)
            ASSERT_FALSE(app.waitForFinished(10)) << app.readAllStandardError().toStdString();
        ASSERT_TRUE(catches(app.processId(), row.signal)) << "no handler after 30 s";
        const int left = row.afterMs - static_cast<int>(started.elapsed());
        if (left > 0) {
            ASSERT_FALSE(app.waitForFinished(left)) << app.readAllStandardError().toStdString();
        }
        ::kill(static_cast<pid_t>(app.processId()), row.signal);
        ASSERT_TRUE(app.waitForFinished(15000));
        const QString err = QString::fromLocal8Bit(app.readAllStandardError());
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(app.exitCode(), 0) << err.toStdString();
        EXPECT_TRUE(err.contains(row.signal == SIGINT ? "SIGINT: closing" : "SIGTERM: closing"))
            << err.toStdString();
        // The link's secret is nowhere in what the process said.
        EXPECT_FALSE(err.contains("JBSWY3DPEHPK3PXP")) << err.toStdString();
    }
}

// A first start (no saved vault) leaves the Secret Service alone: the keychain daemon is started
// by the bus only once a vault needs it, not on every start.
TEST_F(ShellTest, AFirstStartDoesNotStartTheSecretService) {
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForReadyRead(10000)) GTEST_SKIP() << "dbus-daemon did not start";
    const QString address = QString::fromLatin1(daemon.readLine().trimmed());
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, "secret-service-watch");
        const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
        if (!activatable.value().contains("org.freedesktop.secrets")) {
            QDBusConnection::disconnectFromBus("secret-service-watch");
            daemon.kill();
            daemon.waitForFinished();
            GTEST_SKIP() << "no Secret Service can be activated here";
        }
        QTemporaryDir session;
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("XDG_RUNTIME_DIR", session.path());
        env.insert("XDG_DATA_HOME", session.path() + "/data");
        env.insert("HOME", session.path());
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(TESSARN_SHELL_DIR "/tessarn"), {});
        ASSERT_TRUE(app.waitForStarted(10000));
        // The unlock screen's look-ups are over by then.
        ASSERT_FALSE(app.waitForFinished(4000)) << app.readAllStandardError().toStdString();
        EXPECT_TRUE(bus.interface()->isServiceRegistered("org.tessarn.Tessarn").value());
        EXPECT_FALSE(bus.interface()->isServiceRegistered("org.freedesktop.secrets").value());
        app.terminate();
        EXPECT_TRUE(app.waitForFinished(15000));
        EXPECT_EQ(app.exitCode(), 0);
    }
    QDBusConnection::disconnectFromBus("secret-service-watch");
    daemon.kill();
    daemon.waitForFinished();
}

TEST_F(ShellTest, TheFileDialogsHistoryStaysInThePrivateDataFolder) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldData = qgetenv("XDG_DATA_HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
    const mode_t previousMask = ::umask(022);
    const QString dir = keepQtSettingsPrivate();
    {
        // The dialog writes its settings when it is destroyed.
        QFileDialog dialog;
        dialog.setDirectory(home.path());
    }
    ::umask(previousMask);
    oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
    oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);

    EXPECT_EQ(dir, home.path() + "/data/Tessarn");
    QFile settings(dir + "/QtProject.conf");
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("lastVisited"));
    EXPECT_FALSE(QFile::exists(home.path() + "/config/QtProject.conf"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ShellTest, MissingUiProgramIsReported) {
    EngineViewController controller;
    QString error;
    EXPECT_FALSE(controller.loadApp("/nonexistent-folder", &error));
    EXPECT_TRUE(error.contains("libApp.so"));
    EXPECT_FALSE(controller.runApp(&error));
}

}  // namespace
