/*
 * Decrypts a KDBX file with the given key into a vault, then merges that vault into the caller's
 * vault under source_label. If the file cannot be opened, its error is returned and no merge is
 * attempted.
 */
#include "tessarn/kdbx/merge_import_kdbx.h"

namespace tessarn::kdbx {

Result<core::ImportMergeReport> merge_import_kdbx(core::Vault& vault,
                                                  std::span<const std::uint8_t> file,
                                                  const UnlockKey& key,
                                                  const std::string& source_label, core::Time now) {
    auto opened = open_bytes(file, key, now);
    if (!opened) return tl::unexpected(opened.error());
    return core::merge_import_into(vault, *opened, source_label, now);
}

}  // namespace tessarn::kdbx
