#include "tessarn/bridge/session.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "session_access.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge/wire.h"

namespace tessarn::bridge {

namespace {
std::atomic<std::uint64_t> g_sessions{0};
}  // namespace

UnlockedVault::UnlockedVault(core::Vault v, std::string pw, std::string n)
    : UnlockedVault(std::move(v), std::move(pw), std::move(n), nullptr) {}

UnlockedVault::UnlockedVault(core::Vault v, std::string pw, std::string n,
                             std::shared_ptr<kdbx::format::KeyCache> known_keys)
    : UnlockedVault(std::move(v), kdbx::UnlockKey(pw, std::nullopt), std::move(n),
                    std::move(known_keys)) {
    scrub(pw);
}

UnlockedVault::UnlockedVault(core::Vault v, kdbx::UnlockKey master, std::string n,
                             std::shared_ptr<kdbx::format::KeyCache> known_keys)
    : vault(std::move(v)),
      key(std::move(master)),
      name(std::move(n)),
      keys(known_keys ? std::move(known_keys) : std::make_shared<kdbx::format::KeyCache>()),
      serial(++g_sessions) {}

UnlockedVault::~UnlockedVault() {
    // A merge still running outside the lock may hold the cache: wipe it now, not when it ends.
    // The keys zero themselves.
    keys->clear();
}

const std::string& UnlockedVault::password() const {
    static const std::string none;
    return key.password ? *key.password : none;
}

namespace {
bool same_key(const kdbx::UnlockKey& a, const kdbx::UnlockKey& b) {
    return a.password == b.password && a.keyfile == b.keyfile;
}

void keep_once(std::list<kdbx::UnlockKey>& kept, const kdbx::UnlockKey& key) {
    for (const kdbx::UnlockKey& known : kept) {
        if (same_key(known, key)) return;
    }
    kept.push_back(key);  // a copy
}
}  // namespace

void UnlockedVault::add_earlier_password(const std::string& earlier) {
    kdbx::UnlockKey candidate(earlier, key.keyfile);
    if (!same_key(candidate, key)) keep_once(earlier_keys, candidate);
}

void UnlockedVault::replace_key(kdbx::UnlockKey next) {
    if (!same_key(next, key)) keep_once(earlier_keys, key);
    key = std::move(next);  // the old key's buffers are zeroed by the assignment
}

Session::Guard::Guard(Session& session)
    : m_session(session), m_lock(session.m_mutex), m_exceptions(std::uncaught_exceptions()) {
    if (m_session.m_poisoned) {
        m_lock.unlock();
        throw Fault("session lock poisoned by an earlier internal fault");
    }
}

Session::Guard::~Guard() {
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
        m_session.m_poisoned = true;
    }
}

Session::Guard Session::lock() { return Guard(*this); }

bool Session::clear_even_if_poisoned() noexcept {
    std::unique_ptr<UnlockedVault> dropped;
    bool was_poisoned = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        was_poisoned = m_poisoned;
        dropped = std::move(m_open);
    }
    dropped.reset();  // zeroes the password
    return was_poisoned;
}

bool Session::poisoned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_poisoned;
}

void Session::reset_for_tests() {
    std::unique_ptr<UnlockedVault> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poisoned = false;
    dropped = std::move(m_open);
}

void prepare_next_save(const core::Vault& vault, const kdbx::UnlockKey& key,
                       const kdbx::format::KeyCache& keys) {
    auto composite = key.build();
    if (!composite) return;
    keys.prepare(kdbx::choose_kdf(vault.kdbx_config), *composite);
}

namespace {

// Trimming walks every arena and hands pages back one range at a time: 50-100 ms after a merge
// of 10,000 entries, time the caller (a pull's toast, a save's reply) need not wait for. One
// thread at low priority does it; requests made while it trims are folded into one more trim.
// It waits until no open, merge or save has run for a moment: a trim beside one holds the
// allocator's locks that operation needs and hands back pages it is about to fault in again
// (a merge right after an open took a quarter longer on two processors).
class Trimmer {
public:
    static Trimmer& instance() {
        // Never destroyed: the detached thread may still be trimming while the process exits.
        static Trimmer* trimmer = new Trimmer;  // NOLINT(cppcoreguidelines-owning-memory)
        return *trimmer;
    }

    void begin_work() noexcept {
        std::lock_guard lock(m_mutex);
        ++m_busy;
    }
    void end_work() noexcept {
        {
            std::lock_guard lock(m_mutex);
            --m_busy;
        }
        m_wake.notify_one();
    }

    void request() noexcept {
        try {
            {
                std::lock_guard lock(m_mutex);
                m_wanted = true;
                if (!m_started) {
                    std::thread([this] { run(); }).detach();
                    m_started = true;
                }
            }
            m_wake.notify_one();
        } catch (...) {
            malloc_trim(0);  // no thread to be had: trim here
        }
    }

private:
    void run() {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                for (;;) {
                    m_wake.wait(lock, [&] { return m_wanted && m_busy == 0; });
                    // Quiet for the settling time, or another operation started: wait for it.
                    if (!m_wake.wait_for(lock, kSettle, [&] { return m_busy > 0; })) break;
                }
                m_wanted = false;
            }
            malloc_trim(0);
        }
    }

    static constexpr std::chrono::milliseconds kSettle{300};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_started = false;
    int m_busy = 0;
};

}  // namespace

void release_free_memory() noexcept { Trimmer::instance().request(); }

LargeOperation::LargeOperation() noexcept { Trimmer::instance().begin_work(); }

LargeOperation::~LargeOperation() { Trimmer::instance().end_work(); }

Session& vault_session() {
    // The session keeps keys in Botan's locked memory until exit: the pool must outlive it.
    kdbx::format::ensure_locked_memory_pool();
    static Session session;  // VAULT
    return session;
}

}  // namespace tessarn::bridge
