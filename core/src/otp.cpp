#include "tessarn/core/otp.h"

namespace tessarn::core {

const char* otp_kind_text(OtpKind::Tag tag) {
    switch (tag) {
        case OtpKind::Tag::Totp: return "totp";
        case OtpKind::Tag::Hotp: return "hotp";
        case OtpKind::Tag::Steam: return "steam";
    }
    return "totp";
}

const char* otp_algorithm_text(OtpAlgorithm algorithm) {
    switch (algorithm) {
        case OtpAlgorithm::Sha1: return "SHA1";
        case OtpAlgorithm::Sha256: return "SHA256";
        case OtpAlgorithm::Sha512: return "SHA512";
    }
    return "SHA1";
}

Result<OtpSecret> OtpSecret::parse(std::string_view) { return fail(Error::invalid_otp_uri("")); }
std::string OtpSecret::to_uri() const { return {}; }
std::string OtpSecret::code_for_counter(std::uint64_t) const { return {}; }
std::string OtpSecret::code_at(std::uint64_t) const { return {}; }
std::string OtpSecret::code_at(const Time&) const { return {}; }
std::string OtpSecret::code_now() const { return {}; }
std::uint32_t OtpSecret::seconds_remaining_at(std::uint64_t) const { return 0; }
std::uint32_t OtpSecret::seconds_remaining_at(const Time&) const { return 0; }
std::uint32_t OtpSecret::seconds_remaining() const { return 0; }
std::optional<std::pair<std::string, OtpSecret>> OtpSecret::hotp_code_and_advance() const {
    return std::nullopt;
}
std::optional<Bytes> base32_decode(std::string_view) { return std::nullopt; }
std::string base32_encode(const Bytes&) { return {}; }
std::string redact_otp_source(std::string_view text) { return std::string(text); }
std::string urlencoding_encode(std::string_view text) { return std::string(text); }

std::optional<OtpSecret> Entry::otp() const { return std::nullopt; }
void Entry::set_otp(const OtpSecret&) { touch(); }

}  // namespace tessarn::core
