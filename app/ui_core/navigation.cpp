/*
 * Hands QML the navigation owned by the engine's services, or null when there are none.
 */
#include "ui_core/navigation.h"

#include "ui_core/app_services.h"

namespace tessarn::app {

Navigation* Navigation::create(QQmlEngine* engine, QJSEngine* js) {
    AppServices* services = AppServices::create(engine, js);
    return services ? &services->navigation() : nullptr;
}

}  // namespace tessarn::app
