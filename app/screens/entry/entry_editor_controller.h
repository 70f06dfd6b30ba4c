// Adds or edits one entry: six fields, the one-time-code states (keep, replace, remove), title
// validation, the generator, and a draft kept whenever the application is hidden or the vault
// locks while the editor is open (sealed by the lock, offered after the next unlock).
// EntryEditorScreen.qml lays it out.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <optional>

#include "bridge/records.h"
#include "services/entry_draft_cache.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

class EntryEditorController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString entryId READ entryId WRITE setEntryId NOTIFY entryIdChanged)
    Q_PROPERTY(bool isEdit READ isEdit NOTIFY entryIdChanged)
    Q_PROPERTY(QString screenTitle READ screenTitle NOTIFY entryIdChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY fieldsChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY fieldsChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY fieldsChanged)
    Q_PROPERTY(QString otp READ otp WRITE setOtp NOTIFY fieldsChanged)
    Q_PROPERTY(QString notes READ notes WRITE setNotes NOTIFY fieldsChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    // The entry could not be loaded: the form is empty and must not be saved over it.
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY stateChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
    Q_PROPERTY(bool showPassword READ showPassword NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool hasOtp READ hasOtp NOTIFY stateChanged)
    Q_PROPERTY(bool removeOtp READ removeOtp NOTIFY fieldsChanged)
    Q_PROPERTY(bool draftRestored READ draftRestored NOTIFY stateChanged)
    // The form differs from what was loaded (or, for a new entry, is not empty): leaving asks.
    Q_PROPERTY(bool dirty READ dirty NOTIFY dirtyChanged)
    Q_PROPERTY(QString otpLabel READ otpLabel NOTIFY entryIdChanged)
    Q_PROPERTY(QString otpStatusText READ otpStatusText NOTIFY fieldsChanged)
    Q_PROPERTY(QString otpToggleText READ otpToggleText NOTIFY fieldsChanged)

public:
    explicit EntryEditorController(QObject* parent = nullptr);
    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }

    QString entryId() const { return m_entryId; }
    void setEntryId(const QString& id);
    bool isEdit() const { return !m_entryId.isEmpty(); }
    QString screenTitle() const;
    // The key of this editor's draft: the entry id, or "new".
    QString draftKey() const { return isEdit() ? m_entryId : EntryDraftCache::newEntryKey; }

    QString title() const { return m_fields.title; }
    QString username() const { return m_fields.username; }
    QString password() const { return m_fields.password; }
    QString url() const { return m_fields.url; }
    QString otp() const { return m_fields.otp; }
    QString notes() const { return m_fields.notes; }
    void setTitle(const QString& v) { setField(&EntryDraft::title, v); }
    void setUsername(const QString& v) { setField(&EntryDraft::username, v); }
    void setPassword(const QString& v) { setField(&EntryDraft::password, v); }
    void setUrl(const QString& v) { setField(&EntryDraft::url, v); }
    // Typing a code cancels a requested removal.
    void setOtp(const QString& v);
    void setNotes(const QString& v) { setField(&EntryDraft::notes, v); }

    bool saving() const { return m_saving.busy(); }
    bool loading() const { return m_loading; }
    bool loadFailed() const { return m_loadFailed; }
    bool canSave() const { return !m_saving.busy() && !m_loading && !m_loadFailed; }
    bool showPassword() const { return m_showPassword; }
    QString error() const { return m_error; }
    bool hasOtp() const { return m_hasOtp; }
    bool removeOtp() const { return m_fields.removeOtp; }
    bool draftRestored() const { return m_draftRestored; }
    QString otpLabel() const;
    QString otpStatusText() const;
    QString otpToggleText() const;
    const EntryDraft& fields() const { return m_fields; }
    bool dirty() const;

    // The screen is shown: loads the entry (edit) or offers the draft "new".
    Q_INVOKABLE void start();
    Q_INVOKABLE void save();
    Q_INVOKABLE void discardDraft();
    Q_INVOKABLE void toggleRemoveOtp();
    Q_INVOKABLE void toggleShowPassword();
    Q_INVOKABLE void clearOtp() { setOtp(QString()); }
    // The application was hidden or paused, or the vault is locking: keep the draft.
    Q_INVOKABLE void stashDraft();
    // The user leaves and chose to drop the typed changes: any draft of this entry goes too.
    Q_INVOKABLE void discardChanges();

    // What the one-time-code state sends as EntryInput.otp: "" removes the stored code, none
    // keeps it, a trimmed text replaces it.
    static std::optional<QString> otpAction(bool removeOtp, const QString& input);
    // The record a save sends: title and URL trimmed, the rest as typed.
    static EntryInput inputFor(const EntryDraft& fields);
    // The same for an edit, over the entry as the vault holds it `now`: a field the user left as
    // it was loaded takes the stored value, so that what another device changed meanwhile (merged
    // while the editor was open) is not written back to what the form was loaded with.
    static EntryInput inputOver(const EntryDraft& fields, const EntryDraft& loaded,
                                const EntryDetail& now);

signals:
    void entryIdChanged();
    void fieldsChanged();
    void stateChanged();
    void dirtyChanged();
    // The entry was saved: the screen pops itself with the result true.
    void saved();

protected:
    void classBegin() override { m_services.engineKnown(); }
    void componentComplete() override {}

private:
    void forgetOnLock();
    void setField(QString EntryDraft::*field, const QString& value);
    void loadEntry();
    void maybeRestoreDraft();
    void setError(const QString& error);

    QString m_entryId;
    EntryDraft m_fields;
    // What the form started from: the stored entry, or nothing for a new one.
    EntryDraft m_loaded;
    bool m_started = false;
    BusyState m_saving{this, [this] { emit stateChanged(); }};
    bool m_loading = false;
    bool m_loadFailed = false;
    bool m_showPassword = false;
    bool m_hasOtp = false;
    bool m_draftRestored = false;
    QString m_error;
    // The entry this editor added (even when saving the vault failed): a retry updates it.
    QString m_createdId;
    // The input the core holds from this editor (the engine saves it), and whether writing the
    // vault file failed: the form is no longer dirty, and stays a draft until it is written.
    std::optional<EntryInput> m_applied;
    bool m_persistFailed = false;
    ServicesRef m_services;
};

}  // namespace tessarn::app
