// Whole KDBX files from untrusted bytes: header, key derivation settings, integrity checks,
// decryption and decompression. Key derivation is kept cheap by tight limits.
#include <botan/hash.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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
    // Mutations of a KDBX 4 header would all stop at its SHA-256; put the right checksum in
    // place so that the KDF settings and everything up to the HMAC check are explored too.
    std::vector<std::uint8_t> file(data, data + size);
    if (size >= 12 && data[10] == 4 && data[11] == 0) {
        std::size_t pos = 12;
        while (pos + 5 <= size) {
            std::uint8_t id = data[pos];
            std::uint32_t len = static_cast<std::uint32_t>(data[pos + 1]) |
                                static_cast<std::uint32_t>(data[pos + 2]) << 8 |
                                static_cast<std::uint32_t>(data[pos + 3]) << 16 |
                                static_cast<std::uint32_t>(data[pos + 4]) << 24;
            if (len > size - pos - 5) break;
            pos += 5 + len;
            if (id == 0) {
                if (pos + 32 <= size) {
                    auto digest =
                        Botan::HashFunction::create_or_throw("SHA-256")->process(file.data(), pos);
                    std::copy(digest.begin(), digest.end(), file.begin() + static_cast<long>(pos));
                }
                break;
            }
        }
    }
    auto opened = read_database(file, key, limits);
    if (opened) {
        // Whatever opens must write and open again.
        auto bytes = write_database(opened->database, key);
        if (bytes && !read_database(*bytes, key)) __builtin_trap();
    }
    return 0;
}
