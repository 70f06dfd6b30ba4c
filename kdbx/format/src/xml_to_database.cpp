// Reading the KDBX XML document into Database records.
#include <botan/base64.h>
#include <botan/mem_ops.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "detail.h"
#include "kdbx_time.h"
#include "tessarn/base/ascii.h"
#include "xml_stream_reader.h"

namespace tessarn::kdbx::format::detail {

namespace {

// Strips spaces, tabs, CRs and LFs from both ends, so " 12\n" becomes "12"; a string made only of
// these characters becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Only "1", "0" and strings that iequals matches to "true" or "false" are accepted after trimming;
// anything else, including empty text, gives nullopt, and each caller then picks its own default.
std::optional<bool> parse_bool(std::string_view s) {
    s = trim(s);
    if (iequals(s, "true") || s == "1") return true;
    if (iequals(s, "false") || s == "0") return false;
    return std::nullopt;
}

// from_chars must consume the whole trimmed text, so " +42 " gives 42 but "42x" stops at 'x' and
// is refused; a value outside T's range sets an error code and is also refused; the empty check
// covers a lone "+".
template <class T>
std::optional<T> parse_int(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Base64 of a short value (UUID, time) into a stack buffer: no allocation per field.
template <std::size_t N>
std::optional<std::size_t> decode_short(std::string_view s, std::array<std::uint8_t, N>& out,
                                        bool ignore_ws) {
    // Fast path when the length cannot decode to more than N bytes (24 characters give at most
    // 18); if decode_plain_base64 returns nothing, the Botan paths below try again and honour
    // ignore_ws.
    if (s.size() / 4 * 3 <= N) {
        if (auto n = decode_plain_base64(s, out.data())) return n;
    }
    // Botan's bound on the output can exceed N even for valid short input (padding, whitespace),
    // so such text is decoded into a wiped heap buffer and refused if it really holds more than N
    // bytes.
    if (Botan::base64_decode_max_output(s.size()) > N) {
        SecureBytes b;
        if (!base64_decode(s, b, ignore_ws) || b.size() > N) return std::nullopt;
        std::copy(b.begin(), b.end(), out.begin());
        return b.size();
    }
    // Reached only when Botan's bound fits in the 48 or N bytes of out; invalid Base64 makes Botan
    // throw, which becomes nullopt here.
    try {
        return Botan::base64_decode(out.data(), s.data(), s.size(), ignore_ws);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A UUID must decode to exactly 16 bytes, as 24 Base64 characters with padding do; whitespace
// inside the text is ignored, and any other length gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view s) {
    std::array<std::uint8_t, 48> b;
    auto n = decode_short(trim(s), b, true);
    if (!n || *n != 16) return std::nullopt;
    Uuid u;
    std::copy(b.begin(), b.begin() + 16, u.begin());
    return u;
}

// Text containing '-' or ':' is read as a calendar time; anything else as Base64 of an 8-byte
// count of seconds.
std::optional<Timestamp> parse_time(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    if (s.find('-') != std::string_view::npos || s.find(':') != std::string_view::npos) {
        // The text form: YYYY-MM-DDTHH:MM:SS, optionally with a fraction and "Z".
        auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
            // Each field sits at a fixed offset, so a short string fails here instead of reading
            // past the end; only ASCII digits are allowed.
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
        // All six numbers and the separators at fixed positions must be present; position 10 may
        // be 'T' or a space, and bytes after position 19 (fraction, "Z") are not read.
        if (!y || !mo || !d || !h || !mi || !se || s.size() < 19 || s[4] != '-' || s[7] != '-' ||
            (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
            return std::nullopt;
        // Ranges are checked field by field only: day 31 is accepted in any month, and seconds up
        // to 60 allow a leap second.
        if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
            return std::nullopt;
        // Seconds since the epoch of days_from_civil: for a time of 10:20:30 the day count times
        // 86400 gets 36000 + 1200 + 30 = 37230 added.
        return Timestamp{
            days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
            *h * 3600 + *mi * 60 + *se};
    }
    // The binary form has to decode to exactly 8 bytes, which load_u64 turns into the signed count
    // of seconds.
    std::array<std::uint8_t, 48> b;
    auto n = decode_short(s, b, true);
    if (!n || *n != 8) return std::nullopt;
    return Timestamp{static_cast<std::int64_t>(load_u64(b.data()))};
}

// ---- The streaming reader ----

// What an open element stands for.
enum class K : std::uint8_t {
    // The bottom frame, pushed by the constructor and never popped by a matching end tag; only a
    // KeePassFile element becomes its child.
    Doc,
    File,
    Meta,
    MemProt,
    Icons,
    Icon,
    MetaBinaries,
    MetaBinary,
    CustomData,
    CDItem,
    Root,
    Deleted,
    DeletedObject,
    Group,
    Entry,
    Times,
    String,
    EntryBinary,
    AutoType,
    Assoc,
    History,
    // An element whose text is stored in one field (F) of the record its parent points at.
    Leaf,
    // An element that is unknown, repeated where only one is allowed, or whose record the budget
    // refused; its children are skipped too, since child_of adds no case for them.
    Skip
};

// Leaf elements whose text lands in a record field.
enum class F : std::uint8_t {
    // A leaf with nothing to store, such as a binary Value that only carries a Ref attribute.
    None,
    // Meta
    Generator,
    HeaderHash,
    SettingsChanged,
    DatabaseName,
    DatabaseNameChanged,
    DatabaseDescription,
    DatabaseDescriptionChanged,
    DefaultUserName,
    DefaultUserNameChanged,
    MaintenanceHistoryDays,
    Color,
    MasterKeyChanged,
    MasterKeyChangeRec,
    MasterKeyChangeForce,
    RecycleBinEnabled,
    RecycleBinUUID,
    RecycleBinChanged,
    EntryTemplatesGroup,
    EntryTemplatesGroupChanged,
    HistoryMaxItems,
    HistoryMaxSize,
    LastSelectedGroup,
    LastTopVisibleGroup,
    ProtectTitle,
    ProtectUserName,
    ProtectPassword,
    ProtectURL,
    ProtectNotes,
    IconUuid,
    IconData,
    IconName,
    IconTime,
    ItemKey,
    ItemValue,
    ItemTime,
    // Times
    Creation,
    LastModification,
    LastAccess,
    Expiry,
    Expires,
    UsageCount,
    LocationChanged,
    DeletedUuid,
    DeletedTime,
    // Group
    GroupUuid,
    GroupName,
    GroupNotes,
    GroupIcon,
    GroupCustomIcon,
    IsExpanded,
    DefaultAutoTypeSequence,
    EnableAutoType,
    EnableSearching,
    LastTopVisibleEntry,
    GroupTags,
    GroupPreviousParent,
    // Entry
    EntryUuid,
    EntryIcon,
    EntryCustomIcon,
    ForegroundColor,
    BackgroundColor,
    OverrideURL,
    QualityCheck,
    EntryTags,
    EntryPreviousParent,
    StringKey,
    StringValue,
    BinaryKey,
    BinaryValue,
    AutoTypeEnabled,
    Obfuscation,
    DefaultSequence,
    Window,
    KeystrokeSequence,
};

// Element names the binary-reference scan looks at.
enum class T : std::uint8_t { Other, Entry, Binary, Value, Key, Uuid, History };

// One open element: what it stands for to the record reader (kind, field) and to the
// binary-reference scan (tag), plus how its text is to be handled when it closes.
struct Frame {
    K kind = K::Skip;
    F field = F::None;
    T tag = T::Other;
    bool collect = false;     // the element's text is gathered
    bool protect = false;     // Protected="True": its text goes through the inner stream
    bool compressed = false;  // Compressed="True" (binary data)
    bool in_history = false;  // an Entry frame of a history version
    std::uint32_t depth = 0;  // group nesting (Group frames)
    std::size_t group = 0;    // the group's number in document order (Group and Entry frames)
    // The record this frame fills; its type follows from kind (a Meta, Group, Entry, Times and so
    // on) and is cast back by child_of and leaf_end; null for frames that need no record.
    void* object = nullptr;
};

// One row of a find_field table: an element name and the field its text goes to.
struct KeyName {
    std::string_view name;
    F field;
};

// Names are told apart by length and first byte before any comparison of the rest.
F find_field(std::string_view name, std::initializer_list<KeyName> table) {
    // A linear search over a short table; the size check comes first, so an empty name never
    // reaches name[0], and an unknown name gives F::None, which leaves the frame as Skip.
    for (const auto& k : table)
        if (k.name.size() == name.size() && k.name[0] == name[0] &&
            std::memcmp(k.name.data(), name.data(), name.size()) == 0)
            return k.field;
    return F::None;
}

// Sorts by first byte, then compares the whole name once; empty or unlisted names are Other.
T tag_of(std::string_view name) {
    if (name.empty()) return T::Other;
    switch (name[0]) {
        case 'E': return name == "Entry" ? T::Entry : T::Other;
        case 'B': return name == "Binary" ? T::Binary : T::Other;
        case 'V': return name == "Value" ? T::Value : T::Other;
        case 'K': return name == "Key" ? T::Key : T::Other;
        case 'U': return name == "UUID" ? T::Uuid : T::Other;
        case 'H': return name == "History" ? T::History : T::Other;
        default: return T::Other;
    }
}

using Attributes = std::span<const XmlAttribute>;

// Returns the first attribute with that exact name, so a repeated attribute's later values are
// ignored.
std::optional<std::string_view> attribute(Attributes attrs, std::string_view name) {
    for (const auto& a : attrs)
        if (a.name == name) return a.value;
    return std::nullopt;
}

// A missing attribute and a value parse_bool refuses both count as false.
bool attribute_true(Attributes attrs, std::string_view name) {
    const auto v = attribute(attrs, name);
    return v && parse_bool(*v).value_or(false);
}

// The scan's own whitespace and number rules (the storage layer defines them).
std::string_view scan_trim(std::string_view s) {
    // Unlike trim, this also strips form feeds and vertical tabs, so the scan may accept text the
    // record reader would refuse.
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Receives the XML reader's events: a stack of frames tracks the open elements, each start decides
// what the element stands for, and each end stores its text into the records of out. The
// binary-reference scan runs on the same events. The first error is kept in error and stops the
// reader at the event that set it.
struct DocumentParser::Impl final : XmlHandler {
    Budget& budget;
    const ReadLimits& limits;
    InnerCipher inner;
    // Holds one frame per open element, the Doc frame at the bottom; child_of reads the top frame
    // as the parent of the next element.
    std::vector<Frame> stack;
    // Gathers only the text of the open element, cleared at each start and end; a wiping allocator
    // because the text can be a secret.
    std::vector<char, WipingAllocator<char>> text;  // the open element's text
    // Holds the decoded and decrypted bytes of the last protected element until end() scrubs them.
    SecureBytes raw;                                // a protected value, decrypted
    ParsedXml out;
    // Only the first failure is kept; every later step checks it and stops.
    std::optional<FormatError> error;
    // Each flag allows one element of that kind: a second Meta, Root, root Group or DeletedObjects
    // becomes a Skip frame.
    bool seen_meta = false, seen_root = false, seen_group = false, seen_deleted = false;
    bool root_is_file = false;
    // With a sink, the entry outside history being read lives here, not in its group's list.
    const EntrySink* sink = nullptr;
    // Reused for every entry outside history when a sink is set, so only one such entry is held at
    // a time.
    Entry current;
    // Numbers groups in document order as their start tags arrive; entries carry the number of
    // their group to the sink.
    std::size_t groups_seen = 0;

    // The binary-reference scan, fed by the same events.
    std::size_t scan_history = 0;
    std::optional<Uuid> scan_uuid;
    std::vector<EntryBinaryRef> scan_refs;
    // The name and Ref of the entry binary now open; both must be found before the binary's end
    // for a pair to be kept.
    std::optional<std::string> scan_name;
    std::optional<std::uint64_t> scan_ref_value;

    // Declared last, so it is built after the members it reports into and destroyed before them.
    XmlReader reader;

    // The Doc frame must be pushed before the first event, since start() always reads stack.back()
    // as the parent.
    Impl(Budget& b, const ReadLimits& l) : budget(b), limits(l), reader(*this, l.max_xml_markup) {
        stack.reserve(64);
        stack.push_back(Frame{K::Doc});
    }
    ~Impl() override {
        // All the records after a failure, or what the moved-from ones still hold.
        wipe_parsed(out);
        wipe_entry(current);
        // Resizing to the capacity makes the scrub cover every byte of the block, not only the
        // text currently in it.
        text.resize(text.capacity());
        Botan::secure_scrub_memory(text.data(), text.size());
    }

    void fail_with(FormatError e) {
        if (!error) error = std::move(e);
    }
    // Returns false and records the budget's error when n more bytes would go over it; callers
    // that ignore the result still stop, since start and end check error.
    bool charge(std::uint64_t n) {
        if (auto ok = budget.charge(n); !ok) {
            fail_with(ok.error());
            return false;
        }
        return true;
    }
    std::string_view text_view() const { return {text.data(), text.size()}; }
    // The returned string is charged to the budget by its byte count; the text buffer itself is
    // left as it is until the next clear.
    std::string take_text() {
        charge(text.size());
        return std::string(text.data(), text.size());
    }

    // Fills the value in place: a temporary would leave a short secret behind in its own bytes.
    void value_of(const Frame& f, Value& v) {
        // A protected element's value comes from raw, which end() has already decoded and
        // decrypted; the element's text is only its Base64.
        if (f.protect) {
            v.kind = Value::Kind::Protected;
            charge(raw.size());
            // From a pointer and a size: assigning the byte iterators would build a temporary
            // string and free it with the secret still in it.
            v.text.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
        } else {
            v.kind = Value::Kind::Unprotected;
            charge(text.size());
            v.text.assign(text.data(), text.size());
        }
    }

    // Protected or Base64 bytes, inflated when marked compressed.
    std::optional<Bytes> binary_of(const Frame& f) {
        Bytes data;
        if (f.protect) {
            data.assign(raw.begin(), raw.end());
        } else {
            SecureBytes b;
            if (!base64_decode(text_view(), b)) {
                fail_with({FormatError::Kind::Corrupt, "binary data is not valid Base64"});
                return std::nullopt;
            }
            data.assign(b.begin(), b.end());
        }
        // The decoded bytes are charged before inflating; gzip_decompress gets the budget as well,
        // so the inflated size is bounded too.
        if (!charge(data.size())) {
            scrub(data);
            return std::nullopt;
        }
        // An empty binary is written without a gzip stream even when marked compressed.
        if (!data.empty() && f.compressed) {
            auto plain = gzip_decompress(data, budget);
            // The compressed bytes are as secret as the plain ones.
            scrub(data);
            if (!plain) {
                fail_with(
                    {FormatError::Kind::Corrupt, "compressed binary: " + plain.error().message});
                return std::nullopt;
            }
            // The inflated bytes are copied into a Bytes, and the old buffer is scrubbed once more
            // before being replaced.
            Bytes inflated(plain->begin(), plain->end());
            Botan::secure_scrub_memory(data.data(), data.size());
            data = std::move(inflated);
        }
        return data;
    }

    template <class T2>
    T2* add(std::vector<T2>& list) {
        // A pointer into the list stays valid while the element is open: only a child element adds
        // to that same list, and children of a record go to other lists.
        if (!charge(sizeof(T2))) return nullptr;
        if (list.size() == list.capacity()) grow(list);
        return &list.emplace_back();
    }

    // A growing vector moves its records out and frees the old block with the short texts
    // (values, names, custom data) still in the string objects there: grow it by hand, and wipe
    // the old block once its records are destroyed. Lists of records grow fourfold: moving a
    // group's entries at every doubling cost a tenth of an open, and the pages of the room not
    // yet used are not touched.
    template <class T2>
    static void grow(std::vector<T2>& list) {
        std::vector<T2> grown;
        // StringField lists start at 8 and double (8, 16, 32); other records start at 1 and grow
        // fourfold (1, 4, 16, 64).
        const std::size_t first = std::is_same_v<T2, StringField> ? 8 : 1;
        const std::size_t factor = std::is_same_v<T2, StringField> ? 2 : 4;
        grown.reserve(std::max(first, list.capacity() * factor));
        for (T2& item : list) grown.push_back(std::move(item));
        // The moved-from records are destroyed before the scrub, so their strings are freed first
        // and the wipe then covers the whole old block.
        list.clear();
        if (list.capacity() > 0)
            Botan::secure_scrub_memory(static_cast<void*>(list.data()),
                                       list.capacity() * sizeof(T2));
        list.swap(grown);
    }

    // An entry's strings move into a block of their exact number once the entry is read: the
    // block they grew in is used again by the next entry's strings instead of fresh memory (most
    // entries hold five of the eight it has room for).
    static void fit(std::vector<StringField>& list) {
        // Already exact, including an empty list with no block, so nothing needs moving or wiping.
        if (list.capacity() == list.size()) return;
        std::vector<StringField> exact;
        exact.reserve(list.size());
        for (StringField& item : list) exact.push_back(std::move(item));
        list.clear();
        Botan::secure_scrub_memory(static_cast<void*>(list.data()),
                                   list.capacity() * sizeof(StringField));
        list.swap(exact);
    }

    // Builds the frame for a new element from its parent's kind, its name and its attributes;
    // creating or resetting the record it will fill is done here, before any of its text arrives.
    Frame child_of(const Frame& parent, std::string_view name, Attributes attrs) {
        Frame f;
        f.tag = tag_of(name);
        // Makes the element a leaf that collects text into the parent's record; F::None leaves it
        // a Skip frame.
        auto leaf = [&](F field) {
            if (field != F::None) {
                f.kind = K::Leaf;
                f.field = field;
                f.collect = true;
                f.object = parent.object;
            }
        };
        switch (parent.kind) {
            case K::Doc:
                if (name == "KeePassFile" && !root_is_file) {
                    root_is_file = true;
                    f.kind = K::File;
                }
                break;
            case K::File:
                if (name == "Meta" && !seen_meta) {
                    seen_meta = true;
                    f.kind = K::Meta;
                    f.object = &out.meta;
                } else if (name == "Root" && !seen_root) {
                    seen_root = true;
                    f.kind = K::Root;
                }
                break;
            case K::Meta: {
                // Meta's children write into out.meta; MemoryProtection is reset so a repeated
                // element starts from defaults instead of keeping older values.
                auto* m = static_cast<Meta*>(parent.object);
                if (name == "MemoryProtection") {
                    f.kind = K::MemProt;
                    m->memory_protection = MemoryProtection{};
                    f.object = &*m->memory_protection;
                } else if (name == "CustomIcons") {
                    f.kind = K::Icons;
                    f.object = m;
                } else if (name == "Binaries") {
                    f.kind = K::MetaBinaries;
                    f.object = m;
                } else if (name == "CustomData") {
                    f.kind = K::CustomData;
                    // Clearing first means a repeated CustomData replaces the items of the one
                    // before it instead of adding to them.
                    m->custom_data.clear();
                    f.object = &m->custom_data;
                } else {
                    leaf(find_field(name,
                                    {{"Generator", F::Generator},
                                     {"HeaderHash", F::HeaderHash},
                                     {"SettingsChanged", F::SettingsChanged},
                                     {"DatabaseName", F::DatabaseName},
                                     {"DatabaseNameChanged", F::DatabaseNameChanged},
                                     {"DatabaseDescription", F::DatabaseDescription},
                                     {"DatabaseDescriptionChanged", F::DatabaseDescriptionChanged},
                                     {"DefaultUserName", F::DefaultUserName},
                                     {"DefaultUserNameChanged", F::DefaultUserNameChanged},
                                     {"MaintenanceHistoryDays", F::MaintenanceHistoryDays},
                                     {"Color", F::Color},
                                     {"MasterKeyChanged", F::MasterKeyChanged},
                                     {"MasterKeyChangeRec", F::MasterKeyChangeRec},
                                     {"MasterKeyChangeForce", F::MasterKeyChangeForce},
                                     {"RecycleBinEnabled", F::RecycleBinEnabled},
                                     {"RecycleBinUUID", F::RecycleBinUUID},
                                     {"RecycleBinChanged", F::RecycleBinChanged},
                                     {"EntryTemplatesGroup", F::EntryTemplatesGroup},
                                     {"EntryTemplatesGroupChanged", F::EntryTemplatesGroupChanged},
                                     {"HistoryMaxItems", F::HistoryMaxItems},
                                     {"HistoryMaxSize", F::HistoryMaxSize},
                                     {"LastSelectedGroup", F::LastSelectedGroup},
                                     {"LastTopVisibleGroup", F::LastTopVisibleGroup}}));
                }
                break;
            }
            case K::MemProt:
                leaf(find_field(name, {{"ProtectTitle", F::ProtectTitle},
                                       {"ProtectUserName", F::ProtectUserName},
                                       {"ProtectPassword", F::ProtectPassword},
                                       {"ProtectURL", F::ProtectURL},
                                       {"ProtectNotes", F::ProtectNotes}}));
                break;
            case K::Icons:
                if (name == "Icon") {
                    f.kind = K::Icon;
                    // add() may return nullptr when the budget refuses the icon; the check after
                    // the switch then turns the frame into Skip.
                    f.object = add(static_cast<Meta*>(parent.object)->custom_icons);
                }
                break;
            case K::Icon:
                leaf(find_field(name, {{"UUID", F::IconUuid},
                                       {"Data", F::IconData},
                                       {"Name", F::IconName},
                                       {"LastModificationTime", F::IconTime}}));
                break;
            case K::MetaBinaries:
                if (name == "Binary") {
                    auto* mb = add(static_cast<Meta*>(parent.object)->binaries);
                    if (!mb) break;
                    // The ID and Compressed flag come from attributes, so they are set at the
                    // start tag; the Base64 text is decoded when the element ends.
                    if (const auto id = attribute(attrs, "ID")) mb->id = std::string(*id);
                    mb->compressed = attribute_true(attrs, "Compressed");
                    f.kind = K::MetaBinary;
                    f.compressed = mb->compressed;
                    f.collect = true;
                    f.object = mb;
                }
                break;
            case K::CustomData:
                if (name == "Item") {
                    f.kind = K::CDItem;
                    f.object = add(*static_cast<std::vector<CustomDataItem>*>(parent.object));
                }
                break;
            case K::CDItem:
                leaf(find_field(name, {{"Key", F::ItemKey},
                                       {"Value", F::ItemValue},
                                       {"LastModificationTime", F::ItemTime}}));
                break;
            case K::Root:
                // Only the first Group under Root becomes the root group, filling out.root in
                // place; it is charged like any other group and numbered 0.
                if (name == "Group" && !seen_group) {
                    seen_group = true;
                    if (!charge(sizeof(Group))) break;
                    f.kind = K::Group;
                    f.depth = 1;
                    f.group = groups_seen++;
                    f.object = &out.root;
                } else if (name == "DeletedObjects" && !seen_deleted) {
                    seen_deleted = true;
                    f.kind = K::Deleted;
                }
                break;
            case K::Deleted:
                if (name == "DeletedObject") {
                    f.kind = K::DeletedObject;
                    f.object = add(out.deleted_objects);
                }
                break;
            case K::DeletedObject:
                leaf(
                    find_field(name, {{"UUID", F::DeletedUuid}, {"DeletionTime", F::DeletedTime}}));
                break;
            case K::Group: {
                auto* g = static_cast<Group*>(parent.object);
                if (name == "Entry") {
                    f.kind = K::Entry;
                    f.group = parent.group;
                    // Without a sink the entry joins its group's list; with one it is built in
                    // current and passed on when it ends.
                    if (sink == nullptr)
                        f.object = add(g->entries);
                    else if (charge(sizeof(Entry)))
                        f.object = &current;
                } else if (name == "Group") {
                    // Groups are counted from the root at depth 1: with max_depth 3 a group at
                    // depth 3 may exist, but one more level inside it fails the whole read.
                    if (parent.depth + 1 > limits.max_depth) {
                        fail_with(
                            {FormatError::Kind::Corrupt,
                             "groups are nested deeper than " + std::to_string(limits.max_depth)});
                        break;
                    }
                    f.kind = K::Group;
                    f.depth = parent.depth + 1;
                    f.object = add(g->groups);
                    if (f.object) f.group = groups_seen++;
                } else if (name == "Times") {
                    f.kind = K::Times;
                    // Times and AutoType are reset at their start tag, so a repeated element
                    // replaces the values of the one before it.
                    g->times = Times{};
                    f.object = &g->times;
                } else if (name == "CustomData") {
                    f.kind = K::CustomData;
                    g->custom_data.clear();
                    f.object = &g->custom_data;
                } else {
                    leaf(find_field(name, {{"UUID", F::GroupUuid},
                                           {"Name", F::GroupName},
                                           {"Notes", F::GroupNotes},
                                           {"IconID", F::GroupIcon},
                                           {"CustomIconUUID", F::GroupCustomIcon},
                                           {"IsExpanded", F::IsExpanded},
                                           {"DefaultAutoTypeSequence", F::DefaultAutoTypeSequence},
                                           {"EnableAutoType", F::EnableAutoType},
                                           {"EnableSearching", F::EnableSearching},
                                           {"LastTopVisibleEntry", F::LastTopVisibleEntry},
                                           {"Tags", F::GroupTags},
                                           {"PreviousParentGroup", F::GroupPreviousParent}}));
                }
                break;
            }
            case K::Entry: {
                auto* e = static_cast<Entry*>(parent.object);
                if (name == "String") {
                    f.kind = K::String;
                    f.object = add(e->strings);
                } else if (name == "Binary") {
                    f.kind = K::EntryBinary;
                    f.object = add(e->binaries);
                } else if (name == "Times") {
                    f.kind = K::Times;
                    e->times = Times{};
                    f.object = &e->times;
                } else if (name == "AutoType") {
                    f.kind = K::AutoType;
                    e->auto_type = AutoType{};
                    f.object = &*e->auto_type;
                } else if (name == "CustomData") {
                    f.kind = K::CustomData;
                    e->custom_data.clear();
                    f.object = &e->custom_data;
                } else if (name == "History") {
                    // Only one level of history is read; a History inside a history entry stays a
                    // Skip frame.
                    if (!parent.in_history) {
                        f.kind = K::History;
                        f.object = e;
                    }
                } else {
                    leaf(find_field(name, {{"UUID", F::EntryUuid},
                                           {"IconID", F::EntryIcon},
                                           {"CustomIconUUID", F::EntryCustomIcon},
                                           {"ForegroundColor", F::ForegroundColor},
                                           {"BackgroundColor", F::BackgroundColor},
                                           {"OverrideURL", F::OverrideURL},
                                           {"QualityCheck", F::QualityCheck},
                                           {"Tags", F::EntryTags},
                                           {"PreviousParentGroup", F::EntryPreviousParent}}));
                }
                break;
            }
            case K::History:
                if (name == "Entry") {
                    f.kind = K::Entry;
                    f.in_history = true;
                    // History versions are always stored in the entry's own list, even when a sink
                    // is set.
                    f.object = add(static_cast<Entry*>(parent.object)->history);
                }
                break;
            case K::Times:
                leaf(find_field(name, {{"CreationTime", F::Creation},
                                       {"LastModificationTime", F::LastModification},
                                       {"LastAccessTime", F::LastAccess},
                                       {"ExpiryTime", F::Expiry},
                                       {"Expires", F::Expires},
                                       {"UsageCount", F::UsageCount},
                                       {"LocationChanged", F::LocationChanged}}));
                break;
            case K::String:
                leaf(find_field(name, {{"Key", F::StringKey}, {"Value", F::StringValue}}));
                break;
            case K::EntryBinary:
                if (name == "Key") {
                    leaf(F::BinaryKey);
                } else if (name == "Value") {
                    leaf(F::BinaryValue);
                    auto* b = static_cast<BinaryRef*>(parent.object);
                    // A Ref attribute means the data is stored in the binary pool; it is parsed as
                    // 32 bits here, and an unparsable Ref leaves ref empty.
                    if (const auto ref = attribute(attrs, "Ref")) {
                        b->ref = parse_int<std::uint32_t>(*ref);
                        f.field = F::None;  // no inline data to read
                        f.collect = false;
                    } else {
                        // Only inline data can be marked compressed; binary_of reads this flag
                        // when the Value ends.
                        f.compressed = attribute_true(attrs, "Compressed");
                    }
                }
                break;
            case K::AutoType:
                if (name == "Association") {
                    f.kind = K::Assoc;
                    f.object = add(static_cast<AutoType*>(parent.object)->associations);
                } else {
                    leaf(find_field(name, {{"Enabled", F::AutoTypeEnabled},
                                           {"DataTransferObfuscation", F::Obfuscation},
                                           {"DefaultSequence", F::DefaultSequence}}));
                }
                break;
            case K::Assoc:
                leaf(find_field(
                    name, {{"Window", F::Window}, {"KeystrokeSequence", F::KeystrokeSequence}}));
                break;
            case K::MetaBinary:
            case K::Leaf:
            case K::Skip: break;
        }
        // Kinds that need a record and got none (the budget refused it) become Skip; File, Root
        // and Deleted have no record of their own.
        if (f.kind != K::Skip && f.kind != K::Leaf && f.object == nullptr && f.kind != K::File &&
            f.kind != K::Root && f.kind != K::Deleted)
            f.kind = K::Skip;  // the budget refused the record
        // Any element marked Protected collects its text and runs it through the inner stream at
        // its end, even a skipped one, so the keystream moves forward for every protected value in
        // document order and later values stay aligned.
        if (attribute_true(attrs, "Protected")) {
            f.protect = true;
            f.collect = true;
        }
        // The scan reads these wherever they are.
        if ((f.tag == T::Key && parent.tag == T::Binary) ||
            (f.tag == T::Uuid && parent.tag == T::Entry))
            f.collect = true;
        return f;
    }

    // Follows elements by tag name only, so it works independently of how the record reader
    // interprets them; it collects the binaries of each entry outside history by name and pool
    // reference.
    void scan_start(const Frame& f, const Frame& parent, const Frame* grand, Attributes attrs) {
        if (f.tag == T::History) {
            ++scan_history;
            return;
        }
        if (scan_history > 0) return;
        if (f.tag == T::Entry) {
            scan_refs.clear();
            scan_uuid.reset();
        } else if (f.tag == T::Binary && parent.tag == T::Entry) {
            scan_name.reset();
            scan_ref_value.reset();
        } else if (f.tag == T::Value && parent.tag == T::Binary && grand &&
                   grand->tag == T::Entry) {
            // The scan parses Ref with its own 64-bit rules (parse_binary_ref), separate from the
            // 32-bit parse that child_of stores in the record.
            const auto ref = attribute(attrs, "Ref");
            scan_ref_value = ref ? parse_binary_ref(*ref) : std::nullopt;
        }
    }

    // Must be called after the frame is popped: parent is the new stack top, and the element's
    // text is still in text.
    void scan_end(const Frame& f, const Frame& parent) {
        if (f.tag == T::History) {
            if (scan_history > 0) --scan_history;
            return;
        }
        if (scan_history > 0) return;
        if (f.tag == T::Key && parent.tag == T::Binary) {
            scan_name = std::string(scan_trim(text_view()));
        } else if (f.tag == T::Uuid && parent.tag == T::Entry) {
            std::array<std::uint8_t, 48> b;
            // Unlike parse_uuid, whitespace inside the Base64 is not ignored here; only
            // scan_trim'd ends are removed, and anything other than 16 bytes leaves no UUID.
            auto n = decode_short(scan_trim(text_view()), b, false);
            scan_uuid.reset();
            if (n && *n == 16) {
                Uuid u;
                std::copy(b.begin(), b.begin() + 16, u.begin());
                scan_uuid = u;
            }
        } else if (f.tag == T::Binary && parent.tag == T::Entry) {
            // A binary is kept only when both its Key text and a parsable Ref were found; in every
            // case the pair is reset for the next binary.
            if (scan_name && scan_ref_value)
                scan_refs.push_back({std::move(*scan_name), *scan_ref_value});
            scan_name.reset();
            scan_ref_value.reset();
        } else if (f.tag == T::Entry) {
            // An entry with no UUID or no references adds nothing to out.scan.
            if (scan_uuid && !scan_refs.empty()) out.scan[*scan_uuid] = std::move(scan_refs);
            scan_refs.clear();
            scan_uuid.reset();
        }
    }

    // Handles a start tag: checks nesting, builds the child frame, feeds the scan, then makes the
    // child the open element.
    void start(std::string_view name, Attributes attrs) {
        // Bounds the depth of all elements, not only groups: with max_depth 100 a start tag is
        // refused once the stack holds more than 132 frames.
        if (stack.size() > std::size_t{limits.max_depth} + 32)
            return fail_with({FormatError::Kind::Corrupt, "XML elements are nested too deeply"});
        const Frame& parent = stack.back();
        Frame f = child_of(parent, name, attrs);
        // child_of may fail (group depth, budget) without throwing; nothing is pushed then, and
        // the handler reports Stop.
        if (error) return;
        // Taken before the push, so stack[size - 2] is the new element's grandparent.
        const Frame* grand = stack.size() >= 2 ? &stack[stack.size() - 2] : nullptr;
        scan_start(f, parent, grand, attrs);
        text.clear();
        stack.push_back(f);
    }

    // Stores a finished leaf's text into the field its frame names; the casts all view the same
    // pointer, and only the one matching f.field is used.
    void leaf_end(const Frame& f) {
        const std::string_view s = text_view();
        void* o = f.object;
        // Each F value is only ever paired by child_of with a parent record of one type, which is
        // what makes the single matching cast valid.
        auto* meta = static_cast<Meta*>(o);
        auto* group = static_cast<Group*>(o);
        auto* entry = static_cast<Entry*>(o);
        auto* times = static_cast<Times*>(o);
        auto* mp = static_cast<MemoryProtection*>(o);
        auto* icon = static_cast<CustomIcon*>(o);
        auto* item = static_cast<CustomDataItem*>(o);
        auto* deleted = static_cast<DeletedObject*>(o);
        auto* str = static_cast<StringField*>(o);
        auto* bin = static_cast<BinaryRef*>(o);
        auto* at = static_cast<AutoType*>(o);
        auto* assoc = static_cast<AutoTypeAssociation*>(o);
        switch (f.field) {
            case F::None: break;
            case F::Generator: meta->generator = take_text(); break;
            case F::HeaderHash: {
                SecureBytes b;
                // An invalid header hash is ignored and leaves the field as it was, whereas
                // invalid icon data fails the read.
                if (base64_decode(s, b)) meta->header_hash = Bytes(b.begin(), b.end());
                break;
            }
            case F::SettingsChanged: meta->settings_changed = parse_time(s); break;
            case F::DatabaseName: meta->database_name = take_text(); break;
            case F::DatabaseNameChanged: meta->database_name_changed = parse_time(s); break;
            case F::DatabaseDescription: meta->database_description = take_text(); break;
            case F::DatabaseDescriptionChanged:
                meta->database_description_changed = parse_time(s);
                break;
            case F::DefaultUserName: meta->default_username = take_text(); break;
            case F::DefaultUserNameChanged: meta->default_username_changed = parse_time(s); break;
            case F::MaintenanceHistoryDays:
                meta->maintenance_history_days = parse_int<std::uint64_t>(s);
                break;
            case F::Color: meta->color = take_text(); break;
            case F::MasterKeyChanged: meta->master_key_changed = parse_time(s); break;
            case F::MasterKeyChangeRec:
                meta->master_key_change_rec = parse_int<std::int64_t>(s);
                break;
            case F::MasterKeyChangeForce:
                meta->master_key_change_force = parse_int<std::int64_t>(s);
                break;
            case F::RecycleBinEnabled: meta->recycle_bin_enabled = parse_bool(s); break;
            case F::RecycleBinUUID: meta->recycle_bin_uuid = parse_uuid(s); break;
            case F::RecycleBinChanged: meta->recycle_bin_changed = parse_time(s); break;
            case F::EntryTemplatesGroup: meta->entry_templates_group = parse_uuid(s); break;
            case F::EntryTemplatesGroupChanged:
                meta->entry_templates_group_changed = parse_time(s);
                break;
            case F::HistoryMaxItems: meta->history_max_items = parse_int<std::int64_t>(s); break;
            case F::HistoryMaxSize: meta->history_max_size = parse_int<std::int64_t>(s); break;
            case F::LastSelectedGroup: meta->last_selected_group = parse_uuid(s); break;
            case F::LastTopVisibleGroup: meta->last_top_visible_group = parse_uuid(s); break;
            // A missing or unparsable flag reads as false; AutoTypeEnabled below defaults to true
            // instead.
            case F::ProtectTitle: mp->protect_title = parse_bool(s).value_or(false); break;
            case F::ProtectUserName: mp->protect_username = parse_bool(s).value_or(false); break;
            case F::ProtectPassword: mp->protect_password = parse_bool(s).value_or(false); break;
            case F::ProtectURL: mp->protect_url = parse_bool(s).value_or(false); break;
            case F::ProtectNotes: mp->protect_notes = parse_bool(s).value_or(false); break;
            // An unparsable UUID becomes Uuid{} in these required fields, while optional ones such
            // as CustomIconUUID stay empty.
            case F::IconUuid: icon->uuid = parse_uuid(s).value_or(Uuid{}); break;
            case F::IconData: {
                SecureBytes b;
                if (!base64_decode(s, b))
                    return fail_with(
                        {FormatError::Kind::Corrupt, "custom icon data is not valid Base64"});
                if (!charge(b.size())) return;
                icon->data.assign(b.begin(), b.end());
                break;
            }
            case F::IconName: icon->name = take_text(); break;
            case F::IconTime: icon->last_modification_time = parse_time(s); break;
            case F::ItemKey: item->key = take_text(); break;
            case F::ItemValue: value_of(f, item->value.emplace()); break;
            case F::ItemTime: item->last_modification_time = parse_time(s); break;
            case F::Creation: times->creation = parse_time(s); break;
            case F::LastModification: times->last_modification = parse_time(s); break;
            case F::LastAccess: times->last_access = parse_time(s); break;
            case F::Expiry: times->expiry = parse_time(s); break;
            case F::Expires: times->expires = parse_bool(s).value_or(false); break;
            case F::UsageCount: times->usage_count = parse_int<std::uint64_t>(s).value_or(0); break;
            case F::LocationChanged: times->location_changed = parse_time(s); break;
            case F::DeletedUuid: deleted->uuid = parse_uuid(s).value_or(Uuid{}); break;
            case F::DeletedTime:
                deleted->deletion_time = parse_time(s).value_or(Timestamp{});
                break;
            case F::GroupUuid: group->uuid = parse_uuid(s).value_or(Uuid{}); break;
            case F::GroupName: group->name = take_text(); break;
            case F::GroupNotes: group->notes = take_text(); break;
            case F::GroupIcon: group->icon_id = parse_int<std::uint64_t>(s); break;
            case F::GroupCustomIcon: group->custom_icon_uuid = parse_uuid(s); break;
            case F::IsExpanded: group->is_expanded = parse_bool(s).value_or(false); break;
            case F::DefaultAutoTypeSequence: group->default_auto_type_sequence = take_text(); break;
            // Kept as text, not parsed as a bool, so values parse_bool would refuse are kept as
            // written.
            case F::EnableAutoType: group->enable_auto_type = take_text(); break;
            case F::EnableSearching: group->enable_searching = take_text(); break;
            case F::LastTopVisibleEntry: group->last_top_visible_entry = parse_uuid(s); break;
            case F::GroupTags: group->tags = take_text(); break;
            case F::GroupPreviousParent: group->previous_parent_group = parse_uuid(s); break;
            case F::EntryUuid: entry->uuid = parse_uuid(s).value_or(Uuid{}); break;
            case F::EntryIcon: entry->icon_id = parse_int<std::uint64_t>(s); break;
            case F::EntryCustomIcon: entry->custom_icon_uuid = parse_uuid(s); break;
            case F::ForegroundColor: entry->foreground_color = take_text(); break;
            case F::BackgroundColor: entry->background_color = take_text(); break;
            case F::OverrideURL: entry->override_url = take_text(); break;
            case F::QualityCheck: entry->quality_check = parse_bool(s); break;
            case F::EntryTags: entry->tags = take_text(); break;
            case F::EntryPreviousParent: entry->previous_parent_group = parse_uuid(s); break;
            case F::StringKey: str->key = take_text(); break;
            case F::StringValue: value_of(f, str->value); break;
            case F::BinaryKey: bin->key = take_text(); break;
            case F::BinaryValue: {
                auto data = binary_of(f);
                // binary_of has already set error; end() checks it and stops the reader.
                if (!data) return;
                bin->inline_data = std::move(*data);
                break;
            }
            case F::AutoTypeEnabled: at->enabled = parse_bool(s).value_or(true); break;
            case F::Obfuscation: at->obfuscation = parse_int<std::uint64_t>(s); break;
            case F::DefaultSequence: at->default_sequence = take_text(); break;
            case F::Window: assoc->window = take_text(); break;
            case F::KeystrokeSequence: assoc->sequence = take_text(); break;
        }
    }

    // Handles an end tag: pops the frame, decrypts a protected value, stores the text, feeds the
    // scan and passes a finished entry to the sink.
    void end(std::string_view name) {
        Frame f = stack.back();
        stack.pop_back();
        if (f.protect) {
            // Protected values share one keystream, consumed in document order.
            if (!base64_decode(text_view(), raw))
                return fail_with(
                    {FormatError::Kind::Corrupt,
                     "protected value in " + std::string(name) + " is not valid Base64"});
            inner.apply(raw.data(), raw.size());
        }
        // Decryption must come before this, since value_of and binary_of read the plain bytes from
        // raw.
        if (f.kind == K::Leaf) {
            leaf_end(f);
        } else if (f.kind == K::MetaBinary) {
            auto data = binary_of(f);
            if (!data) return;
            static_cast<MetaBinary*>(f.object)->data = std::move(*data);
        } else if (f.kind == K::Entry && f.object != &current) {
            fit(static_cast<Entry*>(f.object)->strings);
        }
        // After an error the scan and sink are not touched; the handler returns false and the
        // reader stops.
        if (error) return;
        scan_end(f, stack.back());
        // Runs after scan_end, which reads the element's text, not current.
        if (f.kind == K::Entry && f.object == &current) hand_over(f.group);
        // raw is scrubbed at each protected element's end, so a decrypted value outlives its
        // element only in the record it was copied into.
        if (f.protect) Botan::secure_scrub_memory(raw.data(), raw.size());
        text.clear();
    }

    // The entry goes to the sink; what it left behind is wiped, and the lists keep their room for
    // the next entry.
    void hand_over(std::size_t group) {
        (*sink)(group, std::move(current));
        wipe_entry(current);
        // The strings and history vectors are moved out and back around the reset, so their
        // capacity survives and the next entry does not allocate afresh.
        std::vector<StringField> strings = std::move(current.strings);
        std::vector<Entry> history = std::move(current.history);
        strings.clear();
        history.clear();
        current = Entry{};
        current.strings = std::move(strings);
        current.history = std::move(history);
    }

    // The reader's events. An error stops the reader; the records built so far are wiped.
    XmlNext start_element(std::string_view name, Attributes attrs) override {
        // An allocation failure inside start becomes an ordinary error, so it stops the reader
        // through the same path as every other failure.
        try {
            start(name, attrs);
        } catch (const std::bad_alloc&) {
            fail_with({FormatError::Kind::Corrupt, "out of memory"});
        }
        if (error) return XmlNext::Stop;
        // Text is reported only for frames that collect, so skipped elements and containers never
        // fill the text buffer.
        return stack.back().collect ? XmlNext::ReportText : XmlNext::SkipText;
    }
    bool end_element(std::string_view name) override {
        try {
            end(name);
        } catch (const std::bad_alloc&) {
            fail_with({FormatError::Kind::Corrupt, "out of memory"});
        }
        return !error;
    }
    bool characters(std::string_view piece) override {
        try {
            // One text may arrive in several pieces; they are joined here, and end() sees the
            // whole text.
            text.insert(text.end(), piece.begin(), piece.end());
        } catch (const std::bad_alloc&) {
            fail_with({FormatError::Kind::Corrupt, "out of memory"});
        }
        return !error;
    }

    // The handlers' own error comes before the reader's report that it was stopped.
    FormatResult<void> status(FormatResult<void> read) {
        // The reader only knows that a handler stopped it; the error kept here says why, so it is
        // returned in preference.
        if (error) return fail(*error);
        return read;
    }
};

DocumentParser::DocumentParser(Budget& budget, const ReadLimits& limits)
    : m(std::make_unique<Impl>(budget, limits)) {}

DocumentParser::~DocumentParser() = default;

// Must be called before the first protected value ends, since end() applies inner to each one as
// it closes.
void DocumentParser::set_inner(InnerCipher inner) { m->inner = std::move(inner); }

// A null sink means entries stay in their groups' lists; with a sink, each entry outside history
// is passed on at its end tag.
void DocumentParser::set_sink(const EntrySink* sink) { m->sink = sink; }

FormatResult<void> DocumentParser::feed(const char* data, std::size_t n) {
    // Pieces of one size whatever the caller's, so that the work does not depend on how the
    // decompressor happens to cut the document.
    constexpr std::size_t kPiece = 64 * 1024;
    while (n > 0) {
        // Splits input into pieces of at most 64 KiB: 150000 bytes are fed as 65536, 65536 and
        // 18928.
        const std::size_t len = std::min(n, kPiece);
        try {
            // The first failing piece ends the call; the rest of the input is not fed.
            if (auto ok = m->status(m->reader.feed(data, len)); !ok) return ok;
        } catch (const std::bad_alloc&) {
            return corrupt("out of memory");
        }
        data += len;
        n -= len;
    }
    return {};
}

FormatResult<ParsedXml> DocumentParser::finish() {
    try {
        // finish lets the reader report markup left unclosed at the end of the document.
        if (auto ok = m->status(m->reader.finish()); !ok) return fail(ok.error());
    } catch (const std::bad_alloc&) {
        return corrupt("out of memory");
    }
    // A document without KeePassFile or without a root group fails even when the XML itself is
    // well formed.
    if (!m->root_is_file) return corrupt("XML document: no KeePassFile element");
    if (!m->seen_group) return corrupt("XML document: no root group");
    // Moves the records out; the destructor then wipes whatever the moved-from records still hold.
    return std::move(m->out);
}

// Returns the XML reader's scan-work record, not one kept by the parser.
const XmlScanWork& DocumentParser::work() const { return m->reader.work(); }

}  // namespace tessarn::kdbx::format::detail

namespace tessarn::kdbx::format {

// Accepts an optional '+' and decimal digits only, after scan_trim; empty text, a lone "+", or any
// other character gives nullopt.
std::optional<std::uint64_t> parse_binary_ref(std::string_view value) {
    std::string_view digits = detail::scan_trim(value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Refuses a digit that would overflow: "18446744073709551615" is accepted, but for
        // "18446744073709551616", n = 1844674407370955161 exceeds (UINT64_MAX - 6) / 10 =
        // 1844674407370955160 at the last digit.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace tessarn::kdbx::format
