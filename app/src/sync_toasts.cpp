/*
 * Turns each push failure the persistence engine signals into a one-line text and shows it as a
 * failure toast. pushFailureText gives every PushFailure value an English and a Spanish wording
 * through pick, and SyncToasts connects once, when it is constructed, to the engine's pushFailed
 * signal and hands that text to the shared PillToast.
 */
#include "sync_toasts.h"

#include "l10n/app_localizations.h"
#include "pill_toast.h"

namespace tessarn::app {

// Every wording opens with the same saved-locally lead, so the user learns that the edit was kept
// even though the push failed.
QString pushFailureText(PushFailure failure) {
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
        case PushFailure::other:
            return pick(
                QStringLiteral("Saved locally · will sync on next unlock"),
                QStringLiteral("Guardado localmente · se sincronizará al próximo desbloqueo"));
    }
    // Reached only for a value that matches none of the four cases, such as an integer cast to
    // PushFailure; the toast then gets an empty text.
    return {};
}

SyncToasts::SyncToasts(VaultPersistence* engine, QObject* parent) : QObject(parent) {
    // The lambda captures nothing, and `this` is its context object, so the connection ends when
    // either the engine or this object is destroyed.
    connect(engine, &VaultPersistence::pushFailed, this, [](PushFailure failure) {
        PillToast::instance()->showFailure(pushFailureText(failure));
    });
}

}  // namespace tessarn::app
