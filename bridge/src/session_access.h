#pragma once
// Small helpers shared by the bridge functions.
#include <atomic>
#include <string>
#include <type_traits>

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

// The start every function on one entry shares: the session lock (held while `fn` runs), "vault
// is locked", the id parsed, the entry found anywhere in the tree. `fn(vault, entry)` answers;
// with `const` parameters it only reads (the entry list stays valid). An unknown id answers
// "entry not found", or `missing` when the function has its own answer for it.
template <class Fn, class Missing = std::nullptr_t>
auto with_entry(const std::string& id, Fn&& fn, Missing missing = nullptr) {
    constexpr bool reads = std::is_invocable_v<Fn, const core::Vault&, const core::Entry&>;
    using Vault = std::conditional_t<reads, const core::Vault, core::Vault>;
    using Entry = std::conditional_t<reads, const core::Entry, core::Entry>;
    using Answer = std::invoke_result_t<Fn, Vault&, Entry&>;

    auto guard = vault_session().lock();
    auto* open = [&guard] {
        if constexpr (reads) {
            return guard.view();
        } else {
            return guard.open();
        }
    }();
    if (open == nullptr) return Answer(vault_locked());
    auto parsed = parse_entry_id(id);
    if (!parsed) return Answer(Unexpected<Error>(parsed.error()));
    Vault& vault = open->vault;
    Entry* e = nullptr;
    if constexpr (reads) {
        e = vault.find_entry(*parsed);
    } else {
        e = vault.find_entry_mut(*parsed);
    }
    if (e == nullptr) {
        if constexpr (std::is_same_v<Missing, std::nullptr_t>) {
            return Answer(error(ErrorCode::EntryNotFound, kEntryNotFound));
        } else {
            return Answer(std::move(missing));
        }
    }
    return fn(vault, *e);
}

// What an encoding of the session's vault needs, taken under the lock so that the slow part
// (key derivation, compression, encryption) runs without it.
struct SaveSnapshot {
    explicit SaveSnapshot(const UnlockedVault& open)
        : input(open.vault), key(open.key), keys(open.keys) {}
    kdbx::Result<Bytes> encode() const { return input.encode(key, keys.get()); }

    kdbx::SaveInput input;
    kdbx::UnlockKey key;
    std::shared_ptr<kdbx::format::KeyCache> keys;
};

// The master key of a password and an optional key file: an empty password with a key file is
// "key file only", as KeePass clients take an empty password field.
kdbx::UnlockKey master_key(const std::string& password, const std::optional<Bytes>& keyfile);
// A key file whose content cannot be used (a KeyFile document that does not check out) fails
// before any file is decrypted; none or a usable one passes.
Result<void> check_key_file(const std::optional<Bytes>& keyfile);
// Opens `bytes` with the password and key file: with an empty password and a key file, first
// as "key file only", then with the empty password too. The key that opened it is left in
// `used`.
kdbx::Result<core::Vault> open_with_key(const Bytes& bytes, const std::string& password,
                                        const std::optional<Bytes>& keyfile,
                                        const kdbx::format::KeyCache* cache, kdbx::UnlockKey& used,
                                        const std::atomic<bool>* cancel = nullptr);

// Starts deriving the key of the vault's next save in the background.
void prepare_next_save(const core::Vault& vault, const kdbx::UnlockKey& key,
                       const kdbx::format::KeyCache& keys);

// Hands memory freed by a large operation (an open, a merge, a lock) back to the system: the
// allocator keeps what worker threads freed otherwise. Done on a thread of its own at low
// priority; the caller does not wait for it.
void release_free_memory() noexcept;

// Held while an open, a merge or a save runs: the memory trim waits until none has run for a
// moment.
class LargeOperation {
public:
    LargeOperation() noexcept;
    ~LargeOperation();
    LargeOperation(const LargeOperation&) = delete;
    LargeOperation& operator=(const LargeOperation&) = delete;
};

}  // namespace tessarn::bridge
