// The add-one-time-code sheet: an otpauth link the desktop handed over is attached to a login
// of the vault (replacing its code) or becomes a new entry. The link goes to the core unchanged.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "bridge/records.h"
#include "platform/otpauth_link.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

class AddOtpController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString uri READ uri WRITE setUri NOTIFY uriChanged)
    Q_PROPERTY(QString account READ account NOTIFY uriChanged)
    Q_PROPERTY(QString issuer READ issuer NOTIFY uriChanged)
    Q_PROPERTY(QString sheetTitle READ sheetTitle NOTIFY uriChanged)
    Q_PROPERTY(QString createLabel READ createLabel NOTIFY stateChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    // {id, title, username, hasOtp} of every listed login.
    Q_PROPERTY(QVariantList entries READ entryList NOTIFY entriesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY entriesChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString attachingId READ attachingId NOTIFY stateChanged)

public:
    explicit AddOtpController(QObject* parent = nullptr);
    // The services to use instead of those of the QML engine that built this sheet.
    void setServices(AppServices* services) { m_services.set(services); }

    QString uri() const { return m_uri; }
    void setUri(const QString& uri);
    QString account() const { return m_info.account; }
    QString issuer() const { return m_info.issuer; }
    // The issuer, else the account (possibly empty).
    QString displayName() const;
    QString sheetTitle() const;
    QString createLabel() const;
    QString searchText() const { return m_search; }
    // Every change lists the logins again.
    void setSearchText(const QString& text);
    const QList<EntrySummary>& entries() const { return m_entries; }
    QVariantList entryList() const;
    bool loading() const { return m_loading; }
    // Stays on once the code is saved: the sheet closes.
    bool busy() const { return m_saving.busy() || m_saved; }
    QString attachingId() const { return m_attachingId; }

    // The sheet is shown: the search starts with the issuer.
    Q_INVOKABLE void start();
    Q_INVOKABLE void attachTo(const QString& entryId);
    Q_INVOKABLE void createNew();
    // The sheet closed without a save and without the user dismissing it (a lock closed it):
    // the link waits again for the next unlocked list, unless a newer link already does.
    Q_INVOKABLE void keepPending();
    // Title of the entry that createNew makes: issuer, else account, else "Verification code".
    QString newEntryTitle() const;

signals:
    void uriChanged();
    void searchTextChanged();
    void entriesChanged();
    void stateChanged();
    // The code was saved: the sheet closes with true.
    void finished(bool saved);

private:
    ServicesRef m_services;
    void load();
    // Starts saving into `attachingId` (empty: a new entry); an empty flight while one runs.
    Flight beginSave(const QString& attachingId);
    // Toasts a code setting the core cannot honour; true when there is one.
    bool reportUnsupportedSettings() const;
    // A new entry's save failed: shown, and the entry the core may hold is the one to save.
    void createFailed(const std::exception_ptr& error);

    QString m_uri;
    OtpauthDescription m_info;
    QString m_search;
    QList<EntrySummary> m_entries;
    bool m_started = false;
    bool m_loading = true;
    BusyState m_saving{this, [this] { emit stateChanged(); }};
    bool m_saved = false;
    QString m_attachingId;
    // Listings overlap while the user types; only the answer to the latest one is shown.
    quint64 m_listing = 0;
    // An entry created by an earlier try whose save failed: a retry saves it again instead of
    // adding a second one.
    QString m_createdId;
};

}  // namespace tessarn::app
