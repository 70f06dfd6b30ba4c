// The services' keychain path as the application runs it (channel, shell plug-in, QtKeychain)
// against a real Secret Service: gnome-keyring-daemon in a private D-Bus session, started by
// run_with_keyring.sh; skipped in the plain test run.
#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include "binary_messenger.h"
#include "fakes.h"
#include "plugins/plugins.h"
#include "services/biometric_auth.h"
#include "services/channel_services.h"
#include "services/remote_source.h"
#include "services/secure_storage.h"
#include "services/vault_bookmark.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {
namespace {

using testing::await;

// The suite runs only when this variable is exactly "1". Any other value, or none, makes SetUp
// skip every test, so the plain run never reaches a keyring.
bool haveSecretService() { return qEnvironmentVariable("TESSARN_SECRET_SERVICE") == "1"; }

// What an independent client (libsecret's secret-tool) finds under QtKeychain's attributes.
std::optional<QString> lookupWithSecretTool(const QString& key) {
    // A second client, separate from the application's own code, shows whether the item is really
    // in the Secret Service and stored under the attributes server=Tessarn and user=<key>.
    QProcess tool;
    tool.start("secret-tool", {"lookup", "server", "Tessarn", "user", key});
    // A failed start, a timeout after 20 s or a non-zero exit all give nullopt. The tests compare
    // with nullopt to mean that the item is absent.
    if (!tool.waitForFinished(20000) || tool.exitCode() != 0) return std::nullopt;
    // The output is returned untrimmed, so the comparisons with it depend on it matching the
    // stored value exactly.
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Before each test, the fixture installs the channel-backed storage as the current one and drops
// the remote cache. The test then sees keyring state rather than values another test left in
// memory.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the body. TearDown still runs, and it only resets state.
        if (!haveSecretService()) GTEST_SKIP() << "needs run_with_keyring.sh";
        testing::ensureApp();
        // The plug-in sits on the same messenger the channel is built on. Calls from
        // ChannelSecureStorage therefore take the application's path: channel, shell plug-in,
        // QtKeychain.
        shell::SecureStoragePlugin::install(&m_messenger);
        m_storage = std::make_shared<ChannelSecureStorage>(
            platformChannel(shell::channels::kSecureStorage, &m_messenger));
        // The free helpers and services used below (secureWrite, VaultBookmark, BiometricAuth,
        // RemoteRegistry) go through the current storage. The tests show this, because secret-tool
        // finds what those helpers write.
        SecureStorage::setCurrent(m_storage);
        // Forgetting the cache makes RemoteRegistry read the keyring again instead of reusing a
        // value held from earlier.
        RemoteRegistry::forgetCache();
    }
    void TearDown() override {
        // Clearing the current storage stops later tests in the binary from reaching the keyring
        // through it.
        SecureStorage::setCurrent(nullptr);
        RemoteRegistry::forgetCache();
    }
    shell::EngineMessenger m_messenger;
    std::shared_ptr<ChannelSecureStorage> m_storage;
};

TEST_F(SecretService, RoundTrips) {
    const QString key = "tessarn.test.round_trip";
    // The item names are fixed. An item left over from an interrupted earlier run would fail these
    // first two checks.
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::standard)), std::nullopt);
    EXPECT_FALSE(await(m_storage->containsKey(key, StorageConfig::standard)));

    await(m_storage->write(key, "first", StorageConfig::standard));
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::standard)), "first");
    EXPECT_TRUE(await(m_storage->containsKey(key, StorageConfig::standard)));
    // Both configurations address the same item.
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::biometric)), "first");

    // Non-ASCII letters, quotes, a newline and a trailing tab must pass through the channel and
    // QtKeychain byte for byte.
    const QString awkward = QString::fromUtf8("pässwörd ✓ \"quoted\"\nsecond line\t");
    await(m_storage->write(key, awkward, StorageConfig::standard));
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::standard)), awkward);
    // Checking through secret-tool as well shows that the value is stored under the expected
    // attributes, not just readable by the application.
    EXPECT_EQ(lookupWithSecretTool(key), awkward);

    // An empty value is still a stored item. Reading it gives an empty string, not nullopt.
    await(m_storage->write(key, "", StorageConfig::standard));
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::standard)), QString(""));

    await(m_storage->remove(key, StorageConfig::standard));
    EXPECT_EQ(await(m_storage->read(key, StorageConfig::standard)), std::nullopt);
    EXPECT_EQ(lookupWithSecretTool(key), std::nullopt);
    // Deleting what is not there is no error.
    EXPECT_NO_THROW(await(m_storage->remove(key, StorageConfig::biometric)));
    // secureDelete takes the configuration first and the key second, the reverse of remove.
    EXPECT_NO_THROW(await(secureDelete(StorageConfig::standard, key)));
}

