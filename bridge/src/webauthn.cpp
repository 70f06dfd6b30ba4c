/*
 * Implements the software authenticator: create_passkey draws a P-256 scalar, keeps it as PKCS#8
 * PEM, builds the COSE public key, a random credential id and the creation authenticator data, and
 * wraps them in a "none" attestation object. assert, sign_es256_der, verify_es256_der and
 * cose_public_key_of each start from the caller's PEM through read_key, so no key outlives a call.
 * CBOR items and authenticator data are concatenated by hand with big-endian helpers. Errors come
 * back as Result texts, except that a failed signature operation throws.
 */
#include "webauthn.h"

#include <botan/alg_id.h>
#include <botan/asn1_oid.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/data_src.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/mem_ops.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tessarn::bridge::webauthn {
namespace {

// id-ecPublicKey (RFC 5480).
const char* const kEcPublicKeyOid = "1.2.840.10045.2.1";

// Built once on first use; initialisation of a function-local static is thread-safe. read_key
// compares each loaded key's domain against this group.
const Botan::EC_Group& p256() {
    static const Botan::EC_Group group("secp256r1");
    return group;
}

// Zeroes the whole capacity, not just size(), so characters left past the current end by earlier
// contents are wiped too.
void scrub(std::string& text) {
    if (text.capacity() > 0) Botan::secure_scrub_memory(text.data(), text.capacity());
    text.clear();
}

// For example, base UP|UV (0x05) with backup_eligible only gives 0x0d.
std::uint8_t flags_for(std::uint8_t base, bool backup_eligible, bool backup_state) {
    std::uint8_t flags = base;
    if (backup_eligible) flags = static_cast<std::uint8_t>(flags | kFlagBe);
    if (backup_state) flags = static_cast<std::uint8_t>(flags | kFlagBs);
    return flags;
}

// Big-endian and only the low 16 bits; auth_data_for_create checks the credential id length
// against 0xffff before calling this.
void put_u16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Big-endian, as the authenticator data counter and CBOR length fields need: 1 becomes 00 00 00
// 01.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
    }
}

// 32-byte big-endian, left-padded.
void put_coordinate(Bytes& out, const Botan::BigInt& value) {
    // encode_1363 left-pads with zeros, so a coordinate whose top byte is zero still fills 32
    // bytes and the COSE key stays at 77 bytes.
    std::array<std::uint8_t, 32> buffer{};
    Botan::BigInt::encode_1363(buffer.data(), buffer.size(), value);
    out.insert(out.end(), buffer.begin(), buffer.end());
}

// PKCS#8 (RFC 5208) around a SEC1 ECPrivateKey (RFC 5915). Botan's own writer encodes the
// scalar with its minimal length, so a key whose first byte is zero would come out as 31 bytes;
// RFC 5915 wants the full field size, so the structure is assembled here.
Botan::secure_vector<std::uint8_t> pkcs8_der(const Botan::ECDSA_PrivateKey& key) {
    const auto& group = p256();
    Botan::secure_vector<std::uint8_t> scalar(32);
    // Fixed 32-byte scalar, the point of assembling the structure by hand.
    Botan::BigInt::encode_1363(scalar.data(), scalar.size(), key.private_value());
    const std::vector<std::uint8_t> point =
        key.public_point().encode(Botan::PointGFp::UNCOMPRESSED);

    // SEC1 ECPrivateKey: version 1, the private key octets, and the uncompressed public point as
    // explicit [1]; the curve travels in the outer AlgorithmIdentifier instead.
    Botan::DER_Encoder sec1;
    sec1.start_cons(Botan::SEQUENCE)
        .encode(static_cast<std::size_t>(1))
        .encode(scalar.data(), scalar.size(), Botan::OCTET_STRING)
        .start_explicit(1)
        .encode(point.data(), point.size(), Botan::BIT_STRING)
        .end_explicit()
        .end_cons();
    const Botan::secure_vector<std::uint8_t> inner = sec1.get_contents();

    // The parameters are the curve's named OID rather than explicit domain parameters.
    const Botan::AlgorithmIdentifier algorithm(Botan::OID(kEcPublicKeyOid),
                                               group.DER_encode(Botan::EC_DOMPAR_ENC_OID));
    Botan::DER_Encoder outer;
    // PKCS#8 PrivateKeyInfo version 0 wrapping the SEC1 structure as an OCTET STRING.
    outer.start_cons(Botan::SEQUENCE)
        .encode(static_cast<std::size_t>(0))
        .encode(algorithm)
        .encode(inner.data(), inner.size(), Botan::OCTET_STRING)
        .end_cons();
    return outer.get_contents();
}

