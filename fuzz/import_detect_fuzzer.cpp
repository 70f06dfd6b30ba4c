// Format detection and the import driver over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessarn/core/imports/imports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto format = tessarn::core::imports::detect_format(bytes);
    auto result = tessarn::core::imports::import_auto(bytes, "fuzz");
    // import_auto must not succeed on bytes that detect_format finds no format for; if it does,
    // the trap records the input.
    if (!format && result) __builtin_trap();
    return 0;
}
