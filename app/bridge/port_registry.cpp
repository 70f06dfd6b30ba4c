#include "port_registry.h"

#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "errors.h"

namespace tessarn::app {

namespace {

// Which registry owns each open port. Worker threads look ports up under the lock; a registry
// removes its ports (under the same lock) when it shuts down or goes away, so a reply either
// finds a live registry or is refused.
std::mutex g_mutex;
std::unordered_map<TessarnPort, PortRegistry*> g_owners;
std::atomic<TessarnPort> g_nextPort{1};

const TessarnRuntimeFunction kRuntimeFunctions[] = {
    {TESSARN_RUNTIME_POST_MESSAGE, reinterpret_cast<void (*)(void)>(&PortRegistry::postMessage)},
    {TESSARN_RUNTIME_POST_INTEGER, reinterpret_cast<void (*)(void)>(&PortRegistry::postInteger)},
    {nullptr, nullptr},
};
const TessarnRuntimeApi kRuntimeApi = {TESSARN_BRIDGE_ABI_MAJOR, TESSARN_BRIDGE_ABI_MINOR,
                                       kRuntimeFunctions};

// Hands `deliver` to the thread of the registry that owns `port`; false when none does.
template <typename F>
bool queueOnOwner(TessarnPort port, F deliver) {
    std::lock_guard lock(g_mutex);
    const auto it = g_owners.find(port);
    if (it == g_owners.end()) return false;
    return QMetaObject::invokeMethod(
        it->second,
        [registry = QPointer<PortRegistry>(it->second), deliver] {
            if (registry) deliver(registry.data());
        },
        Qt::QueuedConnection);
}

}  // namespace

PortRegistry::PortRegistry(QObject* parent) : QObject(parent) {}

PortRegistry::~PortRegistry() { shutdown(); }

PortRegistry::Port PortRegistry::open() {
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const TessarnPort id = g_nextPort.fetch_add(1);
    QFuture<QByteArray> future = promise->future();
    if (m_shutDown) {
        promise->setException(std::make_exception_ptr(
            StateError(QStringLiteral("the bridge has shut down; no reply can arrive"))));
        promise->finish();
        return {id, future};
    }
    m_open.insert(id, std::move(promise));
    std::lock_guard lock(g_mutex);
    g_owners.emplace(id, this);
    return {id, future};
}

void PortRegistry::release(TessarnPort port) {
    std::lock_guard lock(g_mutex);
    g_owners.erase(port);
}

void PortRegistry::complete(TessarnPort port, const QByteArray& bytes) {
    release(port);
    auto promise = m_open.take(port);
    if (!promise) return;  // closed already: a second message on a port is dropped
    promise->addResult(bytes);
    promise->finish();
}

void PortRegistry::fail(TessarnPort port, std::exception_ptr error) {
    release(port);
    auto promise = m_open.take(port);
    if (!promise) return;
    promise->setException(error);
    promise->finish();
}

void PortRegistry::shutdown() {
    m_shutDown = true;
    const auto open = std::exchange(m_open, {});
    {
        std::lock_guard lock(g_mutex);
        for (auto it = open.cbegin(); it != open.cend(); ++it) g_owners.erase(it.key());
    }
    for (const auto& promise : open) {
        promise->setException(std::make_exception_ptr(StateError(
            QStringLiteral("the application is shutting down; the core's reply can no longer "
                           "be delivered"))));
        promise->finish();
    }
}

bool PortRegistry::isShutDown() const { return m_shutDown; }

bool PortRegistry::postMessage(TessarnPort port, TessarnMessage* message) {
    if (!message) return false;
    if (message->type != TESSARN_MESSAGE_EXTERNAL_BYTES) {
        // Not a reply this side can read: fail the call rather than leave it waiting.
        const int type = message->type;
        return queueOnOwner(port, [port, type](PortRegistry* registry) {
            registry->fail(port,
                           std::make_exception_ptr(FormatError(
                               QStringLiteral("unexpected reply message type %1").arg(type))));
        });
    }
    auto& bytes = message->value.as_external_bytes;
    if (bytes.length < 0 || (bytes.length > 0 && !bytes.data)) return false;
    QByteArray copy(reinterpret_cast<const char*>(bytes.data),
                    static_cast<qsizetype>(bytes.length));
    if (!queueOnOwner(port,
                      [port, copy](PortRegistry* registry) { registry->complete(port, copy); })) {
        return false;  // the core keeps and releases its bytes
    }
    // Accepted: this side owns the bytes now, and has its own copy.
    if (bytes.finalizer) bytes.finalizer(bytes.peer);
    return true;
}

bool PortRegistry::postInteger(TessarnPort port, int64_t) {
    return queueOnOwner(port, [port](PortRegistry* registry) {
        registry->fail(
            port, std::make_exception_ptr(FormatError(QStringLiteral("unexpected integer reply"))));
    });
}

const TessarnRuntimeApi* PortRegistry::runtimeApi() { return &kRuntimeApi; }

}  // namespace tessarn::app
