// Session functions: open, create, lock, state, save, re-key, runtime set-up.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/kdbx/format/container.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {

kdbx::UnlockKey master_key(const std::string& password, const std::optional<Bytes>& keyfile) {
    return kdbx::UnlockKey(
        password.empty() && keyfile ? std::nullopt : std::optional<std::string>(password), keyfile);
}

Result<void> check_key_file(const std::optional<Bytes>& keyfile) {
    if (!keyfile) return {};
    kdbx::format::CompositeKey probe;
    auto added = probe.add_key_file(*keyfile);
    if (!added) return error(ErrorCode::InvalidKeyFile, "key file: " + added.error().message);
    return {};
}

namespace {

// The opens that run, so that cancel_open reaches those asked for before it (by call number): one
// that starts after the cancel but was asked for before it is stopped as it starts.
class RunningOpens {
public:
    class Entry {
    public:
        Entry(RunningOpens& opens, std::uint64_t sequence) : m_opens(opens), m_sequence(sequence) {
            std::lock_guard lock(m_opens.m_mutex);
            if (m_sequence <= m_opens.m_cancelled_through) m_cancel.store(true);
            m_opens.m_running.push_back(this);
        }
        ~Entry() {
            std::lock_guard lock(m_opens.m_mutex);
            std::erase(m_opens.m_running, this);
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        const std::atomic<bool>* flag() const { return &m_cancel; }

    private:
        friend class RunningOpens;
        RunningOpens& m_opens;
        std::uint64_t m_sequence;
        std::atomic<bool> m_cancel{false};
    };

    // Cancels every open numbered below `sequence`.
    void cancel_before(std::uint64_t sequence) {
        std::lock_guard lock(m_mutex);
        m_cancelled_through = std::max(m_cancelled_through, sequence - 1);
        for (Entry* open : m_running) {
            if (open->m_sequence < sequence) open->m_cancel.store(true);
        }
    }

private:
    std::mutex m_mutex;
    std::uint64_t m_cancelled_through = 0;
    std::vector<Entry*> m_running;
};

RunningOpens& running_opens() {
    static RunningOpens* opens = new RunningOpens();  // lives until the process ends
    return *opens;
}

}  // namespace

void cancel_open() { running_opens().cancel_before(call_sequence()); }

kdbx::Result<core::Vault> open_with_key(const Bytes& bytes, const std::string& password,
                                        const std::optional<Bytes>& keyfile,
                                        const kdbx::format::KeyCache* cache, kdbx::UnlockKey& used,
                                        const std::atomic<bool>* cancel) {
    used = master_key(password, keyfile);
    auto opened = kdbx::open_bytes(bytes, used, core::Time::now(), cache, cancel);
    // KeePassXC writes an empty password as a password when asked to: try that too.
    if (!opened && opened.error().kind() == kdbx::KdbxError::Kind::IncorrectKey && keyfile &&
        password.empty()) {
        kdbx::UnlockKey with_empty(std::string(), keyfile);
        auto again = kdbx::open_bytes(bytes, with_empty, core::Time::now(), cache, cancel);
        if (again) {
            used = std::move(with_empty);
            return again;
        }
    }
    return opened;
}

Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::string& name) {
    return open_vault(bytes, password, std::nullopt, name);
}

Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::optional<Bytes>& keyfile, const std::string& name) {
    // Numbered before anything else, so that a cancel asked for after this open reaches it.
    RunningOpens::Entry running(running_opens(), call_sequence());
    const LargeOperation busy;
    if (auto usable = check_key_file(keyfile); !usable) return Unexpected<Error>(usable.error());
    // The slow decryption runs without the lock. The file's key is kept: when the linked file
    // is still this file at the next pull, it opens without a derivation.
    auto keys = std::make_shared<kdbx::format::KeyCache>();
    core::Vault vault;
    kdbx::UnlockKey key;
    {
        auto opened = open_with_key(bytes, password, keyfile, keys.get(), key, running.flag());
        if (!opened) return error_from(opened.error());
        // A cancel that came while the document was read still wins: the session stays as it was.
        if (running.flag()->load()) return error_from(kdbx::KdbxError::cancelled());
        vault = std::move(*opened);
        prepare_next_save(vault, key, *keys);
    }
    auto fresh = std::make_unique<UnlockedVault>(std::move(vault), std::move(key), name, keys);
    // The list screen asks for every entry right after an unlock: sort and encode them here.
    prepare_entry_list(*fresh);
    std::unique_ptr<UnlockedVault> previous;
    {
        auto guard = vault_session().lock();
        previous = std::exchange(guard.slot(), std::move(fresh));
    }
    previous.reset();  // zeroes the old master key outside the lock
    release_free_memory();
    return state();
}

