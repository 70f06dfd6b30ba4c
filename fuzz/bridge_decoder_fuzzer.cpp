// Random argument buffers for every bridge function's decoder: the first byte picks the function,
// the rest is the buffer. Decoding either succeeds within the buffer or faults; it never reads
// past the end or reserves memory for a length the buffer cannot hold. Nothing is run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessarn/bridge/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& table = tessarn::bridge::function_table();
    const auto& spec = table[data[0] % table.size()];
    tessarn::bridge::Reader reader(data + 1, size - 1);
    try {
        auto call = spec.decode(reader);
        if (reader.position() > size - 1) std::abort();
    } catch (const tessarn::bridge::DecodeFault&) {
    }
    return 0;
}
