#pragma once
#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "bridge/futures.h"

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

// Runs blocking file work on one background thread, in the order of the calls, so that the UI
// thread never waits for the disk and two writes of the store never interleave.
QThreadPool& fileWorkPool();

template <class F>
auto runFileWork(F&& work) {
    return QtConcurrent::run(&fileWorkPool(), std::forward<F>(work));
}

// Reads and writes of the linked vault file (a network share, maybe): on a thread of their own,
// one call after another, so that a share that hangs never holds up the local store; waited for
// a few seconds at most when the application quits.
QThreadPool& remoteWorkPool();

template <class F>
auto runRemoteWork(F&& work) {
    return QtConcurrent::run(&remoteWorkPool(), std::forward<F>(work));
}

// `future`, or a failure with `timeoutError` when it has not finished after `limit` (the work
// itself goes on; its result is dropped). Completes on the UI thread.
template <class T>
QFuture<T> withTimeout(QFuture<T> future, std::chrono::milliseconds limit,
                       std::function<std::exception_ptr()> timeoutError) {
    auto promise = std::make_shared<QPromise<T>>();
    auto settled = std::make_shared<bool>(false);
    promise->start();
    QFuture<T> out = promise->future();
    auto* context = QCoreApplication::instance();
    QTimer::singleShot(limit, context, [promise, settled, timeoutError] {
        if (std::exchange(*settled, true)) return;
        promise->setException(timeoutError());
        promise->finish();
    });
    future
        .then(context,
              [promise, settled](QFuture<T> done) {
                  if (std::exchange(*settled, true)) return;
                  try {
                      if constexpr (std::is_void_v<T>) {
                          done.waitForFinished();
                      } else {
                          promise->addResult(done.result());
                      }
                  } catch (...) {
                      promise->setException(std::current_exception());
                  }
                  promise->finish();
              })
        .onCanceled(context, [promise, settled] {
            if (std::exchange(*settled, true)) return;
            promise->setException(std::make_exception_ptr(QUnhandledException()));
            promise->finish();
        });
    return out;
}

}  // namespace tessarn::app
