#pragma once
// Errors and faults of the bridge functions, stack traces, the system logger and init_app.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tessarn/base/result.h"
#include "tessarn/bridge_schema.h"

namespace tessarn::bridge {

// The kind of an error reply, numbered as the bridge schema numbers it (enum ErrorCode).
enum class ErrorCode : std::uint32_t {
#define TESSARN_ERROR_CODE(name, number) name = number,
    TESSARN_BRIDGE_ERROR_CODES(TESSARN_ERROR_CODE)
#undef TESSARN_ERROR_CODE
};

// A number off the wire: one this side does not know is Other.
ErrorCode error_code_from_wire(std::uint32_t number);

// An expected failure of a bridge function (reply status 1). Its message is the first line of
// the reply text; a stack trace follows when capture is on. The code says what kind of failure
// it is, so that the UI side need not read the text.
class Error {
public:
    // Captures the stack trace here when capture is switched on.
    static Error make(ErrorCode code, std::string message);

    ErrorCode code() const { return m_code; }
    const std::string& message() const { return m_message; }
    // The reply text: the message, then (when a trace was recorded) a blank line,
    // "Stack backtrace:" and the trace.
    std::string text() const;

private:
    ErrorCode m_code = ErrorCode::Other;
    std::string m_message;
    std::string m_trace;
};

template <class T>
using Result = Expected<T, Error>;

inline Unexpected<Error> error(ErrorCode code, std::string message) {
    return Unexpected<Error>(Error::make(code, std::move(message)));
}

// A broken assumption inside the core (reply status 3). The fault hook records a trace.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& message);
    const std::string& trace() const { return m_trace; }

private:
    std::string m_trace;
};

inline constexpr const char* kFaultPlaceholder = "internal fault (no message)";

// The status-3 text for a caught exception (or an unknown object when `e` is null).
std::string fault_text(const std::exception* e);

// Stack-trace capture for error and fault texts; off until init_app.
bool stack_capture_enabled();
void set_stack_capture(bool on);
// The caller's stack, one frame per line, outermost last.
std::string capture_backtrace();

enum class LogLevel { Error, Warn, Info, Debug, Trace };
// Goes to the sink the executable set (tessarn_set_log_sink), else to the system log (syslog,
// ident "tessarn" once init_app has installed the logger). Before init_app only errors go to the
// system log (under the program's name); the rest is dropped.
void log(LogLevel level, std::string_view message);
// The level is a LogLevel (TESSARN_LOG_* in bridge_abi.h); called from any thread.
using LogSink = void (*)(int32_t level, const char* message, size_t length);
LogSink set_log_sink(LogSink sink);

// Environment variable that configures capture; when set, init_app leaves it as it says
// ("0" off, anything else on).
inline constexpr const char* kBacktraceEnv = "TESSARN_BACKTRACE";

// Runtime defaults: system logger, stack capture, fault hook. Idempotent; cannot fail.
void init_app();

// Called for every internal fault the core raises (after init_app: records and logs).
using FaultHook = void (*)(const Fault& fault);
FaultHook set_fault_hook(FaultHook hook);

}  // namespace tessarn::bridge
