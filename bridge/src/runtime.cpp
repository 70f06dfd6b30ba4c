/*
 * Holds the bridge's process-wide runtime state: whether errors capture backtraces, where log
 * lines go, and which hook sees each Fault. Error::make and the Fault constructor record a
 * demangled backtrace when capture is on, and Error::text and fault_text append it to the message.
 * log sends lines to the sink the executable installed, or else to syslog. init_app runs only
 * once: it opens syslog, sets capture from an environment variable, puts recording_hook in front
 * of any earlier fault hook, and caps the allocator arenas.
 */
#include <malloc.h>

#include "tessarn/bridge/runtime.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tessarn/kdbx/format/key_cache.h"

namespace tessarn::bridge {
namespace {

std::atomic<bool> g_capture{false};
// Set only by init_app after openlog. While it is false and no sink is set, log drops every level
// except Error.
std::atomic<bool> g_logger{false};
// A Fault records a trace only after init_app sets this, and only while capture is also on.
std::atomic<bool> g_trace_faults{false};
std::atomic<FaultHook> g_fault_hook{nullptr};
// The hook that init_app displaced. recording_hook passes each fault on to it after logging.
std::atomic<FaultHook> g_previous_hook{nullptr};
// Set by the executable: the core's messages join the application's log there.
std::atomic<LogSink> g_log_sink{nullptr};

// "module(mangled+0x12) [0x...]" -> "module: demangled+0x12"
std::string render_frame(const char* raw) {
    std::string text(raw);
    const auto open = text.find('(');
    const auto plus = text.find('+', open == std::string::npos ? 0 : open);
    // A line with no parenthesis, no plus after it, or an empty name between them is returned
    // unchanged. Frames without symbols look like this.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    const std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled) return text;
    // Keeps the module, then the demangled name, then the offset up to the first closing
    // parenthesis. The bracketed address is dropped.
    return text.substr(0, open) + ": " + demangled.get() + text.substr(plus, text.find(')') - plus);
}

void recording_hook(const Fault& fault) {
    log(LogLevel::Error, fmt::format("internal fault: {}", fault.what()));
    if (FaultHook previous = g_previous_hook.load()) previous(fault);
}

}  // namespace

bool stack_capture_enabled() { return g_capture.load(std::memory_order_relaxed); }
void set_stack_capture(bool on) { g_capture.store(on); }

std::string capture_backtrace() {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    std::string out;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        // If backtrace_symbols returned null, each frame is printed as its raw address. Numbering
        // starts at 0 with the caller.
        out += fmt::format("{:4}: {}\n", i - 1,
                           symbols ? render_frame(symbols.get()[i]) : fmt::format("{}", frames[i]));
    }
    return out;
}

ErrorCode error_code_from_wire(std::uint32_t number) {
    switch (number) {
#define TESSARN_ERROR_CODE(name, value) \
    case value: return ErrorCode::name;
        // The X-macro expands to one case per error code, mapping its wire number to the
        // enumerator. Any number not listed falls through to Other.
        TESSARN_BRIDGE_ERROR_CODES(TESSARN_ERROR_CODE)
#undef TESSARN_ERROR_CODE
    }
    return ErrorCode::Other;
}

Error Error::make(ErrorCode code, std::string message) {
    Error e;
    e.m_code = code;
    e.m_message = std::move(message);
    if (stack_capture_enabled()) e.m_trace = capture_backtrace();
    return e;
}

std::string Error::text() const {
    if (m_trace.empty()) return m_message;
    return m_message + "\n\nStack backtrace:\n" + m_trace;
}

Fault::Fault(const std::string& message) : std::runtime_error(message) {
    if (g_trace_faults.load() && stack_capture_enabled()) m_trace = capture_backtrace();
    // The hook runs inside the constructor, after the trace is taken. At that point the object's
    // dynamic type is Fault, even when it is a subclass.
    if (FaultHook hook = g_fault_hook.load()) hook(*this);
}

std::string fault_text(const std::exception* e) {
    std::string message = e != nullptr ? std::string(e->what()) : std::string();
    // A null exception, or one with an empty what(), still gets text through kFaultPlaceholder.
    if (message.empty()) message = kFaultPlaceholder;
    const auto* fault = dynamic_cast<const Fault*>(e);
    if (fault != nullptr && !fault->trace().empty()) {
        message += "\n\nStack backtrace:\n" + fault->trace();
    }
    return message;
}

LogSink set_log_sink(LogSink sink) { return g_log_sink.exchange(sink); }

void log(LogLevel level, std::string_view message) {
    if (const LogSink sink = g_log_sink.load()) {
        // With a sink set, every level goes to it and syslog is never used.
        sink(static_cast<int32_t>(level), message.data(), message.size());
        return;
    }
    // Errors reach the system log even in a host that never called init_app (a C interface
    // caller); the rest waits for the logger.
    if (!g_logger.load() && level != LogLevel::Error) return;
    int priority = LOG_DEBUG;
    switch (level) {
        case LogLevel::Error: priority = LOG_ERR; break;
        case LogLevel::Warn: priority = LOG_WARNING; break;
        case LogLevel::Info: priority = LOG_INFO; break;
        case LogLevel::Debug:
        case LogLevel::Trace: priority = LOG_DEBUG; break;
    }
    ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

namespace {
// One debug line per key derivation, which the benchmarks count: whether someone waited for it.
void tell_derivation(bool prepared, double milliseconds) {
    log(LogLevel::Debug,
        fmt::format("key derivation {}: {:.0f} ms",
                    prepared ? "prepared ahead" : "on the caller's path", milliseconds));
}
}  // namespace

FaultHook set_fault_hook(FaultHook hook) { return g_fault_hook.exchange(hook); }

void init_app() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::openlog("tessarn", LOG_PID, LOG_USER);
        g_logger.store(true);
        // When the variable is set, any value except "0" turns capture on. When it is unset,
        // capture defaults to on.
        if (const char* configured = std::getenv(kBacktraceEnv)) {
            set_stack_capture(std::string_view(configured) != "0");
            log(LogLevel::Debug, fmt::format("stack capture left as {}={} configures it",
                                             kBacktraceEnv, configured));
        } else {
            set_stack_capture(true);
        }
        g_trace_faults.store(true);
        kdbx::format::set_derivation_observer(&tell_derivation);
        // Keeps the hook that recording_hook replaced, so faults still reach it.
        g_previous_hook.store(set_fault_hook(&recording_hook));
        // Each worker thread would otherwise get an allocator arena of its own, and every arena
        // keeps what a large open or merge freed in it. Left alone when the environment says.
        if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
    });
}

}  // namespace tessarn::bridge
