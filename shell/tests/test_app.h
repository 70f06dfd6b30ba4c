#pragma once
// The shell tests' application object: one QApplication on the offscreen platform per process.
#include <QApplication>
#include <QCoreApplication>

namespace tessarn::shell::testing {

inline void ensureApp() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessarn_shell_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

}  // namespace tessarn::shell::testing
