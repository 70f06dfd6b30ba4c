// Passkeys for a browser's page: which the open vault holds for a relying party, a new one
// registered on the site's login, and an assertion signed with one, through the ES256
// authenticator. The page's origin is checked against the relying party as WebAuthn checks it,
// so that a page never reaches the passkeys of a site it is not part of.
#include <optional>
#include <string>
#include <string_view>

#include "ffi_support.h"
#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/core/passkey.h"
#include "tessarn/core/urlmatch.h"
#include "webauthn.h"

namespace tessarn::bridge {

namespace {

// These numbers go out unchanged as PasskeySite's status, so they are the values the page sees.
enum SiteStatus : std::uint32_t {
    kAllowed = 0,
    kOriginNotAllowed = 1,
    kInvalidDomain = 2,
    kRelyingPartyMismatch = 3,
};

// Lowers ASCII letters only. Every other byte, including those of non-ASCII names, is left as it
// is.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_localhost_name(std::string_view host) {
    // Matches "localhost" itself or any name ending in ".localhost"; "mylocalhost" is neither.
    return host == "localhost" || host.ends_with(".localhost");
}

struct Checked {
    // Starts as kOriginNotAllowed, so each early return about the origin's scheme or host reports
    // that without setting it.
    std::uint32_t status = kOriginNotAllowed;
    std::string rp_id;
};

// WebAuthn's rules: a secure origin (https, or http on a localhost name, as browsers treat it), and
// a relying party that is its host or a registrable domain above it, never an IP address or a
// public suffix.
Checked check_site(std::string_view origin, std::string_view rp_id) {
    Checked out;
    const auto scheme = core::scheme_of(origin);
    const auto host_text = core::extract_host(origin);
    // A missing scheme or host, or an empty host, fails the origin check.
    if (!scheme || !host_text || host_text->empty()) return out;
    const std::string host = ascii_lower(*host_text);
    if (*scheme != "https" && !(*scheme == "http" && is_localhost_name(host))) return out;
    // An empty relying party defaults to the page's host, so the suffix check below passes on
    // equality.
    const std::string rp = rp_id.empty() ? host : ascii_lower(rp_id);
    // Localhost names skip the registrable-domain test.
    if (!is_localhost_name(rp) && !core::registrable_domain(rp)) {
        out.status = kInvalidDomain;
        return out;
    }
    // The relying party must equal the host or be a whole-label suffix of it. Host
    // "login.example.com" with rp "example.com" passes because the byte before the suffix is '.'.
    // Host "badexample.com" fails because that byte is 'd'.
    if (rp != host && !(host.size() > rp.size() && host.ends_with(rp) &&
                        host[host.size() - rp.size() - 1] == '.')) {
        out.status = kRelyingPartyMismatch;
        return out;
    }
    out.status = kAllowed;
    out.rp_id = rp;
    return out;
}

// Folds every refused status into one InvalidUrl error. On success it returns the lowercased
// relying party that same_relying_party expects.
Result<std::string> allowed_relying_party(std::string_view origin, std::string_view rp_id) {
    Checked checked = check_site(origin, rp_id);
    if (checked.status != kAllowed)
        return error(ErrorCode::InvalidUrl, "the page may not use passkeys of this relying party");
    return std::move(checked.rp_id);
}

// Key material of a passkey read from an entry, wiped when it goes.
struct StoredPasskey {
    std::optional<core::Passkey> value;
    // Wiping in the destructor covers every way out of the functions and loops that hold one,
    // including early returns and throws.
    ~StoredPasskey() {
        if (!value) return;
        ffi::wipe(value->private_key_pem);
        ffi::wipe(value->credential_id);
        ffi::wipe(value->user_handle);
    }
};

bool same_relying_party(std::string_view stored, std::string_view rp) {
    // Only the stored side is lowered, because rp comes from check_site already in lower case.
    return ascii_lower(stored) == rp;
}

}  // namespace

Result<PasskeySite> passkey_site(const std::string& origin, const std::string& rp_id) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    // The locked check comes first, so a locked vault reports that even for a page that would be
    // refused.
    if (open == nullptr) return vault_locked();
    const Checked checked = check_site(origin, rp_id);
    PasskeySite site{.status = checked.status, .rp_id = checked.rp_id, .credentials = {}};
    // A refused site is an ordinary result carrying its status and no credentials. In
    // passkey_register and passkey_assert a refusal is an error instead.
    if (checked.status != kAllowed) return site;
    for (const core::Entry* entry : open->vault.live_entries()) {
        const StoredPasskey stored{entry->passkey()};
        if (!stored.value || !same_relying_party(stored.value->relying_party, checked.rp_id))
            continue;
        // A credential id another application wrote in another form cannot be offered.
        auto credential_id = ffi::base64url_decode(stored.value->credential_id);
        if (!credential_id) continue;
        site.credentials.push_back(PasskeyCredential{
            .entry_id = entry->id.to_string(),
            .title = entry->title,
            .user_name = stored.value->username,
            .credential_id = std::move(*credential_id),
            .user_handle = ffi::base64url_decode(stored.value->user_handle).value_or(Bytes{})});
    }
    return site;
}

