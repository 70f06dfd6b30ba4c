#pragma once
// Small helpers shared by the bridge functions.
#include <string>

#include "error_codes.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/bridge/session.h"
#include "tessarn/core/ids.h"

namespace tessarn::bridge {

// What every function that needs the open vault answers without one.
inline Unexpected<Error> vault_locked() { return error(ErrorCode::VaultLocked, kVaultLocked); }

// The UUID reader's message on failure.
inline Result<core::EntryId> parse_entry_id(const std::string& text) {
    auto parsed = core::EntryId::parse(text);
    if (!parsed) return error(ErrorCode::InvalidEntryId, parsed.error().message);
    return *parsed;
}

}  // namespace tessarn::bridge
