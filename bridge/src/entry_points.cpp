// The exported C entry points of the bridge. No exception crosses this boundary.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tessarn/bridge/dispatcher.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge_abi.h"

// C linkage and default visibility keep these names exported under these exact symbols, even when
// the library hides symbols by default.
#define TESSARN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The runtime's functions, looked up by name in the table it hands over.
struct RuntimeFunctions {
    // Atomic, so the stores made by bridge_init_runtime_api and loads from other threads do not
    // race.
    std::atomic<TessarnPostFunction> post_message{nullptr};
    std::atomic<TessarnPostIntegerFunction> post_integer{nullptr};
    std::atomic<TessarnNewPortFunction> new_native_port{nullptr};
    std::atomic<TessarnClosePortFunction> close_native_port{nullptr};
    std::atomic<TessarnNewHandleFunction> new_persistent_handle{nullptr};
    std::atomic<TessarnDeleteHandleFunction> delete_persistent_handle{nullptr};
};
RuntimeFunctions g_runtime;

template <class F>
void keep(std::atomic<F>& slot, const TessarnRuntimeFunction* functions, std::string_view name) {
    // The runtime's table ends with an entry whose name is null. A name that is not found leaves
    // the slot unchanged.
    for (const TessarnRuntimeFunction* f = functions; f != nullptr && f->name != nullptr; ++f) {
        if (name == f->name) {
            slot.store(reinterpret_cast<F>(f->function));
            return;
        }
    }
}

}  // namespace

TESSARN_EXPORT void bridge_dispatch(int32_t function_id, TessarnPort port, uint8_t* buffer,
                                    int32_t buffer_length, int32_t data_length) {
    tessarn::bridge::dispatch(function_id, port, buffer, buffer_length, data_length);
}

TESSARN_EXPORT int32_t bridge_content_hash(void) { return TESSARN_BRIDGE_CONTENT_HASH; }

// Returns -1 for a null api or a different major version and 0 otherwise. Functions the table does
// not list stay null.
TESSARN_EXPORT intptr_t bridge_init_runtime_api(const TessarnRuntimeApi* api) {
    if (api == nullptr || api->major != TESSARN_BRIDGE_ABI_MAJOR) return -1;
    keep(g_runtime.post_message, api->functions, TESSARN_RUNTIME_POST_MESSAGE);
    keep(g_runtime.post_integer, api->functions, TESSARN_RUNTIME_POST_INTEGER);
    keep(g_runtime.new_native_port, api->functions, TESSARN_RUNTIME_NEW_NATIVE_PORT);
    keep(g_runtime.close_native_port, api->functions, TESSARN_RUNTIME_CLOSE_NATIVE_PORT);
    keep(g_runtime.new_persistent_handle, api->functions, TESSARN_RUNTIME_NEW_PERSISTENT_HANDLE);
    keep(g_runtime.delete_persistent_handle, api->functions,
         TESSARN_RUNTIME_DELETE_PERSISTENT_HANDLE);
    return 0;
}

TESSARN_EXPORT void bridge_store_post_function(TessarnPostFunction post) {
    tessarn::bridge::store_post_function(post);
}

TESSARN_EXPORT uint8_t* bridge_bytes_new(int32_t length) {
    return tessarn::bridge::bytes_new(length);
}

TESSARN_EXPORT uint8_t* bridge_bytes_resize(uint8_t* buffer, int32_t old_length,
                                            int32_t new_length) {
    return tessarn::bridge::bytes_resize(buffer, old_length, new_length);
}

TESSARN_EXPORT void bridge_bytes_free(uint8_t* buffer, int32_t length) {
    tessarn::bridge::bytes_free(buffer, length);
}

TESSARN_EXPORT TessarnShutdownCallback bridge_create_shutdown_callback(void) {
    return tessarn::bridge::create_shutdown_callback();
}

// Every function is dispatched asynchronously, so a synchronous request comes from a broken
// caller.
TESSARN_EXPORT void bridge_dispatch_sync(int32_t, TessarnPort, uint8_t*, int32_t, int32_t) {
    std::abort();  // no bridge function is synchronous
}

TESSARN_EXPORT void bridge_deliver_callback_output(int32_t call_id, uint8_t* buffer,
                                                   int32_t buffer_length, int32_t data_length) {
    // The same buffer rule as dispatch: a negative length, or a null buffer with a positive
    // length, stops the process.
    if (buffer_length < 0 || (buffer == nullptr && buffer_length > 0)) std::abort();
    try {
        // The copied size is data_length clamped to the range from 0 to buffer_length. Example:
        // data 100 and buffer 64 give 64, and data -1 gives 0.
        const auto size =
            static_cast<std::size_t>(data_length < 0 ? 0 : std::min(data_length, buffer_length));
        tessarn::bridge::Bytes output(buffer, buffer + size);
        // The foreign buffer is zeroed and freed as soon as its contents are copied.
        tessarn::bridge::bytes_free(buffer, buffer_length);
        tessarn::bridge::BridgeHandler::instance().callbacks().deliver(call_id, std::move(output));
    } catch (...) {
        tessarn::bridge::log(tessarn::bridge::LogLevel::Warn, "callback output dropped");
    }
}

// The finalizer runs once, and the message is then marked null, so a second call on the same
// message does nothing.
TESSARN_EXPORT void bridge_free_message(TessarnMessage* message) {
    if (message != nullptr && message->type == TESSARN_MESSAGE_EXTERNAL_BYTES &&
        message->value.as_external_bytes.finalizer != nullptr) {
        message->value.as_external_bytes.finalizer(message->value.as_external_bytes.peer);
        message->value.as_external_bytes.finalizer = nullptr;
        message->value.as_external_bytes.data = nullptr;
        message->type = TESSARN_MESSAGE_NULL;
    }
}

// Neither function does anything: retaining or releasing a handle changes no state.
TESSARN_EXPORT void bridge_opaque_handle_retain(const void*) {}
TESSARN_EXPORT void bridge_opaque_handle_release(const void*) {}

TESSARN_EXPORT void tessarn_set_log_sink(TessarnLogSink sink) {
    tessarn::bridge::set_log_sink(sink);
}