Result<PasskeyCreated> passkey_register(const std::string& origin, const std::string& rp_id,
                                        const std::string& user_name, const Bytes& user_handle,
                                        const std::string& title) {
    // The lock is held from this check through attaching the passkey, so the vault cannot be
    // locked or replaced in between.
    auto guard = vault_session().lock();
    if (guard.view() == nullptr) return vault_locked();
    auto rp = allowed_relying_party(origin, rp_id);
    if (!rp) return Unexpected<Error>(rp.error());

    auto created = webauthn::create_passkey(*rp, true, true);
    // A failed creation is raised as a Fault rather than returned as an Error.
    if (!created) throw Fault("passkey creation failed: " + created.error());
    StoredPasskey stored{core::Passkey{}};
    core::Passkey& pk = *stored.value;
    pk.username = user_name;
    pk.relying_party = *rp;
    pk.credential_id = ffi::base64url_encode(created->credential_id);
    pk.user_handle = ffi::base64url_encode(user_handle);
    pk.private_key_pem = created->private_key_pem;
    pk.generated_user_id = core::EntryId::new_v4().to_string();
    pk.flag_be = true;
    // Both flags are stored with the passkey and passed back to the authenticator on each
    // assertion.
    pk.flag_bs = true;

    UnlockedVault* open = guard.open();
    const core::PasskeyPlacement placement =
        core::attach_or_add_passkey(open->vault, pk, *rp, title.empty() ? *rp : title,
                                    core::Time::now(), core::PasskeyHistory::keep);

    // The authenticator data closes the attestation object.
    const std::size_t auth_size = webauthn::kGetAuthDataSize + webauthn::kAaguid.size() + 2 +
                                  created->credential_id.size() + webauthn::kCoseKeySize;
    const Bytes& attestation = created->attestation_object;
    // Keeps the slice below from starting before the object's first byte.
    if (attestation.size() < auth_size) throw Fault("attestation object too short");
    return PasskeyCreated{
        .entry_id = placement.id.to_string(),
        .credential_id = created->credential_id,
        .attestation_object = attestation,
        .authenticator_data =
            Bytes(attestation.end() - static_cast<std::ptrdiff_t>(auth_size), attestation.end())};
}

Result<PasskeyAssertion> passkey_assert(const std::string& origin, const std::string& rp_id,
                                        const Bytes& credential_id, const Bytes& client_data_hash) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    auto rp = allowed_relying_party(origin, rp_id);
    if (!rp) return Unexpected<Error>(rp.error());
    // A client data hash is a SHA-256 digest, so any other length is refused before any key is
    // used.
    if (client_data_hash.size() != 32)
        return error(ErrorCode::Other, "the client data hash is not 32 bytes");
    for (const core::Entry* entry : open->vault.live_entries()) {
        const StoredPasskey stored{entry->passkey()};
        if (!stored.value || !same_relying_party(stored.value->relying_party, *rp)) continue;
        const auto stored_id = ffi::base64url_decode(stored.value->credential_id);
        if (!stored_id || *stored_id != credential_id) continue;
        // Putting the name in parentheses stops a function-like assert macro from expanding here.
        // The first live entry whose relying party and decoded credential id both match does the
        // signing, and later matches are never tried.
        auto assertion = (webauthn::assert)(stored.value->private_key_pem, *rp, client_data_hash, 0,
                                            stored.value->flag_be, stored.value->flag_bs);
        if (!assertion)
            return error(ErrorCode::InvalidPasskeyField, "the passkey's key cannot sign");
        return PasskeyAssertion{
            .entry_id = entry->id.to_string(),
            .credential_id = credential_id,
            .user_handle = ffi::base64url_decode(stored.value->user_handle).value_or(Bytes{}),
            .authenticator_data = std::move(assertion->authenticator_data),
            .signature = std::move(assertion->signature)};
    }
    // Reached when no entry matched, including when the id matched under another relying party.
    return error(ErrorCode::EntryNotFound, "no passkey with this credential id");
}

}  // namespace tessarn::bridge
