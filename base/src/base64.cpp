/*
 * Encodes and strictly decodes Base64 on top of Botan, which only knows the standard padded form.
 * Encoding takes Botan's output and then swaps symbols for the URL alphabet and drops padding.
 * Decoding checks length, padding and alphabet first, then turns the text back into the standard
 * padded form for Botan. Last, it re-encodes the bytes and compares, so that only canonical text
 * is accepted. `base64_encode_into` is a separate table-driven encoder that writes into a caller's
 * buffer.
 */
#include "tessarn/base/base64.h"

#include <botan/base64.h>
#include <botan/exceptn.h>

#include <algorithm>

namespace tessarn {

namespace {

// Letters and digits are shared by both alphabets; only the last two symbols differ.
bool in_alphabet(char c, Base64Alphabet alphabet) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return alphabet == Base64Alphabet::standard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding) {
    // Botan gives the standard padded text. Both later steps edit it in place, and the symbol swap
    // comes first because it does not touch the '=' padding.
    std::string out = Botan::base64_encode(data.data(), data.size());
    if (alphabet == Base64Alphabet::url_safe) {
        std::replace(out.begin(), out.end(), '+', '-');
        std::replace(out.begin(), out.end(), '/', '_');
    }
    if (padding == Base64Padding::unpadded) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

void base64_encode_into(std::span<const std::uint8_t> data, char* out) noexcept {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::uint8_t* in = data.data();
    std::size_t n = data.size();
    // Each full group of three bytes becomes four 6-bit indices. For 0xfb 0xff (padded with 0x00),
    // v is 0xfbff00, and the indices 62, 63 and 60 give "+/8".
    for (; n >= 3; n -= 3, in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
    }
    // One or two bytes remain. One byte gives two symbols and "==", two bytes give three symbols
    // and "=", so exactly base64_encoded_size(n) characters are written.
    if (n > 0) {
        const std::uint32_t v =
            (std::uint32_t{in[0]} << 16) | (n == 2 ? std::uint32_t{in[1]} << 8 : 0u);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding) {
    std::string_view symbols = text;
    if (padding == Base64Padding::padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two '=' are stripped. A third one stays in `symbols` and then fails the alphabet
        // check, which also catches '=' anywhere in the middle.
        for (int i = 0; i < 2 && !symbols.empty() && symbols.back() == '='; ++i)
            symbols.remove_suffix(1);
    }
    // A single symbol left over carries only 6 bits, which is less than one byte. "Zm9vY" is
    // refused here.
    if (symbols.size() % 4 == 1) return std::nullopt;
    if (!std::all_of(symbols.begin(), symbols.end(),
                     [alphabet](char c) { return in_alphabet(c, alphabet); }))
        return std::nullopt;

    // Botan reads the standard, padded form.
    std::string standard(symbols);
    if (alphabet == Base64Alphabet::url_safe) {
        std::replace(standard.begin(), standard.end(), '-', '+');
        std::replace(standard.begin(), standard.end(), '_', '/');
    }
    // Pads back to a multiple of four for Botan, so "-_8" becomes "+/8=".
    standard.append((4 - standard.size() % 4) % 4, '=');
    std::vector<std::uint8_t> out(Botan::base64_decode_max_output(standard.size()));
    try {
        // `false` makes Botan reject white space instead of skipping it. Botan throws on malformed
        // input, and the buffer is cut down to the byte count it returns.
        out.resize(Botan::base64_decode(out.data(), standard.data(), standard.size(), false));
    } catch (const Botan::Exception&) {
        return std::nullopt;
    }
    // Non-zero unused bits decode to the same bytes as the canonical text; only that one counts.
    if (Botan::base64_encode(out.data(), out.size()) != standard) return std::nullopt;
    return out;
}

}  // namespace tessarn
