// Localisation: English and Spanish. Texts are written inline in both languages and picked with
// `pick`; the localisation in effect (`AppLocalizations::current()`) is the one thing that says
// which language the application speaks. It sits below the services so that their texts ask it too.
#pragma once

#include <QLocale>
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
    bool spanish() const { return m_localeName == QLatin1String("es"); }
    // The application title, the same in both languages.
    virtual QString appTitle() const = 0;

    // The localisation in effect for the running application (English until set). Safe to ask
    // from any thread.
    static const AppLocalizations& current();
    // Puts a localisation of this one's language in effect.
    static void setCurrent(const AppLocalizations& localizations);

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

// The English or Spanish form of a text, in the language of the localisation in effect.
QString pick(const QString& english, const QString& spanish);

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

}  // namespace tessarn::app