Result<Bytes> create_vault(const std::string& name, const std::string& password) {
    return create_vault(name, password, std::nullopt);
}

Result<Bytes> create_vault(const std::string& name, const std::string& password,
                           const std::optional<Bytes>& keyfile) {
    if (auto usable = check_key_file(keyfile); !usable) return Unexpected<Error>(usable.error());
    core::Vault vault = core::Vault::create(name);
    auto keys = std::make_shared<kdbx::format::KeyCache>();
    Bytes bytes;
    kdbx::UnlockKey key = master_key(password, keyfile);
    {
        auto saved = kdbx::SaveInput(vault).encode(key, keys.get());
        if (!saved) return error_from(saved.error());
        bytes = std::move(*saved);
    }
    auto fresh = std::make_unique<UnlockedVault>(std::move(vault), std::move(key), name, keys);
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
    if (open == nullptr)
        return SessionState{.unlocked = false, .name = std::nullopt, .entry_count = 0};
    return SessionState{
        .unlocked = true,
        .name = open->name,
        .entry_count = static_cast<std::uint32_t>(open->vault.live_entries().size())};
}

Result<Bytes> save_vault() {
    // Only the records are taken under the lock; the encoding (key derivation, compression,
    // encryption) runs without it, so a search or an edit never waits for a save.
    const LargeOperation busy;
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
    if (!same_secret(current, open->password())) {
        return error(ErrorCode::IncorrectKey, kIncorrectKey);
    }
    // The key file, if any, stays part of the master key.
    open->replace_key(kdbx::UnlockKey(std::move(new_password), open->key.keyfile));
    scrub(new_password);  // the moved-from short-string buffer may still hold it
    // The key prepared for the old password is of no use now.
    prepare_next_save(open->vault, open->key, *open->keys);
    return {};
}

Result<void> change_master_key(const std::string& current,
                               const std::optional<std::string>& new_password,
                               const std::optional<Bytes>& new_keyfile) {
    if (!new_password && !new_keyfile) {
        return error(ErrorCode::EmptyKey, "empty key (need at least password or keyfile)");
    }
    if (auto usable = check_key_file(new_keyfile); !usable) {
        return Unexpected<Error>(usable.error());
    }
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    if (!same_secret(current, open->password())) {
        return error(ErrorCode::IncorrectKey, kIncorrectKey);
    }
    open->replace_key(kdbx::UnlockKey(new_password, new_keyfile));
    prepare_next_save(open->vault, open->key, *open->keys);
    return {};
}

Result<void> use_key_of_copy(const Bytes& copy, const std::optional<std::string>& password,
                             const std::optional<Bytes>& keyfile) {
    if (auto usable = check_key_file(keyfile); !usable) return Unexpected<Error>(usable.error());
    core::EntryId root;
    std::uint64_t serial = 0;
    std::shared_ptr<kdbx::format::KeyCache> cache;
    std::string session_password;
    {
        auto guard = vault_session().lock();
        const UnlockedVault* open = guard.view();
        if (open == nullptr) return vault_locked();
        root = open->vault.root.id;
        serial = open->serial;
        cache = open->keys;
        if (!password) session_password = open->password();
    }
    // Decrypted without the lock; only a copy of this very vault may change its key.
    kdbx::UnlockKey key;
    auto opened =
        open_with_key(copy, password.value_or(session_password), keyfile, cache.get(), key);
    if (!opened && !password && keyfile && !session_password.empty() &&
        opened.error().kind() == kdbx::KdbxError::Kind::IncorrectKey) {
        opened = open_with_key(copy, std::string(), keyfile, cache.get(), key);
    }
    scrub(session_password);
    if (!opened) return error_from(opened.error());
    if (opened->root.id != root) {
        return error(ErrorCode::NotACopy, "the file holds another vault");
    }
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr || open->serial != serial) return vault_locked();
    open->replace_key(std::move(key));
    prepare_next_save(open->vault, open->key, *open->keys);
    return {};
}

Result<MasterKeyState> master_key_state(const std::string& password) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    return MasterKeyState{.password_matches = same_secret(password, open->password()),
                          .has_password = open->key.password.has_value(),
                          .has_key_file = open->key.keyfile.has_value()};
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
