#pragma once
// The software WebAuthn authenticator: ES256 (ECDSA over P-256 with SHA-256) only, "none"
// attestation, keys kept by the caller as PKCS#8 PEM text. Byte layouts follow WebAuthn Level 2/3
// and CBOR (RFC 8949); the few CBOR items are written directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace Botan {
class PointGFp;
}

namespace tessarn::bridge::webauthn {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Errors are texts; the C interface turns any of them into a missing result.
template <class T>
using Result = tl::expected<T, std::string>;

inline constexpr std::uint8_t kFlagUp = 0x01;
inline constexpr std::uint8_t kFlagUv = 0x04;
inline constexpr std::uint8_t kFlagBe = 0x08;
inline constexpr std::uint8_t kFlagBs = 0x10;
inline constexpr std::uint8_t kFlagAt = 0x40;

// Marks every credential made here: the ASCII bytes of "tessarn-core-v01".
inline constexpr std::array<std::uint8_t, 16> kAaguid = {'t', 'e', 's', 's', 'a', 'r', 'n', '-',
                                                         'c', 'o', 'r', 'e', '-', 'v', '0', '1'};

inline constexpr std::size_t kCoseKeySize = 77;
inline constexpr std::size_t kGetAuthDataSize = 37;

struct RegistrationResult {
    Bytes credential_id;
    Bytes attestation_object;
    std::string private_key_pem;
    Bytes cose_public_key;

    RegistrationResult() = default;
    RegistrationResult(const RegistrationResult&) = delete;
    RegistrationResult& operator=(const RegistrationResult&) = delete;
    RegistrationResult(RegistrationResult&&) noexcept = default;
    RegistrationResult& operator=(RegistrationResult&&) noexcept = default;
    // The key text is overwritten before its memory goes back.
    ~RegistrationResult();
};

struct AssertionResult {
    Bytes authenticator_data;
    Bytes signature;
};

// A fresh P-256 key and credential id, with "none" attestation over the creation data.
Result<RegistrationResult> create_passkey(std::string_view rp_id, bool backup_eligible,
                                          bool backup_state);

// Authenticator data and the ES256 signature over it followed by the client data hash.
// Parenthesised so that the <cassert> macro never expands here; call it as (webauthn::assert)(...).
Result<AssertionResult>(assert)(std::string_view private_key_pem, std::string_view rp_id,
                                ByteView client_data_hash, std::uint32_t counter,
                                bool backup_eligible, bool backup_state);

// ECDSA P-256 over SHA-256 of the message with the RFC 6979 nonce (HMAC-SHA-256); DER (r, s).
Result<Bytes> sign_es256_der(std::string_view private_key_pem, ByteView message);
// Checks a DER signature against the public key of the given private key.
Result<void> verify_es256_der(std::string_view private_key_pem, ByteView message,
                              ByteView signature);

// SHA-256(rp id) | flags exactly as given | counter big-endian: 37 bytes.
Bytes auth_data_for_get(std::string_view rp_id, std::uint32_t counter, std::uint8_t flags);
// As above with AT added, then AAGUID, credential id length and id, and the COSE key.
Result<Bytes> auth_data_for_create(std::string_view rp_id, std::uint32_t counter,
                                   std::uint8_t flags, ByteView credential_id, ByteView cose_key);
// The 77-byte COSE_Key {kty: EC2, alg: ES256, crv: P-256, x, y}; the identity is refused.
Result<Bytes> cose_es256_public_key(const Botan::PointGFp& public_key);
// {"fmt": "none", "attStmt": {}, "authData": bytes}.
Bytes attestation_object_none(ByteView auth_data);
Bytes sha256(ByteView data);

// The CBOR major type 2 header for a byte string of `length` bytes.
Bytes cbor_byte_string_header(std::size_t length);
// PKCS#8 PEM ("PRIVATE KEY") of a P-256 private scalar, always written as 32 bytes. The scalar
// must be in [1, n-1].
Result<std::string> private_key_pem_from_scalar(ByteView scalar32);
// The public key of a PEM private key as COSE bytes.
Result<Bytes> cose_public_key_of(std::string_view private_key_pem);

}  // namespace tessarn::bridge::webauthn
