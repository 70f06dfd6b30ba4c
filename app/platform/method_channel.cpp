#include "method_channel.h"

#include <QPromise>
#include <memory>

namespace tessarn::app {

namespace {
shell::BinaryMessenger* g_messenger = nullptr;
}

MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : m_text(QStringLiteral("MissingPluginException(No implementation found for method %1 on "
                            "channel %2)")
                 .arg(method, channel)),
      m_what(m_text.toUtf8()) {}

PlatformException::PlatformException(QString code, QString message, QVariant details)
    : m_code(std::move(code)),
      m_message(std::move(message)),
      m_details(std::move(details)),
      m_text(QStringLiteral("PlatformException(%1, %2, %3)")
                 .arg(m_code, m_message, m_details.toString())),
      m_what(m_text.toUtf8()) {}

void setPlatformMessenger(shell::BinaryMessenger* messenger) { g_messenger = messenger; }

shell::BinaryMessenger* platformMessenger() { return g_messenger; }

MethodChannel::MethodChannel(QString name, shell::BinaryMessenger* messenger)
    : m_name(std::move(name)), m_messenger(messenger) {}

shell::BinaryMessenger* MethodChannel::messenger() const {
    return m_messenger ? m_messenger : g_messenger;
}

QFuture<QVariant> MethodChannel::invokeMethod(const QString& method,
                                              const QVariant& arguments) const {
    auto promise = std::make_shared<QPromise<QVariant>>();
    promise->start();
    QFuture<QVariant> future = promise->future();
    shell::BinaryMessenger* target = messenger();
    if (!target) {
        promise->setException(std::make_exception_ptr(MissingPluginException(method, m_name)));
        promise->finish();
        return future;
    }
    const QString channel = m_name;
    target->invokePlatform(
        channel, shell::MethodCall{method, arguments},
        [promise, method, channel](const shell::MethodResponse& response) {
            switch (response.kind) {
                case shell::MethodResponse::Kind::Success:
                    promise->addResult(response.value);
                    break;
                case shell::MethodResponse::Kind::Error:
                    promise->setException(std::make_exception_ptr(PlatformException(
                        response.errorCode, response.errorMessage, response.errorDetails)));
                    break;
                case shell::MethodResponse::Kind::NotImplemented:
                    promise->setException(
                        std::make_exception_ptr(MissingPluginException(method, channel)));
                    break;
            }
            promise->finish();
        });
    return future;
}

void MethodChannel::setMethodCallHandler(
    std::function<QVariant(const shell::MethodCall&)> handler) const {
    shell::BinaryMessenger* target = messenger();
    if (!target) return;
    if (!handler) {
        target->setUiHandler(m_name, nullptr);
        return;
    }
    target->setUiHandler(m_name, [handler = std::move(handler)](const shell::MethodCall& call,
                                                                shell::MethodReply reply) {
        try {
            reply(shell::MethodResponse::success(handler(call)));
        } catch (const std::exception& e) {
            reply(
                shell::MethodResponse::error(QStringLiteral("error"), QString::fromUtf8(e.what())));
        }
    });
}

}  // namespace tessarn::app
