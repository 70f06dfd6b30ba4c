/*
 * Builds the fixed vault that the C-interface tests share, and reads back the stored copy of it
 * from the source tree. `fixture_entry` makes an entry with a fixed id and timestamps. `with_otp`
 * and `with_passkey` each take an entry by value and return it with extra fields. `fixture_vault`
 * puts four entries in the root and five in a "Work" group. Because the ids and times are fixed,
 * tests can refer to entries through the `k...Id` constants.
 */
#pragma once
// The small vault behind the C interface tests (C++ and C): built here, stored as
// tests/data/ffi_vault.kdbx (password "correct horse"), fast key derivation.
#include <botan/hex.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffi_support.h"
#include "tessarn/core/model.h"
#include "tessarn/core/otp.h"
#include "tessarn/core/passkey.h"
#include "tessarn/kdbx/storage.h"
#include "webauthn.h"

namespace tessarn::bridge::ffi::testing {

inline const char* const kFixturePassword = "correct horse";
// The path is relative to `TESSARN_SOURCE_DIR`, so it does not depend on the working directory.
inline const std::string kFixturePath =
    std::string(TESSARN_SOURCE_DIR) + "/bridge/tests/data/ffi_vault.kdbx";

// Fixed id strings, dereferenced by `id_of`, so each must parse as an entry id.
inline const char* const kMailId = "11111111-1111-4111-8111-111111111111";
inline const char* const kBankId = "22222222-2222-4222-8222-222222222222";
inline const char* const kEmptyId = "33333333-3333-4333-8333-333333333333";
inline const char* const kUmlautId = "44444444-4444-4444-8444-444444444444";
inline const char* const kCounterId = "55555555-5555-4555-8555-555555555555";
inline const char* const kImportedId = "66666666-6666-4666-8666-666666666666";
inline const char* const kPasskeyAId = "77777777-7777-4777-8777-777777777777";
inline const char* const kPasskeyBId = "88888888-8888-4888-8888-888888888888";
inline const char* const kOtherSiteId = "99999999-9999-4999-8999-999999999999";

// RFC 4226 appendix D secret ("12345678901234567890"); counter 5 gives "254676".
inline const char* const kHotpUri =
    "otpauth://hotp/Counter?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=5";
inline const char* const kTotpUri = "otpauth://totp/Mail?secret=JBFHX9CSUMMI2IFV";

// Credential ids 01..10 and 11..20, user handle "user" (URL-safe, unpadded as stored).
inline const char* const kCredA = "AQIDBAUGBwgJCgsMDQ4PEA";
inline const char* const kCredB = "ERITFBUWFxgZGhscHR4fIA";
inline const char* const kCredOther = "ISIjJCUmJygpKissLS4vMA";
inline const char* const kHandleUser = "dXNlcg";

// Assumes `text` parses, since the result is dereferenced unchecked.
inline core::EntryId id_of(const char* text) { return *core::EntryId::parse(text); }

inline std::string pem_for(const char* scalar_hex) {
    // The hex scalar is decoded to bytes and the conversion's result is dereferenced, so it must
    // succeed.
    return *webauthn::private_key_pem_from_scalar(Botan::hex_decode(scalar_hex));
}
// The RFC 6979 A.2.5 key, and two more.
inline std::string pem_a() {
    return pem_for("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
}
inline std::string pem_b() {
    return pem_for("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
}
inline std::string pem_other() {
    // Gives the third passkey a key of its own, distinct from both others.
    return pem_for("00000000000000000000000000000000000000000000000000000000000000AB");
}

inline core::Entry fixture_entry(const char* id, const std::string& title,
                                 const std::string& username, const std::string& password,
                                 const std::string& url, std::int64_t modified = 1'700'000'000) {
    core::Entry e;
    e.id = id_of(id);
    e.title = title;
    e.username = username;
    e.password = password;
    e.url = url;
    e.created = core::Time::from_unix(1'700'000'000);
    e.modified = core::Time::from_unix(modified);
    return e;
}

inline core::Entry with_passkey(core::Entry e, const std::string& rp, const std::string& cred,
                                const std::string& handle, const std::string& pem, bool be,
                                bool bs) {
    core::Passkey pk;
    pk.username = e.username;
    pk.relying_party = rp;
    pk.credential_id = cred;
    pk.user_handle = handle;
    pk.private_key_pem = pem;
    // Every passkey built here gets this same generated user id.
    pk.generated_user_id = "f0f0f0f0-0000-4000-8000-000000000000";
    pk.flag_be = be;
    pk.flag_bs = bs;
    // The passkey is stored only through the entry's fields; `e` is a copy, so the caller's entry
    // is unchanged.
    pk.write_into_fields(e.fields);
    return e;
}

inline core::Entry with_otp(core::Entry e, const char* uri) {
    // The code is written under the literal "otp" key as a protected value.
    e.fields["otp"] = core::FieldValue::protect(uri);
    return e;
}

inline core::Vault fixture_vault() {
    core::Vault v;
    v.meta.name = "Fixture";
    v.meta.created = core::Time::from_unix(1'700'000'000);
    v.meta.modified = v.meta.created;
    v.root.id = id_of("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    v.root.name = "Root";
    v.root.created = v.meta.created;
    v.root.modified = v.meta.created;
    // Sets the key derivation parameters that make opening the stored file fast.
    v.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};

    v.root.entries.push_back(with_otp(
        fixture_entry(kMailId, "Mail", "alice", "p\"w\\1\t", "https://mail.example.com/login"),
        kTotpUri));
    v.root.entries.push_back(fixture_entry(kBankId, "bank", "bob", "", "https://bank.example.org"));
    v.root.entries.push_back(fixture_entry(kEmptyId, "Empty", "", "", "https://empty.example.net"));
    // A one-time code without a URL, and a title that sorts after every ASCII one.
    v.root.entries.push_back(
        with_otp(fixture_entry(kUmlautId, "\xC3\x84rger", "", "only-pw", ""), kHotpUri));

    core::Group work;
    work.id = id_of("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    work.name = "Work";
    work.created = v.meta.created;
    work.modified = v.meta.created;
    work.entries.push_back(
        with_otp(fixture_entry(kCounterId, "Counter", "carol", "x", "https://counter.example.io"),
                 kHotpUri));
    // Written by another application: its credential id is no URL-safe Base64.
    work.entries.push_back(with_passkey(
        fixture_entry(kImportedId, "Imported", "", "", "https://example.org", 1'700'000'300),
        "example.org", "not base64!", kHandleUser, pem_b(), false, false));
    work.entries.push_back(with_passkey(
        fixture_entry(kPasskeyAId, "Passkey A", "", "", "https://example.org", 1'700'000'100),
        "example.org", kCredA, kHandleUser, pem_a(), true, true));
    work.entries.push_back(with_passkey(
        fixture_entry(kPasskeyBId, "Passkey B", "", "", "https://example.org", 1'700'000'200),
        "example.org", kCredB, "", pem_b(), false, false));
    // Its user handle does not decode: it is offered with an empty one.
    work.entries.push_back(with_passkey(
        fixture_entry(kOtherSiteId, "Other site", "", "", "https://other.test", 1'700'000'100),
        "Other.TEST", kCredOther, "***", pem_other(), true, false));
    v.root.groups.push_back(std::move(work));
    return v;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the read yields an empty vector rather than failing.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> fixture_bytes() { return read_bytes(kFixturePath); }

}  // namespace tessarn::bridge::ffi::testing