TEST_F(SecretService, NothingIsWrittenInTheClear) {
    // The needle is a string found nowhere else, so any file under HOME that contains it would be
    // a plain-text copy.
    await(secureWrite("tessarn.test.clear", "needle-3f9a1c"));
    // No plain-text fallback anywhere under the throwaway HOME except the keyring's own
    // encrypted file.
    QProcess grep;
    // With -rl, grep prints only the names of matching files. Empty output means no file holds the
    // needle. Only completion is asserted, because grep exits non-zero when it finds nothing.
    grep.start("grep", {"-rl", "needle-3f9a1c", QDir::homePath()});
    ASSERT_TRUE(grep.waitForFinished(20000));
    EXPECT_EQ(grep.readAllStandardOutput(), QByteArray());
    await(secureDelete(StorageConfig::standard, "tessarn.test.clear"));
}

TEST_F(SecretService, LinkedFileAndRemoteSourceKeys) {
    const QString path = QDir::homePath() + "/Vaults/home.kdbx";
    await(VaultBookmark::commit(path, "home.kdbx"));
    EXPECT_TRUE(await(VaultBookmark::hasBookmark()));
    EXPECT_EQ(await(VaultBookmark::displayName()), "home.kdbx");
    // The bookmark is stored in the keyring as the plain path under the key
    // tessarn.vault_bookmark.
    EXPECT_EQ(lookupWithSecretTool("tessarn.vault_bookmark"), path);

    // The committed bookmark alone is enough for activeKind to report files before setActive is
    // called.
    EXPECT_EQ(await(RemoteRegistry::activeKind()), RemoteKind::files);
    await(RemoteRegistry::setActive(std::make_shared<FilesRemoteSource>("home.kdbx")));
    // Forgetting the cache before active() forces a rebuild from the keyring. The name check then
    // shows that setActive persisted the source.
    RemoteRegistry::forgetCache();
    const auto active = await(RemoteRegistry::active());
    ASSERT_NE(active, nullptr);
    // static_pointer_cast does no check. It relies on the kind being files, as asserted above.
    EXPECT_EQ(std::static_pointer_cast<FilesRemoteSource>(active)->name(), "home.kdbx");

    await(RemoteRegistry::clear());
    await(VaultBookmark::forget());
    EXPECT_FALSE(await(VaultBookmark::hasBookmark()));
    EXPECT_EQ(await(RemoteRegistry::activeKind()), std::nullopt);
    EXPECT_EQ(await(RemoteRegistry::active()), nullptr);
}

TEST_F(SecretService, BiometricUnlockKeepsThePasswordInTheKeyring) {
    // The fake's userPasses flag decides how the authentication check inside readPassword turns
    // out.
    auto auth = std::make_shared<testing::FakeLocalAuthentication>();
    const BiometricAuth biometrics(auth);
    EXPECT_FALSE(await(biometrics.isEnabled()));
    await(biometrics.markOfferDeclined());
    EXPECT_TRUE(await(biometrics.offerDeclined()));

    ASSERT_TRUE(await(biometrics.enable("correct horse")));
    EXPECT_TRUE(await(biometrics.isEnabled()));
    // Enabling clears the declined-offer flag set just before.
    EXPECT_FALSE(await(biometrics.offerDeclined()));
    EXPECT_EQ(await(biometrics.readPassword()), "correct horse");
    // Enabling again after a password change replaces the stored copy.
    ASSERT_TRUE(await(biometrics.enable("battery staple")));
    EXPECT_EQ(await(biometrics.readPassword()), "battery staple");

    // Once authentication fails, readPassword gives nullopt even though the password is still in
    // the keyring.
    auth->userPasses = false;
    EXPECT_EQ(await(biometrics.readPassword()), std::nullopt);

    await(biometrics.disable());
    EXPECT_FALSE(await(biometrics.isEnabled()));
    // Disabling deletes the keyring item itself, as secret-tool confirms, and does not just set a
    // flag.
    EXPECT_EQ(lookupWithSecretTool("tessarn.master_password"), std::nullopt);
    EXPECT_NO_THROW(await(biometrics.disable()));
}

// The real keychain, until the process "dies": from the given mutating call on, nothing more
// reaches the keyring and the call never completes, as when the application is killed there.
class KilledAfter final : public SecureStorage {
public:
    // changes is how many write or remove calls reach the real storage. With 2, the first two go
    // through and the third and every later one hang. Reads and containsKey always pass through.
    KilledAfter(std::shared_ptr<SecureStorage> real, int changes)
        : m_real(std::move(real)), m_left(changes) {}
    QFuture<std::optional<QString>> read(const QString& key, StorageConfig config) override {
        return m_real->read(key, config);
    }
    QFuture<void> write(const QString& key, const QString& value, StorageConfig config) override {
        // The post-decrement compares the old value, and each mutating call, passing or hung, uses
        // up one unit.
        if (m_left-- <= 0) return never();
        return m_real->write(key, value, config);
    }
    QFuture<void> remove(const QString& key, StorageConfig config) override {
        if (m_left-- <= 0) return never();
        return m_real->remove(key, config);
    }
    QFuture<bool> containsKey(const QString& key, StorageConfig config) override {
        return m_real->containsKey(key, config);
    }

