#include "port_registry.h"

#include <QMetaObject>
#include <QPointer>
#include <mutex>

#include "errors.h"

namespace tessarn::app {

namespace {

// The registry that takes replies. Worker threads read it under the lock; the UI thread clears
// it before the registry goes away.
std::mutex g_mutex;
PortRegistry* g_registry = nullptr;
bool g_shutDown = false;

const TessarnRuntimeFunction kRuntimeFunctions[] = {
    {TESSARN_RUNTIME_POST_MESSAGE, reinterpret_cast<void (*)(void)>(&PortRegistry::postMessage)},
    {TESSARN_RUNTIME_POST_INTEGER, reinterpret_cast<void (*)(void)>(&PortRegistry::postInteger)},
    {nullptr, nullptr},
};
const TessarnRuntimeApi kRuntimeApi = {TESSARN_BRIDGE_ABI_MAJOR, TESSARN_BRIDGE_ABI_MINOR,
                                       kRuntimeFunctions};

// Hands `deliver` to the registry's thread; false when no registry takes replies.
template <typename F>
bool queueOnRegistry(F deliver) {
    std::lock_guard lock(g_mutex);
    if (!g_registry || g_shutDown) return false;
    return QMetaObject::invokeMethod(
        g_registry,
        [registry = QPointer<PortRegistry>(g_registry), deliver] {
            if (registry) deliver(registry.data());
        },
        Qt::QueuedConnection);
}

}  // namespace

PortRegistry::PortRegistry(QObject* parent) : QObject(parent) {
    std::lock_guard lock(g_mutex);
    g_registry = this;
    g_shutDown = false;
}

PortRegistry::~PortRegistry() {
    shutdown();
    std::lock_guard lock(g_mutex);
    if (g_registry == this) g_registry = nullptr;
}

PortRegistry::Port PortRegistry::open() {
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    const TessarnPort id = m_next++;
    QFuture<QByteArray> future = promise->future();
    if (isShutDown()) {
        promise->setException(std::make_exception_ptr(
            StateError(QStringLiteral("the bridge has shut down; no reply can arrive"))));
        promise->finish();
        return {id, future};
    }
    m_open.insert(id, std::move(promise));
    return {id, future};
}

void PortRegistry::complete(TessarnPort port, const QByteArray& bytes) {
    auto promise = m_open.take(port);
    if (!promise) return;  // closed already: a second message on a port is dropped
    promise->addResult(bytes);
    promise->finish();
}

void PortRegistry::fail(TessarnPort port, std::exception_ptr error) {
    auto promise = m_open.take(port);
    if (!promise) return;
    promise->setException(error);
    promise->finish();
}

void PortRegistry::shutdown() {
    {
        std::lock_guard lock(g_mutex);
        if (g_registry == this) g_shutDown = true;
    }
    const auto open = std::exchange(m_open, {});
    for (const auto& promise : open) {
        promise->setException(std::make_exception_ptr(StateError(
            QStringLiteral("the application is shutting down; the core's reply can no longer "
                           "be delivered"))));
        promise->finish();
    }
}

bool PortRegistry::isShutDown() const {
    std::lock_guard lock(g_mutex);
    return g_registry != this || g_shutDown;
}

bool PortRegistry::postMessage(TessarnPort port, TessarnMessage* message) {
    if (!message) return false;
    if (message->type != TESSARN_MESSAGE_EXTERNAL_BYTES) {
        // Not a reply this side can read: fail the call rather than leave it waiting.
        const int type = message->type;
        return queueOnRegistry([port, type](PortRegistry* registry) {
            registry->fail(port,
                           std::make_exception_ptr(FormatError(
                               QStringLiteral("unexpected reply message type %1").arg(type))));
        });
    }
    auto& bytes = message->value.as_external_bytes;
    if (bytes.length < 0 || (bytes.length > 0 && !bytes.data)) return false;
    QByteArray copy(reinterpret_cast<const char*>(bytes.data),
                    static_cast<qsizetype>(bytes.length));
    if (!queueOnRegistry(
            [port, copy](PortRegistry* registry) { registry->complete(port, copy); })) {
        return false;  // the core keeps and releases its bytes
    }
    // Accepted: this side owns the bytes now, and has its own copy.
    if (bytes.finalizer) bytes.finalizer(bytes.peer);
    return true;
}

bool PortRegistry::postInteger(TessarnPort port, int64_t) {
    return queueOnRegistry([port](PortRegistry* registry) {
        registry->fail(
            port, std::make_exception_ptr(FormatError(QStringLiteral("unexpected integer reply"))));
    });
}

const TessarnRuntimeApi* PortRegistry::runtimeApi() { return &kRuntimeApi; }

}  // namespace tessarn::app
