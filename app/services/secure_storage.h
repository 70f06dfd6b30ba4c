#pragma once
#include <QFuture>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "services/service_error.h"

namespace tessarn::app {

// The two storage configurations of the keychain items. On the desktop's Secret Service both
// address the same items; the biometric one exists so that callers keep saying which they mean.
enum class StorageConfig { standard, biometric };

// The secure-storage facility: text values under text keys, in the desktop's Secret Service,
// which the shell's secure-storage plug-in serves (ChannelSecureStorage). Every failure is a
// ServiceError of kind Platform with the facility's code, message and details. Asynchronous:
// futures complete on the UI thread.
class SecureStorage {
public:
    virtual ~SecureStorage() = default;
    virtual QFuture<std::optional<QString>> read(const QString& key, StorageConfig config) = 0;
    virtual QFuture<void> write(const QString& key, const QString& value, StorageConfig config) = 0;
    // Deleting a key that does not exist succeeds.
    virtual QFuture<void> remove(const QString& key, StorageConfig config) = 0;
    virtual QFuture<bool> containsKey(const QString& key, StorageConfig config) = 0;

    // The desktop's: the shell's secure-storage plug-in.
    static std::shared_ptr<SecureStorage> platform();
};

// An in-memory store behind the same interface, for tests.
// `failNext` makes the next matching call fail with the given error (then the hook is cleared).
class MemorySecureStorage final : public SecureStorage {
public:
    enum class Op { read, write, remove, containsKey };
    using FailureHook = std::function<std::optional<ServiceError>(Op, const QString& key)>;

    QFuture<std::optional<QString>> read(const QString& key, StorageConfig config) override;
    QFuture<void> write(const QString& key, const QString& value, StorageConfig config) override;
    QFuture<void> remove(const QString& key, StorageConfig config) override;
    QFuture<bool> containsKey(const QString& key, StorageConfig config) override;

    // Called before every operation; an error it returns fails that operation.
    void setFailureHook(FailureHook hook) { m_hook = std::move(hook); }
    const QHash<QString, QString>& items() const { return m_items; }
    void setItem(const QString& key, const QString& value) { m_items.insert(key, value); }
    int calls() const { return m_calls; }

private:
    std::optional<ServiceError> check(Op op, const QString& key);

    QHash<QString, QString> m_items;
    FailureHook m_hook;
    int m_calls = 0;
};

// Every keychain write of the services: the standard configuration; an item that already exists
// in a way the facility reports as a duplicate ("-25299") is deleted and written once more.
QFuture<void> secureWrite(std::shared_ptr<SecureStorage> storage, const QString& key,
                          const QString& value);
// Every keychain delete of the services; a missing entitlement ("-34018") is not an error.
QFuture<void> secureDelete(std::shared_ptr<SecureStorage> storage, StorageConfig config,
                           const QString& key);

}  // namespace tessarn::app
