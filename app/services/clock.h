#pragma once
#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tessarn::app {

// A pending one-shot timer; destroying the handle cancels it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

// Time and timers of the UI services, injectable so that tests run timers without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() = 0;
    // Calls `callback` once, on the thread of the caller's event loop, after `delay`.
    virtual std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                                    std::function<void()> callback) = 0;

    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to; `advance` fires the timers that fall due, in order.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    ~ManualClock() override;
    QDateTime now() override { return m_now; }
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                            std::function<void()> callback) override;
    void advance(std::chrono::milliseconds by);
    int pendingTimers() const;

private:
    struct Pending {
        quint64 id;
        QDateTime due;
        std::function<void()> callback;
    };
    class Handle;
    friend class Handle;
    void cancel(quint64 id);

    QDateTime m_now;
    quint64 m_nextId = 1;
    std::vector<Pending> m_pending;
    std::shared_ptr<bool> m_alive;
};

}  // namespace tessarn::app
