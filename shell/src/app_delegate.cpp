/*
 * Sets quit-on-last-window-closed once, at construction, from the delegate's own answer.
 */
#include "app_delegate.h"

#include <QGuiApplication>

namespace tessarn::shell {

AppDelegate::AppDelegate(QGuiApplication* application) : QObject(application) {
    application->setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace tessarn::shell
