/*
 * Binds the core's entry points by name, checks that both sides were built from the same bridge
 * definition, and hands the core the UI runtime's post function and function table. Each call then
 * encodes its arguments, copies them into a buffer from the core's allocator, and dispatches them
 * with a fresh port id. When the port completes, the reply is decoded into the call's future.
 * CoreLib is a process-wide instance holding the port registry, the API object and the core's
 * shutdown callback. The API object is stored only once init has succeeded.
 */
#include "core_lib.h"

#include <dlfcn.h>
#include <string.h>

#include <QCoreApplication>
#include <cstring>
#include <limits>

#include "errors.h"

namespace tessarn::app {

// dlerror is cleared before the lookup, so a dlerror read right after a failed lookup describes
// only that lookup; RTLD_DEFAULT searches the process's global symbols.
SymbolResolver processSymbols() {
    return [](const char* name) -> void* {
        dlerror();
        return dlsym(RTLD_DEFAULT, name);
    };
}

namespace {
template <typename F>
void bindSymbol(F& slot, const SymbolResolver& library, const char* name) {
    // A null resolver counts as not finding the symbol.
    void* symbol = library ? library(name) : nullptr;
    if (!symbol) {
        const char* reason = dlerror();
        throw SymbolLookupError(QStringLiteral("%1: %2").arg(
            QString::fromLatin1(name), reason
                                           ? QString::fromLocal8Bit(reason)
                                           : QStringLiteral("not found in the running process")));
    }
    slot = reinterpret_cast<F>(symbol);
}
}  // namespace

// Entry points are bound in this order and the first one missing throws, so a wire is only
// returned with every slot bound.
CoreLibWire CoreLibWire::fromExternalLibrary(const SymbolResolver& library) {
    CoreLibWire wire;
    bindSymbol(wire.dispatch, library, "bridge_dispatch");
    bindSymbol(wire.contentHash, library, "bridge_content_hash");
    bindSymbol(wire.initRuntimeApi, library, "bridge_init_runtime_api");
    bindSymbol(wire.storePostFunction, library, "bridge_store_post_function");
    bindSymbol(wire.bytesNew, library, "bridge_bytes_new");
    bindSymbol(wire.bytesFree, library, "bridge_bytes_free");
    bindSymbol(wire.createShutdownCallback, library, "bridge_create_shutdown_callback");
    return wire;
}

template <typename T>
T decodeReply(const QByteArray& reply, const char* functionName,
              const std::function<T(WireReader&)>& decode, bool hasErrorDecoder) {
    // The first byte is the status and the rest is its payload; a reply without even a status byte
    // is a FormatError.
    WireReader reader(reply);
    if (reader.atEnd()) {
        throw FormatError(QStringLiteral("empty reply to %1").arg(QLatin1String(functionName)));
    }
    const quint8 status = reader.readU8();
    switch (status) {
        case TESSARN_REPLY_SUCCESS:
            // Even for void the decoder runs, and expectEnd rejects any bytes left after it, so a
            // success reply with trailing data fails.
            if constexpr (std::is_void_v<T>) {
                decode(reader);
                reader.expectEnd();
                return;
            } else {
                T value = decode(reader);
                reader.expectEnd();
                return value;
            }
        case TESSARN_REPLY_ERROR: {
            // Only functions declared with an error decoder may answer with status 1.
            if (!hasErrorDecoder) {
                throw StateError(QStringLiteral("%1 answered with an error, but it has no error "
                                                "decoder")
                                     .arg(QLatin1String(functionName)));
            }
            // Text and code; a newer core may send more after them, which is not read.
            const auto error = tessarn::app::decode<ErrorReplyPayload>(reader);
            throw CoreException(error.text, error.code);
        }
        case TESSARN_REPLY_FAULT: throw CoreFault(reader.readString());
        // Any other status, for example 2, is a format error naming the function.
        default:
            throw FormatError(QStringLiteral("unexpected reply status %1 from %2")
                                  .arg(status)
                                  .arg(QLatin1String(functionName)));
    }
}

CoreLibApiImpl::CoreLibApiImpl(CoreLibWire wire, PortRegistry* ports)
    : m_wire(wire), m_ports(ports) {}

template <typename T>
QFuture<T> CoreLibApiImpl::call(int32_t id, const char* name,
                                const std::function<void(WireWriter&)>& encode,
                                std::function<T(WireReader&)> decode, bool hasErrorDecoder) {
    // A null registry means there is nowhere for a reply to arrive, so the call fails at once.
    if (!m_ports) {
        return failedFuture<T>(
            std::make_exception_ptr(StateError(QStringLiteral("the bridge has shut down"))));
    }
    QByteArray args;
    try {
        WireWriter writer;
        encode(writer);
        args = writer.take();
        // The length crosses the wire as int32_t, so larger arguments are refused before any port
        // is opened.
        if (args.size() > std::numeric_limits<int32_t>::max()) {
            throw FormatError(
                QStringLiteral("the arguments of %1 are too large").arg(QLatin1String(name)));
        }
    } catch (...) {
        return failedFuture<T>(std::current_exception());
    }
    // The port is opened only after encoding succeeded, so a failed encoding never leaves a port
    // waiting.
    PortRegistry::Port port = m_ports->open();
    const auto length = static_cast<int32_t>(args.size());
    uint8_t* buffer = m_wire.bytesNew(length);
    // For zero-length arguments nothing is copied into the core's buffer.
    if (length > 0) std::memcpy(buffer, args.constData(), static_cast<size_t>(length));
    // Arguments may hold passwords: this side's copy goes as soon as the core has its own.
    explicit_bzero(args.data(), static_cast<size_t>(args.size()));
    m_wire.dispatch(id, port.id, buffer, length, length);
    // No context object: the port is always completed on the UI thread, so the decoder runs
    // there too, and it still runs when the registry fails its ports while going away.
    return port.reply.then(
        [decode = std::move(decode), name, hasErrorDecoder](const QByteArray& reply) {
            // An exception thrown by decodeReply inside the continuation becomes the failure of
            // the returned future.
            return decodeReply<T>(reply, name, decode, hasErrorDecoder);
        });
}

}  // namespace tessarn::app

