/*
 * Parses one-time-password secrets from otpauth URIs, key=value strings or bare base32 text, and
 * computes HOTP, TOTP and Steam codes from them. OtpSecret::parse picks the format, parse_uri and
 * parse_key_value read the parameters, and decode_secret turns the base32 text into the HMAC key.
 * Codes come from code_for_counter, which counter_for feeds with either a time step or the stored
 * HOTP counter. Error messages about bad input pass the text through redact_otp_source or
 * redacted_length so secret values are masked. Entry::otp and Entry::set_otp store the secret in
 * an entry field as a protected URI.
 */
#include "tessarn/core/otp.h"

#include <botan/base32.h>
#include <botan/mac.h>

#include <array>
#include <limits>
#include <memory>

#include "otpauth_url.h"
#include "otpurl_unicode.h"

namespace tessarn::core {
namespace {

constexpr std::uint32_t kDefaultDigits = 6;
constexpr std::uint32_t kDefaultPeriod = 30;
constexpr std::uint32_t kSteamPeriod = 30;

// An unsigned decimal with an optional leading "+"; none on anything else or overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<T>(c - '0');
        // Checks before multiplying: value*10+digit fits only if value <= (max - digit)/10, so for
        // uint32 "4294967295" parses but "4294967296" fails on its last digit.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

std::uint32_t parse_digits(std::string_view text) {
    const auto value = parse_unsigned<std::uint32_t>(text);
    // An out-of-range or unreadable digit count falls back to 6 instead of failing, so "10" and
    // "abc" both give 6.
    return value && *value >= 6 && *value <= 9 ? *value : kDefaultDigits;
}

std::uint32_t parse_period(std::string_view text) {
    const auto value = parse_unsigned<std::uint32_t>(text);
    // A zero or unreadable period falls back to 30 seconds.
    return value && *value != 0 ? *value : kDefaultPeriod;
}

std::string redacted_length(std::size_t length) {
    return "<redacted, " + std::to_string(length) + " chars>";
}

// Decodes the secret text; an undecodable or empty secret is an error that shows only a length.
Result<Bytes> decode_secret(std::string_view text) {
    auto bytes = base32_decode(text);
    if (!bytes) return fail(Error::invalid_base32(redacted_length(text.size())));
    // A zero-length HMAC key would give codes that anybody can compute.
    if (bytes->empty()) return fail(Error::invalid_base32("empty secret"));
    return std::move(*bytes);
}

// The name of a parameter as a parser could read it: white space dropped (URL parsers remove
// tabs and newlines), form-decoded, ASCII-lower-cased.
std::string normalised_parameter_name(std::string_view name) {
    // White space is removed both before and after percent-decoding, and "+" counts as a space, so
    // "se cret", "se+cret" and "se%20cret" all normalise to "secret".
    std::string plain = unicode::remove_white_space(name);
    for (char& c : plain)
        if (c == '+') c = ' ';
    plain = unicode::remove_white_space(otpauth::percent_decode(plain, false));
    return unicode::ascii_lower(plain);
}

std::string_view trailing_padding_removed(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
}

Result<OtpSecret> parse_uri(std::string_view text) {
    auto url = otpauth::parse(text);
    if (!url) return fail(Error::url(url.error()));

    const std::string type = unicode::ascii_lower(url->host);
    std::string_view path = url->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string label = unicode::utf8_lossy(otpauth::percent_decode(path, true));

    std::optional<std::string> secret_text;
    std::optional<std::string> issuer;
    std::uint32_t digits = kDefaultDigits;
    std::uint32_t period = kDefaultPeriod;
    std::uint64_t counter = 0;
    OtpAlgorithm algorithm = OtpAlgorithm::Sha1;
    // A missing query parses as an empty form; for a repeated parameter the last value wins, and
    // unknown names are ignored.
    for (auto& [name, value] : otpauth::parse_form(url->query.value_or(std::string()))) {
        if (name == "secret") {
            secret_text = value;
        } else if (name == "issuer") {
            issuer = value;
        } else if (name == "digits") {
            digits = parse_digits(value);
        } else if (name == "period") {
            period = parse_period(value);
        } else if (name == "counter") {
            counter = parse_unsigned<std::uint64_t>(value).value_or(0);
        } else if (name == "algorithm") {
            const std::string upper = unicode::ascii_upper(value);
            // Algorithm names are compared case-insensitively; anything other than SHA256 or
            // SHA512 means SHA-1.
            algorithm = upper == "SHA256"   ? OtpAlgorithm::Sha256
                        : upper == "SHA512" ? OtpAlgorithm::Sha512
                                            : OtpAlgorithm::Sha1;
        }
    }

    // A label that starts with the issuer and a colon loses that prefix and any spaces after it:
    // with issuer "Acme", the label "Acme: bob" becomes "bob". A label equal to the issuer with no
    // colon is kept.
    if (issuer && label.size() > issuer->size() && label.compare(0, issuer->size(), *issuer) == 0 &&
        label[issuer->size()] == ':') {
        std::string_view rest(label);
        rest.remove_prefix(issuer->size() + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        label = std::string(rest);
    }

    if (!secret_text) return fail(Error::invalid_otp_uri(redact_otp_source(text)));
    // The secret is decoded before the type is checked, so an unknown type with a bad secret
    // reports the base32 error.
    auto secret = decode_secret(*secret_text);
    if (!secret) return fail(secret.error());

    OtpKind kind;
    // The type comes from the lower-cased host: hotp takes the counter parameter, totp the period,
    // and steam ignores both.
    if (type == "totp")
        kind = OtpKind::totp(period);
    else if (type == "hotp")
        kind = OtpKind::hotp(counter);
    else if (type == "steam")
        kind = OtpKind::steam();
    else
        return fail(Error::invalid_otp_uri(redact_otp_source(text)));

    OtpSecret result;
    result.label = std::move(label);
    result.secret = std::move(*secret);
    result.issuer = std::move(issuer);
    result.kind = kind;
    result.digits = digits;
    result.algorithm = algorithm;
    return result;
}

Result<OtpSecret> parse_key_value(std::string_view text) {
    std::optional<std::string_view> key;
    std::uint32_t step = kDefaultPeriod;
    std::uint32_t size = kDefaultDigits;
    std::string_view rest = text;
    // Reads "&"-separated name=value pairs; a piece without "=" has an empty value. The secret
    // comes from key, the period from step and the digit count from size, and for a repeated name
    // the last value wins.
    while (true) {
        const std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        const std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (name == "key")
            key = value;
        else if (name == "step")
            step = parse_period(value);
        else if (name == "size")
            size = parse_digits(value);
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    // Without a key piece, the whole text is rejected and shown with its secrets masked.
    if (!key) return fail(Error::invalid_otp_uri(redact_otp_source(text)));
    auto secret = decode_secret(*key);
    if (!secret) return fail(secret.error());
    OtpSecret result;
    result.secret = std::move(*secret);
    result.kind = OtpKind::totp(step);
    result.digits = size;
    return result;
}

const char* botan_mac_name(OtpAlgorithm algorithm) {
    switch (algorithm) {
        case OtpAlgorithm::Sha1: return "HMAC(SHA-1)";
        case OtpAlgorithm::Sha256: return "HMAC(SHA-256)";
        case OtpAlgorithm::Sha512: return "HMAC(SHA-512)";
    }
    return "HMAC(SHA-1)";
}

std::uint64_t counter_for(const OtpSecret& secret, std::uint64_t t) {
    switch (secret.kind.tag) {
        // A zero period is treated as 1 to avoid dividing by zero; t = 59 with a period of 30
        // gives counter 1.
        case OtpKind::Tag::Totp: return t / (secret.kind.period == 0 ? 1 : secret.kind.period);
        case OtpKind::Tag::Steam: return t / kSteamPeriod;
        case OtpKind::Tag::Hotp: return secret.kind.counter;
    }
    return 0;
}

std::uint64_t unix_seconds_of(const Time& now) {
    const std::int64_t seconds = now.unix_seconds();
    // Times before the Unix epoch clamp to 0, so they fall in the first time step.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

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

Result<OtpSecret> OtpSecret::parse(std::string_view input) {
    const std::string_view text = unicode::trim(input);
    // The prefix test is case-sensitive and runs on the trimmed input. Text with "key=" and no
    // "://" is read as the key=value form; anything else is tried as bare base32.
    if (text.rfind("otpauth://", 0) == 0) return parse_uri(text);
    const bool has_key = text.find("key=") != std::string_view::npos;
    const bool has_scheme = text.find("://") != std::string_view::npos;
    if (has_key && !has_scheme) return parse_key_value(text);

    auto secret = decode_secret(text);
    if (!secret) return fail(secret.error());
    OtpSecret result;
    result.secret = std::move(*secret);
    return result;
}

std::string OtpSecret::to_uri() const {
    std::string label_part;
    if (issuer) {
        // With an issuer, the label is "issuer:label", or just the issuer when the label is empty;
        // each part is percent-encoded on its own, so a colon inside either part is escaped.
        label_part = urlencoding_encode(*issuer);
        if (!label.empty()) label_part += ":" + urlencoding_encode(label);
    } else {
        label_part = urlencoding_encode(label);
    }
    std::string uri = "otpauth://";
    uri += otp_kind_text(kind.tag);
    uri += "/" + label_part + "?secret=" + base32_encode(secret);
    uri += "&algorithm=";
    uri += otp_algorithm_text(algorithm);
    uri += "&digits=" + std::to_string(digits);
    // Only TOTP writes a period and only HOTP a counter, so a Steam URI carries neither, which
    // matches parse_uri ignoring both for steam.
    if (kind.is_totp()) uri += "&period=" + std::to_string(kind.period);
    if (kind.is_hotp()) uri += "&counter=" + std::to_string(kind.counter);
    if (issuer) uri += "&issuer=" + urlencoding_encode(*issuer);
    return uri;
}

std::string OtpSecret::code_for_counter(std::uint64_t counter) const {
    // RFC 4226 section 5.3: HMAC over the 8-byte big-endian counter, then dynamic truncation.
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < 8; ++i)
        message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    auto mac = Botan::MessageAuthenticationCode::create_or_throw(botan_mac_name(algorithm));
    mac->set_key(secret.data(), secret.size());
    mac->update(message.data(), message.size());
    const Botan::secure_vector<std::uint8_t> hmac = mac->final();
    // The low four bits of the last HMAC byte pick a 4-byte window starting at offset 0 to 15, so
    // offset+3 stays inside even a 20-byte SHA-1 result; masking the top bit leaves a 31-bit
    // value.
    const std::size_t offset = hmac.back() & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(hmac[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(hmac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(hmac[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(hmac[offset + 3]);

    // Steam codes are always five characters, each taken from kSteamAlphabet by value % 26, least
    // significant first; the digits setting is ignored.
    if (kind.is_steam()) {
        std::string code;
        std::uint32_t rest = value;
        for (int i = 0; i < 5; ++i) {
            code.push_back(kSteamAlphabet[rest % 26]);
            rest /= 26;
        }
        return code;
    }
    // The digit count is clamped to 6..9. With 6 digits, a value of 1234567 gives "234567", and a
    // value of 42 is left-padded to "000042".
    const std::uint32_t d = digits < 6 ? 6 : digits > 9 ? 9 : digits;
    std::uint32_t modulus = 1;
    for (std::uint32_t i = 0; i < d; ++i) modulus *= 10;
    std::string code = std::to_string(value % modulus);
    code.insert(0, d - code.size(), '0');
    return code;
}

std::string OtpSecret::code_at(std::uint64_t unix_seconds) const {
    return code_for_counter(counter_for(*this, unix_seconds));
}

std::string OtpSecret::code_at(const Time& now) const { return code_at(unix_seconds_of(now)); }

std::string OtpSecret::code_now() const { return code_at(Time::now()); }

std::uint32_t OtpSecret::seconds_remaining_at(std::uint64_t unix_seconds) const {
    switch (kind.tag) {
        case OtpKind::Tag::Totp: {
            const std::uint32_t p = kind.period == 0 ? 1 : kind.period;
            // Counts down from p to 1 and never returns 0: with a period of 30, t = 60 returns 30
            // and t = 89 returns 1.
            return p - static_cast<std::uint32_t>(unix_seconds % p);
        }
        case OtpKind::Tag::Steam:
            return kSteamPeriod - static_cast<std::uint32_t>(unix_seconds % kSteamPeriod);
        // HOTP codes are not tied to time, so there is no countdown to report.
        case OtpKind::Tag::Hotp: return 0;
    }
    return 0;
}

std::uint32_t OtpSecret::seconds_remaining_at(const Time& now) const {
    return seconds_remaining_at(unix_seconds_of(now));
}

std::uint32_t OtpSecret::seconds_remaining() const { return seconds_remaining_at(Time::now()); }

// This secret is left unchanged: the caller gets the code for the current counter plus a copy
// whose counter is one higher, and must keep that copy for the counter to advance.
std::optional<std::pair<std::string, OtpSecret>> OtpSecret::hotp_code_and_advance() const {
    if (!kind.is_hotp()) return std::nullopt;
    OtpSecret next = *this;
    next.kind.counter = kind.counter + 1;
    return std::make_pair(code_for_counter(kind.counter), std::move(next));
}

std::optional<Bytes> base32_decode(std::string_view input) {
    // White space is removed and letters upper-cased first, so "jbsw y3dp" reads as "JBSWY3DP".
    const std::string text = unicode::to_upper(unicode::remove_white_space(input));
    // "=" is padding: accepted only at the end, where it carries no data.
    const std::string_view data = trailing_padding_removed(text);
    // An "=" still inside the text once the trailing ones are stripped fails here, as does any
    // character outside A–Z and 2–7.
    for (char c : data)
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return std::nullopt;
    // Unpadded lengths are common in authenticator secrets: surplus bits are dropped, so a
    // trailing group is shortened to the characters that carry whole bytes, then padded for Botan.
    static constexpr std::array<std::size_t, 8> kUsefulChars = {0, 0, 2, 2, 4, 5, 5, 7};
    // Ten characters give 8 full ones plus a remainder of 2; both are kept, since together they
    // make one byte, and six "=" pad the text to 16. A remainder of 1, 3 or 6 drops its last
    // character, which cannot complete a byte.
    const std::size_t full = data.size() / 8 * 8;
    std::string padded(data.substr(0, full + kUsefulChars[data.size() % 8]));
    // Empty or padding-only input yields empty bytes rather than a failure; decode_secret then
    // rejects the empty result.
    if (padded.empty()) return Bytes{};
    padded.append((8 - padded.size() % 8) % 8, '=');
    try {
        const auto decoded = Botan::base32_decode(padded, false);
        return Bytes(decoded.begin(), decoded.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string base32_encode(const Bytes& data) {
    std::string text = Botan::base32_encode(data.data(), data.size());
    return std::string(trailing_padding_removed(text));
}

std::string redact_otp_source(std::string_view text) {
    // Every "?", "#" and "&" starts a new parameter, so a secret is masked wherever a reader of
    // the text might take it from.
    std::string out;
    out.reserve(text.size());
    while (true) {
        // Each piece between separators is masked when its name, normalised as a parser would read
        // it, is secret or key: "a?SECRET=x&Key=y" becomes "a?SECRET=***&Key=***".
        const std::size_t end = text.find_first_of("?#&");
        std::string_view piece = text.substr(0, end);
        const std::size_t eq = piece.find('=');
        bool masked = false;
        if (eq != std::string_view::npos) {
            const std::string name = normalised_parameter_name(piece.substr(0, eq));
            masked = name == "secret" || name == "key";
        }
        if (masked) {
            out.append(piece.substr(0, eq + 1));
            out.append("***");
        } else {
            out.append(piece);
        }
        if (end == std::string_view::npos) break;
        // The separator is copied back, so the output keeps the input's layout apart from the
        // masked values.
        out.push_back(text[end]);
        text = text.substr(end + 1);
    }
    return out;
}

std::string urlencoding_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Only unreserved characters stay as they are; every other byte, including each byte of a
        // multibyte UTF-8 character, becomes %XX in upper-case hex, so a space gives "%20" and ":"
        // gives "%3A".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::optional<OtpSecret> Entry::otp() const {
    const auto it = fields.find(kOtpField);
    if (it == fields.end()) return std::nullopt;
    auto parsed = OtpSecret::parse(it->second.text);
    // A stored value that does not parse reads as no OTP rather than as an error.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void Entry::set_otp(const OtpSecret& secret) {
    // Whatever text was stored before is replaced by the URI form, kept as a protected value, and
    // the modification time is refreshed.
    fields[kOtpField] = FieldValue::protect(secret.to_uri());
    touch();
}

}  // namespace tessarn::core
