#include "services/biometric_auth.h"

#include <QMutex>

#include "services/async.h"
#include "services/secure_storage.h"
#include "services/service_error.h"

namespace tessarn::app {

QString toString(BiometricKind kind) {
    switch (kind) {
        case BiometricKind::faceUnlock: return QStringLiteral("BiometricKind.faceUnlock");
        case BiometricKind::fingerprint: return QStringLiteral("BiometricKind.fingerprint");
        case BiometricKind::generic: return QStringLiteral("BiometricKind.generic");
        case BiometricKind::none: return QStringLiteral("BiometricKind.none");
    }
    return {};
}

namespace {

QMutex g_authLock;
std::shared_ptr<LocalAuthentication> g_auth;

QCoro::Task<bool> isAvailableTask() {
    try {
        auto auth = LocalAuthentication::current();
        if (!co_await auth->isDeviceSupported()) co_return false;
        if (!co_await auth->canCheckBiometrics()) co_return false;
        co_return !(co_await auth->getAvailableBiometrics()).isEmpty();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> isEnabledTask() {
    try {
        auto storage = SecureStorage::current();
        if (co_await storage->containsKey(BiometricAuth::modeKey, StorageConfig::standard))
            co_return true;
        co_return co_await storage->containsKey(BiometricAuth::passwordKey,
                                                StorageConfig::standard);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> promptTask(QString reason) {
    try {
        co_return co_await LocalAuthentication::current()->authenticate(reason);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> disableTask() {
    // Each deletion on its own, so that one failure does not keep the others from running.
    const std::pair<StorageConfig, QString> steps[] = {
        {StorageConfig::biometric, BiometricAuth::passwordKey},
        {StorageConfig::standard, BiometricAuth::passwordKey},
        {StorageConfig::standard, BiometricAuth::modeKey},
    };
    for (const auto& [config, key] : steps) {
        try {
            co_await secureDelete(config, key);
        } catch (...) {
        }
    }
}

QCoro::Task<bool> enableTask(QString password) {
    if (!co_await BiometricAuth::isAvailable()) co_return false;
    if (!co_await BiometricAuth::prompt(BiometricAuth::enableReason)) co_return false;
    std::exception_ptr failure;
    try {
        co_await secureDelete(StorageConfig::biometric, BiometricAuth::passwordKey);
        co_await secureWrite(BiometricAuth::passwordKey, password);
        co_await secureWrite(BiometricAuth::modeKey, QStringLiteral("legacy"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Half a switch would leave the mode on with no password (or an old one): turn it all
        // off, then report the keychain's error.
        co_await disableTask();
        std::rethrow_exception(failure);
    }
    co_await secureDelete(StorageConfig::standard, BiometricAuth::offerDeclinedKey);
    co_return true;
}

QCoro::Task<std::optional<QString>> readPasswordTask() {
    try {
        if (!co_await BiometricAuth::isEnabled()) co_return std::nullopt;
        if (!co_await BiometricAuth::prompt(BiometricAuth::unlockReason)) co_return std::nullopt;
        auto storage = SecureStorage::current();
        auto password = co_await storage->read(BiometricAuth::passwordKey, StorageConfig::standard);
        if (password) co_return password;
        co_return co_await storage->read(BiometricAuth::passwordKey, StorageConfig::biometric);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> offerDeclinedTask() {
    try {
        co_return co_await SecureStorage::current()->containsKey(BiometricAuth::offerDeclinedKey,
                                                                 StorageConfig::standard);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> markOfferDeclinedTask() {
    try {
        co_await secureWrite(BiometricAuth::offerDeclinedKey, QStringLiteral("1"));
    } catch (...) {
    }
}

QCoro::Task<BiometricKind> getKindTask() {
    try {
        const auto kinds = co_await LocalAuthentication::current()->getAvailableBiometrics();
        if (kinds.isEmpty()) co_return BiometricKind::none;
        if (kinds.contains(BiometricType::face)) co_return BiometricKind::faceUnlock;
        if (kinds.contains(BiometricType::fingerprint)) co_return BiometricKind::fingerprint;
        co_return BiometricKind::generic;
    } catch (...) {
        co_return BiometricKind::none;
    }
}

}  // namespace

std::shared_ptr<LocalAuthentication> LocalAuthentication::current() {
    QMutexLocker lock(&g_authLock);
    if (!g_auth) g_auth = std::make_shared<NoLocalAuthentication>();
    return g_auth;
}

void LocalAuthentication::setCurrent(std::shared_ptr<LocalAuthentication> facility) {
    QMutexLocker lock(&g_authLock);
    g_auth = std::move(facility);
}

QFuture<bool> NoLocalAuthentication::isDeviceSupported() { return readyFuture(false); }
QFuture<bool> NoLocalAuthentication::canCheckBiometrics() { return readyFuture(false); }
QFuture<QList<BiometricType>> NoLocalAuthentication::getAvailableBiometrics() {
    return readyFuture(QList<BiometricType>());
}
QFuture<bool> NoLocalAuthentication::authenticate(const QString&) { return readyFuture(false); }

QFuture<bool> BiometricAuth::isAvailable() { return toFuture(isAvailableTask()); }
QFuture<bool> BiometricAuth::isEnabled() { return toFuture(isEnabledTask()); }
QFuture<bool> BiometricAuth::enable(const QString& password) {
    return toFuture(enableTask(password));
}
QFuture<std::optional<QString>> BiometricAuth::readPassword() {
    return toFuture(readPasswordTask());
}
QFuture<void> BiometricAuth::disable() { return toFuture(disableTask()); }
QFuture<bool> BiometricAuth::offerDeclined() { return toFuture(offerDeclinedTask()); }
QFuture<void> BiometricAuth::markOfferDeclined() { return toFuture(markOfferDeclinedTask()); }
QFuture<BiometricKind> BiometricAuth::getKind() { return toFuture(getKindTask()); }
QFuture<bool> BiometricAuth::prompt(const QString& reason) { return toFuture(promptTask(reason)); }

}  // namespace tessarn::app
