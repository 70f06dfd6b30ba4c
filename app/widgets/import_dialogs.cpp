/*
 * Converts import summaries into maps for QML, maps format tags to chip labels and strips ".kdbx"
 * to make the source label. ImportKdbxController collects the file, password and optional key
 * file, then merges through m_importer. By default that is the engine's mergeImportKdbx, from
 * which only the summary is kept. pickKeyFile and submit run coroutines under runAction and keep
 * their future in m_lastAction. A merge ends in one of three ways: merged with the summary, the
 * wrongPassword flag, or failed with the stored error.
 */
#include "import_dialogs.h"

#include <QPointer>
#include <QVariantList>

#include "l10n/app_localizations.h"
#include "services/async.h"
#include "services/file_content_picker.h"
#include "services/service_error.h"
#include "ui_core/ui_hooks.h"

namespace tessarn::app {

QVariantMap importSummaryToVariant(const ImportSummary& summary) {
    // Counts are cast to qlonglong so the QVariantMap carries numbers QML reads as ints.
    return {{QStringLiteral("format"), summary.format},
            {QStringLiteral("entries"), static_cast<qlonglong>(summary.entries)},
            {QStringLiteral("folders"), static_cast<qlonglong>(summary.folders)},
            {QStringLiteral("withPassword"), static_cast<qlonglong>(summary.withPassword)},
            {QStringLiteral("withOtp"), static_cast<qlonglong>(summary.withOtp)},
            {QStringLiteral("withPasskey"), static_cast<qlonglong>(summary.withPasskey)}};
}

QVariantMap importMergeSummaryToVariant(const ImportMergeSummary& summary) {
    QVariantList conflicts;
    for (const ImportMergeConflict& c : summary.conflicts) {
        // Each conflict becomes a map of its incoming title and the title already stored.
        conflicts << QVariantMap{{QStringLiteral("title"), c.title},
                                 {QStringLiteral("storedTitle"), c.storedTitle}};
    }
    return {{QStringLiteral("format"), summary.format},
            {QStringLiteral("added"), static_cast<qlonglong>(summary.added)},
            {QStringLiteral("skipped"), static_cast<qlonglong>(summary.skipped)},
            {QStringLiteral("conflicts"), conflicts}};
}

QString formatChipLabel(const QString& tag) {
    if (tag == QLatin1String("bitwarden")) return QStringLiteral("Bitwarden JSON");
    if (tag == QLatin1String("csv")) return QStringLiteral("CSV");
    if (tag == QLatin1String("keepass_xml")) return QStringLiteral("KeePass XML");
    // An unknown tag is shown as it is.
    return tag;
}

QString kdbxSourceLabel(const QString& fileName) {
    static const QString suffix = QStringLiteral(".kdbx");
    // "Work.KDBX" gives "Work"; a name that is only ".kdbx" stays ".kdbx", since nothing would be
    // left.
    if (fileName.endsWith(suffix, Qt::CaseInsensitive) && fileName.size() > suffix.size())
        return fileName.left(fileName.size() - suffix.size());
    return fileName;
}

ImportKdbxController::ImportKdbxController(QObject* parent)
    : QObject(parent),
      m_services(this),
      m_importer([this](const QByteArray& bytes, const std::optional<QByteArray>& keyfile,
                        const QString& password, const QString& sourceLabel) {
          // The default merge; `.then` drops the Saved wrapper and passes on only its summary
          // value.
          return m_services->engine()
              .mergeImportKdbx(bytes, keyfile, password, sourceLabel, this)
              .then([](const VaultPersistence::Saved<ImportMergeSummary>& saved) {
                  return saved.value;
              });
      }) {}

void ImportKdbxController::setFileName(const QString& value) {
    if (m_fileName == value) return;
    m_fileName = value;
    emit changed();
}

void ImportKdbxController::setBytes(const QByteArray& value) {
    // No equality check here: every assignment emits changed.
    m_bytes = value;
    emit changed();
}

void ImportKdbxController::setPassword(const QString& value) {
    if (m_password == value) return;
    m_password = value;
    emit changed();
}

void ImportKdbxController::setShowPassword(bool value) {
    if (m_showPassword == value) return;
    m_showPassword = value;
    emit changed();
}

void ImportKdbxController::removeKeyFile() {
    // The key file cannot be changed while a merge is running.
    if (busy()) return;
    m_keyFileName.reset();
    m_keyFileBytes.reset();
    emit changed();
}

void ImportKdbxController::pickKeyFile() {
    if (busy()) return;
    // The dialog has no error line of its own: the toast says why nothing was added.
    m_lastAction =
        toFuture(runAction(this, pickKeyFileTask(), [this](const std::exception_ptr& error) {
            UiHooks().on(m_services.toasts()).showFailure(error);
        }));
}

QCoro::Task<void> ImportKdbxController::pickKeyFileTask() {
    const ActionGuard guard(this);
    const auto picking = m_services->dialogs().pickContent(
        tessarn::app::pick(QStringLiteral("Choose key file"),
                           QStringLiteral("Elegir archivo de clave")),
        {});
    const std::optional<PickedContent> picked = co_await guard(picking);
    // A cancelled pick, or one without a name, keeps any key file chosen before.
    if (!picked || picked->name.isEmpty()) co_return;
    m_keyFileName = picked->name;
    m_keyFileBytes = picked->bytes;
    emit changed();
}

void ImportKdbxController::submit() {
    // A merge needs at least a password or a key file.
    if (busy() || !hasCredentials()) return;
    m_lastAction = toFuture(runAction(this, submitTask(), [this](const std::exception_ptr& error) {
        if (isWrongPassword(error)) {
            // The dialog stays open; the flag makes it show the wrong-password message.
            m_wrongPassword = true;
            // The busy state cleared: the dialog shows the wrong password.
            emit changed();
        } else {
            // Kept so failure() can report the error after the dialog has closed.
            m_failure = error;
            emit failed(describeError(error));
        }
    }));
}

QCoro::Task<void> ImportKdbxController::submitTask() {
    const ActionGuard guard(this);
    // Cleared before each attempt, so a retry does not keep the previous wrong-password message.
    m_wrongPassword = false;
    Flight flight = m_busy.begin();
    // Without a flight from the busy state, nothing is merged.
    if (!flight) co_return;
    const auto merging = m_importer(m_bytes, m_keyFileBytes, m_password, sourceLabel());
    const ImportMergeSummary result = co_await guard(merging);
    // The summary is stored before the busy state ends and before merged is emitted, so listeners
    // can already read it.
    m_summary = result;
    flight.land();
    emit merged(importMergeSummaryToVariant(result));
}

}  // namespace tessarn::app
