// The "Browser integration" switch: turned on it serves the socket and writes the browsers'
// manifests, remembered for the next start; turned off it removes only the manifests that name
// this host; when the socket is served already it stays off and says why in the screen's language.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "l10n/app_localizations.h"
#include "screens/settings/browser_settings_controller.h"
#include "services/browser/browser_integration.h"
#include "services/folders.h"
#include "services/sync/tests/sync_test_support.h"
#include "services/sync/vault_persistence.h"

namespace tessarn::app {
namespace {

using browser::BrowserIntegration;

// Each test gets its own temporary root with home, run, data and docs folders, so the manifests,
// the socket and the saved setting are written there rather than into the real user environment.
class BrowserSettings_ : public ::testing::Test {
protected:
    void SetUp() override {
        synctest::ensureCore();
        ASSERT_TRUE(m_root.isValid());
        // The three variables are saved before they change so that TearDown can put them back; a
        // null saved value means the variable was unset, and it is unset again.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            m_saved.emplace_back(name, qgetenv(name));
        }
        QDir(m_root.path()).mkpath(QStringLiteral("home"));
        QDir(m_root.path()).mkpath(QStringLiteral("run"));
        // The run folder is restricted to its owner before it becomes XDG_RUNTIME_DIR, because the
        // XDG base directory rules expect a runtime folder that only its owner can use.
        QFile::setPermissions(m_root.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", QFile::encodeName(m_root.filePath(QStringLiteral("home"))));
        // With XDG_CONFIG_HOME unset, configuration paths fall back to HOME/.config; the first
        // test relies on this when it checks that the chromium manifest lies under the temporary
        // home.
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_root.filePath(QStringLiteral("run"))));
        m_folders = std::make_shared<FixedFolderProvider>(m_root.filePath(QStringLiteral("data")),
                                                          m_root.filePath(QStringLiteral("docs")));
        m_engine = std::make_unique<VaultPersistence>(VaultPersistence::defaultParts());
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        // The second test switches the current localization to Spanish, so resetting it to English
        // here keeps the expected texts of later tests in English.
        AppLocalizations::setCurrent(AppLocalizationsEn());
    }

    // Every integration shares one engine. A `data` other than "data" gets its own folder
    // provider, so its remembered setting starts off. For example, "b-es" uses root/b-es for both
    // data and docs.
    std::unique_ptr<BrowserIntegration> integration(const QString& host,
                                                    const QString& data = QStringLiteral("data")) {
        auto folders = data == QLatin1String("data")
                           ? m_folders
                           : std::make_shared<FixedFolderProvider>(m_root.filePath(data),
                                                                   m_root.filePath(data));
        return std::make_unique<BrowserIntegration>(*m_engine, folders, nullptr, host);
    }

    // A missing or unreadable manifest, or one without a "path" member, yields an empty string, so
    // a removed manifest never equals a host path.
    static QString pathIn(const QString& manifest) {
        QFile file(manifest);
        if (!file.open(QIODevice::ReadOnly)) return QString();
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("path"))
            .toString();
    }

    QTemporaryDir m_root;
    std::vector<std::pair<const char*, QByteArray>> m_saved;
    std::shared_ptr<FixedFolderProvider> m_folders;
    std::unique_ptr<VaultPersistence> m_engine;
};

TEST_F(BrowserSettings_, OnServesAndWritesTheManifestsOffRemovesOnlyOurs) {
    const QString host = QStringLiteral("/opt/tessarn/tessarn-browser-host");
    auto running = integration(host);
    BrowserSettingsController settings;
    settings.setIntegration(running.get());
    ASSERT_FALSE(settings.enabled());
    const QStringList manifests = BrowserIntegration::manifestFiles();
    ASSERT_EQ(manifests.size(), 3);
    EXPECT_TRUE(manifests[0].startsWith(m_root.filePath(QStringLiteral("home/.config/chromium"))));

    settings.toggle(true);
    EXPECT_TRUE(settings.enabled());
    EXPECT_EQ(settings.error(), QString());
    EXPECT_TRUE(running->serving());
    for (const QString& file : manifests) EXPECT_EQ(pathIn(file), host) << file.toStdString();

    // Remembered: the next start serves the socket again.
    running.reset();
    // The new integration reads the same data folder, so it comes up enabled from the remembered
    // setting but serves nothing until start() is called.
    auto next = integration(host);
    EXPECT_TRUE(next->enabled());
    EXPECT_FALSE(next->serving());
    next->start();
    EXPECT_TRUE(next->serving());

    // Another program's manifest of the same name (written after ours) stays when we turn off.
    QFile other(manifests[1]);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // This manifest names a different path, so turning off must recognise it as not ours and leave
    // it in place, while the other two, which name our host, are deleted.
    other.write(R"({"name":"org.keepassxc.keepassxc_browser","path":"/usr/bin/keepassxc-proxy"})");
    other.close();
    // The controller is pointed at the integration that is now serving, so toggling off stops that
    // one's socket.
    settings.setIntegration(next.get());
    settings.toggle(false);
    EXPECT_FALSE(settings.enabled());
    EXPECT_FALSE(next->serving());
    EXPECT_FALSE(QFile::exists(manifests[0]));
    EXPECT_EQ(pathIn(manifests[1]), QStringLiteral("/usr/bin/keepassxc-proxy"));
    EXPECT_FALSE(QFile::exists(manifests[2]));
}

TEST_F(BrowserSettings_, ASocketServedAlreadyKeepsItOffAndSaysWhy) {
    auto first = integration(QStringLiteral("/a/tessarn-browser-host"));
    // The first integration serves the socket for the whole loop, so every later start in this
    // test finds it taken.
    ASSERT_TRUE(first->setEnabled(true));
    for (const bool spanish : {false, true}) {
        if (spanish) AppLocalizations::setCurrent(AppLocalizationsEs());
        // Another data folder: its setting is off.
        auto second = integration(QStringLiteral("/b/tessarn-browser-host"),
                                  spanish ? QStringLiteral("b-es") : QStringLiteral("b-en"));
        BrowserSettingsController settings;
        settings.setIntegration(second.get());
        settings.toggle(true);
        EXPECT_FALSE(settings.enabled());
        EXPECT_FALSE(second->serving());
        EXPECT_EQ(settings.error(),
                  spanish
                      ? QStringLiteral("No se pudo activar la integración con navegadores: otro "
                                       "proceso atiende el socket de navegadores")
                      : QStringLiteral("Browser integration could not start: another process "
                                       "serves the browser socket"));
        // Turned on before, the start finds the socket taken: the switch shows it off.
        auto restarted = integration(QStringLiteral("/c/tessarn-browser-host"));
        // This integration shares the first one's data folder, so its remembered setting is on
        // even though the socket is taken. The controller still reports off, which shows that the
        // switch follows serving and not the saved setting.
        restarted->start();
        EXPECT_TRUE(restarted->enabled());
        settings.setIntegration(restarted.get());
        EXPECT_FALSE(settings.enabled());
        // The first one's manifests are left as they are.
        for (const QString& file : BrowserIntegration::manifestFiles())
            EXPECT_EQ(pathIn(file), QStringLiteral("/a/tessarn-browser-host"));
    }
}

}  // namespace
}  // namespace tessarn::app