    // dead becomes true at the first mutating call past the budget.
    bool dead() const { return !m_hung.empty(); }

private:
    // The promise is started and never finished. A QPromise destroyed unfinished cancels its
    // future, so keeping it in m_hung keeps the future pending for as long as this object lives.
    QFuture<void> never() {
        m_hung.push_back(std::make_shared<QPromise<void>>());
        m_hung.back()->start();
        return m_hung.back()->future();
    }
    std::shared_ptr<SecureStorage> m_real;
    int m_left;
    std::vector<std::shared_ptr<QPromise<void>>> m_hung;
};

TEST_F(SecretService, AnEnableKilledPartWayReadsAsOffOrAsTheNewPassword) {
    const BiometricAuth biometrics(std::make_shared<testing::FakeLocalAuthentication>());
    // Each round kills a second enable at a later step of its keyring changes, from before the
    // first change (0) up to after the fourth.
    for (int changes = 0; changes <= 4; ++changes) {
        SCOPED_TRACE(changes);
        // The real storage is reinstalled at the start of each round, so the old-password enable
        // succeeds whatever the last round left.
        SecureStorage::setCurrent(m_storage);
        // Switched on earlier with the password of before a change.
        ASSERT_TRUE(await(biometrics.enable("old password")));

        auto killed = std::make_shared<KilledAfter>(m_storage, changes);
        SecureStorage::setCurrent(killed);
        const auto enabling = biometrics.enable("new password");
        // Every call before the kill has reached the keyring once the kill is hit.
        QElapsedTimer waited;
        waited.start();
        // The event loop is pumped until the kill is hit or enable finishes within its budget, for
        // at most 20 s. Processing events lets each completed write drive enable to its next step.
        while (!killed->dead() && !enabling.isFinished() && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(killed->dead() || enabling.isFinished());

        // The next launch.
        SecureStorage::setCurrent(m_storage);
        const bool enabled = await(biometrics.isEnabled());
        const std::optional<QString> stored = await(biometrics.readPassword());
        // With changes 0, the first mutating call hangs, so the keyring must read exactly as
        // before.
        if (changes == 0) {
            // Killed before anything reached the keyring: as it was.
            EXPECT_TRUE(enabled);
            EXPECT_EQ(stored, "old password");
        } else if (enabled) {
            EXPECT_EQ(stored, "new password");
        } else {
            EXPECT_EQ(stored, std::nullopt);
        }
        // An enable that finished within the budget must read as switched on.
        if (enabling.isFinished()) {
            EXPECT_TRUE(enabled);
        }
    }
    await(biometrics.disable());
}

// Last: locks the keyring for the rest of the session. A locked keyring cannot be unlocked
// without a prompt, and no prompt can be shown here.
TEST_F(SecretService, ZLockedKeyringFailsWritesAndAnswersQuestionsWithNo) {
    await(secureWrite("tessarn.biometric_mode", "legacy"));
    // The Lock call on the Secret Service interface targets the login collection. An error reply
    // fails the test with the service's message instead of being taken as a locked keyring.
    QDBusMessage lock =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();

    // The write must throw a Platform ServiceError with a code and a single-line description. Any
    // other exception type escapes the catch and fails the test.
    try {
        await(secureWrite("tessarn.test.locked", "value"));
        ADD_FAILURE() << "write to a locked keyring succeeded";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::Platform);
        EXPECT_FALSE(e.code().isEmpty());
        const QString line = describeError(e);
        EXPECT_FALSE(line.isEmpty());
        EXPECT_FALSE(line.contains(u'\n'));
    }
    // Questions swallow the error.
    const BiometricAuth biometrics(std::make_shared<testing::FakeLocalAuthentication>());
    // Read-only questions answer no or nullopt on a locked keyring, and the mutating calls below
    // complete without throwing.
    EXPECT_FALSE(await(biometrics.isEnabled()));
    EXPECT_EQ(await(biometrics.readPassword()), std::nullopt);
    EXPECT_FALSE(await(biometrics.offerDeclined()));
    EXPECT_NO_THROW(await(biometrics.markOfferDeclined()));
    EXPECT_NO_THROW(await(biometrics.disable()));
}

}  // namespace
}  // namespace tessarn::app
