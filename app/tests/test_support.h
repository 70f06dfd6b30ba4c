// Helpers shared by the app's tests: a Qt application on the offscreen platform, waiting for
// futures, and a stand-in core that answers through the real post function and port registry.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/core_lib.h"
#include "tessarn/bridge_abi.h"

namespace tessarn::app::testing {

// A QGuiApplication on the offscreen platform (created once per process).
void ensureGuiApp();

// Base of fixtures whose members need the application object.
struct WithGuiApp {
    WithGuiApp() { ensureGuiApp(); }
};

// Runs the event loop until `future` has finished; false on time-out.
template <typename T>
bool waitFor(const QFuture<T>& future, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds.
void spin(int ms);

// The exception stored in a finished future, as its exact type, or nullopt when none is stored
// or it has another type.
template <typename E, typename T>
std::optional<E> failureOf(QFuture<T> future) {
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>) (void)future.result();
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;  // another type
    }
    return std::nullopt;
}

namespace fake_core {

struct Call {
    int32_t id;
    TessarnPort port;
    QByteArray args;
};

struct State {
    int32_t contentHash = TESSARN_BRIDGE_CONTENT_HASH;
    std::set<std::string> missingSymbols;
    intptr_t runtimeApiResult = 0;
    std::vector<Call> calls;
    // The reply (status byte and payload) to post at once, or nullopt to hold the call.
    std::function<std::optional<QByteArray>(const Call&)> reply;
    TessarnPostFunction post = nullptr;
    const TessarnRuntimeApi* runtimeApi = nullptr;
    int shutdownCallbacks = 0;
    int finalized = 0;
    int bytesFreed = 0;
};

// Resets the stand-in: content hash right, every symbol present, init_app and state answered
// (state: locked), every other call held.
State& reset();
State& state();
SymbolResolver resolver();
// Posts `reply` to `port` through the stored post function, as the core would; the bytes'
// finaliser counts in state().finalized. Returns the post function's answer.
bool post(TessarnPort port, const QByteArray& reply);

}  // namespace fake_core

}  // namespace tessarn::app::testing
