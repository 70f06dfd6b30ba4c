#include "otpauth_links.h"

#include <QPointer>

#include "tessarn/shell/channels.h"
#include "tessarn/shell/engine_host.h"

namespace tessarn::shell {

OtpauthLinks::OtpauthLinks(BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), m_messenger(messenger) {
    QPointer<OtpauthLinks> self(this);
    m_messenger->setPlatformHandler(QString::fromLatin1(channels::kOtpauth),
                                    [self](const MethodCall& call, MethodReply reply) {
                                        if (!self) {
                                            reply(MethodResponse::notImplemented());
                                            return;
                                        }
                                        if (call.method == QLatin1String("ready")) {
                                            // A (re)started listener: whatever was on its way is
                                            // sent again.
                                            self->m_ready = true;
                                            self->m_inFlight = false;
                                        } else if (call.method == QLatin1String("received")) {
                                            if (self->m_inFlight && !self->m_queue.isEmpty())
                                                self->m_queue.removeFirst();
                                            self->m_inFlight = false;
                                        } else {
                                            reply(MethodResponse::notImplemented());
                                            return;
                                        }
                                        reply(MethodResponse::success());
                                        self->sendNext();
                                    });
}

void OtpauthLinks::deliver(const QStringList& links) {
    m_queue.append(links);
    sendNext();
}

void OtpauthLinks::sendNext() {
    if (!m_ready || m_inFlight || m_queue.isEmpty()) return;
    m_inFlight = true;
    QPointer<OtpauthLinks> self(this);
    m_messenger->invokeUi(QString::fromLatin1(channels::kOtpauth),
                          {QStringLiteral("otpauth"), m_queue.first()},
                          [self](const MethodResponse& response) {
                              // No listener after all: keep the link for the next "ready".
                              if (self && response.kind == MethodResponse::Kind::NotImplemented) {
                                  self->m_ready = false;
                                  self->m_inFlight = false;
                              }
                          });
}

}  // namespace tessarn::shell