// Any exception from DER or PEM encoding is turned into an error text instead of escaping.
Result<std::string> pem_of(const Botan::ECDSA_PrivateKey& key) {
    try {
        Botan::secure_vector<std::uint8_t> der = pkcs8_der(key);
        std::string pem = Botan::PEM_Code::encode(der.data(), der.size(), "PRIVATE KEY", 64);
        // The caller gets its own copy; the working text is wiped here.
        std::string copy(pem.begin(), pem.end());
        scrub(pem);
        return copy;
    } catch (const std::exception& e) {
        return tl::unexpected(std::string("pkcs8 encode: ") + e.what());
    }
}

// Parses PEM, demands the unencrypted PKCS#8 label, loads the key and insists on ECDSA over P-256;
// any Botan exception becomes a "bad private key PEM" text.
Result<std::unique_ptr<Botan::ECDSA_PrivateKey>> read_key(std::string_view pem) {
    try {
        Botan::DataSource_Memory source(reinterpret_cast<const std::uint8_t*>(pem.data()),
                                        pem.size());
        std::string label;
        Botan::secure_vector<std::uint8_t> der = Botan::PEM_Code::decode(source, label);
        // Other labels, such as SEC1 "EC PRIVATE KEY" or an encrypted PKCS#8 block, are refused
        // here before any key parsing.
        if (label != "PRIVATE KEY") {
            return tl::unexpected("bad private key PEM: unexpected label " + label);
        }
        Botan::DataSource_Memory der_source(der);
        std::unique_ptr<Botan::Private_Key> key = Botan::PKCS8::load_key(der_source);
        auto* ec = dynamic_cast<Botan::ECDSA_PrivateKey*>(key.get());
        // On this path key still owns the object, so it is freed on return.
        if (ec == nullptr) {
            return tl::unexpected("bad private key PEM: not an EC key (" + key->algo_name() + ")");
        }
        if (ec->domain() != p256()) {
            return tl::unexpected(std::string("bad private key PEM: curve is not P-256"));
        }
        // Ownership passes from the base-typed pointer to the returned one; releasing first keeps
        // the object from being deleted twice.
        key.release();
        return std::unique_ptr<Botan::ECDSA_PrivateKey>(ec);
    } catch (const std::exception& e) {
        return tl::unexpected(std::string("bad private key PEM: ") + e.what());
    }
}

// Unlike the other helpers this throws on failure, so errors here leave assert and sign_es256_der
// as exceptions rather than Result texts.
Bytes sign_with(const Botan::ECDSA_PrivateKey& key, ByteView message) {
    Bytes signature;
    try {
        // Botan derives the nonce by RFC 6979 with the signature's hash; the generator only feeds
        // the blinding of the scalar multiplication and does not change the result.
        Botan::PK_Signer signer(key, Botan::system_rng(), "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
        signature = signer.sign_message(message.data(), message.size(), Botan::system_rng());
    } catch (const std::exception&) {
        throw std::runtime_error("signature operation failed");
    }
    // The largest DER (r, s) for P-256 is 72 bytes: a 2-byte SEQUENCE header and two INTEGERs of
    // at most 33 bytes, each with a 2-byte header.
    if (signature.empty() || signature.size() > 72) throw std::runtime_error("DER encoding error");
    return signature;
}

}  // namespace

RegistrationResult::~RegistrationResult() { scrub(private_key_pem); }

Bytes sha256(ByteView data) {
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(data.data(), data.size());
    // SHA-256 output is 32 bytes, which the 37-byte authenticator data layout relies on.
    Bytes out(hash->output_length());
    hash->final(out.data());
    return out;
}

Bytes cbor_byte_string_header(std::size_t length) {
    Bytes out;
    // Major type 2 is 0x40; lengths up to 23 sit in the initial byte, larger ones follow as 1, 2
    // or 4 big-endian bytes. The 148-byte creation data gives 58 94.
    if (length <= 23) {
        out.push_back(static_cast<std::uint8_t>(0x40 | length));
    } else if (length <= 0xff) {
        out = {0x58, static_cast<std::uint8_t>(length)};
    } else if (length <= 0xffff) {
        out.push_back(0x59);
        put_u16(out, length);
    } else {
        out.push_back(0x5a);
        put_u32(out, static_cast<std::uint32_t>(length));
    }
    return out;
}

