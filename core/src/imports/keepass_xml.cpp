// KeePass 2 XML exports: the group tree and, per entry, strings, identifier, tags and two times.
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <unordered_set>

#include "imports/common.h"
#include "imports/groups.h"
#include "imports/text.h"
#include "tessarn/base/base64.h"
#include "tessarn/core/entry_fields.h"
#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {

namespace {

// The entry being collected while its element is open.
struct EntryBuilder {
    // Filled from the Tags text of the entry itself, not from its history.
    std::vector<std::string> tags;
    // key -> (value, protected); a later String with the same key replaces the earlier one.
    std::map<std::string, std::pair<std::string, bool>> strings;
    // Set only when the UUID text decodes to exactly 16 bytes.
    std::optional<EntryId> uuid;
    std::optional<Time> created;
    std::optional<Time> modified;
    bool lost_text = false;  // a text held a reference that cannot be resolved

    // `used` holds the identifiers given out so far: two entries never share one.
    Entry build(ImportReport& report, detail::IdPool& ids, std::unordered_set<EntryId>& used) &&;
};

// The key is removed so that whatever is left after the standard fields are taken becomes custom
// fields; a missing key gives an empty string.
std::string take_string(std::map<std::string, std::pair<std::string, bool>>& strings,
                        std::string_view key) {
    auto it = strings.find(std::string(key));
    if (it == strings.end()) return {};
    std::string value = std::move(it->second.first);
    strings.erase(it);
    return value;
}

Entry EntryBuilder::build(ImportReport& report, detail::IdPool& ids,
                          std::unordered_set<EntryId>& used) && {
    // Starts with a fresh identifier, which stays when the imported one is missing, nil or already
    // taken.
    Entry e = detail::new_entry(ids);
    // Each standard text field is pulled out by its KDBX key, so none of them is copied again as a
    // custom field below.
    for (const EntryTextField& field : kEntryTextFields)
        e.*field.member = take_string(strings, field.kdbx_key);
    // The nil identifier names no entry, and a second entry with an identifier already taken
    // would be unreachable by it: both get a fresh one.
    if (uuid && !uuid->is_nil()) {
        if (used.contains(*uuid))
            report.issues.emplace_back(e.title,
                                       "identifier already used by another entry; a new one was "
                                       "given");
        else
            e.id = *uuid;
    }
    // The identifier actually given is recorded, fresh or imported, so a later entry whose UUID
    // matches a fresh one also gets a new identifier.
    used.insert(e.id);
    if (created) e.created = *created;
    if (modified) e.modified = *modified;
    e.tags = std::move(tags);
    if (!e.password.empty()) ++report.with_password;
    bool passkey = false;
    for (auto& [key, value] : strings) {
        // A non-empty OTP value goes through store_otp instead of into the fields; an empty one
        // falls through and is kept as an ordinary field.
        if (key == kOtpField && !value.first.empty()) {
            if (auto err = detail::store_otp(e, value.first, report))
                report.issues.emplace_back(e.title, *err);
            continue;
        }
        // Any number of keys with this prefix counts the entry once.
        if (key.starts_with("KPEX_PASSKEY_")) passkey = true;
        // The Protected flag read from the Value element decides whether the field is kept
        // protected or plain.
        e.fields[key] = value.second ? FieldValue::protect(std::move(value.first))
                                     : FieldValue::plain(std::move(value.first));
    }
    if (passkey) ++report.with_passkey;
    if (lost_text)
        report.issues.emplace_back(
            e.title,
            "a value held a character reference that cannot be resolved and was read as "
            "empty");
    return e;
}

// The Char ranges of XML 1.0: a reference to anything outside them cannot stand in a document.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// True when every "&...;" of raw character data is one of the five predefined entities or a
// character reference to an XML character.
bool references_resolve(std::string_view raw) {
    std::size_t pos = 0;
    while ((pos = raw.find('&', pos)) != std::string_view::npos) {
        const std::size_t semi = raw.find(';', pos);
        // An '&' with no ';' after it cannot be resolved.
        if (semi == std::string_view::npos) return false;
        const std::string_view ref = raw.substr(pos + 1, semi - pos - 1);
        pos = semi + 1;
        if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") continue;
        // Any other name, and "&#;", is refused.
        if (ref.size() < 2 || ref[0] != '#') return false;
        // Only a lowercase x marks hex; in "&#X41;" the X is read as a digit and refused.
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        // At most 8 digits keeps the value within 32 bits in either base.
        if (digits.empty() || digits.size() > 8) return false;
        std::uint32_t value = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
        }
        // For example "&#0;" gives 0 and is refused, while "&#x41;" gives 65 and passes.
        if (!is_xml_char(value)) return false;
    }
    return true;
}

