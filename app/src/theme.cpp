/*
 * Builds the light and dark themes from a few base colours, blends between them, and hands the
 * result to QML as variant maps. TessarnTheme::build fills a ThemeData with a colour scheme, a
 * text theme, the extra colours and a map of settings for each component, and ThemeData::lerp
 * blends two such themes at a fraction t. AppTheme holds the theme shown now. setDark either swaps
 * it at once or records a start time and a starting theme. Then step, which the injected clock
 * calls about every 16 ms, recomputes the blend toward the target until the fraction reaches 1.
 * Its getters turn the current theme into the maps that QML reads.
 */
#include "theme.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <algorithm>
#include <cmath>

namespace tessarn::app {

namespace {

// Always opaque, because QColor::fromRgb ignores the alpha byte of a QRgb, so every colour built
// from these hex values gets alpha 255.
QColor rgb(QRgb value) { return QColor::fromRgb(value); }

// Each of the four 0–255 channels, alpha included, moves in a straight line and is rounded to the
// nearest integer. For example, mixing 0 and 255 at t = 0.5 gives lround(127.5) = 128. The result
// is always an RGB-spec colour.
QColor lerpColor(const QColor& a, const QColor& b, double t) {
    auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                  mix(a.alpha(), b.alpha()));
}

// Interpolates everything that can be interpolated; the rest switches at the midpoint.
QVariant lerpVariant(const QVariant& a, const QVariant& b, double t) {
    if (a.typeId() == QMetaType::QColor && b.typeId() == QMetaType::QColor) {
        return lerpColor(a.value<QColor>(), b.value<QColor>(), t);
    }
    // Maps recurse over a's keys only. A key found only in a keeps a's value, and a key found only
    // in b is dropped, so the result has exactly a's keys. Both themes come from the same build
    // function, so their component maps share every key.
    if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap();
        const QVariantMap mb = b.toMap();
        QVariantMap out;
        for (auto it = ma.cbegin(); it != ma.cend(); ++it) {
            out.insert(it.key(), mb.contains(it.key()) ? lerpVariant(it.value(), mb[it.key()], t)
                                                       : it.value());
        }
        return out;
    }
    // Blends only when both values are stored as double. Values stored as int, such as a text
    // weight of 600, fall through to the midpoint switch below.
    if (a.typeId() == QMetaType::Double && b.typeId() == QMetaType::Double) {
        return a.toDouble() + (b.toDouble() - a.toDouble()) * t;
    }
    // Strings, booleans, ints and mismatched types jump from a to b: at t = 0.49 the result is a,
    // and at t = 0.5 it is b.
    return t < 0.5 ? a : b;
}

// Starts from the nearer style so that weight and height switch at the midpoint, then blends
// colour, size and letter spacing. For example, size 13 to 15 at t = 0.25 gives 13.5.
TextStyle lerpStyle(const TextStyle& a, const TextStyle& b, double t) {
    TextStyle s = t < 0.5 ? a : b;
    s.color = lerpColor(a.color, b.color, t);
    s.size = a.size + (b.size - a.size) * t;
    s.letterSpacing = a.letterSpacing + (b.letterSpacing - a.letterSpacing) * t;
    return s;
}

// Letter spacing and height are both 0, so toMap leaves both keys out of the returned map.
QVariantMap style(const QColor& color, double size, int weight) {
    return TextStyle{color, size, weight, 0, 0}.toMap();
}

// A default (invalid) side colour means no side; it is stored as transparent so that sideColor
// always holds a valid colour.
QVariantMap shape(double radius, const QColor& side = QColor(), double sideWidth = 0) {
    return {{"radius", radius},
            {"sideColor", side.isValid() ? side : QColor(Qt::transparent)},
            {"sideWidth", sideWidth}};
}

QVariantMap border(const QColor& color, double width) {
    return {{"color", color}, {"width", width}};
}

}  // namespace

TessarnColors TessarnColors::lerp(const TessarnColors* other, double t) const {
    if (!other) return *this;
    // out starts default-constructed, so a colour member added to the class stays invalid here
    // unless it is also blended below.
    TessarnColors out;
    out.success = lerpColor(success, other->success, t);
    out.warning = lerpColor(warning, other->warning, t);
    out.danger = lerpColor(danger, other->danger, t);
    out.muted = lerpColor(muted, other->muted, t);
    out.border = lerpColor(border, other->border, t);
    return out;
}

