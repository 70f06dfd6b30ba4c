/*
 * Stores passkeys in entry fields and places a new passkey on a matching vault entry.
 * write_into_fields and from_entry_fields map a Passkey to and from named fields, storing the
 * secret parts as protected values and the two flags as "1" or "0". attach_or_add_passkey compares
 * the site of the relying party with the site of each live entry's URL host. It attaches the
 * passkey to a single match or to the match with the same user name, and otherwise adds a new
 * entry at the vault root.
 */
#include "tessarn/core/passkey.h"

#include <unordered_set>

#include "otpurl_unicode.h"
#include "tessarn/core/urlmatch.h"

namespace tessarn::core {
namespace {

// A missing field reads as empty text.
std::string text_of(const std::map<std::string, FieldValue>& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second.text;
}

bool flag_of(const std::map<std::string, FieldValue>& fields, const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return false;
    const std::string& text = it->second.text;
    // Accepts "1", or "true" in any ASCII case; anything else, including a missing field, is
    // false.
    return text == "1" || unicode::ascii_lower(text) == "true";
}

// The registrable domain of a host, or the host itself when it has none.
std::string site_of(const std::string& host) { return registrable_domain(host).value_or(host); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Sizes are compared first because ASCII lowering keeps the length, which spares both copies
    // when the lengths differ.
    return a.size() == b.size() && unicode::ascii_lower(a) == unicode::ascii_lower(b);
}

}  // namespace

void Passkey::write_into_fields(std::map<std::string, FieldValue>& fields) const {
    fields[kPasskeyUsername] = FieldValue::plain(username);
    fields[kPasskeyRelyingParty] = FieldValue::plain(relying_party);
    // The credential ID, user handle and private key are stored as protected values; the other
    // fields are plain.
    fields[kPasskeyCredentialId] = FieldValue::protect(credential_id);
    fields[kPasskeyUserHandle] = FieldValue::protect(user_handle);
    fields[kPasskeyPrivateKeyPem] = FieldValue::protect(private_key_pem);
    fields[kPasskeyGeneratedUserId] = FieldValue::plain(generated_user_id);
    // Flags are written as "1" or "0", the form flag_of reads back.
    fields[kPasskeyFlagBe] = FieldValue::plain(flag_be ? "1" : "0");
    fields[kPasskeyFlagBs] = FieldValue::plain(flag_bs ? "1" : "0");
}

std::optional<Passkey> Passkey::from_entry_fields(const std::map<std::string, FieldValue>& fields) {
    // Only the credential ID field marks an entry as holding a passkey; any other missing field
    // becomes empty or false.
    if (!fields.contains(kPasskeyCredentialId)) return std::nullopt;
    Passkey passkey;
    passkey.username = text_of(fields, kPasskeyUsername);
    passkey.relying_party = text_of(fields, kPasskeyRelyingParty);
    passkey.credential_id = text_of(fields, kPasskeyCredentialId);
    passkey.user_handle = text_of(fields, kPasskeyUserHandle);
    passkey.private_key_pem = text_of(fields, kPasskeyPrivateKeyPem);
    passkey.generated_user_id = text_of(fields, kPasskeyGeneratedUserId);
    passkey.flag_be = flag_of(fields, kPasskeyFlagBe);
    passkey.flag_bs = flag_of(fields, kPasskeyFlagBs);
    return passkey;
}

Result<void> Passkey::validate() const {
    if (credential_id.empty()) return fail(Error::invalid_passkey_field("missing credential_id"));
    if (relying_party.empty()) return fail(Error::invalid_passkey_field("missing relying_party"));
    return {};
}

PasskeyPlacement attach_or_add_passkey(Vault& vault, const Passkey& passkey,
                                       std::string_view relying_party, std::string_view title,
                                       const Time& now, PasskeyHistory history) {
    const auto rp_host = extract_host(relying_party);
    // When extract_host finds no host, the relying party is trimmed and lowercased and used as the
    // host instead.
    const std::string query_domain =
        site_of(rp_host ? *rp_host : unicode::to_lower(unicode::trim(relying_party)));

    // A login in the Recycle Bin is deleted to the user: a passkey put there could not be used.
    const std::vector<const Entry*> live_list = vault.live_entries();
    const std::unordered_set<const Entry*> live(live_list.begin(), live_list.end());
    std::vector<Entry*> candidates;
    Entry* same_user = nullptr;
    // The live set is built once, so each entry's check is a hash lookup. Entries that already
    // hold a passkey are skipped, so no existing passkey is overwritten.
    for (Entry* entry : vault.all_entries_mut()) {
        if (!live.contains(entry) || entry->has_passkey()) continue;
        const auto host = extract_host(entry->url);
        if (!host || site_of(*host) != query_domain) continue;
        candidates.push_back(entry);
        // Only the first candidate whose user name matches, compared case-insensitively in ASCII,
        // is remembered.
        if (same_user == nullptr && !passkey.username.empty() &&
            equal_ignoring_ascii_case(entry->username, passkey.username))
            same_user = entry;
    }

    // A single candidate is taken whatever its user name. With several candidates, the same-user
    // one is taken. If none matches, or there are no candidates, a new entry is made.
    Entry* target = candidates.size() == 1 ? candidates.front() : same_user;
    if (target != nullptr) {
        // The version is kept before any change, so the history holds the entry as it was.
        if (history == PasskeyHistory::keep) target->keep_version();
        // A user name that is blank or only white space is filled from the passkey; a user name
        // that is already set is never replaced.
        if (unicode::trim(target->username).empty() && !passkey.username.empty())
            target->username = passkey.username;
        passkey.write_into_fields(target->fields);
        target->modified = now;
        return PasskeyPlacement::attached(target->id);
    }

    Entry entry;
    entry.id = EntryId::new_v4();
    entry.title = std::string(title);
    entry.username = passkey.username;
    entry.url = relying_party.rfind("http", 0) == 0 ? std::string(relying_party)
                                                    : "https://" + std::string(relying_party);
    passkey.write_into_fields(entry.fields);
    entry.created = now;
    entry.modified = now;
    // The id is copied first because entry is moved into the vault on the next line.
    const EntryId id = entry.id;
    vault.root.entries.push_back(std::move(entry));
    return PasskeyPlacement::created(id);
}

PasskeyPlacement attach_or_add_passkey(Vault& vault, const Passkey& passkey,
                                       std::string_view relying_party, std::string_view title) {
    // Uses the current time and the default history choice.
    return attach_or_add_passkey(vault, passkey, relying_party, title, Time::now());
}

std::optional<Passkey> Entry::passkey() const { return Passkey::from_entry_fields(fields); }

void Entry::set_passkey(const Passkey& passkey) {
    passkey.write_into_fields(fields);
    touch();
}

}  // namespace tessarn::core
