#pragma once
// Helpers of the save-and-sync tests: the application object, the real core in this process,
// vault files made by the KDBX library (as another device would), and a remote source that
// can be told to fail or to hold its answers.
#include <gtest/gtest.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/remote_source.h"
#include "services/service_error.h"
#include "services/tests/future_wait.h"
#include "tessarn/core/model.h"

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << "bytes(" << bytes.size() << ") " << bytes.left(32).toHex().toStdString();
}

namespace tessarn::app::synctest {

inline const QString kPassword = QStringLiteral("correct horse");

QCoreApplication* ensureApp();
// Binds the core of libtessarn.so (loaded with this binary) once per process.
void ensureCore();

// Runs the event loop until the future is done, then hands back its result (or throws).
template <class T>
T await(QFuture<T> future, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ensureApp();
    return testhelp::waitForFuture(std::move(future), limit);
}

// Runs the event loop for a while (lets queued work run that a test expects not to happen).
void spin(int ms);
// Runs the event loop until `condition` holds; false after `limitMs`.
bool waitUntil(const std::function<bool()>& condition, int limitMs = 30000);

// The error a finished future failed with, or none.
template <class T>
std::exception_ptr failureOf(QFuture<T> future) {
    try {
        await(future);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
std::optional<ServiceError> serviceErrorOf(const std::exception_ptr& error);
// what() of any error.
std::string textOf(const std::exception_ptr& error);

// A vault with fast key derivation holding entries with these titles.
core::Vault makeVault(const QStringList& titles);
QByteArray saveVault(const core::Vault& vault, const QString& password = kPassword);
core::Vault openVault(const QByteArray& bytes, const QString& password = kPassword);
// A vault file under a key file, with or without a password.
QByteArray saveVaultWithKeyFile(const core::Vault& vault, const std::optional<QString>& password,
                                const QByteArray& keyFile);
// Whether a vault file opens with this password and/or key file.
bool opensWith(const QByteArray& bytes, const std::optional<QString>& password,
               const std::optional<QByteArray>& keyFile);
// Titles of the entries of a vault file, sorted; "<unreadable>" when it does not open.
QStringList titlesOf(const QByteArray& bytes, const QString& password = kPassword);
// The password of the entry with this title in a vault file.
std::string passwordOf(const QByteArray& bytes, const std::string& title);
// Another device's change: opens `bytes`, applies `change`, saves.
QByteArray changed(const QByteArray& bytes, const std::function<void(core::Vault&)>& change);
void addEntry(core::Vault& vault, const std::string& title);

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);
// An engine's folders in `root`: support/ (the local store, named in `support`), docs/, and
// remote/ with the linked file's path in `remote`; false when `root` is not usable.
bool makeEngineDirs(const QTemporaryDir& root, QString& support, QString& remote);
bool exists(const QString& path);

// A remote source over a file, as a test wants it: reads and writes can fail, a write can
// report that the remote changed (after another device changed it), and reads can be held
// until the test lets them go.
class ScriptedRemote final : public RemoteSource {
public:
    ScriptedRemote(QString path, RemoteKind kind = RemoteKind::files)
        : m_path(std::move(path)), m_kind(kind) {}

    RemoteKind kind() const override { return m_kind; }
    QFuture<RemoteRead> read() override;
    QFuture<void> write(const QByteArray& bytes, const std::optional<QString>& version) override;
    QJsonObject toJson() const override;

    std::optional<ServiceError> readError;
    std::optional<ServiceError> writeError;
    // Called before the next writes, one per write: changes the file as another device would
    // and makes that write fail with RemoteChanged.
    std::vector<std::function<QByteArray(const QByteArray&)>> concurrentChanges;
    // While set, reads wait until release() (or fail()) is called.
    bool holdReads = false;
    void release();
    void fail(const ServiceError& error);
    bool readHeld() const { return m_held != nullptr; }

    int reads = 0;
    int writes = 0;
    QStringList events;  // "read", "write", "changed"
    QList<std::optional<QString>> versionsSeen;

private:
    QString m_path;
    RemoteKind m_kind;
    int m_version = 0;
    std::shared_ptr<QPromise<RemoteRead>> m_held;
};

}  // namespace tessarn::app::synctest
