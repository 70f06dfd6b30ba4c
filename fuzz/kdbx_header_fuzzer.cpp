// Whole KDBX files from untrusted bytes: header, key derivation settings, integrity checks,
// decryption and decompression. Key derivation is kept cheap by tight limits.
#include <cstddef>
#include <cstdint>

#include "tessarn/kdbx/format/container.h"

using namespace tessarn::kdbx::format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CompositeKey key = [] {
        CompositeKey k;
        k.add_password("fuzz");
        return k;
    }();
    ReadLimits limits;
    limits.max_argon2_memory = 64 * 1024;
    limits.max_argon2_work = 256 * 1024;
    limits.max_argon2_parallelism = 2;
    limits.max_aes_rounds = 1000;
    limits.max_payload = 4 << 20;
    auto opened = read_database({data, size}, key, limits);
    if (opened) {
        // Whatever opens must write and open again.
        auto bytes = write_database(opened->database, key);
        if (bytes && !read_database(*bytes, key)) __builtin_trap();
    }
    return 0;
}
