#pragma once
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QFuture>
#include <QGuiApplication>
#include <QThread>
#include <chrono>

// Readable values in assertion messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << "bytes(" << bytes.size() << ") " << bytes.left(64).toHex().toStdString();
}

namespace tessarn::app::testing {

// One GUI application for the whole binary (the clipboard needs it), on the offscreen platform.
inline QCoreApplication* ensureApp() {
    if (QCoreApplication::instance()) return QCoreApplication::instance();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessarn_app_services_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return &app;
}

// Runs the event loop until the future is done, then hands back its result (or throws its error).
template <class T>
T await(QFuture<T> future, std::chrono::seconds limit = std::chrono::seconds(30)) {
    ensureApp();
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

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A byte array that starts like a KDBX 4 file.
inline QByteArray kdbxLike(const QByteArray& tail) {
    return QByteArray::fromHex("03d9a29a67fb4bb5") + tail;
}

}  // namespace tessarn::app::testing
