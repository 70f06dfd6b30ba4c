#include "shell_setup.h"

#include <syslog.h>

#include <QApplication>

#ifndef TESSARN_VERSION
#define TESSARN_VERSION "0.0.0"
#endif

namespace tessarn::shell {

void prepareProcess() {
    openlog("tessarn", LOG_PID, LOG_USER);
    QApplication::setApplicationName(QStringLiteral("Tessarn"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARN_VERSION));
}

void configureApplication(QApplication& application) {
    application.setApplicationDisplayName(QStringLiteral("Tessarn"));
    application.setDesktopFileName(QStringLiteral("tessarn"));
}

}  // namespace tessarn::shell
