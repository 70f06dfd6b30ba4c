#pragma once
// Transformed keys a session has derived or written, so that a file it wrote or already read
// opens again without a second key derivation, and a save finds its key derived ahead of time.
#include <cstdint>
#include <memory>

#include "tessarn/kdbx/format/database.h"

namespace tessarn::kdbx::format {

class CompositeKey;

// Thread-safe. Keys are held in locked memory, matched by the file's key-derivation parameters
// and seed and by the composite key, and wiped by clear() and by the destructor. The first save
// with given settings and composite key takes a key prepared ahead (a fresh seed) or derives
// one; later saves keep that seed and key, as long as the settings and the master key stay (each
// file still gets its own master seed and IV, so its encryption keys differ). A seed found only
// in a file read is never written with.
class KeyCache {
public:
    KeyCache();
    ~KeyCache();
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // Starts deriving, on a thread of its own, the key of the next save with these settings and
    // a fresh seed (unless one is prepared or in progress already, or an earlier save's key
    // serves). Settings beyond what a save
    // may write are ignored.
    void prepare(const KdfSettings& settings, const CompositeKey& key) const;
    // Wipes every key; a derivation still running is wiped and dropped when it ends.
    void clear() noexcept;
    // Keys held, the prepared one included; for tests.
    std::size_t size() const;
    // Waits until the key being prepared (if any) is ready; for tests, whose saves would
    // otherwise race the preparing thread.
    void wait_until_prepared() const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return m_impl; }

private:
    std::shared_ptr<Impl> m_impl;
};

// Creates Botan's locked-memory pool now if it does not exist yet. A static object built after
// this call is destroyed before the pool at exit, so it may hold a KeyCache until then.
void ensure_locked_memory_pool();

// Key derivations this process has run (opens, saves and prepared keys), and those the calling
// thread ran (not the prepared keys, which a thread of their own derives); for tests and
// benchmarks.
std::uint64_t key_derivations();
std::uint64_t key_derivations_on_this_thread();
// Counts derivations a helper thread ran for this thread's work (an open handed to it) as this
// thread's own, so the count of a call stays what it would be without the helper.
void count_key_derivations_on_this_thread(std::uint64_t derivations);

// Told after every key derivation of this process, on the thread that ran it: whether it was a
// key prepared ahead (off the caller's path) and how long it took. One at a time; for logs that
// benchmarks read. Never sees a key.
using DerivationObserver = void (*)(bool prepared, double milliseconds);
void set_derivation_observer(DerivationObserver observer);

}  // namespace tessarn::kdbx::format