Bytes auth_data_for_get(std::string_view rp_id, std::uint32_t counter, std::uint8_t flags) {
    Bytes out;
    // 32 bytes of RP id hash, one flags byte and a 4-byte counter make the 37 reserved.
    out.reserve(kGetAuthDataSize);
    const Bytes rp_hash =
        sha256({reinterpret_cast<const std::uint8_t*>(rp_id.data()), rp_id.size()});
    out.insert(out.end(), rp_hash.begin(), rp_hash.end());
    out.push_back(flags);
    put_u32(out, counter);
    return out;
}

Result<Bytes> auth_data_for_create(std::string_view rp_id, std::uint32_t counter,
                                   std::uint8_t flags, ByteView credential_id, ByteView cose_key) {
    // The credential id length is written as two bytes, so longer ids cannot be represented.
    if (credential_id.size() > 0xffff) return tl::unexpected(std::string("credential id too long"));
    Bytes out = auth_data_for_get(rp_id, counter, static_cast<std::uint8_t>(flags | kFlagAt));
    // For create_passkey's inputs this is 37 + 16 + 2 + 16 + 77 = 148 bytes.
    out.reserve(kGetAuthDataSize + kAaguid.size() + 2 + credential_id.size() + cose_key.size());
    out.insert(out.end(), kAaguid.begin(), kAaguid.end());
    put_u16(out, credential_id.size());
    out.insert(out.end(), credential_id.begin(), credential_id.end());
    out.insert(out.end(), cose_key.begin(), cose_key.end());
    return out;
}

Result<Bytes> cose_es256_public_key(const Botan::PointGFp& public_key) {
    if (public_key.is_zero()) return tl::unexpected(std::string("public key missing x coordinate"));
    Bytes out;
    // The 10-byte prefix, 32 bytes of x, the 3-byte "-3: bstr(32)" header and 32 bytes of y add up
    // to 77.
    out.reserve(kCoseKeySize);
    // {1: 2, 3: -7, -1: 1, -2: bstr(32), -3: bstr(32)} (RFC 9053 EC2 key, ES256).
    out.insert(out.end(), {0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20});
    put_coordinate(out, public_key.get_affine_x());
    out.insert(out.end(), {0x22, 0x58, 0x20});
    put_coordinate(out, public_key.get_affine_y());
    return out;
}

Bytes attestation_object_none(ByteView auth_data) {
    static constexpr std::uint8_t kPrefix[] = {
        0xa3, 0x63, 'f', 'm', 't',  0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
        'S',  't',  'm', 't', 0xa0, 0x68, 'a', 'u', 't', 'h', 'D',  'a', 't', 'a'};
    // The byte-string header length depends on the auth data size, so it is computed per call
    // rather than fixed in the prefix.
    const Bytes header = cbor_byte_string_header(auth_data.size());
    Bytes out;
    out.reserve(sizeof kPrefix + header.size() + auth_data.size());
    out.insert(out.end(), std::begin(kPrefix), std::end(kPrefix));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), auth_data.begin(), auth_data.end());
    return out;
}

Result<std::string> private_key_pem_from_scalar(ByteView scalar32) {
    if (scalar32.size() != 32)
        return tl::unexpected(std::string("pkcs8 encode: scalar must be 32 bytes"));
    // Bytes are read as a big-endian integer; a valid private key must lie in [1, n-1] for the
    // group order n.
    const Botan::BigInt x(scalar32.data(), scalar32.size());
    if (x.is_zero() || x >= p256().get_order()) {
        return tl::unexpected(std::string("pkcs8 encode: scalar out of range"));
    }
    const Botan::ECDSA_PrivateKey key(Botan::system_rng(), p256(), x);
    return pem_of(key);
}

// Recomputes the COSE key from the stored PEM, so a caller need not keep the public key
// separately.
Result<Bytes> cose_public_key_of(std::string_view private_key_pem) {
    auto key = read_key(private_key_pem);
    if (!key) return tl::unexpected(key.error());
    return cose_es256_public_key((*key)->public_point());
}

