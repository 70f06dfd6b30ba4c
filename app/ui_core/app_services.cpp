/*
 * Builds and hands out the application's shared services. AppServices requires a keychain, then
 * builds the remote registry, biometrics, vault persistence, session and live sync from it, along
 * with the navigation and toast objects it parents. provideTo stores the instance as a dynamic
 * property on a QML engine, and create, the QML-facing factory, reads it back. So provideTo must
 * run before QML asks, or create returns null. ServicesRef finds the services for its owner,
 * either from set() or through the owner's QML engine, keeps what it finds, and reports each newly
 * found instance once to its callback.
 */
#include "ui_core/app_services.h"

#include <QQmlEngine>

#include "services/logging.h"
#include "services/service_error.h"
#include "ui_core/navigation.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app {

namespace {

// Fills only what the parts leave empty: the keychain, the autofill provider and the two registry
// lookups. The autofill in use is written back through the reference, so the services share the
// engine's provider.
VaultPersistence::Parts withKeychain(VaultPersistence::Parts parts,
                                     const std::shared_ptr<SecureStorage>& keychain,
                                     const RemoteRegistry& registry,
                                     std::shared_ptr<AutofillProvider>& autofill) {
    if (!parts.keychain) parts.keychain = keychain;
    // The one the parts bring (a test's), else the services' own.
    if (!parts.autofill) parts.autofill = std::make_shared<AutofillProvider>();
    autofill = parts.autofill;
    // The lambdas capture a copy of the registry by value.
    if (!parts.registry.active) parts.registry.active = [registry] { return registry.active(); };
    if (!parts.registry.activeKind)
        parts.registry.activeKind = [registry] { return registry.activeKind(); };
    return parts;
}

std::shared_ptr<SecureStorage> required(std::shared_ptr<SecureStorage> keychain) {
    // Throws before any member is built from a null keychain.
    if (!keychain) throw ServiceError::argument(QStringLiteral("the services need a keychain"));
    return keychain;
}

}  // namespace

// Later initializers use earlier members (the keychain, the registry, the engine). C++ runs
// initializers in declaration order, so the members must stay declared in this order.
AppServices::AppServices(std::shared_ptr<SecureStorage> keychain, VaultPersistence::Parts parts,
                         Dialogs dialogs, std::shared_ptr<LocalAuthentication> localAuth,
                         QObject* parent)
    : QObject(parent),
      m_keychain(required(std::move(keychain))),
      m_registry(m_keychain),
      m_biometrics(std::move(localAuth), m_keychain),
      m_engine(std::make_unique<VaultPersistence>(
          withKeychain(std::move(parts), m_keychain, m_registry, m_autofill))),
      m_session(std::make_unique<VaultSession>(*m_engine, m_biometrics, m_registry, m_drafts)),
      m_liveSync(std::make_unique<LiveSync>(*m_engine, m_registry)),
      m_dialogs(std::move(dialogs)),
      m_navigation(new Navigation(this)),
      m_toasts(new PillToast(kPillToastDurationMs, this)) {}

AppServices::~AppServices() = default;

namespace {
// The engine's dynamic property that names its services.
constexpr const char* kEngineProperty = "tessarnAppServices";
}  // namespace

void AppServices::provideTo(QQmlEngine* engine) {
    // Stored as a plain QObject pointer under the property name, for of() to read back.
    engine->setProperty(kEngineProperty, QVariant::fromValue<QObject*>(this));
}

AppServices* AppServices::of(const QQmlEngine* engine) noexcept {
    if (!engine) return nullptr;
    // qobject_cast gives null when the property is unset or holds another type.
    return qobject_cast<AppServices*>(engine->property(kEngineProperty).value<QObject*>());
}

AppServices* AppServices::create(QQmlEngine* engine, QJSEngine*) {
    AppServices* services = of(engine);
    if (!services) {
        qCCritical(lcApp, "the QML engine was given no application services");
        return nullptr;
    }
    // Owned by the runtime (or the test), not by the engine that asked, nor the navigation and
    // the toast, which QML takes as singletons of their own.
    QQmlEngine::setObjectOwnership(services, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(services->m_navigation, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(services->m_toasts, QQmlEngine::CppOwnership);
    return services;
}

AppServices& ServicesRef::operator*() const {
    if (AppServices* services = find()) return *services;
    throw ServiceError::state(QStringLiteral("the application services are not set up"));
}

AppServices* ServicesRef::find() const noexcept {
    // A pointer given through set() takes priority over the engine lookup.
    if (m_given) return m_given.data();
    // Kept once found: a screen being taken down has lost its QML context but may still be
    // asked (a lock while it goes).
    if (!m_cached) m_cached = AppServices::of(qmlEngine(m_owner));
    // A null lookup is not cached, so a later call tries the engine again.
    return m_cached.data();
}

void ServicesRef::set(AppServices* services) {
    m_given = services;
    announce(services);
}

// Called once an engine is available, to announce any services the lookup can now find.
void ServicesRef::engineKnown() { announce(find()); }

void ServicesRef::announce(AppServices* services) {
    // Skips null and the instance already announced, so the callback runs once per distinct
    // instance.
    if (!services || services == m_announced) return;
    m_announced = services;
    if (m_found) m_found(*services);
}

PillToast* ServicesRef::toasts() const noexcept {
    AppServices* services = find();
    // Returns null rather than throwing as operator* does.
    return services ? &services->toasts() : nullptr;
}

}  // namespace tessarn::app
