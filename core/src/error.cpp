/*
 * Builds an Error's text: most kinds prefix their payload, the unknown-import kind ignores it, URL
 * and JSON errors show the payload alone.
 */
#include "tessarn/core/error.h"

namespace tessarn::core {

std::string Error::message() const {
    switch (m_kind) {
    case Kind::InvalidOtpUri: return "invalid OTP URI: " + m_payload;
    case Kind::InvalidBase32: return "invalid base32: " + m_payload;
    case Kind::InvalidPasskeyField: return "invalid passkey field: " + m_payload;
    case Kind::InvalidBase64: return "invalid base64: " + m_payload;
    case Kind::UnknownImportFormat: return "unknown / unsupported import format";
    case Kind::ImportParse: return "import parse error: " + m_payload;
    case Kind::EntryNotFound: return "entry not found: " + m_payload;
    case Kind::GroupNotFound: return "group not found: " + m_payload;
    case Kind::Url:
    case Kind::Json: return m_payload;
    }
    // Reached only for a value outside the enumerators.
    return m_payload;
}

}  // namespace tessarn::core
