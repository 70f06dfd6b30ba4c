#pragma once
// Unicode lower-casing and white-space splitting for the entry search.
#include <string>
#include <string_view>
#include <vector>

namespace tessarn::bridge {

// Full Unicode lower-casing (root locale); ASCII text takes a fast path with the same result.
std::string unicode_lower(std::string_view text);
// Pieces between runs of Unicode white space; empty pieces dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

}  // namespace tessarn::bridge
