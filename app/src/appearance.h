// The desktop's light or dark preference: the XDG desktop portal's "color-scheme", else the
// palette. Tests force it with setTestOverride.
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace tessarn::app {

class AppearanceService final : public QObject {
    Q_OBJECT
public:
    explicit AppearanceService(QObject* parent = nullptr);
    ~AppearanceService() override;

    bool prefersDark() const { return m_dark; }

    // For test harnesses only: fixes the answer (nullopt restores the desktop's).
    static void setTestOverride(std::optional<bool> dark);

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

    bool m_dark = false;
    std::optional<bool> m_portal;
};

}  // namespace tessarn::app
