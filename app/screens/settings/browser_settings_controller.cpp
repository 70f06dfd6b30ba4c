/*
 * Connects the settings section to a browser integration object. The constructor takes the
 * application's current integration, and setIntegration rewires the signal connections and reloads
 * the associated browser names. toggle and remove act on the integration and report what happened
 * through m_error and the single changed signal that every property notifies on. refresh and
 * remove finish asynchronously, and each continuation holds a QPointer to the controller and
 * returns early if it has been destroyed. m_busy turns toggle and remove away while a removal is
 * outstanding.
 */
#include "browser_settings_controller.h"

#include <algorithm>

#include "l10n/app_localizations.h"
#include "services/browser/browser_integration.h"

namespace tessarn::app {

BrowserSettingsController::BrowserSettingsController(QObject* parent) : QObject(parent) {
    setIntegration(browser::BrowserIntegration::current());
}

void BrowserSettingsController::setIntegration(browser::BrowserIntegration* integration) {
    // Drops the previous integration's connections to this controller; otherwise a replaced
    // integration would still fire changed and refresh here.
    if (m_integration) disconnect(m_integration, nullptr, this, nullptr);
    m_integration = integration;
    if (integration) {
        // enabledChanged only needs enabled() read again, so it maps straight onto changed, while
        // associationsChanged needs the names loaded again through refresh.
        connect(integration, &browser::BrowserIntegration::enabledChanged, this,
                &BrowserSettingsController::changed);
        connect(integration, &browser::BrowserIntegration::associationsChanged, this,
                &BrowserSettingsController::refresh);
    }
    // Also runs for a null integration; refresh then returns at once and m_browsers keeps its
    // previous names.
    refresh();
}

bool BrowserSettingsController::enabled() const {
    // On only while served: a start that found the socket taken shows it off, and turning it on
    // tries again and says why.
    return m_integration && m_integration->enabled() && m_integration->serving();
}

void BrowserSettingsController::toggle(bool on) {
    if (!m_integration || m_busy) return;
    QString why;
    // On success any earlier error is cleared; on failure the reason filled into why follows the
    // prefix text.
    if (m_integration->setEnabled(on, &why)) {
        m_error.clear();
    } else {
        m_error = pick(QStringLiteral("Browser integration could not start: "),
                       QStringLiteral("No se pudo activar la integración con navegadores: ")) +
                  why;
    }
    // Emitted in both outcomes, since enabled() also needs serving() and may stay false after a
    // successful setEnabled.
    emit changed();
}

void BrowserSettingsController::refresh() {
    if (!m_integration) return;
    QPointer<BrowserSettingsController> self(this);
    m_integration->associations().then(this, [self](const QList<BrowserKey>& keys) {
        if (!self) return;
        QStringList names;
        for (const BrowserKey& k : keys) names << k.name;
        // Names are ordered with locale-aware comparison rather than by code point.
        std::sort(names.begin(), names.end(),
                  [](const QString& a, const QString& b) { return a.localeAwareCompare(b) < 0; });
        self->m_browsers = names;
        emit self->changed();
    });
}

void BrowserSettingsController::remove(const QString& name) {
    if (!m_integration || m_busy) return;
    // Busy is set and announced before the call, so the section can block further toggles and
    // removals until the reply.
    m_busy = true;
    emit changed();
    QPointer<BrowserSettingsController> self(this);
    m_integration->removeAssociation(name)
        .then(this,
              [self] {
                  if (!self) return;
                  self->m_busy = false;
                  self->m_error.clear();
                  // On success the changed notification comes from refresh once the names have
                  // been read again.
                  self->refresh();
              })
        .onFailed(this, [self, name](const std::exception& e) {
            if (!self) return;
            self->m_busy = false;
            // The failed browser's name fills %1, and the exception text follows.
            self->m_error = pick(QStringLiteral("Could not remove %1: "),
                                 QStringLiteral("No se pudo quitar %1: "))
                                .arg(name) +
                            QString::fromUtf8(e.what());
            emit self->changed();
        });
}

}  // namespace tessarn::app
