/*
 * Lower-cases text and splits it on Unicode white space, both working on UTF-8 and handing
 * anything beyond ASCII to ICU.
 */
#include "text_search.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tessarn::bridge {

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Pure ASCII only needs A–Z mapped, which matches root-locale lower-casing for ASCII and skips
    // the UTF-16 round trip through ICU.
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t start = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c = 0;
        // U8_NEXT moves i past one code point; an ill-formed sequence yields a negative c, which
        // the test below treats as non-space, so those bytes stay inside the current piece.
        U8_NEXT(s, i, length, c);
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            if (at > start)
                pieces.emplace_back(
                    text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            // The next piece starts after the space. For "a  b", the second space finds at ==
            // start and adds nothing, giving {"a", "b"}.
            start = i;
        }
    }
    // Text that does not end in white space leaves a final piece to emit.
    if (length > start) {
        pieces.emplace_back(
            text.substr(static_cast<size_t>(start), static_cast<size_t>(length - start)));
    }
    return pieces;
}

}  // namespace tessarn::bridge
