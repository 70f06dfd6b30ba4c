// Errors of the UI-side bridge. Each keeps the stack trace of where it was raised, which the
// start-up failure page shows.
#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

#include "bridge/enums.gen.h"

namespace tessarn::app {

class BridgeError : public std::exception {
public:
    // `typeName` starts the text form: "<typeName>(<message>)" for the core's errors.
    BridgeError(QString message, QString text);
    const QString& message() const { return m_message; }
    // The error's text form, shown unchanged where errors reach the user.
    const QString& toString() const { return m_text; }
    const QString& stackTrace() const { return m_trace; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QString m_text;
    QByteArray m_what;
    QString m_trace;
};

// The core answered with status 1. `message` is the core's error text: its first line is the
// message, further lines may carry causes or a backtrace. `code` says what kind of failure it is;
// the application decides by the code, never by the text.
class CoreException : public BridgeError {
public:
    explicit CoreException(const QString& message, ErrorCode code = ErrorCode::Other);
    ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

// The core answered with status 3: an internal fault it caught.
class CoreFault : public BridgeError {
public:
    explicit CoreFault(const QString& message);
};

// The bridge is used in the wrong state (not initialised, initialised twice, hash mismatch, a
// reply that cannot be delivered, a status without decoder).
class StateError : public BridgeError {
public:
    explicit StateError(const QString& message);
};

// A reply (or argument) that does not follow the wire encoding.
class FormatError : public BridgeError {
public:
    explicit FormatError(const QString& message);
};

// An entry point of the core is missing from the process.
class SymbolLookupError : public BridgeError {
public:
    explicit SymbolLookupError(const QString& message);
};

// The text and stack trace of whatever was raised, for showing it.
struct RaisedError {
    QString text;
    QString trace;
};
RaisedError describeRaised(std::exception_ptr error);

}  // namespace tessarn::app
