#pragma once
// The part of WHATWG URL parsing that otpauth URIs need ("otpauth" is a non-special scheme).
// Boost.URL follows RFC 3986 and rejects what browsers accept in such URIs (spaces, stray "%",
// non-ASCII labels), so this small layer follows the WHATWG rules instead.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessarn/base/result.h"

namespace tessarn::core::otpauth {

struct Url {
    std::string host;                  // opaque host or bracketed IPv6 address; may be empty
    std::string path;                  // serialized path, dot segments resolved; raw bytes
    std::optional<std::string> query;  // raw bytes after "?" up to "#"
};

// Parses a text that begins with "otpauth://". The error is the parser's text.
Expected<Url, std::string> parse(std::string_view text);

// application/x-www-form-urlencoded parsing: "+" is a space, valid "%XX" escapes decoded,
// names and values converted from UTF-8 with U+FFFD for invalid sequences.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Decodes "%XX" escapes; stray "%" stay. With `plus_sign`, "%+X" counts as a hex number, as the
// label rules of otpauth URIs written by other apps require.
std::string percent_decode(std::string_view text, bool plus_sign);

}  // namespace tessarn::core::otpauth
