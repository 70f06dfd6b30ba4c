#include "services/sync/app_services.h"

#include <QQmlContext>
#include <QQmlEngine>

#include "services/service_error.h"

namespace tessarn::app {

AppServices::AppServices(VaultPersistence::Parts parts, Dialogs dialogs,
                         std::shared_ptr<LocalAuthentication> localAuth, QObject* parent)
    : QObject(parent),
      m_biometrics(std::move(localAuth)),
      m_engine(std::make_unique<VaultPersistence>(std::move(parts))),
      m_session(std::make_unique<VaultSession>(*m_engine, m_biometrics)),
      m_dialogs(std::move(dialogs)) {}

AppServices::~AppServices() = default;

void AppServices::provideTo(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QString::fromLatin1(contextName), this);
}

AppServices& AppServices::of(const QObject* object) {
    if (AppServices* services = find(object)) return *services;
    throw ServiceError::state(QStringLiteral("the application services are not set up"));
}

AppServices* AppServices::find(const QObject* object) noexcept {
    for (const QObject* o = object; o; o = o->parent()) {
        if (QQmlContext* context = qmlContext(o)) {
            const QVariant value = context->contextProperty(QString::fromLatin1(contextName));
            if (auto* services = qobject_cast<AppServices*>(value.value<QObject*>()))
                return services;
        }
    }
    return nullptr;
}

}  // namespace tessarn::app
