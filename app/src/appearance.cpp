/*
 * Decides whether the app should look dark, and signals each change. A forced value wins;
 * otherwise the desktop portal's colour-scheme setting decides; otherwise the palette's window and
 * text lightness are compared. refresh() applies that order and emits prefersDarkChanged only when
 * the result differs from the last one. The portal is read once when watching starts and is then
 * kept current through its SettingChanged signal, while an application event filter re-evaluates
 * on palette changes. The constructor calls refresh() once, so prefersDark() holds a real answer
 * right after construction.
 */
#include "appearance.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace tessarn::app {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
// SLOT() of the change handler, spelled normalised ("1" marks a slot).
constexpr char kSettingChangedSlot[] = "1onPortalSettingChanged(QString,QString,QDBusVariant)";

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
std::optional<bool> fromPortalValue(QVariant value) {
    // The loop removes every QDBusVariant layer, so a number wrapped once or twice reaches toUInt
    // in the same way.
    while (value.canConvert<QDBusVariant>() && value.typeId() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // A non-numeric value counts as no preference, as do 0 and any number other than 1 or 2.
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    return std::nullopt;
}

}  // namespace

AppearanceService::AppearanceService(std::optional<bool> forced, QObject* parent)
    : QObject(parent), m_forced(forced) {
    // Only an unforced service uses the bus; force(nullopt) starts watching later if construction
    // did not.
    if (!m_forced) watchPortal();
    if (qApp) qApp->installEventFilter(this);
    refresh();
}

AppearanceService::~AppearanceService() = default;

void AppearanceService::force(std::optional<bool> dark) {
    m_forced = dark;
    if (!m_forced) watchPortal();
    refresh();
}

void AppearanceService::watchPortal() {
    // m_watching makes repeated force(nullopt) calls connect the signal only once; the current
    // value is read before the signal is connected.
    if (m_watching) return;
    m_watching = true;
    m_portal = readPortal();
    QDBusConnection::sessionBus().connect(kPortalService, kPortalPath, kSettings,
                                          QStringLiteral("SettingChanged"), this,
                                          kSettingChangedSlot);
}

std::optional<bool> AppearanceService::readPortal() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusInterface settings(kPortalService, kPortalPath, kSettings, bus);
    if (!settings.isValid()) return std::nullopt;
    // This synchronous call is bounded to one second; a missing bus, missing portal, timeout or
    // failed reply gives nullopt, and the palette decides.
    settings.setTimeout(1000);
    QDBusReply<QDBusVariant> reply =
        settings.call(QStringLiteral("Read"), kAppearance, kColorScheme);
    if (!reply.isValid()) return std::nullopt;
    return fromPortalValue(reply.value().variant());
}

bool AppearanceService::paletteIsDark() {
    const QPalette palette = QGuiApplication::palette();
    // The palette is dark when the window background is darker than its text; for example,
    // lightness 30 against 230 gives true.
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

void AppearanceService::onPortalSettingChanged(const QString& ns, const QString& key,
                                               const QDBusVariant& value) {
    // Other settings in the same signal are ignored. A changed scheme replaces m_portal even with
    // nullopt, which hands the answer back to the palette.
    if (ns != kAppearance || key != kColorScheme) return;
    m_portal = fromPortalValue(value.variant());
    refresh();
}

bool AppearanceService::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) refresh();
    return QObject::eventFilter(watched, event);
}

void AppearanceService::refresh() {
    bool dark;
    if (m_forced) {
        dark = *m_forced;
    } else if (m_portal) {
        dark = *m_portal;
    } else {
        dark = paletteIsDark();
    }
    // Because m_dark starts false, a light first result emits nothing.
    if (dark == m_dark) return;
    m_dark = dark;
    emit prefersDarkChanged(dark);
}

}  // namespace tessarn::app
