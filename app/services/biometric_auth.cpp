#include "services/biometric_auth.h"

#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/secure_storage.h"
#include "services/service_error.h"

namespace tessarn::app {

QString biometricName(BiometricKind kind) {
    switch (kind) {
        case BiometricKind::faceUnlock:
            return pick(QStringLiteral("face unlock"), QStringLiteral("reconocimiento facial"));
        case BiometricKind::fingerprint:
            return pick(QStringLiteral("fingerprint"), QStringLiteral("huella dactilar"));
        case BiometricKind::generic:
        case BiometricKind::none: break;
    }
    return pick(QStringLiteral("biometric"), QStringLiteral("biometría"));
}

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

const QString legacyMode = QStringLiteral("legacy");
// Stored while an enable is under way; reads as off.
const QString enablingMode = QStringLiteral("enabling");
const QString declinedMark = QStringLiteral("1");

QCoro::Task<bool> isAvailableTask(std::shared_ptr<LocalAuthentication> auth) {
    try {
        const auto supported = auth->isDeviceSupported();
        if (!co_await supported) co_return false;
        const auto canCheck = auth->canCheckBiometrics();
        if (!co_await canCheck) co_return false;
        const auto enrolled = auth->getAvailableBiometrics();
        const QList<BiometricType> kinds = co_await enrolled;
        co_return !kinds.isEmpty();
    } catch (...) {
        // A facility that cannot answer reads as none: unlock falls back to the password.
        logSwallowedError("biometric availability check", std::current_exception());
        co_return false;
    }
}

QCoro::Task<bool> isEnabledTask(std::shared_ptr<SecureStorage> storage) {
    try {
        const auto reading = storage->read(BiometricAuth::modeKey, StorageConfig::standard);
        const std::optional<QString> mode = co_await reading;
        // Any other mode is an enable that never finished: off. Without a mode, a stored
        // password is an earlier version's switch.
        if (mode && *mode != legacyMode) co_return false;
        const auto password =
            storage->containsKey(BiometricAuth::passwordKey, StorageConfig::standard);
        co_return co_await password;
    } catch (...) {
        // An unreadable setting reads as off: the password still unlocks.
        logSwallowedError("biometric setting check", std::current_exception());
        co_return false;
    }
}

QCoro::Task<bool> promptTask(std::shared_ptr<LocalAuthentication> auth, QString reason) {
    try {
        const auto passed = auth->authenticate(reason);
        co_return co_await passed;
    } catch (...) {
        // A prompt that failed to run is a prompt not passed: the password still unlocks.
        logSwallowedError("biometric prompt", std::current_exception());
        co_return false;
    }
}

QCoro::Task<void> disableTask(std::shared_ptr<SecureStorage> storage) {
    // Each deletion on its own, so that one failure does not keep the others from running.
    const std::pair<StorageConfig, QString> steps[] = {
        {StorageConfig::biometric, BiometricAuth::passwordKey},
        {StorageConfig::standard, BiometricAuth::passwordKey},
        {StorageConfig::standard, BiometricAuth::modeKey},
        {StorageConfig::standard, BiometricAuth::keyFilePathKey},
    };
    for (const auto& [config, key] : steps) {
        try {
            const auto deleted = secureDelete(storage, config, key);
            co_await deleted;
        } catch (...) {
            // The other items still go; one left behind is overwritten by the next switch on.
            logSwallowedError("biometric key removal", std::current_exception());
        }
    }
}

QCoro::Task<bool> enableTask(std::shared_ptr<LocalAuthentication> auth,
                             std::shared_ptr<SecureStorage> storage, QString password) {
    const auto available = toFuture(isAvailableTask(auth));
    if (!co_await available) co_return false;
    const auto passed = toFuture(promptTask(auth, BiometricAuth::enableReason));
    if (!co_await passed) co_return false;
    std::exception_ptr failure;
    try {
        // Switched off first, so that a process killed between the steps leaves it off: the
        // password is replaced in place (never deleted first) and only then switched on.
        const auto switching = secureWrite(storage, BiometricAuth::modeKey, enablingMode);
        co_await switching;
        const auto written = secureWrite(storage, BiometricAuth::passwordKey, password);
        co_await written;
        const auto mode = secureWrite(storage, BiometricAuth::modeKey, legacyMode);
        co_await mode;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Half a switch would leave the mode on with no password (or an old one): turn it all
        // off, then report the keychain's error.
        const auto disabled = toFuture(disableTask(storage));
        co_await disabled;
        std::rethrow_exception(failure);
    }
    const auto declined =
        secureDelete(storage, StorageConfig::standard, BiometricAuth::offerDeclinedKey);
    co_await declined;
    co_return true;
}

QCoro::Task<std::optional<QString>> readPasswordTask(std::shared_ptr<LocalAuthentication> auth,
                                                     std::shared_ptr<SecureStorage> storage) {
    try {
        const auto enabled = toFuture(isEnabledTask(storage));
        if (!co_await enabled) co_return std::nullopt;
        const auto passed = toFuture(promptTask(auth, BiometricAuth::unlockReason));
        if (!co_await passed) co_return std::nullopt;
        const auto standard = storage->read(BiometricAuth::passwordKey, StorageConfig::standard);
        std::optional<QString> password = co_await standard;
        if (password) co_return password;
        const auto biometric = storage->read(BiometricAuth::passwordKey, StorageConfig::biometric);
        std::optional<QString> fallback = co_await biometric;
        co_return fallback;
    } catch (...) {
        // No password read: the unlock screen asks for it.
        logSwallowedError("biometric password read", std::current_exception());
        co_return std::nullopt;
    }
}

QCoro::Task<bool> offerDeclinedTask(std::shared_ptr<SecureStorage> storage) {
    try {
        const auto declined =
            storage->containsKey(BiometricAuth::offerDeclinedKey, StorageConfig::standard);
        co_return co_await declined;
    } catch (...) {
        // Not known to be declined: the offer shows again, which costs one tap.
        logSwallowedError("biometric offer check", std::current_exception());
        co_return false;
    }
}

QCoro::Task<void> markOfferDeclinedTask(std::shared_ptr<SecureStorage> storage) {
    try {
        const auto written = secureWrite(storage, BiometricAuth::offerDeclinedKey, declinedMark);
        co_await written;
    } catch (...) {
        // Not recorded: the offer shows again at the next unlock, nothing else is lost.
        logSwallowedError("biometric offer record", std::current_exception());
    }
}

QCoro::Task<BiometricKind> getKindTask(std::shared_ptr<LocalAuthentication> auth) {
    try {
        const auto enrolled = auth->getAvailableBiometrics();
        const QList<BiometricType> kinds = co_await enrolled;
        if (kinds.isEmpty()) co_return BiometricKind::none;
        if (kinds.contains(BiometricType::face)) co_return BiometricKind::faceUnlock;
        if (kinds.contains(BiometricType::fingerprint)) co_return BiometricKind::fingerprint;
        co_return BiometricKind::generic;
    } catch (...) {
        // An unknown kind shows the generic wording.
        logSwallowedError("biometric kind check", std::current_exception());
        co_return BiometricKind::none;
    }
}

QCoro::Task<BiometricStatus> statusTask(std::shared_ptr<LocalAuthentication> auth,
                                        std::shared_ptr<SecureStorage> storage) {
    BiometricStatus status;
    status.available = co_await isAvailableTask(auth);
    if (!status.available) co_return status;
    status.enabled = co_await isEnabledTask(storage);
    status.kind = co_await getKindTask(auth);
    co_return status;
}

}  // namespace

