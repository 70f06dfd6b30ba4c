/*
 * Implements the KeePassXC-Browser message protocol for each connection: handle reads a JSON
 * request and either performs the key exchange or opens the sealed message under the client's
 * session. It then hands the action to a handler coroutine and seals that handler's fields back
 * with the request nonce plus one. Sessions are keyed by clientID in the client object; each holds
 * the browser's key, our key pair, every nonce seen, the association it proved and the answers
 * given on this connection. Handlers reach the vault and the user only through BrowserBackend
 * callbacks, awaiting their futures, so a reply may wait on a prompt while other messages are
 * answered. Error replies go out unsealed with errorCode set.
 */
#include "browser_protocol.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <variant>

#include <qcoro/qcorofuture.h>

#include "browser_crypto.h"
#include "l10n/app_localizations.h"

namespace tessarn::app::browser {

namespace {

const QString kAction = QStringLiteral("action");
const QString kNonce = QStringLiteral("nonce");
const QString kSuccess = QStringLiteral("success");
const QString kVersion = QStringLiteral("version");
const QString kTrue = QStringLiteral("true");

// Nonces remembered per session before it has to exchange keys again.
constexpr int kMaxNonces = 1 << 16;

// BrowserError::unknown, and any value not listed, falls through to "Unknown error".
QString errorText(BrowserError code) {
    switch (code) {
        case BrowserError::databaseNotOpened: return QStringLiteral("Database not opened");
        case BrowserError::clientPublicKeyNotReceived:
            return QStringLiteral("Client public key not received");
        case BrowserError::cannotDecryptMessage: return QStringLiteral("Cannot decrypt message");
        case BrowserError::actionCancelledOrDenied:
            return QStringLiteral("Action cancelled or denied");
        case BrowserError::associationFailed: return QStringLiteral("Association failed");
        case BrowserError::keyChangeFailed:
            return QStringLiteral("Key exchange was not successful");
        case BrowserError::incorrectAction: return QStringLiteral("Incorrect action");
        case BrowserError::emptyMessageReceived: return QStringLiteral("Empty message received");
        case BrowserError::noUrlProvided: return QStringLiteral("No URL provided");
        case BrowserError::noLoginsFound: return QStringLiteral("No logins found");
        case BrowserError::noGroupsFound: return QStringLiteral("No groups found");
        case BrowserError::noValidUuidProvided: return QStringLiteral("No valid UUID provided");
        case BrowserError::unknown: break;
    }
    return QStringLiteral("Unknown error");
}

QJsonObject errorReply(const QString& action, BrowserError code,
                       const QString& detail = QString()) {
    // errorCode goes out as the decimal text of the enum's value, and a detail, when given,
    // replaces the standard text.
    return QJsonObject{{kAction, action},
                       {QStringLiteral("errorCode"), QString::number(static_cast<int>(code))},
                       {QStringLiteral("error"), detail.isEmpty() ? errorText(code) : detail}};
}

// The host part of a page address, lower-cased; empty when there is none.
QString hostOf(const QString& url) {
    return QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded).toLower();
}

// What a new login remembers of the page: no query or fragment (they may carry tokens).
QString storedUrl(const QString& url) {
    QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return url;
    return parsed.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString();
}

}  // namespace

struct BrowserClient::Session {
    QByteArray clientKey;  // the browser's key for this session
    KeyPair ours;
    // Used to refuse replays; the set's size also decides when the session must exchange keys
    // again.
    QSet<QByteArray> nonces;  // every nonce received or sent under this pair of keys
    // The association this session proved: its name and identification key.
    std::optional<QString> association;
    QString associationKey;
    QSet<QString> allowedHosts;  // "Allow" answered on this connection
    QSet<QString> deniedHosts;
    // get-totp and set-login with a uuid are accepted only for ids in this set, so a browser
    // reaches only entries it was shown or saved itself.
    QSet<QString> givenEntries;  // core ids of the entries handed out (or saved) here
};

BrowserClient::BrowserClient(std::shared_ptr<const BrowserBackend> backend)
    : m_backend(std::move(backend)) {}

BrowserClient::~BrowserClient() = default;

QJsonObject BrowserClient::lockedSignal() {
    return QJsonObject{{kAction, QStringLiteral("database-locked")}};
}

QJsonObject BrowserClient::unlockedSignal() {
    return QJsonObject{{kAction, QStringLiteral("database-unlocked")}};
}

QString BrowserClient::protocolUuid(const QString& id) {
    // Turns a hyphenated core id into the protocol's form: hyphens removed, lower-cased, e.g.
    // "AB12-..." becomes "ab12...".
    QString out = id;
    out.remove(QLatin1Char('-'));
    return out.toLower();
}

// The inverse of protocolUuid: accepts the id with or without hyphens and in any case, requires 32
// hex digits, and rebuilds the lower-case 8-4-4-4-12 form that core ids use.
std::optional<QString> BrowserClient::coreUuid(const QString& uuid) {
    QString hex = uuid;
    hex.remove(QLatin1Char('-'));
    if (hex.size() != 32) return std::nullopt;
    for (const QChar c : hex) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return std::nullopt;
    }
    hex = hex.toLower();
    return hex.left(8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20);
}

