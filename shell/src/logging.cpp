#include "logging.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <QByteArray>
#include <cstdio>

Q_LOGGING_CATEGORY(lcShell, "tessarn.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCore, "tessarn.core", QtInfoMsg)

namespace tessarn::shell {

namespace {
LogSink g_sink = LogSink::StandardErrorOnly;
QtMessageHandler g_previous = nullptr;

bool isSocket(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

int priorityOf(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return LOG_DEBUG;
        case QtInfoMsg: return LOG_INFO;
        case QtWarningMsg: return LOG_WARNING;
        case QtCriticalMsg: return LOG_ERR;
        case QtFatalMsg: return LOG_CRIT;
    }
    return LOG_INFO;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray category = context.category ? QByteArray(context.category) : QByteArray();
    const QByteArray text = message.toUtf8();
    // Standard error: Qt's own format (QT_MESSAGE_PATTERN; by default the category, then the
    // message).
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "tessarn: %s\n", line.constData());
    const int priority = priorityOf(type);
    switch (g_sink) {
        case LogSink::Journal:
            sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%d", priority,
                            "SYSLOG_IDENTIFIER=tessarn", "TESSARN_CATEGORY=%s",
                            category.isEmpty() ? "default" : category.constData(), nullptr);
            break;
        case LogSink::Syslog:
            ::syslog(priority, "%s: %s", category.isEmpty() ? "default" : category.constData(),
                     text.constData());
            break;
        case LogSink::StandardErrorOnly: break;
    }
}

// The core's log (worker threads included): one more category. Levels as TESSARN_LOG_*.
void coreLog(int32_t level, const char* message, size_t length) {
    const QString text = QString::fromUtf8(message, static_cast<qsizetype>(length));
    switch (level) {
        case 0: qCCritical(lcCore).noquote() << text; break;
        case 1: qCWarning(lcCore).noquote() << text; break;
        case 2: qCInfo(lcCore).noquote() << text; break;
        default: qCDebug(lcCore).noquote() << text; break;
    }
}

using SetLogSink = void (*)(void (*)(int32_t, const char*, size_t));
}  // namespace

LogSink installLogging() {
    // The journal's socket where systemd runs; else syslog, only where its socket is there
    // (messages sent to a missing /dev/log are lost without a word).
    if (isSocket("/run/systemd/journal/socket")) {
        g_sink = LogSink::Journal;
    } else if (isSocket("/dev/log")) {
        ::openlog("tessarn", LOG_PID, LOG_USER);
        g_sink = LogSink::Syslog;
    } else {
        g_sink = LogSink::StandardErrorOnly;
    }
    g_previous = qInstallMessageHandler(handle);
    // The core is part of the process (the executable links it); the shell's tests run without.
    if (auto set = reinterpret_cast<SetLogSink>(dlsym(RTLD_DEFAULT, "tessarn_set_log_sink")))
        set(&coreLog);
    return g_sink;
}

LogSink logSink() { return g_sink; }

}  // namespace tessarn::shell
