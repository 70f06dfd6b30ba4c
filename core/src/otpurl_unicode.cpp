/*
 * UTF-8 text helpers built on ICU: white-space trimming and removal, full and ASCII-only case
 * mapping, and lossy UTF-8 repair. trim, remove_white_space and utf8_lossy all walk the bytes
 * through next_code_point. That helper reports an ill-formed sequence as a negative value, which
 * is_white treats as not white.
 */
#include "otpurl_unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tessarn::core::unicode {
namespace {

// Decodes the code point at i and moves i past it; a negative result marks an ill-formed
// sequence (i then skips its maximal subpart, as the Unicode standard recommends).
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT works on int32_t offsets, so the position and length are narrowed to that type.
    auto pos = static_cast<std::int32_t>(i);
    const auto length = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    U8_NEXT(s, pos, length, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

// Negative values mark ill-formed bytes and are never white, so trim and remove_white_space keep
// such bytes in their output.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white(next_code_point(text, next))) break;
        begin = next;
    }
    // end moves past each non-white code point, so white space after the last one is left out. For
    // example, " a b " gives begin 1, end 4 and the result "a b".
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        UChar32 c = next_code_point(text, i);
        if (!is_white(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        UChar32 c = next_code_point(text, i);
        if (!is_white(c)) out.append(text.substr(start, i - start));
    }
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    // The root locale keeps the mapping free of language-specific rules such as the Turkish dotted
    // i.
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t start = i;
        UChar32 c = next_code_point(bytes, i);
        // Each ill-formed subpart becomes one U+FFFD in its UTF-8 form; well-formed code points
        // are copied byte for byte.
        if (c < 0)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

}  // namespace tessarn::core::unicode
