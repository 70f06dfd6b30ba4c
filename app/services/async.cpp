#include "services/async.h"

#include <QCoreApplication>

namespace tessarn::app {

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
        return p;
    }();
    return *pool;
}

}  // namespace tessarn::app
