#include "services/secure_storage.h"

#include <qt6keychain/keychain.h>
#include <QMutex>

#include "services/async.h"

namespace tessarn::app {

namespace {

QMutex g_storageLock;
std::shared_ptr<SecureStorage> g_storage;

QString errorCodeName(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError: return QStringLiteral("NoError");
        case QKeychain::EntryNotFound: return QStringLiteral("EntryNotFound");
        case QKeychain::CouldNotDeleteEntry: return QStringLiteral("CouldNotDeleteEntry");
        case QKeychain::AccessDeniedByUser: return QStringLiteral("AccessDeniedByUser");
        case QKeychain::AccessDenied: return QStringLiteral("AccessDenied");
        case QKeychain::NoBackendAvailable: return QStringLiteral("NoBackendAvailable");
        case QKeychain::NotImplemented: return QStringLiteral("NotImplemented");
        case QKeychain::OtherError: return QStringLiteral("OtherError");
    }
    return QStringLiteral("OtherError");
}

ServiceError platformErrorOf(const QKeychain::Job& job) {
    return ServiceError::platform(errorCodeName(job.error()), job.errorString(),
                                  QStringLiteral("key %1").arg(job.key()));
}

// Starts a QtKeychain job and completes the promise from its finished signal; `onDone` turns the
// finished job into the result (or throws a ServiceError).
template <class T, class Job, class OnDone>
QFuture<T> runJob(Job* job, const QString& key, OnDone onDone) {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    job->setAutoDelete(true);
    // A keychain without a Secret Service must fail, never write the secret to a plain file.
    job->setInsecureFallback(false);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [promise, onDone](QKeychain::Job* done) {
        try {
            if constexpr (std::is_void_v<T>) {
                onDone(static_cast<Job&>(*done));
            } else {
                promise->addResult(onDone(static_cast<Job&>(*done)));
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    job->start();
    return future;
}

QString joinedText(const ServiceError& error) {
    return error.code() + u' ' + error.message() + u' ' + error.details();
}

bool isPlatformErrorWith(const ServiceError& error, const QString& status) {
    return error.kind() == ServiceError::Kind::Platform && joinedText(error).contains(status);
}

QCoro::Task<void> secureWriteTask(QString key, QString value) {
    const auto storage = SecureStorage::current();
    bool duplicate = false;
    try {
        const auto written = storage->write(key, value, StorageConfig::standard);
        co_await written;
        co_return;
    } catch (const ServiceError& error) {
        if (!isPlatformErrorWith(error, QStringLiteral("-25299"))) throw;
        duplicate = true;
    }
    if (duplicate) {
        const auto deleted = secureDelete(StorageConfig::standard, key);
        co_await deleted;
        const auto again = storage->write(key, value, StorageConfig::standard);
        co_await again;
    }
}

QCoro::Task<void> secureDeleteTask(StorageConfig config, QString key) {
    const auto storage = SecureStorage::current();
    try {
        const auto removed = storage->remove(key, config);
        co_await removed;
    } catch (const ServiceError& error) {
        if (!isPlatformErrorWith(error, QStringLiteral("-34018"))) throw;
    }
}

}  // namespace

std::shared_ptr<SecureStorage> SecureStorage::current() {
    QMutexLocker lock(&g_storageLock);
    if (!g_storage) g_storage = std::make_shared<KeychainSecureStorage>();
    return g_storage;
}

void SecureStorage::setCurrent(std::shared_ptr<SecureStorage> storage) {
    QMutexLocker lock(&g_storageLock);
    g_storage = std::move(storage);
}

KeychainSecureStorage::KeychainSecureStorage(QString serviceName)
    : m_service(std::move(serviceName)) {}

QFuture<std::optional<QString>> KeychainSecureStorage::read(const QString& key, StorageConfig) {
    return runJob<std::optional<QString>>(
        new QKeychain::ReadPasswordJob(m_service), key,
        [](QKeychain::ReadPasswordJob& job) -> std::optional<QString> {
            if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
            if (job.error() != QKeychain::NoError) throw platformErrorOf(job);
            return job.textData();
        });
}

QFuture<void> KeychainSecureStorage::write(const QString& key, const QString& value,
                                           StorageConfig) {
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setTextData(value);
    return runJob<void>(job, key, [](QKeychain::WritePasswordJob& done) {
        if (done.error() != QKeychain::NoError) throw platformErrorOf(done);
    });
}

QFuture<void> KeychainSecureStorage::remove(const QString& key, StorageConfig) {
    return runJob<void>(
        new QKeychain::DeletePasswordJob(m_service), key, [](QKeychain::DeletePasswordJob& job) {
            if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
                return;
            throw platformErrorOf(job);
        });
}

QFuture<bool> KeychainSecureStorage::containsKey(const QString& key, StorageConfig config) {
    return read(key, config).then([](const std::optional<QString>& value) {
        return value.has_value();
    });
}

std::optional<ServiceError> MemorySecureStorage::check(Op op, const QString& key) {
    ++m_calls;
    if (!m_hook) return std::nullopt;
    return m_hook(op, key);
}

QFuture<std::optional<QString>> MemorySecureStorage::read(const QString& key, StorageConfig) {
    if (auto error = check(Op::read, key))
        return failedFuture<std::optional<QString>>(std::make_exception_ptr(*error));
    auto it = m_items.constFind(key);
    return readyFuture(it == m_items.constEnd() ? std::optional<QString>()
                                                : std::optional<QString>(*it));
}

QFuture<void> MemorySecureStorage::write(const QString& key, const QString& value, StorageConfig) {
    if (auto error = check(Op::write, key))
        return failedFuture<void>(std::make_exception_ptr(*error));
    m_items.insert(key, value);
    return readyFuture();
}

QFuture<void> MemorySecureStorage::remove(const QString& key, StorageConfig) {
    if (auto error = check(Op::remove, key))
        return failedFuture<void>(std::make_exception_ptr(*error));
    m_items.remove(key);
    return readyFuture();
}

QFuture<bool> MemorySecureStorage::containsKey(const QString& key, StorageConfig) {
    if (auto error = check(Op::containsKey, key))
        return failedFuture<bool>(std::make_exception_ptr(*error));
    return readyFuture(m_items.contains(key));
}

QFuture<void> secureWrite(const QString& key, const QString& value) {
    return toFuture(secureWriteTask(key, value));
}

QFuture<void> secureDelete(StorageConfig config, const QString& key) {
    return toFuture(secureDeleteTask(config, key));
}

}  // namespace tessarn::app
