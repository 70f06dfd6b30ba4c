// The decrypted KDBX 4 payload from untrusted bytes: inner header (stream cipher, key,
// binaries) and the XML document with its protected values.
#include <cstddef>
#include <cstdint>

#include "tessarn/kdbx/format/container.h"

using namespace tessarn::kdbx::format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ReadLimits limits;
    limits.max_payload = 4 << 20;
    auto db = parse_payload({data, size}, limits);
    if (!db) return 0;
    // A parsed document written again must parse again, with the same structure.
    static const std::uint8_t stream_key[64] = {1, 2, 3};
    auto xml = write_xml(*db, InnerStream::ChaCha20, stream_key);
    if (!xml) __builtin_trap();
    auto again = parse_xml(*xml, InnerStream::ChaCha20, stream_key, limits);
    if (!again) __builtin_trap();
    if (again->root.entries.size() != db->root.entries.size() ||
        again->root.groups.size() != db->root.groups.size() ||
        again->deleted_objects.size() != db->deleted_objects.size())
        __builtin_trap();
    return 0;
}
