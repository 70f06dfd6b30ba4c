#pragma once
// One-time passwords: parsed secrets, the canonical otpauth URI, and TOTP (RFC 6238), HOTP
// (RFC 4226) and Steam codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessarn/core/error.h"
#include "tessarn/core/model.h"

namespace tessarn::core {

enum class OtpAlgorithm { Sha1, Sha256, Sha512 };

// Which code scheme a secret uses. Only the member of the active tag is meaningful; the factories
// keep the others at zero so that equality compares what matters.
struct OtpKind {
    enum class Tag { Totp, Hotp, Steam };
    Tag tag = Tag::Totp;
    std::uint32_t period = 30;  // Totp: step in seconds
    std::uint64_t counter = 0;  // Hotp: moving factor

    static OtpKind totp(std::uint32_t period = 30) { return {Tag::Totp, period, 0}; }
    static OtpKind hotp(std::uint64_t counter = 0) { return {Tag::Hotp, 0, counter}; }
    static OtpKind steam() { return {Tag::Steam, 0, 0}; }
    bool is_totp() const { return tag == Tag::Totp; }
    bool is_hotp() const { return tag == Tag::Hotp; }
    bool is_steam() const { return tag == Tag::Steam; }
    bool operator==(const OtpKind&) const = default;
};

// "totp", "hotp", "steam".
const char* otp_kind_text(OtpKind::Tag tag);
// "SHA1", "SHA256", "SHA512".
const char* otp_algorithm_text(OtpAlgorithm algorithm);

inline constexpr const char* kSteamAlphabet = "23456789BCDFGHJKMNPQRTVWXY";

struct OtpSecret {
    std::string label;
    Bytes secret;
    std::optional<std::string> issuer;
    OtpKind kind;
    std::uint32_t digits = 6;
    OtpAlgorithm algorithm = OtpAlgorithm::Sha1;

    // Accepts an otpauth URI, a "key=...&step=...&size=..." text or a bare Base32 secret.
    // Error texts never contain the secret.
    static Result<OtpSecret> parse(std::string_view text);
    // The canonical otpauth URI stored in an entry's "otp" field.
    std::string to_uri() const;

    std::string code_for_counter(std::uint64_t counter) const;
    // Code at the given Unix time in seconds (HOTP uses the stored counter).
    std::string code_at(std::uint64_t unix_seconds) const;
    std::string code_at(const Time& now) const;
    std::string code_now() const;
    // Seconds left in the time step containing the given moment: 1..period; 0 for HOTP.
    std::uint32_t seconds_remaining_at(std::uint64_t unix_seconds) const;
    std::uint32_t seconds_remaining_at(const Time& now) const;
    std::uint32_t seconds_remaining() const;
    // HOTP only: the code for the stored counter and a copy whose counter is one higher.
    std::optional<std::pair<std::string, OtpSecret>> hotp_code_and_advance() const;

    bool operator==(const OtpSecret&) const = default;
};

// RFC 4648 Base32, lenient about case, white space, unpadded lengths and trailing "=".
std::optional<Bytes> base32_decode(std::string_view text);
// RFC 4648 Base32 without "=" padding.
std::string base32_encode(const Bytes& data);
// Masks the values of "secret" and "key" parameters.
std::string redact_otp_source(std::string_view text);
// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex).
std::string urlencoding_encode(std::string_view text);

}  // namespace tessarn::core
