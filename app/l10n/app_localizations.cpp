#include "app_localizations.h"

#include "services/service_error.h"

namespace tessarn::app {

namespace {
std::unique_ptr<AppLocalizations>& slot() {
    static std::unique_ptr<AppLocalizations> current = std::make_unique<AppLocalizationsEn>();
    return current;
}

QString languageCode(const QLocale& locale) {
    // "es_MX" -> "es"; the C locale counts as English.
    if (locale.language() == QLocale::C) return QStringLiteral("en");
    return QLocale::languageToCode(locale.language());
}
}  // namespace

const AppLocalizations& AppLocalizations::current() { return *slot(); }

void AppLocalizations::setCurrent(std::unique_ptr<AppLocalizations> localizations) {
    if (!localizations) return;
    slot() = std::move(localizations);
    // The services' error lines follow the screens' language.
    setErrorTextsSpanish(slot()->localeName() == QLatin1String("es"));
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
    return supportedLocales().first();
}

bool L10n::spanish() const {
    return dynamic_cast<const AppLocalizationsEs*>(&AppLocalizations::current()) != nullptr;
}

QString L10n::pick(const QString& english, const QString& spanishText) const {
    return spanish() ? spanishText : english;
}

}  // namespace tessarn::app
