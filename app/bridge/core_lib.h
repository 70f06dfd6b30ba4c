// Binding of the core that runs in this process: entry-point lookup, content-hash check, reply
// ports, and one asynchronous call per bridge function.
#pragma once

#include <QFuture>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "futures.h"
#include "port_registry.h"
#include "records.h"
#include "tessarn/bridge_abi.h"

namespace tessarn::app {

// Finds an entry point by name; the application looks in the running process.
using SymbolResolver = std::function<void*(const char* name)>;
SymbolResolver processSymbols();

// The core's exported entry points, bound from a resolver.
struct CoreLibWire {
    decltype(&bridge_dispatch) dispatch = nullptr;
    decltype(&bridge_content_hash) contentHash = nullptr;
    decltype(&bridge_init_runtime_api) initRuntimeApi = nullptr;
    decltype(&bridge_store_post_function) storePostFunction = nullptr;
    decltype(&bridge_bytes_new) bytesNew = nullptr;
    decltype(&bridge_bytes_free) bytesFree = nullptr;
    decltype(&bridge_create_shutdown_callback) createShutdownCallback = nullptr;

    // Raises SymbolLookupError naming the first entry point that is missing.
    static CoreLibWire fromExternalLibrary(const SymbolResolver& library);
};

}  // namespace tessarn::app

// CoreLibApi and CoreLibApiImpl: one method per bridge function, generated from the schema.
#include "bridge/core_lib_api.gen.h"

namespace tessarn::app {

// Decodes one reply: status 0 with `decode`, 1 as CoreException (or the missing-decoder error),
// 3 as CoreFault.
template <typename T>
T decodeReply(const QByteArray& reply, const char* functionName,
              const std::function<T(WireReader&)>& decode, bool hasErrorDecoder);

class CoreLib {
public:
    CoreLib();
    ~CoreLib();
    static CoreLib& instance();

    // The content hash of the bridge definition this side was built from.
    static constexpr int32_t kContentHash = TESSARN_BRIDGE_CONTENT_HASH;

    // Binds the core in `library` (the running process by default), checks the content hash,
    // hands over the runtime table and post function, then runs the core's start-up function.
    QFuture<void> init(const SymbolResolver& library = processSymbols());
    bool initialized() const { return m_api != nullptr; }
    // The API object; raises the not-initialised state error before init has stored it.
    CoreLibApi& api();
    PortRegistry* ports() const { return m_ports; }
    // Fails every open call and tells the core to stop posting (at application exit).
    void shutdown();

private:
    PortRegistry* m_ports = nullptr;
    std::unique_ptr<CoreLibApiImpl> m_api;
    TessarnShutdownCallback m_shutdownCallback = nullptr;
};

}  // namespace tessarn::app
