#pragma once
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>
#include <QFuture>
#include <QGuiApplication>
#include <QThread>
#include <chrono>
#include "services/tests/future_wait.h"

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
    return testhelp::waitForFuture(std::move(future), limit);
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
