/*
 * Each function forwards its arguments unchanged to the matching method of the API object held by
 * the single CoreLib instance, and returns that method's future. The forwarding goes through
 * withApi, which turns anything thrown before a future exists into a failed future. This includes
 * the not-initialised StateError from CoreLib::api, so callers only ever see errors through the
 * future. The lambdas capture the arguments by reference, which holds because withApi calls them
 * before it returns.
 */
#include "api.h"

#include "core_lib.h"

namespace tessarn::app::bridge {

namespace {
// Runs `call` on the API object; a missing binding fails the returned future.
template <typename T, typename F>
QFuture<T> withApi(F call) {
    // The try covers both the lookup of the API object and the call itself, so a synchronous throw
    // from either one never reaches the caller.
    try {
        return call(CoreLib::instance().api());
    } catch (...) {
        // current_exception keeps the thrown type, so a caller still sees a StateError or
        // FormatError as itself when it handles the failed future.
        return failedFuture<T>(std::current_exception());
    }
}
}  // namespace

QFuture<QString> addEntry(const EntryInput& input) {
    return withApi<QString>([&](CoreLibApi& api) { return api.coreApiAddEntry(input); });
}
QFuture<void> changeMasterPassword(const QString& current, const QString& newPassword) {
    return withApi<void>(
        [&](CoreLibApi& api) { return api.coreApiChangeMasterPassword(current, newPassword); });
}
QFuture<bool> clearPasskey(const QString& id) {
    return withApi<bool>([&](CoreLibApi& api) { return api.coreApiClearPasskey(id); });
}
QFuture<QByteArray> createVault(const QString& name, const QString& password) {
    return withApi<QByteArray>(
        [&](CoreLibApi& api) { return api.coreApiCreateVault(name, password); });
}
QFuture<bool> deleteEntry(const QString& id) {
    return withApi<bool>([&](CoreLibApi& api) { return api.coreApiDeleteEntry(id); });
}
QFuture<EntryDetail> entry(const QString& id) {
    return withApi<EntryDetail>([&](CoreLibApi& api) { return api.coreApiEntry(id); });
}
QFuture<ImportSummary> importExport(const QByteArray& bytes, const QString& name,
                                    const QString& password) {
    return withApi<ImportSummary>(
        [&](CoreLibApi& api) { return api.coreApiImportExport(bytes, name, password); });
}
QFuture<QList<DuplicateGroup>> listDuplicateGroups() {
    return withApi<QList<DuplicateGroup>>(
        [&](CoreLibApi& api) { return api.coreApiListDuplicateGroups(); });
}
// A missing query is passed on as none; api.h makes none the default.
QFuture<QList<EntrySummary>> listEntries(const std::optional<QString>& query) {
    return withApi<QList<EntrySummary>>(
        [&](CoreLibApi& api) { return api.coreApiListEntries(query); });
}
QFuture<void> lockVault() {
    return withApi<void>([&](CoreLibApi& api) { return api.coreApiLockVault(); });
}
QFuture<QString> mergeDuplicates(const QStringList& ids, const MergeSelection& selection) {
    return withApi<QString>(
        [&](CoreLibApi& api) { return api.coreApiMergeDuplicates(ids, selection); });
}
QFuture<ImportMergeSummary> mergeImport(const QByteArray& bytes) {
    return withApi<ImportMergeSummary>(
        [&](CoreLibApi& api) { return api.coreApiMergeImport(bytes); });
}
QFuture<ImportMergeSummary> mergeImportKdbx(const QByteArray& bytes,
                                            const std::optional<QByteArray>& keyfile,
                                            const QString& password, const QString& sourceLabel) {
    return withApi<ImportMergeSummary>([&](CoreLibApi& api) {
        return api.coreApiMergeImportKdbx(bytes, keyfile, password, sourceLabel);
    });
}
// The ancestor goes on as given, so a none here reaches the core as none rather than as empty
// bytes.
QFuture<MergeSummary> mergeWithRemote(const std::optional<QByteArray>& ancestor,
                                      const QByteArray& remote) {
    return withApi<MergeSummary>(
        [&](CoreLibApi& api) { return api.coreApiMergeWithRemote(ancestor, remote); });
}
QFuture<SessionState> openVault(const QByteArray& bytes, const QString& name,
                                const QString& password) {
    return withApi<SessionState>(
        [&](CoreLibApi& api) { return api.coreApiOpenVault(bytes, name, password); });
}
QFuture<OtpStatus> otpCode(const QString& id) {
    return withApi<OtpStatus>([&](CoreLibApi& api) { return api.coreApiOtpCode(id); });
}
QFuture<QByteArray> saveVault() {
    return withApi<QByteArray>([&](CoreLibApi& api) { return api.coreApiSaveVault(); });
}
QFuture<SessionState> state() {
    return withApi<SessionState>([&](CoreLibApi& api) { return api.coreApiState(); });
}
QFuture<void> updateEntry(const QString& id, const EntryInput& input) {
    return withApi<void>([&](CoreLibApi& api) { return api.coreApiUpdateEntry(id, input); });
}
// The password only reaches the core through the call; nothing is kept on this side.
QFuture<void> addEarlierPassword(const QString& password) {
    return withApi<void>([&](CoreLibApi& api) { return api.coreApiAddEarlierPassword(password); });
}

}  // namespace tessarn::app::bridge