// Which time element inside Times is open, so its text goes to the right field.
enum class OpenTime { None, Created, Modified };

// Receives start, text and end events from the walk in import_keepass_xml and builds groups and
// entries straight into the vault. Open groups are kept as index paths on m_stack; an entry is
// gathered in an EntryBuilder while its element is open and placed in the innermost open group
// when it ends.
class XmlImporter {
public:
    XmlImporter(Vault& vault, ImportReport& report) : m_vault(vault), m_report(report) {}

    void start(std::string_view name, const pugi::xml_node& node);
    void text(std::string_view text, bool resolvable);
    void end(std::string_view name);

private:
    // The root when no group below the outermost one is open, else the group reached by the last
    // index path.
    Group& current_group() {
        Group* g = &m_vault.root;
        if (!m_stack.empty())
            for (std::size_t i : m_stack.back()) g = &g->groups[i];
        return *g;
    }

    Vault& m_vault;
    ImportReport& m_report;
    detail::IdPool m_ids;
    std::unordered_set<EntryId> m_used_ids;

    bool m_in_root = false;
    // Counts open Group elements inside Root, the outermost one included; that one stands for the
    // vault root and pushes nothing on m_stack.
    std::size_t m_group_depth = 0;
    // One index path per created group that is still open, innermost last.
    std::vector<std::vector<std::size_t>> m_stack;
    std::size_t m_overflow = 0;  // open groups past the depth bound, folded into their ancestor
    bool m_reported_overflow = false;
    std::optional<std::string> m_group_name;

    bool m_in_entry = false;
    // Counts open History elements; entries inside them are past versions and are ignored.
    std::size_t m_history = 0;
    bool m_in_string = false, m_in_key = false, m_in_value = false;
    std::optional<std::string> m_key;
    std::string m_value;
    std::optional<bool> m_protected;
    bool m_in_uuid = false, m_in_tags = false, m_in_times = false;
    OpenTime m_time = OpenTime::None;
    std::optional<EntryBuilder> m_builder;
};

void XmlImporter::start(std::string_view name, const pugi::xml_node& node) {
    // True only for elements of the entry itself, not for those under its History.
    const bool current = m_in_entry && m_history == 0;
    if (name == "Root") {
        m_in_root = true;
    } else if (name == "Group") {
        // Group elements outside Root are ignored.
        if (!m_in_root) return;
        // The outermost group is the vault root: no group is made, and its entries and name are
        // not taken as a subgroup's.
        if (m_group_depth == 0) {
            m_group_depth = 1;
            return;
        }
        ++m_group_depth;
        // Once the bound is reached, every deeper group is only counted, so entries inside them
        // land in the deepest group kept.
        if (m_stack.size() >= kMaxGroupDepth || m_overflow > 0) {
            ++m_overflow;
            // Reported once per import, however many groups are folded.
            if (!m_reported_overflow) {
                m_reported_overflow = true;
                m_report.issues.emplace_back(
                    "(group)", "groups nested deeper than " + std::to_string(kMaxGroupDepth) +
                                   " levels were folded into the group at that level");
            }
            return;
        }
        Group& parent = current_group();
        std::vector<std::size_t> path =
            m_stack.empty() ? std::vector<std::size_t>{} : m_stack.back();
        // Named "(unnamed)" until its Name element ends.
        parent.groups.push_back(detail::new_group("(unnamed)", m_ids));
        path.push_back(parent.groups.size() - 1);
        m_stack.push_back(std::move(path));
        ++m_report.folders;
    } else if (name == "Name") {
        // Collection starts for any Name inside Root; end decides whether it is applied.
        if (m_in_root) m_group_name.emplace();
    } else if (name == "Entry") {
        // Entries under History, or outside Root, get no builder.
        if (m_in_root && m_history == 0) {
            m_builder.emplace();
            m_in_entry = true;
        }
    } else if (name == "History") {
        ++m_history;
    } else if (name == "UUID") {
        if (current) m_in_uuid = true;
    } else if (name == "Tags") {
        if (current) m_in_tags = true;
    } else if (name == "Times") {
        if (current) m_in_times = true;
    } else if (name == "CreationTime") {
        if (m_in_times) m_time = OpenTime::Created;
    } else if (name == "LastModificationTime") {
        if (m_in_times) m_time = OpenTime::Modified;
    } else if (name == "String") {
        if (current) {
            m_key.reset();
            m_value.clear();
            m_protected.reset();
            m_in_string = true;
        }
    } else if (name == "Key") {
        // A Key counts only inside a String of the entry itself.
        m_in_key = m_in_string;
    } else if (name == "Value") {
        if (!m_in_string) return;
        // Either attribute sets the flag, the later one winning; "true" is compared ignoring case.
        for (const pugi::xml_attribute& attr : node.attributes()) {
            const std::string_view attr_name = attr.name();
            if (attr_name == "Protected" || attr_name == "ProtectInMemory")
                m_protected = detail::iequals(attr.value(), "true");
        }
        m_in_value = true;
    }
}

