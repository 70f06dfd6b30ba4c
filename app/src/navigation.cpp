#include "navigation.h"

#include <QQmlEngine>

namespace tessarn::app {

Navigation* Navigation::instance() {
    static Navigation* shared = new Navigation(nullptr);
    return shared;
}

Navigation* Navigation::create(QQmlEngine*, QJSEngine*) {
    auto* shared = instance();
    // Owned by the process, not by the engine that asked first.
    QQmlEngine::setObjectOwnership(shared, QQmlEngine::CppOwnership);
    return shared;
}

}  // namespace tessarn::app
