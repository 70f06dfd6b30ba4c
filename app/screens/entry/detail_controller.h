// One entry of the open vault, read-only: masked password, live one-time code, passkey, custom
// fields, tags and times; copy, delete and passkey removal. DetailScreen.qml lays it out.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/records.h"
#include "services/clock.h"
#include "ui_core/app_services.h"
#include "ui_core/controller_base.h"

namespace tessarn::app {

class SecureClipboard;

class DetailController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString entryId READ entryId WRITE setEntryId NOTIFY entryIdChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY entryChanged)
    Q_PROPERTY(QString title READ title NOTIFY entryChanged)
    Q_PROPERTY(QString username READ username NOTIFY entryChanged)
    Q_PROPERTY(QString usernameText READ usernameText NOTIFY entryChanged)
    Q_PROPERTY(QString passwordText READ passwordText NOTIFY passwordChanged)
    Q_PROPERTY(bool reveal READ reveal NOTIFY passwordChanged)
    Q_PROPERTY(QString url READ url NOTIFY entryChanged)
    Q_PROPERTY(QString notes READ notes NOTIFY entryChanged)
    Q_PROPERTY(bool hasPasskey READ hasPasskey NOTIFY entryChanged)
    // {key, value, text ("—" when empty), isProtected} of every field shown, in order.
    Q_PROPERTY(QVariantList customFields READ customFields NOTIFY entryChanged)
    Q_PROPERTY(QStringList tags READ tags NOTIFY entryChanged)
    Q_PROPERTY(QString timeLine READ timeLine NOTIFY entryChanged)
    Q_PROPERTY(bool otpShown READ otpShown NOTIFY otpChanged)
    Q_PROPERTY(QString otpText READ otpText NOTIFY otpChanged)
    Q_PROPERTY(int otpSecondsRemaining READ otpSecondsRemaining NOTIFY otpChanged)
    Q_PROPERTY(double otpProgress READ otpProgress NOTIFY otpChanged)
    Q_PROPERTY(bool otpUrgent READ otpUrgent NOTIFY otpChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool deleting READ deleting NOTIFY busyChanged)
    Q_PROPERTY(bool removingPasskey READ removingPasskey NOTIFY busyChanged)
    // Something was changed here (a delete, a passkey removal, a saved edit).
    Q_PROPERTY(bool changed READ changed NOTIFY changedChanged)

public:
    explicit DetailController(QObject* parent = nullptr);
    // The services to use instead of those of the QML engine that built this screen.
    void setServices(AppServices* services) { m_services.set(services); }
    ~DetailController() override;

    // Collaborators (tests); by default the system clock and the shared clipboard.
    void setClock(std::shared_ptr<Clock> clock) { m_clock = std::move(clock); }
    void setClipboard(SecureClipboard* clipboard) { m_clipboard = clipboard; }
    // Where codes are read (the core's otpCode unless replaced, e.g. to hold an answer back).
    using OtpSource = std::function<QFuture<OtpStatus>(const QString& id)>;
    void setOtpSource(OtpSource source) { m_otpSource = std::move(source); }

    QString entryId() const { return m_entryId; }
    void setEntryId(const QString& id);
    bool loaded() const { return m_entry.has_value(); }
    QString title() const;
    QString username() const { return m_entry ? m_entry->username : QString(); }
    QString usernameText() const;
    QString passwordText() const;
    bool reveal() const { return m_reveal; }
    QString url() const { return m_entry ? m_entry->url : QString(); }
    QString notes() const { return m_entry ? m_entry->notes : QString(); }
    bool hasPasskey() const { return m_entry && m_entry->hasPasskey; }
    QVariantList customFields() const;
    QStringList tags() const { return m_entry ? m_entry->tags : QStringList(); }
    QString timeLine() const;
    bool otpShown() const { return m_otp.has_value(); }
    QString otpText() const { return m_otp ? formatOtp(m_otp->code) : QString(); }
    int otpSecondsRemaining() const { return m_otp ? int(m_otp->secondsRemaining) : 0; }
    double otpProgress() const { return m_otp ? ringProgress(*m_otp) : 0.0; }
    bool otpUrgent() const { return m_otp && ringUrgent(*m_otp); }
    QString error() const { return m_error; }
    bool deleting() const { return m_deleting.busy(); }
    bool removingPasskey() const { return m_removingPasskey.busy(); }
    bool changed() const { return m_changed; }
    const std::optional<EntryDetail>& entry() const { return m_entry; }
    const std::optional<OtpStatus>& otp() const { return m_otp; }

    Q_INVOKABLE void load();
    Q_INVOKABLE void toggleReveal();
    Q_INVOKABLE void copyUsername();
    Q_INVOKABLE void copyPassword();
    Q_INVOKABLE void copyUrl();
    Q_INVOKABLE void copyCode();
    // The custom field at `index` of customFields.
    Q_INVOKABLE void copyField(int index);
    // After the confirmation dialog said yes.
    Q_INVOKABLE void removePasskey();
    Q_INVOKABLE void deleteEntry();
    // The editor opened from here was closed; `saved` when it saved the entry.
    Q_INVOKABLE void editorClosed(bool saved);

    // 123456 -> "123 456": split after the first ceil(n / 2) characters.
    static QString formatOtp(const QString& code);
    // "•" repeated max(8, min(14, n)) times.
    static QString maskPassword(const QString& password);
    // An RFC 3339 time as "2024-03-07 09:05" in `zone`; a text that does not parse unchanged.
    static QString formatTime(const QString& rfc3339, const QTimeZone& zone);
    // The custom fields the screen lists: without "otp" and the "KPEX_PASSKEY_" fields.
    static QList<EntryField> shownFields(const QList<EntryField>& fields);
    static double ringProgress(const OtpStatus& otp);
    static bool ringUrgent(const OtpStatus& otp) { return otp.secondsRemaining <= 5; }

signals:
    void entryIdChanged();
    void entryChanged();
    void passwordChanged();
    void otpChanged();
    void errorChanged();
    void busyChanged();
    void changedChanged();
    // The entry was deleted: the screen pops itself.
    void closeRequested();

protected:
    void classBegin() override { m_services.engineKnown(); }
    void componentComplete() override {}

private:
    void forgetOnLock();
    void toast(const QString& text) const;
    void failureToast(const QString& prefix, const std::exception_ptr& error) const;
    void startOtp();
    void stopOtp();
    void scheduleOtpTick(quint64 generation);
    void refreshOtp(quint64 generation);
    void copy(const QString& value, const QString& label, bool sensitive);
    void markChanged();
    SecureClipboard& clipboard() const;

    ServicesRef m_services;
    std::shared_ptr<Clock> m_clock;
    SecureClipboard* m_clipboard = nullptr;
    OtpSource m_otpSource;
    QString m_entryId;
    std::optional<EntryDetail> m_entry;
    std::optional<OtpStatus> m_otp;
    std::unique_ptr<TimerHandle> m_otpTimer;
    // Each load (and each stop) starts a new generation; ticks and answers of older ones are
    // dropped.
    quint64 m_otpGeneration = 0;
    // The generation whose refresh is in flight, 0 when none: one request at a time.
    quint64 m_otpInFlight = 0;
    bool m_reveal = false;
    BusyState m_deleting{this, [this] { emit busyChanged(); }};
    BusyState m_removingPasskey{this, [this] { emit busyChanged(); }};
    bool m_changed = false;
    QString m_error;
};

}  // namespace tessarn::app
