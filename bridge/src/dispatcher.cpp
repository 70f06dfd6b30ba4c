/*
 * Turns each foreign call into a job on a worker thread and sends exactly one reply back to the
 * caller's port. dispatch takes ownership of the argument buffer, decodes the arguments through
 * the function table, gives the call a sequence number and queues a CallTask. A worker runs the
 * body, turns its return value or exception into reply bytes, zeroes the decoded arguments and
 * posts the reply as an external byte message whose finalizer zeroes and frees it. A shared
 * counter of started runtimes decides when posting switches to dropping messages. Buffers that
 * cross the boundary come from bytes_new and are always zeroed before they are freed.
 */
#include "tessarn/bridge/dispatcher.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <tuple>
#include <type_traits>

#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/format/wipe.h"

namespace tessarn::bridge {

namespace {
// Last sequence number handed out. Both dispatch and call_sequence advance it, so the numbers grow
// in the order calls are asked for.
std::atomic<std::uint64_t> g_calls_asked{0};
thread_local std::uint64_t t_running_call = 0;  // 0: no dispatched call runs on this thread
}  // namespace

// Inside a dispatched call this returns that call's own number; elsewhere it takes a fresh one.
// Example: with the counter at 5, a dispatched call gets 6, and a later call from a thread that
// runs no dispatched call gets 7.
std::uint64_t call_sequence() {
    if (t_running_call != 0) return t_running_call;
    return g_calls_asked.fetch_add(1) + 1;
}

// ---------------------------------------------------------------------------------------------
// Worker pool

WorkerPool::WorkerPool(std::size_t threads) : m_target(threads) {
    // If a thread fails to start, start_thread throws and the threads already started keep
    // running.
    for (std::size_t i = 0; i < threads; ++i) start_thread();
}

// Workers still drain the queue after the pool closes, so this waits for every queued task as well
// as every live thread.
WorkerPool::~WorkerPool() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_ready.notify_all();
    m_idle.wait(lock, [this] { return m_live.load() == 0; });
}

void WorkerPool::wait_idle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

// m_live is raised before the thread exists so that the destructor cannot miss a thread that is
// just starting; it is lowered again if the thread could not be created.
void WorkerPool::start_thread() {
    ++m_live;
    try {
        std::thread(&WorkerPool::worker_main, this).detach();
    } catch (...) {
        --m_live;
        throw;
    }
}

// Returns false once the pool is closed, so the caller can report the task as not taken.
bool WorkerPool::submit(std::unique_ptr<Task> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return false;
        m_queue.push_back(std::move(task));
        ++m_queued;
    }
    m_ready.notify_one();
    return true;
}

void WorkerPool::worker_main() {
    for (;;) {
        std::unique_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_closed || !m_queue.empty(); });
            // A thread leaves only when the queue is empty, so a close never drops tasks that were
            // queued before it.
            if (m_queue.empty()) break;  // closed and drained
            task = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
        }
        // An exception reaching this point means the task's own handling failed; the thread
        // finishes its bookkeeping and then quits.
        bool escaped = false;
        try {
            task->execute();
        } catch (...) {
            escaped = true;
        }
        // What the call left below the worker's own frame goes before it waits for the next.
        kdbx::format::scrub_stack();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_running;
            m_idle.notify_all();
        }
        // The replacement keeps the number of threads the same; it is skipped once the pool is
        // closing, because the destructor waits for m_live to drop to zero.
        if (escaped) {
            // The task's own guard failed: this thread is done, a fresh one takes its place.
            task.reset();
            bool replace = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                replace = !m_closed;
            }
            if (replace) {
                try {
                    start_thread();
                    ++m_replacements;
                } catch (...) {
                    log(LogLevel::Error, "worker thread could not be replaced");
                }
            }
            break;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_live;
    m_idle.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Callback registry and handler

void CallbackRegistry::deliver(std::int32_t call_id, Bytes output) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second output for the same id replaces the first, which is zeroed before it is
    // overwritten.
    auto [it, inserted] = m_outputs.try_emplace(call_id);
    scrub(it->second);
    it->second = std::move(output);
}

