// The window's side of browser integration: the two questions a browser makes the user answer
// ("Allow this browser to use Tessarn?" and the logins of a site), a page that makes or uses a
// passkey, a login to type into another window (Auto-Type), the lock a browser asks for and
// the unlock screen it brings forward. One instance in the root (TessarnApp.qml); the questions
// wait in order, one dialog at a time, and a lock answers every one still open with Deny.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>

#include "services/browser/browser_integration.h"
#include "services/browser/browser_protocol.h"

namespace tessarn::app {

class BrowserPrompts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "associate": the name dialog is up; "access": the site dialog; "passkey": the passkey
    // dialog; "" when none.
    Q_PROPERTY(QString question READ question NOTIFY changed)
    Q_PROPERTY(QString suggestedName READ suggestedName NOTIFY changed)
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(QString browserName READ browserName NOTIFY changed)
    Q_PROPERTY(QString host READ host NOTIFY changed)
    Q_PROPERTY(QStringList titles READ titles NOTIFY changed)
    // "Chromium asks for 2 logins: A, B." for the site dialog.
    Q_PROPERTY(QString accessMessage READ accessMessage NOTIFY changed)
    // The passkey dialog: saving a new one (true) or signing in with one, its title and message,
    // and the accounts to choose from when signing in.
    Q_PROPERTY(bool passkeyRegistering READ passkeyRegistering NOTIFY changed)
    Q_PROPERTY(QString passkeyTitle READ passkeyTitle NOTIFY changed)
    Q_PROPERTY(QString passkeyMessage READ passkeyMessage NOTIFY changed)
    Q_PROPERTY(QStringList passkeyAccounts READ passkeyAccounts NOTIFY changed)
    // The Auto-Type dialog: its title and message, and the logins to choose from.
    Q_PROPERTY(QString autoTypeTitle READ autoTypeTitle NOTIFY changed)
    Q_PROPERTY(QString autoTypeMessage READ autoTypeMessage NOTIFY changed)
    Q_PROPERTY(QStringList autoTypeLogins READ autoTypeLogins NOTIFY changed)
public:
    enum AccessAnswer { AllowOnce = 0, AllowAlways = 1, Deny = 2 };
    Q_ENUM(AccessAnswer)

    // Takes the questions of `integration` (the application's when none is given).
    explicit BrowserPrompts(QObject* parent = nullptr);
    ~BrowserPrompts() override;
    void attach(browser::BrowserIntegration* integration);

    QString question() const;
    QString suggestedName() const { return m_suggested; }
    QString nameError() const { return m_nameError; }
    QString browserName() const;
    QString host() const;
    QStringList titles() const;
    QString accessMessage() const;
    bool passkeyRegistering() const;
    QString passkeyTitle() const;
    QString passkeyMessage() const;
    QStringList passkeyAccounts() const;
    QString autoTypeTitle() const;
    QString autoTypeMessage() const;
    QStringList autoTypeLogins() const;

    // The name dialog: Allow with a name (refused, with nameError, when empty or taken), Deny.
    Q_INVOKABLE void allow(const QString& name);
    Q_INVOKABLE void deny();
    // The site dialog.
    Q_INVOKABLE void answerAccess(int answer);
    // The passkey dialog: the account confirmed (0 when saving), or Cancel.
    Q_INVOKABLE void confirmPasskey(int account);
    Q_INVOKABLE void cancelPasskey();
    // The Auto-Type dialog: the login confirmed, or Cancel.
    Q_INVOKABLE void confirmAutoType(int login);
    Q_INVOKABLE void cancelAutoType();

    // The root tells the connected browsers.
    Q_INVOKABLE void vaultLocked();
    Q_INVOKABLE void vaultUnlocked();

    // The questions as the integration asks them (public for tests).
    QFuture<std::optional<QString>> askAssociate(const QStringList& taken);
    QFuture<browser::Access> askAccess(const QString& name, const QString& host,
                                       const QStringList& titles);
    QFuture<int> askPasskey(const browser::PasskeyQuestion& question);
    QFuture<int> askAutoType(const browser::AutoTypeQuestion& question);

signals:
    void changed();
    // A browser asked to lock the vault; the root locks it as the lock button does.
    void lockRequested();
    // A browser needs the vault open: the root brings the window forward.
    void unlockRequested();
    // A page waits for the user's answer about a passkey: the root brings the window forward.
    void attentionRequested();
    // Auto-Type cannot be done in this session: the root tells the user why.
    void autoTypeRefused(const QString& message);

private:
    struct Associate {
        QStringList taken;
        std::shared_ptr<QPromise<std::optional<QString>>> promise;
    };
    struct AccessQuestion {
        QString name, host;
        QStringList titles;
        std::shared_ptr<QPromise<browser::Access>> promise;
    };
    void finishAssociate(std::optional<QString> name);
    void finishAccess(browser::Access access);
    void finishPasskey(int account);
    // The passkey question shown, if it is the one up.
    const browser::PasskeyQuestion* shownPasskey() const;
    void denyAll();

    QPointer<browser::BrowserIntegration> m_integration;
    std::deque<Associate> m_associate;
    std::deque<AccessQuestion> m_access;
    struct PasskeyConfirmation {
        browser::PasskeyQuestion question;
        std::shared_ptr<QPromise<int>> promise;
    };
    std::deque<PasskeyConfirmation> m_passkey;
    struct AutoTypeConfirmation {
        browser::AutoTypeQuestion question;
        std::shared_ptr<QPromise<int>> promise;
    };
    std::deque<AutoTypeConfirmation> m_autoType;
    const browser::AutoTypeQuestion* shownAutoType() const;
    void finishAutoType(int login);
    QString m_suggested;
    QString m_nameError;
};

}  // namespace tessarn::app
