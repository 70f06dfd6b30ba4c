/*
 * Provides the keychain backends and the two helpers that service writes and deletes go through.
 * platform() serves the interface over the shell's channel. MemorySecureStorage keeps values in a
 * hash, counts calls and can inject failures. secureWrite retries once after a duplicate-item
 * error, and secureDelete treats a missing-entitlement error as success. Both recognise these
 * errors by searching the error's text.
 */
#include "services/secure_storage.h"

#include "services/async.h"
#include "services/channel_services.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {

QString joinedText(const ServiceError& error) {
    return error.code() + u' ' + error.message() + u' ' + error.details();
}

// Matches the status anywhere in the code, message and details, and only for the Platform kind.
bool isPlatformErrorWith(const ServiceError& error, const QString& status) {
    return error.kind() == ServiceError::Kind::Platform && joinedText(error).contains(status);
}

QCoro::Task<void> secureWriteTask(std::shared_ptr<SecureStorage> storage, QString key,
                                  QString value) {
    // A flag is used because a coroutine cannot co_await inside a catch handler; the recovery runs
    // after the handler instead.
    bool duplicate = false;
    try {
        const auto written = storage->write(key, value, StorageConfig::standard);
        co_await written;
        co_return;
    } catch (const ServiceError& error) {
        if (!isPlatformErrorWith(error, QStringLiteral("-25299"))) throw;
        duplicate = true;
    }
    // Deletion goes through secureDelete, so a missing-entitlement error there is ignored. A
    // failure of the second write propagates.
    if (duplicate) {
        const auto deleted = secureDelete(storage, StorageConfig::standard, key);
        co_await deleted;
        const auto again = storage->write(key, value, StorageConfig::standard);
        co_await again;
    }
}

QCoro::Task<void> secureDeleteTask(std::shared_ptr<SecureStorage> storage, StorageConfig config,
                                   QString key) {
    try {
        const auto removed = storage->remove(key, config);
        co_await removed;
    } catch (const ServiceError& error) {
        // Any other failure is rethrown.
        if (!isPlatformErrorWith(error, QStringLiteral("-34018"))) throw;
    }
}

}  // namespace

std::shared_ptr<SecureStorage> SecureStorage::platform() {
    return std::make_shared<ChannelSecureStorage>(platformChannel(shell::channels::kSecureStorage));
}

std::optional<ServiceError> MemorySecureStorage::check(Op op, const QString& key) {
    // Counts every call, including the ones the hook fails.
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
    // insert overwrites an existing value, so this store never reports a duplicate.
    m_items.insert(key, value);
    return readyFuture();
}

QFuture<void> MemorySecureStorage::remove(const QString& key, StorageConfig) {
    if (auto error = check(Op::remove, key))
        return failedFuture<void>(std::make_exception_ptr(*error));
    // Removing a missing key is a no-op, which matches the interface rule.
    m_items.remove(key);
    return readyFuture();
}

QFuture<bool> MemorySecureStorage::containsKey(const QString& key, StorageConfig) {
    if (auto error = check(Op::containsKey, key))
        return failedFuture<bool>(std::make_exception_ptr(*error));
    return readyFuture(m_items.contains(key));
}

QFuture<void> secureWrite(std::shared_ptr<SecureStorage> storage, const QString& key,
                          const QString& value) {
    return toFuture(secureWriteTask(std::move(storage), key, value));
}

QFuture<void> secureDelete(std::shared_ptr<SecureStorage> storage, StorageConfig config,
                           const QString& key) {
    return toFuture(secureDeleteTask(std::move(storage), config, key));
}

}  // namespace tessarn::app
