// Reply ports: each call opens one, the core posts one reply to it from a worker thread, and the
// reply completes the call on the UI thread.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPromise>
#include <memory>

#include "tessarn/bridge_abi.h"

namespace tessarn::app {

class PortRegistry final : public QObject {
    Q_OBJECT
public:
    explicit PortRegistry(QObject* parent = nullptr);
    ~PortRegistry() override;

    struct Port {
        TessarnPort id;
        QFuture<QByteArray> reply;  // the reply's bytes (status byte first)
    };
    // Opens a port whose reply completes the returned future (on this object's thread).
    Port open();
    // Fails an open port (for example when its call could not be dispatched).
    void fail(TessarnPort port, std::exception_ptr error);
    // Fails every open port and refuses later replies: nothing waits forever once the UI runtime
    // is going away.
    void shutdown();
    bool isShutDown() const;
    qsizetype openCount() const { return m_open.size(); }

    // The UI runtime's post function, handed to the core. Thread-safe; copies the reply and
    // releases the core's bytes before it returns true. False when no registry takes replies.
    static bool postMessage(TessarnPort port, TessarnMessage* message);
    static bool postInteger(TessarnPort port, int64_t value);
    // The runtime table handed to bridge_init_runtime_api.
    static const TessarnRuntimeApi* runtimeApi();

private:
    void complete(TessarnPort port, const QByteArray& bytes);
    void release(TessarnPort port);

    QHash<TessarnPort, std::shared_ptr<QPromise<QByteArray>>> m_open;
    bool m_shutDown = false;
};

}  // namespace tessarn::app
