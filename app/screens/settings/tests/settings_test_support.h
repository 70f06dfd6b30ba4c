#pragma once
// Helpers of the settings and duplicates controller tests: the real core in this process, vault
// files made by the KDBX library, a private application-data folder, the keychain (the real
// Secret Service when the test runs inside run_with_keyring.sh, else in memory) and a fingerprint
// reader whose answers the test sets.
#include <gtest/gtest.h>
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "screens/testing/tests/screen_test_support.h"
#include "services/biometric_auth.h"
#include "services/secure_storage.h"
#include "services/sync/tests/sync_test_support.h"
#include "tessarn/core/model.h"
#include "tests/test_services.h"

namespace tessarn::app::settingstest {

using synctest::await;
using synctest::ensureApp;
using synctest::ensureCore;
using synctest::kPassword;
using synctest::readFile;
using synctest::waitUntil;
using synctest::writeFile;

bool haveSecretService();

// One login of a test vault.
struct Login {
    Login(std::string title_, std::string username_ = {}, std::string password_ = {},
          std::string url_ = {}, std::string notes_ = {}, std::string otp_ = {},
          std::int64_t modified = 1'700'000'000)
        : title(std::move(title_)),
          username(std::move(username_)),
          password(std::move(password_)),
          url(std::move(url_)),
          notes(std::move(notes_)),
          otp(std::move(otp_)),
          modifiedUnix(modified) {}
    std::string title, username, password, url, notes;
    std::string otp;  // an otpauth URI, or empty
    std::int64_t modifiedUnix;
};

// A vault file with fast key derivation.
QByteArray vaultFile(const std::vector<Login>& logins, const QString& password = kPassword,
                     const std::string& name = "Personal");
// The logins of a vault file, opened with the KDBX library; throws when it does not open.
inline core::Vault openFile(const QByteArray& bytes, const QString& password = kPassword) {
    return synctest::openVault(bytes, password);
}
QStringList titlesOf(const core::Vault& vault);

// What keepassxc-cli, an independent reader, lists in a vault file opened with the password;
// none when it cannot open it.
std::optional<QStringList> keepassxcTitles(const QString& path, const QString& password);

// A fingerprint reader: enrolled, and passing or refusing the prompt as the test says.
using FakeReader = screentest::ScriptedBiometrics;

// A fresh application: temporary folders, an empty keychain, no linked file, a fingerprint
// reader, and the core holding a vault opened from `logins` (none: locked).
class ScreenFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens a vault in the core and writes it as the local copy, as an unlock does.
    void openInCore(const std::vector<Login>& logins, const QString& password = kPassword);
    // Links `path` (written with `bytes`) as the remote vault file.
    void linkFile(const QString& path, const QByteArray& bytes);
    // Deletes the keychain items the application keeps.
    void clearKeychain();
    std::optional<QString> keychainItem(const QString& key);
    QString supportDir() const { return m_dir.path() + QStringLiteral("/support"); }
    QString path(const QString& name) const { return m_dir.path() + u'/' + name; }
    // The services' pill toast: its text and how many were shown.
    QString lastToast() const { return m_services.toasts().message(); }
    int toastSerial() const { return m_services.toasts().serial(); }

    QTemporaryDir m_dir;
    TestServices m_services;
    std::shared_ptr<FakeReader> m_reader;
    std::shared_ptr<SecureStorage> m_storage;
};

}  // namespace tessarn::app::settingstest