// color, size and weight are always present, and the two optional keys appear only when nonzero. A
// style with letterSpacing 0.5 and height 0 gives four keys; one with both at 0 gives three.
QVariantMap TextStyle::toMap() const {
    QVariantMap m{{"color", color}, {"size", size}, {"weight", weight}};
    if (letterSpacing != 0) m.insert("letterSpacing", letterSpacing);
    if (height != 0) m.insert("height", height);
    return m;
}

QVariantMap TextTheme::toMap() const {
    return {{"titleLarge", titleLarge.toMap()}, {"titleMedium", titleMedium.toMap()},
            {"titleSmall", titleSmall.toMap()}, {"bodyLarge", bodyLarge.toMap()},
            {"bodyMedium", bodyMedium.toMap()}, {"bodySmall", bodySmall.toMap()},
            {"labelLarge", labelLarge.toMap()}, {"labelMedium", labelMedium.toMap()},
            {"labelSmall", labelSmall.toMap()}};
}

// The keys repeat the member names. dark and seed are not exported, so QML learns the brightness
// through AppTheme::dark instead.
QVariantMap ColorScheme::toMap() const {
    return {{"primary", primary},
            {"onPrimary", onPrimary},
            {"secondary", secondary},
            {"onSecondary", onSecondary},
            {"surface", surface},
            {"surfaceContainerLow", surfaceContainerLow},
            {"surfaceContainer", surfaceContainer},
            {"surfaceContainerHigh", surfaceContainerHigh},
            {"surfaceContainerHighest", surfaceContainerHighest},
            {"surfaceContainerLowest", surfaceContainerLowest},
            {"onSurface", onSurface},
            {"onSurfaceVariant", onSurfaceVariant},
            {"outline", outline},
            {"outlineVariant", outlineVariant},
            {"error", error},
            {"onError", onError}};
}

// Non-colour fields such as useMaterial3, dark and seed come whole from the nearer theme. Every
// listed colour role, the scaffold background, each text style, the extra colours and the
// component map are then blended. A role added to ColorScheme but left out of this list would
// switch at the midpoint instead of fading.
ThemeData ThemeData::lerp(const ThemeData& a, const ThemeData& b, double t) {
    ThemeData out = t < 0.5 ? a : b;
    auto& cs = out.colorScheme;
    const auto& x = a.colorScheme;
    const auto& y = b.colorScheme;
    for (auto member :
         {&ColorScheme::primary, &ColorScheme::onPrimary, &ColorScheme::secondary,
          &ColorScheme::onSecondary, &ColorScheme::surface, &ColorScheme::surfaceContainerLow,
          &ColorScheme::surfaceContainer, &ColorScheme::surfaceContainerHigh,
          &ColorScheme::surfaceContainerHighest, &ColorScheme::surfaceContainerLowest,
          &ColorScheme::onSurface, &ColorScheme::onSurfaceVariant, &ColorScheme::outline,
          &ColorScheme::outlineVariant, &ColorScheme::error, &ColorScheme::onError}) {
        // `.*` applies one member pointer to the three schemes, so a single loop covers all
        // sixteen roles.
        cs.*member = lerpColor(x.*member, y.*member, t);
    }
    out.scaffoldBackground = lerpColor(a.scaffoldBackground, b.scaffoldBackground, t);
    for (auto member : {&TextTheme::titleLarge, &TextTheme::titleMedium, &TextTheme::titleSmall,
                        &TextTheme::bodyLarge, &TextTheme::bodyMedium, &TextTheme::bodySmall,
                        &TextTheme::labelLarge, &TextTheme::labelMedium, &TextTheme::labelSmall}) {
        out.textTheme.*member = lerpStyle(a.textTheme.*member, b.textTheme.*member, t);
    }
    // Passes b's colours by address, so TessarnColors::lerp always blends here and never takes its
    // null branch.
    out.tessarnColors = a.tessarnColors.lerp(&b.tessarnColors, t);
    // Wrapping the whole map in a QVariant sends it down lerpVariant's map branch, which recurses
    // into every component's nested settings.
    out.components = lerpVariant(a.components, b.components, t).toMap();
    return out;
}

