// Bitwarden JSON importer: any bytes that pass as UTF-8 must import or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessarn/core/imports/imports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = tessarn::core::imports::import_with_format(
        text, "fuzz", tessarn::core::imports::ImportFormat::BitwardenJson);
    if (result) {
        const auto& r = result->report;
        // The report's entry count must equal the number of entries the imported vault holds; any
        // mismatch traps, so the fuzzer records the input.
        if (r.entries != result->vault.all_entries().size()) __builtin_trap();
        // The two passkey counts together may never exceed that entry count.
        if (r.with_passkey + r.unimported_passkeys > r.entries) __builtin_trap();
        // Each unimported passkey needs exactly one recorded issue.
        if (r.passkey_issues.size() != r.unimported_passkeys) __builtin_trap();
    }
    return 0;
}