// The calls, each encoding its arguments in the schema's order.
#include "bridge/core_lib_api.gen.inc"

namespace tessarn::app {

CoreLib::CoreLib() = default;

CoreLib::~CoreLib() { shutdown(); }

// The instance is heap-allocated and never deleted, so its destructor does not run at exit.
CoreLib& CoreLib::instance() {
    // Lives for the whole process; never destroyed, so no reply can reach a dead object.
    static CoreLib* lib = new CoreLib();
    return *lib;
}

// Every step is inside the try, so each init failure surfaces only through the returned future.
QFuture<void> CoreLib::init(const SymbolResolver& library) {
    try {
        // m_api is set before the start-up call runs, so a second init is refused even while the
        // first one is still starting.
        if (m_api) {
            throw StateError(QStringLiteral("the core binding must not be initialised twice"));
        }
        const CoreLibWire wire = CoreLibWire::fromExternalLibrary(library);
        const int32_t coreHash = wire.contentHash();
        if (coreHash != kContentHash) {
            throw StateError(
                QStringLiteral("content hash on the UI side (%1) differs from the core's (%2): "
                               "the UI side and the core are out of sync and must be rebuilt "
                               "together")
                    .arg(kContentHash)
                    .arg(coreHash));
        }
        // The registry survives a failed init and is reused by the next attempt. It has the
        // application as parent, and using it as the connection's context ends the shutdown hook
        // when the registry is destroyed.
        if (!m_ports) {
            m_ports = new PortRegistry(QCoreApplication::instance());
            // Without an application object there is no parent and no quit hook; shutdown must
            // then be called explicitly.
            if (auto* app = QCoreApplication::instance()) {
                QObject::connect(app, &QCoreApplication::aboutToQuit, m_ports,
                                 [this] { shutdown(); });
            }
        }
        // The API object is built here but stored only after the runtime table is accepted, so a
        // failed init leaves initialized() false.
        auto api = std::make_unique<CoreLibApiImpl>(wire, m_ports);
        wire.storePostFunction(&PortRegistry::postMessage);
        // A non-zero answer means the core refused the table; the message names the ABI version
        // this side offered.
        if (wire.initRuntimeApi(PortRegistry::runtimeApi()) != 0) {
            throw StateError(QStringLiteral("the core refused the UI runtime's function table "
                                            "(version %1.%2)")
                                 .arg(TESSARN_BRIDGE_ABI_MAJOR)
                                 .arg(TESSARN_BRIDGE_ABI_MINOR));
        }
        m_shutdownCallback = wire.createShutdownCallback();
        m_api = std::move(api);
        // The start-up function goes through the same call path as every other call, so its
        // failure also arrives through the future.
        return m_api->coreApiInitApp();
    } catch (...) {
        return failedFuture<void>(std::current_exception());
    }
}

CoreLibApi& CoreLib::api() {
    if (!m_api) {
        throw StateError(
            QStringLiteral("the core binding has not been initialised: await "
                           "CoreLib.init before calling the core"));
    }
    return *m_api;
}

// Open ports fail first. exchange clears the callback before calling it, so shutdown from both
// aboutToQuit and a destructor calls the core's callback at most once.
void CoreLib::shutdown() {
    if (m_ports) m_ports->shutdown();
    if (m_shutdownCallback) std::exchange(m_shutdownCallback, nullptr)();
}

}  // namespace tessarn::app
