#include "tessarn/core/passkey.h"

namespace tessarn::core {

void Passkey::write_into_fields(std::map<std::string, FieldValue>&) const {}
std::optional<Passkey> Passkey::from_entry_fields(const std::map<std::string, FieldValue>&) {
    return std::nullopt;
}
Result<void> Passkey::validate() const { return {}; }

PasskeyPlacement attach_or_add_passkey(Vault&, const Passkey&, std::string_view, std::string_view,
                                       const Time&) {
    return PasskeyPlacement::created(EntryId::nil());
}
PasskeyPlacement attach_or_add_passkey(Vault& vault, const Passkey& passkey,
                                       std::string_view relying_party, std::string_view title) {
    return attach_or_add_passkey(vault, passkey, relying_party, title, Time::now());
}

std::optional<Passkey> Entry::passkey() const { return Passkey::from_entry_fields(fields); }
void Entry::set_passkey(const Passkey& passkey) {
    passkey.write_into_fields(fields);
    touch();
}

}  // namespace tessarn::core
