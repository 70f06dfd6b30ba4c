// Kept apart from the service headers that share names with the binding's helpers.
#include "settings_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include "binary_messenger.h"
#include "bridge/api.h"
#include "bridge/core_lib.h"
#include "plugins/plugins.h"
#include "services/channel_services.h"
#include "services/file_io.h"
#include "services/folders.h"
#include "services/remote_source.h"
#include "services/sync/vault_persistence.h"
#include "services/vault_bookmark.h"
#include "services/vault_store.h"
#include "tessarn/kdbx/storage.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app::settingstest {

// True only when the variable holds exactly "1". Any other value, or no variable at all, makes
// SetUp use the in-memory keychain instead of the platform's secret store.
bool haveSecretService() { return qEnvironmentVariable("TESSARN_SECRET_SERVICE") == "1"; }

// Builds the vault in memory with the core model, one entry per login, and serialises it through
// synctest::saveVault, so the result is a complete file under `password`.
QByteArray vaultFile(const std::vector<Login>& logins, const QString& password,
                     const std::string& name) {
    core::Vault vault = core::Vault::create(name);
    // A fixed Argon2id configuration replaces the library's default. This is what gives these
    // files the fast key derivation the header promises.
    vault.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
    for (const Login& login : logins) {
        core::Entry e;
        e.title = login.title;
        e.username = login.username;
        e.password = login.password;
        e.url = login.url;
        e.notes = login.notes;
        // An empty otp adds no field at all, rather than an empty protected one. A non-empty value
        // is stored as a protected field named "otp".
        if (!login.otp.empty()) e.fields["otp"] = core::FieldValue::protect(login.otp);
        // Created and modified share the login's Unix time. With the default of 1'700'000'000,
        // every entry of a default file carries the same timestamps.
        e.created = core::Time::from_unix(login.modifiedUnix);
        e.modified = e.created;
        vault.root.entries.push_back(std::move(e));
    }
    return synctest::saveVault(vault, password);
}

QStringList titlesOf(const core::Vault& vault) {
    QStringList titles;
    // Titles are sorted so that comparisons with keepassxcTitles do not depend on the order
    // all_entries yields.
    for (const core::Entry* e : vault.all_entries()) titles << QString::fromStdString(e->title);
    titles.sort();
    return titles;
}

// Runs the external command-line reader on `path`, writes the password to its stdin, and collects
// the listed names. Returns none when the process fails to start or ends badly.
std::optional<QStringList> keepassxcTitles(const QString& path, const QString& password) {
    QProcess cli;
    cli.start(QStringLiteral("keepassxc-cli"), {QStringLiteral("ls"), QStringLiteral("-q"),
                                                QStringLiteral("-R"), QStringLiteral("-f"), path});
    // A process that does not start within ten seconds is recorded as a test failure and still
    // returns none, so the caller needs no separate check.
    if (!cli.waitForStarted(10000)) {
        ADD_FAILURE() << "keepassxc-cli did not start";
        return std::nullopt;
    }
    // The password goes in followed by a newline. Closing the write channel then ends the input,
    // so the tool does not wait for more.
    cli.write((password + u'\n').toUtf8());
    cli.closeWriteChannel();
    // The result of the wait is not checked. Any run that does not end normally with exit code 0
    // yields none.
    cli.waitForFinished(60000);
    if (cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) return std::nullopt;
    QStringList titles;
    for (const QString& line : QString::fromUtf8(cli.readAllStandardOutput()).split(u'\n')) {
        const QString title = line.trimmed();
        // Blank lines and lines ending in '/' are dropped. The rest are sorted so they compare
        // directly with titlesOf.
        if (!title.isEmpty() && !title.endsWith(u'/')) titles << title;
    }
    titles.sort();
    return titles;
}

// The order matters. Folders and the keychain are handed to the services first, so clearKeychain
// empties the same storage the services use. The fake reader is installed last.
void ScreenFixture::SetUp() {
    ensureCore();
    ASSERT_TRUE(m_dir.isValid());
    m_services.useFolders(supportDir(), path(QStringLiteral("docs")));
    if (haveSecretService()) {
        // The keychain as the application reaches it: the shell's plug-in over its channel.
        static shell::EngineMessenger messenger;
        // Both objects are function-local statics. The messenger outlives every test, and the
        // comma expression in the initialiser installs the plug-in on it only once per process.
        static const bool installed = (shell::SecureStoragePlugin::install(&messenger), true);
        (void)installed;
        m_storage = std::make_shared<ChannelSecureStorage>(
            platformChannel(shell::channels::kSecureStorage, &messenger));
    } else {
        m_storage = std::make_shared<MemorySecureStorage>();
    }
    m_services.useKeychain(m_storage);
    // The platform store keeps items between runs, so the application's keys are removed before a
    // test can read a stale one.
    clearKeychain();
    m_reader = std::make_shared<FakeReader>();
    m_services.useLocalAuthentication(m_reader);
}

// TearDown waits for the engine to go idle before locking, so queued work does not run against a
// closed vault. It then tells the engine the session is locked and clears the keychain for the
// next test.
void ScreenFixture::TearDown() {
    await(m_services.engine().whenIdle());
    await(bridge::lockVault());
    m_services.engine().sessionLocked();
    clearKeychain();
}

// Removes only these six keys. Any other item in the storage is left in place.
void ScreenFixture::clearKeychain() {
    for (const QString& key :
         {BiometricAuth::passwordKey, BiometricAuth::modeKey, BiometricAuth::offerDeclinedKey,
          RemoteRegistry::sourceKey, VaultBookmark::pathKey, VaultBookmark::nameKey}) {
        await(m_storage->remove(key, StorageConfig::standard));
    }
}

std::optional<QString> ScreenFixture::keychainItem(const QString& key) {
    return await(m_storage->read(key, StorageConfig::standard));
}

// The same bytes are opened in the core and written as the store's cache, so the core and the
// local copy agree, as they do after an unlock.
void ScreenFixture::openInCore(const std::vector<Login>& logins, const QString& password) {
    const QByteArray bytes = vaultFile(logins, password);
    await(bridge::openVault(bytes, QStringLiteral("Personal"), password));
    const VaultStore store = await(m_services.engine().openStore());
    await(store.writeCache(bytes));
}

// Writes the file, bookmarks it under its file name, and makes that files source active. It then
// stores the bytes as the ancestor, so the linked file and the store start with a common past.
void ScreenFixture::linkFile(const QString& file, const QByteArray& bytes) {
    writeFile(file, bytes);
    const RemoteRegistry& registry = m_services.registry();
    await(registry.bookmark().commit(file, QFileInfo(file).fileName()));
    await(registry.setActive(registry.filesSource(QFileInfo(file).fileName())));
    const VaultStore store = await(m_services.engine().openStore());
    await(store.writeAncestor(bytes));
}

}  // namespace tessarn::app::settingstest
