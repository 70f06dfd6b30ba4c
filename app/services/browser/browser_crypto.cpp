/*
 * Wraps libsodium for the browser protocol: starting the library once, key pairs whose secret half
 * is zeroed on destruction, random bytes, crypto_box sealing and opening, nonce counting and
 * strict Base64 decoding. Sizes are checked before any libsodium call, so input of the wrong
 * length gives an empty or absent result instead of reaching libsodium.
 */
#include "browser_crypto.h"

#include <sodium.h>

namespace tessarn::app::browser {

// Buffers here are sized from kKeySize and kNonceSize and passed straight to crypto_box, so the
// build stops if these do not match libsodium's own sizes.
static_assert(crypto_box_PUBLICKEYBYTES == kKeySize && crypto_box_SECRETKEYBYTES == kKeySize);
static_assert(crypto_box_NONCEBYTES == kNonceSize);

bool cryptoReady() {
    // A function-local static runs sodium_init once, even with several threads; every later call
    // returns that first result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

SecretKey::SecretKey() = default;
// sodium_memzero is used because the compiler cannot drop it as a store to memory that is about to
// die, as it could a plain loop.
SecretKey::~SecretKey() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

void generateKeyPair(KeyPair& pair) {
    pair.publicKey.resize(kKeySize);
    crypto_box_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                       pair.secretKey.data());
}

QByteArray randomBytes(int size) {
    QByteArray out(size, '\0');
    randombytes_buf(out.data(), static_cast<size_t>(size));
    return out;
}

namespace {
const unsigned char* bytes(const QByteArray& a) {
    return reinterpret_cast<const unsigned char*>(a.constData());
}
}  // namespace

QByteArray seal(const QByteArray& message, const QByteArray& nonce, const QByteArray& theirPublic,
                const SecretKey& ourSecret) {
    if (nonce.size() != kNonceSize || theirPublic.size() != kKeySize) return {};
    // The box is the message plus the authentication tag: with libsodium's 16-byte tag, a 10-byte
    // message seals to 26 bytes.
    QByteArray out(message.size() + static_cast<int>(crypto_box_MACBYTES), '\0');
    if (crypto_box_easy(reinterpret_cast<unsigned char*>(out.data()), bytes(message),
                        static_cast<unsigned long long>(message.size()), bytes(nonce),
                        bytes(theirPublic), ourSecret.data()) != 0) {
        return {};
    }
    return out;
}

std::optional<QByteArray> open(const QByteArray& box, const QByteArray& nonce,
                               const QByteArray& theirPublic, const SecretKey& ourSecret) {
    if (nonce.size() != kNonceSize || theirPublic.size() != kKeySize) return std::nullopt;
    // Anything shorter than the tag cannot be a box, and this check keeps the output size computed
    // below from going negative.
    if (box.size() < static_cast<int>(crypto_box_MACBYTES)) return std::nullopt;
    QByteArray out(box.size() - static_cast<int>(crypto_box_MACBYTES), '\0');
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), bytes(box),
                             static_cast<unsigned long long>(box.size()), bytes(nonce),
                             bytes(theirPublic), ourSecret.data()) != 0) {
        return std::nullopt;
    }
    return out;
}

QByteArray incremented(QByteArray nonce) {
    sodium_increment(reinterpret_cast<unsigned char*>(nonce.data()),
                     static_cast<size_t>(nonce.size()));
    return nonce;
}

std::optional<QByteArray> decodeBase64(const QString& text, int size) {
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // An empty text decodes without error to zero bytes, so it is refused on its own.
    if (!decoded || text.isEmpty()) return std::nullopt;
    if (size >= 0 && decoded.decoded.size() != size) return std::nullopt;
    return decoded.decoded;
}

}  // namespace tessarn::app::browser
