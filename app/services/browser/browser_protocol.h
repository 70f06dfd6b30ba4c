// The KeePassXC-Browser protocol, as its extension speaks it to a native messaging host: key
// exchange, association with the open vault, logins for a site, one-time codes, saving a login
// (in a group the browser chose or had made), password generation, locking, Auto-Type into the
// window that had the focus (confirmed by the user in the window), and passkeys
// (registration and sign-in on a page, confirmed by the user in the window). One BrowserClient per
// connection of tessarn-browser-host; its messages are answered side by side (on the UI thread), so
// a question waiting for the user holds up no other.
//
// Every message but the key exchange is a NaCl box from the browser's session key to ours, with a
// fresh nonce: it is opened (authenticated) before any of it is read, a nonce seen before on this
// connection is refused, and replies go out sealed with the nonce plus one. Until the browser
// proves an association (associate or test-associate, or the keys it sends with get-logins), only
// the key exchange, the vault's hash and the association itself are answered.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bridge/records.h"

namespace tessarn::app::browser {

// The protocol version we answer with: the extension turns features on by the KeePassXC version
// it is told (one-time codes from 2.6.1, passkeys from 2.7.7).
inline constexpr const char* kProtocolVersion = "2.7.10";

// The extension's error codes (its kpErrors table).
enum class BrowserError {
    unknown = 0,
    databaseNotOpened = 1,
    clientPublicKeyNotReceived = 3,
    cannotDecryptMessage = 4,
    actionCancelledOrDenied = 6,
    associationFailed = 8,
    keyChangeFailed = 9,
    incorrectAction = 12,
    emptyMessageReceived = 13,
    noUrlProvided = 14,
    noLoginsFound = 15,
    noGroupsFound = 16,
    noValidUuidProvided = 18,
};

// The extension's passkey error codes, answered inside a sealed reply ({"response":
// {"errorCode": n}}) as numbers: the extension compares them strictly.
enum class PasskeyError {
    noLoginsFound = 15,
    credentialIsExcluded = 21,
    requestCanceled = 22,
    emptyPublicKey = 24,
    invalidUrlProvided = 25,
    originNotAllowed = 26,
    domainIsNotValid = 27,
    domainRpIdMismatch = 28,
    noSupportedAlgorithms = 29,
    unknownError = 31,
    invalidChallenge = 32,
    invalidUserId = 33,
};

// What the user is asked before a page makes or uses a passkey: the browser, the relying party,
// and the accounts (one when registering; the passkeys to choose from when signing in).
struct PasskeyQuestion {
    bool registering = false;
    QString browserName;
    QString relyingParty;
    QStringList accounts;
};

// What the user is asked before a login is typed into another window (Auto-Type): the browser,
// the site, the window that will receive the keys and the logins to choose from.
struct AutoTypeQuestion {
    QString browserName;
    QString site;
    QString window;
    QStringList logins;
};

// The window that had the keyboard focus when a browser asked for Auto-Type.
struct AutoTypeTarget {
    quint64 window = 0;  // 0: none
    bool own = false;    // one of Tessarn's own windows
    QString title;
};

// What the user answers when a browser asks for the logins of a site.
enum class Access { allowOnce, allowAlways, deny };

// What the protocol needs of the application. Every member is set; futures complete on the UI
// thread.
struct BrowserBackend {
    // The open vault's hash and associated browsers; none while it is locked.
    std::function<QFuture<std::optional<BrowserVault>>()> vault;
    // Stores a browser's identification key under its name in the vault and saves the vault.
    std::function<QFuture<void>(const QString& name, const QString& key)> addKey;
    // Live logins for the address, best match first (the core's URL matching).
    std::function<QFuture<QList<EntrySummary>>(const QString& url)> match;
    std::function<QFuture<EntryDetail>(const QString& id)> entry;
    std::function<QFuture<OtpStatus>(const QString& id)> otp;
    // Adds (empty id) or changes an entry through the editor's save path; the entry's id. A new
    // entry goes into `group` (a core group id) when one is named.
    std::function<QFuture<QString>(const QString& id, const EntryInput& input,
                                   const QString& group)>
        saveEntry;
    // The vault's groups without the Recycle Bin, depth first (the root first, at depth 0).
    std::function<QFuture<QList<VaultGroup>>()> groups;
    // The group at a path of names under the root, made where missing, saved like an edit.
    std::function<QFuture<VaultGroup>(const QStringList& path)> createGroup;
    std::function<QString()> generatePassword;
    std::function<void()> lock;
    // Brings the unlock screen forward.
    std::function<void()> showUnlock;
    // "Allow this browser to use Tessarn?": the name the user gave it, or none for Deny.
    // `taken`: the names already in use.
    std::function<QFuture<std::optional<QString>>(const QStringList& taken)> askAssociate;
    // Whether the browser `name` may have the logins of `host` (titles of what would be given).
    std::function<QFuture<Access>(const QString& name, const QString& host,
                                  const QStringList& titles)>
        askAccess;
    // The sites a browser was allowed always, and remembering one more.
    std::function<bool(const QString& name, const QString& host)> allowedAlways;
    std::function<void(const QString& name, const QString& host)> allowAlways;
    // Passkeys: what the page at `origin` may use for the relying party `rpId` ("" for the
    // origin's host), then a new one registered through the save path, or an assertion.
    std::function<QFuture<PasskeySite>(const QString& origin, const QString& rpId)> passkeySite;
    std::function<QFuture<PasskeyCreated>(const QString& origin, const QString& rpId,
                                          const QString& userName, const QByteArray& userHandle,
                                          const QString& title)>
        registerPasskey;
    std::function<QFuture<PasskeyAssertion>(const QString& origin, const QString& rpId,
                                            const QByteArray& credentialId,
                                            const QByteArray& clientDataHash)>
        assertPasskey;
    // The user's answer: the index of the account confirmed, or -1 for Cancel.
    std::function<QFuture<int>(const PasskeyQuestion& question)> askPasskey;
    // Auto-Type: why it cannot be done in this session (none when it can), the window with the
    // focus now, the user's choice of login (-1 for Cancel), and the typing itself (false when
    // the window could not be given the focus; nothing typed then).
    std::function<std::optional<QString>()> autoTypeUnavailable;
    std::function<AutoTypeTarget()> autoTypeTarget;
    std::function<QFuture<int>(const AutoTypeQuestion& question)> askAutoType;
    std::function<QFuture<bool>(const AutoTypeTarget& target, const QString& text)> autoType;
};

class BrowserClient {
public:
    explicit BrowserClient(std::shared_ptr<const BrowserBackend> backend);
    ~BrowserClient();

    // The reply to one message from the browser (never empty).
    static QCoro::Task<QJsonObject> handle(std::shared_ptr<BrowserClient> self,
                                           QJsonObject request);

    // The replies the browser is sent unasked when the vault locks or unlocks.
    static QJsonObject lockedSignal();
    static QJsonObject unlockedSignal();

    // Hex UUID as the protocol writes it (32 digits) and back to the core's hyphenated form.
    static QString protocolUuid(const QString& id);
    static std::optional<QString> coreUuid(const QString& uuid);

    struct Session;

private:
    std::shared_ptr<const BrowserBackend> m_backend;
    // Per clientID: the browser's session key, ours, the nonces seen and what it proved.
    // Shared with the messages still being answered under a session a key exchange replaced.
    std::map<QString, std::shared_ptr<Session>> m_sessions;
};

}  // namespace tessarn::app::browser
