/*
 * Shared helpers for the sync tests. They pump the Qt event loop while waiting, unpack exceptions
 * from failed futures, build and read KDBX vault bytes through the kdbx library, read and write
 * files, and provide ScriptedRemote. ScriptedRemote is a RemoteSource over one file with a version
 * counter that starts at 0. A read hands that counter out as a decimal string, and a write
 * succeeds only when it brings back the current string; otherwise it fails with remoteChanged.
 * Tests can make reads and writes fail, queue changes made as if by another device, and hold reads
 * until they release them.
 */
#include "sync_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <algorithm>

#include "services/file_io.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::app::synctest {

// Busy-loops for at least `ms`, letting each pass process events for up to 5 ms.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The condition is checked before the timer, so one that already holds returns true even with a
// zero limit. The loop gives up only after the limit has passed, and sleeps 1 ms between passes.
bool waitUntil(const std::function<bool()>& condition, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Rethrows to learn the type. A null pointer or any other exception type gives none, and a
// ServiceError is returned as a copy.
std::optional<ServiceError> serviceErrorOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e;
    } catch (...) {
        return std::nullopt;  // another type: no ServiceError
    }
}

// A null pointer gives an empty string, and anything not derived from std::exception gives
// "<unknown>".
std::string textOf(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "<unknown>";
    }
}

void addEntry(core::Vault& vault, const std::string& title) {
    core::Entry e;
    e.title = title;
    e.username = title + "@example.org";
    e.password = "pw-" + title;
    e.created = core::Time::from_unix(1'700'000'000);
    e.modified = e.created;
    vault.root.entries.push_back(std::move(e));
}

core::Vault makeVault(const QStringList& titles) {
    core::Vault vault = core::Vault::create("Work");
    // Kept at small settings so that key derivation in tests is quick.
    vault.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
    for (const QString& t : titles) addEntry(vault, t.toStdString());
    return vault;
}

// A failed save is a non-fatal test failure and returns empty bytes, so the test goes on running.
QByteArray saveVault(const core::Vault& vault, const QString& password) {
    auto saved = kdbx::save_bytes(vault, kdbx::UnlockKey::from_password(password.toStdString()));
    if (!saved) {
        ADD_FAILURE() << saved.error().message();
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(saved->data()),
                      static_cast<qsizetype>(saved->size()));
}

// Unlike saveVault, a failure to open throws runtime_error. titlesOf and passwordOf rely on that.
core::Vault openVault(const QByteArray& bytes, const QString& password) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    auto opened = kdbx::open_bytes(std::span(data, static_cast<std::size_t>(bytes.size())),
                                   kdbx::UnlockKey::from_password(password.toStdString()));
    if (!opened) throw std::runtime_error("cannot open vault: " + opened.error().message());
    return std::move(*opened);
}

namespace {
// Either part may be absent, and each absent part is passed on as an empty optional.
kdbx::UnlockKey unlockKeyOf(const std::optional<QString>& password,
                            const std::optional<QByteArray>& keyFile) {
    std::optional<std::string> pw;
    if (password) pw = password->toStdString();
    std::optional<std::vector<std::uint8_t>> key;
    if (keyFile) key = std::vector<std::uint8_t>(keyFile->begin(), keyFile->end());
    return kdbx::UnlockKey(std::move(pw), std::move(key));
}
}  // namespace

QByteArray saveVaultWithKeyFile(const core::Vault& vault, const std::optional<QString>& password,
                                const QByteArray& keyFile) {
    auto saved = kdbx::save_bytes(vault, unlockKeyOf(password, keyFile));
    if (!saved) {
        ADD_FAILURE() << saved.error().message();
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(saved->data()),
                      static_cast<qsizetype>(saved->size()));
}

bool opensWith(const QByteArray& bytes, const std::optional<QString>& password,
               const std::optional<QByteArray>& keyFile) {
    const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    return kdbx::open_bytes(file, unlockKeyOf(password, keyFile)).has_value();
}

// Any failure, such as a wrong password or damaged bytes, collapses to the single entry
// "<unreadable>". Sorting makes the result independent of entry order.
QStringList titlesOf(const QByteArray& bytes, const QString& password) {
    try {
        const core::Vault vault = openVault(bytes, password);
        QStringList titles;
        for (const core::Entry* e : vault.all_entries()) titles << QString::fromStdString(e->title);
        titles.sort();
        return titles;
    } catch (...) {
        return {QStringLiteral("<unreadable>")};
    }
}

