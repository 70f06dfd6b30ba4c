// Import and duplicate functions.
#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/core/imports/imports.h"

namespace tessarn::bridge {
namespace {
std::uint32_t count(std::uint64_t n) { return static_cast<std::uint32_t>(n); }
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

Result<ImportSummary> import_export(const Bytes& bytes, const std::string& name,
                                    const std::string& password) {
    auto imported = core::imports::import_auto(as_text(bytes), name);
    if (!imported) return error(imported.error().message());
    const core::imports::ImportReport& report = imported->report;
    ImportSummary out{report.format,          count(report.folders),
                      count(report.entries),  count(report.with_password),
                      count(report.with_otp), count(report.with_passkey)};
    auto fresh = std::make_unique<UnlockedVault>(std::move(imported->vault), password, name);
    std::unique_ptr<UnlockedVault> previous;
    {
        auto guard = vault_session().lock();
        previous = std::exchange(guard.slot(), std::move(fresh));
    }
    return out;
}

Result<ImportMergeSummary> merge_import(const Bytes&) {
    auto guard = vault_session().lock();
    if (guard.open() == nullptr) return error(kVaultLocked);
    return error("import merge is not available in this build");
}

Result<ImportMergeSummary> merge_import_kdbx(const Bytes&, const std::string&,
                                             const std::optional<Bytes>&, const std::string&) {
    auto guard = vault_session().lock();
    if (guard.open() == nullptr) return error(kVaultLocked);
    return error("KDBX import is not available in this build");
}

Result<std::vector<DuplicateGroup>> list_duplicate_groups() {
    auto guard = vault_session().lock();
    if (guard.open() == nullptr) return error(kVaultLocked);
    return error("duplicate search is not available in this build");
}

Result<std::string> merge_duplicates(const std::vector<std::string>&, const MergeSelection&) {
    auto guard = vault_session().lock();
    if (guard.open() == nullptr) return error(kVaultLocked);
    return error("duplicate merge is not available in this build");
}

}  // namespace tessarn::bridge
