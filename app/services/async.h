#pragma once
#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrent>
#include <exception>
#include <memory>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace tessarn::app {

// Futures of the services: a coroutine (QCoro) for flows with several steps, exposed as a QFuture
// so that callers can chain it with QFuture::then or co_await it.
//
// g++ 12 destroys some temporaries of a co_await expression twice (a lambda's captures, for one),
// so coroutines here await only named futures: `const auto f = call(...); co_await f;`.
template <class T>
QFuture<T> toFuture(QCoro::Task<T> task) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // The driver task runs eagerly up to its first suspension and keeps its frame alive until
    // it finishes, although nobody awaits it.
    [](QCoro::Task<T> inner, std::shared_ptr<QPromise<T>> out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
            } else {
                T value = co_await inner;
                out->addResult(std::move(value));
            }
        } catch (...) {
            out->setException(std::current_exception());
        }
        out->finish();
    }(std::move(task), promise);
    return future;
}

template <class T>
QFuture<T> failedFuture(std::exception_ptr error) {
    QPromise<T> promise;
    promise.start();
    promise.setException(std::move(error));
    promise.finish();
    return promise.future();
}

template <class T>
QFuture<std::decay_t<T>> readyFuture(T&& value) {
    return QtFuture::makeReadyFuture(std::forward<T>(value));
}

inline QFuture<void> readyFuture() { return QtFuture::makeReadyFuture(); }

// Runs blocking file work on one background thread, in the order of the calls, so that the UI
// thread never waits for the disk and two writes of the store never interleave.
QThreadPool& fileWorkPool();

template <class F>
auto runFileWork(F&& work) {
    return QtConcurrent::run(&fileWorkPool(), std::forward<F>(work));
}

}  // namespace tessarn::app
