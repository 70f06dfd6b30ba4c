// The application delegate: answers the application's lifecycle questions.
#pragma once

#include <QObject>

class QGuiApplication;

namespace tessarn::shell {

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QGuiApplication* application);

    // Closing the last window ends the application.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    // Restorable state is supported; nothing is stored in it.
    bool applicationSupportsSecureRestorableState() const { return true; }
};

}  // namespace tessarn::shell
