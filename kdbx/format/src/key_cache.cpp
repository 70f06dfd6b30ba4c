// Transformed keys kept for a session, and the next save's key derived ahead of time.
#include "tessarn/kdbx/format/key_cache.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    std::shared_ptr<Pending> pending;
};

namespace {

constexpr std::size_t kKeptKeys = 8;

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
        }
    }

    static void derive(Job& job) {
        {
            // Cleared or replaced before its turn: nobody will take it.
            std::lock_guard lock(job.cache->mutex);
            if (job.cache->pending != job.pending) return;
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
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(m_impl->mutex);
        dropped.swap(m_impl->known);
        pending = std::move(m_impl->pending);
    }
    // Botan's buffers zero themselves when released.
}

std::size_t KeyCache::size() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->known.size() + (m_impl->pending ? 1 : 0);
}

void KeyCache::wait_until_prepared() const {
    std::unique_lock lock(m_impl->mutex);
    const std::shared_ptr<Pending> pending = m_impl->pending;
    if (pending) m_impl->ready.wait(lock, [&] { return pending->done; });
}

void KeyCache::prepare(const KdfSettings& settings, const CompositeKey& key) const {
    auto composite = detail::composite_bytes(key);
    if (!composite) return;
    detail::prepare_key(this, settings, *composite);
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
    std::shared_ptr<Pending> pending = impl.pending;
    if (!pending || !(pending->kdf.settings == settings) ||
        !same_bytes(pending->composite, composite))
        return std::nullopt;
    // Still queued behind another derivation: deriving here is sooner than waiting for both.
    if (!pending->started) {
        impl.pending.reset();
        return std::nullopt;
    }
    // Under way already: waiting for it costs less than starting over.
    impl.ready.wait(lock, [&] { return pending->done; });
    if (impl.pending == pending) impl.pending.reset();
    if (pending->failed) return std::nullopt;
    return PreparedKey{pending->kdf, std::move(pending->transformed)};
}

void prepare_key(const KeyCache* cache, const KdfSettings& settings, ByteSpan composite) {
    if (cache == nullptr) return;
    KdfParameters kdf;
    kdf.settings = settings;
    if (settings.kind == KdfKind::AesKdf) {
        kdf.settings.memory = 0;
        kdf.settings.parallelism = 0;
        kdf.settings.version = 0;
    }
    kdf.seed.resize(32);
    random_bytes(kdf.seed.data(), kdf.seed.size());
    // Never spend a derivation on settings a save would refuse.
    if (!check_kdf(kdf, ReadLimits{})) return;
    const auto& impl_ptr = cache->impl();
    auto job = std::make_shared<Pending>();
    job->kdf = std::move(kdf);
    job->composite.assign(composite.begin(), composite.end());
    {
        std::lock_guard lock(impl_ptr->mutex);
        const auto& current = impl_ptr->pending;
        if (current && current->kdf.settings == job->kdf.settings &&
            same_bytes(current->composite, composite) && !(current->done && current->failed))
            return;
        impl_ptr->pending = job;
    }
    Deriver::instance().post(impl_ptr, std::move(job));
}

}  // namespace detail
}  // namespace tessarn::kdbx::format
