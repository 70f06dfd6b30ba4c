#pragma once
// Importers: turn another tool's export (CSV, Bitwarden JSON, KeePass 2 XML) into a brand-new vault
// plus a report of what happened. Nothing here touches an open vault.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessarn/core/error.h"
#include "tessarn/core/model.h"

namespace tessarn::core::imports {

enum class ImportFormat : std::uint8_t { BitwardenJson = 0, Csv = 1, KeePassXml = 2 };

// What one import did. Counters start at 0; each importer sets `format` to its tag.
struct ImportReport {
    std::string format;  // "csv", "bitwarden" or "keepass_xml"
    // (label, message): the entry's title, or "(skipped row)" / "(malformed row)" for CSV rows.
    std::vector<std::pair<std::string, std::string>> issues;
    // (item name, message) for Bitwarden passkeys that were not imported.
    std::vector<std::pair<std::string, std::string>> passkey_issues;
    std::uint64_t folders = 0;
    std::uint64_t entries = 0;
    std::uint64_t with_password = 0;
    std::uint64_t with_otp = 0;
    std::uint64_t unparsed_otp = 0;
    std::uint64_t with_passkey = 0;
    std::uint64_t unimported_passkeys = 0;

    bool operator==(const ImportReport&) const = default;
};

// The imported vault and its report: separate values, the caller may drop the report.
struct Imported {
    Vault vault;
    ImportReport report;
};

// Group trees read from a file are cut at this depth (deeper levels are folded into the group at
// this depth, and an issue is recorded) so that later recursive walks of the vault stay bounded.
inline constexpr std::size_t kMaxGroupDepth = 64;

// Which export the bytes hold; none for anything else, KDBX files included. Never fails.
std::optional<ImportFormat> detect_format(std::string_view bytes);

// Detects the format and runs its importer. Unrecognised input: UnknownImportFormat.
Result<Imported> import_auto(std::string_view bytes, const std::string& vault_name);
// Runs the given format's importer without detection (non-UTF-8 input: UnknownImportFormat).
Result<Imported> import_with_format(std::string_view bytes, const std::string& vault_name,
                                    ImportFormat format);

// The importers take UTF-8 text. Failures: ImportParse (CSV, KeePass XML), Json or ImportParse for
// an encrypted export (Bitwarden).
Result<Imported> import_csv(std::string_view text, const std::string& vault_name);
Result<Imported> import_bitwarden_json(std::string_view text, const std::string& vault_name);
Result<Imported> import_keepass_xml(std::string_view text, const std::string& vault_name);

}  // namespace tessarn::core::imports
