/*
 * Implements the shared test helpers: an offscreen GUI application, event-loop spinning, and a
 * fake core whose entry points are handed out by name through resolver(). Every fake entry point
 * reads and writes one process-wide State, so reset() must run before each test. A runtime binds
 * the symbols and stores its post function through bridge_store_post_function. It then sends calls
 * into fakeDispatch, which records each one and, when the reply function yields bytes, posts them
 * straight back with post().
 */
#include "test_support.h"

#include <QGuiApplication>
#include <cstring>

namespace tessarn::app::testing {

// Does nothing when any application object already exists. argc and argv are static because
// QGuiApplication keeps references to them for its whole life, and the application is never
// deleted.
void ensureGuiApp() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessarn_app_tests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
}

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

namespace fake_core {

namespace {

State g_state;

// Copies dataLength bytes, then frees the buffer with delete[], so the buffer must come from new[]
// (fakeBytesNew allocates that way); the fourth argument is ignored.
void fakeDispatch(int32_t id, TessarnPort port, uint8_t* buffer, int32_t, int32_t dataLength) {
    Call call{id, port, QByteArray(reinterpret_cast<const char*>(buffer), dataLength)};
    delete[] buffer;
    g_state.calls.push_back(call);
    // Without a reply function the call is only recorded, as if the core held it.
    if (!g_state.reply) return;
    if (auto reply = g_state.reply(call)) post(port, *reply);
}
int32_t fakeContentHash() { return g_state.contentHash; }
intptr_t fakeInitRuntimeApi(const TessarnRuntimeApi* api) {
    g_state.runtimeApi = api;
    return g_state.runtimeApiResult;
}
void fakeStorePostFunction(TessarnPostFunction post) { g_state.post = post; }
// Allocates and zeroes one byte more than asked, so a zero length still yields a buffer.
uint8_t* fakeBytesNew(int32_t length) {
    auto* bytes = new uint8_t[static_cast<size_t>(length) + 1];
    std::memset(bytes, 0, static_cast<size_t>(length) + 1);
    return bytes;
}
void fakeBytesFree(uint8_t* buffer, int32_t) {
    delete[] buffer;
    ++g_state.bytesFreed;
}
void fakeShutdown() { ++g_state.shutdownCallbacks; }
TessarnShutdownCallback fakeCreateShutdownCallback() { return &fakeShutdown; }

void finalize(void* peer) {
    delete[] static_cast<uint8_t*>(peer);
    ++g_state.finalized;
}

}  // namespace

State& state() { return g_state; }

// Replacing the whole State also drops any stored post function and runtime API, so post() returns
// false until a runtime stores one again.
State& reset() {
    g_state = State{};
    g_state.reply = [](const Call& call) -> std::optional<QByteArray> {
        if (call.id == TESSARN_BRIDGE_FN_INIT_APP) return QByteArray(1, '\0');
        if (call.id == TESSARN_BRIDGE_FN_STATE) return QByteArray(7, '\0');  // locked
        return std::nullopt;
    };
    return g_state;
}

// The lambda captures nothing and reads g_state on each lookup, so missingSymbols set after
// resolver() is called still take effect; unknown names give null.
SymbolResolver resolver() {
    return [](const char* name) -> void* {
        if (g_state.missingSymbols.count(name)) return nullptr;
        const std::string n = name;
        if (n == "bridge_dispatch") return reinterpret_cast<void*>(&fakeDispatch);
        if (n == "bridge_content_hash") return reinterpret_cast<void*>(&fakeContentHash);
        if (n == "bridge_init_runtime_api") return reinterpret_cast<void*>(&fakeInitRuntimeApi);
        if (n == "bridge_store_post_function") {
            return reinterpret_cast<void*>(&fakeStorePostFunction);
        }
        if (n == "bridge_bytes_new") return reinterpret_cast<void*>(&fakeBytesNew);
        if (n == "bridge_bytes_free") return reinterpret_cast<void*>(&fakeBytesFree);
        if (n == "bridge_create_shutdown_callback") {
            return reinterpret_cast<void*>(&fakeCreateShutdownCallback);
        }
        return nullptr;
    };
}

// The buffer is one byte larger than the reply, so an empty reply still has data; it is both the
// data and the peer, freed by finalize once the receiver accepts the message.
bool post(TessarnPort port, const QByteArray& reply) {
    if (!g_state.post) return false;
    auto* data = new uint8_t[static_cast<size_t>(reply.size()) + 1];
    std::memcpy(data, reply.constData(), static_cast<size_t>(reply.size()));
    TessarnMessage message{};
    message.type = TESSARN_MESSAGE_EXTERNAL_BYTES;
    message.value.as_external_bytes.data = data;
    message.value.as_external_bytes.length = reply.size();
    message.value.as_external_bytes.peer = data;
    message.value.as_external_bytes.finalizer = &finalize;
    const bool accepted = g_state.post(port, &message);
    if (!accepted) delete[] data;  // the core keeps what was refused
    return accepted;
}

}  // namespace fake_core

}  // namespace tessarn::app::testing
