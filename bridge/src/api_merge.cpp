// merge_with_remote: three-way merge of the open vault with another copy of it.
//
// The slow parts (decrypting the copies, the merge, the encoding) run without the session lock,
// against a copy of the vault taken when the merge starts; the lock is taken again only to
// install the result. When a function changed the vault meanwhile, what it changed is merged
// over the result (the starting copy as the ancestor), so no edit is lost.
#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/ffi.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/merge/merge.h"

namespace tessarn::bridge {
namespace {

// The passwords a synchronised copy may be under (the session's, then the earlier ones) and the
// session's keys, taken under the lock so that the copy is decrypted without it.
struct CopyKeys {
    explicit CopyKeys(const UnlockedVault& open) : cache(open.keys) {
        keys.reserve(1 + open.earlier_passwords.size());
        keys.push_back(kdbx::UnlockKey::from_password(open.password));
        for (const std::string& earlier : open.earlier_passwords) {
            keys.push_back(kdbx::UnlockKey::from_password(earlier));
        }
    }

    std::vector<kdbx::UnlockKey> keys;
    std::shared_ptr<kdbx::format::KeyCache> cache;
};

// What a merge takes from the session under the lock.
struct MergeStart {
    explicit MergeStart(const UnlockedVault& open)
        : serial(open.serial), generation(open.generation), local(open.vault), keys(open) {}

    std::uint64_t serial;
    std::uint64_t generation;
    core::Vault local;  // the vault as the merge found it
    CopyKeys keys;
};

// Opens a copy with the session password, then with each earlier one: after a re-key the
// synced copies stay under an earlier password until a push has rewritten them.
kdbx::Result<core::Vault> open_copy(const Bytes& bytes, const CopyKeys& with, core::Time now) {
    auto opened = kdbx::open_bytes(bytes, with.keys.front(), now, with.cache.get());
    for (std::size_t i = 1; i < with.keys.size(); ++i) {
        if (opened || opened.error().kind() != kdbx::KdbxError::Kind::IncorrectKey) break;
        auto retry = kdbx::open_bytes(bytes, with.keys[i], now, with.cache.get());
        if (retry) return retry;
    }
    return opened;
}

std::function<void()>& merge_hook() {
    static std::function<void()> hook;
    return hook;
}

std::uint32_t count(std::size_t n) { return static_cast<std::uint32_t>(n); }

// A synchronised copy that opens with none of the known passwords gets a code of its own: the
// password the user typed to unlock is not the one at fault.
Unexpected<Error> copy_error(const kdbx::KdbxError& e, const char* which, ErrorCode wrong_key) {
    const ErrorCode code = e.kind() == kdbx::KdbxError::Kind::IncorrectKey ? wrong_key : code_of(e);
    return error(code, which + e.message());
}

// The merge of the copies with the vault as it was at the start.
Result<merge::MergeResult> merge_copies(const Bytes& remote, const std::optional<Bytes>& ancestor,
                                        const MergeStart& start, core::Time now) {
    auto remote_vault = open_copy(remote, start.keys, now);
    if (!remote_vault) {
        return copy_error(remote_vault.error(), "remote vault: ", ErrorCode::RemoteIncorrectKey);
    }
    if (!ancestor || ancestor->empty())
        return merge::merge_without_base(start.local, *remote_vault, now);
    // The linked file unchanged since the last synchronisation: one decryption serves both.
    if (*ancestor == remote) {
        return merge::three_way_merge(*remote_vault, start.local, *remote_vault, now);
    }
    auto base = open_copy(*ancestor, start.keys, now);
    if (!base) {
        return copy_error(base.error(), "ancestor vault: ", ErrorCode::AncestorIncorrectKey);
    }
    return merge::three_way_merge(*base, start.local, *remote_vault, now);
}

}  // namespace

void set_merge_hook_for_tests(std::function<void()> hook) { merge_hook() = std::move(hook); }

Result<MergeSummary> merge_with_remote(const Bytes& remote, const std::optional<Bytes>& ancestor) {
    std::optional<MergeStart> start;
    {
        auto guard = vault_session().lock();
        const UnlockedVault* open = guard.view();
        if (open == nullptr) return vault_locked();
        start.emplace(*open);
    }

    const core::Time now = core::Time::now();
    auto merged = merge_copies(remote, ancestor, *start, now);
    if (!merged) return Unexpected<Error>(merged.error());
    if (merge_hook()) merge_hook()();

    std::optional<SaveSnapshot> snapshot;
    core::Vault replaced;  // released after the lock
    {
        auto guard = vault_session().lock();
        const UnlockedVault* seen = guard.view();
        // Locked, or another vault opened, while merging: the result belongs to nobody.
        if (seen == nullptr || seen->serial != start->serial) return vault_locked();
        const bool changed = seen->generation != start->generation;
        UnlockedVault* open = guard.open();
        if (changed) {
            merge::MergeResult again =
                merge::three_way_merge(start->local, open->vault, merged->vault, now);
            merged->vault = std::move(again.vault);
        }
        replaced = std::exchange(open->vault, std::move(merged->vault));
        snapshot.emplace(*open);
    }
    replaced = core::Vault();
    start.reset();

    auto saved = snapshot->encode();
    snapshot.reset();
    release_free_memory();
    if (!saved) {
        return error(code_of(saved.error()), "re-encode merged vault: " + saved.error().message());
    }

    MergeSummary out;
    out.added = count(merged->report.added.size());
    out.updated = count(merged->report.updated.size());
    out.deleted = count(merged->report.deleted.size());
    out.conflicts = count(merged->report.conflicts.size());
    out.bytes = std::move(*saved);
    return out;
}

}  // namespace tessarn::bridge

extern "C" int tessarn_is_copy_of_open_vault(const uint8_t* vault, size_t vault_len) {
    using namespace tessarn::bridge;
    try {
        if (vault == nullptr) return -1;
        std::optional<CopyKeys> keys;
        tessarn::core::EntryId root;
        {
            auto guard = vault_session().lock();
            const UnlockedVault* open = guard.view();
            if (open == nullptr) return -2;
            keys.emplace(*open);
            root = open->vault.root.id;
        }
        // Decrypted without the lock, like a merge's copies.
        const Bytes bytes(vault, vault + vault_len);
        auto copy = open_copy(bytes, *keys, tessarn::core::Time::now());
        if (!copy) return -1;
        // Another vault under the same password must never be merged into this one.
        return copy->root.id == root ? 1 : 0;
    } catch (...) {
        log(LogLevel::Warn, "tessarn_is_copy_of_open_vault failed");
        return -1;
    }
}
