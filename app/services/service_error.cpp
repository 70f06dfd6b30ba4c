#include "services/service_error.h"

#include <syslog.h>

#include <QMutex>
#include <cstring>
#include <optional>
#include <vector>

#include "bridge/errors.h"

namespace tessarn::app {

ServiceError::ServiceError(Kind kind, QString message, QString code, QString details)
    : m_kind(kind),
      m_message(std::move(message)),
      m_code(std::move(code)),
      m_details(std::move(details)) {
    m_what = textForm().toUtf8();
}

ServiceError ServiceError::platform(QString code, QString message, QString details) {
    return {Kind::Platform, std::move(message), std::move(code), std::move(details)};
}
ServiceError ServiceError::state(QString message) { return {Kind::State, std::move(message)}; }
ServiceError ServiceError::argument(QString message) {
    return {Kind::Argument, std::move(message)};
}
ServiceError ServiceError::fileSystem(QString message, QString path, int osError) {
    ServiceError e{Kind::FileSystem, std::move(message), std::move(path),
                   osError != 0 ? QString::fromLocal8Bit(std::strerror(osError)) : QString()};
    e.m_osError = osError;
    e.m_what = e.textForm().toUtf8();
    return e;
}
ServiceError ServiceError::format(QString message) { return {Kind::Format, std::move(message)}; }
ServiceError ServiceError::remoteUnavailable(QString message) {
    return {Kind::RemoteUnavailable, std::move(message)};
}
ServiceError ServiceError::remoteChanged() { return {Kind::RemoteChanged, {}}; }
ServiceError ServiceError::remoteSessionExpired() { return {Kind::RemoteSessionExpired, {}}; }
ServiceError ServiceError::coreException(QString message, ErrorCode code) {
    ServiceError e{Kind::CoreException, std::move(message)};
    e.m_coreCode = code;
    return e;
}
ServiceError ServiceError::coreFault(QString message) {
    return {Kind::CoreFault, std::move(message)};
}
ServiceError ServiceError::other(QString message) { return {Kind::Other, std::move(message)}; }

QString ServiceError::textForm() const {
    switch (m_kind) {
        case Kind::Platform:
            return QStringLiteral("PlatformException(%1, %2, %3, null)")
                .arg(m_code, m_message.isNull() ? QStringLiteral("null") : m_message,
                     m_details.isNull() ? QStringLiteral("null") : m_details);
        case Kind::State: return QStringLiteral("Bad state: ") + m_message;
        case Kind::Argument: return QStringLiteral("Invalid argument(s): ") + m_message;
        case Kind::FileSystem: {
            QString text = QStringLiteral("FileSystemException: ") + m_message;
            if (!m_code.isEmpty()) text += QStringLiteral(", path = '%1'").arg(m_code);
            if (m_osError != 0)
                text += QStringLiteral(" (OS Error: %1, errno = %2)").arg(m_details).arg(m_osError);
            return text;
        }
        case Kind::Format: return QStringLiteral("FormatException: ") + m_message;
        case Kind::RemoteUnavailable: return QStringLiteral("RemoteUnavailable: ") + m_message;
        case Kind::RemoteChanged: return QStringLiteral("RemoteChanged");
        case Kind::RemoteSessionExpired: return QStringLiteral("RemoteSessionExpired");
        case Kind::CoreException: return QStringLiteral("CoreException(%1)").arg(m_message);
        case Kind::CoreFault: return QStringLiteral("CoreFault(%1)").arg(m_message);
        case Kind::Other: return QStringLiteral("Exception: ") + m_message;
    }
    return m_message;
}

const char* ServiceError::what() const noexcept { return m_what.constData(); }

namespace {

// Everything up to the first line break: errors are shown in a single line.
QString firstLine(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n' || text[i] == u'\r') return text.left(i);
    }
    return text;
}

// The message inside "<className>(" up to the first line feed or closing parenthesis, trimmed.
std::optional<QString> messageOfForm(const QString& text, const QString& className) {
    const QString opening = className + u'(';
    const qsizetype at = text.indexOf(opening);
    if (at < 0) return std::nullopt;
    const qsizetype start = at + opening.size();
    qsizetype end = start;
    while (end < text.size() && text[end] != u'\n' && text[end] != u')') ++end;
    return text.mid(start, end - start).trimmed();
}

// The line of a core error whose code has one of its own. The code decides, never the text: a
// damaged file whose message happens to say "password" is still a damaged file.
std::optional<QString> lineOfCode(ErrorCode code) {
    switch (code) {
        case ErrorCode::IncorrectKey: return QStringLiteral("Wrong master password — try again");
        // A synchronised copy that opens with no known password: that copy is at fault, not the
        // password the user just typed.
        case ErrorCode::RemoteIncorrectKey: return remoteVaultUnknownPasswordText;
        case ErrorCode::AncestorIncorrectKey: return ancestorVaultUnknownPasswordText;
        default: return std::nullopt;
    }
}

// The text part of the line: the message of a CoreException or CoreFault form when the text holds
// one, without a leading "Bad state: " or "Exception: ", on one line. Only a text that is not
// the core's (Qt's, the operating system's, the cloud sign-in's) is read further, and only for
// Microsoft's sign-in failures, which no code can name.
QString describeText(QString working) {
    bool core = false;
    if (auto inner = messageOfForm(working, QStringLiteral("CoreException"))) {
        working = *inner;
        core = true;
    } else if (auto fault = messageOfForm(working, QStringLiteral("CoreFault"))) {
        // A fault carries a backtrace after its first line; the user gets the first line only.
        working = *fault;
        core = true;
    }
    for (const QString& prefix : {QStringLiteral("Bad state: "), QStringLiteral("Exception: ")}) {
        if (working.startsWith(prefix)) {
            working = working.mid(prefix.size());
            break;
        }
    }
    if (!core && working.contains(QStringLiteral("AADSTS"))) {
        return QStringLiteral(
            "Microsoft sign-in failed — Tessarn works with personal Microsoft accounts (work and "
            "school accounts are not supported)");
    }
    return firstLine(working);
}

}  // namespace

