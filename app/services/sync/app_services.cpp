/*
 * Builds the application's service graph around one keychain and publishes it to QML as a
 * root-context property. Objects made by that engine find it again by walking up their parent
 * chain. Construction follows member declaration order: the keychain comes first, then the
 * registry and biometrics that use it, then the engine, and then the session and live sync that
 * hold references to the engine.
 */
#include "services/sync/app_services.h"

#include <QQmlContext>
#include <QQmlEngine>

#include "services/service_error.h"

namespace tessarn::app {

namespace {

// Fills in only what the caller left empty, so a test's own keychain or registry functions are
// kept; each lambda holds its own copy of the registry.
VaultPersistence::Parts withKeychain(VaultPersistence::Parts parts,
                                     const std::shared_ptr<SecureStorage>& keychain,
                                     const RemoteRegistry& registry) {
    if (!parts.keychain) parts.keychain = keychain;
    if (!parts.registry.active) parts.registry.active = [registry] { return registry.active(); };
    if (!parts.registry.activeKind)
        parts.registry.activeKind = [registry] { return registry.activeKind(); };
    return parts;
}

std::shared_ptr<SecureStorage> required(std::shared_ptr<SecureStorage> keychain) {
    // Throws before any member is built, since the registry, biometrics and engine all take this
    // pointer.
    if (!keychain) throw ServiceError::argument(QStringLiteral("the services need a keychain"));
    return keychain;
}

}  // namespace

AppServices::AppServices(std::shared_ptr<SecureStorage> keychain, VaultPersistence::Parts parts,
                         Dialogs dialogs, std::shared_ptr<LocalAuthentication> localAuth,
                         QObject* parent)
    : QObject(parent),
      m_keychain(required(std::move(keychain))),
      m_registry(m_keychain),
      m_biometrics(std::move(localAuth), m_keychain),
      m_engine(std::make_unique<VaultPersistence>(
          withKeychain(std::move(parts), m_keychain, m_registry))),
      m_session(std::make_unique<VaultSession>(*m_engine, m_biometrics, m_registry, m_drafts)),
      m_liveSync(std::make_unique<LiveSync>(*m_engine, m_registry)),
      m_dialogs(std::move(dialogs)) {}

AppServices::~AppServices() = default;

void AppServices::provideTo(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QString::fromLatin1(contextName), this);
}

AppServices& AppServices::of(const QObject* object) {
    if (AppServices* services = find(object)) return *services;
    throw ServiceError::state(QStringLiteral("the application services are not set up"));
}

// Walks from the object up through its parents and returns the first QML context property that is
// an AppServices; it returns null when there is none, and never throws.
AppServices* AppServices::find(const QObject* object) noexcept {
    for (const QObject* o = object; o; o = o->parent()) {
        if (QQmlContext* context = qmlContext(o)) {
            const QVariant value = context->contextProperty(QString::fromLatin1(contextName));
            // A missing property, or one of another type, casts to null, so the search goes on to
            // the parent.
            if (auto* services = qobject_cast<AppServices*>(value.value<QObject*>()))
                return services;
        }
    }
    return nullptr;
}

}  // namespace tessarn::app
