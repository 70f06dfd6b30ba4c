// merge_with_remote: three-way merge of the open vault with another copy of it.
//
// The slow parts (decrypting the copies, the merge, the encoding) run without the session lock,
// against a copy of the vault taken when the merge starts; the lock is taken again only to
// install the result. When a function changed the vault meanwhile, what it changed is merged
// over the result (the starting copy as the ancestor), so no edit is lost.
#include <fmt/format.h>

#include <chrono>
#include <future>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/ffi.h"
#include "tessarn/kdbx/format/key_cache.h"
#include "tessarn/kdbx/format/wipe.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/merge/merge.h"

namespace tessarn::bridge {
namespace {

// The master keys a synchronised copy may be under (the session's, then the earlier ones) and
// the session's keys, taken under the lock so that the copy is decrypted without it.
struct CopyKeys {
    explicit CopyKeys(const UnlockedVault& open) : cache(open.keys) {
        keys.reserve(2 + open.earlier_keys.size());
        keys.push_back(open.key);
        for (const kdbx::UnlockKey& earlier : open.earlier_keys) keys.push_back(earlier);
        // Unlocked with a key file another device added: the copies written before it was
        // added are still under the password alone.
        if (open.key.keyfile && open.key.password) {
            keys.push_back(kdbx::UnlockKey(open.key.password, std::nullopt));
        }
    }

    std::vector<kdbx::UnlockKey> keys;
    std::shared_ptr<kdbx::format::KeyCache> cache;
};

}  // namespace

struct DecryptedCopy {
    Bytes bytes;  // as read (encrypted)
    core::Vault vault;
};

namespace {

// What a merge takes from the session under the lock.
struct MergeStart {
    explicit MergeStart(const UnlockedVault& open)
        : serial(open.serial),
          generation(open.generation),
          local(open.vault),
          keys(open),
          kept_remote(std::exchange(open.last_remote, nullptr)) {}