QFuture<bool> NoLocalAuthentication::isDeviceSupported() { return readyFuture(false); }
QFuture<bool> NoLocalAuthentication::canCheckBiometrics() { return readyFuture(false); }
QFuture<QList<BiometricType>> NoLocalAuthentication::getAvailableBiometrics() {
    return readyFuture(QList<BiometricType>());
}
QFuture<bool> NoLocalAuthentication::authenticate(const QString&) { return readyFuture(false); }

BiometricAuth::BiometricAuth(std::shared_ptr<LocalAuthentication> facility,
                             std::shared_ptr<SecureStorage> storage)
    : m_auth(facility ? std::move(facility) : std::make_shared<NoLocalAuthentication>()),
      m_storage(std::move(storage)) {}

QFuture<bool> BiometricAuth::isAvailable() const { return toFuture(isAvailableTask(m_auth)); }
QFuture<bool> BiometricAuth::isEnabled() const { return toFuture(isEnabledTask(m_storage)); }
QFuture<bool> BiometricAuth::enable(const QString& password) const {
    return toFuture(enableTask(m_auth, m_storage, password));
}
QFuture<std::optional<QString>> BiometricAuth::readPassword() const {
    return toFuture(readPasswordTask(m_auth, m_storage));
}
QFuture<void> BiometricAuth::disable() const { return toFuture(disableTask(m_storage)); }
QFuture<bool> BiometricAuth::offerDeclined() const {
    return toFuture(offerDeclinedTask(m_storage));
}
QFuture<void> BiometricAuth::markOfferDeclined() const {
    return toFuture(markOfferDeclinedTask(m_storage));
}
QFuture<BiometricKind> BiometricAuth::getKind() const { return toFuture(getKindTask(m_auth)); }
QFuture<BiometricStatus> BiometricAuth::status() const {
    return toFuture(statusTask(m_auth, m_storage));
}
QFuture<bool> BiometricAuth::prompt(const QString& reason) const {
    return toFuture(promptTask(m_auth, reason));
}

namespace {
QCoro::Task<void> setKeyFilePathTask(std::shared_ptr<SecureStorage> storage,
                                     std::optional<QString> path) {
    if (path && !path->isEmpty()) {
        const auto written = secureWrite(storage, BiometricAuth::keyFilePathKey, *path);
        co_await written;
    } else {
        const auto deleted =
            secureDelete(storage, StorageConfig::standard, BiometricAuth::keyFilePathKey);
        co_await deleted;
    }
}

QCoro::Task<std::optional<QString>> keyFilePathTask(std::shared_ptr<SecureStorage> storage) {
    try {
        const auto reading = storage->read(BiometricAuth::keyFilePathKey, StorageConfig::standard);
        std::optional<QString> path = co_await reading;
        if (path && path->isEmpty()) path.reset();
        co_return path;
    } catch (...) {
        // No path: the unlock asks for the key file like any other.
        logSwallowedError("reading the biometric key file path", std::current_exception());
        co_return std::nullopt;
    }
}
}  // namespace

QFuture<void> BiometricAuth::setKeyFilePath(const std::optional<QString>& path) const {
    return toFuture(setKeyFilePathTask(m_storage, path));
}

QFuture<std::optional<QString>> BiometricAuth::keyFilePath() const {
    return toFuture(keyFilePathTask(m_storage));
}

}  // namespace tessarn::app
