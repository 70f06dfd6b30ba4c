#pragma once
// Helpers of the screen controller tests: the application object and the real core bound in this
// process (the save-and-sync tests' helpers), and a fresh world per test: a temporary
// Application Support folder, an in-memory keychain, a local-authentication facility the test
// answers for, scripted file pickers, a fake clock and the language. Vault files are made with
// the KDBX library (synctest::makeVault / saveVault), as another program would write them.
#include <gtest/gtest.h>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "services/biometric_auth.h"
#include "services/clock.h"
#include "services/file_content_picker.h"
#include "services/secure_storage.h"
#include "services/sync/tests/sync_test_support.h"
#include "tests/test_services.h"

namespace tessarn::app::screentest {

using synctest::await;
using synctest::ensureApp;
using synctest::ensureCore;
using synctest::kPassword;
using synctest::readFile;
using synctest::spin;
using synctest::titlesOf;
using synctest::waitUntil;
using synctest::writeFile;

// A local-authentication facility whose answers the test sets.
class ScriptedBiometrics final : public LocalAuthentication {
public:
    bool available = true;
    QList<BiometricType> enrolled = {BiometricType::fingerprint};
    bool userPasses = true;
    QStringList prompts;

    QFuture<bool> isDeviceSupported() override;
    QFuture<bool> canCheckBiometrics() override;
    QFuture<QList<BiometricType>> getAvailableBiometrics() override;
    QFuture<bool> authenticate(const QString& reason) override;
};

// What a scripted picker answers next: a path (read from disk when picked), cancel, or a failure.
struct PickerScript {
    std::optional<QString> path;   // none: cancelled
    std::optional<QString> error;  // the picker itself fails with this platform error
    int calls = 0;
};

// A fresh world for one screen test; restores the process-wide services when destroyed.
class ScreenWorld {
public:
    explicit ScreenWorld(bool spanish = false);
    ~ScreenWorld();

    // The Application Support folder and a folder for the user's own files.
    QString supportDir() const;
    QString userDir() const;
    QString cacheFile() const;
    QString ancestorFile() const;
    QString pendingFile() const;

    // Writes a vault file (fast key derivation, `kPassword`) with entries of these titles.
    QString writeVault(const QString& fileName, const QStringList& titles);
    // Makes `bytes` the saved vault's local copy (and, when `ancestor`, its ancestor too).
    void saveLocalCopy(const QByteArray& bytes, bool ancestor = true);
    void markPending();
    // Links a file as the saved vault's linked file and makes it the active source.
    void linkFile(const QString& path);

    // The most recent toast (empty when none was shown since the world began).
    QString lastToast() const;

    std::shared_ptr<MemorySecureStorage> keychain;
    std::shared_ptr<ScriptedBiometrics> biometrics;
    std::shared_ptr<ManualClock> clock;
    // The application's services the screens of this world use.
    TestServices services;
    PickerScript vaultPicker;    // VaultBookmark::pick
    PickerScript contentPicker;  // FileContentPicker::pick
    PickerScript saveDialog;     // VaultExport's save dialog: the path chosen
    QString suggestedFileName;   // what the save dialog last suggested

private:
    QTemporaryDir m_root;
    QString m_toastBefore;
    int m_toastSerialBefore = 0;
};

}  // namespace tessarn::app::screentest
