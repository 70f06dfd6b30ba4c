// Session functions: open, create, lock, state, save, re-key, runtime set-up.
#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {

Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::string& name) {
    // The slow decryption runs without the lock. The file's key is kept: when the linked file
    // is still this file at the next pull, it opens without a derivation.
    auto keys = std::make_shared<kdbx::format::KeyCache>();
    core::Vault vault;
    {
        const auto key = kdbx::UnlockKey::from_password(password);
        auto opened = kdbx::open_bytes(bytes, key, core::Time::now(), keys.get());
        if (!opened) return error_from(opened.error());
        vault = std::move(*opened);
        prepare_next_save(vault, key, *keys);
    }
    auto fresh = std::make_unique<UnlockedVault>(std::move(vault), password, name, keys);
    // The list screen asks for every entry right after an unlock: sort and encode them here.
    prepare_entry_list(*fresh);
    std::unique_ptr<UnlockedVault> previous;
    {
        auto guard = vault_session().lock();
        previous = std::exchange(guard.slot(), std::move(fresh));
    }
    previous.reset();  // zeroes the old password outside the lock
    release_free_memory();
    return state();
}

Result<Bytes> create_vault(const std::string& name, const std::string& password) {
    core::Vault vault = core::Vault::create(name);
    auto keys = std::make_shared<kdbx::format::KeyCache>();
    Bytes bytes;
    {
        const auto key = kdbx::UnlockKey::from_password(password);
        auto saved = kdbx::SaveInput(vault).encode(key, keys.get());
        if (!saved) return error_from(saved.error());
        bytes = std::move(*saved);
    }
    auto fresh = std::make_unique<UnlockedVault>(std::move(vault), password, name, keys);
    std::unique_ptr<UnlockedVault> previous;
    {
        auto guard = vault_session().lock();
        previous = std::exchange(guard.slot(), std::move(fresh));
    }
    return bytes;
}

void lock_vault() {
    // Empty the session and zero the password even when the lock is poisoned; a poisoned lock
    // is still reported as the fault it is.
    const bool poisoned = vault_session().clear_even_if_poisoned();
    release_free_memory();
    if (poisoned) {
        throw Fault("session lock poisoned by an earlier internal fault (the session was emptied)");
    }
}

SessionState state() {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return SessionState{false, std::nullopt, 0};
    return SessionState{true, open->name,
                        static_cast<std::uint32_t>(open->vault.live_entries().size())};
}

Result<Bytes> save_vault() {
    // Only the records are taken under the lock; the encoding (key derivation, compression,
    // encryption) runs without it, so a search or an edit never waits for a save.
    std::optional<SaveSnapshot> snapshot;
    std::shared_ptr<DecryptedCopy> kept;  // released after the lock
    {
        auto guard = vault_session().lock();
        const UnlockedVault* open = guard.view();
        if (open == nullptr) return vault_locked();
        snapshot.emplace(*open);
        // A save ends the sync's run of merges: what the last one kept is not needed any more.
        kept = std::exchange(open->last_remote, nullptr);
    }
    kept.reset();
    auto saved = snapshot->encode();
    snapshot.reset();
    release_free_memory();
    if (!saved) return error_from(saved.error());
    return std::move(*saved);
}

namespace {
// Compares every byte without stopping at the first difference.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}
}  // namespace

Result<void> change_master_password(const std::string& current, std::string new_password) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    if (!same_secret(current, open->password)) return error(ErrorCode::IncorrectKey, kIncorrectKey);
    open->replace_password(std::move(new_password));
    scrub(new_password);  // the moved-from short-string buffer may still hold it
    // The key prepared for the old password is of no use now.
    prepare_next_save(open->vault, kdbx::UnlockKey::from_password(open->password), *open->keys);
    return {};
}

Result<void> add_earlier_password(std::string password) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) {
        scrub(password);
        return vault_locked();
    }
    open->add_earlier_password(password);
    scrub(password);
    return {};
}

void init_app_function() { init_app(); }

}  // namespace tessarn::bridge
