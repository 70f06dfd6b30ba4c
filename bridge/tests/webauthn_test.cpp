// The ES256 software authenticator: RFC 6979 vectors, key text, byte layouts and error texts.
#include <gtest/gtest.h>

#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hex.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <string>

#include "webauthn.h"

namespace tessarn::bridge::webauthn {
namespace {

Bytes hex(const std::string& text) { return Botan::hex_decode(text); }
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// DER of SEQUENCE { INTEGER r, INTEGER s } for 32-byte r and s (a zero byte in front of a set
// high bit, leading zero bytes dropped otherwise).
Bytes der_signature(const Bytes& r, const Bytes& s) {
    const auto integer = [](Bytes v) {
        while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        Bytes out = {0x02, static_cast<std::uint8_t>(v.size())};
        out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    const Bytes ri = integer(r);
    const Bytes si = integer(s);
    Bytes out = {0x30, static_cast<std::uint8_t>(ri.size() + si.size())};
    out.insert(out.end(), ri.begin(), ri.end());
    out.insert(out.end(), si.begin(), si.end());
    return out;
}

// RFC 6979 appendix A.2.5: the P-256 key and its SHA-256 signatures.
const std::string kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const std::string kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const std::string kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

std::string rfc_pem() { return *private_key_pem_from_scalar(hex(kRfcKey)); }

struct Rfc6979Row {
    const char* name;
    const char* message;
    const char* r;
    const char* s;
};

class Rfc6979 : public ::testing::TestWithParam<Rfc6979Row> {};

TEST_P(Rfc6979, SignatureMatchesTheVectorByteForByte) {
    const auto& row = GetParam();
    const std::string pem = rfc_pem();
    const auto signature = sign_es256_der(pem, text_bytes(row.message));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(Botan::hex_encode(*signature),
              Botan::hex_encode(der_signature(hex(row.r), hex(row.s))));
    EXPECT_TRUE(verify_es256_der(pem, text_bytes(row.message), *signature));
}

INSTANTIATE_TEST_SUITE_P(
    P256Sha256, Rfc6979,
    ::testing::Values(
        Rfc6979Row{"sample", "sample",
                   "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
                   "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        // s starts with 0x01: the INTEGER is 32 bytes without a zero in front.
        Rfc6979Row{"test", "test",
                   "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
                   "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(WebAuthnKey, CoseKeyOfTheRfcKeyIsLaidOutByteForByte) {
    const auto cose = cose_public_key_of(rfc_pem());
    ASSERT_TRUE(cose) << cose.error();
    const Bytes expected = hex("A5010203262001215820" + kRfcUx + "225820" + kRfcUy);
    ASSERT_EQ(expected.size(), kCoseKeySize);
    EXPECT_EQ(Botan::hex_encode(*cose), Botan::hex_encode(expected));
}

TEST(WebAuthnKey, PemIsPkcs8WithLineFeedsAnd64CharacterLines) {
    const std::string pem = rfc_pem();
    EXPECT_TRUE(starts_with(pem, "-----BEGIN PRIVATE KEY-----\n")) << pem;
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END PRIVATE KEY-----\n");
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    std::size_t start = 0;
    while (start < pem.size()) {
        const std::size_t end = pem.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 64u);
        start = end + 1;
    }
    // Botan's own reader takes it as a P-256 ECDSA key with the same scalar.
    Botan::DataSource_Memory source(pem);
    const auto key = Botan::PKCS8::load_key(source);
    const auto* ec = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->domain(), Botan::EC_Group("secp256r1"));
    EXPECT_EQ(ec->private_value(), Botan::BigInt("0x" + kRfcKey));
}

TEST(WebAuthnKey, ScalarWithLeadingZeroBytesIsStillWrittenAs32Bytes) {
    Bytes scalar = hex(kRfcKey);
    scalar[0] = 0;
    scalar[1] = 0;
    const auto pem = private_key_pem_from_scalar(scalar);
    ASSERT_TRUE(pem) << pem.error();
    const auto full = private_key_pem_from_scalar(hex(kRfcKey));
    std::string label;
    const auto der = Botan::PEM_Code::decode(*pem, label);
    const auto full_der = Botan::PEM_Code::decode(*full, label);
    EXPECT_EQ(der.size(), full_der.size());
    // OCTET STRING of 32 bytes holding the scalar with its zeros.
    Bytes needle = {0x04, 0x20};
    needle.insert(needle.end(), scalar.begin(), scalar.end());
    EXPECT_NE(std::search(der.begin(), der.end(), needle.begin(), needle.end()), der.end());
    // And it signs and verifies.
    const auto signature = sign_es256_der(*pem, text_bytes("m"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verify_es256_der(*pem, text_bytes("m"), *signature));
}

TEST(WebAuthnKey, ScalarsOutsideTheGroupAreRefused) {
    EXPECT_FALSE(private_key_pem_from_scalar(Bytes(32, 0)));
    // The group order n itself.
    EXPECT_FALSE(private_key_pem_from_scalar(
        hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")));
    EXPECT_FALSE(private_key_pem_from_scalar(Bytes(31, 1)));
}

TEST(WebAuthnKey, KeysOfOtherWritersAreRead) {
    // Botan's own PKCS#8 writer (curve parameters in the structure, minimal scalar).
    Botan::ECDSA_PrivateKey key(Botan::system_rng(), Botan::EC_Group("secp256r1"));
    const std::string pem = Botan::PKCS8::PEM_encode(key);
    const auto signature = sign_es256_der(pem, text_bytes("other writer"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(verify_es256_der(pem, text_bytes("other writer"), *signature));
}

struct BadKeyRow {
    const char* name;
    std::string pem;
};

TEST(WebAuthnKey, WrongLabelsCurvesAndTextAreRefused) {
    Botan::ECDSA_PrivateKey p384(Botan::system_rng(), Botan::EC_Group("secp384r1"));
    std::string label;
    const auto der = Botan::PEM_Code::decode(rfc_pem(), label);
    const std::vector<BadKeyRow> rows = {
        {"other label", Botan::PEM_Code::encode(der, "EC PRIVATE KEY")},
        {"other curve", Botan::PKCS8::PEM_encode(p384)},
        {"not PEM", "hello"},
        {"empty", ""},
        {"garbage inside", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto signature = sign_es256_der(row.pem, text_bytes("x"));
        ASSERT_FALSE(signature);
        EXPECT_TRUE(starts_with(signature.error(), "bad private key PEM: ")) << signature.error();
        const auto assertion = (assert)(row.pem, "example.org", Bytes(32, 1), 0, false, false);
        ASSERT_FALSE(assertion);
        EXPECT_TRUE(starts_with(assertion.error(), "bad private key PEM: "));
    }
}

TEST(WebAuthnSignature, DeterministicAndCheckedAgainstTheMessage) {
    const std::string pem = rfc_pem();
    const Bytes message = text_bytes("message");
    const auto first = sign_es256_der(pem, message);
    const auto second = sign_es256_der(pem, message);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_LE(first->size(), 72u);
    EXPECT_TRUE(verify_es256_der(pem, message, *first));

    const auto changed = verify_es256_der(pem, text_bytes("massage"), *first);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(starts_with(changed.error(), "signature did not verify: ")) << changed.error();

    const auto garbage = verify_es256_der(pem, message, text_bytes("not der"));
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(starts_with(garbage.error(), "bad DER sig: ")) << garbage.error();

    // Trailing bytes after the SEQUENCE are not DER.
    Bytes trailing = *first;
    trailing.push_back(0);
    const auto extra = verify_es256_der(pem, message, trailing);
    ASSERT_FALSE(extra);
    EXPECT_TRUE(starts_with(extra.error(), "bad DER sig: ")) << extra.error();
}

TEST(WebAuthnData, CborByteStringHeadersSwitchAtTheirLimits) {
    EXPECT_EQ(cbor_byte_string_header(0), (Bytes{0x40}));
    EXPECT_EQ(cbor_byte_string_header(23), (Bytes{0x57}));
    EXPECT_EQ(cbor_byte_string_header(24), (Bytes{0x58, 0x18}));
    EXPECT_EQ(cbor_byte_string_header(255), (Bytes{0x58, 0xff}));
    EXPECT_EQ(cbor_byte_string_header(256), (Bytes{0x59, 0x01, 0x00}));
    EXPECT_EQ(cbor_byte_string_header(65535), (Bytes{0x59, 0xff, 0xff}));
    EXPECT_EQ(cbor_byte_string_header(65536), (Bytes{0x5a, 0x00, 0x01, 0x00, 0x00}));
}

TEST(WebAuthnData, AssertionDataIsHashFlagsAndCounter) {
    const Bytes rp_hash = sha256(text_bytes("example.org"));
    // SHA-256("example.org"), computed independently.
    EXPECT_EQ(Botan::hex_encode(rp_hash),
              "BFABC37432958B063360D3AD6461C9C4735AE7F8EDD46592A5E0F01452B2E4B5");
    const struct {
        bool be, bs;
        std::uint8_t flags;
    } rows[] = {{false, false, 0x05}, {true, false, 0x0d}, {false, true, 0x15}, {true, true, 0x1d}};
    const std::string pem = rfc_pem();
    const Bytes client_hash = sha256(text_bytes("{\"type\":\"webauthn.get\"}"));
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.flags));
        const auto result = (assert)(pem, "example.org", client_hash, 0, row.be, row.bs);
        ASSERT_TRUE(result) << result.error();
        const Bytes& data = result->authenticator_data;
        ASSERT_EQ(data.size(), 37u);
        EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), data.begin()));
        EXPECT_EQ(data[32], row.flags);
        EXPECT_EQ(Bytes(data.begin() + 33, data.end()), (Bytes{0, 0, 0, 0}));
        Bytes signed_message = data;
        signed_message.insert(signed_message.end(), client_hash.begin(), client_hash.end());
        EXPECT_TRUE(verify_es256_der(pem, signed_message, result->signature));
    }
    const Bytes counted = auth_data_for_get("a", 0x01020304, 0x05);
    EXPECT_EQ(Bytes(counted.begin() + 33, counted.end()), (Bytes{1, 2, 3, 4}));
}

TEST(WebAuthnData, CreationDataAndAttestationObjectLayout) {
    const auto created = create_passkey("example.org", true, true);
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(created->credential_id.size(), 16u);
    ASSERT_EQ(created->cose_public_key.size(), 77u);
    const Bytes& att = created->attestation_object;
    ASSERT_EQ(att.size(), 178u);
    const Bytes prefix =
        hex("A363666D74646E6F6E656761747453746D74A068617574684461746158"
            "94");
    EXPECT_EQ(Bytes(att.begin(), att.begin() + 30), prefix);
    const Bytes data(att.begin() + 30, att.end());
    ASSERT_EQ(data.size(), 148u);
    const Bytes rp_hash = sha256(text_bytes("example.org"));
    EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), data.begin()));
    EXPECT_EQ(data[32], 0x5d);
    EXPECT_EQ(Bytes(data.begin() + 33, data.begin() + 37), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(std::string(data.begin() + 37, data.begin() + 53), "tessarn-core-v01");
    EXPECT_EQ(Bytes(data.begin() + 53, data.begin() + 55), (Bytes{0x00, 0x10}));
    EXPECT_EQ(Bytes(data.begin() + 55, data.begin() + 71), created->credential_id);
    EXPECT_EQ(Bytes(data.begin() + 71, data.end()), created->cose_public_key);
    // The key text belongs to the public key in the creation data.
    EXPECT_EQ(*cose_public_key_of(created->private_key_pem), created->cose_public_key);

    const auto plain = create_passkey("example.org", false, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->attestation_object[30 + 32], 0x45);
    EXPECT_NE(plain->credential_id, created->credential_id);
    EXPECT_NE(plain->private_key_pem, created->private_key_pem);
}

TEST(WebAuthnData, CredentialIdLengthLimit) {
    const Bytes cose(77, 0);
    const auto longest = auth_data_for_create("rp", 0, 0x05, Bytes(65535, 7), cose);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 37u + 16 + 2 + 65535 + 77);
    EXPECT_EQ((*longest)[32], 0x45);
    EXPECT_EQ((*longest)[53], 0xff);
    EXPECT_EQ((*longest)[54], 0xff);
    const auto too_long = auth_data_for_create("rp", 0, 0x05, Bytes(65536, 7), cose);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "credential id too long");
}

TEST(WebAuthnData, IdentityPointHasNoCoseKey) {
    const auto result = cose_es256_public_key(Botan::EC_Group("secp256r1").zero_point());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "public key missing x coordinate");
}

}  // namespace
}  // namespace tessarn::bridge::webauthn
