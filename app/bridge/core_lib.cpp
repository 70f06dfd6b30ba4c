#include "core_lib.h"

#include <dlfcn.h>
#include <string.h>

#include <QCoreApplication>
#include <cstring>
#include <limits>

#include "errors.h"

namespace tessarn::app {

SymbolResolver processSymbols() {
    return [](const char* name) -> void* {
        dlerror();
        return dlsym(RTLD_DEFAULT, name);
    };
}

namespace {
template <typename F>
void bindSymbol(F& slot, const SymbolResolver& library, const char* name) {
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

// A reply to a function without result carries nothing.
void decodeNothing(WireReader&) {}
}  // namespace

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
    WireReader reader(reply);
    if (reader.atEnd()) {
        throw FormatError(QStringLiteral("empty reply to %1").arg(QLatin1String(functionName)));
    }
    const quint8 status = reader.readU8();
    switch (status) {
        case TESSARN_REPLY_SUCCESS:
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
            if (!hasErrorDecoder) {
                throw StateError(QStringLiteral("%1 answered with an error, but it has no error "
                                                "decoder")
                                     .arg(QLatin1String(functionName)));
            }
            throw CoreException(reader.readString());
        }
        case TESSARN_REPLY_FAULT: throw CoreFault(reader.readString());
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
    if (!m_ports) {
        return failedFuture<T>(
            std::make_exception_ptr(StateError(QStringLiteral("the bridge has shut down"))));
    }
    QByteArray args;
    try {
        WireWriter writer;
        encode(writer);
        args = writer.take();
        if (args.size() > std::numeric_limits<int32_t>::max()) {
            throw FormatError(
                QStringLiteral("the arguments of %1 are too large").arg(QLatin1String(name)));
        }
    } catch (...) {
        return failedFuture<T>(std::current_exception());
    }
    PortRegistry::Port port = m_ports->open();
    const auto length = static_cast<int32_t>(args.size());
    uint8_t* buffer = m_wire.bytesNew(length);
    if (length > 0) std::memcpy(buffer, args.constData(), static_cast<size_t>(length));
    // Arguments may hold passwords: this side's copy goes as soon as the core has its own.
    explicit_bzero(args.data(), static_cast<size_t>(args.size()));
    m_wire.dispatch(id, port.id, buffer, length, length);
    // No context object: the port is always completed on the UI thread, so the decoder runs
    // there too, and it still runs when the registry fails its ports while going away.
    return port.reply.then(
        [decode = std::move(decode), name, hasErrorDecoder](const QByteArray& reply) {
            return decodeReply<T>(reply, name, decode, hasErrorDecoder);
        });
}

QFuture<QString> CoreLibApiImpl::coreApiAddEntry(const EntryInput& input) {
    return call<QString>(
        TESSARN_BRIDGE_FN_ADD_ENTRY, "add_entry", [&](WireWriter& w) { encode(w, input); },
        [](WireReader& r) { return r.readString(); }, true);
}

QFuture<void> CoreLibApiImpl::coreApiChangeMasterPassword(const QString& current,
                                                          const QString& newPassword) {
    return call<void>(
        TESSARN_BRIDGE_FN_CHANGE_MASTER_PASSWORD, "change_master_password",
        [&](WireWriter& w) {
            w.writeString(current);
            w.writeString(newPassword);
        },
        decodeNothing, true);
}

QFuture<bool> CoreLibApiImpl::coreApiClearPasskey(const QString& id) {
    return call<bool>(
        TESSARN_BRIDGE_FN_CLEAR_PASSKEY, "clear_passkey", [&](WireWriter& w) { w.writeString(id); },
        [](WireReader& r) { return r.readBool(); }, true);
}

QFuture<QByteArray> CoreLibApiImpl::coreApiCreateVault(const QString& name,
                                                       const QString& password) {
    return call<QByteArray>(
        TESSARN_BRIDGE_FN_CREATE_VAULT, "create_vault",
        [&](WireWriter& w) {
            w.writeString(name);
            w.writeString(password);
        },
        [](WireReader& r) { return r.readBytes(); }, true);
}

QFuture<bool> CoreLibApiImpl::coreApiDeleteEntry(const QString& id) {
    return call<bool>(
        TESSARN_BRIDGE_FN_DELETE_ENTRY, "delete_entry", [&](WireWriter& w) { w.writeString(id); },
        [](WireReader& r) { return r.readBool(); }, true);
}

QFuture<EntryDetail> CoreLibApiImpl::coreApiEntry(const QString& id) {
    return call<EntryDetail>(
        TESSARN_BRIDGE_FN_ENTRY, "entry", [&](WireWriter& w) { w.writeString(id); },
        decode<EntryDetail>, true);
}

QFuture<ImportSummary> CoreLibApiImpl::coreApiImportExport(const QByteArray& bytes,
                                                           const QString& name,
                                                           const QString& password) {
    return call<ImportSummary>(
        TESSARN_BRIDGE_FN_IMPORT_EXPORT, "import_export",
        [&](WireWriter& w) {
            w.writeBytes(bytes);
            w.writeString(name);
            w.writeString(password);
        },
        decode<ImportSummary>, true);
}

QFuture<void> CoreLibApiImpl::coreApiInitApp() {
    return call<void>(
        TESSARN_BRIDGE_FN_INIT_APP, "init_app", [](WireWriter&) {}, decodeNothing, false);
}

QFuture<QList<DuplicateGroup>> CoreLibApiImpl::coreApiListDuplicateGroups() {
    return call<QList<DuplicateGroup>>(
        TESSARN_BRIDGE_FN_LIST_DUPLICATE_GROUPS, "list_duplicate_groups", [](WireWriter&) {},
        decodeList<DuplicateGroup>, true);
}

QFuture<QList<EntrySummary>> CoreLibApiImpl::coreApiListEntries(
    const std::optional<QString>& query) {
    return call<QList<EntrySummary>>(
        TESSARN_BRIDGE_FN_LIST_ENTRIES, "list_entries",
        [&](WireWriter& w) { w.writeOptionalString(query); }, decodeList<EntrySummary>, true);
}

QFuture<void> CoreLibApiImpl::coreApiLockVault() {
    return call<void>(
        TESSARN_BRIDGE_FN_LOCK_VAULT, "lock_vault", [](WireWriter&) {}, decodeNothing, false);
}

QFuture<QString> CoreLibApiImpl::coreApiMergeDuplicates(const QStringList& ids,
                                                        const MergeSelection& selection) {
    return call<QString>(
        TESSARN_BRIDGE_FN_MERGE_DUPLICATES, "merge_duplicates",
        [&](WireWriter& w) {
            w.writeStringList(ids);
            encode(w, selection);
        },
        [](WireReader& r) { return r.readString(); }, true);
}

QFuture<ImportMergeSummary> CoreLibApiImpl::coreApiMergeImport(const QByteArray& bytes) {
    return call<ImportMergeSummary>(
        TESSARN_BRIDGE_FN_MERGE_IMPORT, "merge_import", [&](WireWriter& w) { w.writeBytes(bytes); },
        decode<ImportMergeSummary>, true);
}

QFuture<ImportMergeSummary> CoreLibApiImpl::coreApiMergeImportKdbx(
    const QByteArray& bytes, const std::optional<QByteArray>& keyfile, const QString& password,
    const QString& sourceLabel) {
    // Wire order: bytes, password, keyfile, source label.
    return call<ImportMergeSummary>(
        TESSARN_BRIDGE_FN_MERGE_IMPORT_KDBX, "merge_import_kdbx",
        [&](WireWriter& w) {
            w.writeBytes(bytes);
            w.writeString(password);
            w.writeOptionalBytes(keyfile);
            w.writeString(sourceLabel);
        },
        decode<ImportMergeSummary>, true);
}

QFuture<MergeSummary> CoreLibApiImpl::coreApiMergeWithRemote(
    const std::optional<QByteArray>& ancestor, const QByteArray& remote) {
    // Wire order: remote, then the optional ancestor.
    return call<MergeSummary>(
        TESSARN_BRIDGE_FN_MERGE_WITH_REMOTE, "merge_with_remote",
        [&](WireWriter& w) {
            w.writeBytes(remote);
            w.writeOptionalBytes(ancestor);
        },
        decode<MergeSummary>, true);
}

QFuture<SessionState> CoreLibApiImpl::coreApiOpenVault(const QByteArray& bytes, const QString& name,
                                                       const QString& password) {
    // Wire order: bytes, password, name.
    return call<SessionState>(
        TESSARN_BRIDGE_FN_OPEN_VAULT, "open_vault",
        [&](WireWriter& w) {
            w.writeBytes(bytes);
            w.writeString(password);
            w.writeString(name);
        },
        decode<SessionState>, true);
}

QFuture<OtpStatus> CoreLibApiImpl::coreApiOtpCode(const QString& id) {
    return call<OtpStatus>(
        TESSARN_BRIDGE_FN_OTP_CODE, "otp_code", [&](WireWriter& w) { w.writeString(id); },
        decode<OtpStatus>, true);
}

QFuture<QByteArray> CoreLibApiImpl::coreApiSaveVault() {
    return call<QByteArray>(
        TESSARN_BRIDGE_FN_SAVE_VAULT, "save_vault", [](WireWriter&) {},
        [](WireReader& r) { return r.readBytes(); }, true);
}

QFuture<SessionState> CoreLibApiImpl::coreApiState() {
    return call<SessionState>(
        TESSARN_BRIDGE_FN_STATE, "state", [](WireWriter&) {}, decode<SessionState>, false);
}

QFuture<void> CoreLibApiImpl::coreApiUpdateEntry(const QString& id, const EntryInput& input) {
    return call<void>(
        TESSARN_BRIDGE_FN_UPDATE_ENTRY, "update_entry",
        [&](WireWriter& w) {
            w.writeString(id);
            encode(w, input);
        },
        decodeNothing, true);
}

QFuture<void> CoreLibApiImpl::coreApiAddEarlierPassword(const QString& password) {
    return call<void>(
        TESSARN_BRIDGE_FN_ADD_EARLIER_PASSWORD, "add_earlier_password",
        [&](WireWriter& w) { w.writeString(password); }, decodeNothing, true);
}

CoreLib::CoreLib() = default;

CoreLib::~CoreLib() { shutdown(); }

CoreLib& CoreLib::instance() {
    // Lives for the whole process; never destroyed, so no reply can reach a dead object.
    static CoreLib* lib = new CoreLib();
    return *lib;
}

QFuture<void> CoreLib::init(const SymbolResolver& library) {
    try {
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
        if (!m_ports) {
            m_ports = new PortRegistry(QCoreApplication::instance());
            if (auto* app = QCoreApplication::instance()) {
                QObject::connect(app, &QCoreApplication::aboutToQuit, m_ports,
                                 [this] { shutdown(); });
            }
        }
        auto api = std::make_unique<CoreLibApiImpl>(wire, m_ports);
        wire.storePostFunction(&PortRegistry::postMessage);
        if (wire.initRuntimeApi(PortRegistry::runtimeApi()) != 0) {
            throw StateError(QStringLiteral("the core refused the UI runtime's function table "
                                            "(version %1.%2)")
                                 .arg(TESSARN_BRIDGE_ABI_MAJOR)
                                 .arg(TESSARN_BRIDGE_ABI_MINOR));
        }
        m_shutdownCallback = wire.createShutdownCallback();
        m_api = std::move(api);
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

void CoreLib::shutdown() {
    if (m_ports) m_ports->shutdown();
    if (m_shutdownCallback) std::exchange(m_shutdownCallback, nullptr)();
}

}  // namespace tessarn::app
