#pragma once
// Pieces shared by the importers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports::detail {

// Fresh version-4 identifiers, drawn from the system RNG in batches: one read per identifier
// made large imports spend most of their time in system calls.
// Fresh identifiers for imported entries and groups (EntryId pools its random bytes per thread).
class IdPool {
public:
    EntryId next();
};

// A blank entry with a fresh identifier, both times read once from the clock.
Entry new_entry(IdPool& ids);

// Parses a one-time-code text and stores it as "otp" (canonical URI) or, when it does not parse, as
// "otp_unparsed" unchanged; counts it. Returns the parse error's display text on failure.
std::optional<std::string> store_otp(Entry& entry, std::string_view text, ImportReport& report);

}  // namespace tessarn::core::imports::detail
