// Locale choice: English and Spanish; every other language gets English.
#include <gtest/gtest.h>

#include "l10n/l10n.h"

using namespace tessarn::app;

namespace {

TEST(Localizations, SystemLanguageChoosesTheLocalisation) {
    struct Row {
        const char* system;
        const char* chosen;
    };
    // Only the language counts. Any en_* becomes "en", any es_* becomes "es", and every other
    // locale, "C" included, becomes "en".
    const std::vector<Row> rows = {{"en_US", "en"}, {"en_GB", "en"}, {"es_ES", "es"},
                                   {"es_MX", "es"}, {"es_AR", "es"}, {"de_DE", "en"},
                                   {"fr_FR", "en"}, {"C", "en"},     {"pt_BR", "en"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.system);
        const QLocale resolved = AppLocalizationsDelegate::resolve(QLocale(row.system));
        auto l10n = AppLocalizationsDelegate::load(resolved);
        EXPECT_EQ(l10n->localeName(), row.chosen);
        // The title is the same in both localisations.
        EXPECT_EQ(l10n->appTitle(), "Tessarn");
        EXPECT_EQ(l10n->spanish(), std::string(row.chosen) == "es");
    }
}

TEST(Localizations, DelegateSupportsOnlyEnglishAndSpanish) {
    EXPECT_TRUE(AppLocalizationsDelegate::isSupported(QLocale("es_CL")));
    EXPECT_TRUE(AppLocalizationsDelegate::isSupported(QLocale("en_AU")));
    EXPECT_FALSE(AppLocalizationsDelegate::isSupported(QLocale("de_DE")));
    // A loaded localisation is never reloaded.
    EXPECT_FALSE(AppLocalizationsDelegate::shouldReload());
    const auto supported = AppLocalizationsDelegate::supportedLocales();
    // The order is fixed: English first, then Spanish.
    ASSERT_EQ(supported.size(), 2);
    EXPECT_EQ(supported[0].language(), QLocale::English);
    EXPECT_EQ(supported[1].language(), QLocale::Spanish);
}

TEST(Localizations, LookupOfAnotherLanguageRaises) {
    try {
        // Direct lookup throws for an unsupported language; only resolve falls back to English.
        lookupAppLocalizations(QLocale("de_DE"));
        FAIL() << "no error";
    } catch (const UnsupportedLocaleError& e) {
        EXPECT_NE(std::string(e.what()).find("unsupported locale"), std::string::npos);
    }
}

TEST(Localizations, QmlViewPicksTheForm) {
    // setCurrent is process-wide, and an existing view and the free pick follow it without being
    // rebuilt. The test ends by restoring English for later tests.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    L10n view;
    EXPECT_TRUE(AppLocalizations::current().spanish());
    EXPECT_EQ(view.pick("Unlock", "Desbloquear"), "Desbloquear");
    EXPECT_EQ(pick("Unlock", "Desbloquear"), "Desbloquear");
    AppLocalizations::setCurrent(AppLocalizationsEn());
    EXPECT_FALSE(AppLocalizations::current().spanish());
    EXPECT_EQ(view.pick("Unlock", "Desbloquear"), "Unlock");
    EXPECT_EQ(pick("Unlock", "Desbloquear"), "Unlock");
    EXPECT_EQ(AppLocalizations::current().appTitle(), "Tessarn");
}

}  // namespace
