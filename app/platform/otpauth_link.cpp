/*
 * Receives otpauth links from native code, keeps the latest one in a shared notifier, and reads a
 * link's account and issuer for display. init installs the channel handler once and then announces
 * readiness. Each link received is stored, which emits changed, and is acknowledged with
 * "received". consume takes the stored link and clears it.
 */
#include "otpauth_link.h"

#include <QPromise>
#include <QUrl>
#include <QUrlQuery>

#include "bridge/wire.h"
#include "method_channel.h"
#include "tessarn/shell/channels.h"

namespace tessarn::app {

namespace {
// Set by init before the handler is installed; only resetForTests clears it.
bool g_initialized = false;

MethodChannel channel() { return MethodChannel(QString::fromLatin1(shell::channels::kOtpauth)); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An already finished future, returned by every init call after the first.
QFuture<void> finished() {
    QPromise<void> promise;
    QFuture<void> future = promise.future();
    promise.start();
    promise.finish();
    return future;
}
}  // namespace

void OtpauthPending::setValue(std::optional<QString> value) {
    // Storing an equal value does nothing, so the same link received twice emits changed only
    // once.
    if (value == m_value) return;
    m_value = std::move(value);
    emit changed();
}

std::optional<QString> percentDecode(QByteArrayView encoded) {
    QByteArray bytes;
    bytes.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        // An escape needs two more characters. For "%4" at the end, i + 2 equals the size, so the
        // input is rejected.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hexValue(encoded[i + 1]);
        const int lo = hexValue(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65. UTF-8 is checked on all the
        // bytes at the end, so one character may span several escapes.
        bytes.append(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!isValidUtf8(bytes)) return std::nullopt;
    return QString::fromUtf8(bytes);
}

bool OtpauthLink::initialized() { return g_initialized; }

void OtpauthLink::resetForTests() {
    g_initialized = false;
    pending()->setValue(std::nullopt);
}

OtpauthPending* OtpauthLink::pending() {
    // Created on first use and never deleted, so every caller gets the same object for the life of
    // the process.
    static OtpauthPending* notifier = new OtpauthPending();
    return notifier;
}

QFuture<void> OtpauthLink::init() {
    if (g_initialized) return finished();
    g_initialized = true;
    const MethodChannel links = channel();
    // Only an "otpauth" call with a string argument is taken; any other call is answered with null
    // and changes nothing.
    links.setMethodCallHandler([](const shell::MethodCall& call) -> QVariant {
        if (call.method == QLatin1String("otpauth") &&
            call.arguments.typeId() == QMetaType::QString) {
            pending()->setValue(call.arguments.toString());
            // Native code may drop its copy now; a failure here changes nothing.
            channel().invokeMethod(QStringLiteral("received")).onFailed([](const std::exception&) {
                return QVariant();
            });
        }
        return {};
    });
    return links.invokeMethod(QStringLiteral("ready"))
        .then([](const QVariant&) {})
        .onFailed([](const std::exception&) {});
}

std::optional<QString> OtpauthLink::consume() {
    std::optional<QString> link = pending()->value();
    pending()->setValue(std::nullopt);
    return link;
}

OtpauthDescription OtpauthLink::describe(const QString& link) {
    // StrictMode leaves malformed input invalid instead of repairing it. The label is decoded from
    // the fully encoded path, so a "+" there stays a plus.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid()) return {};
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.startsWith('/')) path.remove(0, 1);
    const std::optional<QString> label = percentDecode(path);
    if (!label) return {};
    QString issuer;
    const QUrlQuery query(url);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
        if (key != QLatin1String("issuer")) continue;
        QByteArray raw = value.toUtf8();
        raw.replace('+', ' ');  // form encoding of query values
        const std::optional<QString> decoded = percentDecode(raw);
        // A bad escape in the issuer rejects the whole link. Only the first issuer item is read,
        // after its "+" signs have become spaces.
        if (!decoded) return {};
        issuer = *decoded;
        break;
    }
    QString account;
    // The label splits at its first colon. "Example:user1" gives the account "user1", and the
    // issuer "Example" only when the query had none. Without a colon, the whole label is the
    // account. Both parts are trimmed.
    const qsizetype colon = label->indexOf(u':');
    if (colon >= 0) {
        account = label->mid(colon + 1);
        if (issuer.isEmpty()) issuer = label->left(colon);
    } else {
        account = *label;
    }
    return {account.trimmed(), issuer.trimmed()};
}

}  // namespace tessarn::app
