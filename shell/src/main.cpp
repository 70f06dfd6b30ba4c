// The tessarn executable: window, engine host and plug-ins; the UI program is libApp.so.
#include <syslog.h>

#include <QApplication>
#include <cstdio>

#include "app_delegate.h"
#include "engine_view_controller.h"
#include "main_window.h"
#include "shell_setup.h"

int main(int argc, char** argv) {
    tessarn::shell::prepareProcess();
    QApplication application(argc, argv);
    tessarn::shell::configureApplication(application);
    tessarn::shell::quitOnTerminationSignals(application);
    tessarn::shell::AppDelegate delegate(&application);

    tessarn::shell::MainWindow window;
    window.awake();
    QString error;
    auto* controller = window.contentViewController();
    if (!controller->loadApp(QCoreApplication::applicationDirPath(), &error) ||
        !controller->runApp(&error)) {
        const QByteArray text = error.toLocal8Bit();
        std::fprintf(stderr, "tessarn: cannot start the user interface: %s\n", text.constData());
        syslog(LOG_ERR, "cannot start the user interface: %s", text.constData());
        return 1;
    }
    return application.exec();
}
