// The NaCl box of the KeePassXC-Browser protocol (X25519, XSalsa20-Poly1305) over libsodium.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

namespace tessarn::app::browser {

inline constexpr int kKeySize = 32;    // crypto_box_PUBLICKEYBYTES, crypto_box_SECRETKEYBYTES
inline constexpr int kNonceSize = 24;  // crypto_box_NONCEBYTES

// False when libsodium cannot start (no random source); nothing here works then.
bool cryptoReady();

// A secret key, wiped when it goes.
class SecretKey {
public:
    SecretKey();
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, kKeySize> m_bytes{};
};

struct KeyPair {
    QByteArray publicKey;
    SecretKey secretKey;
};
// A fresh key pair from the system's random source.
void generateKeyPair(KeyPair& pair);

QByteArray randomBytes(int size);

// Authenticated encryption of `message` for `theirPublic` (crypto_box_easy).
QByteArray seal(const QByteArray& message, const QByteArray& nonce, const QByteArray& theirPublic,
                const SecretKey& ourSecret);
// The message when `box` was sealed by `theirPublic` for us with `nonce`; none when it does not
// authenticate (a wrong key, a changed byte, a wrong nonce). Nothing of it is read before that.
std::optional<QByteArray> open(const QByteArray& box, const QByteArray& nonce,
                               const QByteArray& theirPublic, const SecretKey& ourSecret);

// The nonce plus one, little-endian as libsodium's sodium_increment counts.
QByteArray incremented(QByteArray nonce);

// Standard Base64 that decodes strictly to `size` bytes (any size when negative); none otherwise.
std::optional<QByteArray> decodeBase64(const QString& text, int size = -1);

}  // namespace tessarn::app::browser
