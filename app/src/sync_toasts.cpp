#include "sync_toasts.h"

#include "l10n/app_localizations.h"
#include "pill_toast.h"

namespace tessarn::app {

QString pushFailureText(PushFailure failure, bool spanish) {
    switch (failure) {
        case PushFailure::sessionExpired:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — la sesión de OneDrive expiró, "
                                 "reconéctate para sincronizar")
                           : QStringLiteral(
                                 "Saved locally — OneDrive session expired, reconnect to sync");
        case PushFailure::missingInOneDrive:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — falta el archivo de la bóveda en OneDrive")
                           : QStringLiteral("Saved locally — vault file missing in OneDrive");
        case PushFailure::missingFile:
            return spanish ? QStringLiteral(
                                 "Guardado localmente — falta el archivo de la bóveda, "
                                 "vuelve a vincularlo")
                           : QStringLiteral("Saved locally — vault file is missing, re-link it");
        case PushFailure::other:
            return spanish ? QStringLiteral(
                                 "Guardado localmente · se sincronizará al próximo desbloqueo")
                           : QStringLiteral("Saved locally · will sync on next unlock");
    }
    return {};
}

SyncToasts::SyncToasts(VaultPersistence* engine, QObject* parent) : QObject(parent) {
    connect(engine, &VaultPersistence::pushFailed, this, [](PushFailure failure) {
        const bool spanish = AppLocalizations::current().localeName() == QLatin1String("es");
        PillToast::instance()->showFailure(pushFailureText(failure, spanish));
    });
}

}  // namespace tessarn::app
