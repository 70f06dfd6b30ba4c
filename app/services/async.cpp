#include "services/async.h"

#include <QCoreApplication>

namespace tessarn::app {

namespace {
constexpr int kRemoteWorkGraceMs = 5000;
}  // namespace

QThreadPool& fileWorkPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        // A write of the local copy that is still queued when the application quits is finished
        // first, not cut off by the exit.
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [p] { p->waitForDone(); });
        }
        return p;
    }();
    return *pool;
}

QThreadPool& remoteWorkPool() {
    // Never destroyed: its destructor would wait for a read that a hung share never ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(1);
        // A write of the linked file under way when the application quits (a logout) gets a
        // few seconds to finish its rename; a share that hangs longer is left behind, and the
        // push stays pending for the next start.
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                             [p] { p->waitForDone(kRemoteWorkGraceMs); });
        }
        return p;
    }();
    return *pool;
}

}  // namespace tessarn::app
