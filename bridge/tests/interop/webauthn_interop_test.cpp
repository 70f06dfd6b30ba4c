// Passkeys made and used through the C interface, checked by an independent WebAuthn relying
// party (@simplewebauthn/server under node) and the private keys read by OpenSSL (node's crypto).
// One node run carries every case.
#include <gtest/gtest.h>

#include <botan/hex.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../ffi_fixture.h"
#include "tessarn/ffi.h"

namespace tessarn::bridge::ffi {
namespace {

using namespace testing;

// The peer takes WebAuthn fields as base64url, while the C interface hands back standard Base64,
// so values pass between the two through raw bytes.
std::string b64url(const Bytes& bytes) { return base64url_encode(bytes); }
Bytes std_b64(const Json& value) { return *base64_decode_strict(value.get<std::string>()); }
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Parses a JSON string returned by the C interface, then releases it with tessarn_string_free,
// because the text is read from that buffer. A null result is recorded as a test failure and
// yields an empty Json value instead of parsed data.
Json take_json(char* result) {
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return Json();
    Json j = Json::parse(result);
    tessarn_string_free(result);
    return j;
}

// Builds the clientDataJSON a browser would send. The exact bytes of this dump are what the peer
// hashes and what an assertion's signature covers, so the same string must reach both sides.
std::string client_data(const char* type, const std::string& challenge, const std::string& origin) {
    Json j = Json::object();
    j["type"] = type;
    j["challenge"] = challenge;
    j["origin"] = origin;
    j["crossOrigin"] = false;
    return j.dump();
}

// Writes every case to one JSON file, runs the node peer on it once, and returns everything the
// peer printed. The directory name carries the process id so parallel test processes do not share
// a file. stderr is merged into the output, so a node error appears in the caller's parse failure
// message, and a non-zero exit is reported with the output. If popen fails, the output stays empty
// and the caller's parse fails.
std::string run_peer(const Json& cases) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tessarn-webauthn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto input = dir / "cases.json";
    std::ofstream(input) << cases.dump();
    const std::string script = std::string(TESSARN_SOURCE_DIR) + "/tests/interop/webauthn_peer.mjs";
    const std::string command = "node '" + script + "' '" + input.string() + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    // The temporary directory is removed whether or not node succeeded.
    std::filesystem::remove_all(dir);
    return output;
}

// One registration made through the C interface: the peer case name, the relying party id, the
// origin, the credential id, and the vault returned by registration, over which the later
// assertion is made instead of the fixture.
struct Registered {
    std::string name;
    std::string rp;
    std::string origin;
    Bytes credential_id;
    Bytes file;  // the vault holding the passkey
};

TEST(WebAuthnInterop, RelyingPartyVerifiesRegistrationsAndAssertions) {
    const Bytes vault = fixture_bytes();
    ASSERT_FALSE(vault.empty());
    Json cases = {{"registrations", Json::array()},
                  {"authentications", Json::array()},
                  {"keys", Json::array()}};

    // Registrations through the C interface.
    std::vector<Registered> registered;
    // Both sites are registered on the unmodified fixture vault, so the two registrations do not
    // depend on each other.
    const std::pair<const char*, const char*> sites[] = {
        {"example.org", "https://example.org"}, {"login.example.com", "https://login.example.com"}};
    for (const auto& [rp, origin] : sites) {
        const Json reg = take_json(tessarn_passkey_register(
            vault.data(), vault.size(), kFixturePassword, rp, "Site", "grace", "Z3JhY2U=", ""));
        Registered r{std::string("register ") + rp, rp, origin, std_b64(reg.at("credential_id")),
                     std_b64(reg.at("new_vault"))};
        // The registration challenge only has to agree between the case and the clientDataJSON
        // built from it.
        const std::string challenge = b64url(text_bytes("challenge for " + r.rp));
        cases["registrations"].push_back(
            {{"name", r.name},
             {"rpID", r.rp},
             {"origin", r.origin},
             {"challenge", challenge},
             {"credentialId", b64url(r.credential_id)},
             {"clientDataJSON",
              b64url(text_bytes(client_data("webauthn.create", challenge, origin)))},
             {"attestationObject", b64url(std_b64(reg.at("attestation_object")))}});
        registered.push_back(std::move(r));
    }

    // Assertions through the C interface, over the vault each registration returned.
    for (std::size_t i = 0; i < registered.size(); ++i) {
        const auto& r = registered[i];
        // The sign-in challenge differs from the registration's, and the same encoded string goes
        // into both the client data and the expected challenge.
        const std::string challenge = b64url(text_bytes("sign in to " + r.rp));
        const std::string json = client_data("webauthn.get", challenge, r.origin);
        // The authenticator signs over this SHA-256 of the client data, which the C interface
        // takes as standard Base64. The peer recomputes it from clientDataJSON.
        const std::string hash = base64_encode(webauthn::sha256(text_bytes(json)));
        const std::string id = base64_encode(r.credential_id);
        const Json a =
            take_json(tessarn_passkey_assert(r.file.data(), r.file.size(), kFixturePassword,
                                             r.rp.c_str(), id.c_str(), hash.c_str()));
        // registration is the index i of the matching entry in cases["registrations"], which were
        // pushed in the same order.
        const Json good = {{"name", "assert " + r.rp},
                           {"registration", i},
                           {"rpID", r.rp},
                           {"origin", r.origin},
                           {"challenge", challenge},
                           {"credentialId", b64url(r.credential_id)},
                           {"clientDataJSON", b64url(text_bytes(json))},
                           {"authenticatorData", b64url(std_b64(a.at("authenticator_data")))},
                           {"signature", b64url(std_b64(a.at("signature")))},
                           {"userHandle", b64url(std_b64(a.at("user_handle")))}};
        cases["authentications"].push_back(good);
        // The peer must refuse what was not signed: another challenge in the client data.
        Json other = good;
        other["name"] = "other client data " + r.rp;
        // Only the challenge and client data change. authenticatorData and signature still come
        // from good, so the hash the peer recomputes no longer matches the signed one, and the
        // peer must report verified false.
        other["challenge"] = b64url(text_bytes("another challenge"));
        other["clientDataJSON"] =
            b64url(text_bytes(client_data("webauthn.get", other["challenge"], r.origin)));
        cases["authentications"].push_back(other);
    }

    // A passkey without the backup flags, made by the authenticator directly.
    const auto plain = webauthn::create_passkey("plain.test", false, false);
    ASSERT_TRUE(plain);
    {
        const std::string challenge = b64url(text_bytes("plain"));
        cases["registrations"].push_back(
            {{"name", "register plain.test"},
             {"rpID", "plain.test"},
             {"origin", "https://plain.test"},
             {"challenge", challenge},
             {"credentialId", b64url(plain->credential_id)},
             {"clientDataJSON",
              b64url(text_bytes(client_data("webauthn.create", challenge, "https://plain.test")))},
             {"attestationObject", b64url(plain->attestation_object)}});
        const std::string json = client_data("webauthn.get", challenge, "https://plain.test");
        // The parentheses stop a function-like assert macro from expanding, so this calls
        // webauthn::assert.
        const auto a = (webauthn::assert)(plain->private_key_pem, "plain.test",
                                          webauthn::sha256(text_bytes(json)), 0, false, false);
        ASSERT_TRUE(a);
        // Index 2, because the plain registration is the third one pushed. Its user handle is sent
        // empty.
        cases["authentications"].push_back({{"name", "assert plain.test"},
                                            {"registration", 2},
                                            {"rpID", "plain.test"},
                                            {"origin", "https://plain.test"},
                                            {"challenge", challenge},
                                            {"credentialId", b64url(plain->credential_id)},
                                            {"clientDataJSON", b64url(text_bytes(json))},
                                            {"authenticatorData", b64url(a->authenticator_data)},
                                            {"signature", b64url(a->signature)},
                                            {"userHandle", ""}});
    }

    // Private keys, including one whose scalar starts with zero bytes.
    const std::vector<std::pair<std::string, Bytes>> scalars = {
        {"rfc6979",
         Botan::hex_decode("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")},
        {"leading zeros",
         Botan::hex_decode("0000A9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721")},
        {"small",
         Botan::hex_decode("00000000000000000000000000000000000000000000000000000000000000AB")},
    };
    // Each scalar becomes a PEM private key. The peer reads it with node's crypto and reports its
    // JWK fields, which are checked further down against the scalar and the COSE key.
    for (const auto& [name, scalar] : scalars) {
        cases["keys"].push_back(
            {{"name", name}, {"pem", *webauthn::private_key_pem_from_scalar(scalar)}});
    }
    // The created passkey's key is the fourth entry. It has no scalar, so the d check is skipped
    // for it (i == 3 is not below scalars.size()).
    cases["keys"].push_back({{"name", "created"}, {"pem", plain->private_key_pem}});

    const std::string output = run_peer(cases);
    Json results;
    // The whole output must be a single JSON document, so any other text from node fails the test
    // and is shown.
    try {
        results = Json::parse(output);
    } catch (const std::exception&) {
        FAIL() << "the node peer did not answer with JSON: " << output;
    }

    const auto& regs = results.at("registrations");
    // Three registrations: the two C-interface sites and plain.test, in the order they were
    // pushed.
    ASSERT_EQ(regs.size(), 3u);
    for (const auto& r : regs) {
        SCOPED_TRACE(r.at("name").get<std::string>());
        EXPECT_EQ(r.at("verified"), true) << r.dump();
        EXPECT_EQ(r.value("fmt", ""), "none");
        // The ASCII bytes of "tessarn-core-v01" as a UUID.
        EXPECT_EQ(r.value("aaguid", ""), "74657373-6172-6e2d-636f-72652d763031");
        EXPECT_EQ(r.value("counter", -1), 0);
        EXPECT_EQ(r.value("userVerified", false), true);
    }
    // Passkeys from the C interface must carry the backup flags and the plain one must not. Index
    // 1 is checked only by the loop above.
    EXPECT_EQ(regs[0].value("deviceType", ""), "multiDevice");
    EXPECT_EQ(regs[0].value("backedUp", false), true);
    EXPECT_EQ(regs[2].value("deviceType", ""), "singleDevice");
    EXPECT_EQ(regs[2].value("backedUp", true), false);
    // The COSE key the peer read is the one of the key text.
    EXPECT_EQ(*base64url_decode(regs[2].value("publicKey", "")), plain->cose_public_key);

    const auto& auths = results.at("authentications");
    // Five authentications: one good and one altered case per C-interface site, plus the plain
    // assertion.
    ASSERT_EQ(auths.size(), 5u);
    for (const auto& a : auths) {
        const std::string name = a.at("name");
        SCOPED_TRACE(name);
        // Cases named "assert ..." must verify and the "other client data ..." cases must not.
        // Every verified assertion keeps counter 0, like the registrations.
        const bool should_verify = name.rfind("assert ", 0) == 0;
        EXPECT_EQ(a.at("verified"), should_verify) << a.dump();
        if (should_verify) {
            EXPECT_EQ(a.value("newCounter", -1), 0);
        }
    }

    const auto& keys = results.at("keys");
    // Four keys: the three scalars and the created passkey's key.
    ASSERT_EQ(keys.size(), 4u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& k = keys[i];
        SCOPED_TRACE(k.at("name").get<std::string>());
        ASSERT_FALSE(k.contains("error")) << k.dump();
        EXPECT_EQ(k.at("kty"), "EC");
        EXPECT_EQ(k.at("crv"), "P-256");
        const std::string pem = cases["keys"][i]["pem"];
        const Bytes cose = *webauthn::cose_public_key_of(pem);
        // The COSE key is read at fixed offsets. x is bytes 10 to 41 and y runs from byte 45 to
        // the end, each 32 bytes for P-256, with CBOR map and label headers before and between
        // them. This relies on that exact layout.
        EXPECT_EQ(*base64url_decode(k.at("x").get<std::string>()),
                  Bytes(cose.begin() + 10, cose.begin() + 42));
        EXPECT_EQ(*base64url_decode(k.at("y").get<std::string>()),
                  Bytes(cose.begin() + 45, cose.end()));
        // d is compared as the full 32-byte scalar, so the "leading zeros" and "small" keys check
        // that zero bytes survive the round trip rather than being stripped.
        if (i < scalars.size()) {
            EXPECT_EQ(*base64url_decode(k.at("d").get<std::string>()), scalars[i].second);
        }
    }
}

}  // namespace
}  // namespace tessarn::bridge::ffi