// Each output can be taken once: it is removed from the map as it is returned.
std::optional<Bytes> CallbackRegistry::take(std::int32_t call_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_outputs.find(call_id);
    if (it == m_outputs.end()) return std::nullopt;
    Bytes out = std::move(it->second);
    m_outputs.erase(it);
    return out;
}

BridgeHandler& BridgeHandler::instance() {
    static BridgeHandler* handler = [] {
        const unsigned processors = std::thread::hardware_concurrency();
        // With no processor count to go on, the pool cannot be sized, and the bridge stops the
        // process.
        if (processors == 0) std::abort();  // cannot size the pool
        try {
            return new BridgeHandler(processors);  // lives until the process ends
        } catch (...) {
            std::abort();
        }
    }();
    return *handler;
}

// ---------------------------------------------------------------------------------------------
// Replies and posting

Bytes success_reply() { return Bytes{TESSARN_REPLY_SUCCESS}; }

// One tag byte followed by the encoded text and code.
Bytes error_reply(const Error& error) {
    Bytes out{TESSARN_REPLY_ERROR};
    Writer w(out);
    encode(w, ErrorReply{.text = error.text(), .code = error.code()});
    return out;
}

Bytes fault_reply(const std::string& text) {
    Bytes out{TESSARN_REPLY_FAULT};
    Writer(out).put_string(text);
    return out;
}

namespace {

std::atomic<TessarnPostFunction> g_post{nullptr};
std::atomic<int> g_runtimes{0};

// Finalizer for posted replies: the peer is the Bytes object that post_reply released.
void release_reply(void* peer) {
    auto* bytes = static_cast<Bytes*>(peer);
    scrub(*bytes);
    delete bytes;
}

// After the last runtime shut down: take every message and release it at once.
bool drop_message(TessarnPort, TessarnMessage* message) {
    // Returns true, so the sender treats the message as delivered and does not release it again.
    if (message != nullptr && message->type == TESSARN_MESSAGE_EXTERNAL_BYTES &&
        message->value.as_external_bytes.finalizer != nullptr) {
        message->value.as_external_bytes.finalizer(message->value.as_external_bytes.peer);
    }
    return true;
}

// fetch_sub returns the count before the decrement, so 1 means this was the last runtime still
// running.
void shutdown_callback() {
    if (g_runtimes.fetch_sub(1) == 1) g_post.store(&drop_message);
}

}  // namespace

void store_post_function(TessarnPostFunction post) { g_post.store(post); }
TessarnPostFunction stored_post_function() { return g_post.load(); }

TessarnShutdownCallback create_shutdown_callback() {
    ++g_runtimes;
    return &shutdown_callback;
}

// Once a post succeeds, the receiver owns the reply and frees it through release_reply. On every
// failure path the reply is freed here instead.
void post_reply(TessarnPort port, Bytes reply) {
    auto owned = std::make_unique<Bytes>(std::move(reply));
    TessarnMessage message{};
    message.type = TESSARN_MESSAGE_EXTERNAL_BYTES;
    message.value.as_external_bytes.data = owned->data();
    message.value.as_external_bytes.length = static_cast<std::int64_t>(owned->size());
    message.value.as_external_bytes.peer = owned.get();
    message.value.as_external_bytes.finalizer = &release_reply;
    TessarnPostFunction post = g_post.load();
    if (post == nullptr) {
        log(LogLevel::Warn, fmt::format("no post function stored: reply to port {} dropped", port));
        release_reply(owned.release());
        return;
    }
    // The pointer is released before the post, because after a successful post only the finalizer
    // may free it.
    Bytes* raw = owned.release();
    if (!post(port, &message)) {
        log(LogLevel::Warn, fmt::format("posting the reply to port {} failed", port));
        release_reply(raw);
    }
}

// ---------------------------------------------------------------------------------------------
// Calls: decoded arguments plus the function body; decoded copies are zeroed when dropped.

