#pragma once
// BRIDGE_HANDLER: the worker pool that runs every call, the function table, reply building and
// posting. The C entry points (bridge_dispatch ...) are thin wrappers over this.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessarn/bridge/records.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge_abi.h"

namespace tessarn::bridge {

// Calls are numbered in the order they were asked for: a dispatched call takes its number on the
// caller's thread when it is dispatched, so a call asked for after another has the larger number
// whichever worker runs it first. A function called directly (not dispatched) takes the next
// number when it asks. This is the running call's number.
std::uint64_t call_sequence();

// A unit of work for the pool.
class Task {
public:
    virtual ~Task() = default;
    virtual void execute() = 0;
};

// Fixed number of threads fed from one FIFO queue. A task that lets an exception escape ends its
// thread; the pool starts a replacement so the count stays the same.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Stops accepting work, lets the queue drain and waits for every thread.
    ~WorkerPool();

    // False when the pool no longer accepts work.
    bool submit(std::unique_ptr<Task> task);
    std::size_t thread_count() const { return m_target; }
    std::size_t live_threads() const { return m_live.load(); }
    std::uint64_t queued_total() const { return m_queued.load(); }
    std::uint64_t replacements() const { return m_replacements.load(); }
    // Blocks until the queue is empty and no task runs (tests and orderly shutdown).
    void wait_idle();

private:
    void start_thread();
    void worker_main();

    std::size_t m_target;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::deque<std::unique_ptr<Task>> m_queue;
    bool m_closed = false;
    std::size_t m_running = 0;
    std::atomic<std::size_t> m_live{0};
    std::atomic<std::uint64_t> m_queued{0};
    std::atomic<std::uint64_t> m_replacements{0};
};

// Results of UI-side callbacks, keyed by call id (no bridge function takes a callback).
class CallbackRegistry {
public:
    void deliver(std::int32_t call_id, Bytes output);
    std::optional<Bytes> take(std::int32_t call_id);

private:
    std::mutex m_mutex;
    std::map<std::int32_t, Bytes> m_outputs;
};

class BridgeHandler {
public:
    // Created once, on first use; stops the process when the processors cannot be counted.
    static BridgeHandler& instance();

    WorkerPool& pool() { return m_pool; }
    CallbackRegistry& callbacks() { return m_callbacks; }

private:
    explicit BridgeHandler(std::size_t threads) : m_pool(threads) {}
    WorkerPool m_pool;
    CallbackRegistry m_callbacks;
};

// One decoded call, ready to run: produces the complete reply (status byte first).
class Call {
public:
    virtual ~Call() = default;
    virtual Bytes run() = 0;
};

struct FunctionSpec {
    std::int32_t id;
    const char* name;
    // Decodes the parameters in wire order (throws DecodeFault).
    std::unique_ptr<Call> (*decode)(Reader& reader);
};

// The bridge functions by id (index id - 1).
const std::vector<FunctionSpec>& function_table();

Bytes success_reply();
Bytes error_reply(const Error& error);
Bytes fault_reply(const std::string& text);

// Posts through the stored post function; releases the reply (zeroed) when nobody takes it.
void post_reply(TessarnPort port, Bytes reply);

// The post-function state behind bridge_store_post_function and the shutdown callback.
void store_post_function(TessarnPostFunction post);
TessarnPostFunction stored_post_function();
TessarnShutdownCallback create_shutdown_callback();

// bridge_dispatch without the C boundary; aborts on an unknown id.
void dispatch(std::int32_t function_id, TessarnPort port, std::uint8_t* buffer,
              std::int32_t buffer_length, std::int32_t data_length);

// Buffers handed across the boundary (bridge_bytes_*).
std::uint8_t* bytes_new(std::int32_t length);
std::uint8_t* bytes_resize(std::uint8_t* buffer, std::int32_t old_length, std::int32_t new_length);
void bytes_free(std::uint8_t* buffer, std::int32_t length);

}  // namespace tessarn::bridge
