#pragma once
#include <QFuture>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace tessarn::app {

class SecureStorage;

// What the device offers, in this order of preference.
enum class BiometricKind { faceUnlock, fingerprint, generic, none };
// "BiometricKind.faceUnlock" etc.
QString toString(BiometricKind kind);
// The name the screens show: "face unlock", "fingerprint", else "biometric".
QString biometricName(BiometricKind kind);

// The kinds a local-authentication facility reports as enrolled.
enum class BiometricType { face, fingerprint, iris, strong, weak };

// The local-authentication facility: the shell's plug-in (fprintd, where present) in the
// application; without one, biometric unlock is unavailable. Futures may fail with ServiceError.
class LocalAuthentication {
public:
    virtual ~LocalAuthentication() = default;
    virtual QFuture<bool> isDeviceSupported() = 0;
    virtual QFuture<bool> canCheckBiometrics() = 0;
    virtual QFuture<QList<BiometricType>> getAvailableBiometrics() = 0;
    // Asks the user to authenticate, showing the reason; true when they did.
    virtual QFuture<bool> authenticate(const QString& reason) = 0;
};

// No facility: nothing supported, nothing enrolled, every prompt refused.
class NoLocalAuthentication final : public LocalAuthentication {
public:
    QFuture<bool> isDeviceSupported() override;
    QFuture<bool> canCheckBiometrics() override;
    QFuture<QList<BiometricType>> getAvailableBiometrics() override;
    QFuture<bool> authenticate(const QString& reason) override;
};

// Biometric unlock: the master password kept in the keychain, handed out only after a prompt
// of the facility given (none: unavailable), in the keychain given. UI thread only.
// What the settings and unlock screens show of biometric unlock.
struct BiometricStatus {
    bool available = false;
    bool enabled = false;
    BiometricKind kind = BiometricKind::none;
};

class BiometricAuth {
public:
    BiometricAuth(std::shared_ptr<LocalAuthentication> facility,
                  std::shared_ptr<SecureStorage> storage);

    static inline const QString passwordKey = QStringLiteral("tessarn.master_password");
    static inline const QString modeKey = QStringLiteral("tessarn.biometric_mode");
    // The path (never the content) of the key file the stored password goes with.
    static inline const QString keyFilePathKey = QStringLiteral("tessarn.biometric_key_file");
    static inline const QString offerDeclinedKey =
        QStringLiteral("tessarn.biometric_offer_declined");
    static inline const QString enableReason =
        QStringLiteral("Enable biometric unlock for Tessarn");
    static inline const QString unlockReason = QStringLiteral("Unlock your Tessarn vault");

    // Supported, able to check biometrics and at least one kind enrolled. Errors: false.
    QFuture<bool> isAvailable() const;
    // A password is stored and the mode is on, or no mode is stored (a password left by an
    // earlier version). An enable that never finished reads as off. Errors: false.
    QFuture<bool> isEnabled() const;
    // Stores the password after a prompt. False when unavailable or the prompt was refused;
    // fails when the keychain does, and then leaves biometric unlock off, never on without a
    // stored password. Killed part way, it reads as off.
    QFuture<bool> enable(const QString& password) const;
    // Records the key file that goes with the stored password (none: the vault has none).
    // Fails when the keychain does.
    QFuture<void> setKeyFilePath(const std::optional<QString>& path) const;
    // The key file recorded with the stored password, if any. Errors: none.
    QFuture<std::optional<QString>> keyFilePath() const;
    // The stored password after a prompt, or none (off, refused, nothing stored, any error).
    QFuture<std::optional<QString>> readPassword() const;
    // Removes the password and the mode; never fails.
    QFuture<void> disable() const;
    QFuture<bool> offerDeclined() const;
    QFuture<void> markOfferDeclined() const;
    QFuture<BiometricKind> getKind() const;
    // Availability, and when available whether it is on and which kind; errors read as off.
    QFuture<BiometricStatus> status() const;
    // The facility's prompt with the reason; errors: false.
    QFuture<bool> prompt(const QString& reason) const;

private:
    std::shared_ptr<LocalAuthentication> m_auth;
    std::shared_ptr<SecureStorage> m_storage;
};

}  // namespace tessarn::app
