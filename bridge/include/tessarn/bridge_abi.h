/*
 * The bridge ABI shared by libtessarn.so (the core) and libApp.so (the UI runtime).
 *
 * Plain C so both sides agree on layout without sharing any C++ type. The UI side never links
 * libtessarn.so: it resolves the bridge_* entry points declared here with dlsym(RTLD_DEFAULT, ...)
 * and compares bridge_content_hash() with TESSARN_BRIDGE_CONTENT_HASH before the first call.
 *
 * Call protocol:
 *  1. UI: bridge_init_runtime_api(&table), bridge_store_post_function(post),
 *     bridge_create_shutdown_callback() (call the returned function when the runtime shuts down).
 *  2. UI: buf = bridge_bytes_new(n); write the arguments (little-endian wire encoding);
 *     bridge_dispatch(id, port, buf, n, written). The core owns buf from then on.
 *  3. Core (worker thread): post(port, &message) exactly once per call, with message->type
 *     TESSARN_MESSAGE_EXTERNAL_BYTES. Byte 0 is the status (TESSARN_REPLY_*), the rest the payload.
 *     When post returns true the receiver owns the bytes and must call
 *     message->value.as_external_bytes.finalizer(peer) once it no longer needs them; when it
 *     returns false the core releases them itself.
 */
#ifndef TESSARN_BRIDGE_ABI_H
#define TESSARN_BRIDGE_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tessarn/bridge_schema.h" /* generated: TESSARN_BRIDGE_CONTENT_HASH, TESSARN_BRIDGE_FN_* */

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARN_BRIDGE_ABI_MAJOR 2
#define TESSARN_BRIDGE_ABI_MINOR 0

/* Reply status byte (first byte of every reply). */
#define TESSARN_REPLY_SUCCESS 0    /* payload: the result's encoding (nothing for no result) */
#define TESSARN_REPLY_ERROR 1      /* payload: ErrorReply: String text, then u32 error code */
#define TESSARN_REPLY_STREAM_END 2 /* reserved: no function streams */
#define TESSARN_REPLY_FAULT 3      /* payload: String, the internal fault's text */

/* The core's log: the executable hands it a sink (any thread calls it) and the core's messages
 * join the application's; without one they go to syslog. Levels: */
#define TESSARN_LOG_ERROR 0
#define TESSARN_LOG_WARN 1
#define TESSARN_LOG_INFO 2
#define TESSARN_LOG_DEBUG 3
#define TESSARN_LOG_TRACE 4
typedef void (*TessarnLogSink)(int32_t level, const char* message, size_t length);
void tessarn_set_log_sink(TessarnLogSink sink);

/* A reply port: an id from the UI runtime's port registry. */
typedef int64_t TessarnPort;

/* Releases external bytes handed over in a message; peer is the value given with them. */
typedef void (*TessarnFinalizer)(void* peer);

typedef enum TessarnMessageType {
    TESSARN_MESSAGE_NULL = 0,
    TESSARN_MESSAGE_BOOL = 1,
    TESSARN_MESSAGE_INT64 = 2,
    TESSARN_MESSAGE_EXTERNAL_BYTES = 3
} TessarnMessageType;

/* The message object posted to a port. */
typedef struct TessarnMessage {
    int32_t type; /* TessarnMessageType */
    union {
        bool as_bool;
        int64_t as_int64;
        struct {
            uint8_t* data;
            int64_t length;
            void* peer;                 /* passed back to the finalizer */
            TessarnFinalizer finalizer; /* releases data; called once by the receiver */
        } as_external_bytes;
    } value;
} TessarnMessage;

/* Posts a message to a port; true when the runtime accepted it (and with it any external bytes).
 * Called on core worker threads: it must be thread-safe. */
typedef bool (*TessarnPostFunction)(TessarnPort port, TessarnMessage* message);

/* Further runtime functions the table may name (all optional; nothing in this system needs them).
 */
typedef bool (*TessarnPostIntegerFunction)(TessarnPort port, int64_t value);
typedef void (*TessarnMessageHandler)(TessarnPort port, TessarnMessage* message);
typedef TessarnPort (*TessarnNewPortFunction)(const char* name, TessarnMessageHandler handler,
                                              bool concurrent);
