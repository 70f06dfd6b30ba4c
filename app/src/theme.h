// The application's light and dark themes, its own colour set and the animated current theme.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QVariantMap>
#include <memory>

#include "services/clock.h"

class QQmlEngine;
class QJSEngine;

namespace tessarn::app {

// The theme's five colours beyond the colour scheme.
class TessarnColors {
    Q_GADGET
    Q_PROPERTY(QColor success MEMBER success)
    Q_PROPERTY(QColor warning MEMBER warning)
    Q_PROPERTY(QColor danger MEMBER danger)
    Q_PROPERTY(QColor muted MEMBER muted)
    Q_PROPERTY(QColor border MEMBER border)
public:
    QColor success, warning, danger, muted, border;

    // `this` when `other` is none, else each colour interpolated linearly at `t`.
    TessarnColors lerp(const TessarnColors* other, double t) const;
    bool operator==(const TessarnColors&) const = default;
};

// One text style; a letter spacing or line height of 0 means the toolkit's default.
struct TextStyle {
    QColor color;
    double size = 14;
    int weight = 400;
    double letterSpacing = 0;
    double height = 0;
    bool operator==(const TextStyle&) const = default;
    QVariantMap toMap() const;
};

struct TextTheme {
    TextStyle titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge,
        labelMedium, labelSmall;
    QVariantMap toMap() const;
};

// The colour-scheme roles the application sets (the rest of a seeded scheme is not used).
struct ColorScheme {
    bool dark = false;
    QColor seed;
    QColor primary, onPrimary, secondary, onSecondary;
    QColor surface, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest, surfaceContainerLowest;
    QColor onSurface, onSurfaceVariant, outline, outlineVariant, error, onError;
    QVariantMap toMap() const;
};

// A complete theme: colour scheme, text theme, component settings and the extra colours.
struct ThemeData {
    bool useMaterial3 = true;
    ColorScheme colorScheme;
    QColor scaffoldBackground;
    TextTheme textTheme;
    TessarnColors tessarnColors;
    // Per component ("appBar", "inputDecoration", "elevatedButton", ...): its settings.
    QVariantMap components;

    static ThemeData lerp(const ThemeData& a, const ThemeData& b, double t);
};

// The two themes of the application.
struct TessarnTheme {
    static ThemeData light();
    static ThemeData dark();
    static ThemeData build(QColor accent, QColor lowestSurface, QColor border, bool dark,
                           QColor onAccent, QColor surface, QColor text, QColor mutedText);
    static TextTheme textTheme(QColor text, QColor muted);
};

// Background gradient behind every route.
struct BackgroundGradient {
    bool diagonal = false;  // light: top-left to bottom-right; dark: top centre to bottom centre
    QList<QPair<double, QColor>> stops;
    static BackgroundGradient forBrightness(bool dark);
};

inline constexpr int kThemeAnimationMs = 200;

// The theme now in effect. Follows the desktop's light or dark setting; a change animates for
// 200 ms (linear). QML reads it as the singleton `Theme`.
class AppTheme final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
    Q_PROPERTY(QVariantMap text READ text NOTIFY changed)
    Q_PROPERTY(QVariantMap components READ components NOTIFY changed)
    Q_PROPERTY(tessarn::app::TessarnColors tessarnColors READ tessarnColors NOTIFY changed)
    Q_PROPERTY(QVariantList backgroundStops READ backgroundStops NOTIFY changed)
    Q_PROPERTY(bool diagonalBackground READ diagonalBackground NOTIFY changed)
    Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
public:
    // No default constructor: QML must take the shared instance through create(). The clock
    // paces the switch's animation (tests move a manual one).
    explicit AppTheme(QObject* parent, std::shared_ptr<Clock> clock = Clock::system());
    static AppTheme* instance();
    static AppTheme* create(QQmlEngine*, QJSEngine*);

    // Switches to the dark or light theme; animated unless `animate` is false.
    void setDark(bool dark, bool animate = true);
    bool targetDark() const { return m_targetDark; }
    bool animating() const { return m_frame != nullptr; }

    const ThemeData& current() const { return m_current; }
    bool dark() const { return m_current.colorScheme.dark; }
    QVariantMap colors() const;
    QVariantMap text() const { return m_current.textTheme.toMap(); }
    QVariantMap components() const { return m_current.components; }
    TessarnColors tessarnColors() const { return m_current.tessarnColors; }
    QVariantList backgroundStops() const;
    bool diagonalBackground() const;
    QString monospaceFamily() const;
    QString iconFamily() const { return QStringLiteral("Material Icons"); }

signals:
    void changed();

private:
    void nextFrame();
    void step();

    ThemeData m_from;
    ThemeData m_current;
    bool m_targetDark = false;
    std::shared_ptr<Clock> m_clock;
    QDateTime m_animationStart;
    std::unique_ptr<TimerHandle> m_frame;
};

}  // namespace tessarn::app
