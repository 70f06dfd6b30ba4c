#pragma once
#include <QDBusConnection>
#include <QString>
#include <chrono>

#include "services/biometric_auth.h"

namespace tessarn::app {

// Local authentication by fingerprint through fprintd (net.reactivated.Fprint on the system bus).
// Without fprintd, a reader or an enrolled finger, it answers "not available". fprintd shows no
// text of its own: the caller shows the prompt's reason while authenticate runs.
class FprintdLocalAuthentication final : public LocalAuthentication {
public:
    explicit FprintdLocalAuthentication(
        QDBusConnection bus = QDBusConnection::systemBus(),
        QString service = QStringLiteral("net.reactivated.Fprint"),
        std::chrono::milliseconds verifyTimeout = std::chrono::seconds(60));

    QFuture<bool> isDeviceSupported() override;
    QFuture<bool> canCheckBiometrics() override;
    QFuture<QList<BiometricType>> getAvailableBiometrics() override;
    // Claims the default reader, waits for one verification ("any" finger) and releases it.
    QFuture<bool> authenticate(const QString& reason) override;

private:
    QDBusConnection m_bus;
    QString m_service;
    std::chrono::milliseconds m_verifyTimeout;
};

}  // namespace tessarn::app