void XmlImporter::text(std::string_view raw_text, bool resolvable) {
    // Text whose references cannot be resolved is read as empty, and the entry records that it
    // lost text.
    const std::string_view t = resolvable ? raw_text : std::string_view{};
    if (!resolvable && m_builder && (m_in_key || m_in_value)) m_builder->lost_text = true;
    // An open Name takes the text before any entry field.
    if (m_group_name) {
        m_group_name->append(t);
    } else if (m_in_key) {
        // m_key is engaged by the first text, so a String whose Key holds no text at all is
        // dropped when it ends.
        if (!m_key) m_key.emplace();
        m_key->append(t);
    } else if (m_in_value) {
        // Several text pieces, plain or CDATA, are joined in order.
        m_value.append(t);
    } else if (m_in_uuid && m_builder) {
        auto bytes =
            base64_decode(detail::trim(t), Base64Alphabet::standard, Base64Padding::padded);
        // Text that does not decode to 16 bytes leaves uuid unset, so the entry gets a fresh
        // identifier.
        if (bytes && bytes->size() == 16) {
            EntryId::Bytes id;
            std::copy(bytes->begin(), bytes->end(), id.begin());
            m_builder->uuid = EntryId::from_bytes(id);
        }
    } else if (m_in_tags && m_builder) {
        // Tags are split at ';' or ','; for example "a; b,,c" gives a, b and c, empty pieces being
        // dropped.
        std::size_t start = 0;
        while (start <= t.size()) {
            const std::size_t stop = t.find_first_of(";,", start);
            const std::string_view piece = detail::trim(t.substr(
                start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
            if (!piece.empty()) m_builder->tags.emplace_back(piece);
            // The last piece ends the loop, since no separator follows it.
            if (stop == std::string_view::npos) break;
            start = stop + 1;
        }
    } else if (m_time != OpenTime::None && m_builder) {
        // Text that does not parse leaves the time the new entry already has.
        if (auto when = Time::parse_rfc3339(detail::trim(t)))
            (m_time == OpenTime::Created ? m_builder->created : m_builder->modified) = *when;
    }
}

void XmlImporter::end(std::string_view name) {
    if (name == "Root") {
        m_in_root = false;
    } else if (name == "Name") {
        if (!m_group_name) return;
        // A name is applied only to a created group that is open and not folded; the outermost
        // group's name and folded groups' names are dropped.
        if (!m_stack.empty() && m_overflow == 0)
            current_group().name = std::string(detail::trim(*m_group_name));
        m_group_name.reset();
    } else if (name == "Group") {
        if (!m_in_root) return;
        // Folded groups close first, matching the order in which start counted them.
        if (m_overflow > 0) {
            --m_overflow;
        } else if (m_group_depth > 1) {
            m_stack.pop_back();
        }
        if (m_group_depth > 0) --m_group_depth;
    } else if (name == "Entry") {
        if (m_history != 0 || !m_in_entry) return;
        if (m_builder) {
            Entry e = std::move(*m_builder).build(m_report, m_ids, m_used_ids);
            m_builder.reset();
            // Placed in the innermost open group when the entry closes.
            current_group().entries.push_back(std::move(e));
            ++m_report.entries;
        }
        m_in_entry = false;
    } else if (name == "History") {
        if (m_history > 0) --m_history;
    } else if (name == "String") {
        if (!m_in_string) return;
        // A later String with the same key replaces the earlier one; without a key or builder the
        // value is dropped.
        if (m_key && m_builder)
            m_builder->strings[*m_key] = {std::move(m_value), m_protected.value_or(false)};
        m_value.clear();
        m_in_string = false;
    } else if (name == "Key") {
        m_in_key = false;
    } else if (name == "Value") {
        m_in_value = false;
    } else if (name == "UUID") {
        m_in_uuid = false;
    } else if (name == "Tags") {
        m_in_tags = false;
    } else if (name == "Times") {
        m_in_times = false;
    } else if (name == "CreationTime" || name == "LastModificationTime") {
        m_time = OpenTime::None;
    }
}

// The parser works in place, so every name and text points into `buffer`, at the offset where it
// stands in the source; the source tells what the tree does not: whether a start tag closed
// itself, and whether the references of a text all resolve.
class SourceMap {
public:
    // The buffer is a copy of source with the same size, so an offset into it is also an offset
    // into source.
    SourceMap(std::string_view source, const std::string& buffer)
        : m_source(source), m_base(buffer.data()), m_size(buffer.size()) {}

    std::optional<std::size_t> offset(const char* p) const {
        // A pointer that does not lie in the buffer has no offset.
        if (p < m_base || p >= m_base + m_size) return std::nullopt;
        return static_cast<std::size_t>(p - m_base);
    }

    bool self_closing(const pugi::xml_node& el) const {
        const auto at = offset(el.name());
        if (!at) return false;
        // Scans the source from just after the element name, skipping quoted attribute values so
        // that a '>' inside one does not end the tag.
        std::size_t pos = *at + std::strlen(el.name());
        char quote = 0;
        for (; pos < m_source.size(); ++pos) {
            const char c = m_source[pos];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // A tag ending in "/>" is an empty element, which the walk skips without any
                // event.
                return pos > 0 && m_source[pos - 1] == '/';
            }
        }
        return false;
    }

    bool resolvable(const pugi::xml_node& pcdata) const {
        const auto at = offset(pcdata.value());
        // Text that cannot be found in the buffer is taken as resolvable.
        if (!at) return true;
        const std::size_t stop = m_source.find('<', *at);
        // When no '<' follows, the length is larger than what remains and substr keeps the rest of
        // the text.
        return references_resolve(m_source.substr(*at, stop - *at));
    }

private:
    std::string_view m_source;
    const char* m_base;
    std::size_t m_size;
};

}  // namespace

