// The C interface for passkeys, over the ES256 software authenticator.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi_support.h"
#include "tessarn/core/passkey.h"
#include "tessarn/ffi.h"
#include "webauthn.h"

namespace tessarn::bridge::ffi {
namespace {

// Equal length and equal bytes after folding A-Z onto a-z.
bool same_relying_party(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded: "Example.COM" equals "example.com", but other bytes must
    // match exactly.
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Passkey texts hold key material; wiped before they are released. Built in place from the
// entry so that no moved-from copy is left behind.
struct StoredPasskey {
    // Empty when the entry has no passkey; the destructor then has nothing to wipe.
    std::optional<core::Passkey> value;
    ~StoredPasskey() {
        if (!value) return;
        wipe(value->private_key_pem);
        wipe(value->credential_id);
        wipe(value->user_handle);
    }
};

// With no relying party every passkey is listed. Rows are ordered by the entry's modified time,
// newest first, and equal times keep vault order.
char* collect_passkeys_json(VaultCopy& copy, std::optional<std::string_view> relying_party) {
    struct Row {
        core::Time modified;
        Json info;
    };
    std::vector<Row> rows;
    for (const auto* entry : copy.vault().live_entries()) {
        // stored goes out of scope at the end of each iteration, including on continue, so every
        // copy of the key material is wiped.
        const StoredPasskey stored{entry->passkey()};
        if (!stored.value) continue;
        const core::Passkey& pk = *stored.value;
        if (relying_party && !same_relying_party(pk.relying_party, *relying_party)) continue;
        // A credential id in a form other than unpadded URL-safe Base64 (written by another
        // application) cannot be offered; it is left out instead of hiding every other passkey.
        auto credential_id = base64url_decode(pk.credential_id);
        if (!credential_id) continue;
        // An undecodable user handle becomes empty bytes and is reported as the encoding of no
        // bytes, instead of dropping the passkey.
        const Bytes user_handle = base64url_decode(pk.user_handle).value_or(Bytes{});
        Json info = Json::object();
        info["entry_id"] = entry->id.to_string();
        info["relying_party"] = pk.relying_party;
        info["user_name"] = pk.username;
        // Stored ids are URL-safe and unpadded. The reply re-encodes the decoded bytes with the
        // default base64_encode form.
        info["credential_id"] = base64_encode(*credential_id);
        info["user_handle"] = base64_encode(user_handle);
        rows.push_back({entry->modified, std::move(info)});
    }
    // The comparison uses > on modified, which puts the newest first.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.modified > b.modified; });
    Json result = Json::array();
    for (auto& row : rows) result.push_back(std::move(row.info));
    return into_c_string(result);
}

char* passkey_register_json(VaultCopy& copy, std::string_view relying_party,
                            std::string_view fallback_title, std::string_view user_name,
                            std::string_view user_handle_b64, std::string_view entry_title) {
    // The caller's user handle is decoded strictly. An invalid handle is stored as empty instead
    // of failing the registration.
    const Bytes user_handle = base64_decode_strict(user_handle_b64).value_or(Bytes{});
    auto created = webauthn::create_passkey(relying_party, true, true);
    if (!created) return nullptr;

    // Built inside StoredPasskey, so the private key, credential id and handle are wiped on every
    // return path, including a failed validate.
    StoredPasskey stored{core::Passkey{}};
    core::Passkey& pk = *stored.value;
    pk.username = std::string(user_name);
    pk.relying_party = std::string(relying_party);
    pk.credential_id = base64url_encode(created->credential_id);
    pk.user_handle = base64url_encode(user_handle);
    pk.private_key_pem = created->private_key_pem;
    pk.generated_user_id = core::EntryId::new_v4().to_string();
    pk.flag_be = true;
    pk.flag_bs = true;
    // If validate rejects the passkey, the answer is null and the vault is not encoded.
    if (!pk.validate()) return nullptr;

    // The entry title falls back in order: entry_title, then fallback_title, then the relying
    // party. With "", "Example" and "example.com" the title is "Example".
    const std::string_view title = !entry_title.empty()      ? entry_title
                                   : !fallback_title.empty() ? fallback_title
                                                             : relying_party;
    // A new login is appended to the root group.
    make_room_for_entry(copy.vault().root.entries);
    core::attach_or_add_passkey(copy.vault(), pk, relying_party, title);
    auto file = copy.encode_and_release();
    if (!file) return nullptr;

    Json result = Json::object();
    result["relying_party"] = std::string(relying_party);
    // The id comes straight from the created bytes, not decoded back from the stored URL-safe
    // form.
    result["credential_id"] = base64_encode(created->credential_id);
    result["attestation_object"] = base64_encode(created->attestation_object);
    return into_c_string(result, "new_vault", *file);
}

// The first live entry whose relying party and credential match answers. A signing failure there
// answers null instead of trying the next entry.
char* passkey_assert_json(VaultCopy& copy, std::string_view relying_party,
                          std::string_view credential_id_b64,
                          std::string_view client_data_hash_b64) {
    const auto client_data_hash = base64_decode_strict(client_data_hash_b64);
    if (!client_data_hash) return nullptr;
    std::optional<Bytes> wanted;
    // An empty credential id leaves wanted unset, so any passkey for the relying party may answer.
    if (!credential_id_b64.empty()) {
        wanted = base64_decode_strict(credential_id_b64);
        if (!wanted) return nullptr;
    }
    for (const auto* entry : copy.vault().live_entries()) {
        const StoredPasskey stored{entry->passkey()};
        if (!stored.value) continue;
        const core::Passkey& pk = *stored.value;
        if (!same_relying_party(pk.relying_party, relying_party)) continue;
        // An undecodable stored credential id cannot be the one asked for, nor be answered with.
        const auto credential_id = base64url_decode(pk.credential_id);
        if (!credential_id) continue;
        // Ids are compared as decoded bytes, so a difference in encoding does not matter.
        if (wanted && *wanted != *credential_id) continue;

        const Bytes user_handle = base64url_decode(pk.user_handle).value_or(Bytes{});
        // Parenthesizing the name keeps a function-like assert macro from being expanded here.
        auto assertion = (webauthn::assert)(pk.private_key_pem, pk.relying_party, *client_data_hash,
                                            0, pk.flag_be, pk.flag_bs);
        if (!assertion) return nullptr;
        Json result = Json::object();
        result["relying_party"] = pk.relying_party;
        result["credential_id"] = base64_encode(*credential_id);
        result["user_handle"] = base64_encode(user_handle);
        result["authenticator_data"] = base64_encode(assertion->authenticator_data);
        result["signature"] = base64_encode(assertion->signature);
        return into_c_string(result);
    }
    // No live passkey matched.
    return nullptr;
}

}  // namespace
}  // namespace tessarn::bridge::ffi

using namespace tessarn::bridge::ffi;

// Lists every passkey in the vault, with no relying party filter.
extern "C" char* tessarn_passkey_all(const uint8_t* vault, size_t vault_len, const char* password) {
    return guarded([&]() -> char* {
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return collect_passkeys_json(*copy, std::nullopt);
    });
}

// The relying party must be non-null valid UTF-8 before the vault is opened.
extern "C" char* tessarn_passkey_list(const uint8_t* vault, size_t vault_len, const char* password,
                                      const char* relying_party) {
    return guarded([&]() -> char* {
        const auto rp = text_arg(relying_party);
        if (!rp) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return collect_passkeys_json(*copy, *rp);
    });
}

// All five texts must be non-null valid UTF-8; empty ones are allowed and fall through the title
// choice.
extern "C" char* tessarn_passkey_register(const uint8_t* vault, size_t vault_len,
                                          const char* password, const char* relying_party,
                                          const char* fallback_title, const char* user_name,
                                          const char* user_handle, const char* entry_title) {
    return guarded([&]() -> char* {
        const auto rp = text_arg(relying_party);
        const auto fallback = text_arg(fallback_title);
        const auto user = text_arg(user_name);
        const auto handle = text_arg(user_handle);
        const auto title = text_arg(entry_title);
        if (!rp || !fallback || !user || !handle || !title) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return passkey_register_json(*copy, *rp, *fallback, *user, *handle, *title);
    });
}

// An empty credential_id lets any passkey of the relying party answer.
extern "C" char* tessarn_passkey_assert(const uint8_t* vault, size_t vault_len,
                                        const char* password, const char* relying_party,
                                        const char* credential_id, const char* client_data_hash) {
    return guarded([&]() -> char* {
        const auto rp = text_arg(relying_party);
        const auto id = text_arg(credential_id);
        const auto hash = text_arg(client_data_hash);
        if (!rp || !id || !hash) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return passkey_assert_json(*copy, *rp, *id, *hash);
    });
}
