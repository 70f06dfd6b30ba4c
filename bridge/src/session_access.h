#pragma once
// Small helpers shared by the bridge functions.
#include <string>

#include "error_codes.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge/session.h"
#include "tessarn/core/ids.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {

// What every function that needs the open vault answers without one.
inline Unexpected<Error> vault_locked() { return error(ErrorCode::VaultLocked, kVaultLocked); }

// The UUID reader's message on failure.
inline Result<core::EntryId> parse_entry_id(const std::string& text) {
    auto parsed = core::EntryId::parse(text);
    if (!parsed) return error(ErrorCode::InvalidEntryId, parsed.error().message);
    return *parsed;
}

// What an encoding of the session's vault needs, taken under the lock so that the slow part
// (key derivation, compression, encryption) runs without it.
struct SaveSnapshot {
    explicit SaveSnapshot(const UnlockedVault& open)
        : input(open.vault), key(kdbx::UnlockKey::from_password(open.password)), keys(open.keys) {}
    kdbx::Result<Bytes> encode() const { return input.encode(key, keys.get()); }

    kdbx::SaveInput input;
    kdbx::UnlockKey key;
    std::shared_ptr<kdbx::format::KeyCache> keys;
};

// Starts deriving the key of the vault's next save in the background.
void prepare_next_save(const core::Vault& vault, const kdbx::UnlockKey& key,
                       const kdbx::format::KeyCache& keys);

// Hands memory freed by a large operation (an open, a merge, a lock) back to the system: the
// allocator keeps what worker threads freed otherwise.
void release_free_memory() noexcept;

}  // namespace tessarn::bridge
