// Test harness: starts the application exactly as the tessarn executable does, with the
// appearance fixed, waits for the first frame of its first page, saves a screenshot and prints
// what it showed. Built for the tests only; the product has no such switches.
#include <QApplication>
#include <QCommandLineParser>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <cstdio>

#include "app_delegate.h"
#include "engine_view_controller.h"
#include "l10n/app_localizations.h"
#include "main_window.h"
#include "shell_setup.h"
#include "src/app_runtime.h"

int main(int argc, char** argv) {
    tessarn::shell::prepareProcess();
    QApplication application(argc, argv);
    tessarn::shell::configureApplication(application);
    QCommandLineParser parser;
    parser.addOption({"scheme", "light or dark", "scheme", "light"});
    parser.addOption({"out", "PNG file to write", "path"});
    parser.addOption({"size", "window size WxH", "size", "800x600"});
    parser.process(application);

    tessarn::shell::AppDelegate delegate(&application);
    tessarn::shell::MainWindow window;
    const QStringList size = parser.value("size").split('x');
    window.resize(size.value(0).toInt(), size.value(1).toInt());
    window.awake();
    auto* controller = window.contentViewController();
    QString error;
    if (!controller->loadApp(QCoreApplication::applicationDirPath(), &error) ||
        !controller->runApp(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", qPrintable(error));
        return 1;
    }
    // The runtime runApp built; the scheme is fixed before its first page comes in.
    auto* runtime = controller->engine()->findChild<tessarn::app::AppRuntime*>();
    if (!runtime) {
        std::fprintf(stderr, "cannot start: no application runtime\n");
        return 1;
    }
    runtime->forceScheme(parser.value("scheme") == "dark");

    // The first page is in once the runtime hands the controller its root item; the shot is
    // taken after the next frame that contains it.
    bool framed = false;
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
        if (framed || !controller->rootItem()) return;
        framed = true;
        QTimer::singleShot(0, &window, [&] {
            const QImage shot = window.grabWindow();
            const QString out = parser.value("out");
            if (shot.isNull() || (!out.isEmpty() && !shot.save(out, "PNG"))) {
                std::fprintf(stderr, "cannot save the screenshot\n");
                QCoreApplication::exit(3);
                return;
            }
            std::printf("page=%s locale=%s title=%s\n",
                        qPrintable(controller->rootItem()->objectName()),
                        qPrintable(tessarn::app::AppLocalizations::current().localeName()),
                        qPrintable(window.title()));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    });
    // Keep frames coming until the page is in.
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &window, [&] { window.update(); });
    pump.start(50);
    QTimer::singleShot(30000, &application, [] {
        std::fprintf(stderr, "no first frame within 30 s\n");
        QCoreApplication::exit(2);
    });
    return application.exec();
}
