// Passkeys for a browser's page: the origin checked against the relying party as WebAuthn checks
// it, a registration placed on the site's login with its earlier version in the history, and an
// assertion that verifies against the stored key; a wrong origin or an unknown credential gets
// nothing. (@simplewebauthn/server checks the same through the browser protocol, in the interop
// tests.)
#include <gtest/gtest.h>

#include <string>

#include "bridge_test_util.h"
#include "tessarn/bridge/api.h"
#include "tessarn/core/passkey.h"
#include "tessarn/kdbx/storage.h"
#include "webauthn.h"

namespace tessarn::bridge {
namespace {

using testing::BridgeTest;
using testing::install_session;
using testing::make_entry;
using testing::make_vault;

using PasskeySiteTest = BridgeTest;

// Copies the string's characters without a terminator.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// With no session installed, all three passkey entry points answer VaultLocked.
TEST_F(PasskeySiteTest, LockedVaultAnswersLocked) {
    EXPECT_EQ(passkey_site("https://example.com", "").error().code(), ErrorCode::VaultLocked);
    EXPECT_EQ(passkey_register("https://example.com", "", "u", {}, "t").error().code(),
              ErrorCode::VaultLocked);
    EXPECT_EQ(passkey_assert("https://example.com", "", {1}, Bytes(32)).error().code(),
              ErrorCode::VaultLocked);
}

// The rows cover accepted pairs, insecure schemes, hosts that cannot own a passkey, and relying
// parties that do not match the origin.
TEST_F(PasskeySiteTest, OriginAndRelyingPartyAreCheckedAsWebAuthnDoes) {
    install_session(make_vault());
    struct Row {
        const char* origin;
        const char* rp_id;
        // 0 means accepted, 1 not a secure origin, 2 no domain a passkey can belong to, 3 a
        // relying party that does not cover the origin.
        std::uint32_t status;
        const char* used;
    };
    const Row rows[] = {
        {"https://example.com", "", 0, "example.com"},
        {"https://example.com:8443", "example.com", 0, "example.com"},
        {"https://login.Example.com", "example.com", 0, "example.com"},
        {"https://login.example.com", "LOGIN.example.com", 0, "login.example.com"},
        {"http://localhost:8080", "", 0, "localhost"},
        {"http://localhost:8080", "localhost", 0, "localhost"},
        {"http://app.localhost", "localhost", 0, "localhost"},
        // Not a secure origin.
        {"http://example.com", "example.com", 1, ""},
        {"ftp://example.com", "", 1, ""},
        {"example.com", "", 1, ""},
        {"", "", 1, ""},
        // No domain a passkey can belong to.
        {"https://127.0.0.1:8443", "", 2, ""},
        {"https://[::1]", "", 2, ""},
        {"https://login.example.co.uk", "co.uk", 2, ""},
        {"https://example.com", "com", 2, ""},
        // Another site, a domain below the page's, or a look-alike suffix.
        {"https://example.com", "example.org", 3, ""},
        {"https://example.com", "login.example.com", 3, ""},
        {"https://notexample.com", "example.com", 3, ""},
        {"https://example.com.evil.net", "example.com", 3, ""},
        {"http://localhost", "example.com", 3, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.origin) + " / " + row.rp_id);
        const auto site = passkey_site(row.origin, row.rp_id);
        ASSERT_TRUE(site);
        EXPECT_EQ(site->status, row.status);
        EXPECT_EQ(site->rp_id, row.used);
        // The vault from make_vault has no entries, so no row offers credentials.
        EXPECT_TRUE(site->credentials.empty());
        // Every rejected pair also makes registration and assertion fail as InvalidUrl, before any
        // key work.
        if (row.status != 0) {
            EXPECT_EQ(passkey_register(row.origin, row.rp_id, "u", {1}, "t").error().code(),
                      ErrorCode::InvalidUrl);
            EXPECT_EQ(passkey_assert(row.origin, row.rp_id, {1}, Bytes(32)).error().code(),
                      ErrorCode::InvalidUrl);
        }
    }
}

TEST_F(PasskeySiteTest, RegisterThenAssertWithTheStoredKey) {
    core::Vault vault = make_vault();
    vault.root.entries.push_back(make_entry("Example", "alice", "https://example.com/login"));
    vault.root.entries.push_back(make_entry("Other", "bob", "https://other.org"));
    // Only the first entry's URL lies on example.com, so that entry must receive the passkey.
    const std::string login_id = vault.root.entries[0].id.to_string();
    install_session(vault, "secret");

    const Bytes handle = text_bytes("user-handle-1");
    // Registers from a subdomain that names its parent as relying party.
    const auto created =
        passkey_register("https://login.example.com", "example.com", "alice", handle, "Example");
    ASSERT_TRUE(created) << created.error().message();
    // The site's one login gets it, its earlier version kept.
    EXPECT_EQ(created->entry_id, login_id);
    EXPECT_EQ(created->credential_id.size(), 16u);
    const Bytes& att = created->attestation_object;
    // The attestation object ends with the authenticator data. The reverse comparison checks att's
    // tail against the whole authenticator data.
    ASSERT_GT(att.size(), created->authenticator_data.size());
    EXPECT_TRUE(std::equal(created->authenticator_data.rbegin(), created->authenticator_data.rend(),
                           att.rbegin()));
    // The first 32 bytes of the authenticator data are the SHA-256 of the relying party id.
    EXPECT_EQ(Bytes(created->authenticator_data.begin(), created->authenticator_data.begin() + 32),
              webauthn::sha256(text_bytes("example.com")));
    // UP, UV, BE, BS and AT.
    EXPECT_EQ(created->authenticator_data[32], 0x5d);

    // Saves the session and reopens the file with its password, so the checks below see what was
    // persisted.
    const auto saved = kdbx::open_bytes(*save_vault(), kdbx::UnlockKey::from_password("secret"));
    ASSERT_TRUE(saved);
    const core::Entry& login = saved->root.entries[0];
    ASSERT_TRUE(login.passkey());
    const core::Passkey pk = *login.passkey();
    EXPECT_EQ(pk.relying_party, "example.com");
    EXPECT_EQ(pk.username, "alice");
    // The user handle is kept as text in the entry, not as the raw handle bytes.
    EXPECT_EQ(pk.user_handle, "dXNlci1oYW5kbGUtMQ");
    // Placing the passkey pushed one history copy without a passkey. That copy carries
    // make_entry's password, "pw-" followed by the title.
    ASSERT_EQ(login.history.size(), 1u);
    EXPECT_FALSE(login.history[0].has_passkey());
    EXPECT_EQ(login.history[0].password, "pw-Example");

    // Offered to the site (and to its subdomains naming it), with no key material.
    const auto site = passkey_site("https://example.com", "");
    ASSERT_TRUE(site);
    ASSERT_EQ(site->credentials.size(), 1u);
    EXPECT_EQ(site->credentials[0].credential_id, created->credential_id);
    EXPECT_EQ(site->credentials[0].user_handle, handle);
    EXPECT_EQ(site->credentials[0].user_name, "alice");
    EXPECT_EQ(site->credentials[0].entry_id, login_id);
    // A site with no passkey gets an empty list rather than an error.
    EXPECT_TRUE(passkey_site("https://other.org", "")->credentials.empty());

    // Any 32-byte value serves as the client data hash; this one is a digest of a short JSON text.
    const Bytes client_hash = webauthn::sha256(text_bytes("{\"type\":\"webauthn.get\"}"));
    const auto signed_in =
        passkey_assert("https://example.com", "", created->credential_id, client_hash);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->entry_id, login_id);
    EXPECT_EQ(signed_in->user_handle, handle);
    // Flags 0x1d are the registration's 0x5d without the AT bit 0x40, since an assertion carries
    // no attested credential.
    EXPECT_EQ(signed_in->authenticator_data, webauthn::auth_data_for_get("example.com", 0, 0x1d));
    // The signature covers the authenticator data followed by the client data hash. It must verify
    // with the private key stored in the entry.
    Bytes message = signed_in->authenticator_data;
    message.insert(message.end(), client_hash.begin(), client_hash.end());
    EXPECT_TRUE(webauthn::verify_es256_der(pk.private_key_pem, message, signed_in->signature));

