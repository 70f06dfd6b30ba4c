// Format detection and the import driver.
#include <nlohmann/json.hpp>

#include "imports/text.h"
#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {

namespace {

// Notes which keys the top-level object has, without building the document.
class TopKeys : public nlohmann::json_sax<nlohmann::json> {
public:
    // Set only when the first value opened at depth 0 is an object.
    bool top_is_object = false;
    bool has_items = false;
    bool has_encrypted = false;
    bool has_folders = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (m_depth == 0) top_is_object = true;
        ++m_depth;
        return true;
    }
    bool key(string_t& k) override {
        // Depth 1 holds only the top-level object's own keys; a top-level array puts its objects'
        // keys at depth 2, so they never match.
        if (m_depth == 1) {
            has_items = has_items || k == "items";
            has_encrypted = has_encrypted || k == "encrypted";
            has_folders = has_folders || k == "folders";
        }
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false stops the parse, so sax_parse reports failure.
        return false;
    }

private:
    bool scalar() { return true; }
    std::size_t m_depth = 0;
};

bool looks_like_bitwarden(std::string_view text) {
    TopKeys keys;
    // Strict JSON: no comments; the parser itself allows only JSON white space after the value.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &keys,
                                              nlohmann::json::input_format_t::json, true, false);
    // Both parts are needed: {"items":[]} alone has no "encrypted" or "folders" key and is not
    // taken as Bitwarden.
    return ok && keys.top_is_object && keys.has_items && (keys.has_encrypted || keys.has_folders);
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (line.find(needle) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// The KDBX signature is checked before UTF-8 validity so that a binary database is refused by its
// header.
std::optional<ImportFormat> detect_format(std::string_view bytes) {
    // 0x9AA2D903 little-endian: the first signature word of a KDBX file.
    if (bytes.size() >= 4 && bytes.starts_with(std::string_view("\x03\xD9\xA2\x9A", 4)))
        return std::nullopt;
    if (!detail::is_valid_utf8(bytes)) return std::nullopt;
    // Editors on Windows often start UTF-8 files with a byte-order mark; it says nothing about the
    // format, so the file is classified by what follows it.
    if (bytes.starts_with(detail::kUtf8Bom)) bytes.remove_prefix(detail::kUtf8Bom.size());
    // Leading white space is skipped, so a format is chosen by its first real character.
    const std::string_view text = detail::trim_start(bytes);
    if (text.empty()) return std::nullopt;
    // Any text starting with '<' is taken as KeePass XML without further checks; the importer
    // reports parse errors.
    if (text.front() == '<') return ImportFormat::KeePassXml;
    if (text.front() == '{' || text.front() == '[') {
        // JSON that fails the key check is not tried as CSV.
        if (looks_like_bitwarden(text)) return ImportFormat::BitwardenJson;
        return std::nullopt;
    }
    // Only the header line is examined; a CRLF ending is trimmed so the CR does not reach the
    // match.
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = detail::ascii_lower(line);
    // A header without a comma has one column and is not taken as CSV.
    if (lower.find(',') == std::string::npos) return std::nullopt;
    // Matching is by substring on the lowered header, so "Title,Username,Password" matches and so
    // does a column named "hostname".
    if (contains_any(lower, {"password", "username", "url", "name", "title", "login", "user name",
                             "web site"}))
        return ImportFormat::Csv;
    return std::nullopt;
}

Result<Imported> import_with_format(std::string_view bytes, const std::string& vault_name,
                                    ImportFormat format) {
    // Checked again because a caller may pick a format without going through detect_format.
    if (!detail::is_valid_utf8(bytes)) return fail(Error::unknown_import_format());
    switch (format) {
        case ImportFormat::BitwardenJson: return import_bitwarden_json(bytes, vault_name);
        case ImportFormat::Csv: return import_csv(bytes, vault_name);
        // KeePassXml leaves the switch, as would any value outside the three named ones, and falls
        // to the call below.
        case ImportFormat::KeePassXml: break;
    }
    return import_keepass_xml(bytes, vault_name);
}

Result<Imported> import_auto(std::string_view bytes, const std::string& vault_name) {
    const auto format = detect_format(bytes);
    // No recognised format gives the same error as text that is not UTF-8.
    if (!format) return fail(Error::unknown_import_format());
    return import_with_format(bytes, vault_name, *format);
}

}  // namespace tessarn::core::imports
