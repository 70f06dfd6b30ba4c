// The UI program's log categories, one per layer: "tessarn.services" (services and platform
// channels), "tessarn.sync" (the save-and-sync engine and the session), "tessarn.screens"
// (screens and widgets) and "tessarn.app" (start-up and the root). The executable writes them
// to standard error and the journal; QT_LOGGING_RULES selects them. Info and above by default.
// Log lines name what failed and where, never a password, a secret or an entry's field.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServices)
Q_DECLARE_LOGGING_CATEGORY(lcSync)
Q_DECLARE_LOGGING_CATEGORY(lcScreens)
Q_DECLARE_LOGGING_CATEGORY(lcApp)
