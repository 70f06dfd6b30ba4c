/*
 * Provides two clocks. The system clock reports UTC time and runs coarse single-shot QTimers. The
 * manual clock's time moves only through advance, which fires due timers in order of due time and
 * then creation. Each timer handle cancels its timer when destroyed. Handles of the manual clock
 * share an alive flag with it, so a handle destroyed after its clock leaves the clock alone.
 */
#include "services/clock.h"

#include <QTimer>
#include <algorithm>

namespace tessarn::app {

namespace {

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, std::function<void()> callback) {
        m_timer.setSingleShot(true);
        // A coarse timer may fire slightly early or late, trading a few percent of accuracy for
        // fewer wake-ups.
        m_timer.setTimerType(Qt::CoarseTimer);
        // Using the timer itself as the connection's context means destroying the handle, and with
        // it the timer, disconnects the callback. That is how destroying a handle cancels its
        // timer.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(callback));
        m_timer.start(delay);
    }

private:
    QTimer m_timer;
};

class SystemClock final : public Clock {
public:
    QDateTime now() override { return QDateTime::currentDateTimeUtc(); }
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                            std::function<void()> callback) override {
        return std::make_unique<QtTimerHandle>(delay, std::move(callback));
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    // A function-local static, so every caller shares one clock created on the first call.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

class ManualClock::Handle final : public TimerHandle {
public:
    Handle(ManualClock* clock, quint64 id, std::shared_ptr<bool> alive)
        : m_clock(clock), m_id(id), m_alive(std::move(alive)) {}
    ~Handle() override {
        // The clock's destructor sets the flag to false, so a handle that outlives its clock skips
        // cancel instead of calling into a destroyed object.
        if (*m_alive) m_clock->cancel(m_id);
    }

private:
    ManualClock* m_clock;
    quint64 m_id;
    std::shared_ptr<bool> m_alive;
};

ManualClock::ManualClock(QDateTime start)
    : m_now(std::move(start)), m_alive(std::make_shared<bool>(true)) {}

ManualClock::~ManualClock() { *m_alive = false; }

std::unique_ptr<TimerHandle> ManualClock::singleShot(std::chrono::milliseconds delay,
                                                     std::function<void()> callback) {
    // Ids only grow, so timers due at the same moment fire in the order they were scheduled.
    const quint64 id = m_nextId++;
    // The due time counts from the current manual time. A zero delay fires on the next advance,
    // even advance(0).
    m_pending.push_back({id, m_now.addMSecs(delay.count()), std::move(callback)});
    return std::make_unique<Handle>(this, id, m_alive);
}

void ManualClock::cancel(quint64 id) {
    std::erase_if(m_pending, [id](const Pending& p) { return p.id == id; });
}

void ManualClock::advance(std::chrono::milliseconds by) {
    const QDateTime target = m_now.addMSecs(by.count());
    for (;;) {
        // The search runs again on every pass, so a timer that a callback schedules within the
        // window also fires during this advance.
        auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                     [](const Pending& a, const Pending& b) {
                                         return a.due < b.due || (a.due == b.due && a.id < b.id);
                                     });
        if (next == m_pending.end() || next->due > target) break;
        // Callbacks see their own due time as now. From 0, with timers at 100 and 250,
        // advance(300) fires them with now at 100, then at 250, and ends at 300.
        m_now = next->due;
        // The callback is moved out and its entry erased before the call, so a callback that
        // schedules or cancels timers cannot invalidate the iterator.
        auto callback = std::move(next->callback);
        m_pending.erase(next);
        callback();
    }
    m_now = target;
}

int ManualClock::pendingTimers() const { return static_cast<int>(m_pending.size()); }

}  // namespace tessarn::app
