#pragma once
// Unicode helpers shared by the one-time-password and URL-matching code (ICU underneath).
#include <string>
#include <string_view>

namespace tessarn::core::unicode {

// Trims Unicode white space (White_Space property) at both ends; invalid UTF-8 bytes are kept.
std::string_view trim(std::string_view text);
// Removes every Unicode white-space character.
std::string remove_white_space(std::string_view text);
// Full Unicode case mappings (root locale).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Decodes UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessarn::core::unicode
