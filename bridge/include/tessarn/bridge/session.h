#pragma once
// VAULT: the process-wide open-vault session behind a poisoning lock.
#include <memory>
#include <mutex>
#include <string>

#include "tessarn/core/model.h"

namespace tessarn::bridge {

// One open vault. Never moved once built (the session holds it by pointer), so the password
// lives in exactly one allocation, which the destructor zeroes.
struct UnlockedVault {
    UnlockedVault(core::Vault v, std::string pw, std::string n);
    ~UnlockedVault();
    UnlockedVault(const UnlockedVault&) = delete;
    UnlockedVault& operator=(const UnlockedVault&) = delete;

    // Zeroes the old password before taking the new one.
    void replace_password(std::string next);

    core::Vault vault;
    std::string password;
    std::string name;
    // The password the vault was opened with before the last re-key: the linked file and the
    // ancestor are still encrypted with it until a merge has written them anew.
    std::string previous_password;
    bool has_previous_password = false;
};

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
        UnlockedVault* open() { return m_session.m_open.get(); }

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

}  // namespace tessarn::bridge
