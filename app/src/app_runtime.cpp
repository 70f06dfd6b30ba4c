#include "app_runtime.h"
#include "secret_field_accessible.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTranslator>

#include "appearance.h"
#include "bridge/errors.h"
#include "bridge/stack_trace.h"
#include "l10n/app_localizations.h"
#include "platform/method_channel.h"
#include "platform/otpauth_link.h"
#include "platform/vault_file_link.h"
#include "services/browser/browser_integration.h"
#include "services/channel_services.h"
#include "services/logging.h"
#include "services/service_error.h"
#include "tessarn/shell/channels.h"
#include "theme.h"
#include "ui_core/app_services.h"
#include "ui_core/lifecycle_monitor.h"
#include "ui_core/sync_toasts.h"

namespace tessarn::app {

namespace {
const QString kModuleRoot = QStringLiteral("qrc:/qt/qml/Tessarn/");

// Services speak ServiceError; the platform plug-ins raise PlatformException. The keychain and
// local authentication reach the shell's plug-ins over their channels by default.
void wireServices() {
    addErrorTranslator([](const std::exception& e) -> std::optional<ServiceError> {
        if (auto* platform = dynamic_cast<const PlatformException*>(&e))
            return ServiceError::platform(platform->code(), platform->message(),
                                          platform->details().toString());
        return std::nullopt;
    });
}

// Qt's own texts (the file dialogs' "Look in", "File name", buttons) in the screens' language.
void loadQtTranslations() {
    if (!AppLocalizations::current().spanish()) return;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
    } else {
        qCWarning(lcApp, "Qt's Spanish translations are not installed (qt6-translations-l10n)");
        delete translator;
    }
}

// The shell's file dialogs are drawn by Qt's widgets: they take the theme from here.
void tellDialogsTheScheme(bool dark) {
    const MethodChannel channel(QString::fromLatin1(shell::channels::kFilePicker));
    channel.invokeMethod(QStringLiteral("setColorScheme"),
                         dark ? QStringLiteral("dark") : QStringLiteral("light"));
}

// The engine's parts on this desktop: the core through the bridge, the standard folders.
VaultPersistence::Parts desktopParts() {
    VaultPersistence::Parts parts = VaultPersistence::defaultParts();
    parts.folders = std::make_shared<StandardFolderProvider>();
    return parts;
}

RaisedError describeException(const std::exception& e) {
    if (auto* bridgeError = dynamic_cast<const BridgeError*>(&e)) {
        return {bridgeError->toString(), bridgeError->stackTrace()};
    }
    return {QString::fromUtf8(e.what()), captureStackTrace(2)};
}
}  // namespace

QFuture<void> bindCore(CoreLib& lib, const SymbolResolver& library) {
    return lib.init(library)
        .then([&lib] { return lib.api().coreApiState(); })
        .unwrap()
        .then([](const SessionState&) {});
}

void prepareUi(shell::EngineHost* host) {
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        QQuickStyle::setStyle(QStringLiteral("Material"));
        wireServices();
        AppLocalizations::setCurrent(
            *AppLocalizationsDelegate::load(AppLocalizationsDelegate::resolve(QLocale::system())));
        loadQtTranslations();
    }
    if (host && host->engine()) {
        host->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    if (host) setPlatformMessenger(host->messenger());
}

AppRuntime::AppRuntime(shell::EngineHost* host, CoreLib& lib, QObject* parent)
    : QObject(parent),
      m_host(host),
      m_lib(lib),
      m_appearance(new AppearanceService(std::nullopt, this)),
      m_services(new AppServices(SecureStorage::platform(), desktopParts(), Dialogs::platform(),
                                 std::make_shared<ChannelLocalAuthentication>(
                                     platformChannel(shell::channels::kLocalAuth)),
                                 this)) {
    prepareUi(host);
    // The screens' services; the engine's push failures become toasts here, at the root.
    if (host && host->engine()) m_services->provideTo(host->engine());
    new SyncToasts(&m_services->engine(), &m_services->toasts(), m_services);
    // The linked file is not watched while the machine sleeps; it is looked at on waking.
    connect(LifecycleMonitor::instance(), &LifecycleMonitor::sleepChanged, m_services,
            [services = m_services](bool sleeping) {
                if (sleeping)
                    services->liveSync().suspend();
                else
                    services->liveSync().resume();
            });
    // Browser integration serves its socket once the core answers (showApp).
    browser::BrowserIntegration::setCurrent(new browser::BrowserIntegration(
        m_services->engine(), std::make_shared<StandardFolderProvider>(), this));
    AppTheme::instance()->setDark(m_appearance->prefersDark(), false);
    tellDialogsTheScheme(m_appearance->prefersDark());
    connect(m_appearance, &AppearanceService::prefersDarkChanged, this, [](bool dark) {
        AppTheme::instance()->setDark(dark, true);
        tellDialogsTheScheme(dark);
    });
}

void AppRuntime::forceScheme(bool dark) {
    // Switched at once, without the animated change the desktop's switches get.
    AppTheme::instance()->setDark(dark, false);
    m_appearance->force(dark);
}

void AppRuntime::start(const SymbolResolver& library) {
    QPointer<AppRuntime> self(this);
    bindCore(m_lib, library)
        .then(this,
              [self] {
                  // otpauth links and vault files are wired only once the core answers; their
                  // errors stay inside.
                  VaultFileLink::init();
                  return OtpauthLink::init().then([self] {
                      if (self) self->showApp();
                  });
              })
        .unwrap()
        .onFailed(this,
                  [self](const std::exception& e) {
                      const RaisedError raised = describeException(e);
                      if (self) self->showCoreInitFailed(raised.text, raised.trace);
                  })
        .onFailed(this, [self] {
            if (self)
                self->showCoreInitFailed(QStringLiteral("unknown error"), captureStackTrace());
        });
}

QQuickItem* AppRuntime::createRoot(const QString& file, const QVariantMap& properties) {
    QQmlEngine* engine = m_host->engine();
    QQmlComponent component(engine, QUrl(kModuleRoot + file));
    QObject* object = component.createWithInitialProperties(properties);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        delete object;
        const QString errors = component.errorString();
        qCCritical(lcApp, "cannot build %s: %s", qPrintable(file), qPrintable(errors));
        return nullptr;
    }
    return item;
}

void AppRuntime::showApp() {
    // Again now that the window and Qt Quick's own factory exist: ours must be asked first.
    installSecretFieldAccessibility();
    if (QQuickWindow* window = m_host->window()) {
        window->setTitle(AppLocalizations::current().appTitle());
    }
    if (auto* integration = browser::BrowserIntegration::current()) integration->start();
    m_root = createRoot(QStringLiteral("TessarnApp.qml"), {});
    m_host->setRootItem(m_root);
    m_page = Page::App;
    emit pageShown(m_page);
}

void AppRuntime::showCoreInitFailed(const QString& text, const QString& trace) {
    m_failureText = text;
    m_failureTrace = trace;
    qCCritical(lcApp, "native runtime failed to start: %s", qPrintable(text));
    if (QQuickWindow* window = m_host->window()) window->setTitle(QStringLiteral("Tessarn"));
    m_root =
        createRoot(QStringLiteral("CoreInitFailedApp.qml"),
                   {{QStringLiteral("errorText"), text}, {QStringLiteral("stackText"), trace}});
    m_host->setRootItem(m_root);
    m_page = Page::CoreInitFailed;
    emit pageShown(m_page);
}

}  // namespace tessarn::app
