#pragma once
// A screenshot of a window once it has stopped changing: transitions and sheet animations end
// at their own pace on a loaded machine, so the shot waits for the picture, not for a clock.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <QThread>

namespace tessarn::app::testing {

// Grabs the window until three grabs in a row are the same picture; a window that never settles
// (a spinning busy indicator) gives its last grab after `limitMs`.
inline QImage settledFrame(QQuickWindow* window, int limitMs = 4000) {
    QElapsedTimer timer;
    timer.start();
    QImage last = window->grabWindow();
    int same = 0;
    while (same < 2 && timer.elapsed() < limitMs) {
        QElapsedTimer frame;
        frame.start();
        while (frame.elapsed() < 25) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        QImage next = window->grabWindow();
        same = next == last ? same + 1 : 0;
        last = std::move(next);
    }
    return last;
}

}  // namespace tessarn::app::testing