Result<RegistrationResult> create_passkey(std::string_view rp_id, bool backup_eligible,
                                          bool backup_state) {
    auto& rng = Botan::system_rng();
    const auto& order = p256().get_order();
    Botan::secure_vector<std::uint8_t> drawn(32);
    Botan::BigInt x;
    // Rejection sampling: a 32-byte draw is kept only if it lies in [1, n-1]. P-256's order is
    // just below 2^256, so retries are rare.
    do {
        rng.randomize(drawn.data(), drawn.size());
        x = Botan::BigInt(drawn.data(), drawn.size());
    } while (x.is_zero() || x >= order);
    const Botan::ECDSA_PrivateKey key(rng, p256(), x);

    // From here the PEM belongs to result, whose destructor wipes it, including on the early
    // returns below.
    RegistrationResult result;
    auto pem = pem_of(key);
    if (!pem) return tl::unexpected(pem.error());
    result.private_key_pem = std::move(*pem);

    auto cose = cose_es256_public_key(key.public_point());
    if (!cose) return tl::unexpected(cose.error());
    result.cose_public_key = std::move(*cose);

    // 16 random bytes; this id is also embedded in the authenticator data below.
    result.credential_id.resize(16);
    rng.randomize(result.credential_id.data(), result.credential_id.size());

    // Registration always uses counter 0 and sets user presence and user verification.
    const std::uint8_t flags = flags_for(kFlagUp | kFlagUv, backup_eligible, backup_state);
    auto auth_data =
        auth_data_for_create(rp_id, 0, flags, result.credential_id, result.cose_public_key);
    if (!auth_data) return tl::unexpected(auth_data.error());
    result.attestation_object = attestation_object_none(*auth_data);
    return result;
}

Result<AssertionResult>(assert)(std::string_view private_key_pem, std::string_view rp_id,
                                ByteView client_data_hash, std::uint32_t counter,
                                bool backup_eligible, bool backup_state) {
    auto key = read_key(private_key_pem);
    if (!key) return tl::unexpected(key.error());
    AssertionResult result;
    result.authenticator_data = auth_data_for_get(
        rp_id, counter, flags_for(kFlagUp | kFlagUv, backup_eligible, backup_state));
    // WebAuthn signs authenticator data followed by the client data hash; the hash length is not
    // checked here.
    Bytes message;
    message.reserve(result.authenticator_data.size() + client_data_hash.size());
    message.insert(message.end(), result.authenticator_data.begin(),
                   result.authenticator_data.end());
    message.insert(message.end(), client_data_hash.begin(), client_data_hash.end());
    // sign_with may throw; the exception is not converted into a Result.
    result.signature = sign_with(**key, message);
    return result;
}

Result<Bytes> sign_es256_der(std::string_view private_key_pem, ByteView message) {
    // Only the key is parsed; the message is signed as given, with SHA-256 applied inside the
    // signer.
    auto key = read_key(private_key_pem);
    if (!key) return tl::unexpected(key.error());
    return sign_with(**key, message);
}

Result<void> verify_es256_der(std::string_view private_key_pem, ByteView message,
                              ByteView signature) {
    // The key must parse before the signature is examined, so a bad PEM is reported first.
    auto key = read_key(private_key_pem);
    if (!key) return tl::unexpected(key.error());
    // Strict DER: SEQUENCE { INTEGER r, INTEGER s } and nothing else, in its one valid encoding.
    try {
        Botan::BigInt r, s;
        Botan::BER_Decoder(signature.data(), signature.size())
            .start_cons(Botan::SEQUENCE)
            .decode(r)
            .decode(s)
            .end_cons()
            .verify_end();
        // Re-encoding catches forms BER accepts but DER forbids, such as long-form lengths or
        // extra leading zero bytes in an integer; verify_end above already rejects trailing bytes.
        std::vector<std::uint8_t> again;
        Botan::DER_Encoder(again).start_cons(Botan::SEQUENCE).encode(r).encode(s).end_cons();
        if (!std::equal(again.begin(), again.end(), signature.begin(), signature.end())) {
            return tl::unexpected(std::string("bad DER sig: not in canonical DER form"));
        }
    } catch (const std::exception& e) {
        return tl::unexpected(std::string("bad DER sig: ") + e.what());
    }
    try {
        // A mismatch and a thrown error give distinct texts, both with the "signature did not
        // verify" prefix.
        Botan::PK_Verifier verifier(**key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
        if (!verifier.verify_message(message.data(), message.size(), signature.data(),
                                     signature.size())) {
            return tl::unexpected(std::string("signature did not verify: signature mismatch"));
        }
    } catch (const std::exception& e) {
        return tl::unexpected(std::string("signature did not verify: ") + e.what());
    }
    return {};
}

}  // namespace tessarn::bridge::webauthn
