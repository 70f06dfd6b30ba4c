/*
 * Implements the screen-test world. Scripted biometrics answer from their public fields.
 * ScreenWorld creates a temporary root with support, documents and files folders, and wires the
 * in-memory keychain, the biometrics and the folders into TestServices. It also sets the language
 * and replaces the three file dialogs with lambdas that read the PickerScript fields at the moment
 * they are called, so a test sets a script before starting the action that opens the dialog.
 * Construction and destruction both lock the core, and the destructor restores English. A toast
 * serial is taken at construction so lastToast reports only what appeared afterwards.
 */
#include "screen_test_support.h"

#include <QDir>
#include <QFileInfo>

#include "bridge/api.h"
#include "l10n/app_localizations.h"
#include "services/folders.h"
#include "services/remote_source.h"
#include "services/service_error.h"
#include "services/vault_bookmark.h"
#include "services/vault_export.h"
#include "ui_core/pill_toast.h"

namespace tessarn::app::screentest {

namespace {

// Returns an already finished future, so awaiting a scripted answer needs no further event
// processing.
template <class T>
QFuture<T> ready(T value) {
    return QtFuture::makeReadyFuture(std::move(value));
}

// Returns a finished future that carries a ServiceError platform exception with code PickerFailed
// and the scripted message. The controller therefore sees the picker itself failing, not a cancel.
template <class T>
QFuture<T> failing(const QString& message) {
    QPromise<T> promise;
    // The promise is started, given the exception and finished in that order, so the returned
    // future is already complete.
    promise.start();
    promise.setException(
        std::make_exception_ptr(ServiceError::platform(QStringLiteral("PickerFailed"), message)));
    promise.finish();
    return promise.future();
}

}  // namespace

QFuture<bool> ScriptedBiometrics::isDeviceSupported() { return ready(available); }
QFuture<bool> ScriptedBiometrics::canCheckBiometrics() { return ready(available); }
// When `available` is false the list is empty even if `enrolled` holds types. The two queries
// above follow `available` alone.
QFuture<QList<BiometricType>> ScriptedBiometrics::getAvailableBiometrics() {
    return ready(available ? enrolled : QList<BiometricType>{});
}
QFuture<bool> ScriptedBiometrics::authenticate(const QString& reason) {
    // Every reason is recorded before answering, whether or not the user passes, so tests can
    // assert that a prompt was or was not shown.
    prompts << reason;
    return ready(userPasses);
}

ScreenWorld::ScreenWorld(bool spanish)
    : keychain(std::make_shared<MemorySecureStorage>()),
      biometrics(std::make_shared<ScriptedBiometrics>()),
      clock(std::make_shared<ManualClock>(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC))),
      services(VaultPersistence::defaultParts(), keychain) {
    ensureCore();
    EXPECT_TRUE(m_root.isValid());
    // supportDir() is the support folder, documents is handed to the services as the documents
    // folder, and userDir() is the files folder, which holds the user's own vault files.
    QDir(m_root.path()).mkpath(QStringLiteral("support"));
    QDir(m_root.path()).mkpath(QStringLiteral("documents"));
    QDir(m_root.path()).mkpath(QStringLiteral("files"));
    services.useFolders(m_root.filePath(QStringLiteral("support")),
                        m_root.filePath(QStringLiteral("documents")));
    services.useLocalAuthentication(biometrics);
    if (spanish) {
        // The language is process-wide, which is why the destructor switches it back.
        AppLocalizations::setCurrent(AppLocalizationsEs());
    } else {
        AppLocalizations::setCurrent(AppLocalizationsEn());
    }
    Dialogs& dialogs = services.get()->dialogs();
    dialogs.vaultFile = [this]() -> QFuture<std::optional<QString>> {
        // The call is counted first, so failing and cancelled picks count too. An error wins over
        // a path, and a path of none is a cancel.
        ++vaultPicker.calls;
        if (vaultPicker.error) return failing<std::optional<QString>>(*vaultPicker.error);
        return ready(vaultPicker.path);
    };
    dialogs.content = [this](const QString&,
                             const QStringList&) -> QFuture<std::optional<PickedContent>> {
        ++contentPicker.calls;
        if (contentPicker.error) return failing<std::optional<PickedContent>>(*contentPicker.error);
        if (!contentPicker.path) return ready(std::optional<PickedContent>());
        // The file is read from disk at pick time. A test can therefore write the file any time
        // before the pick, and a path that does not exist yields what readFile gives for it.
        return ready(std::optional<PickedContent>(
            PickedContent{QFileInfo(*contentPicker.path).fileName(), readFile(*contentPicker.path),
                          *contentPicker.path}));
    };
    dialogs.save = [this](const QString&, const QString& fileName,
                          const QStringList&) -> QFuture<std::optional<QString>> {
        ++saveDialog.calls;
        // The suggested name is recorded before the error check, so it is kept even when the
        // dialog fails or is cancelled.
        suggestedFileName = fileName;
        if (saveDialog.error) return failing<std::optional<QString>>(*saveDialog.error);
        return ready(saveDialog.path);
    };
    // A snapshot of the toast state taken at construction. lastToast compares against the serial,
    // so earlier toasts are ignored.
    m_toastBefore = services.toasts().message();
    m_toastSerialBefore = services.toasts().serial();
    // Every test starts with no vault open in the core.
    await(bridge::lockVault());
}