// The arguments follow build's order: accent, lowest surface, border, dark flag, colour on the
// accent, surface, text and muted text. The surface is white with alpha 242 of 255, so it is
// slightly see-through.
ThemeData TessarnTheme::light() {
    return build(rgb(0x7A6AC2), rgb(0xECE6E8), rgb(0xE4DEE6), false, rgb(0xFFFFFF),
                 QColor(0xFF, 0xFF, 0xFF, 242), rgb(0x33302E), rgb(0x8B8580));
}

ThemeData TessarnTheme::dark() {
    // Same argument order as light(). After build, the dark theme differs only in its success
    // colour, which build sets to the light value.
    ThemeData theme = build(rgb(0x9D8CFF), rgb(0x131019), rgb(0x2A2635), true, rgb(0x17141F),
                            rgb(0x1D1926), rgb(0xEFEDF5), rgb(0x8D87A0));
    theme.tessarnColors.success = rgb(0x6DD6C1);
    return theme;
}

ThemeData TessarnTheme::build(QColor accent, QColor lowestSurface, QColor borderColor, bool dark,
                              QColor onAccent, QColor surface, QColor text, QColor mutedText) {
    // Danger and warning are the same in both themes, and the error role and the extra danger
    // colour share one value.
    const QColor danger = rgb(0xE0524D);
    const QColor warning = rgb(0xDD8F2D);
    ThemeData t;
    ColorScheme& cs = t.colorScheme;
    cs.dark = dark;
    // The seed is the light accent in both themes, whatever accent is passed.
    cs.seed = rgb(0x7A6AC2);
    // Primary and secondary share one accent, every surface container except the lowest shares one
    // surface, and both outlines share the border colour. So eight arguments fix the whole scheme.
    cs.primary = cs.secondary = accent;
    cs.onPrimary = cs.onSecondary = onAccent;
    cs.surface = cs.surfaceContainerLow = cs.surfaceContainer = cs.surfaceContainerHigh =
        cs.surfaceContainerHighest = surface;
    cs.surfaceContainerLowest = lowestSurface;
    cs.onSurface = text;
    cs.onSurfaceVariant = mutedText;
    cs.outline = cs.outlineVariant = borderColor;
    cs.error = danger;
    cs.onError = rgb(0xFFFFFF);

    t.useMaterial3 = true;
    // Fully transparent, so whatever is drawn behind the scaffold shows through.
    t.scaffoldBackground = QColor(0, 0, 0, 0);
    t.textTheme = textTheme(text, mutedText);
    // The light success colour; the dark theme replaces it.
    t.tessarnColors = {rgb(0x2E9E5B), warning, danger, mutedText, borderColor};

    const QColor transparent(0, 0, 0, 0);
    // Each component gets one flat map. Its nested maps, such as text styles, shapes and borders,
    // are blended key by key by lerpVariant during an animation.
    QVariantMap& c = t.components;
    c["appBar"] = QVariantMap{{"backgroundColor", transparent},
                              {"foregroundColor", text},
                              {"elevation", 0.0},
                              {"scrolledUnderElevation", 0.0},
                              {"centerTitle", false},
                              {"titleTextStyle", style(text, 16, 600)},
                              {"iconSize", 20.0},
                              {"iconColor", mutedText},
                              {"actionsIconSize", 20.0},
                              {"actionsIconColor", mutedText}};
    c["divider"] = QVariantMap{{"color", borderColor}, {"space", 1.0}, {"thickness", 1.0}};
    c["inputDecoration"] = QVariantMap{{"filled", true},
                                       {"fillColor", surface},
                                       {"contentPadding", 12.0},
                                       {"labelStyle", style(mutedText, 13, 400)},
                                       {"hintStyle", style(mutedText, 13, 400)},
                                       {"floatingLabelStyle", style(accent, 13, 400)},
                                       {"floatingLabelBehavior", QStringLiteral("auto")},
                                       {"floatingLabelAlignment", QStringLiteral("start")},
                                       {"radius", 12.0},
                                       {"gapPadding", 4.0},
                                       {"border", border(borderColor, 1)},
                                       {"enabledBorder", border(borderColor, 1)},
                                       {"focusedBorder", border(accent, 2)},
                                       {"errorBorder", border(danger, 1)},
                                       {"focusedErrorBorder", border(danger, 2)}};
    // setAlphaF changes only the alpha channel, so disabled buttons get the accent at half
    // opacity.
    QColor disabledAccent = accent;
    disabledAccent.setAlphaF(0.5f);
    c["elevatedButton"] = QVariantMap{{"backgroundColor", accent},
                                      {"foregroundColor", onAccent},
                                      {"shadowColor", transparent},
                                      {"disabledBackgroundColor", disabledAccent},
                                      {"elevation", 0.0},
                                      {"paddingHorizontal", 24.0},
                                      {"paddingVertical", 14.0},
                                      {"shape", QStringLiteral("stadium")},
                                      {"textStyle", style(QColor(), 13, 600)}};
    c["filledButton"] = QVariantMap{{"backgroundColor", accent}, {"foregroundColor", onAccent}};
    c["outlinedButton"] =
        QVariantMap{{"foregroundColor", text},   {"side", border(borderColor, 1)},
                    {"paddingHorizontal", 16.0}, {"paddingVertical", 12.0},
                    {"shape", shape(12)},        {"textStyle", style(QColor(), 13, 500)}};
    c["textButton"] =
        QVariantMap{{"foregroundColor", accent}, {"textStyle", style(QColor(), 13, 500)}};
    c["card"] = QVariantMap{{"color", surface},
                            {"elevation", 0.0},
                            {"margin", 0.0},
                            {"shape", shape(12, borderColor, 1)}};
    c["dialog"] = QVariantMap{{"backgroundColor", surface},
                              {"elevation", 0.0},
                              {"surfaceTintColor", transparent},
                              {"shape", shape(16, borderColor, 1)},
                              {"titleTextStyle", style(text, 15, 600)},
                              {"contentTextStyle", TextStyle{mutedText, 13, 400, 0, 1.4}.toMap()}};
    c["bottomSheet"] = QVariantMap{{"backgroundColor", surface},
                                   {"modalBackgroundColor", surface},
                                   {"surfaceTintColor", transparent},
                                   {"elevation", 0.0},
                                   {"modalElevation", 0.0},
                                   {"topRadius", 20.0},
                                   {"bottomRadius", 0.0},
                                   {"dragHandleColor", borderColor}};
    c["progressIndicator"] = QVariantMap{{"color", accent}};
    c["listTile"] = QVariantMap{{"iconColor", mutedText},
                                {"textColor", text},
                                {"titleTextStyle", style(text, 13, 400)},
                                {"subtitleTextStyle", style(mutedText, 11, 400)}};
    c["icon"] = QVariantMap{{"color", mutedText}};
    c["snackBar"] = QVariantMap{{"backgroundColor", surface},
                                {"contentTextStyle", style(text, 13, 400)},
                                {"elevation", 0.0},
                                {"shape", shape(8, borderColor, 1)}};
    return t;
}