Result<Imported> import_keepass_xml(std::string_view text, const std::string& vault_name) {
    // The mark is removed before the copy so that buffer offsets match offsets in text.
    if (text.starts_with(detail::kUtf8Bom)) text.remove_prefix(detail::kUtf8Bom.size());
    // load_buffer_inplace writes into this copy; it is declared before doc so it outlives the
    // document, whose names and values point into it.
    std::string buffer(text);
    pugi::xml_document doc;
    // No document type, no entity expansion beyond the predefined ones: nothing is loaded.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                             pugi::parse_ws_pcdata | pugi::parse_wconv_attribute;
    // parse_ws_pcdata keeps text made only of white space, so such a value is read as written;
    // parse_eol turns CRLF and CR into LF.
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_utf8);
    // A document without any element is not an error and yields an empty vault.
    if (!parsed && parsed.status != pugi::status_no_document_element) {
        const auto at = detail::line_column(
            text, parsed.offset > 0 ? static_cast<std::size_t>(parsed.offset) : 0);
        return fail(Error::import_parse(std::string("xml: ") + parsed.description() + " at line " +
                                        std::to_string(at.line) + " column " +
                                        std::to_string(at.column)));
    }

    Imported out{Vault::create(vault_name), {}};
    out.report.format = "keepass_xml";
    XmlImporter importer(out.vault, out.report);
    const SourceMap source(text, buffer);

    // Depth-first walk without recursion: documents may nest arbitrarily deep.
    pugi::xml_node node = doc.first_child();
    // Each node is visited once: start when an element is entered, end after its last child, or at
    // once when it has none.
    while (node) {
        bool descend = false;
        switch (node.type()) {
            case pugi::node_element:
                // Self-closing elements give no events, so an empty Group element makes no group.
                if (!source.self_closing(node)) {
                    importer.start(node.name(), node);
                    descend = true;
                }
                break;
            // Plain text is checked against the raw source, since the parsed value no longer shows
            // which references resolved.
            case pugi::node_pcdata: importer.text(node.value(), source.resolvable(node)); break;
            // CDATA is character data like any other: a password may be written that way.
            case pugi::node_cdata: importer.text(node.value(), true); break;
            default: break;
        }
        if (descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        // An element without children ends right after it starts.
        if (descend) importer.end(node.name());
        // Climbs while the current node is the last of its siblings, ending each ancestor on the
        // way.
        while (node && !node.next_sibling()) {
            node = node.parent();
            // Reaching the document node means the whole tree has been walked.
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
            importer.end(node.name());
        }
        // Moves on to the next sibling of the node or of the ancestor reached.
        if (node) node = node.next_sibling();
    }
    return out;
}

}  // namespace tessarn::core::imports
