// Transformed keys kept for a session, and the next save's key derived ahead of time.
#include "tessarn/kdbx/format/key_cache.h"
#include "tessarn/kdbx/format/wipe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "detail.h"

namespace tessarn::kdbx::format {

using detail::ByteSpan;
using detail::KdfParameters;
using detail::SecureBytes;

namespace {

// A key being derived for the next save. Its buffers are Botan's: zeroed when released.
struct Pending {
    KdfParameters kdf;  // with the fresh seed
    SecureBytes composite;
    bool started = false;
    bool done = false;
    bool failed = false;
    SecureBytes transformed;
};

struct Known {
    KdfParameters kdf;
    SecureBytes composite;
    SecureBytes transformed;
};

bool same_kdf(const KdfParameters& a, const KdfParameters& b) {
    // The UUID follows from the kind (AES-KDF's two UUIDs name the same function).
    return a.settings == b.settings && a.seed == b.seed && a.secret == b.secret &&
           a.associated == b.associated;
}

}  // namespace

struct KeyCache::Impl {
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<Known> known;  // newest last
    // Keys for the next saves, oldest first: two, so that the save right after a save (a pull's
    // merge and the check after it) finds one ready too.
    std::deque<std::shared_ptr<Pending>> pending;

    bool holds(const std::shared_ptr<Pending>& job) const {
        return std::find(pending.begin(), pending.end(), job) != pending.end();
    }
    void drop(const std::shared_ptr<Pending>& job) {
        pending.erase(std::remove(pending.begin(), pending.end(), job), pending.end());
    }
};

namespace {

constexpr std::size_t kKeptKeys = 8;
constexpr int kBackgroundNice = 10;

// One thread derives the prepared keys of every cache, one at a time, so a burst of saves never
// runs several derivations at once. A static: its destructor joins the thread before Botan's
// locked-memory pool (created first, see below) goes away at exit.
class Deriver {
public:
    static Deriver& instance() {
        ensure_locked_memory_pool();  // it must outlive this object
        static Deriver deriver;
        return deriver;
    }

    void post(std::shared_ptr<KeyCache::Impl> cache, std::shared_ptr<Pending> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back({std::move(cache), std::move(job)});
            if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_one();
    }

    ~Deriver() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct Job {
        std::shared_ptr<KeyCache::Impl> cache;
        std::shared_ptr<Pending> pending;
    };

    void run() {
        // Keys for later saves must not slow what the user waits for now (an unlock, a pull's
        // merge, the list): this thread and the lanes libargon2 starts from it yield to them.
        // Nice is per thread on Linux and inherited by the threads it creates.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                if (m_stop) {
                    m_jobs.clear();
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            derive(job);
            scrub_stack();
        }
    }

    static void derive(Job& job) {
        {
            // Cleared or replaced before its turn: nobody will take it.
            std::lock_guard lock(job.cache->mutex);
            if (!job.cache->holds(job.pending)) return;
            job.pending->started = true;
        }
        SecureBytes transformed;
        bool failed = true;
        try {
            auto derived = detail::transform_key(job.pending->kdf, job.pending->composite);
            if (derived) {
                transformed = std::move(*derived);
                failed = false;
            }
        } catch (...) {
        }
        {
            std::lock_guard lock(job.cache->mutex);
            job.pending->transformed = std::move(transformed);
            job.pending->failed = failed;
            job.pending->done = true;
        }
        job.cache->ready.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

void ensure_locked_memory_pool() {
    static const bool created = [] {
        SecureBytes touch(1);
        return true;
    }();
    (void)created;
}

KeyCache::KeyCache() : m_impl(std::make_shared<Impl>()) {}

KeyCache::~KeyCache() { clear(); }

void KeyCache::clear() noexcept {
    std::deque<Known> dropped;
    std::deque<std::shared_ptr<Pending>> pending;
    {
        std::lock_guard lock(m_impl->mutex);
        dropped.swap(m_impl->known);
        pending.swap(m_impl->pending);
    }
    // Botan's buffers zero themselves when released.
}

std::size_t KeyCache::size() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->known.size() + m_impl->pending.size();
}

void KeyCache::wait_until_prepared() const {
    std::unique_lock lock(m_impl->mutex);
    const auto pending = m_impl->pending;
    m_impl->ready.wait(lock, [&] {
        return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p->done; });
    });
}