    // An unknown credential, another site's page, a hash of the wrong size: nothing is signed.
    Bytes unknown = created->credential_id;
    // Flipping one bit gives a credential id that no entry holds.
    unknown[0] ^= 1;
    EXPECT_EQ(passkey_assert("https://example.com", "", unknown, client_hash).error().code(),
              ErrorCode::EntryNotFound);
    // other.org is a valid origin, but the credential belongs to example.com, so the error is
    // EntryNotFound rather than InvalidUrl.
    EXPECT_EQ(
        passkey_assert("https://other.org", "", created->credential_id, client_hash).error().code(),
        ErrorCode::EntryNotFound);
    // evil.net cannot claim example.com, so the pair is rejected before any credential is looked
    // up.
    EXPECT_EQ(passkey_assert("https://evil.net", "example.com", created->credential_id, client_hash)
                  .error()
                  .code(),
              ErrorCode::InvalidUrl);
    // A 31-byte client hash is refused with ErrorCode::Other.
    EXPECT_EQ(
        passkey_assert("https://example.com", "", created->credential_id, Bytes(31)).error().code(),
        ErrorCode::Other);
}

TEST_F(PasskeySiteTest, ASecondPasskeyOfTheSiteGoesOnANewEntry) {
    install_session(make_vault(), "secret");
    // The empty vault has no login for the site, so the first registration creates an entry. With
    // no title given, that entry is titled by the relying party (checked at the end).
    const auto first = passkey_register("https://example.com", "", "alice", {1}, "");
    const auto second = passkey_register("https://example.com", "", "bob", {2}, "Example Corp");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The site's only entry now holds a passkey, so the second registration creates another entry
    // instead of replacing it.
    EXPECT_NE(first->entry_id, second->entry_id);
    const auto site = passkey_site("https://example.com", "");
    ASSERT_EQ(site->credentials.size(), 2u);
    const auto detail = entry(second->entry_id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->title, "Example Corp");
    // A new entry takes the origin as its URL and the registration's user name as its username.
    EXPECT_EQ(detail->url, "https://example.com");
    EXPECT_EQ(detail->username, "bob");
    EXPECT_EQ(entry(first->entry_id)->title, "example.com");
}

}  // namespace
}  // namespace tessarn::bridge
