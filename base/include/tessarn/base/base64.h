#pragma once
// RFC 4648 Base64 through Botan, strict on input: only the chosen alphabet, padding exactly as
// asked, no white space, and the canonical form only (unused trailing bits zero, section 3.5).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarn {

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { padded, unpadded };

std::string base64_encode(std::span<const std::uint8_t> data,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// The length of the padded standard form of n bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// The padded standard form of `data`, written at `out` (base64_encoded_size bytes), through a
// lookup table: for bytes that are no secret (ciphertext, identifiers, times), where the
// constant-time encoder above costs about a hundred instructions a byte.
void base64_encode_into(std::span<const std::uint8_t> data, char* out) noexcept;

// `padded` requires "=" padding to a multiple of four symbols; `unpadded` refuses "=".
std::optional<std::vector<std::uint8_t>> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::padded);

}  // namespace tessarn