typedef bool (*TessarnClosePortFunction)(TessarnPort port);
typedef void* (*TessarnNewHandleFunction)(void* object);
typedef void (*TessarnDeleteHandleFunction)(void* handle);

/* Names under which the runtime table lists its functions. */
#define TESSARN_RUNTIME_POST_MESSAGE "post_message"
#define TESSARN_RUNTIME_POST_INTEGER "post_integer"
#define TESSARN_RUNTIME_NEW_NATIVE_PORT "new_native_port"
#define TESSARN_RUNTIME_CLOSE_NATIVE_PORT "close_native_port"
#define TESSARN_RUNTIME_NEW_PERSISTENT_HANDLE "new_persistent_handle"
#define TESSARN_RUNTIME_DELETE_PERSISTENT_HANDLE "delete_persistent_handle"

typedef struct TessarnRuntimeFunction {
    const char* name;       /* NULL ends the table */
    void (*function)(void); /* cast to the type that belongs to the name */
} TessarnRuntimeFunction;

/* The UI runtime's table of native functions: {major 2, minor, named functions}. */
typedef struct TessarnRuntimeApi {
    int32_t major; /* must be TESSARN_BRIDGE_ABI_MAJOR */
    int32_t minor;
    const TessarnRuntimeFunction* functions; /* terminated by an entry whose name is NULL */
} TessarnRuntimeApi;

typedef void (*TessarnShutdownCallback)(void);

/* ---- Entry points exported by libtessarn.so ---- */

/* Starts call `function_id` (1..TESSARN_BRIDGE_FUNCTION_COUNT) and returns at once; one reply is
 * posted to `port`. Takes ownership of `buffer` (from bridge_bytes_new/resize, `buffer_length`
 * bytes); `data_length` is the number of bytes written. An unknown id aborts the process. */
void bridge_dispatch(int32_t function_id, TessarnPort port, uint8_t* buffer, int32_t buffer_length,
                     int32_t data_length);

/* Hash of the function set, ids and record layouts (TESSARN_BRIDGE_CONTENT_HASH of the core). */
int32_t bridge_content_hash(void);

/* Keeps the runtime's named functions. 0 on success, -1 when api->major is not 2. */
intptr_t bridge_init_runtime_api(const TessarnRuntimeApi* api);

/* Stores the function through which every reply is posted. */
void bridge_store_post_function(TessarnPostFunction post);

/* n zero bytes owned by the caller until dispatched or freed; a negative n aborts. */
uint8_t* bridge_bytes_new(int32_t length);

/* Grows (new bytes zero) or shrinks a buffer from bridge_bytes_new; the pointer may change. */
uint8_t* bridge_bytes_resize(uint8_t* buffer, int32_t old_length, int32_t new_length);

/* Releases a buffer that was not dispatched; its bytes are zeroed first. */
void bridge_bytes_free(uint8_t* buffer, int32_t length);

/* Counts one more UI runtime; once the returned callback has run as often as runtimes were
 * counted, replies are dropped. */
TessarnShutdownCallback bridge_create_shutdown_callback(void);

/* No bridge function is synchronous: any call aborts the process. */
void bridge_dispatch_sync(int32_t function_id, TessarnPort port, uint8_t* buffer,
                          int32_t buffer_length, int32_t data_length);

/* Hands a UI-side callback's result to the core (no bridge function takes a callback). Takes
 * ownership of `buffer` like bridge_dispatch. */
void bridge_deliver_callback_output(int32_t call_id, uint8_t* buffer, int32_t buffer_length,
                                    int32_t data_length);

/* Releases the external bytes of a message the core produced (for runtimes that copy replies). */
void bridge_free_message(TessarnMessage* message);

/* Opaque UI handles: no bridge type is opaque, so these only accept and ignore handles. */
void bridge_opaque_handle_retain(const void* handle);
void bridge_opaque_handle_release(const void* handle);

#ifdef __cplusplus
}
#endif

#endif /* TESSARN_BRIDGE_ABI_H */
