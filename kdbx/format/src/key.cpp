// The composite key and the key-file forms.
#include <botan/hex.h>
#include <botan/mem_ops.h>

#include <optional>
#include <pugixml.hpp>

#include "detail.h"

namespace tessarn::kdbx::format {

using detail::SecureBytes;

// Either part may be absent; composite_bytes combines whichever are present.
struct CompositeKey::Impl {
    std::optional<SecureBytes> password;  // SHA-256 of the password
    std::optional<SecureBytes> key_file;  // the key file's 32-byte key
};

CompositeKey::CompositeKey() : m_impl(std::make_unique<Impl>()) {}
CompositeKey::~CompositeKey() = default;
CompositeKey::CompositeKey(CompositeKey&&) noexcept = default;
CompositeKey& CompositeKey::operator=(CompositeKey&&) noexcept = default;

// Keeps only the SHA-256 of the password's raw bytes, with no normalisation, and replaces any
// earlier password.
void CompositeKey::add_password(std::string_view password) {
    m_impl->password =
        detail::sha256({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string strip_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!is_space(c)) out.push_back(c);
    return out;
}

// Rejects odd lengths and non-hex characters before decoding, leaving out untouched on failure.
// Empty text succeeds and yields empty output.
bool hex_decode(std::string_view text, SecureBytes& out) {
    if (text.size() % 2 != 0) return false;
    for (char c : text)
        if (!is_hex(c)) return false;
    out = Botan::hex_decode_locked(text.data(), text.size(), false);
    return true;
}

// The XML key file: nullopt when the content is not a KeyFile document at all (then it is an
// ordinary file and gets hashed), an error when it is one but cannot be used.
std::optional<FormatResult<SecureBytes>> xml_key_file(std::span<const std::uint8_t> content) {
    // A key file document is small; anything large is an ordinary file.
    if (content.size() > 64 * 1024) return std::nullopt;
    // Parsed in place in a buffer that is wiped afterwards: the document holds the key.
    SecureBytes buffer(content.begin(), content.end());
    // A parse failure or a missing KeyFile root returns nullopt, so the content falls through to
    // the other key-file forms.
    pugi::xml_document doc;
    auto parsed = doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default,
                                          pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    auto root = doc.child("KeyFile");
    if (!root) return std::nullopt;
    auto key_error = [](std::string message) -> FormatResult<SecureBytes> {
        return fail(FormatError{FormatError::Kind::KeyFile, std::move(message)});
    };
    std::string version = strip_space(root.child("Meta").child_value("Version"));
    auto data = root.child("Key").child("Data");
    if (!data) return key_error("key file has no key data");
    // For version 1.x the data is Base64. A decoded key that is not 32 bytes long is hashed down
    // to 32.
    if (version.starts_with("1.")) {
        SecureBytes key;
        if (!detail::base64_decode(data.child_value(), key) || key.empty())
            return key_error("key file data is not valid Base64");
        if (key.size() != 32) key = detail::sha256(key);
        return FormatResult<SecureBytes>(std::move(key));
    }
    // For version 2.x the data is 64 hex digits, with whitespace allowed between them. The
    // optional Hash attribute must equal the first 4 bytes of the key's SHA-256.
    if (version.starts_with("2.")) {
        SecureBytes key;
        if (!hex_decode(strip_space(data.child_value()), key) || key.size() != 32)
            return key_error("key file data is not 32 bytes of hexadecimal digits");
        std::string expected = strip_space(data.attribute("Hash").value());
        if (!expected.empty()) {
            auto digest = detail::sha256(key);
            SecureBytes given;
            if (!hex_decode(expected, given) || given.size() != 4 ||
                !detail::same_bytes(given, {digest.data(), 4}))
                return key_error("key file hash check failed (the key file is damaged)");
        }
        return FormatResult<SecureBytes>(std::move(key));
    }
    // A KeyFile document with a missing or unrecognised version is an error rather than being
    // hashed as an ordinary file.
    return key_error("unsupported key file version \"" + version + "\"");
}

}  // namespace

// The forms are tried in this order: XML document, raw 32 bytes, 64 hex characters, and otherwise
// the SHA-256 of the whole content. For example, a 64-byte file that is not all hex is hashed.
// Each call replaces any earlier key file.
FormatResult<void> CompositeKey::add_key_file(std::span<const std::uint8_t> content) {
    if (auto xml = xml_key_file(content)) {
        if (!*xml) return fail(xml->error());
        m_impl->key_file = std::move(**xml);
        return {};
    }
    if (content.size() == 32) {
        m_impl->key_file = SecureBytes(content.begin(), content.end());
        return {};
    }
    if (content.size() == 64) {
        std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
        SecureBytes key;
        if (hex_decode(text, key)) {
            m_impl->key_file = std::move(key);
            return {};
        }
    }
    m_impl->key_file = detail::sha256(content);
    return {};
}

bool CompositeKey::empty() const { return !m_impl->password && !m_impl->key_file; }

namespace detail {

// Passes the password hash and the key-file key to sha256 in that order, with an absent part given
// as an empty span.
FormatResult<SecureBytes> composite_bytes(const CompositeKey& key) {
    const auto& impl = key.impl();
    if (!impl.password && !impl.key_file)
        return corrupt("empty key (need at least a password or a key file)");
    ByteSpan a, b;
    if (impl.password) a = *impl.password;
    if (impl.key_file) b = *impl.key_file;
    return sha256(a, b);
}

}  // namespace detail
}  // namespace tessarn::kdbx::format
