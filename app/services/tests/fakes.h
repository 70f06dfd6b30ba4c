#pragma once
#include <QStringList>
#include <memory>

#include "services/biometric_auth.h"
#include "services/secure_storage.h"
#include "test_support.h"

namespace tessarn::app::testing {

// A local-authentication facility whose answers the test sets; records the prompts it showed.
class FakeLocalAuthentication final : public LocalAuthentication {
public:
    bool supported = true;
    bool canCheck = true;
    QList<BiometricType> enrolled = {BiometricType::fingerprint};
    bool userPasses = true;
    bool fail = false;  // every call fails with a platform error
    QStringList prompts;

    QFuture<bool> isDeviceSupported() override { return answer(supported); }
    QFuture<bool> canCheckBiometrics() override { return answer(canCheck); }
    QFuture<QList<BiometricType>> getAvailableBiometrics() override {
        if (fail) return failed<QList<BiometricType>>();
        return QtFuture::makeReadyFuture(enrolled);
    }
    QFuture<bool> authenticate(const QString& reason) override {
        prompts << reason;
        return answer(userPasses);
    }

private:
    template <class T>
    QFuture<T> failed() {
        QPromise<T> p;
        p.start();
        p.setException(
            std::make_exception_ptr(ServiceError::platform("NotAvailable", "no sensor")));
        p.finish();
        return p.future();
    }
    QFuture<bool> answer(bool value) {
        if (fail) return failed<bool>();
        return QtFuture::makeReadyFuture(value);
    }
};

// Installs a fresh in-memory keychain and local-authentication facility for one test.
class ServicesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        m_storage = std::make_shared<MemorySecureStorage>();
        m_auth = std::make_shared<FakeLocalAuthentication>();
        SecureStorage::setCurrent(m_storage);
    }
    void TearDown() override { SecureStorage::setCurrent(nullptr); }

    // Biometric unlock prompting with the fake facility.
    BiometricAuth biometrics() const { return BiometricAuth(m_auth); }

    std::shared_ptr<MemorySecureStorage> m_storage;
    std::shared_ptr<FakeLocalAuthentication> m_auth;
};

}  // namespace tessarn::app::testing