QString describeError(const ServiceError& error) {
    switch (error.kind()) {
        case ServiceError::Kind::CoreException:
            if (auto line = lineOfCode(error.coreCode())) return *line;
            return describeText(error.textForm());
        case ServiceError::Kind::Platform:
            return firstLine(error.message().isEmpty() ? error.code() : error.message());
        case ServiceError::Kind::RemoteSessionExpired:
            return QStringLiteral("OneDrive session expired — reconnect");
        case ServiceError::Kind::RemoteUnavailable: return error.message();
        case ServiceError::Kind::RemoteChanged:
            return QStringLiteral("OneDrive: the file changed since last read");
        default: return describeText(error.textForm());
    }
}

namespace {
QMutex g_translatorsLock;
std::vector<ErrorTranslator>& translators() {
    static std::vector<ErrorTranslator> list;
    return list;
}
}  // namespace

void addErrorTranslator(ErrorTranslator translator) {
    QMutexLocker lock(&g_translatorsLock);
    translators().push_back(std::move(translator));
}

std::optional<ServiceError> translateError(const std::exception& error) {
    if (const auto* own = dynamic_cast<const ServiceError*>(&error)) return *own;
    // The core's errors by their reply status (the binding's exception type), never by text.
    if (const auto* core = dynamic_cast<const CoreException*>(&error))
        return ServiceError::coreException(core->message(), core->code());
    if (const auto* fault = dynamic_cast<const CoreFault*>(&error))
        return ServiceError::coreFault(fault->message());
    std::vector<ErrorTranslator> known;
    {
        QMutexLocker lock(&g_translatorsLock);
        known = translators();
    }
    for (const auto& translate : known) {
        if (auto translated = translate(error)) return translated;
    }
    return std::nullopt;
}

QString describeError(const std::exception& error) {
    if (auto translated = translateError(error)) return describeError(*translated);
    return describeText(QString::fromUtf8(error.what()));
}

QString describeError(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void logSwallowedError(const char* operation, const std::exception_ptr& error) {
    const QByteArray line = describeError(error).toUtf8();
    syslog(LOG_WARNING, "%s failed: %s", operation, line.constData());
}

std::optional<ErrorCode> coreErrorCode(const std::exception& error) {
    const auto translated = translateError(error);
    if (!translated || translated->kind() != ServiceError::Kind::CoreException) return std::nullopt;
    return translated->coreCode();
}

std::optional<ErrorCode> coreErrorCode(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return coreErrorCode(e);
    } catch (...) {
        return std::nullopt;
    }
}

bool isWrongPassword(const ServiceError& error) {
    return error.kind() == ServiceError::Kind::CoreException &&
           error.coreCode() == ErrorCode::IncorrectKey;
}

bool isWrongPassword(const std::exception& error) {
    return coreErrorCode(error) == ErrorCode::IncorrectKey;
}

bool isWrongPassword(const std::exception_ptr& error) {
    return coreErrorCode(error) == ErrorCode::IncorrectKey;
}

}  // namespace tessarn::app
