// Kept apart from the service headers: the binding's and the services' future helpers share names.
#include <QGuiApplication>

#include "bridge/core_lib.h"
#include "sync_test_support.h"

namespace tessarn::app::synctest {

QCoreApplication* ensureApp() {
    if (QCoreApplication::instance()) return QCoreApplication::instance();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessarn_app_sync_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt Quick's own statics, made after the application object, are gone by the
    // time a static application would run its clean-up at exit, which then crashes.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return app;
}

void ensureCore() {
    ensureApp();
    auto& lib = CoreLib::instance();
    if (lib.initialized()) return;
    // The entry points come from libtessarn.so, found by name in the process as the app does.
    // Naming one here keeps the linker from dropping the library as unused.
    volatile auto linked = &bridge_content_hash;
    ASSERT_NE(linked, nullptr);
    const auto init = lib.init(processSymbols());
    await(init);
    ASSERT_TRUE(lib.initialized());
}

}  // namespace tessarn::app::synctest