// Only the two smaller labels have nonzero letter spacing, so only their maps carry that key.
// bodySmall, labelMedium and labelSmall use the muted colour.
TextTheme TessarnTheme::textTheme(QColor text, QColor muted) {
    TextTheme t;
    t.titleLarge = {text, 18, 600, 0, 0};
    t.titleMedium = {text, 15, 600, 0, 0};
    t.titleSmall = {text, 13, 600, 0, 0};
    t.bodyLarge = {text, 14, 400, 0, 0};
    t.bodyMedium = {text, 13, 400, 0, 0};
    t.bodySmall = {muted, 11, 400, 0, 0};
    t.labelLarge = {text, 13, 500, 0, 0};
    t.labelMedium = {muted, 11, 500, 0.5, 0};
    t.labelSmall = {muted, 10, 600, 0.8, 0};
    return t;
}

// The light gradient has three stops and runs diagonally; the dark one has two stops and runs
// straight down.
BackgroundGradient BackgroundGradient::forBrightness(bool dark) {
    if (dark) return {false, {{0.0, rgb(0x17141F)}, {1.0, rgb(0x100E17)}}};
    return {true, {{0.0, rgb(0xF4E9DD)}, {0.45, rgb(0xE8E3EF)}, {1.0, rgb(0xD9E7EA)}}};
}

AppTheme::AppTheme(QObject* parent, std::shared_ptr<Clock> clock)
    : QObject(parent),
      m_from(TessarnTheme::light()),
      m_current(m_from),
      m_clock(std::move(clock)) {}

void AppTheme::nextFrame() {
    // About one step per frame; each step shows the linear progress the clock says.
    m_frame = m_clock->singleShot(std::chrono::milliseconds(16), [this] { step(); });
}

