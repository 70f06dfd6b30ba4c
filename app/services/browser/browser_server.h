// Where tessarn-browser-host reaches the running Tessarn: a Unix socket in the user's runtime
// folder (a folder of ours, 0700), open only to processes of the same user (SO_PEERCRED). Each
// connection is one browser's native messaging host; its frames are those of native messaging
// (a 32-bit length in the machine's byte order, then that much JSON), passed on unchanged.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "browser_protocol.h"

class QLocalServer;
class QLocalSocket;

namespace tessarn::app::browser {

// The largest frame either way: what a browser accepts from a native host.
inline constexpr qint64 kMaxFrame = 1024 * 1024;

// The socket's path: $XDG_RUNTIME_DIR/tessarn/browser-host.sock, or /tmp/tessarn-<uid>/... where
// the session has no runtime folder. The folder is made 0700 when missing; none when it exists
// but is not ours alone (another user could put a socket there).
std::optional<QString> socketPath();

class BrowserServer final : public QObject {
    Q_OBJECT
public:
    explicit BrowserServer(std::shared_ptr<const BrowserBackend> backend,
                           QObject* parent = nullptr);
    ~BrowserServer() override;

    // Starts listening; false (with the reason in `error`) when the folder is not safe or
    // another process serves the socket.
    bool listen(QString* error = nullptr);
    void close();
    bool isListening() const;
    QString path() const { return m_path; }

    // Sends an unasked message (database-locked, database-unlocked) to every browser.
    void broadcast(const QJsonObject& message);

    class Connection;

private:
    void accept();

    std::shared_ptr<const BrowserBackend> m_backend;
    QLocalServer* m_server = nullptr;
    QString m_path;
    std::vector<QPointer<Connection>> m_connections;
};

}  // namespace tessarn::app::browser