namespace {

// The vault's state as one handler sees it.
struct Context {
    const BrowserBackend& backend;
    BrowserClient::Session& session;
    QString action;
    QJsonObject message;  // the opened, authenticated message
    // Set when the request's triggerUnlock is the string "true"; a locked vault then also brings
    // the unlock screen forward.
    bool triggerUnlock = false;
};

bool holdsKey(const BrowserVault& vault, const QString& name, const QString& key) {
    // An empty name or key never matches, even if the vault held such a key.
    if (name.isEmpty() || key.isEmpty()) return false;
    for (const BrowserKey& k : vault.keys) {
        if (k.name == name && k.key == key) return true;
    }
    return false;
}

}  // namespace

// Handlers: each answers the opened message with the reply's fields (sealed by the caller), or
// with an error reply (sent as it is, "errorCode" set).
namespace {

// A handler's answer: fields to seal, or an error reply sent as it is.
struct Reply {
    Reply() = default;
    Reply(std::initializer_list<QPair<QString, QJsonValue>> list) : fields(list) {}
    QJsonObject fields;
    // A refused reply goes out as its fields stand, unsealed; any other is sealed by handle.
    bool refused = false;
};

// Builds an error reply from errorReply's arguments (action, code and an optional detail) and
// marks it refused.
template <class... Args>
Reply refuse(Args&&... args) {
    Reply reply;
    reply.fields = errorReply(std::forward<Args>(args)...);
    reply.refused = true;
    return reply;
}

QCoro::Task<std::optional<BrowserVault>> openVault(Context& c) {
    const auto f = c.backend.vault();
    std::optional<BrowserVault> vault = co_await f;
    // The unlock screen is shown only when the vault is locked and the browser asked for it; the
    // reply is still "Database not opened".
    if (!vault && c.triggerUnlock) c.backend.showUnlock();
    co_return vault;
}

QCoro::Task<Reply> databaseHash(Context& c) {
    const std::optional<BrowserVault> vault = co_await openVault(c);
    if (!vault) co_return refuse(c.action, BrowserError::databaseNotOpened);
    co_return Reply{{kAction, QStringLiteral("hash")},
                    {QStringLiteral("hash"), vault->hash},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

QCoro::Task<Reply> associate(Context& c) {
    const auto key = decodeBase64(c.message.value(QStringLiteral("key")).toString(), kKeySize);
    const QString idKey = c.message.value(QStringLiteral("idKey")).toString();
    // The browser names the key of this very session, and an identification key of its own.
    if (!key || *key != c.session.clientKey || !decodeBase64(idKey, kKeySize)) {
        co_return refuse(c.action, BrowserError::associationFailed);
    }
    const std::optional<BrowserVault> vault = co_await openVault(c);
    if (!vault) co_return refuse(c.action, BrowserError::databaseNotOpened);
    QStringList taken;
    for (const BrowserKey& k : vault->keys) taken << k.name;
    // The names already used in the vault are passed so the window can keep the new name from
    // clashing with them.
    const auto asked = c.backend.askAssociate(taken);
    const std::optional<QString> name = co_await asked;
    if (!name || name->isEmpty()) {
        co_return refuse(c.action, BrowserError::actionCancelledOrDenied);
    }
    const auto stored = c.backend.addKey(*name, idKey);
    co_await stored;
    // The session records the association only after addKey's future has finished, so later
    // actions on this connection need not resend the keys.
    c.session.association = *name;
    c.session.associationKey = idKey;
    co_return Reply{{QStringLiteral("hash"), vault->hash},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue},
                    {QStringLiteral("id"), *name}};
}

QCoro::Task<Reply> testAssociate(Context& c) {
    const QString id = c.message.value(QStringLiteral("id")).toString();
    const QString key = c.message.value(QStringLiteral("key")).toString();
    const std::optional<BrowserVault> vault = co_await openVault(c);
    if (!vault) co_return refuse(c.action, BrowserError::databaseNotOpened);
    // Both the name and the key must match an entry in the vault as it is now.
    if (!holdsKey(*vault, id, key)) {
        co_return refuse(c.action, BrowserError::associationFailed);
    }
    c.session.association = id;
    c.session.associationKey = key;
    co_return Reply{{kVersion, QString::fromLatin1(kProtocolVersion)},
                    {QStringLiteral("hash"), vault->hash},
                    {QStringLiteral("id"), id},
                    {kSuccess, kTrue}};
}

QCoro::Task<Reply> logins(Context& c, const BrowserVault& vault) {
    const QString url = c.message.value(QStringLiteral("url")).toString();
    const QString host = hostOf(url);
    // An address with no host, such as one without a scheme, is answered as if no address were
    // given.
    if (url.isEmpty() || host.isEmpty()) {
        co_return refuse(c.action, BrowserError::noUrlProvided);
    }
    const auto matched = c.backend.match(url);
    const QList<EntrySummary> found = co_await matched;
    // A host denied earlier on this connection is not asked about again, and receives the same
    // reply as a site with no logins.
    if (found.isEmpty() || c.session.deniedHosts.contains(host)) {
        co_return refuse(c.action, BrowserError::noLoginsFound);
    }
    // proveAssociation set the association before dispatch called this handler, so the optional
    // always holds a value here.
    const QString name = *c.session.association;
    // The user is asked only if this connection has not allowed the host and the browser is not
    // always allowed on it.
    if (!c.session.allowedHosts.contains(host) && !c.backend.allowedAlways(name, host)) {
        QStringList titles;
        for (const EntrySummary& e : found) titles << e.title;
        const auto asked = c.backend.askAccess(name, host, titles);
        const Access access = co_await asked;
        if (access == Access::deny) {
            c.session.deniedHosts.insert(host);
            co_return refuse(c.action, BrowserError::noLoginsFound);
        }
        // allowAlways is stored in the integration's settings; any answer other than deny also
        // allows the host for the rest of this connection.
        if (access == Access::allowAlways) c.backend.allowAlways(name, host);
        c.session.allowedHosts.insert(host);
    }
    QJsonArray entries;
    // Each matched entry is read and, when it has a code, its OTP fetched, one after another; a
    // failure in any of them fails the whole reply.
    for (const EntrySummary& summary : found) {
        const auto read = c.backend.entry(summary.id);
        const EntryDetail e = co_await read;
        QJsonObject out{{QStringLiteral("login"), e.username},
                        {QStringLiteral("name"), e.title},
                        {QStringLiteral("password"), e.password},
                        {QStringLiteral("uuid"), BrowserClient::protocolUuid(e.id)},
                        {QStringLiteral("group"), QString()},
                        {QStringLiteral("stringFields"), QJsonArray()}};
        if (e.hasOtp) {
            const auto code = c.backend.otp(e.id);
            const OtpStatus status = co_await code;
            out.insert(QStringLiteral("totp"), status.code);
        }
        c.session.givenEntries.insert(e.id);
        entries.append(out);
    }
    // count is sent as text, e.g. "2" for two entries.
    co_return Reply{{QStringLiteral("count"), QString::number(entries.size())},
                    {QStringLiteral("entries"), entries},
                    {QStringLiteral("hash"), vault.hash},
                    {QStringLiteral("id"), name},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

// An entry id the browser sends back: one of those handed out on this connection.
std::optional<QString> givenEntry(const Context& c) {
    // A malformed uuid, or one not handed out on this connection, gives none.
    const auto id = BrowserClient::coreUuid(c.message.value(QStringLiteral("uuid")).toString());
    if (!id || !c.session.givenEntries.contains(*id)) return std::nullopt;
    return id;
}

QCoro::Task<Reply> totp(Context& c) {
    const auto id = givenEntry(c);
    if (!id) co_return refuse(c.action, BrowserError::noValidUuidProvided);
    const auto code = c.backend.otp(*id);
    const OtpStatus status = co_await code;
    co_return Reply{{QStringLiteral("totp"), status.code},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

QCoro::Task<Reply> setLogin(Context& c, const BrowserVault& vault) {
    const QString url = c.message.value(QStringLiteral("url")).toString();
    const QString host = hostOf(url);
    if (url.isEmpty() || host.isEmpty()) {
        co_return refuse(c.action, BrowserError::noUrlProvided);
    }
    const QString login = c.message.value(QStringLiteral("login")).toString();
    const QString password = c.message.value(QStringLiteral("password")).toString();
    QString id;
    EntryInput input;
    // A uuid that is present but empty is treated like a missing one, so the request makes a new
    // login.
    if (c.message.contains(QStringLiteral("uuid")) &&
        !c.message.value(QStringLiteral("uuid")).toString().isEmpty()) {
        const auto given = givenEntry(c);
        if (!given) co_return refuse(c.action, BrowserError::noValidUuidProvided);
        id = *given;
        const auto read = c.backend.entry(id);
        const EntryDetail e = co_await read;
        // Only the credentials change; every other part and the code stay.
        input = entryInputOf(e);
        input.username = login;
        input.password = password;
    } else {
        // Parts the browser does not give stay at their defaults.
        input.title = host;
        input.username = login;
        input.password = password;
        input.url = storedUrl(url);
    }
    // A new login goes into the group the browser chose, when it is still a live group; else
    // where logins go by default.
    QString group;
    // Only a new login takes a group; an updated one stays where it is.
    if (id.isEmpty()) {
        const auto chosen =
            BrowserClient::coreUuid(c.message.value(QStringLiteral("groupUuid")).toString());
        if (chosen) {
            const auto listing = c.backend.groups();
            const QList<VaultGroup> groups = co_await listing;
            // A group id that is not among the current groups is ignored, and the login goes where
            // logins go by default.
            if (std::any_of(groups.begin(), groups.end(),
                            [&chosen](const VaultGroup& g) { return g.id == *chosen; }))
                group = *chosen;
        }
    }
    const auto saved = c.backend.saveEntry(id, input, group);
    const QString savedId = co_await saved;
    // The saved id is added to the handed-out ids, so the browser can update the login it has just
    // saved.
    c.session.givenEntries.insert(savedId);
    // count and entries are sent as null and error as an empty string.
    co_return Reply{{QStringLiteral("count"), QJsonValue::Null},
                    {QStringLiteral("entries"), QJsonValue::Null},
                    {QStringLiteral("error"), QString()},
                    {QStringLiteral("hash"), vault.hash},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

// ---- Groups ----

// The tree as KeePassXC sends it: {"groups": {"groups": [root]}}, each group with its name, uuid
// and children (the extension reads response.groups.groups).
QCoro::Task<Reply> databaseGroups(Context& c) {
    const auto listing = c.backend.groups();
    const QList<VaultGroup> groups = co_await listing;
    if (groups.isEmpty()) co_return refuse(c.action, BrowserError::noGroupsFound);
    // Built from the leaves up: a group is finished when the next one is no deeper.
    std::vector<QJsonObject> open;
    std::vector<QJsonArray> children;
    const auto close = [&] {
        // open and children are parallel stacks: children.back() collects the finished children of
        // open.back().
        QJsonObject done = open.back();
        done.insert(QStringLiteral("children"), children.back());
        open.pop_back();
        children.pop_back();
        return done;
    };
    QJsonArray roots;
    for (const VaultGroup& g : groups) {
        const std::size_t depth = g.depth;
        while (open.size() > depth) {
            // A closed group goes into its parent's children, or into roots when no parent is left
            // open.
            const QJsonObject done = close();
            (open.empty() ? roots : children.back()).append(done);
        }
        open.push_back(QJsonObject{{QStringLiteral("name"), g.name},
                                   {QStringLiteral("uuid"), BrowserClient::protocolUuid(g.id)}});
        children.emplace_back();
    }
    // Closes whatever is still open, from the deepest group up to the root.
    while (!open.empty()) {
        const QJsonObject done = close();
        (open.empty() ? roots : children.back()).append(done);
    }
    co_return Reply{{QStringLiteral("defaultGroup"), QString()},
                    {QStringLiteral("defaultGroupAlwaysAllow"), false},
                    {QStringLiteral("groups"), QJsonObject{{QStringLiteral("groups"), roots}}},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

// A path of groups under the root ("a/b/c"), made where missing: asked only by an associated
// browser when the user files a login, and adding nothing but empty groups, so it asks nothing
// more (as KeePassXC does).
QCoro::Task<Reply> createGroup(Context& c) {
    // Empty segments are dropped: "a//b/" becomes a and b, and a name that is only slashes leaves
    // nothing and is refused.
    const QStringList path = c.message.value(QStringLiteral("groupName"))
                                 .toString()
                                 .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (path.isEmpty()) co_return refuse(c.action, BrowserError::noGroupsFound);
    const auto making = c.backend.createGroup(path);
    // The reply names the group the backend returns for the whole path, with its id in the
    // protocol's form.
    const VaultGroup group = co_await making;
    co_return Reply{{QStringLiteral("name"), group.name},
                    {QStringLiteral("uuid"), BrowserClient::protocolUuid(group.id)},
                    {kVersion, QString::fromLatin1(kProtocolVersion)},
                    {kSuccess, kTrue}};
}

// ---- Auto-Type ----

// Types a login of the site into the window that had the focus when the browser asked (the page's
// window), once the user confirmed it in Tessarn's window: the username, Tab, the password, and
// nothing else. Never into one of Tessarn's windows.
QCoro::Task<Reply> autoType(Context& c) {
    // When Auto-Type cannot be done here, the reason goes to the browser as the error text.
    if (const auto reason = c.backend.autoTypeUnavailable())
        co_return refuse(c.action, BrowserError::incorrectAction, *reason);
    // The focus now, before the question takes it to Tessarn's window.
    const AutoTypeTarget target = c.backend.autoTypeTarget();
    // A window id of 0 means no window has the focus; a focused window of the application itself
    // is refused as well.
    if (target.window == 0 || target.own) {
        co_return refuse(c.action, BrowserError::actionCancelledOrDenied,
                         pick(QStringLiteral("Auto-Type types into the window that has the focus; "
                                             "there is none besides Tessarn's."),
                              QStringLiteral("Autoescritura escribe en la ventana que tiene el "
                                             "foco; no hay ninguna aparte de la de Tessarn.")));
    }
    const QString search = c.message.value(QStringLiteral("search")).toString().trimmed();
    if (search.isEmpty() ||
        hostOf(QStringLiteral("https://") + search + QLatin1Char('/')).isEmpty())
        co_return refuse(c.action, BrowserError::noUrlProvided);
    const QString site = hostOf(QStringLiteral("https://") + search + QLatin1Char('/'));
    // Matching uses only the bare host, so a path in the search does not narrow the logins.
    const auto matched = c.backend.match(QStringLiteral("https://") + site + QLatin1Char('/'));
    const QList<EntrySummary> found = co_await matched;
    if (found.isEmpty()) co_return refuse(c.action, BrowserError::noLoginsFound);

    QStringList logins;
    for (const EntrySummary& e : found) {
        // Each login is shown as "title — username", or just the title when it has no username.
        logins << (e.username.isEmpty() ? e.title
                                        : e.title + QStringLiteral(" \u2014 ") + e.username);
    }
    const auto asked = c.backend.askAutoType(
        AutoTypeQuestion{.browserName = c.session.association.value_or(QString()),
                         .site = site,
                         .window = target.title,
                         .logins = logins});
    const int chosen = co_await asked;
    // Any index outside the list, -1 included, is a cancel.
    if (chosen < 0 || chosen >= found.size())
        co_return refuse(c.action, BrowserError::actionCancelledOrDenied);

    const auto read = c.backend.entry(found[chosen].id);
    const EntryDetail e = co_await read;
    // Exactly the username, a Tab and the password are typed, into the target captured before the
    // question.
    const auto typing = c.backend.autoType(target, e.username + QLatin1Char('\t') + e.password);
    // autoType answers false when the window could not be typed into.
    if (!co_await typing) {
        co_return refuse(
            c.action, BrowserError::actionCancelledOrDenied,
            pick(QStringLiteral("The window to type into is gone, changed or did not "
                                "take the focus; nothing was typed."),
                 QStringLiteral("La ventana en la que escribir ya no está, cambió o no "
                                "tomó el foco; no se escribió nada.")));
    }
    co_return Reply{{kVersion, QString::fromLatin1(kProtocolVersion)}, {kSuccess, kTrue}};
}

// ---- Passkeys ----

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// URL-safe Base64 without padding, the form WebAuthn uses for every binary field.
QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(kBase64Url));
}

// URL-safe Base64 as the extension writes it (no padding; padding tolerated); none otherwise.
std::optional<QByteArray> fromBase64Url(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        value.toString().toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

Reply passkeyReply(QJsonObject response) {
    return Reply{{QStringLiteral("response"), response},
                 {kVersion, QString::fromLatin1(kProtocolVersion)},
                 {kSuccess, kTrue}};
}

Reply passkeyError(PasskeyError code) {
    // A passkey error is not refused: it goes out sealed and marked successful, with the code
    // inside response.errorCode.
    return passkeyReply(QJsonObject{{QStringLiteral("errorCode"), static_cast<int>(code)}});
}

// The client data as browsers serialise it (WebAuthn's member order); the challenge written again
// from its bytes, so it is exactly the relying party's.
QByteArray clientDataJson(const char* type, const QByteArray& challenge, const QString& origin) {
    QByteArray origin_json = QJsonDocument(QJsonArray{origin}).toJson(QJsonDocument::Compact);
    origin_json = origin_json.mid(1, origin_json.size() - 2);
    // Built by hand instead of through QJsonObject, which would reorder the members
    // alphabetically; the order type, challenge, origin, crossOrigin is kept.
    return QByteArray("{\"type\":\"") + type + "\",\"challenge\":\"" +
           challenge.toBase64(kBase64Url) + "\",\"origin\":" + origin_json +
           ",\"crossOrigin\":false}";
}

std::optional<PasskeyError> siteRefused(const PasskeySite& site) {
    // Status 0 lets the request go on; 1 and 2 have their own errors, and any other value reads as
    // a relying-party mismatch.
    switch (site.status) {
        case 0: return std::nullopt;
        case 1: return PasskeyError::originNotAllowed;
        case 2: return PasskeyError::domainIsNotValid;
        default: return PasskeyError::domainRpIdMismatch;
    }
}

// What every passkey request carries: the options, the page's origin and a challenge of at
// least 16 bytes.
struct PasskeyRequest {
    QJsonObject options;
    QString origin;
    QByteArray challenge;
};

std::variant<PasskeyRequest, PasskeyError> passkeyRequest(const Context& c) {
    PasskeyRequest r;
    r.options = c.message.value(QStringLiteral("publicKey")).toObject();
    r.origin = c.message.value(QStringLiteral("origin")).toString();
    if (r.options.isEmpty()) return PasskeyError::emptyPublicKey;
    if (r.origin.isEmpty()) return PasskeyError::invalidUrlProvided;
    const auto challenge = fromBase64Url(r.options.value(QStringLiteral("challenge")));
    // A challenge that is missing, not URL-safe Base64, or shorter than 16 bytes is refused.
    if (!challenge || challenge->size() < 16) return PasskeyError::invalidChallenge;
    r.challenge = *challenge;
    return r;
}

QString accountName(const PasskeyCredential& credential) {
    return credential.userName.isEmpty() ? credential.title : credential.userName;
}

QCoro::Task<Reply> passkeysRegister(Context& c) {
    auto parsed = passkeyRequest(c);
    if (auto* error = std::get_if<PasskeyError>(&parsed)) co_return passkeyError(*error);
    const PasskeyRequest& r = std::get<PasskeyRequest>(parsed);
    const QJsonObject user = r.options.value(QStringLiteral("user")).toObject();
    const auto userHandle = fromBase64Url(user.value(QStringLiteral("id")));
    // The user handle must decode to between 1 and 64 bytes.
    if (!userHandle || userHandle->isEmpty() || userHandle->size() > 64)
        co_return passkeyError(PasskeyError::invalidUserId);
    const QString userName = user.value(QStringLiteral("name")).toString();
    // ES256 is all the authenticator makes; no list means the default, which includes it.
    const QJsonArray params = r.options.value(QStringLiteral("pubKeyCredParams")).toArray();
    const bool es256 =
        params.isEmpty() || std::any_of(params.begin(), params.end(), [](const QJsonValue& p) {
            const QJsonObject o = p.toObject();
            return o.value(QStringLiteral("type")).toString() == QLatin1String("public-key") &&
                   o.value(QStringLiteral("alg")).toInt() == -7;
        });
    if (!es256) co_return passkeyError(PasskeyError::noSupportedAlgorithms);

    const QJsonObject rp = r.options.value(QStringLiteral("rp")).toObject();
    const auto siteFuture =
        c.backend.passkeySite(r.origin, rp.value(QStringLiteral("id")).toString());
    const PasskeySite site = co_await siteFuture;
    if (const auto refused = siteRefused(site)) co_return passkeyError(*refused);
    // A passkey the site already knows for this account is not made twice.
    for (const QJsonValue& excluded :
         r.options.value(QStringLiteral("excludeCredentials")).toArray()) {
        // Excluded ids that do not decode are skipped instead of failing the request.
        const auto id = fromBase64Url(excluded.toObject().value(QStringLiteral("id")));
        if (!id) continue;
        for (const PasskeyCredential& known : site.credentials) {
            if (known.credentialId == *id)
                co_return passkeyError(PasskeyError::credentialIsExcluded);
        }
    }

    const auto asked = c.backend.askPasskey(PasskeyQuestion{
        .registering = true,
        .browserName = c.session.association.value_or(QString()),
        .relyingParty = site.rpId,
        .accounts = {userName.isEmpty() ? user.value(QStringLiteral("displayName")).toString()
                                        : userName}});
    // Only the sign matters here: one account is offered, and a negative answer cancels.
    if (co_await asked < 0) co_return passkeyError(PasskeyError::requestCanceled);

    const QString rpName = rp.value(QStringLiteral("name")).toString().trimmed();
    // The entry's title is the relying party's name, or its id when the name is blank.
    const auto registered = c.backend.registerPasskey(r.origin, site.rpId, userName, *userHandle,
                                                      rpName.isEmpty() ? site.rpId : rpName);
    const PasskeyCreated created = co_await registered;
    // The new passkey's entry joins the handed-out ids, as a saved login does.
    c.session.givenEntries.insert(created.entryId);

    QJsonObject extensions;
    // credProps is answered only when the page asked, reporting the credential as resident.
    if (r.options.value(QStringLiteral("extensions"))
            .toObject()
            .value(QStringLiteral("credProps"))
            .toBool())
        extensions.insert(QStringLiteral("credProps"), QJsonObject{{QStringLiteral("rk"), true}});
    // id and rawId both carry the credential id in URL-safe Base64.
    const QString id = base64Url(created.credentialId);
    const QJsonObject response{
        {QStringLiteral("attestationObject"), base64Url(created.attestationObject)},
        {QStringLiteral("clientDataJSON"),
         base64Url(clientDataJson("webauthn.create", r.challenge, r.origin))},
        {QStringLiteral("authenticatorData"), base64Url(created.authenticatorData)},
        {QStringLiteral("publicKeyAlgorithm"), -7},
        {QStringLiteral("transports"), QJsonArray{QStringLiteral("internal")}},
        {QStringLiteral("clientExtensionResults"), extensions}};
    co_return passkeyReply(
        QJsonObject{{QStringLiteral("authenticatorAttachment"), QStringLiteral("platform")},
                    {QStringLiteral("id"), id},
                    {QStringLiteral("rawId"), id},
                    {QStringLiteral("type"), QStringLiteral("public-key")},
                    {QStringLiteral("response"), response}});
}

QCoro::Task<Reply> passkeysGet(Context& c) {
    auto parsed = passkeyRequest(c);
    if (auto* error = std::get_if<PasskeyError>(&parsed)) co_return passkeyError(*error);
    const PasskeyRequest& r = std::get<PasskeyRequest>(parsed);
    const auto siteFuture =
        c.backend.passkeySite(r.origin, r.options.value(QStringLiteral("rpId")).toString());
    const PasskeySite site = co_await siteFuture;
    if (const auto refused = siteRefused(site)) co_return passkeyError(*refused);

    // The passkeys the page names, or all of the relying party's when it names none.
    QList<PasskeyCredential> offered;
    const QJsonArray allowed = r.options.value(QStringLiteral("allowCredentials")).toArray();
    for (const PasskeyCredential& known : site.credentials) {
        // An empty allow list offers every passkey of the relying party; an id that does not
        // decode matches none.
        bool named = allowed.isEmpty();
        for (const QJsonValue& a : allowed) {
            if (fromBase64Url(a.toObject().value(QStringLiteral("id"))) == known.credentialId) {
                named = true;
                break;
            }
        }
        if (named) offered.append(known);
    }
    if (offered.isEmpty()) co_return passkeyError(PasskeyError::noLoginsFound);

    QStringList accounts;
    for (const PasskeyCredential& p : offered) accounts << accountName(p);
    const auto asked = c.backend.askPasskey(
        PasskeyQuestion{.registering = false,
                        .browserName = c.session.association.value_or(QString()),
                        .relyingParty = site.rpId,
                        .accounts = accounts});
    const int chosen = co_await asked;
    // Any index outside the offered list, -1 included, is a cancel.
    if (chosen < 0 || chosen >= offered.size())
        co_return passkeyError(PasskeyError::requestCanceled);

    const QByteArray clientData = clientDataJson("webauthn.get", r.challenge, r.origin);
    const auto signing =
        c.backend.assertPasskey(r.origin, site.rpId, offered[chosen].credentialId,
                                QCryptographicHash::hash(clientData, QCryptographicHash::Sha256));
    const PasskeyAssertion assertion = co_await signing;
    const QString id = base64Url(assertion.credentialId);
    const QJsonObject response{
        {QStringLiteral("authenticatorData"), base64Url(assertion.authenticatorData)},
        {QStringLiteral("clientDataJSON"), base64Url(clientData)},
        {QStringLiteral("signature"), base64Url(assertion.signature)},
        {QStringLiteral("userHandle"), base64Url(assertion.userHandle)},
        {QStringLiteral("clientExtensionResults"), QJsonObject()}};
    co_return passkeyReply(
        QJsonObject{{QStringLiteral("authenticatorAttachment"), QStringLiteral("platform")},
                    {QStringLiteral("id"), id},
                    {QStringLiteral("rawId"), id},
                    {QStringLiteral("type"), QStringLiteral("public-key")},
                    {QStringLiteral("response"), response}});
}

// Proves the association for the actions that need one: the one this session proved, or one of
// the keys the message brings (get-logins and the passkey actions send them). The association
// must still be in the vault: removing it in Settings cuts the browser off at once.
bool proveAssociation(Context& c, const BrowserVault& vault) {
    // The association proved earlier is checked against the vault as it is now, so removing the
    // key stops the browser at its next message.
    if (c.session.association &&
        holdsKey(vault, *c.session.association, c.session.associationKey)) {
        return true;
    }
    // Cleared so that a removed association is not kept when no key in the message proves one.
    c.session.association.reset();
    const QJsonArray keys = c.message.value(QStringLiteral("keys")).toArray();
    for (const QJsonValue& k : keys) {
        const QString id = k.toObject().value(QStringLiteral("id")).toString();
        const QString key = k.toObject().value(QStringLiteral("key")).toString();
        // The first key that matches becomes the session's association.
        if (holdsKey(vault, id, key)) {
            c.session.association = id;
            c.session.associationKey = key;
            return true;
        }
    }
    return false;
}

QCoro::Task<Reply> dispatch(Context& c) {
    const QString& a = c.action;
    // These three run without a proven association: associate and test-associate are how one is
    // made.
    if (a == QLatin1String("get-databasehash")) co_return co_await databaseHash(c);
    if (a == QLatin1String("associate")) co_return co_await associate(c);
    if (a == QLatin1String("test-associate")) co_return co_await testAssociate(c);

    static const QSet<QString> known{
        QStringLiteral("get-logins"),       QStringLiteral("get-totp"),
        QStringLiteral("set-login"),        QStringLiteral("generate-password"),
        QStringLiteral("lock-database"),    QStringLiteral("get-database-groups"),
        QStringLiteral("create-new-group"), QStringLiteral("request-autotype"),
        QStringLiteral("passkeys-get"),     QStringLiteral("passkeys-register"),
        QStringLiteral("get-logins-count")};
    // An unknown action is refused before the vault is touched, so it never brings up the unlock
    // screen.
    if (!known.contains(a)) co_return refuse(a, BrowserError::incorrectAction);

    // Every action in the set needs the vault open and the association proved before its handler
    // runs.
    const std::optional<BrowserVault> vault = co_await openVault(c);
    if (!vault) co_return refuse(a, BrowserError::databaseNotOpened);
    if (!proveAssociation(c, *vault)) co_return refuse(a, BrowserError::associationFailed);

    if (a == QLatin1String("get-logins")) co_return co_await logins(c, *vault);
    if (a == QLatin1String("get-totp")) co_return co_await totp(c);
    if (a == QLatin1String("set-login")) co_return co_await setLogin(c, *vault);
    if (a == QLatin1String("passkeys-register")) co_return co_await passkeysRegister(c);
    if (a == QLatin1String("passkeys-get")) co_return co_await passkeysGet(c);
    if (a == QLatin1String("generate-password")) {
        co_return Reply{{QStringLiteral("password"), c.backend.generatePassword()},
                        {kVersion, QString::fromLatin1(kProtocolVersion)},
                        {kSuccess, kTrue}};
    }
    if (a == QLatin1String("lock-database")) {
        // The reply is not marked refused, so these error fields go out sealed like a normal
        // reply.
        c.backend.lock();
        // As KeePassXC answers: the database is no longer open.
        co_return Reply{{kAction, a},
                        {QStringLiteral("errorCode"), 1},
                        {QStringLiteral("error"), errorText(BrowserError::databaseNotOpened)}};
    }
    if (a == QLatin1String("get-database-groups")) co_return co_await databaseGroups(c);
    if (a == QLatin1String("create-new-group")) co_return co_await createGroup(c);
    if (a == QLatin1String("request-autotype")) co_return co_await autoType(c);
    co_return refuse(a, BrowserError::incorrectAction);
}

// Takes the handler's fields, adds the reply nonce, and seals the compact JSON for the browser's
// key.
QJsonObject sealed(BrowserClient::Session& session, const QString& action, QJsonObject reply,
                   const QByteArray& replyNonce) {
    // The nonce travels both inside the sealed JSON and beside the box.
    reply.insert(kNonce, QString::fromLatin1(replyNonce.toBase64()));
    const QByteArray plain = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    const QByteArray box = seal(plain, replyNonce, session.clientKey, session.ours.secretKey);
    return QJsonObject{{kAction, action},
                       {QStringLiteral("message"), QString::fromLatin1(box.toBase64())},
                       {kNonce, QString::fromLatin1(replyNonce.toBase64())}};
}

}  // namespace

QCoro::Task<QJsonObject> BrowserClient::handle(std::shared_ptr<BrowserClient> self,
                                               QJsonObject request) {
    // requestID is copied back only when it is a string, and only on replies after the session is
    // found.
    const QString action = request.value(kAction).toString();
    const QJsonValue requestId = request.value(QStringLiteral("requestID"));
    const auto withRequestId = [&requestId](QJsonObject reply) {
        if (requestId.isString()) reply.insert(QStringLiteral("requestID"), requestId);
        return reply;
    };
    // An empty action, or libsodium failing to start, is answered unsealed before any session is
    // looked up.
    if (action.isEmpty()) co_return errorReply(action, BrowserError::incorrectAction);
    if (!cryptoReady()) co_return errorReply(action, BrowserError::keyChangeFailed);

    const QString clientId = request.value(QStringLiteral("clientID")).toString();
    const auto nonce = decodeBase64(request.value(kNonce).toString(), kNonceSize);

    if (action == QLatin1String("change-public-keys")) {
        const auto key =
            decodeBase64(request.value(QStringLiteral("publicKey")).toString(), kKeySize);
        // The exchange needs a 32-byte public key, a 24-byte nonce and a clientID.
        if (!key || !nonce || clientId.isEmpty()) {
            co_return errorReply(action, BrowserError::keyChangeFailed);
        }
        // A new pair of keys for this client: what it proved before goes with the old ones.
        auto session = std::make_shared<Session>();
        session->clientKey = *key;
        generateKeyPair(session->ours);
        // The reply nonce is the request nonce plus one, counted little-endian: a nonce starting
        // ff 00 becomes 00 01.
        const QByteArray replyNonce = incremented(*nonce);
        // Both nonces are recorded at once, so neither can be used again under the new keys.
        session->nonces.insert(*nonce);
        session->nonces.insert(replyNonce);
        const QByteArray ourKey = session->ours.publicKey;
        // Any earlier session of the same clientID is replaced, with its association and its
        // answers.
        self->m_sessions[clientId] = std::move(session);
        co_return QJsonObject{{kAction, action},
                              {kVersion, QString::fromLatin1(kProtocolVersion)},
                              {QStringLiteral("publicKey"), QString::fromLatin1(ourKey.toBase64())},
                              {kNonce, QString::fromLatin1(replyNonce.toBase64())},
                              {kSuccess, kTrue}};
    }

    const auto found = self->m_sessions.find(clientId);
    // Every other action needs the session made by a key exchange.
    if (clientId.isEmpty() || found == self->m_sessions.end()) {
        co_return withRequestId(errorReply(action, BrowserError::clientPublicKeyNotReceived));
    }
    // Kept for this message even if a key exchange replaces the session meanwhile.
    const std::shared_ptr<Session> held = found->second;
    Session& session = *held;
    if (!nonce) co_return withRequestId(errorReply(action, BrowserError::cannotDecryptMessage));
    const QString messageText = request.value(QStringLiteral("message")).toString();
    if (messageText.isEmpty()) {
        co_return withRequestId(errorReply(action, BrowserError::emptyMessageReceived));
    }
    // A nonce used before under these keys, in either direction, is a replay (or our own reply
    // sent back): refused before the box is opened.
    const QByteArray replyNonce = incremented(*nonce);
    if (session.nonces.contains(*nonce) || session.nonces.contains(replyNonce)) {
        co_return withRequestId(errorReply(action, BrowserError::cannotDecryptMessage,
                                           QStringLiteral("Nonce was already used")));
    }
    // The sealed message may be of any length; open checks the tag.
    const auto box = decodeBase64(messageText);
    const std::optional<QByteArray> plain =
        box ? open(*box, *nonce, session.clientKey, session.ours.secretKey) : std::nullopt;
    // A box that fails to authenticate records no nonce, so failed attempts do not fill the
    // session's set.
    if (!plain) co_return withRequestId(errorReply(action, BrowserError::cannotDecryptMessage));
    // The limit is checked only after a message authenticates, so only genuine messages can end
    // the session.
    if (session.nonces.size() >= kMaxNonces) {
        // Time for a new key exchange: this session is dropped.
        self->m_sessions.erase(found);
        co_return withRequestId(errorReply(action, BrowserError::keyChangeFailed));
    }
    // The nonces are recorded before dispatch, so a copy of this message arriving while it awaits
    // the user is refused.
    session.nonces.insert(*nonce);
    session.nonces.insert(replyNonce);

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &parseError);
    // The sealed body must name the same action as the outer request, so a box cannot be replayed
    // under another action name.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() ||
        document.object().value(kAction).toString() != action) {
        co_return withRequestId(errorReply(action, BrowserError::incorrectAction));
    }

    // `held` keeps the session and `self` the client while the answer waits (for the user, say);
    // other messages of the connection are answered meanwhile.
    Context context{*self->m_backend, session, action, document.object(),
                    request.value(QStringLiteral("triggerUnlock")).toString() == kTrue};
    Reply reply;
    try {
        // An exception from any handler or backend future becomes an unsealed unknown-error reply.
        reply = co_await dispatch(context);
    } catch (const std::exception&) {
        reply = refuse(action, BrowserError::unknown);
    }
    // Refused replies go out unsealed; all others are sealed with the nonce recorded above.
    if (reply.refused) co_return withRequestId(reply.fields);
    co_return withRequestId(sealed(session, action, reply.fields, replyNonce));
}

}  // namespace tessarn::app::browser
