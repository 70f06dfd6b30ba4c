// What the executable hands to the UI program over one of its channels: otpauth links on
// "tessarn/otpauth", vault files on "tessarn/vault-file". Items from the command line and from
// later starts wait here until the UI program listens ("ready"), then go over one at a time;
// each stays queued until the UI program says it took it ("received").
#pragma once

#include <QObject>
#include <QStringList>

namespace tessarn::shell {

class BinaryMessenger;

class ChannelQueue : public QObject {
    Q_OBJECT
public:
    // Sends each item as `method` on `channel`.
    ChannelQueue(BinaryMessenger* messenger, QString channel, QString method,
                 QObject* parent = nullptr);

    void deliver(const QStringList& items);
    // Items not yet taken by the UI program, the one on its way first.
    const QStringList& queued() const { return m_queue; }

private:
    void sendNext();

    BinaryMessenger* m_messenger;
    QString m_channel;
    QString m_method;
    QStringList m_queue;
    bool m_ready = false;
    bool m_inFlight = false;
};

class OtpauthLinks final : public ChannelQueue {
    Q_OBJECT
public:
    explicit OtpauthLinks(BinaryMessenger* messenger, QObject* parent = nullptr);
};

class VaultFiles final : public ChannelQueue {
    Q_OBJECT
public:
    explicit VaultFiles(BinaryMessenger* messenger, QObject* parent = nullptr);
    void open(const QString& path) { deliver({path}); }
};

}  // namespace tessarn::shell
