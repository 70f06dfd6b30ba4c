// The application's messages: Qt logging categories, one per layer ("tessarn.shell",
// "tessarn.app", "tessarn.services", "tessarn.sync", "tessarn.screens", "tessarn.core"), written
// to standard error and, where one runs, to the systemd journal (else to syslog where its
// socket exists). QT_LOGGING_RULES turns categories and levels on and off.
#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcShell)
Q_DECLARE_LOGGING_CATEGORY(lcCore)

namespace tessarn::shell {

// Where the process's messages go besides standard error.
enum class LogSink { Journal, Syslog, StandardErrorOnly };

// Installs the message handler for the whole process (the UI program's categories included)
// and routes the core's log to "tessarn.core". Info and above are on by default.
LogSink installLogging();
// Where messages go once installLogging ran.
LogSink logSink();

}  // namespace tessarn::shell
