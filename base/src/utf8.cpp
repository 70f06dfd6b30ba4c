/*
 * Checks that bytes are well-formed UTF-8. It decodes each multi-byte sequence from its lead byte
 * and continuation bytes, then rejects overlong forms, surrogates and values past U+10FFFF.
 */
#include "tessarn/base/utf8.h"

#include <cstddef>

namespace tessarn {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        // 0xC0 and 0xC1 could only start overlong two-byte forms. F4 can still go too far, as F4
        // 90 80 80 decodes to 0x110000, which the range check catches.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            // Every continuation byte must have the form 10xxxxxx. E0 80 80 passes this test but
            // decodes to 0, which is below 0x800 and therefore overlong.
            if ((p[i + k] & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace tessarn
