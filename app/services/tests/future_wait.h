#pragma once
// Waiting for a QFuture in a test: the event loop runs until it is done (continuations on this
// thread need it), then its result is handed back or its error thrown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFuture>
#include <QThread>
#include <chrono>
#include <type_traits>

namespace tessarn::app::testhelp {

template <class T>
T waitForFuture(QFuture<T> future, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!future.isFinished()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "future did not finish in time";
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished();
    } else {
        return future.result();
    }
}

}  // namespace tessarn::app::testhelp
