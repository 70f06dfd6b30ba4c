/*
 * Turns each push failure that the persistence engine reports into a failure toast. Each case
 * passes an English and a Spanish text to pick. The constructor wires the engine's pushFailed
 * signal straight to the pill, so a save that reached only the local copy is reported on screen.
 */
#include "ui_core/sync_toasts.h"

#include "l10n/app_localizations.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {

QString pushFailureText(PushFailure failure) {
    // Each enumerator returns from its own case, and there is no default, so a value outside the
    // enumerators leaves the switch.
    switch (failure) {
        case PushFailure::sessionExpired:
            return pick(
                QStringLiteral("Saved locally — OneDrive session expired, reconnect to sync"),
                QStringLiteral("Guardado localmente — la sesión de OneDrive expiró, "
                               "reconéctate para sincronizar"));
        case PushFailure::missingInOneDrive:
            return pick(
                QStringLiteral("Saved locally — vault file missing in OneDrive"),
                QStringLiteral("Guardado localmente — falta el archivo de la bóveda en OneDrive"));
        case PushFailure::missingFile:
            return pick(QStringLiteral("Saved locally — vault file is missing, re-link it"),
                        QStringLiteral("Guardado localmente — falta el archivo de la bóveda, "
                                       "vuelve a vincularlo"));
        // The file-system failures name the cause and point to Retry; the other failures say the
        // change is kept locally.
        case PushFailure::notWritable:
            return pick(QStringLiteral("Saved on this device only — the vault file may not be "
                                       "written (read-only or no permission). Fix that, then tap "
                                       "Retry"),
                        QStringLiteral("Guardado solo en este dispositivo — no se puede escribir "
                                       "el archivo de la bóveda (solo lectura o sin permiso). "
                                       "Corrígelo y pulsa Reintentar"));
        case PushFailure::noSpace:
            return pick(QStringLiteral("Saved on this device only — no space is left for the vault "
                                       "file. Free some space, then tap Retry"),
                        QStringLiteral("Guardado solo en este dispositivo — no queda espacio para "
                                       "el archivo de la bóveda. Libera espacio y pulsa "
                                       "Reintentar"));
        case PushFailure::other:
            return pick(
                QStringLiteral("Saved locally · will sync on next unlock"),
                QStringLiteral("Guardado localmente · se sincronizará al próximo desbloqueo"));
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; the
    // toast text is then empty.
    return {};
}

SyncToasts::SyncToasts(VaultPersistence* engine, PillToast* toasts, QObject* parent)
    : QObject(parent) {
    // The toast object is the connection's context, so Qt drops the connection when it is
    // destroyed. The text is built at emission time, in the language current then.
    connect(engine, &VaultPersistence::pushFailed, toasts,
            [toasts](PushFailure failure) { toasts->showFailure(pushFailureText(failure)); });
}

}  // namespace tessarn::app
