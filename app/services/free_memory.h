// What the window does so that its memory stays level over a long session with a big vault: the
// allocator's thresholds fixed at start-up, and free heap handed back to the system once the
// window is idle after a large change (thousands of rows replaced).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "services/clock.h"

namespace tessarn::app {

// Fixed allocator thresholds for the whole process; left alone when the environment sets them.
// glibc otherwise raises both after a large block is freed: later blocks up to 32 MiB then come
// from the arenas, and each arena keeps a free top of up to 64 MiB.
void configureAllocator();

// malloc_trim(0): the whole free pages of every arena's free blocks and the main arena's free top
// go back to the system (a thread arena's top goes on its own once the thresholds are fixed).
void releaseFreeHeap();

// One release after a burst of requests: each request restarts the wait, so a search typed key by
// key trims once, after the last reply. Cancelled when destroyed.
class IdleHeapRelease {
public:
    static constexpr std::chrono::milliseconds idleDelay{500};

    explicit IdleHeapRelease(std::function<void()> release = releaseFreeHeap)
        : m_release(std::move(release)) {}

    void schedule(Clock& clock);

private:
    std::function<void()> m_release;
    std::unique_ptr<TimerHandle> m_pending;
};

}  // namespace tessarn::app
