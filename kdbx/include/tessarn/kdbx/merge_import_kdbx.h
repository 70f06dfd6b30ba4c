#pragma once
// Merging a second KDBX file into the open vault as an import.
#include <cstdint>
#include <span>
#include <string>

#include "tessarn/core/import_merge.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx {

// Opens the file with the key and adds its new entries to `vault` (see merge_import_into). When
// the file cannot be opened, returns the storage error and leaves `vault` unchanged.
Result<core::ImportMergeReport> merge_import_kdbx(core::Vault& vault,
                                                  std::span<const std::uint8_t> file,
                                                  const UnlockKey& key,
                                                  const std::string& source_label, core::Time now);

}  // namespace tessarn::kdbx
