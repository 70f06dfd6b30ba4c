#pragma once
// Passkeys (WebAuthn credentials) stored in eight reserved custom fields of an entry.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessarn/core/error.h"
#include "tessarn/core/model.h"

namespace tessarn::core {

struct Passkey {
    std::string username;
    std::string relying_party;
    std::string credential_id;
    std::string user_handle;
    std::string private_key_pem;
    std::string generated_user_id;
    bool flag_be = false;
    bool flag_bs = false;

    // Writes all eight fields, replacing values of the same names; changes no time.
    void write_into_fields(std::map<std::string, FieldValue>& fields) const;
    // None when "KPEX_PASSKEY_CREDENTIAL_ID" is absent.
    static std::optional<Passkey> from_entry_fields(
        const std::map<std::string, FieldValue>& fields);
    // Requires a credential id, then a relying party.
    Result<void> validate() const;

    bool operator==(const Passkey&) const = default;
};

struct PasskeyPlacement {
    enum class Kind { Created, Attached };
    Kind kind = Kind::Created;
    EntryId id;

    static PasskeyPlacement created(EntryId entry) { return {Kind::Created, entry}; }
    static PasskeyPlacement attached(EntryId entry) { return {Kind::Attached, entry}; }
    bool operator==(const PasskeyPlacement&) const = default;
};

// Whether a login that gets the passkey keeps its version before the change in its history.
enum class PasskeyHistory { none, keep };

// Puts a (validated) passkey on the login of its site, or on a new entry in the root group.
PasskeyPlacement attach_or_add_passkey(Vault& vault, const Passkey& passkey,
                                       std::string_view relying_party, std::string_view title,
                                       const Time& now,
                                       PasskeyHistory history = PasskeyHistory::none);
PasskeyPlacement attach_or_add_passkey(Vault& vault, const Passkey& passkey,
                                       std::string_view relying_party, std::string_view title);

}  // namespace tessarn::core