std::string passwordOf(const QByteArray& bytes, const std::string& title) {
    const core::Vault vault = openVault(bytes);
    for (const core::Entry* e : vault.all_entries()) {
        if (e->title == title) return e->password;
    }
    return "<none>";
}

// Reads and re-saves with kPassword, so the input must open with that password.
QByteArray changed(const QByteArray& bytes, const std::function<void(core::Vault&)>& change) {
    core::Vault vault = openVault(bytes);
    change(vault);
    return saveVault(vault);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    fileio::writeFileAtomically(path, bytes);
}

// Returns false without touching the outputs when `root` is invalid. Otherwise both paths are set
// before the folders are made. The remote file itself is not created, only its folder.
bool makeEngineDirs(const QTemporaryDir& root, QString& support, QString& remote) {
    if (!root.isValid()) return false;
    support = root.path() + "/support";
    remote = root.path() + "/remote/Vault.kdbx";
    return QDir().mkpath(support) && QDir().mkpath(root.path() + "/docs") &&
           QDir().mkpath(root.path() + "/remote");
}

bool exists(const QString& path) { return QFileInfo::exists(path); }

// Every call is counted and logged, held ones included. A held read keeps its promise in m_held
// and returns a future that stays unfinished. Otherwise the checks run in order: a set readError,
// then a missing file (NoLinkedFile), then the file's content with the current version.
QFuture<RemoteRead> ScriptedRemote::read() {
    ++reads;
    events << QStringLiteral("read");
    if (holdReads) {
        m_held = std::make_shared<QPromise<RemoteRead>>();
        m_held->start();
        return m_held->future();
    }
    QPromise<RemoteRead> promise;
    promise.start();
    if (readError) {
        promise.setException(std::make_exception_ptr(*readError));
    } else if (!exists(m_path)) {
        promise.setException(
            std::make_exception_ptr(ServiceError::known(ServiceError::Reason::NoLinkedFile)));
    } else {
        promise.addResult(RemoteRead{readFile(m_path), QString::number(m_version)});
    }
    promise.finish();
    return promise.future();
}

// Reads the file when released, not when the read was made, so changes in between are seen. It
// does nothing if no read is held, and clears holdReads so later reads answer at once.
void ScriptedRemote::release() {
    auto held = std::exchange(m_held, nullptr);
    if (!held) return;
    holdReads = false;
    held->addResult(RemoteRead{readFile(m_path), QString::number(m_version)});
    held->finish();
}

// Settles the held read with `error` and clears holdReads. It does nothing if no read is held.
void ScriptedRemote::fail(const ServiceError& error) {
    auto held = std::exchange(m_held, nullptr);
    if (!held) return;
    holdReads = false;
    held->setException(std::make_exception_ptr(error));
    held->finish();
}

// Checks run in order: writeError, then a queued concurrent change, then the version, then the
// real write. The counters and events are updated even for writes that fail.
QFuture<void> ScriptedRemote::write(const QByteArray& bytes,
                                    const std::optional<QString>& version) {
    ++writes;
    events << QStringLiteral("write");
    versionsSeen << version;
    QPromise<void> promise;
    promise.start();
    if (writeError) {
        promise.setException(std::make_exception_ptr(*writeError));
    } else if (!concurrentChanges.empty()) {
        // Takes the oldest queued change and applies it to the current file. It then bumps the
        // version, so the caller's version is stale, and logs "changed" after "write".
        auto change = concurrentChanges.front();
        concurrentChanges.erase(concurrentChanges.begin());
        writeFile(m_path, change(readFile(m_path)));
        ++m_version;
        events << QStringLiteral("changed");
        promise.setException(std::make_exception_ptr(ServiceError::remoteChanged()));
    } else if (version != QString::number(m_version)) {
        // Written against a version this remote never handed out (or an older one).
        promise.setException(std::make_exception_ptr(ServiceError::remoteChanged()));
    } else {
        writeFile(m_path, bytes);
        // For example, a read hands out "0", a write with "0" succeeds, and the next read then
        // hands out "1".
        ++m_version;
    }
    promise.finish();
    return promise.future();
}

QJsonObject ScriptedRemote::toJson() const {
    // Only the remote's kind is written out.
    return QJsonObject{{QStringLiteral("kind"), remoteKindName(m_kind)}};
}

}  // namespace tessarn::app::synctest
