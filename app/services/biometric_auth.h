#pragma once
#include <QFuture>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace tessarn::app {

// What the device offers, in this order of preference.
enum class BiometricKind { faceUnlock, fingerprint, generic, none };
// "BiometricKind.faceUnlock" etc.
QString toString(BiometricKind kind);

// The kinds a local-authentication facility reports as enrolled.
enum class BiometricType { face, fingerprint, iris, strong, weak };

// The local-authentication facility (fprintd on the desktop, where present). Provided by the
// shell; without one, biometric unlock is unavailable. Futures may fail with ServiceError.
class LocalAuthentication {
public:
    virtual ~LocalAuthentication() = default;
    virtual QFuture<bool> isDeviceSupported() = 0;
    virtual QFuture<bool> canCheckBiometrics() = 0;
    virtual QFuture<QList<BiometricType>> getAvailableBiometrics() = 0;
    // Asks the user to authenticate, showing the reason; true when they did.
    virtual QFuture<bool> authenticate(const QString& reason) = 0;

    static std::shared_ptr<LocalAuthentication> current();
    static void setCurrent(std::shared_ptr<LocalAuthentication> facility);
};

// No facility: nothing supported, nothing enrolled, every prompt refused.
class NoLocalAuthentication final : public LocalAuthentication {
public:
    QFuture<bool> isDeviceSupported() override;
    QFuture<bool> canCheckBiometrics() override;
    QFuture<QList<BiometricType>> getAvailableBiometrics() override;
    QFuture<bool> authenticate(const QString& reason) override;
};

// Biometric unlock: the master password kept in the keychain, handed out only after a prompt.
// Static members only; UI thread only.
class BiometricAuth {
public:
    static inline const QString passwordKey = QStringLiteral("tessarn.master_password");
    static inline const QString modeKey = QStringLiteral("tessarn.biometric_mode");
    static inline const QString offerDeclinedKey =
        QStringLiteral("tessarn.biometric_offer_declined");
    static inline const QString enableReason =
        QStringLiteral("Enable biometric unlock for Tessarn");
    static inline const QString unlockReason = QStringLiteral("Unlock your Tessarn vault");

    // Supported, able to check biometrics and at least one kind enrolled. Errors: false.
    static QFuture<bool> isAvailable();
    // A password is stored and the mode is on, or no mode is stored (a password left by an
    // earlier version). An enable that never finished reads as off. Errors: false.
    static QFuture<bool> isEnabled();
    // Stores the password after a prompt. False when unavailable or the prompt was refused;
    // fails when the keychain does, and then leaves biometric unlock off, never on without a
    // stored password. Killed part way, it reads as off.
    static QFuture<bool> enable(const QString& password);
    // The stored password after a prompt, or none (off, refused, nothing stored, any error).
    static QFuture<std::optional<QString>> readPassword();
    // Removes the password and the mode; never fails.
    static QFuture<void> disable();
    static QFuture<bool> offerDeclined();
    static QFuture<void> markOfferDeclined();
    static QFuture<BiometricKind> getKind();
    // The facility's prompt with the reason; errors: false.
    static QFuture<bool> prompt(const QString& reason);
};

}  // namespace tessarn::app
