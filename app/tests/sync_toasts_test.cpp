// What the root shows when the save-and-sync engine reports a push that failed.
#include <gtest/gtest.h>

#include "l10n/app_localizations.h"
#include "test_support.h"
#include "ui_core/pill_toast.h"
#include "ui_core/sync_toasts.h"

using namespace tessarn::app;

namespace {

// One case: `name` becomes the test's name suffix, `spanish` picks the language, and `toast` is
// the text expected both from pushFailureText and on the pill.
struct ToastRow {
    const char* name;
    PushFailure failure;
    bool spanish;
    const char* toast;
};

// Parameterised over the rows listed in INSTANTIATE_TEST_SUITE_P below.
class SyncToastTexts : public ::testing::TestWithParam<ToastRow> {};

// Checks the text twice: directly, then through SyncToasts reacting to a pushFailed signal from a
// fresh engine.
TEST_P(SyncToastTexts, EachFailureHasItsToastInTheCurrentLanguage) {
    const ToastRow& row = GetParam();
    tessarn::app::testing::ensureGuiApp();
    if (row.spanish) {
        AppLocalizations::setCurrent(AppLocalizationsEs());
    } else {
        AppLocalizations::setCurrent(AppLocalizationsEn());
    }
    EXPECT_EQ(pushFailureText(row.failure), QString::fromUtf8(row.toast));
    VaultPersistence engine;
    PillToast pill(kPillToastDurationMs);
    SyncToasts toasts(&engine, &pill);
    // No event loop runs between this emit and the checks below, so the pill must be shown while
    // the signal is handled.
    emit engine.pushFailed(row.failure);
    // Switching back to English before reading the pill shows the message was fixed when the
    // failure arrived, not read again later; it also leaves English in place for the next test.
    AppLocalizations::setCurrent(AppLocalizationsEn());
    EXPECT_TRUE(pill.shown());
    EXPECT_EQ(pill.message(), QString::fromUtf8(row.toast));
    EXPECT_TRUE(pill.failure());
}

// The name generator returns each row's name, so names must stay unique and use only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Rows, SyncToastTexts,
    ::testing::Values(
        ToastRow{"Expired", PushFailure::sessionExpired, false,
                 "Saved locally — OneDrive session expired, reconnect to sync"},
        ToastRow{"MissingInOneDrive", PushFailure::missingInOneDrive, false,
                 "Saved locally — vault file missing in OneDrive"},
        ToastRow{"MissingFile", PushFailure::missingFile, false,
                 "Saved locally — vault file is missing, re-link it"},
        ToastRow{"Other", PushFailure::other, false, "Saved locally · will sync on next unlock"},
        // No unlock can help these: the toast says what to do instead.
        ToastRow{"NotWritable", PushFailure::notWritable, false,
                 "Saved on this device only — the vault file may not be written (read-only or no "
                 "permission). Fix that, then tap Retry"},
        ToastRow{"NoSpace", PushFailure::noSpace, false,
                 "Saved on this device only — no space is left for the vault file. Free some "
                 "space, then tap Retry"},
        ToastRow{"NotWritableEs", PushFailure::notWritable, true,
                 "Guardado solo en este dispositivo — no se puede escribir el archivo de la "
                 "bóveda (solo lectura o sin permiso). Corrígelo y pulsa Reintentar"},
        ToastRow{"ExpiredEs", PushFailure::sessionExpired, true,
                 "Guardado localmente — la sesión de OneDrive expiró, reconéctate para "
                 "sincronizar"},
        ToastRow{"MissingInOneDriveEs", PushFailure::missingInOneDrive, true,
                 "Guardado localmente — falta el archivo de la bóveda en OneDrive"},
        ToastRow{"MissingFileEs", PushFailure::missingFile, true,
                 "Guardado localmente — falta el archivo de la bóveda, vuelve a vincularlo"},
        ToastRow{"OtherEs", PushFailure::other, true,
                 "Guardado localmente · se sincronizará al próximo desbloqueo"}),
    [](const ::testing::TestParamInfo<ToastRow>& row) { return std::string(row.param.name); });

}  // namespace
