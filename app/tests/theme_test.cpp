// Theme colours in light and dark, the extra colours, text styles, the animated switch.
#include <gtest/gtest.h>

#include "src/theme.h"
#include "test_support.h"

using namespace tessarn::app;
using namespace tessarn::app::testing;

namespace {

// Opaque colours print as #rrggbb and others as #aarrggbb, so white at alpha 242 gives
// "#f2ffffff", as the light surface rows expect.
QString hex(const QColor& c) { return c.name(c.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb); }

// A pointer to a ColorScheme member lets one row check the same role in both the light and the
// dark scheme.
struct RoleRow {
    const char* role;
    QColor ColorScheme::*member;
    const char* light;
    const char* dark;
};

// The seed stays the same in both schemes while primary changes; in light, every surface role
// except surfaceContainerLowest shares one translucent white.
TEST(Theme, ColorSchemeRolesInLightAndDark) {
    const std::vector<RoleRow> rows = {
        {"primary", &ColorScheme::primary, "#7a6ac2", "#9d8cff"},
        {"secondary", &ColorScheme::secondary, "#7a6ac2", "#9d8cff"},
        {"onPrimary", &ColorScheme::onPrimary, "#ffffff", "#17141f"},
        {"onSecondary", &ColorScheme::onSecondary, "#ffffff", "#17141f"},
        {"surface", &ColorScheme::surface, "#f2ffffff", "#1d1926"},
        {"surfaceContainerLow", &ColorScheme::surfaceContainerLow, "#f2ffffff", "#1d1926"},
        {"surfaceContainer", &ColorScheme::surfaceContainer, "#f2ffffff", "#1d1926"},
        {"surfaceContainerHigh", &ColorScheme::surfaceContainerHigh, "#f2ffffff", "#1d1926"},
        {"surfaceContainerHighest", &ColorScheme::surfaceContainerHighest, "#f2ffffff", "#1d1926"},
        {"surfaceContainerLowest", &ColorScheme::surfaceContainerLowest, "#ece6e8", "#131019"},
        {"onSurface", &ColorScheme::onSurface, "#33302e", "#efedf5"},
        {"onSurfaceVariant", &ColorScheme::onSurfaceVariant, "#8b8580", "#8d87a0"},
        {"outline", &ColorScheme::outline, "#e4dee6", "#2a2635"},
        {"outlineVariant", &ColorScheme::outlineVariant, "#e4dee6", "#2a2635"},
        {"error", &ColorScheme::error, "#e0524d", "#e0524d"},
        {"onError", &ColorScheme::onError, "#ffffff", "#ffffff"},
    };
    const ThemeData light = TessarnTheme::light();
    const ThemeData dark = TessarnTheme::dark();
    EXPECT_FALSE(light.colorScheme.dark);
    EXPECT_TRUE(dark.colorScheme.dark);
    for (const RoleRow& row : rows) {
        SCOPED_TRACE(row.role);
        // `.*` applies the row's member pointer to each scheme.
        EXPECT_EQ(hex(light.colorScheme.*row.member), row.light);
        EXPECT_EQ(hex(dark.colorScheme.*row.member), row.dark);
    }
    EXPECT_EQ(hex(light.colorScheme.seed), "#7a6ac2");
    EXPECT_EQ(hex(dark.colorScheme.seed), "#7a6ac2");
    EXPECT_EQ(light.scaffoldBackground.alpha(), 0);
    EXPECT_TRUE(light.useMaterial3);
}

// Warning and danger are the same in both brightnesses; success, muted and border differ.
TEST(Theme, TessarnColorsInLightAndDark) {
    const TessarnColors light = TessarnTheme::light().tessarnColors;
    const TessarnColors dark = TessarnTheme::dark().tessarnColors;
    EXPECT_EQ(hex(light.success), "#2e9e5b");
    EXPECT_EQ(hex(dark.success), "#6dd6c1");
    EXPECT_EQ(hex(light.warning), "#dd8f2d");
    EXPECT_EQ(hex(dark.warning), "#dd8f2d");
    EXPECT_EQ(hex(light.danger), "#e0524d");
    EXPECT_EQ(hex(dark.danger), "#e0524d");
    EXPECT_EQ(hex(light.muted), "#8b8580");
    EXPECT_EQ(hex(dark.muted), "#8d87a0");
    EXPECT_EQ(hex(light.border), "#e4dee6");
    EXPECT_EQ(hex(dark.border), "#2a2635");
}

// With t=0 lerp gives this set, with t=1 the other, and with a null other this set whatever t. At
// 0.5 each channel is the average rounded up: light success red 0x2e (46) and dark 0x6d (109) give
// (46 + 109 + 1) / 2 = 78.
TEST(Theme, TessarnColorsLerp) {
    const TessarnColors a = TessarnTheme::light().tessarnColors;
    const TessarnColors b = TessarnTheme::dark().tessarnColors;
    EXPECT_EQ(a.lerp(&b, 0), a);
    EXPECT_EQ(a.lerp(&b, 1), b);
    EXPECT_EQ(a.lerp(nullptr, 0.7), a);
    const TessarnColors mid = a.lerp(&b, 0.5);
    EXPECT_EQ(mid.success.red(), (a.success.red() + b.success.red() + 1) / 2);
}

TEST(Theme, TextTheme) {
    // The first colour goes to the titles, bodyLarge, bodyMedium and labelLarge; the second to
    // bodySmall, labelMedium and labelSmall, as the rows check.
    const TextTheme t = TessarnTheme::textTheme(Qt::black, Qt::gray);
    struct Row {
        const char* name;
        TextStyle style;
        QColor color;
        double size;
        int weight;
        double spacing;
    };
    const std::vector<Row> rows = {
        {"titleLarge", t.titleLarge, Qt::black, 18, 600, 0},
        {"titleMedium", t.titleMedium, Qt::black, 15, 600, 0},
        {"titleSmall", t.titleSmall, Qt::black, 13, 600, 0},
        {"bodyLarge", t.bodyLarge, Qt::black, 14, 400, 0},
        {"bodyMedium", t.bodyMedium, Qt::black, 13, 400, 0},
        {"bodySmall", t.bodySmall, Qt::gray, 11, 400, 0},
        {"labelLarge", t.labelLarge, Qt::black, 13, 500, 0},
        {"labelMedium", t.labelMedium, Qt::gray, 11, 500, 0.5},
        {"labelSmall", t.labelSmall, Qt::gray, 10, 600, 0.8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.style.color, row.color);
        EXPECT_EQ(row.style.size, row.size);
        EXPECT_EQ(row.style.weight, row.weight);
        EXPECT_EQ(row.style.letterSpacing, row.spacing);
    }
}

// Components are nested QVariantMaps; a missing key yields an invalid variant that converts to 0
// or an invalid colour, so a missing entry fails as a mismatch instead of crashing.
TEST(Theme, ComponentSettingsUseTheThemeColours) {
    const ThemeData dark = TessarnTheme::dark();
    const QVariantMap input = dark.components["inputDecoration"].toMap();
    EXPECT_EQ(input["radius"].toDouble(), 12);
    EXPECT_EQ(input["focusedBorder"].toMap()["color"].value<QColor>(), QColor("#9d8cff"));
    EXPECT_EQ(input["focusedBorder"].toMap()["width"].toDouble(), 2);
    EXPECT_EQ(input["errorBorder"].toMap()["color"].value<QColor>(), QColor("#e0524d"));
    const QVariantMap button = dark.components["elevatedButton"].toMap();
    EXPECT_EQ(button["backgroundColor"].value<QColor>(), QColor("#9d8cff"));
    EXPECT_EQ(button["foregroundColor"].value<QColor>(), QColor("#17141f"));
    // NEAR because an 8-bit alpha cannot hold 0.5 exactly: 127 or 128 out of 255 gives about 0.498
    // or 0.502.
    EXPECT_NEAR(button["disabledBackgroundColor"].value<QColor>().alphaF(), 0.5, 0.01);
    EXPECT_EQ(dark.components["dialog"].toMap()["shape"].toMap()["radius"].toDouble(), 16);
    EXPECT_EQ(dark.components["bottomSheet"].toMap()["topRadius"].toDouble(), 20);
    EXPECT_EQ(dark.components["appBar"].toMap()["titleTextStyle"].toMap()["size"].toDouble(), 16);
    EXPECT_EQ(dark.components["snackBar"].toMap()["shape"].toMap()["radius"].toDouble(), 8);
}

TEST(Theme, BackgroundGradients) {
    const BackgroundGradient dark = BackgroundGradient::forBrightness(true);
    EXPECT_FALSE(dark.diagonal);
    ASSERT_EQ(dark.stops.size(), 2);
    EXPECT_EQ(hex(dark.stops[0].second), "#17141f");
    EXPECT_EQ(hex(dark.stops[1].second), "#100e17");
    const BackgroundGradient light = BackgroundGradient::forBrightness(false);
    EXPECT_TRUE(light.diagonal);
    ASSERT_EQ(light.stops.size(), 3);
    EXPECT_EQ(light.stops[1].first, 0.45);
    EXPECT_EQ(hex(light.stops[0].second), "#f4e9dd");
    EXPECT_EQ(hex(light.stops[1].second), "#e8e3ef");
    EXPECT_EQ(hex(light.stops[2].second), "#d9e7ea");
}

TEST(Theme, SwitchAnimatesFor200Milliseconds) {
    ensureGuiApp();
    // ManualClock moves only when advance is called, so the test steps the 200 ms switch by hand.
    auto clock = std::make_shared<ManualClock>();
    AppTheme theme(nullptr, clock);
    // Starts from light; the next check confirms its primary with no time advanced.
    theme.setDark(false, false);
    EXPECT_EQ(hex(theme.current().colorScheme.primary), "#7a6ac2");
    theme.setDark(true);
    EXPECT_TRUE(theme.animating());
    // Halfway, at 100 of 200 ms, primary must be neither the light nor the dark value.
    clock->advance(std::chrono::milliseconds(100));
    const QColor between = theme.current().colorScheme.primary;
    EXPECT_NE(hex(between), "#7a6ac2");
    EXPECT_NE(hex(between), "#9d8cff");
    EXPECT_TRUE(theme.animating());
    // At 199 ms the switch is still running and primary is not yet the dark value.
    clock->advance(std::chrono::milliseconds(99));
    EXPECT_TRUE(theme.animating());
    EXPECT_NE(hex(theme.current().colorScheme.primary), "#9d8cff");
    // At 219 ms the 200 ms switch has ended: nothing is animating and the clock holds no pending
    // timer.
    clock->advance(std::chrono::milliseconds(20));
    EXPECT_FALSE(theme.animating());
    EXPECT_EQ(clock->pendingTimers(), 0);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(hex(theme.current().colorScheme.primary), "#9d8cff");
    // colors() exposes the same finished value under the role's name.
    EXPECT_EQ(theme.colors()["primary"].value<QColor>(), QColor("#9d8cff"));
    EXPECT_EQ(kThemeAnimationMs, 200);
}

}  // namespace
