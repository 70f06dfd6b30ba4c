#include "shell_setup.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <csignal>

#include "logging.h"

#ifndef TESSARN_VERSION
#define TESSARN_VERSION "0.0.0"
#endif

namespace tessarn::shell {

bool disableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    // The end-to-end tests look for secrets left in the memory of a running window, which a
    // non-dumpable process keeps from its own user; only they keep it readable (a process that
    // can set this variable could preload a library into it anyway). Core dumps stay off.
    if (qEnvironmentVariableIsSet("TESSARN_TEST_KEEP_READABLE")) return limited;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

void prepareProcess() {
    // First, before anything holds a secret.
    if (!disableCoreDumps()) qCWarning(lcShell, "could not turn core dumps off");
    QApplication::setApplicationName(QStringLiteral("Tessarn"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARN_VERSION));
    keepQtSettingsPrivate();
    chooseGraphicsBackend();
}

namespace {
// Mesa's reading of a boolean variable: 1, true, y, yes.
bool mesaTrue(const QString& value) {
    const QString v = value.trimmed().toLower();
    return v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("y") ||
           v == QLatin1String("yes");
}
}  // namespace

QuickRenderer chooseQuickRenderer(const QProcessEnvironment& environment, const QString& driDir) {
    if (!environment.value(QStringLiteral("QT_QUICK_BACKEND")).isEmpty() ||
        !environment.value(QStringLiteral("QSG_RHI_BACKEND")).isEmpty()) {
        return QuickRenderer::Default;
    }
    if (mesaTrue(environment.value(QStringLiteral("LIBGL_ALWAYS_SOFTWARE")))) {
        return QuickRenderer::Software;
    }
    const QString gallium = environment.value(QStringLiteral("GALLIUM_DRIVER")).trimmed().toLower();
    if (gallium == QLatin1String("llvmpipe") || gallium == QLatin1String("softpipe")) {
        return QuickRenderer::Software;
    }
    // A render node is what a GPU driver offers unprivileged processes; without one Mesa can
    // only rasterise in software. Listing the folder opens no device and loads no driver.
    const QStringList nodes =
        QDir(driDir).entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files);
    return nodes.isEmpty() ? QuickRenderer::Software : QuickRenderer::Default;
}

void chooseGraphicsBackend() {
    if (chooseQuickRenderer(QProcessEnvironment::systemEnvironment(), QStringLiteral("/dev/dri")) ==
        QuickRenderer::Software) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

QString keepQtSettingsPrivate() {
    // Qt's file dialog remembers the folders it visited in the user's Qt settings
    // (~/.config/QtProject.conf, readable by everyone): they go to the data folder instead,
    // which is the user's alone.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return {};
    const QString dir = data + QStringLiteral("/Tessarn");
    QDir().mkpath(data);
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
    return dir;
}

namespace {
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    const char byte = static_cast<char>(signal);
    // Only async-signal-safe calls here; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}
}  // namespace

void quitOnTerminationSignals(QApplication& application) {
    if (g_signalPipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        qCInfo(lcShell, "%s: closing", byte == SIGINT ? "SIGINT" : "SIGTERM");
        // Queued: a signal taken while start-up still waits (for the session bus, say) ends
        // the event loop as soon as it runs.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void configureApplication(QApplication& application) {
    application.setApplicationDisplayName(QStringLiteral("Tessarn"));
    // The desktop entry's id, which is also the session-bus name: Wayland's app id, and what
    // the desktop matches the window with.
    application.setDesktopFileName(QStringLiteral("org.tessarn.Tessarn"));
}

}  // namespace tessarn::shell
