#include "entry_ui_support.h"

#include "bridge/errors.h"
#include "l10n/app_localizations.h"
#include "services/service_error.h"

namespace tessarn::app {

namespace {

QString firstLine(const QString& text) {
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

}  // namespace

bool spanishUi() { return AppLocalizations::current().localeName() == QStringLiteral("es"); }

QString ownErrorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const CoreException& e) {
        return QStringLiteral("CoreException(%1)").arg(firstLine(e.message()));
    } catch (const CoreFault& e) {
        return QStringLiteral("CoreFault(%1)").arg(firstLine(e.message()));
    } catch (const BridgeError& e) {
        return firstLine(e.toString());
    } catch (const ServiceError& e) {
        return firstLine(e.textForm());
    } catch (const std::exception& e) {
        return firstLine(QString::fromUtf8(e.what()));
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace tessarn::app
