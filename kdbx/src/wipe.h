#pragma once
// Overwriting decrypted texts and bytes before their memory is released.
#include <cstdint>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/database.h"

namespace tessarn::kdbx {

// The whole buffer (spare capacity and a short text's inline buffer too), then empties it.
void scrub(std::string& text) noexcept;
void scrub(std::vector<std::uint8_t>& bytes) noexcept;

// Every value, name and attachment the records hold; moved-from records still hold the short
// texts (those live inside the string object) and are wiped as well.
void wipe_database(format::Database& db) noexcept;

}  // namespace tessarn::kdbx
