#pragma once
#include <optional>
#include <string>

#include "tessarn/base/result.h"

namespace tessarn::core {

// The error value of the vault core and the importers.
class Error {
public:
    enum class Kind {
        InvalidOtpUri,
        InvalidBase32,
        InvalidPasskeyField,
        InvalidBase64,
        UnknownImportFormat,
        ImportParse,
        EntryNotFound,
        GroupNotFound,
        Url,
        Json,
    };

    static Error invalid_otp_uri(std::string text) {
        return {Kind::InvalidOtpUri, std::move(text)};
    }
    static Error invalid_base32(std::string text) { return {Kind::InvalidBase32, std::move(text)}; }
    static Error invalid_passkey_field(std::string text) {
        return {Kind::InvalidPasskeyField, std::move(text)};
    }
    static Error invalid_base64(std::string text) { return {Kind::InvalidBase64, std::move(text)}; }
    static Error unknown_import_format() { return {Kind::UnknownImportFormat, {}}; }
    static Error import_parse(std::string text) { return {Kind::ImportParse, std::move(text)}; }
    static Error entry_not_found(std::string text) {
        return {Kind::EntryNotFound, std::move(text)};
    }
    static Error group_not_found(std::string text) {
        return {Kind::GroupNotFound, std::move(text)};
    }
    // Url and Json wrap another library's error transparently: its text, and its cause if any.
    static Error url(std::string parser_text) { return {Kind::Url, std::move(parser_text)}; }
    static Error json(std::string reader_text, std::optional<std::string> cause = std::nullopt) {
        Error e{Kind::Json, std::move(reader_text)};
        e.m_source = std::move(cause);
        return e;
    }

    Kind kind() const { return m_kind; }
    const std::string& payload() const { return m_payload; }
    // The display text, as the user interface receives it.
    std::string message() const;
    // The text of the underlying cause, for the error chain; none for most variants.
    const std::optional<std::string>& source() const { return m_source; }

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    std::string m_payload;
    std::optional<std::string> m_source;
};

template <class T>
using Result = Expected<T, Error>;

}  // namespace tessarn::core
