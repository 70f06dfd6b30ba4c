#include "services/async.h"

namespace tessarn::app {

QThreadPool& fileWorkPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

}  // namespace tessarn::app
