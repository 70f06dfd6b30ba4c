// The root's side of the save-and-sync engine: turns what the engine reports into pill toasts.
#pragma once

#include <QObject>
#include <QString>

#include "services/sync/vault_persistence.h"

namespace tessarn::app {

// The toast for a failed push, in the current language.
QString pushFailureText(PushFailure failure);

class PillToast;

// Shows a pill toast on `toasts` for every push failure that `engine` reports, in the current
// language.
class SyncToasts final : public QObject {
    Q_OBJECT
public:
    SyncToasts(VaultPersistence* engine, PillToast* toasts, QObject* parent = nullptr);
};

}  // namespace tessarn::app