// Progress comes from clock time since m_animationStart, not from a count of steps, so late frames
// catch up. For example, 100 ms elapsed gives 100 / 200 = 0.5, however many frames have run.
void AppTheme::step() {
    const double elapsed =
        static_cast<double>(m_animationStart.msecsTo(m_clock->now())) / kThemeAnimationMs;
    // Clamped so that an overdue frame lands exactly on the target and ends the animation.
    const double progress = std::clamp(elapsed, 0.0, 1.0);
    const ThemeData target = m_targetDark ? TessarnTheme::dark() : TessarnTheme::light();
    // Always blends from m_from, the theme shown when the animation began, so no rounding builds
    // up from frame to frame.
    m_current = ThemeData::lerp(m_from, target, progress);
    emit changed();
    // Last: replacing or dropping the handle ends the timer that called this.
    if (progress < 1.0) {
        nextFrame();
    } else {
        m_frame.reset();
    }
}

// Built on the first call with no parent and never deleted, so it lives until the process ends.
AppTheme* AppTheme::instance() {
    static AppTheme* theme = new AppTheme(nullptr);
    return theme;
}

AppTheme* AppTheme::create(QQmlEngine*, QJSEngine*) {
    AppTheme* theme = instance();
    // CppOwnership keeps the QML engine from deleting the shared instance when the engine is torn
    // down.
    QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
    return theme;
}

void AppTheme::setDark(bool dark, bool animate) {
    // A request for the target already set is ignored unless an animation is running. During an
    // animation, even the same target restarts the animation from the shown colours, or jumps
    // straight to the target when animate is false.
    if (dark == m_targetDark && !animating()) return;
    m_targetDark = dark;
    // Dropping the handle cancels any pending frame before either branch runs.
    m_frame.reset();
    const ThemeData target = dark ? TessarnTheme::dark() : TessarnTheme::light();
    if (!animate) {
        m_current = target;
        emit changed();
        return;
    }
    // A change in the middle of an animation starts from what is shown now.
    m_from = m_current;
    // A reversal in mid-animation takes the full 200 ms again, starting from the colours shown at
    // that moment.
    m_animationStart = m_clock->now();
    nextFrame();
}

// Scheme roles and the five extra colours reach QML in one map under their own names.
QVariantMap AppTheme::colors() const {
    QVariantMap m = m_current.colorScheme.toMap();
    m.insert("scaffoldBackground", m_current.scaffoldBackground);
    m.insert("success", m_current.tessarnColors.success);
    m.insert("warning", m_current.tessarnColors.warning);
    m.insert("danger", m_current.tessarnColors.danger);
    m.insert("muted", m_current.tessarnColors.muted);
    m.insert("border", m_current.tessarnColors.border);
    return m;
}

QVariantList AppTheme::backgroundStops() const {
    // dark() reads the current scheme's flag, which lerp switches at t = 0.5. So the gradient
    // changes all at once in mid-animation instead of fading.
    auto stops = BackgroundGradient::forBrightness(dark()).stops;
    // The view draws three stops; a two-stop gradient gets its own midpoint, which changes nothing.
    if (stops.size() == 2) {
        // The dark stops at 0.0 and 1.0 become 0.0, 0.5 and 1.0, and the new middle colour is the
        // halfway blend of the other two.
        stops.insert(1, {0.5, lerpColor(stops[0].second, stops[1].second, 0.5)});
    }
    QVariantList list;
    for (const auto& [position, color] : stops) {
        list << QVariantMap{{"position", position}, {"color", color}};
    }
    return list;
}

bool AppTheme::diagonalBackground() const {
    return BackgroundGradient::forBrightness(dark()).diagonal;
}

QString AppTheme::monospaceFamily() const {
    // "monospace" first, then the named fallbacks, then whatever fixed font the system has.
    const QStringList families = QFontDatabase::families();
    for (const QString& name : {QStringLiteral("monospace"), QStringLiteral("Menlo"),
                                QStringLiteral("Roboto Mono"), QStringLiteral("Courier")}) {
        // The match ignores case, but the name returned is this list's spelling, not the font
        // database's.
        if (families.contains(name, Qt::CaseInsensitive)) return name;
    }
    // Reached only when none of the four candidates is installed.
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

}  // namespace tessarn::app
