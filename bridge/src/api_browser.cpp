// The vault's side of the browser protocol: its hash and the associated browsers' keys, kept in
// the vault's custom data under KeePassXC's names so that the association travels with the file.
#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "session_access.h"
#include "tessarn/bridge/api.h"

namespace tessarn::bridge {

namespace {

// Each associated browser is one custom-data item whose key is this prefix plus the browser's
// name, and whose plain-text value is that browser's key.
constexpr std::string_view kBrowserKeyPrefix = "KPXC_BROWSER_";

// KeePassXC's database hash: SHA-256 of the root group's id as 32 lower-case hex digits.
std::string database_hash(const core::Vault& vault) {
    std::string id = vault.root.id.to_string();
    // The id's text form has hyphens; they are removed so that the hash covers only the hex
    // digits.
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    auto sha = Botan::HashFunction::create_or_throw("SHA-256");
    sha->update(id);
    // The false argument asks Botan for lower-case hex digits.
    return Botan::hex_encode(sha->final(), false);
}

core::CustomData* meta_custom_data(core::Vault& vault) {
    // The extras are created on first write so the caller always gets a map; the read paths check
    // for them instead, so reading never adds extras.
    if (!vault.meta.kdbx_extras) vault.meta.kdbx_extras.emplace();
    return &vault.meta.kdbx_extras->custom_data;
}

}  // namespace

Result<BrowserVault> browser_vault() {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    BrowserVault out{database_hash(open->vault), {}};
    if (!open->vault.meta.kdbx_extras) return out;
    for (const auto& [key, item] : open->vault.meta.kdbx_extras->custom_data) {
        // A key that is only the prefix would give an empty browser name, which set_browser_key
        // never writes, so it is skipped.
        if (!key.starts_with(kBrowserKeyPrefix) || key.size() == kBrowserKeyPrefix.size()) continue;
        // Missing values, byte values and empty texts are not reported as keys.
        if (!item.value || item.value->kind == core::KdbxCustomValue::Kind::Bytes) continue;
        if (item.value->text.empty()) continue;
        out.keys.push_back(
            BrowserKey{.name = key.substr(kBrowserKeyPrefix.size()), .key = item.value->text});
    }
    return out;
}

Result<void> set_browser_key(const std::string& name, const std::string& key) {
    if (name.empty() || key.empty()) {
        return error(ErrorCode::Other, "a browser needs a name and a key");
    }
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    core::KdbxCustomDataItem item;
    item.value = core::KdbxCustomValue{core::KdbxCustomValue::Kind::Plain, key, {}};
    item.last_modification_time = core::Time::now();
    (*meta_custom_data(open->vault))[std::string(kBrowserKeyPrefix) + name] = std::move(item);
    return {};
}

Result<bool> remove_browser_key(const std::string& name) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    if (!open->vault.meta.kdbx_extras) return false;
    // The result is false when the vault has no extras or no item of that name.
    return open->vault.meta.kdbx_extras->custom_data.erase(std::string(kBrowserKeyPrefix) + name) >
           0;
}

}  // namespace tessarn::bridge
