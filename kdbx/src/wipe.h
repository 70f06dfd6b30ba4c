#pragma once
// Overwriting decrypted texts and bytes before their memory is released.
#include "tessarn/kdbx/format/wipe.h"

namespace tessarn::kdbx {

using format::scrub;
using format::wipe_custom_data;
using format::wipe_database;
using format::wipe_entry;
using format::wipe_group;

}  // namespace tessarn::kdbx
