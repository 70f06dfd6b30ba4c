// merge_with_remote: three-way merge of the open vault with another copy of it.
#include <unordered_set>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/ffi.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/merge/merge.h"

namespace tessarn::bridge {
namespace {

// Opens a copy with the session password, then with each earlier one: after a re-key the
// synced copies stay under an earlier password until a push has rewritten them.
kdbx::Result<core::Vault> open_copy(const Bytes& bytes, const UnlockedVault& open) {
    auto opened = kdbx::open_bytes(bytes, kdbx::UnlockKey::from_password(open.password));
    for (const std::string& earlier : open.earlier_passwords) {
        if (opened || opened.error().kind() != kdbx::KdbxError::Kind::IncorrectKey) break;
        auto retry = kdbx::open_bytes(bytes, kdbx::UnlockKey::from_password(earlier));
        if (retry) return retry;
    }
    return opened;
}

// Without a known ancestor nothing says which side changed an entry, so the entries are merged
// without a base (the newer edit wins) rather than treating the remote as unchanged. The counts
// then follow the remote-as-ancestor reading: entries on both sides are not "added", and remote
// entries the result dropped are "deleted".
merge::MergeResult merge_without_base(const core::Vault& local, const core::Vault& remote,
                                      core::Time now) {
    core::Vault empty;
    empty.meta = remote.meta;
    empty.kdbx_config = remote.kdbx_config;
    empty.root.id = remote.root.id;
    empty.root.name = remote.root.name;
    merge::MergeResult result = merge::three_way_merge(empty, local, remote, now);

    std::unordered_set<core::EntryId> local_ids, remote_ids;
    for (const core::Entry* e : local.all_entries()) local_ids.insert(e->id);
    for (const core::Entry* e : remote.all_entries()) remote_ids.insert(e->id);
    std::erase_if(result.report.added, [&](const core::EntryId& id) {
        return local_ids.contains(id) && remote_ids.contains(id);
    });
    std::unordered_set<core::EntryId> merged_ids;
    for (const core::Entry* e : result.vault.all_entries()) merged_ids.insert(e->id);
    std::vector<core::EntryId> gone;
    for (const core::EntryId& id : remote_ids) {
        if (!merged_ids.contains(id)) gone.push_back(id);
    }
    std::sort(gone.begin(), gone.end());
    result.report.deleted = std::move(gone);
    return result;
}

std::uint32_t count(std::size_t n) { return static_cast<std::uint32_t>(n); }

// A synchronised copy that opens with none of the known passwords gets a code of its own: the
// password the user typed to unlock is not the one at fault.
Unexpected<Error> copy_error(const kdbx::KdbxError& e, const char* which, ErrorCode wrong_key) {
    const ErrorCode code = e.kind() == kdbx::KdbxError::Kind::IncorrectKey ? wrong_key : code_of(e);
    return error(code, which + e.message());
}

}  // namespace

Result<MergeSummary> merge_with_remote(const Bytes& remote, const std::optional<Bytes>& ancestor) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();

    auto remote_vault = open_copy(remote, *open);
    if (!remote_vault) {
        return copy_error(remote_vault.error(), "remote vault: ", ErrorCode::RemoteIncorrectKey);
    }

    const core::Time now = core::Time::now();
    merge::MergeResult merged;
    if (ancestor && !ancestor->empty()) {
        auto base = open_copy(*ancestor, *open);
        if (!base) {
            return copy_error(base.error(), "ancestor vault: ", ErrorCode::AncestorIncorrectKey);
        }
        merged = merge::three_way_merge(*base, open->vault, *remote_vault, now);
    } else {
        merged = merge_without_base(open->vault, *remote_vault, now);
    }

    open->vault = std::move(merged.vault);
    auto saved = kdbx::save_bytes(open->vault, kdbx::UnlockKey::from_password(open->password));
    if (!saved) {
        return error(code_of(saved.error()), "re-encode merged vault: " + saved.error().message());
    }

    MergeSummary out;
    out.added = count(merged.report.added.size());
    out.updated = count(merged.report.updated.size());
    out.deleted = count(merged.report.deleted.size());
    out.conflicts = count(merged.report.conflicts.size());
    out.bytes = std::move(*saved);
    return out;
}

}  // namespace tessarn::bridge

extern "C" int tessarn_is_copy_of_open_vault(const uint8_t* vault, size_t vault_len) {
    using namespace tessarn::bridge;
    try {
        if (vault == nullptr) return -1;
        auto guard = vault_session().lock();
        UnlockedVault* open = guard.open();
        if (open == nullptr) return -2;
        const Bytes bytes(vault, vault + vault_len);
        auto copy = open_copy(bytes, *open);
        if (!copy) return -1;
        // Another vault under the same password must never be merged into this one.
        return copy->root.id == open->vault.root.id ? 1 : 0;
    } catch (...) {
        return -1;
    }
}
