// The UI program's exported entry, run once by the shell after it loaded libApp.so.
#include <QQmlEngine>

#include "app_runtime.h"
#include "bridge/core_lib.h"
#include "secret_field_accessible.h"
#include "services/free_memory.h"
#include "tessarn/shell/engine_host.h"

extern "C" __attribute__((visibility("default"))) int tessarn_app_main(
    tessarn::shell::EngineHost* host) {
    if (!host || !host->engine()) return 1;
    static bool started = false;
    if (started) return 2;
    started = true;
    tessarn::app::configureAllocator();
    tessarn::app::installSecretFieldAccessibility();
    auto* runtime =
        new tessarn::app::AppRuntime(host, tessarn::app::CoreLib::instance(), host->engine());
    runtime->start(tessarn::app::processSymbols());
    return 0;
}
