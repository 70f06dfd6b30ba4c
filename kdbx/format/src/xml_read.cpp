// Reading the KDBX XML document into Database records.
#include <botan/mem_ops.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <pugixml.hpp>
#include <unordered_map>

#include "detail.h"
#include "xml_common.h"

namespace tessarn::kdbx::format::detail {

namespace {

// Compares pugixml names exactly and case-sensitively, so element names must match the KDBX
// spelling.
bool eq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// CDATA sections count as text as well as plain character data.
bool is_text_node(pugi::xml_node n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Texts of elements with several text children, joined; they live until the parse ends.
thread_local std::deque<std::string> t_joined;

// The element's whole text (all of its text and CDATA children). The document is parsed in
// place, so the usual single text child is handed out without a copy.
std::string_view text_of(pugi::xml_node node) {
    // An element with no children gives an empty view, and a lone text child gives a view into the
    // parsed buffer. Otherwise only the text children are concatenated, and the result is stored
    // in t_joined. Adding to a deque keeps earlier strings in place, so views handed out earlier
    // stay valid.
    auto first = node.first_child();
    if (!first) return {};
    if (is_text_node(first) && !first.next_sibling()) return first.value();
    std::string out;
    for (auto c = first; c; c = c.next_sibling())
        if (is_text_node(c)) out += c.value();
    return t_joined.emplace_back(std::move(out));
}

// Zeroes each joined text before dropping it. parse_document calls this through a guard on every
// return, so record fields must copy from text_of's views before then.
void clear_joined() {
    for (auto& s : t_joined) Botan::secure_scrub_memory(s.data(), s.size());
    t_joined.clear();
}

// Strips only space, tab, CR and LF from both ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Folds case for ASCII only; bytes outside A to Z compare as they are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// After trimming, accepts true or false in any case, or 1 or 0. Anything else gives nullopt, and
// the caller picks the default with value_or.
std::optional<bool> parse_bool(std::string_view s) {
    s = trim(s);
    if (iequals(s, "true") || s == "1") return true;
    if (iequals(s, "false") || s == "0") return false;
    return std::nullopt;
}

// A single leading '+' is removed first, since from_chars does not take it. The whole trimmed text
// must be consumed and fit in T. So " +7 " gives 7, while "7x", an empty text, an out-of-range
// value and "-1" for an unsigned T all give nullopt.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Needs Base64 that decodes to exactly 16 bytes; any other length gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view s) {
    SecureBytes b;
    if (!base64_decode(trim(s), b) || b.size() != 16) return std::nullopt;
    Uuid u;
    std::copy(b.begin(), b.end(), u.begin());
    return u;
}

// A '-' or ':' selects the text form, since neither character appears in Base64. Otherwise the
// value must be Base64 of exactly 8 bytes, read with load_u64 as the seconds count.
std::optional<Timestamp> parse_time(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    if (s.find('-') != std::string_view::npos || s.find(':') != std::string_view::npos) {
        // The text form: YYYY-MM-DDTHH:MM:SS, optionally with a fraction and "Z".
        auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
            // Positions past the end fail here, so a short string is rejected before any character
            // is indexed.
            if (pos + len > s.size()) return std::nullopt;
            int v = 0;
            for (std::size_t i = pos; i < pos + len; ++i) {
                if (s[i] < '0' || s[i] > '9') return std::nullopt;
                v = v * 10 + (s[i] - '0');
            }
            return v;
        };
        auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
             se = num(17, 2);
        // Only the first 19 characters are checked, so a fraction, a Z or any other suffix is
        // ignored. The separator between date and time may be T or a space.
        if (!y || !mo || !d || !h || !mi || !se || s.size() < 19 || s[4] != '-' || s[7] != '-' ||
            (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
            return std::nullopt;
        // Accepts year from 1, month 1 to 12, day 1 to 31, hour up to 23, minute up to 59 and
        // second up to 60; anything else gives nullopt.
        if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
            return std::nullopt;
        // Counts days times 86400 plus the time of day, so 01:02:03 on day 0 gives 3723.
        return Timestamp{
            days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
            *h * 3600 + *mi * 60 + *se};
    }
    SecureBytes b;
    if (!base64_decode(s, b) || b.size() != 8) return std::nullopt;
    return Timestamp{static_cast<std::int64_t>(load_u64(b.data()))};
}

// Reads the index from the Ref attribute. A missing attribute or non-numeric text gives nullopt.
std::optional<std::uint32_t> parse_ref(pugi::xml_node value) {
    auto attr = value.attribute("Ref");
    if (!attr) return std::nullopt;
    return parse_int<std::uint32_t>(attr.value());
}

// Builds Database records from a parsed KDBX document. decrypt_protected must run first, because
// it fills m_protected with the plaintext of each protected element. value and binary_data look
// elements up there and fall back to the element's own text. m_inner and m_limits are held by
// reference, so both must outlive the reader.
class DocumentReader {
public:
    DocumentReader(InnerCipher& inner, const ReadLimits& limits)
        : m_inner(inner), m_limits(limits) {}
    // The decrypted plaintexts are zeroed when the reader is destroyed, which happens when
    // parse_document returns.
    ~DocumentReader() {
        for (auto& [node, text] : m_protected) Botan::secure_scrub_memory(text.data(), text.size());
    }

    // Walks the subtree in pre-order without recursion, so each element is handled before its
    // children and siblings follow in document order. Every protected value takes its bytes from
    // the stream at its position, including values that the later readers ignore, so the values
    // after them stay aligned. The first value that is not Base64 stops the walk with an error.
    FormatResult<void> decrypt_protected(pugi::xml_node root) {
        // Protected values share one keystream, consumed in document order.
        SecureBytes raw;
        for (auto n = root; n;) {
            if (n.type() == pugi::node_element) {
                auto attr = n.attribute("Protected");
                // The Protected attribute is compared case-insensitively after trimming. Any other
                // value leaves the element as plain text.
                if (attr && iequals(trim(attr.value()), "true")) {
                    auto text = text_of(n);
                    if (!base64_decode(text, raw))
                        return corrupt(std::string("protected value in ") + n.name() +
                                       " is not valid Base64");
                    m_inner.apply(raw.data(), raw.size());
                    // Keyed by pugixml's internal node pointer. It stays the same for an element
                    // across the short-lived node handles that later lookups create.
                    m_protected.emplace(n.internal_object(), std::string(raw.begin(), raw.end()));
                }
            }
            // Descends first. When a node has no children, it climbs until an ancestor has a next
            // sibling, and stops at root so nothing outside the subtree is visited.
            if (auto c = n.first_child()) {
                n = c;
                continue;
            }
            while (n != root && !n.next_sibling()) n = n.parent();
            if (n == root) break;
            n = n.next_sibling();
        }
        return {};
    }

    // An element without attributes cannot be marked Protected, so the map lookup is skipped for
    // it.
    const std::string* protected_text(pugi::xml_node n) const {
        if (!n.first_attribute()) return nullptr;
        auto it = m_protected.find(n.internal_object());
        return it == m_protected.end() ? nullptr : &it->second;
    }

    // A protected element yields Kind::Protected with the decrypted text. Others keep the Value's
    // default kind and copy the element's text out of the document.
    Value value(pugi::xml_node n) const {
        Value v;
        if (auto p = protected_text(n)) {
            v.kind = Value::Kind::Protected;
            v.text = *p;
        } else {
            v.text = text_of(n);
        }
        return v;
    }

    // A protected binary's decrypted bytes are used as they are; others are Base64-decoded. When
    // Compressed parses as true and the data is non-empty, the bytes are gunzipped with output
    // capped at max_payload. A decompression failure becomes a corrupt error.
    FormatResult<Bytes> binary_data(pugi::xml_node n) const {
        Bytes data;
        if (auto p = protected_text(n)) {
            data.assign(p->begin(), p->end());
        } else {
            SecureBytes b;
            if (!base64_decode(text_of(n), b)) return corrupt("binary data is not valid Base64");
            data.assign(b.begin(), b.end());
        }
        // An empty binary is written without a gzip stream even when marked compressed.
        if (!data.empty() && parse_bool(n.attribute("Compressed").value()).value_or(false)) {
            auto plain = gzip_decompress(data, m_limits.max_payload);
            if (!plain) return corrupt("compressed binary: " + plain.error().message);
            data.assign(plain->begin(), plain->end());
        }
        return data;
    }

    // Unknown children are skipped, and absent ones keep their defaults. Unreadable times become
    // nullopt, Expires falls back to false and UsageCount to 0.
    Times times(pugi::xml_node node) const {
        Times t;
        for (auto c : node.children()) {
            const char* name = c.name();
            if (eq(name, "CreationTime"))
                t.creation = parse_time(text_of(c));
            else if (eq(name, "LastModificationTime"))
                t.last_modification = parse_time(text_of(c));
            else if (eq(name, "LastAccessTime"))
                t.last_access = parse_time(text_of(c));
            else if (eq(name, "ExpiryTime"))
                t.expiry = parse_time(text_of(c));
            else if (eq(name, "Expires"))
                t.expires = parse_bool(text_of(c)).value_or(false);
            else if (eq(name, "UsageCount"))
                t.usage_count = parse_int<std::uint64_t>(text_of(c)).value_or(0);
            else if (eq(name, "LocationChanged"))
                t.location_changed = parse_time(text_of(c));
        }
        return t;
    }

    // Value goes through value(), so protected custom data comes back decrypted. Items missing Key
    // or Value keep the defaults for them.
    std::vector<CustomDataItem> custom_data(pugi::xml_node node) const {
        std::vector<CustomDataItem> items;
        for (auto item : node.children("Item")) {
            CustomDataItem d;
            for (auto c : item.children()) {
                const char* name = c.name();
                if (eq(name, "Key"))
                    d.key = text_of(c);
                else if (eq(name, "Value"))
                    d.value = value(c);
                else if (eq(name, "LastModificationTime"))
                    d.last_modification_time = parse_time(text_of(c));
            }
            items.push_back(std::move(d));
        }
        return items;
    }

    // Only bad custom icon data or a bad binary stop the read. Other unreadable fields become
    // nullopt or keep their defaults, and a HeaderHash that is not Base64 is left unset.
    FormatResult<Meta> meta(pugi::xml_node node) const {
        Meta m;
        for (auto c : node.children()) {
            const char* name = c.name();
            if (eq(name, "Generator")) {
                m.generator = text_of(c);
            } else if (eq(name, "HeaderHash")) {
                SecureBytes b;
                if (base64_decode(text_of(c), b)) m.header_hash = Bytes(b.begin(), b.end());
            } else if (eq(name, "SettingsChanged")) {
                m.settings_changed = parse_time(text_of(c));
            } else if (eq(name, "DatabaseName")) {
                m.database_name = text_of(c);
            } else if (eq(name, "DatabaseNameChanged")) {
                m.database_name_changed = parse_time(text_of(c));
            } else if (eq(name, "DatabaseDescription")) {
                m.database_description = text_of(c);
            } else if (eq(name, "DatabaseDescriptionChanged")) {
                m.database_description_changed = parse_time(text_of(c));
            } else if (eq(name, "DefaultUserName")) {
                m.default_username = text_of(c);
            } else if (eq(name, "DefaultUserNameChanged")) {
                m.default_username_changed = parse_time(text_of(c));
            } else if (eq(name, "MaintenanceHistoryDays")) {
                m.maintenance_history_days = parse_int<std::uint64_t>(text_of(c));
            } else if (eq(name, "Color")) {
                m.color = text_of(c);
            } else if (eq(name, "MasterKeyChanged")) {
                m.master_key_changed = parse_time(text_of(c));
            } else if (eq(name, "MasterKeyChangeRec")) {
                m.master_key_change_rec = parse_int<std::int64_t>(text_of(c));
            } else if (eq(name, "MasterKeyChangeForce")) {
                m.master_key_change_force = parse_int<std::int64_t>(text_of(c));
            } else if (eq(name, "MemoryProtection")) {
                MemoryProtection p;
                for (auto f : c.children()) {
                    // Any flag that is not a readable boolean counts as false, and unknown flags
                    // are ignored.
                    bool v = parse_bool(text_of(f)).value_or(false);
                    const char* fn = f.name();
                    if (eq(fn, "ProtectTitle"))
                        p.protect_title = v;
                    else if (eq(fn, "ProtectUserName"))
                        p.protect_username = v;
                    else if (eq(fn, "ProtectPassword"))
                        p.protect_password = v;
                    else if (eq(fn, "ProtectURL"))
                        p.protect_url = v;
                    else if (eq(fn, "ProtectNotes"))
                        p.protect_notes = v;
                }
                m.memory_protection = p;
            } else if (eq(name, "CustomIcons")) {
                for (auto icon : c.children("Icon")) {
                    CustomIcon ci;
                    for (auto f : icon.children()) {
                        const char* fn = f.name();
                        if (eq(fn, "UUID")) {
                            // An unreadable icon UUID becomes Uuid{} instead of failing the read.
                            ci.uuid = parse_uuid(text_of(f)).value_or(Uuid{});
                        } else if (eq(fn, "Data")) {
                            SecureBytes b;
                            if (!base64_decode(text_of(f), b))
                                return corrupt("custom icon data is not valid Base64");
                            ci.data.assign(b.begin(), b.end());
                        } else if (eq(fn, "Name")) {
                            ci.name = text_of(f);
                        } else if (eq(fn, "LastModificationTime")) {
                            ci.last_modification_time = parse_time(text_of(f));
                        }
                    }
                    m.custom_icons.push_back(std::move(ci));
                }
            } else if (eq(name, "RecycleBinEnabled")) {
                m.recycle_bin_enabled = parse_bool(text_of(c));
            } else if (eq(name, "RecycleBinUUID")) {
                m.recycle_bin_uuid = parse_uuid(text_of(c));
            } else if (eq(name, "RecycleBinChanged")) {
                m.recycle_bin_changed = parse_time(text_of(c));
            } else if (eq(name, "EntryTemplatesGroup")) {
                m.entry_templates_group = parse_uuid(text_of(c));
            } else if (eq(name, "EntryTemplatesGroupChanged")) {
                m.entry_templates_group_changed = parse_time(text_of(c));
            } else if (eq(name, "HistoryMaxItems")) {
                m.history_max_items = parse_int<std::int64_t>(text_of(c));
            } else if (eq(name, "HistoryMaxSize")) {
                m.history_max_size = parse_int<std::int64_t>(text_of(c));
            } else if (eq(name, "LastSelectedGroup")) {
                m.last_selected_group = parse_uuid(text_of(c));
            } else if (eq(name, "LastTopVisibleGroup")) {
                m.last_top_visible_group = parse_uuid(text_of(c));
            } else if (eq(name, "Binaries")) {
                for (auto bin : c.children("Binary")) {
                    MetaBinary mb;
                    if (auto id = bin.attribute("ID")) mb.id = id.value();
                    // compressed keeps the flag as written in the file, while data below already
                    // holds the decompressed bytes.
                    mb.compressed = parse_bool(bin.attribute("Compressed").value()).value_or(false);
                    auto data = binary_data(bin);
                    if (!data) return fail(data.error());
                    mb.data = std::move(*data);
                    m.binaries.push_back(std::move(mb));
                }
            } else if (eq(name, "CustomData")) {
                m.custom_data = custom_data(c);
            }
        }
        return m;
    }

    // in_history is true for versions inside History, and their own History children are skipped.
    // So history is read one level deep, and this recursion stops there.
    FormatResult<Entry> entry(pugi::xml_node node, bool in_history) const {
        Entry e;
        // Sized once: a vector that grows leaves moved-from copies of short values behind.
        std::size_t string_count = 0;
        for (auto c : node.children("String")) {
            (void)c;
            ++string_count;
        }
        e.strings.reserve(string_count);
        for (auto c : node.children()) {
            const char* name = c.name();
            if (eq(name, "UUID")) {
                e.uuid = parse_uuid(text_of(c)).value_or(Uuid{});
            } else if (eq(name, "IconID")) {
                e.icon_id = parse_int<std::uint64_t>(text_of(c));
            } else if (eq(name, "CustomIconUUID")) {
                e.custom_icon_uuid = parse_uuid(text_of(c));
            } else if (eq(name, "ForegroundColor")) {
                e.foreground_color = text_of(c);
            } else if (eq(name, "BackgroundColor")) {
                e.background_color = text_of(c);
            } else if (eq(name, "OverrideURL")) {
                e.override_url = text_of(c);
            } else if (eq(name, "QualityCheck")) {
                e.quality_check = parse_bool(text_of(c));
            } else if (eq(name, "Tags")) {
                e.tags = text_of(c);
            } else if (eq(name, "PreviousParentGroup")) {
                e.previous_parent_group = parse_uuid(text_of(c));
            } else if (eq(name, "Times")) {
                e.times = times(c);
            } else if (eq(name, "String")) {
                StringField f;
                for (auto s : c.children()) {
                    if (eq(s.name(), "Key"))
                        f.key = text_of(s);
                    else if (eq(s.name(), "Value"))
                        f.value = value(s);
                }
                e.strings.push_back(std::move(f));
            } else if (eq(name, "Binary")) {
                BinaryRef b;
                for (auto s : c.children()) {
                    if (eq(s.name(), "Key")) {
                        b.key = text_of(s);
                    } else if (eq(s.name(), "Value")) {
                        // A Ref attribute makes this a reference into the binary pool, and any
                        // inline content is not read. Without the attribute, the value is decoded
                        // as inline data.
                        if (s.attribute("Ref")) {
                            b.ref = parse_ref(s);
                        } else {
                            auto data = binary_data(s);
                            if (!data) return fail(data.error());
                            b.inline_data = std::move(*data);
                        }
                    }
                }
                e.binaries.push_back(std::move(b));
            } else if (eq(name, "AutoType")) {
                AutoType at;
                for (auto s : c.children()) {
                    const char* sn = s.name();
                    if (eq(sn, "Enabled")) {
                        // An unreadable Enabled counts as true.
                        at.enabled = parse_bool(text_of(s)).value_or(true);
                    } else if (eq(sn, "DataTransferObfuscation")) {
                        at.obfuscation = parse_int<std::uint64_t>(text_of(s));
                    } else if (eq(sn, "DefaultSequence")) {
                        at.default_sequence = text_of(s);
                    } else if (eq(sn, "Association")) {
                        AutoTypeAssociation a;
                        for (auto f : s.children()) {
                            if (eq(f.name(), "Window"))
                                a.window = text_of(f);
                            else if (eq(f.name(), "KeystrokeSequence"))
                                a.sequence = text_of(f);
                        }
                        at.associations.push_back(std::move(a));
                    }
                }
                e.auto_type = std::move(at);
            } else if (eq(name, "CustomData")) {
                e.custom_data = custom_data(c);
            } else if (eq(name, "History") && !in_history) {
                for (auto h : c.children("Entry")) {
                    auto version = entry(h, true);
                    if (!version) return fail(version.error());
                    e.history.push_back(std::move(*version));
                }
            }
        }
        return e;
    }

    FormatResult<Group> group(pugi::xml_node node, std::uint32_t depth) const {
        // The root group comes in at depth 1, so max_depth levels are allowed. With a max_depth of
        // 2, the root and its children are read, and a grandchild group fails.
        if (depth > m_limits.max_depth)
            return corrupt("groups are nested deeper than " + std::to_string(m_limits.max_depth));
        Group g;
        for (auto c : node.children()) {
            const char* name = c.name();
            if (eq(name, "UUID")) {
                g.uuid = parse_uuid(text_of(c)).value_or(Uuid{});
            } else if (eq(name, "Name")) {
                g.name = text_of(c);
            } else if (eq(name, "Notes")) {
                g.notes = text_of(c);
            } else if (eq(name, "IconID")) {
                g.icon_id = parse_int<std::uint64_t>(text_of(c));
            } else if (eq(name, "CustomIconUUID")) {
                g.custom_icon_uuid = parse_uuid(text_of(c));
            } else if (eq(name, "Times")) {
                g.times = times(c);
            } else if (eq(name, "IsExpanded")) {
                g.is_expanded = parse_bool(text_of(c)).value_or(false);
            } else if (eq(name, "DefaultAutoTypeSequence")) {
                g.default_auto_type_sequence = text_of(c);
            } else if (eq(name, "EnableAutoType")) {
                // EnableAutoType and EnableSearching are kept as raw text and are not parsed as
                // booleans.
                g.enable_auto_type = text_of(c);
            } else if (eq(name, "EnableSearching")) {
                g.enable_searching = text_of(c);
            } else if (eq(name, "LastTopVisibleEntry")) {
                g.last_top_visible_entry = parse_uuid(text_of(c));
            } else if (eq(name, "Tags")) {
                g.tags = text_of(c);
            } else if (eq(name, "PreviousParentGroup")) {
                g.previous_parent_group = parse_uuid(text_of(c));
            } else if (eq(name, "CustomData")) {
                g.custom_data = custom_data(c);
            } else if (eq(name, "Entry")) {
                // Errors from entries and subgroups propagate, so one bad element fails the whole
                // document.
                auto e = entry(c, false);
                if (!e) return fail(e.error());
                g.entries.push_back(std::move(*e));
            } else if (eq(name, "Group")) {
                auto sub = group(c, depth + 1);
                if (!sub) return fail(sub.error());
                g.groups.push_back(std::move(*sub));
            }
        }
        return g;
    }

private:
    InnerCipher& m_inner;
    const ReadLimits& m_limits;
    // Holds the decrypted texts by element until the reader is destroyed.
    std::unordered_map<void*, std::string> m_protected;
};

}  // namespace

// Parses the caller's buffer in place, so pugixml rewrites it, and text views point into it until
// doc goes out of scope at return. Everything kept in the result is copied first.
// parse_ws_pcdata_single keeps whitespace-only text when it is an element's only child, so a value
// made of spaces survives.
FormatResult<ParsedXml> parse_document(std::span<char> xml, InnerCipher& inner,
                                       const ReadLimits& limits) {
    pugi::xml_document doc;
    auto result = doc.load_buffer_inplace(xml.data(), xml.size(),
                                          pugi::parse_default | pugi::parse_ws_pcdata_single,
                                          pugi::encoding_utf8);
    // Parse errors report pugixml's description and the byte offset where parsing stopped.
    if (!result)
        return corrupt(std::string("XML document: ") + result.description() + " at offset " +
                       std::to_string(result.offset));
    auto file = doc.child("KeePassFile");
    if (!file) return corrupt("XML document: no KeePassFile element");
    // Runs clear_joined on every return from here on, including error returns. By then the records
    // have copied what they need from the joined texts.
    struct ClearJoined {
        ~ClearJoined() { clear_joined(); }
    } clear_at_end;
    DocumentReader reader(inner, limits);
    // Must come before meta and group, so their value and binary_data calls find the decrypted
    // texts.
    if (auto ok = reader.decrypt_protected(file); !ok) return fail(ok.error());
    ParsedXml out;
    // Meta is optional; without it out.meta keeps its defaults.
    if (auto meta = file.child("Meta")) {
        auto m = reader.meta(meta);
        if (!m) return fail(m.error());
        out.meta = std::move(*m);
    }
    // A missing Root gives an empty node whose child is empty too, so the check below reports it
    // as no root group.
    auto root = file.child("Root");
    auto group = root.child("Group");
    if (!group) return corrupt("XML document: no root group");
    auto g = reader.group(group, 1);
    if (!g) return fail(g.error());
    out.root = std::move(*g);
    // A missing DeletedObjects list gives no iterations. An unreadable UUID or time becomes Uuid{}
    // or Timestamp{} instead of failing.
    for (auto d : root.child("DeletedObjects").children("DeletedObject")) {
        DeletedObject obj;
        obj.uuid = parse_uuid(text_of(d.child("UUID"))).value_or(Uuid{});
        obj.deletion_time = parse_time(text_of(d.child("DeletionTime"))).value_or(Timestamp{});
        out.deleted_objects.push_back(obj);
    }
    return out;
}

}  // namespace tessarn::kdbx::format::detail
