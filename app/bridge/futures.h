// Futures that are settled already: the one ready and the one failed future of every layer.
#pragma once

#include <QFuture>
#include <QPromise>
#include <exception>
#include <type_traits>
#include <utility>

namespace tessarn::app {

// A future that has already failed with `error`.
template <typename T>
QFuture<T> failedFuture(std::exception_ptr error) {
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.setException(std::move(error));
    promise.finish();
    return future;
}

// A future that already holds `value`.
template <typename T>
QFuture<std::decay_t<T>> readyFuture(T&& value) {
    return QtFuture::makeReadyFuture(std::forward<T>(value));
}

// A future of nothing that has already finished.
inline QFuture<void> readyFuture() { return QtFuture::makeReadyFuture(); }

}  // namespace tessarn::app