namespace {

template <class T>
Bytes reply_from(Result<T>&& result) {
    if (!result) return error_reply(result.error());
    Bytes out = success_reply();
    if constexpr (!std::is_void_v<T>) {
        // The extra byte is the reply tag that success_reply already holds.
        out.reserve(1 + encoded_size(*result));
        Writer w(out);
        encode(w, *result);
        scrub_value(*result);  // results may hold entry secrets
    }
    return out;
}

template <class T>
Bytes reply_value(T&& value) {
    Bytes out = success_reply();
    out.reserve(1 + encoded_size(value));
    Writer w(out);
    encode(w, value);
    scrub_value(value);
    return out;
}

// The arguments are default-constructed and then decoded in tuple order, which must match the
// order of the schema parameters. Each argument is zeroed when the call is destroyed.
template <class Body, class... Args>
class CallImpl final : public Call {
public:
    explicit CallImpl(Body body) : m_body(body) {}
    ~CallImpl() override {
        std::apply([](auto&... arg) { (scrub_value(arg), ...); }, m_args);
    }
    Bytes run() override { return std::apply(m_body, m_args); }
    void decode_from(Reader& reader) {
        std::apply([&reader](auto&... arg) { (decode(reader, arg), ...); }, m_args);
    }

private:
    Body m_body;
    std::tuple<Args...> m_args;
};

template <class... Args, class Body>
std::unique_ptr<Call> decode_call(Reader& reader, Body body) {
    auto call = std::make_unique<CallImpl<Body, Args...>>(body);
    call->decode_from(reader);
    return call;
}

// Marks Result types, so that reply_of can tell them apart from plain values.
template <class T>
constexpr bool kIsResult = false;
template <class T>
constexpr bool kIsResult<Result<T>> = true;

// A success reply already encoded in full.
struct WholeReply {
    Result<Bytes> reply;
};

// The reply to whatever a function returns: nothing, a value, a Result or a whole reply.
template <class Body>
Bytes reply_of(Body&& body) {
    using R = std::invoke_result_t<Body>;
    // The return type picks the encoding at compile time. void gives a bare success reply, and a
    // WholeReply is sent as it stands.
    if constexpr (std::is_void_v<R>) {
        body();
        return success_reply();
    } else if constexpr (std::is_same_v<R, WholeReply>) {
        WholeReply whole = body();
        return whole.reply ? std::move(*whole.reply) : error_reply(whole.reply.error());
    } else if constexpr (kIsResult<R>) {
        return reply_from(body());
    } else {
        return reply_value(body());
    }
}

// The table calls each function by its schema name with the parameters in schema order; these are
// the functions whose C++ form differs. Being declared here, they hide the ones of the same name.
namespace calls {

// The summaries are encoded straight from the vault.
WholeReply list_entries(const std::optional<std::string>& query) {
    return {list_entries_reply(query)};
}

// The schema puts name before keyfile. This wrapper reorders the parameters for
// bridge::open_vault.
Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::string& name, const std::optional<Bytes>& keyfile) {
    return bridge::open_vault(bytes, password, keyfile, name);
}

std::vector<FunctionSpec> build_table() {
    return {
#include "tessarn/bridge/dispatch_table.gen.inc"
    };
}

}  // namespace calls

// The job a worker runs: the call, then exactly one reply.
class CallTask final : public Task {
public:
    CallTask(std::unique_ptr<Call> call, TessarnPort port, std::uint64_t sequence)
        : m_call(std::move(call)), m_port(port), m_sequence(sequence) {}

    // The sequence is set for the thread only while the body runs, so call_sequence inside the
    // call returns the number dispatch gave it.
    void execute() override {
        Bytes reply;
        t_running_call = m_sequence;
        try {
            reply = m_call->run();
        } catch (const std::exception& e) {
            reply = fault_reply(fault_text(&e));
        } catch (...) {
            reply = fault_reply(fault_text(nullptr));
        }
        // Cleared before the post, so later code on this worker that calls call_sequence takes a
        // fresh number.
        t_running_call = 0;
        m_call.reset();  // zero the arguments before the reply leaves
        post_reply(m_port, std::move(reply));
    }

private:
    std::unique_ptr<Call> m_call;
    TessarnPort m_port;
    std::uint64_t m_sequence;
};

