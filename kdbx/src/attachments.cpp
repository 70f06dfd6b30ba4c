// Attachments: the Binary-reference scan, the "Tessarn_Attachments" item and the binary pool.
#include <botan/base64.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>

#include "tessarn/kdbx/mapping.h"

namespace tessarn::kdbx {

namespace {

// Strips only the six ASCII whitespace characters from both ends and returns a view into the same
// text, so the result must not outlive the text it was taken from.
std::string_view trim(std::string_view s) {
    const auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// The element-type test means the document node, text and CDATA nodes never match a name, so
// `named(parent, "Entry")` is false for the root element.
bool named(const pugi::xml_node& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// Joins the node's direct text and CDATA children and skips nested elements:
// `<Key>a<![CDATA[b]]></Key>` gives "ab".
std::string element_text(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return text;
}

std::optional<format::Uuid> decode_uuid(std::string_view text) {
    // The text is trimmed before decoding because the decoder is told not to skip whitespace; any
    // decoding exception, or a result other than 16 bytes, gives none instead of an error.
    try {
        const Botan::secure_vector<std::uint8_t> raw =
            Botan::base64_decode(std::string(trim(text)), false);
        if (raw.size() != 16) return std::nullopt;
        format::Uuid uuid{};
        std::memcpy(uuid.data(), raw.data(), 16);
        return uuid;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Starts at `node` itself and moves through its siblings, skipping declarations, comments and
// text; a null node means no element is left.
pugi::xml_node next_element(pugi::xml_node node) {
    for (; node; node = node.next_sibling())
        if (node.type() == pugi::node_element) return node;
    return {};
}

// The state of the walk over one document, fed with start and end events in document order.
class Scanner {
public:
    // A nested History raises the depth again, so everything below the outermost History is
    // ignored until it closes. Without this, a history version's Entry start would clear the
    // current entry's collected references and UUID.
    void start(const pugi::xml_node& node) {
        if (named(node, "History")) {
            ++m_history_depth;
            return;
        }
        if (m_history_depth > 0) return;
        const pugi::xml_node parent = node.parent();
        if (named(node, "Entry")) {
            m_refs.clear();
            m_uuid.reset();
        } else if (named(node, "Binary") && named(parent, "Entry")) {
            m_name.reset();
            m_ref.reset();
        } else if (named(node, "Value") && named(parent, "Binary") &&
                   named(parent.parent(), "Entry")) {
            // A Value without a Ref attribute, or with one that does not parse, leaves no
            // reference, so its Binary is dropped when it closes.
            const pugi::xml_attribute ref = node.attribute("Ref");
            m_ref = ref ? parse_ref(ref.value()) : std::nullopt;
        }
    }

    // Keys and UUIDs are read when their element closes because only then is their text complete.
    // An entry's result is stored when the Entry closes, so the UUID may come before or after the
    // Binary elements.
    void end(const pugi::xml_node& node) {
        if (named(node, "History")) {
            if (m_history_depth > 0) --m_history_depth;
            return;
        }
        if (m_history_depth > 0) return;
        const pugi::xml_node parent = node.parent();
        // Only the Binary's parent is checked here, not whether that Binary sits in an Entry; Key
        // elements elsewhere are still excluded by the depth check above.
        if (named(node, "Key") && named(parent, "Binary")) {
            m_name = std::string(trim(element_text(node)));
        } else if (named(node, "UUID") && named(parent, "Entry")) {
            m_uuid = decode_uuid(element_text(node));
        } else if (named(node, "Binary") && named(parent, "Entry")) {
            // A Binary is kept only with both a name and a parsed reference. Kept pairs stay in
            // document order.
            if (m_name && m_ref) m_refs.push_back({std::move(*m_name), *m_ref});
            m_name.reset();
            m_ref.reset();
        } else if (named(node, "Entry")) {
            // An entry is recorded only when its UUID decoded and it kept at least one reference;
            // entries without attachments get no result.
            if (m_uuid && !m_refs.empty()) m_results[*m_uuid] = std::move(m_refs);
            m_refs.clear();
            m_uuid.reset();
        }
    }

    ScanResults take() { return std::move(m_results); }

private:
    ScanResults m_results;
    std::size_t m_history_depth = 0;
    std::optional<format::Uuid> m_uuid;
    std::vector<AttachmentRef> m_refs;
    std::optional<std::string> m_name;
    std::optional<std::uint64_t> m_ref;
};

// Reads the lenient form of the "Tessarn_Attachments" item: an array of {"name","ref"} objects
// (other keys ignored) or [name, ref] pairs; anything else rejects the whole text.
class RefsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<AttachmentRef> refs;

    bool null() override { return scalar(Scalar::Other); }
    bool boolean(bool) override { return scalar(Scalar::Other); }
    bool number_integer(number_integer_t) override { return scalar(Scalar::Other); }
    bool number_unsigned(number_unsigned_t value) override {
        m_number = value;
        return scalar(Scalar::Unsigned);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::Other); }
    bool string(string_t& value) override {
        m_string = std::move(value);
        return scalar(Scalar::String);
    }
    bool binary(binary_t&) override { return scalar(Scalar::Other); }

    // Depth 0 is the top level, which must be an array. Depth 1 holds its items. Depth 2 holds an
    // item's members. Depth 3 and below hold nested values that are ignored.
    bool start_object(std::size_t) override {
        if (m_depth == 0) return false;
        if (m_depth == 1) {
            m_mode = Mode::Object;
            m_has_name = m_has_ref = false;
            m_key = Key::Other;
        } else if (m_depth == 2 && (m_mode == Mode::Pair || m_key != Key::Other)) {
            return false;
        }
        ++m_depth;
        return true;
    }
    bool end_object() override {
        --m_depth;
        if (m_depth == 1) {
            // An object item counts only with both keys: `[{"name":"a"}]` rejects the whole text.
            if (!m_has_name || !m_has_ref) return false;
            refs.push_back({std::move(m_name), m_ref});
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_depth == 1) {
            m_mode = Mode::Pair;
            m_pair_index = 0;
        } else if (m_depth == 2 && (m_mode == Mode::Pair || m_key != Key::Other)) {
            return false;
        }
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        if (m_depth == 1) {
            // A pair needs exactly two accepted scalars. A third one already fails in `scalar`, so
            // `["a",1,2]` is rejected, and `["a"]` fails here.
            if (m_pair_index != 2) return false;
            refs.push_back({std::move(m_name), m_ref});
        }
        return true;
    }
    bool key(string_t& name) override {
        // Duplicate "name" or "ref" keys in one item reject the text. Any other key marks the next
        // value as ignored.
        if (m_depth != 2) return true;  // keys of ignored nested values
        if (name == "name") {
            if (m_has_name) return false;
            m_key = Key::Name;
        } else if (name == "ref") {
            if (m_has_ref) return false;
            m_key = Key::Ref;
        } else {
            m_key = Key::Other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Scalar { String, Unsigned, Other };
    enum class Mode { Object, Pair };
    enum class Key { Name, Ref, Other };

    // Scalars go through the same depth rules as containers. Example:
    // `[{"name":"a.txt","ref":0,"x":[1]},["b",3]]` gives (a.txt, 0) and (b, 3), while `[5]` or a
    // negative or fractional ref rejects everything.
    bool scalar(Scalar kind) {
        if (m_depth <= 1) return false;  // the top level and the array's items are containers
        if (m_depth > 2) return true;    // inside an ignored value
        if (m_mode == Mode::Pair) {
            if (m_pair_index == 0 && kind == Scalar::String) {
                m_name = std::move(m_string);
            } else if (m_pair_index == 1 && kind == Scalar::Unsigned) {
                m_ref = m_number;
            } else {
                return false;
            }
            ++m_pair_index;
            return true;
        }
        switch (m_key) {
            case Key::Name:
                if (kind != Scalar::String) return false;
                m_name = std::move(m_string);
                m_has_name = true;
                break;
            case Key::Ref:
                if (kind != Scalar::Unsigned) return false;
                m_ref = m_number;
                m_has_ref = true;
                break;
            case Key::Other: break;
        }
        // Resetting the key after each value keeps one key from applying to a later value.
        m_key = Key::Other;
        return true;
    }

    std::size_t m_depth = 0;
    Mode m_mode = Mode::Object;
    Key m_key = Key::Other;
    bool m_has_name = false;
    bool m_has_ref = false;
    int m_pair_index = 0;
    std::string m_name;
    std::uint64_t m_ref = 0;
    std::string m_string;
    std::uint64_t m_number = 0;
};

}  // namespace

// ---- UTF-8 ----

namespace {

// Length of the valid sequence starting at text[i], or 0 with the length of its maximal
// invalid subpart in bad.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    // The lead byte sets how many continuation bytes are needed. lo and hi narrow only the first
    // of them, which excludes overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4). C0, C1, F5–FF and stray continuation bytes are bad on their own.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= text.size()) {
            // `bad` counts only the bytes before the failing or missing one. The failing byte is
            // examined again as a possible new lead: "E2 82 41" gives one U+FFFD, then "A".
            bad = j - i;
            return 0;
        }
        const auto c = static_cast<unsigned char>(text[j]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (c < min || c > max) {
            bad = j - i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    // Room for the worst case (every byte replaced by three) so that the text, often a secret,
    // is never left behind in a block freed by a reallocation.
    std::string out;
    // Every input byte yields at most three output bytes: a valid sequence is copied unchanged,
    // and a bad run of one or more bytes becomes three. So the reservation covers the whole
    // output.
    out.reserve(text.size() * 3);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text, i, bad);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

// ---- Scan ----

std::optional<std::uint64_t> parse_ref(std::string_view value) {
    // Trimming and the "+" rule are those of the container's own parser, so the scan and the
    // container read Ref values alike.
    return format::parse_binary_ref(value);
}

Result<ScanResults> scan_entry_binary_refs(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        // The message carries pugixml's description and the byte offset where parsing stopped.
        return tl::make_unexpected(
            KdbxError::open("attachment scan: " + std::string(parsed.description()) +
                            " at offset " + std::to_string(parsed.offset)));
    }
    Scanner scanner;
    // Iterative walk: a deep document must not exhaust the stack.
    pugi::xml_node node = next_element(doc.first_child());
    while (node) {
        scanner.start(node);
        if (pugi::xml_node child = next_element(node.first_child())) {
            node = child;
            continue;
        }
        // After a node with no element children, end is sent for it and for each ancestor it
        // climbs out of, until a next sibling is found. Reaching the document node, which is not
        // an element, stops the walk.
        while (node) {
            scanner.end(node);
            if (pugi::xml_node sibling = next_element(node.next_sibling())) {
                node = sibling;
                break;
            }
            node = node.parent();
            if (node.type() != pugi::node_element) node = pugi::xml_node();
        }
    }
    return scanner.take();
}

// ---- The "Tessarn_Attachments" item ----

std::optional<std::vector<AttachmentRef>> parse_attachment_refs(std::string_view json) {
    RefsReader reader;
    bool ok = false;
    try {
        // The final argument makes the parse strict, so trailing content after the array fails.
        // Parser exceptions are caught and treated like a rejection.
        ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return std::move(reader.refs);
}

std::string write_attachment_refs(const std::vector<AttachmentRef>& refs) {
    std::string out = "[";
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        // Invalid UTF-8 in a name is replaced instead of throwing, and non-ASCII characters are
        // written as they are. No refs gives "[]". The output is the object form that
        // `parse_attachment_refs` accepts.
        out += nlohmann::json(refs[i].name)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ",\"ref\":";
        out += std::to_string(refs[i].ref);
        out += '}';
    }
    out += ']';
    return out;
}

// ---- Reading and writing ----

const format::Bytes* AttachmentContext::resolve(std::uint64_t ref) {
    // A reference inside the inner-header range always resolves there, and Meta binaries are not
    // consulted. Only a larger reference falls through to Meta.
    if (inner != nullptr && ref < inner->size()) {
        used[static_cast<std::size_t>(ref)] = true;
        return &(*inner)[static_cast<std::size_t>(ref)].data;
    }
    if (meta == nullptr) return nullptr;
    const std::string id = std::to_string(ref);
    // The bound check keeps the marking within meta_used, which a default-built context leaves
    // empty.
    const auto take = [this](std::size_t position) {
        if (position < meta_used.size()) meta_used[position] = true;
        return &(*meta)[position].data;
    };
    // Meta binaries are matched first by an ID equal to the reference in decimal, then by
    // position. With three inner binaries, ref 5 finds a Meta binary whose ID is "5" wherever it
    // sits.
    for (std::size_t i = 0; i < meta->size(); ++i) {
        const format::MetaBinary& binary = (*meta)[i];
        if (binary.id && *binary.id == id) return take(i);
    }
    if (ref < meta->size()) return take(static_cast<std::size_t>(ref));
    return nullptr;
}

namespace {

// Equal hashes only narrow the search; callers still compare the bytes themselves.
std::size_t hash_bytes(const core::Bytes& data) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace

std::uint32_t AttachmentPool::add(const core::Bytes& data) {
    // In replay mode the bytes are not looked at and nothing is recorded. More calls than recorded
    // positions throw instead of giving a wrong position.
    if (m_replay != nullptr) {
        if (m_next >= m_replay->size())
            throw std::logic_error("an entry's attachments changed while it was saved");
        return (*m_replay)[m_next++];
    }
    const std::size_t h = hash_bytes(data);
    std::optional<std::uint32_t> first;
    const auto [begin, end] = m_by_hash.equal_range(h);
    for (auto it = begin; it != end; ++it) {
        // The lowest matching position is taken, so the result does not depend on how the multimap
        // orders equal hashes. Flags are not compared, so an item `add_orphan` appended with other
        // flags can be returned.
        if (m_items[it->second].data == data && (!first || it->second < *first)) first = it->second;
    }
    if (first) {
        // Reused and new positions are both recorded, one per call, in call order, which is the
        // order a replay hands them back.
        if (m_record != nullptr) m_record->push_back(*first);
        return *first;
    }
    const auto position = static_cast<std::uint32_t>(m_items.size());
    m_items.push_back({1, data});
    m_by_hash.emplace(h, position);
    if (m_record != nullptr) m_record->push_back(position);
    return position;
}

// Unlike `add`, this matches on flags as well as bytes. After `add(X)` has stored X with flags 1,
// `add_orphan(0, X)` appends a second copy. Orphans are never recorded.
void AttachmentPool::add_orphan(std::uint8_t flags, const core::Bytes& data) {
    const std::size_t h = hash_bytes(data);
    const auto [begin, end] = m_by_hash.equal_range(h);
    for (auto it = begin; it != end; ++it) {
        const format::InnerBinary& item = m_items[it->second];
        if (item.flags == flags && item.data == data) return;
    }
    const auto position = static_cast<std::uint32_t>(m_items.size());
    m_items.push_back({flags, data});
    m_by_hash.emplace(h, position);
}

}  // namespace tessarn::kdbx
