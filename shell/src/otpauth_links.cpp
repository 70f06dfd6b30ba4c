/*
 * Queues strings and sends them to the UI program one at a time, each as a call of a fixed method
 * on one channel. The constructor installs a handler for the UI program's "ready" and "received"
 * calls. deliver appends to the queue, and sendNext sends the head only when the listener is ready
 * and nothing is in flight. The head leaves the queue only on "received", so an item whose send
 * goes unanswered is sent again after the next "ready".
 */
#include "otpauth_links.h"

#include <QPointer>

#include "tessarn/shell/channels.h"
#include "tessarn/shell/engine_host.h"

namespace tessarn::shell {

ChannelQueue::ChannelQueue(BinaryMessenger* messenger, QString channel, QString method,
                           QObject* parent)
    : QObject(parent),
      m_messenger(messenger),
      m_channel(std::move(channel)),
      m_method(std::move(method)) {
    // The handler can outlive the queue. The QPointer makes calls after destruction answer
    // notImplemented instead of touching freed members.
    QPointer<ChannelQueue> self(this);
    m_messenger->setPlatformHandler(m_channel, [self](const MethodCall& call, MethodReply reply) {
        if (!self) {
            reply(MethodResponse::notImplemented());
            return;
        }
        if (call.method == QLatin1String("ready")) {
            // A (re)started listener: whatever was on its way is sent again.
            self->m_ready = true;
            self->m_inFlight = false;
        } else if (call.method == QLatin1String("received")) {
            // The head is dropped only while a send is outstanding; a "received" with nothing in
            // flight changes nothing.
            if (self->m_inFlight && !self->m_queue.isEmpty()) self->m_queue.removeFirst();
            self->m_inFlight = false;
        } else {
            reply(MethodResponse::notImplemented());
            return;
        }
        reply(MethodResponse::success());
        // Each accepted call is followed by an attempt to send, so a "ready" with items waiting
        // starts sending at once.
        self->sendNext();
    });
}

void ChannelQueue::deliver(const QStringList& items) {
    m_queue.append(items);
    sendNext();
}

void ChannelQueue::sendNext() {
    // At most one item is ever outstanding.
    if (!m_ready || m_inFlight || m_queue.isEmpty()) return;
    m_inFlight = true;
    QPointer<ChannelQueue> self(this);
    m_messenger->invokeUi(m_channel, {m_method, m_queue.first()},
                          [self](const MethodResponse& response) {
                              // No listener after all: keep the item for the next "ready".
                              if (self && response.kind == MethodResponse::Kind::NotImplemented) {
                                  // Clearing ready stops sending until the next "ready". The head
                                  // stays queued for that resend.
                                  self->m_ready = false;
                                  self->m_inFlight = false;
                              }
                          });
}

OtpauthLinks::OtpauthLinks(BinaryMessenger* messenger, QObject* parent)
    : ChannelQueue(messenger, QString::fromLatin1(channels::kOtpauth), QStringLiteral("otpauth"),
                   parent) {}

VaultFiles::VaultFiles(BinaryMessenger* messenger, QObject* parent)
    : ChannelQueue(messenger, QString::fromLatin1(channels::kVaultFile), QStringLiteral("open"),
                   parent) {}

}  // namespace tessarn::shell
