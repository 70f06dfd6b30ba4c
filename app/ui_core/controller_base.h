// What every screen and sheet controller does the same way: one action at a time with the busy
// state the screen shows meanwhile, an action that stops when its controller goes and reports
// its failure the way the screen shows failures (the pill toast through UiHooks, or the screen's
// error line), and the replies of the dialogs a flow opens and waits for.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

namespace tessarn::app {

class BusyState;

// One running action of a BusyState. Moving it hands the action on; destroying it (or land())
// ends the action, however the flow ended, while the controller lives. An empty flight means the
// action was refused because another one runs.
class [[nodiscard]] Flight {
public:
    Flight() = default;
    Flight(Flight&& other) noexcept;
    Flight& operator=(Flight&& other) noexcept;
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() { land(); }

    explicit operator bool() const { return m_state != nullptr; }
    // Ends the action now (the busy state clears) instead of when the flight goes.
    void land();

private:
    friend class BusyState;
    Flight(QObject* owner, BusyState* state) : m_owner(owner), m_state(state) {}
    QPointer<QObject> m_owner;
    BusyState* m_state = nullptr;
};

// The busy state of a controller (or of one of its actions): which action runs, if any. The only
// writer is a Flight, so the state always clears when the action ends, and `changed` (the
// controller's notify signal) is called on every change.
class BusyState {
public:
    BusyState(QObject* owner, std::function<void()> changed)
        : m_owner(owner), m_changed(std::move(changed)) {}
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;

    bool busy() const { return m_action != 0; }
    // Whether `action` is the one that runs.
    bool busyWith(int action) const { return m_action == action; }

    // Starts `action` (not 0) unless one runs already: a second press while it runs is ignored,
    // and gets an empty flight.
    Flight begin(int action = 1);

private:
    friend class Flight;
    void set(int action);

    QObject* m_owner;
    std::function<void()> m_changed;
    int m_action = 0;
};

// Thrown by a guarded wait whose controller went meanwhile: the action ends without a word.
struct ControllerGone {};

// The lifetime guard of one action of a controller (a coroutine). `co_await guard(future)` waits
// like `co_await future`, then ends the action (ControllerGone) when the controller went
// meanwhile, so every step after it may use the controller. Like every wait here, it takes a
// named future (services/async.h).
class ActionGuard {
public:
    explicit ActionGuard(QObject* owner) : m_owner(owner) {}

    bool alive() const { return !m_owner.isNull(); }
    // Ends the action when the controller went (after a wait the guard did not make).
    void check() const {
        if (!m_owner) throw ControllerGone{};
    }

    template <class T>
    class Wait {
    public:
        Wait(const ActionGuard& guard, const QFuture<T>& future)
            : m_guard(&guard), m_future(&future) {}
        bool await_ready() const noexcept {
            return m_future->isFinished() || m_future->isCanceled();
        }
        void await_suspend(std::coroutine_handle<> waiting) const {
            auto* watcher = new QFutureWatcher<T>();
            QObject::connect(watcher, &QFutureWatcherBase::finished, [watcher, waiting] {
                watcher->deleteLater();
                waiting.resume();
            });
            watcher->setFuture(*m_future);
        }
        T await_resume() const {
            m_guard->check();
            // Finished: this does not block; it raises what the future failed with.
            if constexpr (std::is_void_v<T>) {
                QFuture<T>(*m_future).waitForFinished();
            } else {
                return m_future->result();
            }
        }

    private:
        // Pointers only: g++ 12 may destroy a co_await expression's temporaries twice.
        const ActionGuard* m_guard;
        const QFuture<T>* m_future;
    };

    template <class T>
    Wait<T> operator()(const QFuture<T>& future) const {
        return Wait<T>(*this, future);
    }

private:
    QPointer<QObject> m_owner;
};

// Runs `action` of `owner` to its end: what it fails with goes to `report` while the owner lives
// (the way its screen shows failures); an action whose owner went ends quietly. The action's
// locals are gone when `report` runs; what it took as parameters (a Flight handed in, say) goes
// after it, as when the action caught its failure itself.
template <class Report>
QCoro::Task<void> runAction(QObject* owner, QCoro::Task<void> action, Report report) {
    const QPointer<QObject> self(owner);
    std::exception_ptr failure;
    try {
        co_await action;
    } catch (const ControllerGone&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) report(failure);
}

// The typed reply of a dialog a flow opens and waits for. ask() returns the future the flow
// awaits; the dialog's answer settles it once (later answers find nothing waiting). A question
// still open when the controller goes is answered with `dismissed`, so the waiting flow wakes,
// finds its controller gone and stops.
template <class T>
class DialogReply {
public:
    explicit DialogReply(T dismissed = T{}) : m_dismissed(std::move(dismissed)) {}
    DialogReply(const DialogReply&) = delete;
    DialogReply& operator=(const DialogReply&) = delete;
    ~DialogReply() { answer(m_dismissed); }

    QFuture<T> ask() {
        answer(m_dismissed);
        m_waiting = std::make_shared<QPromise<T>>();
        m_waiting->start();
        return m_waiting->future();
    }
    bool waiting() const { return m_waiting != nullptr; }
    void answer(T value) {
        if (!m_waiting) return;
        const auto promise = std::exchange(m_waiting, nullptr);
        promise->addResult(std::move(value));
        promise->finish();
    }

private:
    T m_dismissed;
    std::shared_ptr<QPromise<T>> m_waiting;
};

// A dialog that only reports that it closed.
template <>
class DialogReply<void> {
public:
    DialogReply() = default;
    DialogReply(const DialogReply&) = delete;
    DialogReply& operator=(const DialogReply&) = delete;
    ~DialogReply() { answer(); }

    QFuture<void> ask() {
        answer();
        m_waiting = std::make_shared<QPromise<void>>();
        m_waiting->start();
        return m_waiting->future();
    }
    bool waiting() const { return m_waiting != nullptr; }
    void answer() {
        if (!m_waiting) return;
        const auto promise = std::exchange(m_waiting, nullptr);
        promise->finish();
    }

private:
    std::shared_ptr<QPromise<void>> m_waiting;
};

}  // namespace tessarn::app
