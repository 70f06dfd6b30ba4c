#pragma once
// VAULT: the process-wide open-vault session behind a poisoning lock.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tessarn/core/model.h"
#include "tessarn/kdbx/format/key_cache.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge {

struct ListIndex;
struct DecryptedCopy;

// One open vault. Never moved once built (the session holds it by pointer), so the master key
// (password and key file) lives in exactly one allocation each, which the destructor zeroes.
struct UnlockedVault {
    UnlockedVault(core::Vault v, std::string pw, std::string n);
    // Takes over the keys an open or create derived for this vault.
    UnlockedVault(core::Vault v, std::string pw, std::string n,
                  std::shared_ptr<kdbx::format::KeyCache> known_keys);
    // A master key of password and/or key file.
    UnlockedVault(core::Vault v, kdbx::UnlockKey master, std::string n,
                  std::shared_ptr<kdbx::format::KeyCache> known_keys);
    ~UnlockedVault();
    UnlockedVault(const UnlockedVault&) = delete;
    UnlockedVault& operator=(const UnlockedVault&) = delete;

    // Keeps the old master key as an earlier one, then takes the new one.
    void replace_key(kdbx::UnlockKey next);
    // Remembers a password that copies of this vault may still be encrypted with, together with
    // the current key file (not the current key, each only once).
    void add_earlier_password(const std::string& earlier);
    // The password of the master key ("" when it has none).
    const std::string& password() const;

    core::Vault vault;
    // The master key: the password and the key file's content, as the vault is encoded with.
    kdbx::UnlockKey key;
    std::string name;
    // Master keys of before a re-key: the linked file and the ancestor stay encrypted with one
    // of them until a synchronisation has written them anew, which a failed push or being
    // offline can put off for any number of merges. Only ever used to open such copies; zeroed
    // with the session. A list: its keys never move, so no unzeroed copy is left behind.
    std::list<kdbx::UnlockKey> earlier_keys;
    // The transformed keys of the files this session read or wrote, and the next save's key;
    // wiped with the session. Shared with a merge or save that runs outside the lock.
    std::shared_ptr<kdbx::format::KeyCache> keys;
    // Tells this session apart from a later one (a merge outside the lock installs its result
    // only into the session it started from).
    const std::uint64_t serial;
    // Moves whenever a function may have changed the vault (any access through Guard::open).
    std::uint64_t generation = 0;
    // The entry list's folded titles and order (and, until the first list takes it, the reply
    // for the whole list), valid while `generation` has not moved. Touched only under the lock.
    mutable std::shared_ptr<ListIndex> list;
    // The linked file's copy a pull merged, decrypted, kept for the one merge that follows it
    // (the sync engine's check against that same file) so it is not decrypted twice. Taken by
    // the next merge whatever it merges, dropped by a save and with the session. Touched only
    // under the lock.
    mutable std::shared_ptr<DecryptedCopy> last_remote;
};

// Builds what the first list of all entries needs, so that list only hands over its reply. For
// an open vault before it is installed (open_vault does it on its worker thread).
void prepare_entry_list(const UnlockedVault& open);

class Session {
public:
    // Holds the lock; an internal fault (exception) that leaves while it is held poisons it.
    class Guard {
    public:
        explicit Guard(Session& session);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        std::unique_ptr<UnlockedVault>& slot() { return m_session.m_open; }
        // For a function that may change the vault: counts as a change.
        UnlockedVault* open() {
            UnlockedVault* v = m_session.m_open.get();
            if (v != nullptr) ++v->generation;
            return v;
        }
        // For a function that only reads it.
        const UnlockedVault* view() const { return m_session.m_open.get(); }

    private:
        Session& m_session;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    // Throws Fault when the lock is poisoned.
    Guard lock();
    // Empties the session even when poisoned (the old password is zeroed); reports whether the
    // lock was poisoned.
    bool clear_even_if_poisoned() noexcept;
    bool poisoned();
    // Tests only: a fresh, unpoisoned, empty session.
    void reset_for_tests();

private:
    std::mutex m_mutex;
    bool m_poisoned = false;
    std::unique_ptr<UnlockedVault> m_open;
};

// The session of this process.
Session& vault_session();

// Tests only: called by merge_with_remote after it has taken its copy of the vault and before it
// takes the lock again to install the result (none: nothing).
void set_merge_hook_for_tests(std::function<void()> hook);

}  // namespace tessarn::bridge
