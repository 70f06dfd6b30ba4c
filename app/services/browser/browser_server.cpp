/*
 * Serves the browser socket: it finds or makes a private runtime folder, refuses to start while a
 * live process already answers on the socket, then listens and admits only peers running as our
 * own uid. Each admitted socket becomes a Connection that cuts the byte stream into
 * length-prefixed JSON frames, queues them and runs up to sixteen at once through one shared
 * BrowserClient, writing each reply as soon as it is ready, so replies may leave in another order
 * than their requests. BrowserServer keeps weak pointers to its connections for broadcast and
 * close; a connection deletes itself when its socket disconnects.
 */
#include "browser_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtEndian>
#include <algorithm>
#include <deque>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>

#include "l10n/app_localizations.h"
#include "services/async.h"

namespace tessarn::app::browser {

namespace {

// The folder exists (made 0700 when it did not), belongs to us and no one else may enter it.
bool ownPrivateFolder(const QByteArray& folder) {
    // EEXIST is accepted because the checks below decide whether a folder that is already there
    // may be used; any other mkdir failure gives up.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat rather than stat: a symbolic link standing where the folder should be is seen as a
    // link, fails S_ISDIR and is refused.
    if (::lstat(folder.constData(), &st) != 0) return false;
    // The 077 mask covers every group and other bit; any one of them set, or another owner,
    // refuses the folder.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Whether a process answers on the socket already.
bool served(const QByteArray& path) {
    // A probe socket, used only to try one connect and closed straight after.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and a terminating zero; the address was zero-initialised, so a
    // shorter copy stays terminated, and a path that does not fit counts as not served.
    if (static_cast<size_t>(path.size()) >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    // connect succeeds only while some process listens; a socket file left by a process that ended
    // refuses the connection, so this returns false and listen may replace the file.
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The peer's uid as the kernel recorded it at connect time (SO_PEERCRED); any failure to read it
// counts as another user.
bool sameUser(qintptr descriptor) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
        0) {
        return false;
    }
    return size == sizeof(credentials) && credentials.uid == ::getuid();
}

// A native messaging frame: four length bytes in the machine's byte order, then the compact JSON;
// {"a":1} is 7 bytes of JSON, so its frame is 11 bytes.
QByteArray frame(const QJsonObject& message) {
    const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    QByteArray out(4, '\0');
    qToUnaligned(static_cast<quint32>(json.size()), out.data());
    return out + json;
}

}  // namespace

std::optional<QString> socketPath() {
    // Only an absolute XDG_RUNTIME_DIR is used; an empty or relative one falls back to a per-uid
    // folder, so uid 1000 gives /tmp/tessarn-1000.
    QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray folder;
    if (!runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime))) {
        folder = runtime + "/tessarn";
    } else {
        folder = "/tmp/tessarn-" + QByteArray::number(::getuid());
    }
    // In /tmp another user could have made the folder first; ownPrivateFolder refuses it then, and
    // no path is given.
    if (!ownPrivateFolder(folder)) return std::nullopt;
    return QString::fromLocal8Bit(folder + "/browser-host.sock");
}

// One browser's host: frames in, replies out. Messages are answered side by side, as KeePassXC
// answers them: one that waits for the user (a question in the window) holds up none of the quick
// ones the extension sends meanwhile and gives up on after half a second. The extension matches
// replies to requests by their nonces.
class BrowserServer::Connection final : public QObject {
public:
    Connection(QLocalSocket* socket, std::shared_ptr<const BrowserBackend> backend, QObject* parent)
        : QObject(parent),
          m_socket(socket),
          m_client(std::make_shared<BrowserClient>(std::move(backend))) {
        // Made a child of the Connection so the socket goes when the Connection is deleted.
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, &Connection::read);
        // After deleteLater runs, the server's QPointer to this Connection reads null, and accept
        // prunes it.
        connect(socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        // Bytes may have arrived before readyRead was connected; reading now picks them up.
        read();
    }

