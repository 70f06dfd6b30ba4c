/*
 * Scans UTF-8 text one code point at a time to find and drop Unicode white space, splits
 * slash-separated paths into trimmed pieces, and maps a byte offset to a line and column.
 * decode_at is the shared step: trim_start, trim and strip_all_space each use it to read one code
 * point and its byte length, then test that code point with is_unicode_space.
 */
#include "imports/text.h"

#include <array>

namespace tessarn::core::imports::detail {

bool is_unicode_space(char32_t c) {
    // At or below 0x20, only the space and the controls tab through carriage return (0x09–0x0D)
    // count; above it, only the listed code points and the range U+2000–U+200A count.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    char32_t cp;
    if (c >= 0xF0) {
        len = 4;
        cp = c & 0x07u;
    } else if (c >= 0xE0) {
        len = 3;
        cp = c & 0x0Fu;
    } else {
        len = 2;
        cp = c & 0x1Fu;
    }
    // A lead byte whose sequence would run past the end yields U+FFFD with length 1, so callers
    // still move forward by one byte.
    if (pos + len > text.size()) {
        len = 1;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3Fu);
    return cp;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len;
        if (!is_unicode_space(decode_at(text, pos, len))) break;
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
        std::size_t len;
        if (!is_unicode_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string strip_all_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len;
        const char32_t c = decode_at(text, pos, len);
        if (!is_unicode_space(c)) out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = trim(path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        // Pieces left empty by leading, trailing or doubled slashes, or made only of white space,
        // are dropped: " a//b / " gives {"a", "b"}.
        if (!piece.empty()) pieces.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
    LineColumn lc;
    if (offset > text.size()) offset = text.size();
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            line_start = i + 1;
        }
    }
    lc.column = offset - line_start + 1;
    return lc;
}

}  // namespace tessarn::core::imports::detail
