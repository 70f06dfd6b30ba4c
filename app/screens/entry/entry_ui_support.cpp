#include "entry_ui_support.h"

#include "l10n/app_localizations.h"
#include "services/service_error.h"

namespace tessarn::app {

bool spanishUi() { return AppLocalizations::current().localeName() == QStringLiteral("es"); }

QString ownErrorText(const std::exception_ptr& error) { return describeError(error); }

}  // namespace tessarn::app
