// The native side of "tessarn/otpauth": links from the command line and from later starts wait
// here until the UI program listens ("ready"), then go over one at a time; each stays queued
// until the UI program says it took it ("received").
#pragma once

#include <QObject>
#include <QStringList>

namespace tessarn::shell {

class BinaryMessenger;

class OtpauthLinks final : public QObject {
    Q_OBJECT
public:
    explicit OtpauthLinks(BinaryMessenger* messenger, QObject* parent = nullptr);

    void deliver(const QStringList& links);
    // Links not yet taken by the UI program, the one on its way first.
    const QStringList& queued() const { return m_queue; }

private:
    void sendNext();

    BinaryMessenger* m_messenger;
    QStringList m_queue;
    bool m_ready = false;
    bool m_inFlight = false;
};

}  // namespace tessarn::shell
