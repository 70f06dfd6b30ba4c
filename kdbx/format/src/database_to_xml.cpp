// Writing Database records as the KDBX 4 XML document.
#include <botan/mem_ops.h>

#include <algorithm>
#include <charconv>

#include "detail.h"
#include "kdbx_time.h"

namespace tessarn::kdbx::format::detail {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Reads a byte as unsigned, so lead bytes at 0x80 and above compare as values rather than as
    // negative chars.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte decides the length. 0xF0 and above give 4, 0xE0 and above give 3, and 0xC2 and
    // above give 2. Continuation bytes (0x80 to 0xBF) and the overlong two-byte leads 0xC0 and
    // 0xC1 give 0. For example, "\xC3\xA9" yields 2.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // A lead above 0xF4 would encode beyond U+10FFFF. A sequence cut off by the end of the text is
    // rejected rather than read past `s`.
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    // Each following byte must have the form 10xxxxxx.
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3) {
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;                       // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;                      // surrogate
        if (c == 0xEF && b(i + 1) == 0xBF && b(i + 2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    }
    if (n == 4) {
        // An F0 lead with a second byte below 0x90 is an overlong form of a code point below
        // U+10000. An F4 lead with 0x90 or above lies beyond U+10FFFF.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    }
    return n;
}

// Appends text escaped for XML. Characters XML 1.0 cannot carry (most control characters) are
// left out and invalid UTF-8 becomes U+FFFD, so the document always parses; carriage returns are
// written as references so that readers do not fold them into line feeds. Returns the length of
// the text a reader gets back.
std::size_t append_escaped(std::string& out, std::string_view s, bool attribute) {
    // `run` marks where the pending stretch of bytes starts; those bytes are copied unchanged.
    // `read_back` counts the bytes a parser yields for the output.
    std::size_t run = 0;
    std::size_t read_back = 0;
    // Copies the pending stretch `s[run, i)` as it is, and counts it byte for byte.
    auto flush = [&](std::size_t i) {
        out.append(s.data() + run, i - run);
        read_back += i - run;
    };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII joins the pending stretch. A double quote needs escaping only inside an
        // attribute, because in element text it passes through.
        if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && !(attribute && c == '"')) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A valid multi-byte sequence stays in the stretch untouched.
            if (std::size_t n = utf8_sequence(s, i)) {
                i += n;
                continue;
            }
            // Only the one bad byte is replaced and skipped, so the byte after it is examined
            // afresh. For example, "a\xFFb" becomes "a", U+FFFD, "b", with 5 bytes read back.
            flush(i);
            out += "\xEF\xBF\xBD";
            read_back += 3;
            run = ++i;
            continue;
        }
        flush(i);
        // Each escaped character reads back as one byte. The control characters dropped at the
        // default case add nothing. For example, "a<b" is written as "a&lt;b" and returns 3.
        if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\r' || c == '\n' || c == '\t')
            ++read_back;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            // A raw line feed survives in element text. Attribute values go through normalisation
            // that turns a raw line feed into a space, so there it needs a reference.
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            // Some readers strip raw tabs before parsing; a reference survives everywhere.
            case '\t': out += "&#9;"; break;
            default: break;  // not representable in XML 1.0
        }
        // The next stretch starts after the byte just handled, whether it was escaped or dropped.
        run = ++i;
    }
    // The last unescaped stretch is still pending when the loop ends.
    flush(s.size());
    return read_back;
}

// Writes the document and reckons, as it goes, what a reader charges its budget for the records
// it builds from it (each record's size, the texts and bytes they hold, inflated attachments),
// so that a save is refused exactly when the file it writes would not open again.
class DocumentWriter {
public:
    // Without a piece size or a flush function, `maybe_flush` does nothing and the whole document
    // stays in `out`.
    DocumentWriter(std::string& out, InnerCipher& inner) : m_out(out), m_inner(inner) {}
    // Keeps pointers to `flush` and `entries`, so both must outlive the writer.
    DocumentWriter(std::string& out, InnerCipher& inner, std::size_t piece,
                   const std::function<void(std::string&)>& flush, const EntrySource* entries)
        : m_out(out), m_inner(inner), m_piece(piece), m_flush(&flush), m_entries(entries) {}

    // The running charge, complete only after `document` returns.
    std::uint64_t records() const { return m_records; }

