// Localisation: English and Spanish. Screens write their texts inline in both languages and show
// the Spanish form when the current localisation is AppLocalizationsEs.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <memory>
#include <stdexcept>

namespace tessarn::app {

class AppLocalizations {
public:
    explicit AppLocalizations(QString localeName) : m_localeName(std::move(localeName)) {}
    virtual ~AppLocalizations() = default;

    // The canonical name of the locale: "en" or "es".
    const QString& localeName() const { return m_localeName; }
    // The application title, the same in both languages.
    virtual QString appTitle() const = 0;

    // The localisation in effect for the running application.
    static const AppLocalizations& current();
    static void setCurrent(std::unique_ptr<AppLocalizations> localizations);

private:
    QString m_localeName;
};

class AppLocalizationsEn final : public AppLocalizations {
public:
    AppLocalizationsEn() : AppLocalizations(QStringLiteral("en")) {}
    QString appTitle() const override { return QStringLiteral("Tessarn"); }
};

class AppLocalizationsEs final : public AppLocalizations {
public:
    AppLocalizationsEs() : AppLocalizations(QStringLiteral("es")) {}
    QString appTitle() const override { return QStringLiteral("Tessarn"); }
};

// Raised by lookupAppLocalizations for a language other than English or Spanish.
class UnsupportedLocaleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// AppLocalizationsEn for "en", AppLocalizationsEs for "es"; anything else raises.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale);

class AppLocalizationsDelegate {
public:
    static bool isSupported(const QLocale& locale);
    static std::unique_ptr<AppLocalizations> load(const QLocale& locale) {
        return lookupAppLocalizations(locale);
    }
    static bool shouldReload() { return false; }
    // The supported locales in order of preference: English, then Spanish.
    static QList<QLocale> supportedLocales();
    // The toolkit's default resolution: the system language when supported, else English.
    static QLocale resolve(const QLocale& system);
};

// QML view of the current localisation (singleton `L10n`).
class L10n final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool spanish READ spanish CONSTANT)
    Q_PROPERTY(QString localeName READ localeName CONSTANT)
    Q_PROPERTY(QString appTitle READ appTitle CONSTANT)
public:
    using QObject::QObject;
    bool spanish() const;
    QString localeName() const { return AppLocalizations::current().localeName(); }
    QString appTitle() const { return AppLocalizations::current().appTitle(); }
    // The English or Spanish form, as the current localisation asks.
    Q_INVOKABLE QString pick(const QString& english, const QString& spanish) const;
};

}  // namespace tessarn::app
