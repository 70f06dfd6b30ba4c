/*
 * Implements method channels over a shell::BinaryMessenger. Outgoing calls become QFutures that
 * the messenger's reply callback settles. Incoming calls go to a handler, and its return value or
 * exception becomes the reply. A channel uses its own messenger when it was given one, else the
 * process-wide messenger set at start-up, read at each call. Native errors and absent handlers
 * surface as PlatformException and MissingPluginException.
 */
#include "method_channel.h"

#include <QPromise>
#include <memory>
#include <utility>

namespace tessarn::app {

namespace {
// Process-wide default messenger. Until setPlatformMessenger runs, every call on a channel without
// its own messenger fails at once with MissingPluginException.
shell::BinaryMessenger* g_messenger = nullptr;
}

// m_text is declared before m_what, so it is built first. m_what keeps its UTF-8 bytes, and what()
// points into storage the exception owns for as long as it lives.
MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : m_text(QStringLiteral("MissingPluginException(No implementation found for method %1 on "
                            "channel %2)")
                 .arg(method, channel)),
      m_what(m_text.toUtf8()) {}

// Members are initialized in declaration order, so m_code, m_message and m_details are already set
// when m_text is formatted from them.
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
    // A channel built without a messenger follows whatever the global one is at the moment of each
    // call.
    return m_messenger ? m_messenger : g_messenger;
}

namespace {
// The answer of one call. Qt cancels a promise that goes unanswered (a reply dropped with the
// messenger at shutdown), and a failure handler chained to a cancelled QFuture<QVariant> reads
// its result, which was never set: the process crashes on its way out. An unanswered call
// fails instead, with a reason.
class PendingAnswer {
public:
    PendingAnswer(QString method, QString channel)
        : m_method(std::move(method)), m_channel(std::move(channel)) {
        // Started at once, so the future reports running until settle or the destructor finishes
        // it.
        m_promise.start();
    }
    // Runs when the last shared owner goes away. For a call that was sent, that owner is the reply
    // callback. If the messenger discards the callback without calling it, the future fails with
    // code "abandoned" instead of being cancelled.
    ~PendingAnswer() {
        if (m_settled) return;
        m_promise.setException(std::make_exception_ptr(
            PlatformException(QStringLiteral("abandoned"),
                              QStringLiteral("no answer came to %1 on %2; the application is "
                                             "closing")
                                  .arg(m_method, m_channel),
                              {})));
        m_promise.finish();
    }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    QFuture<QVariant> future() { return m_promise.future(); }
    void settle(const shell::MethodResponse& response) {
        // Only the first response counts; a later one is ignored instead of touching a finished
        // promise.
        if (std::exchange(m_settled, true)) return;
        switch (response.kind) {
            // Success stores the value as the single result. The two failure kinds store an
            // exception, which the future rethrows to its then and onFailed continuations.
            case shell::MethodResponse::Kind::Success: m_promise.addResult(response.value); break;
            case shell::MethodResponse::Kind::Error:
                m_promise.setException(std::make_exception_ptr(PlatformException(
                    response.errorCode, response.errorMessage, response.errorDetails)));
                break;
            case shell::MethodResponse::Kind::NotImplemented:
                m_promise.setException(
                    std::make_exception_ptr(MissingPluginException(m_method, m_channel)));
                break;
        }
        m_promise.finish();
    }

private:
    QString m_method, m_channel;
    QPromise<QVariant> m_promise;
    bool m_settled = false;
};
}  // namespace

QFuture<QVariant> MethodChannel::invokeMethod(const QString& method,
                                              const QVariant& arguments) const {
    const QString channel = m_name;
    // Shared so that the reply callback, not this stack frame, keeps the answer alive while the
    // call is outstanding.
    auto pending = std::make_shared<PendingAnswer>(method, channel);
    QFuture<QVariant> future = pending->future();
    shell::BinaryMessenger* target = messenger();
    // With no messenger, the returned future has already finished with MissingPluginException, the
    // same failure an unimplemented method produces.
    if (!target) {
        pending->settle(shell::MethodResponse::notImplemented());
        return future;
    }
    target->invokePlatform(
        channel, shell::MethodCall{method, arguments},
        [pending](const shell::MethodResponse& response) { pending->settle(response); });
    return future;
}

void MethodChannel::setMethodCallHandler(
    std::function<QVariant(const shell::MethodCall&)> handler) const {
    shell::BinaryMessenger* target = messenger();
    // Without a messenger nothing is installed, and no error is reported.
    if (!target) return;
    if (!handler) {
        // A null handler removes whatever was installed under this channel name.
        target->setUiHandler(m_name, nullptr);
        return;
    }
    target->setUiHandler(m_name, [handler = std::move(handler)](const shell::MethodCall& call,
                                                                shell::MethodReply reply) {
        // Each incoming call is answered once. The handler's value, a null QVariant included, goes
        // back as success. A std::exception goes back as an error with code "error" and its what()
        // as the message.
        try {
            reply(shell::MethodResponse::success(handler(call)));
        } catch (const std::exception& e) {
            reply(
                shell::MethodResponse::error(QStringLiteral("error"), QString::fromUtf8(e.what())));
        }
    });
}

}  // namespace tessarn::app