void KeyCache::prepare(const KdfSettings& settings, const CompositeKey& key) const {
    auto composite = detail::composite_bytes(key);
    if (!composite) return;
    detail::prepare_key(this, settings, *composite, 1);
}

namespace detail {

std::optional<SecureBytes> cached_key(const KeyCache* cache, const KdfParameters& kdf,
                                      ByteSpan composite) {
    if (cache == nullptr) return std::nullopt;
    auto& impl = *cache->impl();
    std::lock_guard lock(impl.mutex);
    for (const Known& k : impl.known) {
        if (same_kdf(k.kdf, kdf) && same_bytes(k.composite, composite)) return k.transformed;
    }
    return std::nullopt;
}

void remember_key(const KeyCache* cache, const KdfParameters& kdf, ByteSpan composite,
                  const SecureBytes& transformed) {
    if (cache == nullptr) return;
    auto& impl = *cache->impl();
    std::lock_guard lock(impl.mutex);
    for (const Known& k : impl.known) {
        if (same_kdf(k.kdf, kdf) && same_bytes(k.composite, composite)) return;
    }
    if (impl.known.size() >= kKeptKeys) impl.known.pop_front();
    impl.known.push_back(Known{kdf, SecureBytes(composite.begin(), composite.end()), transformed});
}

std::optional<PreparedKey> take_prepared(const KeyCache* cache, const KdfSettings& settings,
                                         ByteSpan composite) {
    if (cache == nullptr) return std::nullopt;
    auto& impl = *cache->impl();
    std::unique_lock lock(impl.mutex);
    const auto matches = [&](const std::shared_ptr<Pending>& p) {
        return p->kdf.settings == settings && same_bytes(p->composite, composite);
    };
    std::shared_ptr<Pending> chosen;
    for (const auto& p : impl.pending) {
        if (matches(p) && p->done && !p->failed) {
            chosen = p;
            break;
        }
    }
    // None ready: one under way costs less to wait for than to start over; one still queued
    // behind another derivation would come later than deriving here.
    if (!chosen) {
        for (const auto& p : impl.pending) {
            if (matches(p) && p->started && !p->done) {
                chosen = p;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    impl.ready.wait(lock, [&] { return chosen->done; });
    impl.drop(chosen);
    if (chosen->failed) return std::nullopt;
    return PreparedKey{chosen->kdf, std::move(chosen->transformed)};
}

void prepare_key(const KeyCache* cache, const KdfSettings& settings, ByteSpan composite,
                 std::size_t wanted) {
    if (cache == nullptr) return;
    KdfSettings normal = settings;
    if (settings.kind == KdfKind::AesKdf) {
        normal.memory = 0;
        normal.parallelism = 0;
        normal.version = 0;
    }
    const auto& impl_ptr = cache->impl();
    std::vector<std::shared_ptr<Pending>> jobs;
    {
        std::lock_guard lock(impl_ptr->mutex);
        auto& pending = impl_ptr->pending;
        // Keys for other settings or another password serve no save any more.
        std::erase_if(pending, [&](const std::shared_ptr<Pending>& p) {
            return !(p->kdf.settings == normal) || !same_bytes(p->composite, composite) ||
                   (p->done && p->failed);
        });
        while (pending.size() + jobs.size() < wanted) {
            auto job = std::make_shared<Pending>();
            job->kdf.settings = normal;
            job->kdf.seed.resize(32);
            random_bytes(job->kdf.seed.data(), job->kdf.seed.size());
            // Never spend a derivation on settings a save would refuse.
            if (!check_kdf(job->kdf, ReadLimits{})) break;
            job->composite.assign(composite.begin(), composite.end());
            jobs.push_back(std::move(job));
        }
        pending.insert(pending.end(), jobs.begin(), jobs.end());
    }
    for (auto& job : jobs) Deriver::instance().post(impl_ptr, std::move(job));
}

}  // namespace detail
}  // namespace tessarn::kdbx::format
