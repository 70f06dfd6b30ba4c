// Screenshots of every state of the entry list (rows, empty, no match, each banner, the
// opened-offline notice, the copy sheet) in light and dark, English and Spanish. The real QML
// module and the real core run in a child of this binary on the xcb platform under Xvfb (Material
// draws incompletely offscreen); the PNGs stay in the build folder under e2e-shots/.
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "l10n/app_localizations.h"
#include "list_test_support.h"
#include "src/theme.h"
#include "tests/support/inside_window.h"
#include "tests/support/settled_frame.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app::listtest {
namespace {

const QString kShotsDir = QStringLiteral(TESSARN_BINARY_DIR "/e2e-shots");

// Each look reaches its child as "scheme:lang" in TESSARN_LIST_SHOT and ends each PNG's name as
// "scheme-lang", so scheme is "light" or "dark" and lang is a locale name QLocale accepts.
struct Look {
    const char* scheme;
    const char* lang;
};
// One child process is started per entry, and the parent later pairs children[i] with kLooks[i],
// so the launch loop and the checking loop must walk this array in the same order.
constexpr Look kLooks[] = {{"light", "en"}, {"dark", "en"}, {"light", "es"}, {"dark", "es"}};
// These names must match the states the child passes to shoot(); for every look the parent expects
// one list-<state>-<scheme>-<lang>.png per name.
const QStringList kStates = {"rows",           "empty",        "no-match",
                             "missing-file",   "pending-sync", "refused-copy",
                             "opened-offline", "copy-sheet",   "copy-sheet-narrow"};

TEST(ListScreenShots, EveryStateLightAndDarkEnglishAndSpanish) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    // GTEST_FAIL returns from the test, so no folder is made and no child starts.
    if (xvfb.isEmpty()) GTEST_FAIL() << "xvfb-run is missing (package xvfb)";
    QDir().mkpath(kShotsDir);
    // The children run this same binary, filtered down to the one disabled child test.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // One child per look, side by side, each on a display of its own.
    std::vector<std::unique_ptr<QProcess>> children;
    for (const Look& look : kLooks) {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
        env.insert("TESSARN_LIST_SHOT", QStringLiteral("%1:%2").arg(look.scheme, look.lang));
        // With the session bus address removed, the children do not reach the bus of the session
        // that launched the tests.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        // The number is spread by process id and child index so parallel runs are unlikely to
        // start on the same display; with a pid of 1000 the first child gets (4000 + 0) % 800 +
        // 100 = 100 and the second (4000 + 211) % 800 + 100 = 311. The -a flag lets xvfb-run move
        // on when a number is taken.
        const int display = 100 + static_cast<int>((getpid() * 4 + children.size() * 211) % 800);
        child->start(xvfb, {"-a", "-n", QString::number(display), "-s", "-screen 0 1280x900x24",
                            self, "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ListScreenShotChild.DISABLED_Render"});
        children.push_back(std::move(child));
    }
    // Every child is already running, so the four looks render at the same time and this loop only
    // collects them in launch order.
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Look& look = kLooks[i];
        SCOPED_TRACE(std::string(look.scheme) + "-" + look.lang);
        QProcess& child = *children[i];
        ASSERT_TRUE(child.waitForFinished(180000));
        const QString output = QString::fromLocal8Bit(child.readAll());
        // A failed child ends the whole test here, and the looks after it go unchecked.
        ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
        for (const QString& state : kStates) {
            const QString file = QStringLiteral("%1/list-%2-%3-%4.png")
                                     .arg(kShotsDir, state, look.scheme, look.lang);
            const QImage image(file);
            EXPECT_FALSE(image.isNull()) << file.toStdString();
            // Only the narrow copy-sheet shot is taken after the view is resized to 420; every
            // other state is shot at 480.
            EXPECT_EQ(image.width(), state.endsWith(QStringLiteral("-narrow")) ? 420 : 480)
                << file.toStdString();
        }
    }
}

