#pragma once
#include "tessarn/base/ascii.h"
#include "tessarn/base/utf8.h"
// Small text helpers shared by the importers: UTF-8 checks, Unicode white space, ASCII case.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarn::core::imports::detail {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

using ::tessarn::is_valid_utf8;

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Decodes the code point starting at `pos` of valid UTF-8 text; sets `len` to its byte length.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len);

std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);
// Removes every Unicode white-space character.
std::string strip_all_space(std::string_view text);

using ::tessarn::ascii_lower;
using ::tessarn::iequals;

// Splits `path` at "/", trims each piece and keeps the non-empty ones.
std::vector<std::string> split_path(std::string_view path);

// Line and column (both from 1) of a byte offset; the column counts bytes.
struct LineColumn {
    std::size_t line = 1;
    std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

}  // namespace tessarn::core::imports::detail
