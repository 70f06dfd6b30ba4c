#pragma once
#include <QException>
#include <QLoggingCategory>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "bridge/enums.gen.h"

namespace tessarn::app {

// The one error type that the application services raise through their futures. `kind` says which
// of the error classes of the user interface it stands for; `textForm` is what that class prints
// (for the log). A CoreException also keeps the core's error code and the application's own
// failures their reason: by these describeError picks the user's line, never by the text.
class ServiceError : public QException {
public:
    enum class Kind {
        Platform,           // a failed platform call (keychain, clipboard): code, message, details
        State,              // "Bad state: " + message
        Argument,           // "Invalid argument(s): " + message
        FileSystem,         // an operating-system file error: message, path, OS message
        Format,             // "FormatException: " + message
        RemoteUnavailable,  // no file to read
        RemoteChanged,      // the remote changed since it was read
        RemoteSessionExpired,  // the cloud sign-in expired
        CoreException,         // a status-1 reply of the core
        CoreFault,             // a status-3 reply of the core
        Other,                 // "Exception: " + message
    };

    // The application's own failures that the user reads a line of their own for. The error
    // carries it, so describeError never reads it back out of the text.
    enum class Reason {
        None,
        NoLinkedFile,            // RemoteUnavailable "no vault file connected"
        OtherVaultOpened,        // State "another vault was opened before this change was saved"
        LockedAfterSaving,       // State "the vault was locked; its last state was saved ..."
        LockedBeforeSync,        // State "the vault was locked before this change was synchronised"
        LinkedFileTimedOut,      // Other "the linked vault file did not answer in time"
        OwnCopyChosen,           // Other "that file is Tessarn's own copy of the vault; ..."
        UnreadableWithoutCache,  // State "vault file is unreadable (offline?) and there is no ..."
        LocalCopyDamaged,        // State "the local copy of the vault is damaged ..."
        NoDataFolder,            // State "no application data folder"
        StoreInUse,              // State "another Tessarn process is using this vault's ..."
    };

    ServiceError(Kind kind, QString message, QString code = {}, QString details = {});

    // The error of one of the application's own failures: its kind and (English) message.
    static ServiceError known(Reason reason);

    static ServiceError platform(QString code, QString message, QString details = {});
    static ServiceError state(QString message);
    static ServiceError argument(QString message);
    static ServiceError fileSystem(QString message, QString path, int osError);
    static ServiceError format(QString message);
    static ServiceError remoteUnavailable(QString message);
    static ServiceError remoteChanged();
    static ServiceError remoteSessionExpired();
    static ServiceError coreException(QString message, ErrorCode code = ErrorCode::Other);
    static ServiceError coreFault(QString message);
    static ServiceError other(QString message);

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    // Platform errors: the plug-in's code; file-system errors: the path.
    const QString& code() const { return m_code; }
    // Platform errors: the plug-in's details; file-system errors: the OS's text for errno.
    const QString& details() const { return m_details; }
    int osError() const { return m_osError; }
    // CoreException: the core's code for the error; Other for every other kind.
    ErrorCode coreCode() const { return m_coreCode; }
    // Which of the application's own failures this is; None for any other error.
    Reason reason() const { return m_reason; }

    // The text form of the error as its class prints it, e.g. "CoreException(vault is locked)".
    QString textForm() const;

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    ServiceError* clone() const override { return new ServiceError(*this); }

private:
    Kind m_kind;
    QString m_message;
    QString m_code;
    QString m_details;
    int m_osError = 0;
    ErrorCode m_coreCode = ErrorCode::Other;
    Reason m_reason = Reason::None;
    QByteArray m_what;
};

// A change the core accepted whose save failed: the open vault holds it, the vault file does
// not. Described as its cause (the save's error).
class UnsavedChange : public std::exception {
public:
    UnsavedChange(QString entryId, std::exception_ptr cause)
        : m_entryId(std::move(entryId)), m_cause(std::move(cause)) {}
    // The entry the change made or touched (empty when it names none).
    const QString& entryId() const { return m_entryId; }
    const std::exception_ptr& cause() const { return m_cause; }
    const char* what() const noexcept override { return "the change was not saved"; }

private:
    QString m_entryId;
    std::exception_ptr m_cause;
};

// Whether `error` is an UnsavedChange (the core holds the change).
bool isUnsavedChange(const std::exception_ptr& error);

// Turns an error class of another part of the application (the platform channels' exception,
// for one) into a ServiceError for describeError; none when the class is not its own. Registered
// once at start-up, before errors are described.
using ErrorTranslator = std::function<std::optional<ServiceError>(const std::exception&)>;
void addErrorTranslator(ErrorTranslator translator);
// The registered translation of an error, if one applies (a ServiceError is its own).
std::optional<ServiceError> translateError(const std::exception& error);

// The one line the user sees for an error. The bridge's CoreException and CoreFault are known by
// their type (the core's reply status), the core's errors that get a line of their own by their
// code, the application's own by their reason; errors that are neither ServiceErrors nor
// translated are read from their what() text, which may hold such a text form
// ("CoreException(...)").
// The line is a sentence in the screen's language (the language of the localisation in effect)
// saying what happened and what to do; the error's own text (the core's, developer English) goes to
// the system log only.
QString describeError(const ServiceError& error);
QString describeError(const std::exception& error);
QString describeError(const std::exception_ptr& error);
QString describeError(const ServiceError& error, bool spanish);
QString describeError(const std::exception& error, bool spanish);
QString describeError(const std::exception_ptr& error, bool spanish);

// Records in the log (standard error, the journal) a failure that its caller answers with false
// or none instead of raising, under the caller's layer ("tessarn.services" when not given). The
// core's texts show lengths, never values.
void logSwallowedError(const QLoggingCategory& category, const char* operation,
                       const std::exception_ptr& error);
void logSwallowedError(const char* operation, const std::exception_ptr& error);

// What describeError says when the linked vault file (or the ancestor) opens with none of the
// passwords known here (the current one and those kept since a change of the master password).
// (The English lines; describeError gives the Spanish ones in Spanish.)
inline const QString remoteVaultUnknownPasswordText =
    QStringLiteral("The linked vault file does not open with any master password known here");
inline const QString ancestorVaultUnknownPasswordText =
    QStringLiteral("The last synchronised copy does not open with any master password known here");

// The core's code of an error that the core reported (a CoreException); none for any other error.
std::optional<ErrorCode> coreErrorCode(const std::exception& error);
std::optional<ErrorCode> coreErrorCode(const std::exception_ptr& error);

// Whether the core reported a wrong master password or key file (not a synchronised copy that
// opens with no known password): by the error's code, whatever its text says.
bool isWrongPassword(const ServiceError& error);
bool isWrongPassword(const std::exception& error);
bool isWrongPassword(const std::exception_ptr& error);

}  // namespace tessarn::app
