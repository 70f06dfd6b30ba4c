#pragma once
// The parts of a vault merge beyond the entries' contents: the group tree (group changes, entry
// and group moves, group additions and deletions), the vault's own settings, and history limits.
#include <vector>

#include "tessarn/core/model.h"

namespace tessarn::merge::detail {

// Takes into `result` (which starts as the local tree with the entries already merged) what
// one side changed in the tree since `base`. Ids of entries moved to the remote side's group
// are appended to `moved`.
void merge_tree(const core::Vault& base, const core::Vault& local, const core::Vault& remote,
                core::Vault& result, core::Time now, std::vector<core::EntryId>& moved);

// Merges the vault's settings item by item against `base` into `result` (a copy of the local
// vault's). Custom icons that the result's tree uses are always kept.
void merge_meta(const core::Vault& base, const core::Vault& local, const core::Vault& remote,
                core::Vault& result);

// Takes the other side's key-derivation settings and cipher, each where only that side changed
// them since `base`; changed on both, ours.
void merge_kdbx_config(const core::Vault& base, const core::Vault& local, const core::Vault& remote,
                       core::Vault& result);

// Trims an entry's history (oldest first) to the vault's limits: HistoryMaxItems (20 when the
// vault sets none) and HistoryMaxSize, the newest versions kept.
void apply_history_limits(const core::VaultMeta& meta, core::Entry& entry);

}  // namespace tessarn::merge::detail