    void document(const Database& db) {
        m_out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>";
        // The root element is written on its own line, so `Meta` and `Root` start one level in.
        ++m_depth;
        meta(db.meta);
        open("Root");
        group(db.root);
        open("DeletedObjects");
        for (const auto& d : db.deleted_objects) {
            open("DeletedObject");
            // Each deleted object is charged the size of its record, besides the escaped texts
            // that `uuid` and `time` do not add.
            m_records += sizeof(DeletedObject);
            uuid("UUID", d.uuid);
            time("DeletionTime", d.deletion_time);
            close("DeletedObject");
        }
        close("DeletedObjects");
        close("Root");
        --m_depth;
        m_out += "\n</KeePassFile>\n";
    }

private:
    void indent() {
        // One append for a line feed and the tabs: a document has one per element.
        static constexpr std::string_view kLine = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        // While the depth is below the constant's length, its first depth + 1 characters give the
        // line feed and that many tabs in one append. For example, depth 2 gives "\n\t\t". Deeper
        // levels fall back to two appends.
        if (m_depth < kLine.size()) {
            m_out.append(kLine.data(), m_depth + 1);
        } else {
            m_out += '\n';
            m_out.append(m_depth, '\t');
        }
    }
    void open(const char* name) {
        indent();
        m_out += '<';
        m_out += name;
        m_out += '>';
        ++m_depth;
    }
    void close(const char* name) {
        // The depth drops before indenting, so a closing tag lines up with its opening tag.
        --m_depth;
        indent();
        m_out += "</";
        m_out += name;
        m_out += '>';
    }
    void text(const char* name, std::string_view value) {
        indent();
        m_out += '<';
        m_out += name;
        // An empty value is written as a self-closing element, which reads back as empty text and
        // adds no charge.
        if (value.empty()) {
            m_out += " />";
            return;
        }
        m_out += '>';
        // The charge is the length a reader gets back after unescaping and replacement, not the
        // length of the escaped text.
        m_records += append_escaped(m_out, value, false);
        m_out += "</";
        m_out += name;
        m_out += '>';
    }
    // The Base64 of the bytes as the element's text, written straight into the document.
    void encoded(const char* name, ByteSpan bytes) {
        // Adds no charge. Each caller charges the bytes it passes here where it charges its
        // record.
        indent();
        m_out += '<';
        m_out += name;
        m_out += '>';
        append_base64(m_out, bytes);
        m_out += "</";
        m_out += name;
        m_out += '>';
    }
    void raw(const char* name, std::string_view value) {
        indent();
        m_out += '<';
        m_out += name;
        m_out += '>';
        // The value is not escaped, so only values produced here (True/False and digits) come
        // through this path.
        m_out += value;
        m_out += "</";
        m_out += name;
        m_out += '>';
    }
    void opt_text(const char* name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void boolean(const char* name, bool v) { raw(name, v ? "True" : "False"); }
    template <class T>
    void number(const char* name, T v) {
        char buf[32];
        // The text is exactly the characters `to_chars` wrote, taken from the returned pointer.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        raw(name, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    template <class T>
    void opt_number(const char* name, const std::optional<T>& v) {
        if (v) number(name, *v);
    }
    void uuid(const char* name, const Uuid& u) { encoded(name, u); }
    void opt_uuid(const char* name, const std::optional<Uuid>& u) {
        if (u) uuid(name, *u);
    }
    void time(const char* name, Timestamp t) {
        std::uint8_t b[8];
        // The seconds become 8 little-endian bytes in Base64. For example, 1 second gives 01
        // followed by seven 00 bytes. A negative count wraps to its two's-complement bit pattern.
        auto v = static_cast<std::uint64_t>(t.seconds);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        encoded(name, b);
    }
    void opt_time(const char* name, const std::optional<Timestamp>& t) {
        if (t) time(name, *t);
    }

    void value(const char* name, const Value& v) {
        switch (v.kind) {
            case Value::Kind::Unprotected: text(name, v.text); break;
            // The bytes are treated as text. Anything in them that is not valid UTF-8 reads back
            // as U+FFFD, just as in `append_escaped`.
            case Value::Kind::Bytes:
                text(name, std::string_view(reinterpret_cast<const char*>(v.bytes.data()),
                                            v.bytes.size()));
                break;
            case Value::Kind::Protected: {
                // Charged at its plaintext length, since the reader rebuilds the plain value.
                m_records += v.text.size();
                // The bytes are copied into a buffer that wipes itself, so the inner stream is
                // applied to the copy and `v.text` keeps its plaintext.
                SecureBytes buf(v.text.begin(), v.text.end());
                // Protected values pass through the inner stream in the order they appear in the
                // document, the same order a reader decrypts them.
                m_inner.apply(buf.data(), buf.size());
                indent();
                m_out += '<';
                m_out += name;
                m_out += " Protected=\"True\">";
                append_base64(m_out, buf);
                m_out += "</";
                m_out += name;
                m_out += '>';
                break;
            }
        }
    }

    void custom_data(const std::vector<CustomDataItem>& items) {
        // The element is left out altogether when no item has a key. This avoids writing an empty
        // `CustomData`.
        if (std::none_of(items.begin(), items.end(),
                         [](const CustomDataItem& i) { return !i.key.empty(); }))
            return;
        open("CustomData");
        for (const auto& item : items) {
            // Other clients refuse a document whose items lack a key or a value: an item without
            // a key cannot be addressed and is left out; a missing value is written empty.
            if (item.key.empty()) continue;
            open("Item");
            m_records += sizeof(CustomDataItem);
            text("Key", item.key);
            if (item.value)
                value("Value", *item.value);
            else
                text("Value", "");
            opt_time("LastModificationTime", item.last_modification_time);
            close("Item");
        }
        close("CustomData");
    }

    void times(const Times& t) {
        open("Times");
        opt_time("CreationTime", t.creation);
        opt_time("LastModificationTime", t.last_modification);
        opt_time("LastAccessTime", t.last_access);
        opt_time("ExpiryTime", t.expiry);
        boolean("Expires", t.expires);
        number("UsageCount", t.usage_count);
        opt_time("LocationChanged", t.location_changed);
        close("Times");
    }

    void meta(const Meta& m) {
        open("Meta");
        opt_text("Generator", m.generator);
        opt_time("SettingsChanged", m.settings_changed);
        opt_text("DatabaseName", m.database_name);
        opt_time("DatabaseNameChanged", m.database_name_changed);
        opt_text("DatabaseDescription", m.database_description);
        opt_time("DatabaseDescriptionChanged", m.database_description_changed);
        opt_text("DefaultUserName", m.default_username);
        opt_time("DefaultUserNameChanged", m.default_username_changed);
        opt_number("MaintenanceHistoryDays", m.maintenance_history_days);
        opt_text("Color", m.color);
        opt_time("MasterKeyChanged", m.master_key_changed);
        opt_number("MasterKeyChangeRec", m.master_key_change_rec);
        opt_number("MasterKeyChangeForce", m.master_key_change_force);
        if (m.memory_protection) {
            const auto& p = *m.memory_protection;
            open("MemoryProtection");
            boolean("ProtectTitle", p.protect_title);
            boolean("ProtectUserName", p.protect_username);
            boolean("ProtectPassword", p.protect_password);
            boolean("ProtectURL", p.protect_url);
            boolean("ProtectNotes", p.protect_notes);
            close("MemoryProtection");
        }
        if (!m.custom_icons.empty()) {
            open("CustomIcons");
            for (const auto& icon : m.custom_icons) {
                open("Icon");
                // An icon's data is charged on top of the record, because the reader holds the
                // decoded bytes.
                m_records += sizeof(CustomIcon) + icon.data.size();
                uuid("UUID", icon.uuid);
                encoded("Data", icon.data);
                opt_text("Name", icon.name);
                opt_time("LastModificationTime", icon.last_modification_time);
                close("Icon");
            }
            close("CustomIcons");
        }
        if (m.recycle_bin_enabled) boolean("RecycleBinEnabled", *m.recycle_bin_enabled);
        opt_uuid("RecycleBinUUID", m.recycle_bin_uuid);
        opt_time("RecycleBinChanged", m.recycle_bin_changed);
        opt_uuid("EntryTemplatesGroup", m.entry_templates_group);
        opt_time("EntryTemplatesGroupChanged", m.entry_templates_group_changed);
        opt_number("HistoryMaxItems", m.history_max_items);
        opt_number("HistoryMaxSize", m.history_max_size);
        opt_uuid("LastSelectedGroup", m.last_selected_group);
        opt_uuid("LastTopVisibleGroup", m.last_top_visible_group);
        if (!m.binaries.empty()) {
            open("Binaries");
            for (const auto& b : m.binaries) {
                m_records += sizeof(MetaBinary) + b.data.size();
                indent();
                m_out += "<Binary";
                if (b.id) {
                    m_out += " ID=\"";
                    // The ID's escaped length is not added to the charge.
                    append_escaped(m_out, *b.id, true);
                    m_out += '"';
                }
                if (b.compressed) {
                    m_out += " Compressed=\"True\">";
                    // Charged as read, then as inflated.
                    const auto packed = gzip_compress(b.data);
                    m_records += packed.size();
                    append_base64(m_out, packed);
                } else {
                    m_out += '>';
                    append_base64(m_out, b.data);
                }
                m_out += "</Binary>";
                // Each binary may be large, so the output can be handed over after every one.
                maybe_flush();
            }
            close("Binaries");
        }
        custom_data(m.custom_data);
        close("Meta");
    }

    void entry(const Entry& e, bool in_history) {
        open("Entry");
        m_records += sizeof(Entry);
        uuid("UUID", e.uuid);
        opt_number("IconID", e.icon_id);
        opt_uuid("CustomIconUUID", e.custom_icon_uuid);
        opt_text("ForegroundColor", e.foreground_color);
        opt_text("BackgroundColor", e.background_color);
        opt_text("OverrideURL", e.override_url);
        if (e.quality_check) boolean("QualityCheck", *e.quality_check);
        opt_text("Tags", e.tags);
        opt_uuid("PreviousParentGroup", e.previous_parent_group);
        times(e.times);
        for (const auto& s : e.strings) {
            open("String");
            m_records += sizeof(StringField);
            text("Key", s.key);
            value("Value", s.value);
            close("String");
        }
        for (const auto& b : e.binaries) {
            open("Binary");
            m_records += sizeof(BinaryRef);
            text("Key", b.key);
            // A reference is written as an attribute holding a plain number, which needs no
            // escaping or charge beyond the record.
            if (b.ref) {
                indent();
                m_out += "<Value Ref=\"";
                m_out += std::to_string(*b.ref);
                m_out += "\" />";
            } else if (b.inline_data) {
                m_records += b.inline_data->size();
                encoded("Value", *b.inline_data);
            }
            close("Binary");
        }
        if (e.auto_type) {
            const auto& at = *e.auto_type;
            open("AutoType");
            boolean("Enabled", at.enabled);
            opt_number("DataTransferObfuscation", at.obfuscation);
            opt_text("DefaultSequence", at.default_sequence);
            for (const auto& a : at.associations) {
                // Other clients require both elements.
                open("Association");
                m_records += sizeof(AutoTypeAssociation);
                text("Window", a.window.value_or(""));
                text("KeystrokeSequence", a.sequence.value_or(""));
                close("Association");
            }
            close("AutoType");
        }
        custom_data(e.custom_data);
        // History entries are written with `in_history` set, so a history entry's own history is
        // never nested.
        if (!in_history && !e.history.empty()) {
            open("History");
            for (const auto& h : e.history) entry(h, true);
            close("History");
        }
        close("Entry");
        // Closing an entry is a boundary between elements, where `flush` may take the output.
        maybe_flush();
    }

    void group(const Group& g) {
        // The group's number is taken before its subgroups are visited, so groups are numbered in
        // pre-order: the root is 0 and its first subgroup is 1.
        const std::size_t number = m_groups++;
        open("Group");
        m_records += sizeof(Group);
        uuid("UUID", g.uuid);
        text("Name", g.name);
        if (!g.notes.empty()) text("Notes", g.notes);
        opt_number("IconID", g.icon_id);
        opt_uuid("CustomIconUUID", g.custom_icon_uuid);
        times(g.times);
        boolean("IsExpanded", g.is_expanded);
        opt_text("DefaultAutoTypeSequence", g.default_auto_type_sequence);
        opt_text("EnableAutoType", g.enable_auto_type);
        opt_text("EnableSearching", g.enable_searching);
        opt_uuid("LastTopVisibleEntry", g.last_top_visible_entry);
        opt_text("Tags", g.tags);
        opt_uuid("PreviousParentGroup", g.previous_parent_group);
        custom_data(g.custom_data);
        // The group's own entries come first, then those the source supplies for this group's
        // number, then the subgroups.
        for (const auto& e : g.entries) entry(e, false);
        if (m_entries != nullptr) (*m_entries)(number, [this](const Entry& e) { entry(e, false); });
        for (const auto& sub : g.groups) group(sub);
        close("Group");
        maybe_flush();
    }

    void maybe_flush() {
        // Takes effect only in the streaming form, once the output holds at least `m_piece` bytes.
        // `flush` may leave part of the output behind.
        if (m_flush != nullptr && m_out.size() >= m_piece) (*m_flush)(m_out);
    }

    std::string& m_out;
    InnerCipher& m_inner;
    // The output size at which `maybe_flush` hands the output over. It is 0 when no `flush`
    // function was given.
    std::size_t m_piece = 0;
    const std::function<void(std::string&)>* m_flush = nullptr;
    const EntrySource* m_entries = nullptr;
    // The next group number handed to the entry source.
    std::size_t m_groups = 0;
    // The current nesting level, which sets the tabs written by `indent`.
    std::size_t m_depth = 0;
    // The running charge a reader would apply to its budget for the records built from this
    // document.
    std::uint64_t m_records = 0;
};

}  // namespace

// Appends the whole document to `out` and returns the charge for it.
std::uint64_t write_document(const Database& database, InnerCipher& inner, std::string& out) {
    DocumentWriter writer(out, inner);
    writer.document(database);
    return writer.records();
}

// Like the one above, except that `flush` receives `out` between elements whenever it holds
// `piece` bytes or more. Entries from `entries` join the groups whose numbers it is called with.
std::uint64_t write_document(const Database& database, InnerCipher& inner, std::string& out,
                             std::size_t piece, const std::function<void(std::string&)>& flush,
                             const EntrySource* entries) {
    DocumentWriter writer(out, inner, piece, flush, entries);
    writer.document(database);
    return writer.records();
}

}  // namespace tessarn::kdbx::format::detail
