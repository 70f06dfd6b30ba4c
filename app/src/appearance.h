// The desktop's light or dark preference: the XDG desktop portal's "color-scheme", else the
// palette, unless the owner fixed the answer (test harnesses).
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace tessarn::app {

class AppearanceService final : public QObject {
    Q_OBJECT
public:
    // `forced`: the answer, ignoring the desktop (the portal is then not asked at all).
    explicit AppearanceService(std::optional<bool> forced = std::nullopt,
                               QObject* parent = nullptr);
    ~AppearanceService() override;

    bool prefersDark() const { return m_dark; }

    // Fixes the answer (nullopt follows the desktop again).
    void force(std::optional<bool> dark);

signals:
    void prefersDarkChanged(bool dark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onPortalSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    void refresh();
    std::optional<bool> readPortal() const;
    static bool paletteIsDark();

    void watchPortal();

    bool m_dark = false;
    std::optional<bool> m_forced;
    std::optional<bool> m_portal;
    bool m_watching = false;
};

}  // namespace tessarn::app
