/*
 * Each error type builds its text form from the message with a fixed prefix, for example "Bad
 * state: " for StateError. BridgeError stores the message, that text, a UTF-8 copy for what(), and
 * a stack trace taken when it is constructed.
 */
#include "errors.h"

#include "stack_trace.h"

namespace tessarn::app {

BridgeError::BridgeError(QString message, QString text)
    : m_message(std::move(message)),
      m_text(std::move(text)),
      m_what(m_text.toUtf8()),
      m_trace(captureStackTrace(3)) {}

CoreException::CoreException(const QString& message, ErrorCode code)
    : BridgeError(message, QStringLiteral("CoreException(%1)").arg(message)), m_code(code) {}

CoreFault::CoreFault(const QString& message)
    : BridgeError(message, QStringLiteral("CoreFault(%1)").arg(message)) {}

StateError::StateError(const QString& message)
    : BridgeError(message, QStringLiteral("Bad state: %1").arg(message)) {}

FormatError::FormatError(const QString& message)
    : BridgeError(message, QStringLiteral("FormatException: %1").arg(message)) {}

SymbolLookupError::SymbolLookupError(const QString& message)
    : BridgeError(message, QStringLiteral("Failed to lookup symbol: %1").arg(message)) {}

// A null pointer gives "unknown error" without a trace. BridgeErrors keep the trace from where
// they were raised, while other exceptions get a trace captured here.
RaisedError describeRaised(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        return {QStringLiteral("unknown error"), QString()};
    } catch (const BridgeError& e) {
        return {e.toString(), e.stackTrace()};
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()), captureStackTrace(2)};
    } catch (...) {
        return {QStringLiteral("unknown error"), captureStackTrace(2)};
    }
}

}  // namespace tessarn::app