    void send(const QJsonObject& message) {
        if (m_socket->state() == QLocalSocket::ConnectedState) m_socket->write(frame(message));
    }

private:
    void read() {
        m_buffer += m_socket->readAll();
        // Takes every complete frame the buffer holds; a partial one stays until the next
        // readyRead.
        while (m_buffer.size() >= 4) {
            const quint32 length = qFromUnaligned<quint32>(m_buffer.constData());
            // A zero or oversized length ends the connection, as the stream cannot be
            // resynchronised after a bad length.
            if (length == 0 || length > kMaxFrame) return drop();
            if (m_buffer.size() < 4 + static_cast<qsizetype>(length)) break;
            const QByteArray json = m_buffer.mid(4, length);
            m_buffer.remove(0, 4 + length);
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(json, &error);
            if (error.error != QJsonParseError::NoError || !document.isObject()) return drop();
            m_queue.push_back(document.object());
        }
        if (m_buffer.size() > kMaxFrame + 4) return drop();
        next();
    }

    void next() {
        // Starts requests until kMaxRunning are in flight; each finished reply frees a slot and
        // calls next again to start the next queued one.
        while (m_running < kMaxRunning && !m_queue.empty()) {
            ++m_running;
            QJsonObject request = std::move(m_queue.front());
            m_queue.pop_front();
            // The reply can come after the Connection is gone (disconnect or close); the QPointer
            // turns the callback into nothing then.
            QPointer<Connection> self(this);
            // m_client is shared, so the BrowserClient stays alive while a request is still being
            // answered.
            toFuture(BrowserClient::handle(m_client, std::move(request)))
                .then(this, [self](const QJsonObject& reply) {
                    if (!self) return;
                    self->send(reply);
                    --self->m_running;
                    self->next();
                });
        }
    }

    // Queued requests are discarded; replies of those still running reach send, which writes
    // nothing once the socket is no longer connected.
    void drop() {
        m_queue.clear();
        m_buffer.clear();
        m_socket->abort();
    }

    QLocalSocket* m_socket;
    std::shared_ptr<BrowserClient> m_client;
    QByteArray m_buffer;
    std::deque<QJsonObject> m_queue;
    // Messages being answered at once; more wait in the queue.
    static constexpr int kMaxRunning = 16;
    int m_running = 0;
};

BrowserServer::BrowserServer(std::shared_ptr<const BrowserBackend> backend, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)) {}

BrowserServer::~BrowserServer() { close(); }

bool BrowserServer::listen(QString* error) {
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Calling listen again while listening succeeds without making a second server.
    if (isListening()) return true;
    const std::optional<QString> path = socketPath();
    if (!path)
        return fail(pick(QStringLiteral("the runtime folder for the browser socket is not private"),
                         QStringLiteral("la carpeta de ejecución del socket de navegadores no es "
                                        "privada")));
    const QByteArray native = QFile::encodeName(*path);
    // Checked before the unlink below, so the socket file of a live server is never removed.
    if (served(native))
        return fail(pick(QStringLiteral("another process serves the browser socket"),
                         QStringLiteral("otro proceso atiende el socket de navegadores")));
    ::unlink(native.constData());  // a socket left by a Tessarn that ended without closing it
    auto* server = new QLocalServer(this);
    // The socket file is made accessible to our user only; accept checks the peer's uid as well.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // On failure m_server stays null, so isListening stays false and listen may be tried again.
    if (!server->listen(*path)) {
        const QString why = server->errorString();
        delete server;
        return fail(why);
    }
    connect(server, &QLocalServer::newConnection, this, &BrowserServer::accept);
    m_server = server;
    m_path = *path;
    return true;
}

void BrowserServer::close() {
    if (!m_server) return;
    m_server->close();  // removes the socket file
    delete m_server;
    m_server = nullptr;
    // std::exchange empties the list before the deletes; an entry whose Connection already deleted
    // itself is null, and deleting null does nothing.
    for (const QPointer<Connection>& c : std::exchange(m_connections, {})) delete c.data();
}

bool BrowserServer::isListening() const { return m_server && m_server->isListening(); }

void BrowserServer::broadcast(const QJsonObject& message) {
    for (const QPointer<Connection>& c : m_connections) {
        if (c) c->send(message);
    }
}

void BrowserServer::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // A peer of another user is dropped before it becomes a Connection, so none of its frames
        // is read.
        if (!sameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Pruning here keeps the list from growing with connections that have already ended.
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), nullptr),
                            m_connections.end());
        m_connections.push_back(new Connection(socket, m_backend, this));
    }
}

}  // namespace tessarn::app::browser
