#include "services/free_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace tessarn::app {

void configureAllocator() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
        std::getenv("GLIBC_TUNABLES")) {
        return;
    }
    // glibc's own starting values, kept: setting them turns the sliding thresholds off, so a
    // vault's buffers and the list's replies are mapped on their own and unmapped when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void releaseFreeHeap() { malloc_trim(0); }

void IdleHeapRelease::schedule(Clock& clock) {
    // Replacing the handle cancels the wait before it.
    m_pending = clock.singleShot(idleDelay, [release = m_release] { release(); });
}

}  // namespace tessarn::app
