// Method channels on the UI side, over the engine's messenger.
#pragma once

#include <QFuture>
#include <QString>
#include <QVariant>
#include <exception>
#include <functional>

#include "tessarn/shell/engine_host.h"

namespace tessarn::app {

// No native handler answered the call: the feature is absent on this platform.
class MissingPluginException : public std::exception {
public:
    MissingPluginException(const QString& method, const QString& channel);
    const QString& toString() const { return m_text; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_text;
    QByteArray m_what;
};

// The native handler answered with an error.
class PlatformException : public std::exception {
public:
    PlatformException(QString code, QString message, QVariant details);
    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    const QVariant& details() const { return m_details; }
    const QString& toString() const { return m_text; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_code, m_message;
    QVariant m_details;
    QString m_text;
    QByteArray m_what;
};

// The messenger the UI program's channels use (set once at start-up).
void setPlatformMessenger(shell::BinaryMessenger* messenger);
shell::BinaryMessenger* platformMessenger();

class MethodChannel {
public:
    explicit MethodChannel(QString name, shell::BinaryMessenger* messenger = nullptr);

    const QString& name() const { return m_name; }
    // The native handler's result; fails with MissingPluginException or PlatformException.
    QFuture<QVariant> invokeMethod(const QString& method, const QVariant& arguments = {}) const;
    // Handles calls from native code; the handler's value is the answer (null for nothing).
    void setMethodCallHandler(std::function<QVariant(const shell::MethodCall&)> handler) const;

private:
    shell::BinaryMessenger* messenger() const;

    QString m_name;
    shell::BinaryMessenger* m_messenger;
};

}  // namespace tessarn::app
