// Keys live in Botan's locked pool: pages that are neither swapped out nor written to a core dump.
#include <botan/secmem.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tessarn/kdbx/format/key_cache.h"

namespace {

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string flags_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line + ' ';
        }
    }
    return {};
}

TEST(LockedPool, SecretBuffersStayOutOfCoreDumps) {
    tessarn::kdbx::format::ensure_locked_memory_pool();
    Botan::secure_vector<std::uint8_t> key(32, 0x5a);
    const std::string flags = flags_of(key.data());
    ASSERT_FALSE(flags.empty());
    // Without the pool (a memory-lock limit too low for it) Botan falls back to the heap.
    if (flags.find(" lo ") == std::string::npos)
        GTEST_SKIP() << "no locked pool in this process: " << flags;
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
}

}  // namespace
