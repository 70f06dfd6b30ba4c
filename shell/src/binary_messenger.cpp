/*
 * Routes method calls between the UI program and native handlers through two channel-keyed handler
 * tables, one per direction. Setting a handler stores it, and setting an empty one removes it.
 * Both invoke methods go through deliver, which runs the handler and every reply on later
 * event-loop turns, so no caller sees its answer from inside the call.
 */
#include "binary_messenger.h"

#include <QPointer>
#include <memory>

namespace tessarn::shell {

EngineMessenger::EngineMessenger(QObject* parent) : QObject(parent) {}

void EngineMessenger::invokePlatform(const QString& channel, const MethodCall& call,
                                     MethodReply reply) {
    deliver(m_platformHandlers, channel, call, std::move(reply));
}

void EngineMessenger::setPlatformHandler(const QString& channel, MethodHandler handler) {
    if (handler) {
        m_platformHandlers.insert(channel, std::move(handler));
    } else {
        m_platformHandlers.remove(channel);
    }
}

void EngineMessenger::invokeUi(const QString& channel, const MethodCall& call, MethodReply reply) {
    deliver(m_uiHandlers, channel, call, std::move(reply));
}

void EngineMessenger::setUiHandler(const QString& channel, MethodHandler handler) {
    if (handler) {
        m_uiHandlers.insert(channel, std::move(handler));
    } else {
        m_uiHandlers.remove(channel);
    }
}

bool EngineMessenger::hasUiHandler(const QString& channel) const {
    return m_uiHandlers.contains(channel);
}

bool EngineMessenger::hasPlatformHandler(const QString& channel) const {
    return m_platformHandlers.contains(channel);
}

// The handler is copied out of the table before the call is queued, so replacing or removing it
// after this point does not change who answers this call.
void EngineMessenger::deliver(const QHash<QString, MethodHandler>& handlers, const QString& channel,
                              const MethodCall& call, MethodReply reply) {
    // Handlers run from the event loop and their answers are queued as well, so a caller never
    // sees its reply before the call returns, whoever answers.
    auto queuedReply = [self = QPointer<EngineMessenger>(this),
                        reply = std::move(reply)](const MethodResponse& response) {
        // An empty reply means the caller wants no answer; once the messenger is destroyed there
        // is no object to queue on, so the answer is dropped.
        if (!reply) return;
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [reply, response] { reply(response); }, Qt::QueuedConnection);
    };
    const auto it = handlers.constFind(channel);
    if (it == handlers.constEnd()) {
        // A missing handler is answered through the same queue, so NotImplemented also arrives
        // only after the call returns.
        queuedReply(MethodResponse::notImplemented());
        return;
    }
    MethodHandler handler = it.value();
    QMetaObject::invokeMethod(
        this,
        [handler, call, queuedReply] {
            // A handler must answer exactly once; extra answers are dropped.
            auto answered = std::make_shared<bool>(false);
            // The flag is shared by every copy of this reply function, so a second answer from any
            // copy is ignored.
            handler(call, [answered, queuedReply](const MethodResponse& response) {
                if (*answered) return;
                *answered = true;
                queuedReply(response);
            });
        },
        Qt::QueuedConnection);
}

}  // namespace tessarn::shell
