// Following the desktop's light or dark setting: without the portal the palette decides, and a
// change of it switches the theme.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include "src/appearance.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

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
    AppearanceService service(nullptr);
    EXPECT_FALSE(service.prefersDark());
    std::vector<bool> changes;
    QObject::connect(&service, &AppearanceService::prefersDarkChanged,
                     [&](bool dark) { changes.push_back(dark); });
    QGuiApplication::setPalette(palette(true));
    spin(20);
    EXPECT_TRUE(service.prefersDark());
    QGuiApplication::setPalette(palette(false));
    spin(20);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST(Appearance, TestOverrideWins) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    ensureGuiApp();
    QGuiApplication::setPalette(palette(false));
    AppearanceService::setTestOverride(true);
    AppearanceService forced(nullptr);
    EXPECT_TRUE(forced.prefersDark());
    AppearanceService::setTestOverride(std::nullopt);
    AppearanceService normal(nullptr);
    EXPECT_FALSE(normal.prefersDark());
}

}  // namespace