// Runs only inside a child started by ListScreenShots, which sets the look; on its own it fails
// its first assertion.
class ListScreenShotChild : public ListScreenFixture {
protected:
    // A vault with rows of every kind: user names, URL-only rows, an untitled one, one-time
    // codes and a passkey.
    void openShowcase(bool linked) {
        // Starts from an empty vault and adds eight rows, one of them with no title and two with
        // no URL user name, then opens the saved bytes through the bridge and writes them to the
        // cache as well.
        core::Vault vault = makeVault({});
        const auto add = [&](const char* title, const char* user, const char* url) {
            addEntry(vault, title);
            core::Entry& e = vault.root.entries.back();
            e.username = user;
            e.url = url;
            return &e;
        };
        add("GitHub", "ana.garcia", "https://github.com/login");
        add("Bank of Example", "", "https://www.bank.example/online/login");
        add("Mail", "ana@example.org", "https://mail.example.org");
        add("", "", "https://www.router.local:8080/admin");
        add("Steam", "ana_g", "https://store.steampowered.com");
        add("passkeys.io", "ana", "https://passkeys.io")->fields[core::kPasskeyCredentialId] =
            core::FieldValue::plain("cred-1");
        add("Work VPN", "agarcia", "vpn.example.com");
        add("wifi at home", "", "");
        const QByteArray bytes = saveVault(vault);
        m_engine->sessionStarting();
        await(bridge::openVault(bytes, QStringLiteral("Personal.kdbx"), kPassword));
        await(store().writeCache(bytes));
        // One-time codes can only be added after opening, so just the Steam and GitHub rows are
        // rewritten through updateEntry with an otpauth URI.
        for (const EntrySummary& e : await(bridge::listEntries())) {
            if (e.title != QLatin1String("Steam") && e.title != QLatin1String("GitHub")) continue;
            const EntryDetail d = await(bridge::entry(e.id));
            EntryInput input{.title = d.title,
                             .username = d.username,
                             .password = d.password,
                             .url = d.url,
                             .notes = d.notes,
                             .otp = QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV")};
            await(bridge::updateEntry(e.id, input));
        }
        // A linked vault also gets a file at linkedPath(), a stored ancestor and the bookmark and
        // source keys, which the banner states below need.
        if (linked) {
            const QByteArray saved = await(bridge::saveVault());
            writeFile(linkedPath(), saved);
            await(store().writeAncestor(saved));
            m_storage->setItem(VaultBookmark::pathKey, linkedPath());
            m_storage->setItem(VaultBookmark::nameKey, QStringLiteral("Personal.kdbx"));
            m_storage->setItem(RemoteRegistry::sourceKey, QStringLiteral("{\"kind\":\"files\"}"));
        }
    }

    // Gives null while the navigator's current item is any other screen, such as the unlock
    // screen, so callers can wait for a new list to arrive.
    QQuickItem* listScreen() {
        auto* navigator = m_view->rootObject()->findChild<QQuickItem*>(QStringLiteral("navigator"));
        if (!navigator) return nullptr;
        auto* current = navigator->property("currentItem").value<QQuickItem*>();
        return current && current->objectName() == QLatin1String("listScreen") ? current : nullptr;
    }

    QObject* listController() {
        QQuickItem* screen = listScreen();
        return screen ? screen->findChild<QObject*>(QStringLiteral("listController")) : nullptr;
    }

    // Shows a fresh list screen and waits until `ready` holds for its controller.
    void showList(bool openedOffline, const std::function<bool(QObject*)>& ready) {
        QQuickItem* before = listScreen();
        m_services->navigation().notifyUnlocked(openedOffline);
        ASSERT_TRUE(waitUntil([&] {
            QObject* c = listController();
            return listScreen() != before && c && !c->property("loading").toBool() && ready(c);
        }));
    }

    // The look is already joined, so "rows" in dark Spanish becomes list-rows-dark-es.png, the
    // name the parent looks for.
    void shoot(const QString& state, const QString& look) {
        const QImage image = testing::settledFrame(m_view.get());
        ASSERT_FALSE(image.isNull());
        const QString file = QStringLiteral("%1/list-%2-%3.png").arg(kShotsDir, state, look);
        ASSERT_TRUE(image.save(file, "PNG")) << file.toStdString();
    }

    std::unique_ptr<QQuickView> m_view;
};

TEST_F(ListScreenShotChild, DISABLED_Render) {
    // For "dark:es" the split gives {"dark", "es"} and the suffix "dark-es"; anything other than
    // two parts means the test was not started by the parent.
    const QStringList look = qEnvironmentVariable("TESSARN_LIST_SHOT").split(u':');
    ASSERT_EQ(look.size(), 2) << "run by ListScreenShots";
    const QString suffix = look.join(u'-');
    // The style, language and theme are set before the view and its engine exist, so the first
    // frame already uses them.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppLocalizations::setCurrent(*lookupAppLocalizations(QLocale(look[1])));
    AppTheme::instance()->setDark(look[0] == QLatin1String("dark"), false);

    m_view = std::make_unique<QQuickView>();
    m_view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    m_services->provideTo(*m_view->engine());
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setColor(Qt::black);
    m_view->resize(480, 720);
    m_view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tessarn/TessarnApp.qml")));
    ASSERT_EQ(m_view->status(), QQuickView::Ready);
    m_view->show();

    openShowcase(false);
    showList(false, [](QObject*) { return true; });
    shoot(QStringLiteral("rows"), suffix);

    auto* search = listScreen()->findChild<QQuickItem*>(QStringLiteral("searchField"));
    ASSERT_NE(search, nullptr);
    // No showcase title contains "zzz", so the controller switches to its no-match text.
    search->setProperty("text", QStringLiteral("zzz"));
    ASSERT_TRUE(waitUntil([&] {
        return listController()->property("emptyText").toString() ==
               pick(QStringLiteral("No entries match"), QStringLiteral("Ninguna entrada coincide"));
    }));
    shoot(QStringLiteral("no-match"), suffix);

    QObject* copySheet = listScreen()->findChild<QObject*>(QStringLiteral("copySheet"));
    // Clearing the search only counts once the controller has dropped its no-match text, so the
    // copy sheet is not shot over a filtered list.
    search->setProperty("text", QString());
    ASSERT_TRUE(waitUntil([&] {
        return listController()->property("emptyText").toString() ==
               pick(QStringLiteral("No entries yet"), QStringLiteral("Aún no hay entradas"));
    }));
    ASSERT_NE(copySheet, nullptr);
    // The sheet is filled and opened by hand rather than from a row, so its content is the same in
    // every look.
    copySheet->setProperty("entryTitle", QStringLiteral("GitHub"));
    copySheet->setProperty("username", QStringLiteral("ana.garcia"));
    copySheet->setProperty("url", QStringLiteral("https://github.com/login"));
    copySheet->setProperty("hasOtp", true);
    QMetaObject::invokeMethod(copySheet, "open");
    ASSERT_TRUE(waitUntil([&] { return copySheet->property("opened").toBool(); }));
    shoot(QStringLiteral("copy-sheet"), suffix);
    // At the narrowest width the screens are made for, every button still in the window.
    m_view->resize(420, 720);
    shoot(QStringLiteral("copy-sheet-narrow"), suffix);
    // Any button of the sheet that lies outside the 420-wide window is named in the failure
    // message.
    const QStringList outside = testing::outsideWindow(copySheet, *m_view);
    EXPECT_TRUE(outside.isEmpty()) << outside.join(QStringLiteral(", ")).toStdString();
    m_view->resize(480, 720);
    QMetaObject::invokeMethod(copySheet, "close");
    ASSERT_TRUE(waitUntil([&] { return !copySheet->property("visible").toBool(); }));

    // The showcase vault is locked before the empty one is opened, and sessionStarting is called
    // again before each open.
    await(bridge::lockVault());
    m_engine->sessionStarting();
    await(bridge::openVault(saveVault(makeVault({})), QStringLiteral("Empty.kdbx"), kPassword));
    showList(false, [](QObject*) { return true; });
    shoot(QStringLiteral("empty"), suffix);

    openShowcase(true);
    // With the linked file deleted, the list must raise its sourceMissing banner.
    QFile::remove(linkedPath());
    showList(false, [](QObject* c) { return c->property("sourceMissing").toBool(); });
    shoot(QStringLiteral("missing-file"), suffix);

    openShowcase(true);
    await(store().markPendingPush());
    // The file stays present but holds bytes that are not a vault, so the pull fails and the
    // pending-push mark survives.
    writeFile(linkedPath(), "not reachable");  // keeps the mark: the silent pull fails
    showList(false, [](QObject* c) { return c->property("pendingPush").toBool(); });
    shoot(QStringLiteral("pending-sync"), suffix);

    // The mark is cleared first so the refused-copy shot does not also show the pending-sync
    // banner.
    await(store().clearPendingPush());
    openShowcase(true);
    // Another vault left under a conflict copy's name beside the linked file.
    writeFile(QFileInfo(linkedPath()).absolutePath() +
                  QStringLiteral("/linked.sync-conflict-20261215-101500-ABCDEFG.kdbx"),
              saveVault(makeVault({QStringLiteral("Someone else's")})));
    showList(false, [](QObject* c) { return c->property("hasRefusedCopies").toBool(); });
    shoot(QStringLiteral("refused-copy"), suffix);

    openShowcase(false);
    // Passing true as openedOffline is what raises the offline toast checked below.
    showList(true, [](QObject*) { return true; });
    EXPECT_TRUE(m_services->toasts().shown());
    EXPECT_EQ(m_services->toasts().message(),
              pick(QStringLiteral("Opened offline copy · will sync when online"),
                   QStringLiteral("Se abrió la copia sin conexión · se sincronizará "
                                  "cuando haya conexión")));
    shoot(QStringLiteral("opened-offline"), suffix);

    // The view goes before the exit so its frames stop, and _Exit then skips the static
    // destructors and Qt's exit routines, reporting only whether this test failed.
    m_view.reset();
    // The test binary's application object is a static; tearing the xcb platform down at exit
    // crashes in Qt's post routines, so the child leaves with its verdict right here.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace tessarn::app::listtest
