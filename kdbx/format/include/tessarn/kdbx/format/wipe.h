#pragma once
// Overwriting decrypted texts and bytes before their memory is released.
#include <cstdint>
#include <string>
#include <vector>

#include "tessarn/kdbx/format/database.h"

namespace tessarn::kdbx::format {

// The whole buffer (spare capacity and a short text's inline buffer too), then empties it.
void scrub(std::string& text) noexcept;
void scrub(std::vector<std::uint8_t>& bytes) noexcept;

// Every value, name and attachment the records hold; moved-from records still hold the short
// texts (those live inside the string object) and are wiped as well.
void wipe_custom_data(std::vector<CustomDataItem>& items) noexcept;
void wipe_entry(Entry& entry) noexcept;
void wipe_group(Group& group) noexcept;
void wipe_meta(Meta& meta) noexcept;
void wipe_database(Database& db) noexcept;

// Overwrites what finished calls left in the calling thread's stack below this frame (decrypted
// texts, key material). Every thread that handled secrets calls it before it waits or ends: an
// ended thread's stack is kept by the C library for the next thread, which would carry the
// secrets on. Deep enough for what a call runs, never closer than a margin to the stack's end.
[[gnu::noinline]] void scrub_stack() noexcept;

}  // namespace tessarn::kdbx::format
