// The tessarn executable: window, engine host and plug-ins; the UI program is libApp.so.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>

#include "app_delegate.h"
#include "command_line.h"
#include "engine_view_controller.h"
#include "logging.h"
#include "main_window.h"
#include "otpauth_links.h"
#include "shell_setup.h"
#include "single_instance.h"

namespace {

void printLine(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fprintf(stream, "%s\n", bytes.constData());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessarn::shell;
    prepareProcess();
    QApplication application(argc, argv);
    configureApplication(application);
    // From the start: a logout that comes while the window is still being built ends it as
    // cleanly as one that comes later.
    quitOnTerminationSignals(application);

    // Qt has taken its own options; the rest is ours. A wrong argument is refused before the
    // running window hears of it.
    const CommandLine line = parseCommandLine(QCoreApplication::arguments(), QDir::currentPath());
    switch (line.action) {
        case CommandLine::Action::Help:
            std::fputs(usageText().toLocal8Bit().constData(), stdout);
            return 0;
        case CommandLine::Action::Version:
            printLine(stdout, QStringLiteral("tessarn ") + QCoreApplication::applicationVersion());
            return 0;
        case CommandLine::Action::Refuse: printLine(stderr, line.message); return 2;
        case CommandLine::Action::Run: break;
    }
    // From here on messages go through the log categories (and the journal).
    installLogging();

    SingleInstance instance(QDBusConnection::sessionBus(),
                            QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    const SingleInstance::Claim claim =
        instance.claim(line.uris(), SingleInstance::platformDataFromEnvironment());
    if (claim.outcome == SingleInstance::Outcome::HandedOver) return 0;
    if (claim.outcome == SingleInstance::Outcome::Refused) {
        printLine(stderr, claim.message);
        return 1;
    }

    AppDelegate delegate(&application);

    MainWindow window;
    window.awake();
    auto* controller = window.contentViewController();
    OtpauthLinks links(controller->messenger());
    links.deliver(line.links);
    VaultFiles vaultFiles(controller->messenger());
    if (!line.vaultFile.isEmpty()) vaultFiles.open(line.vaultFile);
    QObject::connect(&instance, &SingleInstance::linksReceived, &links, &OtpauthLinks::deliver);
    QObject::connect(&instance, &SingleInstance::vaultFileReceived, &vaultFiles, &VaultFiles::open);
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     [&window](const QString& token) { bringToFront(window, token); });

    QString error;
    if (!controller->loadApp(QCoreApplication::applicationDirPath(), &error) ||
        !controller->runApp(&error)) {
        qCCritical(lcShell).noquote() << "cannot start the user interface:" << error;
        return 1;
    }
    return application.exec();
}
