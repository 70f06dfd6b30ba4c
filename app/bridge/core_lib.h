// Binding of the core that runs in this process: entry-point lookup, content-hash check, reply
// ports, and one asynchronous call per bridge function.
#pragma once

#include <QFuture>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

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

// One method per bridge function used by the UI side (arguments in the named order).
class CoreLibApi {
public:
    virtual ~CoreLibApi() = default;
    virtual QFuture<QString> coreApiAddEntry(const EntryInput& input) = 0;
    virtual QFuture<void> coreApiChangeMasterPassword(const QString& current,
                                                      const QString& newPassword) = 0;
    virtual QFuture<bool> coreApiClearPasskey(const QString& id) = 0;
    virtual QFuture<QByteArray> coreApiCreateVault(const QString& name,
                                                   const QString& password) = 0;
    virtual QFuture<bool> coreApiDeleteEntry(const QString& id) = 0;
    virtual QFuture<EntryDetail> coreApiEntry(const QString& id) = 0;
    virtual QFuture<ImportSummary> coreApiImportExport(const QByteArray& bytes, const QString& name,
                                                       const QString& password) = 0;
    virtual QFuture<void> coreApiInitApp() = 0;
    virtual QFuture<QList<DuplicateGroup>> coreApiListDuplicateGroups() = 0;
    virtual QFuture<QList<EntrySummary>> coreApiListEntries(
        const std::optional<QString>& query) = 0;
    virtual QFuture<void> coreApiLockVault() = 0;
    virtual QFuture<QString> coreApiMergeDuplicates(const QStringList& ids,
                                                    const MergeSelection& selection) = 0;
    virtual QFuture<ImportMergeSummary> coreApiMergeImport(const QByteArray& bytes) = 0;
    virtual QFuture<ImportMergeSummary> coreApiMergeImportKdbx(
        const QByteArray& bytes, const std::optional<QByteArray>& keyfile, const QString& password,
        const QString& sourceLabel) = 0;
    virtual QFuture<MergeSummary> coreApiMergeWithRemote(const std::optional<QByteArray>& ancestor,
                                                         const QByteArray& remote) = 0;
    virtual QFuture<SessionState> coreApiOpenVault(const QByteArray& bytes, const QString& name,
                                                   const QString& password) = 0;
    virtual QFuture<OtpStatus> coreApiOtpCode(const QString& id) = 0;
    virtual QFuture<QByteArray> coreApiSaveVault() = 0;
    virtual QFuture<SessionState> coreApiState() = 0;
    virtual QFuture<void> coreApiUpdateEntry(const QString& id, const EntryInput& input) = 0;
    virtual QFuture<void> coreApiAddEarlierPassword(const QString& password) = 0;
};

class CoreLibApiImpl final : public CoreLibApi {
public:
    CoreLibApiImpl(CoreLibWire wire, PortRegistry* ports);

    QFuture<QString> coreApiAddEntry(const EntryInput& input) override;
    QFuture<void> coreApiChangeMasterPassword(const QString& current,
                                              const QString& newPassword) override;
    QFuture<bool> coreApiClearPasskey(const QString& id) override;
    QFuture<QByteArray> coreApiCreateVault(const QString& name, const QString& password) override;
    QFuture<bool> coreApiDeleteEntry(const QString& id) override;
    QFuture<EntryDetail> coreApiEntry(const QString& id) override;
    QFuture<ImportSummary> coreApiImportExport(const QByteArray& bytes, const QString& name,
                                               const QString& password) override;
    QFuture<void> coreApiInitApp() override;
    QFuture<QList<DuplicateGroup>> coreApiListDuplicateGroups() override;
    QFuture<QList<EntrySummary>> coreApiListEntries(const std::optional<QString>& query) override;
    QFuture<void> coreApiLockVault() override;
    QFuture<QString> coreApiMergeDuplicates(const QStringList& ids,
                                            const MergeSelection& selection) override;
    QFuture<ImportMergeSummary> coreApiMergeImport(const QByteArray& bytes) override;
    QFuture<ImportMergeSummary> coreApiMergeImportKdbx(const QByteArray& bytes,
                                                       const std::optional<QByteArray>& keyfile,
                                                       const QString& password,
                                                       const QString& sourceLabel) override;
    QFuture<MergeSummary> coreApiMergeWithRemote(const std::optional<QByteArray>& ancestor,
                                                 const QByteArray& remote) override;
    QFuture<SessionState> coreApiOpenVault(const QByteArray& bytes, const QString& name,
                                           const QString& password) override;
    QFuture<OtpStatus> coreApiOtpCode(const QString& id) override;
    QFuture<QByteArray> coreApiSaveVault() override;
    QFuture<SessionState> coreApiState() override;
    QFuture<void> coreApiUpdateEntry(const QString& id, const EntryInput& input) override;
    QFuture<void> coreApiAddEarlierPassword(const QString& password) override;

    // Encodes the arguments, dispatches function `id` and decodes its single reply. Without an
    // error decoder a status-1 reply fails the call with a state error.
    template <typename T>
    QFuture<T> call(int32_t id, const char* name, const std::function<void(WireWriter&)>& encode,
                    std::function<T(WireReader&)> decode, bool hasErrorDecoder);

private:
    CoreLibWire m_wire;
    QPointer<PortRegistry> m_ports;
};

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

// A future that has already failed with `error`.
template <typename T>
QFuture<T> failedFuture(std::exception_ptr error) {
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.setException(error);
    promise.finish();
    return future;
}

}  // namespace tessarn::app
