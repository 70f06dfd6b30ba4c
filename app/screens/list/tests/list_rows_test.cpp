// What the rows and the header show, worked out from summaries alone.
#include <gtest/gtest.h>

#include "l10n/app_localizations.h"
#include "screens/list/entry_list_model.h"
#include "screens/list/entry_row.h"
#include "screens/list/list_screen_controller.h"

namespace tessarn::app::listtest {
namespace {

// Builds a summary with only id, title, user name and URL set; every other field keeps its
// default, and rows that pass no id all share "id-1".
EntrySummary summary(QString title, QString username, QString url,
                     QString id = QStringLiteral("id-1")) {
    EntrySummary s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.username = std::move(username);
    s.url = std::move(url);
    return s;
}

// The name becomes the generated test's suffix through the lambda at the end of the instantiation,
// so each name must be unique and made only of letters, digits or underscores.
struct SubtitleCase {
    const char* name;
    EntrySummary entry;
    QString subtitle;
};

class ListScreenRowSubtitle : public ::testing::TestWithParam<SubtitleCase> {};

TEST_P(ListScreenRowSubtitle, ShowsUserNameElseHostElseDash) {
    EXPECT_EQ(entryrow::subtitle(GetParam().entry), GetParam().subtitle);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ListScreenRowSubtitle,
    ::testing::Values(
        SubtitleCase{"UserName", summary("Mail", "ana@example.org", "https://mail.example.org/x"),
                     "ana@example.org"},
        SubtitleCase{"HostOnly", summary("Mail", "", "https://www.example.org/login?x=1"),
                     "example.org"},
        SubtitleCase{"HostWithPort", summary("Nas", "", "http://nas.local:8080/admin"),
                     "nas.local:8080"},
        SubtitleCase{"NoScheme", summary("Box", "", "box.example.com/path"), "box.example.com"},
        // The scheme match is case-sensitive: a capitalised scheme stays, cut at its first "/".
        SubtitleCase{"CapitalScheme", summary("Shout", "", "HTTPS://EXAMPLE.ORG/a"), "HTTPS:"},
        SubtitleCase{"Nothing", summary("Bare", "", ""), "—"}),
    [](const auto& row) { return std::string(row.param.name); });

struct InitialCase {
    const char* name;
    EntrySummary entry;
    QString initial;
};

class ListScreenRowInitial : public ::testing::TestWithParam<InitialCase> {};

TEST_P(ListScreenRowInitial, FirstCharacterUpperCased) {
    EXPECT_EQ(entryrow::initial(GetParam().entry), GetParam().initial);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ListScreenRowInitial,
    ::testing::Values(InitialCase{"Title", summary("github", "", ""), "G"},
                      InitialCase{"LeadingSpaces", summary("   zeta", "", ""), "Z"},
                      InitialCase{"UrlWhenUntitled", summary("", "", "https://x.org"), "H"},
                      InitialCase{"Blank", summary("  ", "", ""), "?"},
                      InitialCase{"Empty", summary("", "", ""), "?"},
                      InitialCase{"Accented", summary("ñandú", "", ""), "Ñ"}),
    [](const auto& row) { return std::string(row.param.name); });

// The title decides the hue whenever it is present, folded to one case, so the different ids "a"
// and "b" give the same colour here.
TEST(ListScreenRowAvatar, SameTitleSameColoursWhateverTheCase) {
    EXPECT_EQ(entryrow::avatarHue(QStringLiteral("GitHub"), QStringLiteral("a")),
              entryrow::avatarHue(QStringLiteral("github"), QStringLiteral("b")));
    // h = ((0*31 + 'a') * 31 + 'b') = 3105; 3105 mod 360 = 225.
    EXPECT_EQ(entryrow::avatarHue(QStringLiteral("ab"), {}), 225);
    // Untitled entries take their colours from the id.
    EXPECT_EQ(entryrow::avatarHue({}, QStringLiteral("ab")), 225);
    // Long keys keep only the low 31 bits at every step, so the hue never goes negative.
    const int hue = entryrow::avatarHue(QString(200, QChar(0xFFFF)), {});
    // Whatever the key's length, the hue must land in 0 to 359 so that it is a valid HSL hue.
    EXPECT_GE(hue, 0);
    EXPECT_LT(hue, 360);
}

// The light theme gives a pale background with a darker letter, and the dark theme a dark
// background with a light letter. Each value is checked within 0.01, and the hue within one
// degree, since the colour goes through QColor's conversion.
TEST(ListScreenRowAvatar, LightAndDarkColours) {
    const auto light = entryrow::avatarColors(120, false);
    EXPECT_NEAR(light.background.hslHue(), 120, 1);
    EXPECT_NEAR(light.background.hslSaturationF(), 0.75, 0.01);
    EXPECT_NEAR(light.background.lightnessF(), 0.90, 0.01);
    EXPECT_NEAR(light.foreground.lightnessF(), 0.36, 0.01);
    const auto dark = entryrow::avatarColors(120, true);
    EXPECT_NEAR(dark.background.lightnessF(), 0.26, 0.01);
    EXPECT_NEAR(dark.foreground.hslSaturationF(), 0.82, 0.01);
    EXPECT_NEAR(dark.foreground.lightnessF(), 0.78, 0.01);
}

// The second row has no title or user name, so its title role is the localized "(untitled)", its
// subtitle is the host and its initial is the URL's first letter.
TEST(ListScreenRowModel, RolesAndUntitledInBothLanguages) {
    EntryListModel model;
    EntrySummary otp = summary("", "", "https://www.example.org/a", "id-9");
    otp.hasOtp = true;
    otp.hasPasskey = true;
    model.setEntries({summary("Mail", "ana", ""), otp});
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex second = model.index(1);
    EXPECT_EQ(model.data(second, EntryListModel::TitleRole).toString(), "(untitled)");
    EXPECT_EQ(model.data(second, EntryListModel::SubtitleRole).toString(), "example.org");
    EXPECT_EQ(model.data(second, EntryListModel::InitialRole).toString(), "H");
    EXPECT_FALSE(model.data(second, EntryListModel::HasUsernameRole).toBool());
    EXPECT_TRUE(model.data(second, EntryListModel::HasOtpRole).toBool());
    EXPECT_TRUE(model.data(second, EntryListModel::HasPasskeyRole).toBool());
    EXPECT_TRUE(model.data(model.index(0), EntryListModel::HasUsernameRole).toBool());
    // The title role reads the current language when data() is called, not when the rows were set.
    // The language is put back to English afterwards so that later tests see English texts.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(model.data(second, EntryListModel::TitleRole).toString(), "(sin título)");
    AppLocalizations::setCurrent(AppLocalizationsEn());

    // Switching the theme repaints the avatars only.
    int changed = 0;
    // Counts dataChanged emissions: setDark must send exactly one for the whole model, not one per
    // row.
    QObject::connect(&model, &EntryListModel::dataChanged, [&] { ++changed; });
    const QColor before = model.data(second, EntryListModel::AvatarBackgroundRole).value<QColor>();
    model.setDark(true);
    EXPECT_EQ(changed, 1);
    EXPECT_NE(model.data(second, EntryListModel::AvatarBackgroundRole).value<QColor>(), before);
}

// The MergeSummary fields follow the label's order: added, updated, deleted, conflicts, then one
// more field left empty here.
struct SummaryCase {
    const char* name;
    MergeSummary summary;
    QString english;
    QString spanish;
};

class ListScreenMergeSummary : public ::testing::TestWithParam<SummaryCase> {};

// Parts equal to zero are left out, so {2, 0, 0, 1} gives "2 added, 1 conflict"; an all-zero
// summary says "Already in sync". Only the English conflict count changes between singular and
// plural.
TEST_P(ListScreenMergeSummary, Label) {
    EXPECT_EQ(ListScreenController::summaryLabel(GetParam().summary), GetParam().english);
    // EXPECT rather than ASSERT lets the test reach the reset to English even when a check fails,
    // so one failure does not leave Spanish texts for the next test.
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(ListScreenController::summaryLabel(GetParam().summary), GetParam().spanish);
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListScreenMergeSummary,
    ::testing::Values(SummaryCase{"Nothing", {}, "Already in sync", "Ya está sincronizado"},
                      SummaryCase{"AddedAndOneConflict",
                                  {2, 0, 0, 1, {}},
                                  "Merged: 2 added, 1 conflict",
                                  "Combinado: 2 agregadas, 1 conflicto"},
                      SummaryCase{
                          "AllParts",
                          {1, 3, 4, 2, {}},
                          "Merged: 1 added, 3 updated, 4 deleted, 2 conflicts",
                          "Combinado: 1 agregadas, 3 actualizadas, 4 eliminadas, 2 conflictos"}),
    [](const auto& row) { return std::string(row.param.name); });

// The remaining time is given in milliseconds. At 60000 or more it shows whole minutes, rounded
// down, so 119999 gives "1m". Below that it shows whole seconds, so 59999 gives "59s". A negative
// value shows "locking…".
struct AutoLockCase {
    const char* name;
    qint64 remainingMs;
    QString english;
    QString spanish;
};

class ListScreenAutoLockLabel : public ::testing::TestWithParam<AutoLockCase> {};

TEST_P(ListScreenAutoLockLabel, Label) {
    EXPECT_EQ(AutoLock::autoLockText(GetParam().remainingMs), GetParam().english);
    AppLocalizations::setCurrent(AppLocalizationsEs());
    EXPECT_EQ(AutoLock::autoLockText(GetParam().remainingMs), GetParam().spanish);
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListScreenAutoLockLabel,
    ::testing::Values(
        AutoLockCase{"Full", 15 * 60000, "15m to auto-lock", "15m para el bloqueo automático"},
        AutoLockCase{"WholeMinutes", 60000 + 59999, "1m to auto-lock",
                     "1m para el bloqueo automático"},
        AutoLockCase{"Seconds", 59999, "59s to auto-lock", "59s para el bloqueo automático"},
        AutoLockCase{"Zero", 0, "0s to auto-lock", "0s para el bloqueo automático"},
        AutoLockCase{"Past", -1, "locking…", "bloqueando…"}),
    [](const auto& row) { return std::string(row.param.name); });

// Only a final ".kdbx" is removed, in any letter case. A name that merely contains ".kdbx", such
// as "Work.kdbx.bak", is left whole.
TEST(ListScreenTitle, DropsKdbxInAnyCase) {
    EXPECT_EQ(ListScreenController::displayVaultName(QStringLiteral("Work.KDBX")), "Work");
    EXPECT_EQ(ListScreenController::displayVaultName(QStringLiteral("Work.kdbx")), "Work");
    EXPECT_EQ(ListScreenController::displayVaultName(QStringLiteral("Work.kdbx.bak")),
              "Work.kdbx.bak");
}

}  // namespace
}  // namespace tessarn::app::listtest