// Locks the core again and restores English, because both persist in the process and would
// otherwise carry over to the next test.
ScreenWorld::~ScreenWorld() {
    await(bridge::lockVault());
    AppLocalizations::setCurrent(AppLocalizationsEn());
}

QString ScreenWorld::supportDir() const { return m_root.filePath(QStringLiteral("support")); }
QString ScreenWorld::userDir() const { return m_root.filePath(QStringLiteral("files")); }
// The tests compare these fixed support-folder paths with what the services write, so they must
// match the names the persistence layer uses.
QString ScreenWorld::cacheFile() const {
    return supportDir() + QStringLiteral("/tessarn_persisted.kdbx");
}
QString ScreenWorld::ancestorFile() const {
    return supportDir() + QStringLiteral("/tessarn_ancestor.kdbx");
}
QString ScreenWorld::pendingFile() const {
    return supportDir() + QStringLiteral("/tessarn_pending_push");
}

QString ScreenWorld::writeVault(const QString& fileName, const QStringList& titles) {
    const QString path = userDir() + u'/' + fileName;
    writeFile(path, synctest::saveVault(synctest::makeVault(titles)));
    return path;
}

// `ancestor` defaults to true, so a plain call also makes the bytes the common past. Pass false
// for a local copy that no linked file has seen.
void ScreenWorld::saveLocalCopy(const QByteArray& bytes, bool ancestor) {
    writeFile(cacheFile(), bytes);
    if (ancestor) writeFile(ancestorFile(), bytes);
}

// The mark holds a single byte. The tests only check whether the file exists.
void ScreenWorld::markPending() { writeFile(pendingFile(), QByteArrayLiteral("1")); }

// Unlike the settings fixture's linkFile, this one writes neither the file nor an ancestor.
// saveLocalCopy sets up the ancestor.
void ScreenWorld::linkFile(const QString& path) {
    const RemoteRegistry& registry = services.registry();
    await(registry.bookmark().commit(path, QFileInfo(path).fileName()));
    await(registry.setActive(registry.filesSource(QFileInfo(path).fileName())));
}

// Compares serials, not messages, so a toast repeating text shown before the world began still
// counts. With no new toast the result is empty.
QString ScreenWorld::lastToast() const {
    if (services.toasts().serial() == m_toastSerialBefore) return {};
    return services.toasts().message();
}

}  // namespace tessarn::app::screentest
