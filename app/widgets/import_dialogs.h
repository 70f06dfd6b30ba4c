// The import dialogs' logic: the KDBX import (password, optional key file, merge into the open
// vault) and what the two summary dialogs show. The QML files lay them out.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/api.h"
#include "bridge/records.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

// The summaries as QML reads them (numbers as ints, conflicts as a list of maps).
QVariantMap importSummaryToVariant(const ImportSummary& summary);
QVariantMap importMergeSummaryToVariant(const ImportMergeSummary& summary);
// "Bitwarden JSON", "CSV", "KeePass XML", or the tag itself.
QString formatChipLabel(const QString& tag);
// The file name without a final ".kdbx" (any letter case), unless nothing would be left.
QString kdbxSourceLabel(const QString& fileName);

// Texts of the summary dialogs for QML (singleton `ImportDialogs`).
class ImportDialogs final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString formatLabel(const QString& tag) const { return formatChipLabel(tag); }
};

// The "Import from .kdbx" dialog: merges another vault file into the open one. Wrong credentials
// keep it open with its own message; any other outcome closes it with a summary or an error.
class ImportKdbxController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY changed)
    Q_PROPERTY(QByteArray bytes READ bytes WRITE setBytes NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool wrongPassword READ wrongPassword NOTIFY changed)
    Q_PROPERTY(QString keyFileName READ keyFileName NOTIFY changed)
    Q_PROPERTY(bool hasKeyFile READ hasKeyFile NOTIFY changed)
    Q_PROPERTY(bool hasCredentials READ hasCredentials NOTIFY changed)
    Q_PROPERTY(QString sourceLabel READ sourceLabel NOTIFY changed)
public:
    explicit ImportKdbxController(QObject* parent = nullptr);

    // The services to use instead of those of the QML engine that built this dialog.
    void setServices(AppServices* services) { m_services.set(services); }
    // The merge itself, saved with the vault: the engine's mergeImportKdbx unless replaced.
    void setImporter(bridge::MergeImportKdbxFunction importer) { m_importer = std::move(importer); }

    Q_INVOKABLE void submit();
    Q_INVOKABLE void pickKeyFile();
    Q_INVOKABLE void removeKeyFile();

    QString fileName() const { return m_fileName; }
    void setFileName(const QString& value);
    QByteArray bytes() const { return m_bytes; }
    void setBytes(const QByteArray& value);
    QString password() const { return m_password; }
    void setPassword(const QString& value);
    bool showPassword() const { return m_showPassword; }
    void setShowPassword(bool value);
    bool busy() const { return m_busy.busy(); }
    bool wrongPassword() const { return m_wrongPassword; }
    QString keyFileName() const { return m_keyFileName.value_or(QString()); }
    bool hasKeyFile() const { return m_keyFileBytes.has_value(); }
    bool hasCredentials() const { return !m_password.isEmpty() || m_keyFileBytes.has_value(); }
    QString sourceLabel() const { return kdbxSourceLabel(m_fileName); }

    // The outcome once the dialog closed itself: a summary or the error (none while open).
    const std::optional<ImportMergeSummary>& summary() const { return m_summary; }
    std::exception_ptr failure() const { return m_failure; }
    QFuture<void> lastAction() const { return m_lastAction; }

signals:
    void changed();
    // The merge succeeded and the vault is saved: the caller shows the merge summary.
    void merged(const QVariantMap& summary);
    // The merge failed for another reason than the credentials: the caller reports it.
    void failed(const QString& description);

private:
    QCoro::Task<void> submitTask();
    QCoro::Task<void> pickKeyFileTask();

    ServicesRef m_services;
    bridge::MergeImportKdbxFunction m_importer;
    QString m_fileName;
    QByteArray m_bytes;
    QString m_password;
    bool m_showPassword = false;
    BusyState m_busy{this, [this] { emit changed(); }};
    bool m_wrongPassword = false;
    std::optional<QString> m_keyFileName;
    std::optional<QByteArray> m_keyFileBytes;
    std::optional<ImportMergeSummary> m_summary;
    std::exception_ptr m_failure;
    QFuture<void> m_lastAction;
};

}  // namespace tessarn::app