// The argument buffer once the core owns it: zeroed and released however decoding ends.
class OwnedBuffer {
public:
    // Owns the buffer from the moment it is built. Any exception thrown during decoding still
    // frees it.
    OwnedBuffer(std::uint8_t* data, std::int32_t length) : m_data(data), m_length(length) {}
    ~OwnedBuffer() { bytes_free(m_data, m_length); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

private:
    std::uint8_t* m_data;
    std::int32_t m_length;
};

}  // namespace

// Built once, on first use. The position in the table, counted from 1, is the function id.
const std::vector<FunctionSpec>& function_table() {
    static const std::vector<FunctionSpec> table = calls::build_table();
    return table;
}

void dispatch(std::int32_t function_id, TessarnPort port, std::uint8_t* buffer,
              std::int32_t buffer_length, std::int32_t data_length) {
    const auto& table = function_table();
    // Ids count from 1, so id k uses table entry k-1.
    if (function_id < 1 || static_cast<std::size_t>(function_id) > table.size()) std::abort();
    // A buffer we cannot own is a broken caller, like an unknown id.
    if (buffer_length < 0 || (buffer == nullptr && buffer_length > 0)) std::abort();
    BridgeHandler& handler = BridgeHandler::instance();
    try {
        std::unique_ptr<Call> call;
        {
            // The scope frees the buffer before the job is queued, so the raw argument bytes never
            // outlive decoding.
            OwnedBuffer owned(buffer, buffer_length);
            Reader reader(buffer, static_cast<std::size_t>(buffer_length));
            call = table[static_cast<std::size_t>(function_id - 1)].decode(reader);
            // The data must end exactly where the arguments do. Example: with a data length of 40,
            // arguments decoded to byte 38 or 42 fail, while arguments ending at 40 pass, whatever
            // the buffer length.
            if (data_length < 0 || reader.position() != static_cast<std::size_t>(data_length)) {
                throw DecodeFault(fmt::format(
                    "malformed argument buffer: arguments end at byte {} but the data length is {}",
                    reader.position(), data_length));
            }
        }
        // The number is taken only after decoding succeeds, so a malformed call uses no sequence
        // number.
        const std::uint64_t sequence = g_calls_asked.fetch_add(1) + 1;
        if (!handler.pool().submit(std::make_unique<CallTask>(std::move(call), port, sequence))) {
            throw Fault("unable to send job into queue");
        }
    } catch (const std::exception& e) {
        // Every exception from decoding or queueing becomes a fault reply, so the caller still
        // gets exactly one reply.
        try {
            post_reply(port, fault_reply(fault_text(&e)));
        } catch (...) {
            log(LogLevel::Error, "a fault reply could not be posted");
        }
    } catch (...) {
        try {
            post_reply(port, fault_reply(fault_text(nullptr)));
        } catch (...) {
            log(LogLevel::Error, "a fault reply could not be posted");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Buffers crossing the boundary. Capacity equals length; length 0 is a shared non-null marker.

namespace {
// Returned for a length of 0. bytes_free recognizes it and never frees it.
std::uint8_t g_empty_buffer[1];
}

std::uint8_t* bytes_new(std::int32_t length) {
    if (length < 0) std::abort();
    if (length == 0) return g_empty_buffer;
    // calloc gives zeroed memory, so unwritten bytes never show older heap contents.
    auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
    if (data == nullptr) std::abort();  // out of memory
    return data;
}

// Always allocates a new block and copies the shorter length. Example: going from 10 to 4 copies 4
// bytes, then zeroes and frees all 10 old ones.
std::uint8_t* bytes_resize(std::uint8_t* buffer, std::int32_t old_length, std::int32_t new_length) {
    if (old_length < 0 || new_length < 0) std::abort();
    std::uint8_t* fresh = bytes_new(new_length);
    const std::int32_t kept = std::min(old_length, new_length);
    if (kept > 0) std::memcpy(fresh, buffer, static_cast<std::size_t>(kept));
    // Never let realloc free the old block unzeroed: it may hold a password.
    bytes_free(buffer, old_length);
    return fresh;
}

void bytes_free(std::uint8_t* buffer, std::int32_t length) {
    // Null, the shared empty marker and non-positive lengths are all accepted and do nothing.
    if (buffer == nullptr || buffer == g_empty_buffer || length <= 0) return;
    scrub_memory(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
}

}  // namespace tessarn::bridge
