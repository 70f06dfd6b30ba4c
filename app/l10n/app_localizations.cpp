/*
 * Keeps the language in effect as one atomic flag and maps it to one of two static localisation
 * objects. lookup and the delegate turn a QLocale into English or Spanish by its language code
 * alone, so the region never matters.
 */
#include "app_localizations.h"

#include <atomic>

namespace tessarn::app {

namespace {
// Workers (error texts) read the language while the UI thread may set it.
std::atomic<bool> g_spanish{false};

QString languageCode(const QLocale& locale) {
    // "es_MX" -> "es"; the C locale counts as English.
    if (locale.language() == QLocale::C) return QStringLiteral("en");
    return QLocale::languageToCode(locale.language());
}
}  // namespace

const AppLocalizations& AppLocalizations::current() {
    static const AppLocalizationsEn inEnglish;
    static const AppLocalizationsEs inSpanish;
    // setCurrent keeps only the language of the object it is given. current always hands back one
    // of these two statics, which live for the whole process, never that object.
    if (g_spanish.load()) return inSpanish;
    return inEnglish;
}

void AppLocalizations::setCurrent(const AppLocalizations& localizations) {
    g_spanish.store(localizations.spanish());
}

QString pick(const QString& english, const QString& spanish) {
    return AppLocalizations::current().spanish() ? spanish : english;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale) {
    const QString code = languageCode(locale);
    if (code == QLatin1String("en")) return std::make_unique<AppLocalizationsEn>();
    if (code == QLatin1String("es")) return std::make_unique<AppLocalizationsEs>();
    throw UnsupportedLocaleError(
        QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                       "The application supports only \"en\" and \"es\".")
            .arg(locale.name())
            .toStdString());
}

bool AppLocalizationsDelegate::isSupported(const QLocale& locale) {
    const QString code = languageCode(locale);
    return code == QLatin1String("en") || code == QLatin1String("es");
}

QList<QLocale> AppLocalizationsDelegate::supportedLocales() {
    return {QLocale(QLocale::English), QLocale(QLocale::Spanish)};
}

QLocale AppLocalizationsDelegate::resolve(const QLocale& system) {
    for (const QLocale& supported : supportedLocales()) {
        if (supported.language() == system.language()) return supported;
    }
    // A system language without a match, French for example, resolves to English, the first
    // supported locale; es_MX resolves to plain Spanish.
    return supportedLocales().first();
}

}  // namespace tessarn::app
