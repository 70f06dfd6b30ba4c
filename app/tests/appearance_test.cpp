// Following the desktop's light or dark setting: without the portal the palette decides, and a
// change of it switches the theme.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>

#include "src/appearance.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

// The two palettes differ only in their window and window-text roles, so the service has to tell
// dark from light by these roles alone.
QPalette palette(bool dark) {
    QPalette p;
    p.setColor(QPalette::Window, dark ? QColor("#202020") : QColor("#f0f0f0"));
    p.setColor(QPalette::WindowText, dark ? QColor("#f0f0f0") : QColor("#202020"));
    return p;
}

TEST(Appearance, PaletteDecidesWithoutThePortalAndChangesAreFollowed) {
    // No session bus: the portal cannot answer.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ensureGuiApp();
    QGuiApplication::setPalette(palette(false));
    AppearanceService service;
    EXPECT_FALSE(service.prefersDark());
    std::vector<bool> changes;
    QObject::connect(&service, &AppearanceService::prefersDarkChanged,
                     [&](bool dark) { changes.push_back(dark); });
    // spin lets the palette change be delivered before the check.
    QGuiApplication::setPalette(palette(true));
    spin(20);
    EXPECT_TRUE(service.prefersDark());
    QGuiApplication::setPalette(palette(false));
    spin(20);
    // The list must hold exactly both switches in order, so a repeated or extra signal fails the
    // test.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST(Appearance, TestOverrideWins) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ensureGuiApp();
    QGuiApplication::setPalette(palette(false));
    // The constructor argument overrides the light palette; the second service shows that the
    // palette alone still says light.
    AppearanceService forced(true);
    EXPECT_TRUE(forced.prefersDark());
    AppearanceService normal;
    EXPECT_FALSE(normal.prefersDark());
}

}  // namespace

namespace {

// The desktop portal on a private session bus: its colour scheme decides, and its change signal
// is followed.
TEST(Appearance, PortalColorSchemeIsReadAndFollowed) {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    // A missing daemon fails the test instead of skipping it.
    if (daemon.isEmpty()) GTEST_FAIL() << "dbus-daemon is missing (package dbus-daemon)";
    QProcess bus;
    // --print-address=1 writes the new bus's address to stdout as the first line, which is read
    // below.
    bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QByteArray address = bus.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    // Takes effect only if nothing in this process has connected to a session bus yet; otherwise
    // the check below skips the test.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    ensureGuiApp();
    if (!QDBusConnection::sessionBus().isConnected()) {
        bus.kill();
        bus.waitForFinished();
        GTEST_SKIP() << "this process bound its session bus earlier";
    }
    // The palette says light; the portal says dark (1), then light (2).
    QGuiApplication::setPalette(palette(false));
    QProcess portal;
    portal.start(QStringLiteral(TESSARN_PORTAL_STUB), {"1", "2"});
    ASSERT_TRUE(portal.waitForReadyRead(10000));
    // Waiting for the stub's ready line keeps the service's first query from racing the stub's
    // start-up.
    ASSERT_EQ(portal.readLine().trimmed(), "ready");

    AppearanceService service;
    // The portal's answer overrides the light palette.
    EXPECT_TRUE(service.prefersDark());
    std::vector<bool> changes;
    QObject::connect(&service, &AppearanceService::prefersDarkChanged,
                     [&](bool dark) { changes.push_back(dark); });
    QElapsedTimer timer;
    timer.start();
    while (changes.empty() && timer.elapsed() < 5000) spin(20);
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_FALSE(service.prefersDark());

    portal.kill();
    portal.waitForFinished();
    bus.kill();
    bus.waitForFinished();
}

}  // namespace