    std::uint64_t serial;
    std::uint64_t generation;
    core::Vault local;  // the vault as the merge found it
    CopyKeys keys;
    std::shared_ptr<DecryptedCopy> kept_remote;  // what the last merge decrypted, if anything
};

// Opens a copy with the session's master key, then with each earlier one: after a re-key the
// synced copies stay under an earlier key until a push has rewritten them.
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

std::uint32_t changes(const merge::MergeReport& report) {
    return count(report.added.size() + report.updated.size() + report.deleted.size() +
                 report.conflicts.size());
}

// What the merged vault holds that the remote lacks: what merging the remote into it once more,
// with the remote as its own ancestor, would count (counted without that merge's vault). The
// sync engine pushes the result back when this is not zero, without a second merge and
// encoding of its own.
std::uint32_t remote_lacks(const core::Vault& merged, const core::Vault& remote) {
    return count(merge::count_remote_lacks(merged, remote));
}

// The merged vault's file under the session's key as the merge found it.
kdbx::Result<Bytes> encode_merged(const core::Vault& merged, const MergeStart& start) {
    return kdbx::SaveInput(merged).encode(start.keys.keys.front(), start.keys.cache.get());
}

// The merge of the copies with the vault as it was at the start, what its result holds beyond
// the remote (`lacks`), and its file (`encoded`, under the key the merge started with). A remote
// decrypted here that a check merge may ask for next (remote and ancestor differed) is handed
// out in `keep`.
Result<merge::MergeResult> merge_copies(const Bytes& remote, const std::optional<Bytes>& ancestor,
                                        const MergeStart& start, core::Time now,
                                        std::shared_ptr<DecryptedCopy>& keep, std::uint32_t& lacks,
                                        std::optional<kdbx::Result<Bytes>>& encoded) {
    // The ancestor is decrypted on a thread of its own while this one decrypts the remote: the
    // two opens are independent and each is most of a merge's time.
    const auto began = std::chrono::steady_clock::now();
    const bool two_copies = ancestor && !ancestor->empty() && *ancestor != remote;
    struct OpenedBase {
        kdbx::Result<core::Vault> vault;
        std::uint64_t derivations;
    };
    std::future<OpenedBase> base_opening;
    if (two_copies) {
        base_opening = std::async(std::launch::async, [&ancestor, &start, now] {
            const std::uint64_t before = kdbx::format::key_derivations_on_this_thread();
            OpenedBase opened{open_copy(*ancestor, start.keys, now),
                              kdbx::format::key_derivations_on_this_thread() - before};
            kdbx::format::scrub_stack();
            return opened;
        });
    }
    // The copy the last merge decrypted, when these are its bytes: the sync engine checks a
    // pull's result against the same linked file right after it.
    const bool reused = start.kept_remote && start.kept_remote->bytes == remote;
    std::optional<kdbx::Result<core::Vault>> remote_vault;
    if (!reused) remote_vault.emplace(open_copy(remote, start.keys, now));
    std::optional<OpenedBase> opened_base;
    if (two_copies) {
        opened_base.emplace(base_opening.get());
        kdbx::format::count_key_derivations_on_this_thread(opened_base->derivations);
    }
    log(LogLevel::Debug,
        fmt::format(
            "merge: {} opened {:.0f} ms", two_copies ? "remote and ancestor" : "remote",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count()));
    if (remote_vault && !*remote_vault) {
        return copy_error(remote_vault->error(), "remote vault: ", ErrorCode::RemoteIncorrectKey);
    }
    const core::Vault& remote_copy = reused ? start.kept_remote->vault : **remote_vault;
    if (!ancestor || ancestor->empty()) {
        merge::MergeResult merged = merge::merge_without_base(start.local, remote_copy, now);
        lacks = remote_lacks(merged.vault, remote_copy);
        encoded.emplace(encode_merged(merged.vault, start));
        return merged;
    }
    // The linked file unchanged since the last synchronisation: one decryption serves both, and
    // this merge's count is what the remote lacks.
    if (!two_copies) {
        merge::MergeResult merged =
            merge::three_way_merge(remote_copy, start.local, remote_copy, now);
        lacks = changes(merged.report);
        encoded.emplace(encode_merged(merged.vault, start));
        return merged;
    }
    auto& base = opened_base->vault;
    if (!base) {
        return copy_error(base.error(), "ancestor vault: ", ErrorCode::AncestorIncorrectKey);
    }
    // An ancestor of another vault (a file linked in place of the one last synchronised) is no
    // common past: what the remote lacks of it would be taken as deleted there.
    merge::MergeResult merged = base->root.id == remote_copy.root.id
                                    ? merge::three_way_merge(*base, start.local, remote_copy, now)
                                    : merge::merge_without_base(start.local, remote_copy, now);
    lacks = remote_lacks(merged.vault, remote_copy);
    encoded.emplace(encode_merged(merged.vault, start));
    if (!reused)
        keep = std::make_shared<DecryptedCopy>(DecryptedCopy{remote, std::move(**remote_vault)});
    return merged;
}

}  // namespace

void set_merge_hook_for_tests(std::function<void()> hook) { merge_hook() = std::move(hook); }

Result<MergeSummary> merge_with_remote(const Bytes& remote, const std::optional<Bytes>& ancestor) {
    const LargeOperation busy;
    std::optional<MergeStart> start;
    {
        auto guard = vault_session().lock();
        const UnlockedVault* open = guard.view();
        if (open == nullptr) return vault_locked();
        start.emplace(*open);
    }

    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    const auto began = Clock::now();
    const core::Time now = core::Time::now();
    std::shared_ptr<DecryptedCopy> keep;
    std::uint32_t lacks = 0;
    std::optional<kdbx::Result<Bytes>> encoded;
    auto merged = merge_copies(remote, ancestor, *start, now, keep, lacks, encoded);
    if (!merged) return Unexpected<Error>(merged.error());
    if (merge_hook()) merge_hook()();
    const double merging = ms(began);

    std::optional<SaveSnapshot> snapshot;
    core::Vault replaced;  // released after the lock
    {
        auto guard = vault_session().lock();
        const UnlockedVault* seen = guard.view();
        // Locked, or another vault opened, while merging: the result belongs to nobody.
        if (seen == nullptr || seen->serial != start->serial) return vault_locked();
        // Every change of the vault, its key or its settings moves the generation: unmoved, the
        // file encoded during the merge is the installed vault's under the session's key.
        const bool changed = seen->generation != start->generation;
        UnlockedVault* open = guard.open();
        if (changed) {
            merge::MergeResult again =
                merge::three_way_merge(start->local, open->vault, merged->vault, now);
            merged->vault = std::move(again.vault);
            encoded.reset();
        }
        replaced = std::exchange(open->vault, std::move(merged->vault));
        open->last_remote = std::move(keep);
        if (!encoded) snapshot.emplace(*open);
    }
    replaced = core::Vault();
    start.reset();

    const double installing = ms(began) - merging;
    auto saved = snapshot ? snapshot->encode() : std::move(*encoded);
    snapshot.reset();
    encoded.reset();
    release_free_memory();
    if (!saved) {
        return error(code_of(saved.error()), "re-encode merged vault: " + saved.error().message());
    }
    log(LogLevel::Debug, fmt::format("merge: copies opened and merged {:.0f} ms, installed {:.0f} "
                                     "ms, encoded {:.0f} ms",
                                     merging, installing, ms(began) - merging - installing));

    MergeSummary out;
    out.added = count(merged->report.added.size());
    out.updated = count(merged->report.updated.size());
    out.deleted = count(merged->report.deleted.size());
    out.conflicts = count(merged->report.conflicts.size());
    out.bytes = std::move(*saved);
    out.remote_lacks = lacks;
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
