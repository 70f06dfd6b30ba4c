// The container's records <-> the vault model, in both directions.
#include "tessarn/kdbx/mapping.h"

#include <botan/mem_ops.h>

#include "tessarn/base/ascii.h"
#include "tessarn/core/entry_fields.h"

#include "wipe.h"

#include <algorithm>
#include <array>
#include <set>

namespace tessarn::kdbx {

namespace {

constexpr std::int64_t kMaxKdbxSeconds =
    core::Time::max_unix_seconds - core::Time::min_unix_seconds;

// For example, a negative count becomes 0 and a count past the range becomes kMaxKdbxSeconds, so
// an odd timestamp never fails the open.
core::Time to_time(format::Timestamp t) {
    // Values outside years 1..9999 cannot be held by the model: keep the nearest end.
    return core::Time::from_kdbx_seconds(std::clamp<std::int64_t>(t.seconds, 0, kMaxKdbxSeconds));
}

// An absent timestamp stays absent; only a present one is clamped.
std::optional<core::Time> to_time(const std::optional<format::Timestamp>& t) {
    if (!t) return std::nullopt;
    return to_time(*t);
}

format::Timestamp to_timestamp(const core::Time& t) { return {t.kdbx_seconds()}; }

std::optional<format::Timestamp> to_timestamp(const std::optional<core::Time>& t) {
    if (!t) return std::nullopt;
    return to_timestamp(*t);
}

// The record's UUID bytes become a model id through EntryId::from_bytes; groups, icons and other
// references use the same conversion.
core::Uuid to_id(const format::Uuid& uuid) { return core::EntryId::from_bytes(uuid); }

std::optional<core::Uuid> to_id(const std::optional<format::Uuid>& uuid) {
    if (!uuid) return std::nullopt;
    return to_id(*uuid);
}

// A record built with its id: default construction would draw a random UUID from the system.
template <class T>
T with_id(const format::Uuid& uuid) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    return T{.id = to_id(uuid)};
#pragma GCC diagnostic pop
}

// Inverse of to_id for optional references: an unset id writes no element.
std::optional<format::Uuid> to_uuid(const std::optional<core::Uuid>& id) {
    if (!id) return std::nullopt;
    return id->bytes();
}

// A view, not a copy: the bytes are often a secret.
std::string_view bytes_to_text(const format::Bytes& bytes) {
    // Valid only while `bytes` lives and is not resized; the characters are not checked as UTF-8,
    // so callers pass the view through utf8_lossy or is_valid_utf8.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Copies the text's bytes unchanged; no encoding is applied.
format::Bytes text_to_bytes(std::string_view text) {
    return format::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                         reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_color(std::string_view text) {
    // Accepts exactly '#' followed by six hex digits: "#1A2b3C" passes, while "#FFF", "1A2B3C" and
    // "#1A2B3G" do not.
    return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex);
}

// Inserts or replaces a String by key: a later write of the same name wins.
void put_string(std::vector<format::StringField>& strings, const std::string& key,
                format::Value value) {
    // The linear search keeps a replaced field at its first position, so a custom field named like
    // a standard one replaces that String in place rather than adding a second String with the
    // same key.
    for (format::StringField& field : strings) {
        if (field.key == key) {
            field.value = std::move(value);
            return;
        }
    }
    strings.push_back({key, std::move(value)});
}

format::Value unprotected(std::string text) {
    format::Value v;
    v.kind = format::Value::Kind::Unprotected;
    v.text = std::move(text);
    return v;
}

format::Value protected_value(std::string text) {
    format::Value v;
    v.kind = format::Value::Kind::Protected;
    v.text = std::move(text);
    return v;
}

// Looks the key up in the table of standard text fields and returns a pointer to the matching
// member of this entry through the table's member pointer, or null for a custom key.
std::string* standard_field(core::Entry& entry, std::string_view key) {
    const core::EntryTextField* field = core::text_field_by_kdbx_key(key);
    return field ? &(entry.*field->member) : nullptr;
}

// The text the entry holds under a String name, as it will be written.
const std::string* written_text(const core::Entry& entry, const std::string& key) {
    // Custom fields are checked first because entry_to_keepass writes them after the standard
    // fields with put_string, so a custom field with a standard name is the text that ends up in
    // the file.
    if (auto it = entry.fields.find(key); it != entry.fields.end()) return &it->second.text;
    const core::EntryTextField* field = core::text_field_by_kdbx_key(key);
    return field ? &(entry.*field->member) : nullptr;
}

// A missing item, or one without a value, gives no refs. Text and byte values are both read
// through utf8_lossy, and a list that fails to parse also gives none rather than an error.
std::vector<AttachmentRef> refs_from_item(const core::CustomData& custom_data) {
    const auto it = custom_data.find(core::kAttachmentsCustomData);
    if (it == custom_data.end() || !it->second.value) return {};
    std::string text;
    const core::KdbxCustomValue& value = *it->second.value;
    if (value.kind == core::KdbxCustomValue::Kind::Bytes) {
        text = utf8_lossy(bytes_to_text(value.bytes));
    } else {
        text = utf8_lossy(value.text);
    }
    return parse_attachment_refs(text).value_or(std::vector<AttachmentRef>{});
}

// What KeePass writes for an item left at its default. Other clients (kdbxweb) write an item
// they found missing as an empty element, which keepassxc refuses for numbers: every such
// item is written, and reads back as unset.
constexpr std::uint64_t kGroupIcon = 48;  // the folder
// A file value equal to one of these is read back as unset, and database_records fills an unset
// value with it, so a file at the defaults round-trips without the model holding them.
constexpr std::uint64_t kMaintenanceHistoryDays = 365;
constexpr std::int64_t kMasterKeyChangeNever = -1;
constexpr std::int64_t kHistoryMaxItems = 20;  // what the editor keeps
constexpr std::int64_t kHistoryMaxSizeUnlimited = -1;
// Used only when a file has no history limits at all. They are then kept as explicit values,
// because an unset limit is written as kHistoryMaxItems and kHistoryMaxSizeUnlimited.
constexpr std::uint64_t kKeePassHistoryMaxItems = 10;
constexpr std::uint64_t kKeePassHistoryMaxSize = 6 * 1024 * 1024;

template <class T, class U>
std::optional<T> unless_default(const std::optional<T>& value, U fallback) {
    // Example with fallback 365: a stored 365 becomes unset, 30 stays 30, and an absent value
    // stays absent. The cast lets an integer literal be compared with a signed or unsigned T.
    if (value && *value == static_cast<T>(fallback)) return std::nullopt;
    return value;
}

// "null" (inherit from the parent) and an empty value (written by some clients) both mean unset.
std::optional<std::string> inherit_as_unset(std::optional<std::string> text) {
    // Any other text is kept exactly as given, for example "true" or "false".
    if (!text || text->empty() || *text == "null") return std::nullopt;
    return text;
}

// Trims only ASCII whitespace at both ends (space, tab, newline, carriage return, form feed,
// vertical tab); inner spaces stay.
std::string_view trim_ws(std::string_view v) {
    const auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
    return v;
}

// The item's names when the Binary elements are exactly what this system wrote for it: the
// elements' Keys are made unique and are trimmed by readers, the item keeps the names as given.
std::vector<AttachmentRef> prefer_item_names(std::vector<AttachmentRef> from_elements,
                                             const core::CustomData& custom_data) {
    // The item wins only if it lists as many refs as there are elements; otherwise the elements'
    // list is returned as read.
    std::vector<AttachmentRef> item = refs_from_item(custom_data);
    if (item.size() != from_elements.size()) return from_elements;
    std::vector<std::string> names;
    names.reserve(item.size());
    for (const AttachmentRef& ref : item) names.push_back(ref.name);
    // These are the keys this writer would have produced for the item's names, to compare with
    // what the elements hold after a reader trimmed them.
    const std::vector<std::string> keys = unique_binary_keys(names);
    for (std::size_t i = 0; i < item.size(); ++i) {
        // Example: item names "a.txt" and "a.txt" become keys "a.txt" and "a.txt (2)". If the
        // elements read back with those keys and the same refs, the item's two equal names are
        // returned; any other difference keeps the elements' list.
        if (item[i].ref != from_elements[i].ref || trim_ws(keys[i]) != from_elements[i].name)
            return from_elements;
    }
    return item;
}

}  // namespace

// ---- Attachment names ----

std::vector<std::string> unique_binary_keys(const std::vector<std::string>& names) {
    // `taken` holds every original name, so a generated name never collides with a name that comes
    // later; `used` holds the keys handed out so far.
    std::set<std::string> taken(names.begin(), names.end());
    std::set<std::string> used;
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const std::string& name : names) {
        if (used.insert(name).second) {
            keys.push_back(name);
            continue;
        }
        // Example: names a, a, "a (2)" give a first. For the second a, "a (2)" is skipped because
        // the third name takes it, and "a (3)" is used. The third name then keeps "a (2)", giving
        // [a, "a (3)", "a (2)"].
        for (int n = 2;; ++n) {
            std::string candidate = name + " (" + std::to_string(n) + ")";
            if (!taken.contains(candidate) && used.insert(candidate).second) {
                keys.push_back(std::move(candidate));
                break;
            }
        }
    }
    return keys;
}

// ---- Values, colours, tags ----

std::optional<std::string> value_to_string(const std::optional<format::Value>& value) {
    // Unprotected text is returned as stored; protected text and raw bytes pass through utf8_lossy
    // because they may hold invalid UTF-8.
    if (!value) return std::nullopt;
    switch (value->kind) {
        case format::Value::Kind::Unprotected: return value->text;
        case format::Value::Kind::Protected: return utf8_lossy(value->text);
        case format::Value::Kind::Bytes: return utf8_lossy(bytes_to_text(value->bytes));
    }
    // Reached only for a kind outside the enumeration.
    return std::nullopt;
}

// A valid colour is lower-cased, so "#FFAA00" becomes "#ffaa00"; anything else is dropped as no
// colour.
std::optional<std::string> color_from_keepass(const std::optional<std::string>& text) {
    if (!text || !is_color(*text)) return std::nullopt;
    return ascii_lower(*text);
}

std::optional<std::string> color_to_keepass(const std::optional<std::string>& text) {
    // Written as held; a colour not in #RRGGBB form is left out rather than written.
    if (!text || !is_color(*text)) return std::nullopt;
    return *text;
}

std::vector<std::string> tags_from_keepass(const std::optional<std::string>& tags) {
    std::vector<std::string> out;
    if (!tags) return out;
    std::string_view rest = *tags;
    while (true) {
        // Both ';' and ',' separate tags. Spaces and tabs around each part are trimmed and empty
        // parts are skipped, so "a; b,,c " gives a, b and c.
        const std::size_t cut = rest.find_first_of(";,");
        std::string_view part = rest.substr(0, cut);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (!part.empty()) out.emplace_back(part);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

std::optional<std::string> tags_to_keepass(const std::vector<std::string>& tags) {
    // An empty tag list writes no element; otherwise the tags are joined with ';' and nothing is
    // escaped.
    if (tags.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ';';
        out += tags[i];
    }
    return out;
}

// ---- Custom data ----

core::CustomData custom_data_from_keepass(std::vector<format::CustomDataItem>&& items) {
    // The records' texts and bytes are moved out, leaving moved-from values in `items` for the
    // caller to wipe. A later item with a key already seen replaces the earlier one, and an item
    // without a value keeps an empty value.
    core::CustomData out;
    for (format::CustomDataItem& item : items) {
        core::KdbxCustomDataItem mapped;
        if (item.value) {
            core::KdbxCustomValue value;
            switch (item.value->kind) {
                case format::Value::Kind::Unprotected:
                    value.kind = core::KdbxCustomValue::Kind::Plain;
                    value.text = std::move(item.value->text);
                    break;
                case format::Value::Kind::Protected:
                    // Exact bytes: a protected value that is not UTF-8 is written back unchanged.
                    value.kind = core::KdbxCustomValue::Kind::Protected;
                    value.text = std::move(item.value->text);
                    break;
                case format::Value::Kind::Bytes:
                    value.kind = core::KdbxCustomValue::Kind::Bytes;
                    value.bytes = std::move(item.value->bytes);
                    break;
            }
            mapped.value = std::move(value);
        }
        // The item's own modification time; needs_kdbx_41 checks whether it is present.
        mapped.last_modification_time = to_time(item.last_modification_time);
        out.insert_or_assign(std::move(item.key), std::move(mapped));
    }
    return out;
}

std::vector<format::CustomDataItem> custom_data_to_keepass(const core::CustomData& data) {
    std::vector<format::CustomDataItem> out;
    out.reserve(data.size());
    // Items are written in the map's iteration order and copied, so the model keeps its values.
    for (const auto& [key, item] : data) {
        format::CustomDataItem mapped;
        mapped.key = key;
        if (item.value) {
            format::Value value;
            switch (item.value->kind) {
                case core::KdbxCustomValue::Kind::Plain:
                    value.kind = format::Value::Kind::Unprotected;
                    value.text = item.value->text;
                    break;
                case core::KdbxCustomValue::Kind::Protected:
                    value.kind = format::Value::Kind::Protected;
                    value.text = item.value->text;
                    break;
                case core::KdbxCustomValue::Kind::Bytes:
                    value.kind = format::Value::Kind::Bytes;
                    value.bytes = item.value->bytes;
                    break;
            }
            mapped.value = std::move(value);
        }
        mapped.last_modification_time = to_timestamp(item.last_modification_time);
        out.push_back(std::move(mapped));
    }
    return out;
}

// ---- Entries ----

namespace {

// Fills `entry`, which holds nothing but its id yet: an entry built where it stays is not moved
// (a move is most of what placing an entry costs).
void fill_entry(format::Entry&& in, AttachmentContext& context, bool is_history, core::Time now,
                core::Entry& entry) {
    // Settings the model has no field for are collected here; they are attached to the entry only
    // if at least one is set.
    core::KdbxEntryExtras extras;

    for (format::StringField& field : in.strings) {
        std::string text;
        // A field stored as raw bytes gets lossy text for the model; when it is not a standard
        // field, its exact bytes are kept below.
        if (field.value.kind == format::Value::Kind::Bytes) {
            text = utf8_lossy(bytes_to_text(field.value.bytes));
        } else if (field.value.kind == format::Value::Kind::Protected &&
                   !is_valid_utf8(field.value.text)) {
            // The model holds UTF-8 text; the exact bytes ride along so that an unchanged value
            // is written back as it was.
            text = utf8_lossy(field.value.text);
            extras.byte_fields.insert_or_assign(field.key, text_to_bytes(field.value.text));
        } else {
            text = std::move(field.value.text);
        }
        // A standard key fills the entry's member directly, whatever the value's kind. The exact
        // bytes of a Bytes-kind standard field are not kept, while those of a protected value that
        // is not UTF-8 were already stored in byte_fields above.
        if (std::string* standard = standard_field(entry, field.key)) {
            *standard = std::move(text);
        } else if (field.value.kind == format::Value::Kind::Bytes) {
            // A non-standard Bytes field lives only in byte_fields, not in entry.fields;
            // entry_to_keepass writes it from there as a plain String when its bytes are valid
            // UTF-8.
            extras.byte_fields.insert_or_assign(std::move(field.key), std::move(field.value.bytes));
        } else if (field.value.kind == format::Value::Kind::Protected) {
            entry.fields.insert_or_assign(std::move(field.key),
                                          core::FieldValue::protect(std::move(text)));
        } else {
            entry.fields.insert_or_assign(std::move(field.key),
                                          core::FieldValue::plain(std::move(text)));
        }
    }

    // A missing creation or modification time becomes the time of the open.
    entry.created = in.times.creation ? to_time(*in.times.creation) : now;
    entry.modified = in.times.last_modification ? to_time(*in.times.last_modification) : now;
    // Example for the expiry below: Expires false with ExpiryTime equal to CreationTime gives no
    // expiry; Expires false with another ExpiryTime keeps that time; Expires true keeps it in any
    // case.
    entry.expires = in.times.expires;
    // An entry that never expires carries its creation time as the expiry (as KeePass and this
    // writer put it): that is no expiry time at all.
    if (in.times.expires || in.times.expiry != in.times.creation)
        entry.expiry = to_time(in.times.expiry);
    entry.tags = tags_from_keepass(in.tags);

    // Each version is built in place in the history list and filled as history, which takes its
    // attachments from its own Binary elements; a version's own history is filled the same way,
    // recursively.
    entry.history.reserve(in.history.size());
    for (format::Entry& version : in.history) {
        entry.history.emplace_back(to_id(version.uuid));
        fill_entry(std::move(version), context, true, now, entry.history.back());
    }

    extras.icon_id = in.icon_id;
    extras.custom_icon_uuid = to_id(in.custom_icon_uuid);
    extras.foreground_color = color_from_keepass(in.foreground_color);
    extras.background_color = color_from_keepass(in.background_color);
    extras.override_url = std::move(in.override_url);
    extras.quality_check = in.quality_check;
    // The block every client writes by default (enabled, no sequence, no window) is no setting.
    const bool default_auto_type = in.auto_type && in.auto_type->enabled &&
                                   in.auto_type->default_sequence.value_or("").empty() &&
                                   in.auto_type->associations.empty() &&
                                   in.auto_type->obfuscation.value_or(0) == 0;
    if (in.auto_type && !default_auto_type) {
        core::KdbxAutoType autotype;
        autotype.enabled = in.auto_type->enabled;
        autotype.sequence = std::move(in.auto_type->default_sequence);
        if (autotype.sequence && autotype.sequence->empty())
            autotype.sequence.reset();  // as absent
        autotype.associations.reserve(in.auto_type->associations.size());
        for (format::AutoTypeAssociation& a : in.auto_type->associations)
            autotype.associations.push_back({std::move(a.window), std::move(a.sequence)});
        extras.autotype = std::move(autotype);
    }
    // Last access and location change are clamped like every other time.
    extras.last_access = to_time(in.times.last_access);
    extras.location_changed = to_time(in.times.location_changed);
    extras.usage_count = in.times.usage_count;
    extras.previous_parent_group = to_id(in.previous_parent_group);
    // Custom data is mapped before the attachments because the attachment step reads the item from
    // it.
    extras.custom_data = custom_data_from_keepass(std::move(in.custom_data));

    // Attachments. The entry's standard Binary references win over the item: they are what
    // every KDBX application keeps consistent with the file's binaries.
    std::vector<AttachmentRef> refs;
    bool from_binaries = false;
    // A live entry takes the refs the scan found under its UUID; a version takes those of its own
    // Binary elements that carry a pool ref. A live entry the scan does not list, or any live
    // entry when there is no scan, falls through to the item below.
    if (!is_history && context.scan != nullptr) {
        if (auto it = context.scan->find(in.uuid); it != context.scan->end()) {
            refs = it->second;
            from_binaries = true;
        }
    } else if (is_history) {
        for (const format::BinaryRef& binary : in.binaries) {
            if (binary.ref) refs.push_back({binary.key, *binary.ref});
        }
        from_binaries = !refs.empty();
    }
    // The item's names are preferred when it matches the elements. The item alone is used only
    // when context.trust_items is set, which map_database does only when no entry anywhere has
    // Binary elements.
    if (from_binaries) {
        refs = prefer_item_names(std::move(refs), extras.custom_data);
    } else if (context.trust_items) {
        refs = refs_from_item(extras.custom_data);
    }
    // The item is removed from the model in every case; entry_to_keepass writes a fresh one
    // whenever the entry has attachments.
    extras.custom_data.erase(core::kAttachmentsCustomData);
    // KDBX 2.0 writers kept the bytes inside the entry's Binary elements, with no pool to refer
    // to; the elements are then the whole list, in order.
    const bool inline_binaries =
        std::any_of(in.binaries.begin(), in.binaries.end(),
                    [](const format::BinaryRef& binary) { return binary.inline_data.has_value(); });
    // Bytes from the file's items: copied now, or filled in once the whole tree is mapped.
    std::vector<std::pair<std::size_t, const format::Bytes*>> deferred;
    // With a deferred list, the attachment gets an empty slot, and its index and source are noted
    // so that map_database can later move or copy the bytes in. Without one, the bytes are copied
    // at once.
    const auto attach = [&](std::string name, const format::Bytes& data) {
        if (context.deferred != nullptr) {
            deferred.emplace_back(entry.attachments.size(), &data);
            entry.attachments.push_back({std::move(name), {}});
        } else {
            entry.attachments.push_back({std::move(name), data});
        }
    };
    // Inline elements replace every other source: refs from the scan or the item are dropped, and
    // the elements are taken in order, with inline bytes moved in and pool refs resolved.
    if (inline_binaries) {
        refs.clear();
        for (format::BinaryRef& binary : in.binaries) {
            if (binary.inline_data) {
                entry.attachments.push_back(
                    {std::string(trim_ws(binary.key)), std::move(*binary.inline_data)});
            } else if (binary.ref) {
                if (const format::Bytes* data = context.resolve(*binary.ref))
                    attach(std::string(trim_ws(binary.key)), *data);
            }
        }
    }
    for (const AttachmentRef& ref : refs) {
        // A ref for which resolve returns null adds no attachment.
        if (const format::Bytes* data = context.resolve(ref.ref)) attach(ref.name, *data);
    }
    // The list is complete: its elements stay where they are while the entry is moved.
    for (const auto& [position, source] : deferred)
        context.deferred->push_back({&entry.attachments[position], source});

    // An entry with no extra settings keeps kdbx_extras unset.
    if (!extras.is_empty()) entry.kdbx_extras = std::move(extras);
}

}  // namespace

core::Entry entry_from_keepass(format::Entry&& in, AttachmentContext& context, bool is_history,
                               core::Time now) {
    // The entry is created with the record's id and then filled in place; see fill_entry.
    core::Entry entry = with_id<core::Entry>(in.uuid);
    fill_entry(std::move(in), context, is_history, now, entry);
    return entry;
}

format::Entry entry_to_keepass(const core::Entry& entry, AttachmentPool& pool,
                               const core::KdbxMemoryProtection& protection) {
    format::Entry out;
    out.uuid = entry.id.bytes();
    out.tags = tags_to_keepass(entry.tags);

    out.times.creation = to_timestamp(entry.created);
    out.times.last_modification = to_timestamp(entry.modified);
    out.times.expires = entry.expires;
    // Written for every entry, as KeePass does: other clients' setters (pykeepass's) edit
    // ExpiryTime and AutoType/DefaultSequence in place and fail where they are absent.
    out.times.expiry = to_timestamp(entry.expiry ? entry.expiry : std::optional(entry.created));
    // The default block is written on every entry. fill_entry reads exactly this block back as no
    // setting, and extras.autotype replaces it below.
    out.auto_type = format::AutoType{
        .enabled = true, .obfuscation = 0, .default_sequence = "", .associations = {}};

    out.strings.reserve(core::kEntryTextFieldCount + entry.fields.size());
    // Every standard field is written, empty ones included, in table order. A field is protected
    // only when the table names a setting for it and that setting is on in `protection`.
    for (const core::EntryTextField& field : core::kEntryTextFields) {
        const std::string& text = entry.*field.member;
        const bool protect = field.protect != nullptr && protection.*field.protect;
        out.strings.push_back(
            {std::string(field.kdbx_key), protect ? protected_value(text) : unprotected(text)});
    }
    // Custom fields follow; one with a standard field's key replaces that String through
    // put_string.
    for (const auto& [name, value] : entry.fields) {
        put_string(out.strings, name,
                   value.is_protected() ? protected_value(value.text) : unprotected(value.text));
    }

    // Without extras, the defaults set above stand.
    if (entry.kdbx_extras) {
        const core::KdbxEntryExtras& extras = *entry.kdbx_extras;
        out.icon_id = extras.icon_id;
        out.custom_icon_uuid = to_uuid(extras.custom_icon_uuid);
        out.foreground_color = color_to_keepass(extras.foreground_color);
        out.background_color = color_to_keepass(extras.background_color);
        out.override_url = extras.override_url;
        out.quality_check = extras.quality_check;
        if (extras.autotype) {
            format::AutoType autotype;
            autotype.enabled = extras.autotype->enabled;
            autotype.obfuscation = 0;
            autotype.default_sequence = extras.autotype->sequence.value_or("");
            for (const core::KdbxAutoTypeAssociation& a : extras.autotype->associations)
                autotype.associations.push_back({a.window, a.sequence});
            out.auto_type = std::move(autotype);
        }
        out.custom_data = custom_data_to_keepass(extras.custom_data);
        out.times.last_access = to_timestamp(extras.last_access);
        out.times.location_changed = to_timestamp(extras.location_changed);
        out.times.usage_count = extras.usage_count;
        out.previous_parent_group = to_uuid(extras.previous_parent_group);
        // Exact bytes kept from the file: valid UTF-8 is written as a plain String, replacing any
        // String of that name written above.
        for (const auto& [name, bytes] : extras.byte_fields) {
            const std::string_view raw = bytes_to_text(bytes);
            if (is_valid_utf8(raw)) {
                put_string(out.strings, name, unprotected(std::string(raw)));
                continue;
            }
            // Exact bytes of a protected value that is not UTF-8: written back protected while
            // the entry still holds the repaired text read from them (an edit replaces them).
            const std::string* text = written_text(entry, name);
            // No text under that name is left in the entry, so nothing is written for these bytes.
            if (text == nullptr) continue;
            std::string repaired = utf8_lossy(raw);
            const bool unchanged = *text == repaired;
            // The repaired copy is derived from a secret, so it is scrubbed before it is freed.
            scrub(repaired);
            if (unchanged) put_string(out.strings, name, protected_value(std::string(raw)));
        }
    }

    // Each attachment goes into the pool and takes its position as its ref. The pool receives them
    // in the entry's attachment order, which add_attachments repeats when records are streamed.
    if (!entry.attachments.empty()) {
        std::vector<AttachmentRef> refs;
        std::vector<std::string> names;
        refs.reserve(entry.attachments.size());
        names.reserve(entry.attachments.size());
        for (const core::Attachment& attachment : entry.attachments) {
            refs.push_back({attachment.name, pool.add(attachment.data)});
            names.push_back(attachment.name);
        }
        // The standard Binary elements keep the attachments visible to other applications,
        // which key an entry's attachments by name: repeated names get a number.
        const std::vector<std::string> keys = unique_binary_keys(names);
        for (std::size_t i = 0; i < refs.size(); ++i)
            out.binaries.push_back(
                {keys[i], static_cast<std::uint32_t>(refs[i].ref), std::nullopt});
        format::CustomDataItem item;
        item.key = core::kAttachmentsCustomData;
        item.value = unprotected(write_attachment_refs(refs));
        // An item carried over from the model's custom data is dropped first, so the file holds
        // only the item just built.
        std::erase_if(out.custom_data, [](const format::CustomDataItem& existing) {
            return existing.key == core::kAttachmentsCustomData;
        });
        out.custom_data.push_back(std::move(item));
    }

    out.history.reserve(entry.history.size());
    for (const core::Entry& version : entry.history) {
        // A version is mapped like the entry, which adds its attachments to the pool; its own
        // history is then dropped, so versions are one level deep.
        format::Entry mapped = entry_to_keepass(version, pool, protection);
        mapped.history.clear();
        out.history.push_back(std::move(mapped));
    }
    return out;
}

// ---- Groups ----

namespace {

// Groups are numbered as the reader met them: a group, then its subgroups, depth first.
core::Group map_group(format::Group&& in, AttachmentContext& context, core::Time now,
                      std::vector<std::vector<core::Entry>>* mapped, std::size_t& number) {
    // The number is taken before the subgroups are visited, so numbering is pre-order: the root is
    // 0, its first subgroup 1, that subgroup's first child 2, and the root's second subgroup comes
    // after all of those.
    const std::size_t own = number++;
    core::Group group = with_id<core::Group>(in.uuid);
    group.name = std::move(in.name);
    group.notes = std::move(in.notes);
    group.created = in.times.creation ? to_time(*in.times.creation) : now;
    group.modified = in.times.last_modification ? to_time(*in.times.last_modification) : now;

    group.groups.reserve(in.groups.size());
    for (format::Group& child : in.groups)
        group.groups.push_back(map_group(std::move(child), context, now, mapped, number));
    // Entries that OpenedEntries already mapped for this group number come first, moved out of its
    // list; the records still in `in` follow.
    if (mapped != nullptr && own < mapped->size()) group.entries = std::move((*mapped)[own]);
    group.entries.reserve(group.entries.size() + in.entries.size());
    for (format::Entry& child : in.entries) {
        group.entries.emplace_back(to_id(child.uuid));
        fill_entry(std::move(child), context, false, now, group.entries.back());
    }
    // The records are done with: what they still hold is wiped, and their memory is released for
    // the groups that follow rather than at the end of the open.
    for (format::Entry& child : in.entries) format::wipe_values(child);
    in.entries = {};

    core::KdbxGroupExtras extras;
    // The folder icon counts as the default and is not kept; group_records writes kGroupIcon when
    // the icon is unset.
    extras.icon_id = in.icon_id == kGroupIcon ? std::nullopt : in.icon_id;
    extras.custom_icon_uuid = to_id(in.custom_icon_uuid);
    extras.is_expanded = in.is_expanded;
    extras.default_autotype_sequence = std::move(in.default_auto_type_sequence);
    extras.enable_autotype = inherit_as_unset(std::move(in.enable_auto_type));
    extras.enable_searching = inherit_as_unset(std::move(in.enable_searching));
    extras.last_top_visible_entry = to_id(in.last_top_visible_entry);
    extras.custom_data = custom_data_from_keepass(std::move(in.custom_data));
    extras.usage_count = in.times.usage_count;
    extras.expires = in.times.expires;
    extras.expiry = to_time(in.times.expiry);
    extras.last_access = to_time(in.times.last_access);
    extras.location_changed = to_time(in.times.location_changed);
    // An empty Tags element counts as none.
    if (in.tags && !in.tags->empty()) extras.tags = std::move(in.tags);
    extras.previous_parent_group = to_id(in.previous_parent_group);
    if (!extras.is_empty()) group.kdbx_extras = std::move(extras);
    return group;
}

}  // namespace

// No entries were mapped early, so every entry comes from the records.
core::Group group_from_keepass(format::Group&& in, AttachmentContext& context, core::Time now) {
    std::size_t number = 0;
    return map_group(std::move(in), context, now, nullptr, number);
}

namespace {

using Positions = std::unordered_map<const core::Entry*, std::vector<std::uint32_t>>;

// The standard fields are protected as the vault's settings say, as every KeePass client writes
// them.
core::KdbxMemoryProtection protection_of(const core::Vault& vault) {
    // Uses the vault's own settings when set, else kDefaultMemoryProtection.
    return vault.meta.kdbx_extras && vault.meta.kdbx_extras->memory_protection
               ? *vault.meta.kdbx_extras->memory_protection
               : kDefaultMemoryProtection;
}

// The pool positions entry_to_keepass takes for the entry's attachments, in its order: its own,
// then those of each history version.
void add_attachments(const core::Entry& entry, AttachmentPool& pool) {
    // Must add the bytes in the same order as entry_to_keepass: the entry's attachments, then each
    // version's, recursively. Otherwise the recorded positions would not match.
    for (const core::Attachment& attachment : entry.attachments) pool.add(attachment.data);
    for (const core::Entry& version : entry.history) add_attachments(version, pool);
}

// With `deferred`, the entries are left out and only their attachments go into the pool, each
// entry's positions kept for the records built later.
format::Group group_records(const core::Group& group, AttachmentPool& pool,
                            const core::KdbxMemoryProtection& protection, Positions* deferred);

}  // namespace

format::Group group_to_keepass(const core::Group& group, AttachmentPool& pool,
                               const core::KdbxMemoryProtection& protection) {
    return group_records(group, pool, protection, nullptr);
}

namespace {

// Builds the group's record with the defaults KeePass writes, then overrides them with any extras.
format::Group group_records(const core::Group& group, AttachmentPool& pool,
                            const core::KdbxMemoryProtection& protection, Positions* deferred) {
    format::Group out;
    out.uuid = group.id.bytes();
    out.name = group.name;
    out.notes = group.notes;
    out.times.creation = to_timestamp(group.created);
    out.times.last_modification = to_timestamp(group.modified);
    // KeePass writes "null" for "inherit from the parent"; readers refuse an empty value.
    out.icon_id = kGroupIcon;
    out.enable_auto_type = "null";
    out.enable_searching = "null";
    if (group.kdbx_extras) {
        const core::KdbxGroupExtras& extras = *group.kdbx_extras;
        // Only a set icon replaces kGroupIcon; an unset inherit setting stays "null".
        if (extras.icon_id) out.icon_id = extras.icon_id;
        out.custom_icon_uuid = to_uuid(extras.custom_icon_uuid);
        out.is_expanded = extras.is_expanded;
        out.default_auto_type_sequence = extras.default_autotype_sequence;
        if (extras.enable_autotype) out.enable_auto_type = *extras.enable_autotype;
        if (extras.enable_searching) out.enable_searching = *extras.enable_searching;
        out.last_top_visible_entry = to_uuid(extras.last_top_visible_entry);
        out.custom_data = custom_data_to_keepass(extras.custom_data);
        out.times.usage_count = extras.usage_count;
        out.times.expires = extras.expires;
        out.times.expiry = to_timestamp(extras.expiry);
        out.times.last_access = to_timestamp(extras.last_access);
        out.times.location_changed = to_timestamp(extras.location_changed);
        out.tags = extras.tags;
        out.previous_parent_group = to_uuid(extras.previous_parent_group);
    }
    // Subgroups first: the pool follows the order in which the tree is written.
    out.groups.reserve(group.groups.size());
    for (const core::Group& child : group.groups)
        out.groups.push_back(group_records(child, pool, protection, deferred));
    if (deferred != nullptr) {
        // Each entry's positions go to its own slot in `deferred`, keyed by its address, so the
        // entry must stay where it is until its record is built.
        for (const core::Entry& child : group.entries) {
            pool.record(&(*deferred)[&child]);
            add_attachments(child, pool);
            pool.record(nullptr);
        }
        // Entries are left out of the records; StreamedRecords builds them later.
        return out;
    }
    out.entries.reserve(group.entries.size());
    for (const core::Entry& child : group.entries)
        out.entries.push_back(entry_to_keepass(child, pool, protection));
    return out;
}

}  // namespace

// ---- Meta ----

std::optional<core::KdbxMetaExtras> meta_extras_from_keepass(const format::Meta& meta) {
    core::KdbxMetaExtras extras;
    extras.generator = meta.generator;
    extras.default_username = meta.default_username;
    extras.color = color_from_keepass(meta.color);
    extras.maintenance_history_days =
        unless_default(meta.maintenance_history_days, kMaintenanceHistoryDays);
    extras.master_key_change_rec =
        unless_default(meta.master_key_change_rec, kMasterKeyChangeNever);
    extras.master_key_change_force =
        unless_default(meta.master_key_change_force, kMasterKeyChangeNever);
    // -1 ("no limit") survives as the same 64-bit pattern.
    // A file without the limits (KDBX 2.0 writers) has KeePass's own: 10 versions, 6 MiB.
    if (!meta.history_max_items)
        extras.history_max_items = kKeePassHistoryMaxItems;
    else if (*meta.history_max_items != kHistoryMaxItems)
        extras.history_max_items = static_cast<std::uint64_t>(*meta.history_max_items);
    // Example: no HistoryMaxItems gives 10, kept as set, and 20 gives unset, which
    // database_records writes back as 20. No HistoryMaxSize gives 6 MiB (6291456 bytes), and -1
    // gives unset, which is written back as -1. Any other value is kept.
    if (!meta.history_max_size)
        extras.history_max_size = kKeePassHistoryMaxSize;
    else if (*meta.history_max_size != kHistoryMaxSizeUnlimited)
        extras.history_max_size = static_cast<std::uint64_t>(*meta.history_max_size);
    extras.database_name_changed = to_time(meta.database_name_changed);
    extras.database_description_changed = to_time(meta.database_description_changed);
    extras.default_username_changed = to_time(meta.default_username_changed);
    extras.master_key_changed = to_time(meta.master_key_changed);
    extras.settings_changed = to_time(meta.settings_changed);
    // An enabled recycle bin is the default and is not kept; false is kept.
    extras.recycle_bin_enabled = unless_default(meta.recycle_bin_enabled, true);
    extras.recycle_bin_uuid = to_id(meta.recycle_bin_uuid);
    if (extras.recycle_bin_uuid && extras.recycle_bin_uuid->is_nil())
        extras.recycle_bin_uuid.reset();  // the all-zero id: no bin
    extras.recycle_bin_changed = to_time(meta.recycle_bin_changed);
    extras.entry_templates_group = to_id(meta.entry_templates_group);
    extras.entry_templates_group_changed = to_time(meta.entry_templates_group_changed);
    extras.last_selected_group = to_id(meta.last_selected_group);
    extras.last_top_visible_group = to_id(meta.last_top_visible_group);
    // The protection settings are copied field by field; when they are absent, protection_of uses
    // kDefaultMemoryProtection.
    if (meta.memory_protection) {
        const format::MemoryProtection& mp = *meta.memory_protection;
        extras.memory_protection = core::KdbxMemoryProtection{
            .protect_title = mp.protect_title,
            .protect_username = mp.protect_username,
            .protect_password = mp.protect_password,
            .protect_url = mp.protect_url,
            .protect_notes = mp.protect_notes,
        };
    }
    extras.custom_icons.reserve(meta.custom_icons.size());
    for (const format::CustomIcon& icon : meta.custom_icons)
        extras.custom_icons.push_back(
            {to_id(icon.uuid), icon.data, icon.name, to_time(icon.last_modification_time)});
    // This overload copies the items and wipes the copy, because `meta` is const here.
    extras.custom_data = custom_data_from_keepass(meta.custom_data);
    // A Meta holding nothing beyond the defaults yields no extras at all.
    if (extras.is_empty()) return std::nullopt;
    return extras;
}

// Copies every kept setting into `meta`; values left unset here are filled with defaults by
// database_records.
void meta_extras_to_keepass(const core::KdbxMetaExtras& extras, format::Meta& meta) {
    meta.generator = extras.generator;
    meta.default_username = extras.default_username;
    meta.color = color_to_keepass(extras.color);
    meta.maintenance_history_days = extras.maintenance_history_days;
    meta.master_key_change_rec = extras.master_key_change_rec;
    meta.master_key_change_force = extras.master_key_change_force;
    if (extras.history_max_items)
        meta.history_max_items = static_cast<std::int64_t>(*extras.history_max_items);
    if (extras.history_max_size)
        meta.history_max_size = static_cast<std::int64_t>(*extras.history_max_size);
    meta.database_name_changed = to_timestamp(extras.database_name_changed);
    meta.database_description_changed = to_timestamp(extras.database_description_changed);
    meta.default_username_changed = to_timestamp(extras.default_username_changed);
    meta.master_key_changed = to_timestamp(extras.master_key_changed);
    meta.settings_changed = to_timestamp(extras.settings_changed);
    meta.recycle_bin_enabled = extras.recycle_bin_enabled;
    meta.recycle_bin_uuid = to_uuid(extras.recycle_bin_uuid);
    meta.recycle_bin_changed = to_timestamp(extras.recycle_bin_changed);
    meta.entry_templates_group = to_uuid(extras.entry_templates_group);
    meta.entry_templates_group_changed = to_timestamp(extras.entry_templates_group_changed);
    meta.last_selected_group = to_uuid(extras.last_selected_group);
    meta.last_top_visible_group = to_uuid(extras.last_top_visible_group);
    if (extras.memory_protection) {
        const core::KdbxMemoryProtection& mp = *extras.memory_protection;
        meta.memory_protection = format::MemoryProtection{
            .protect_title = mp.protect_title,
            .protect_username = mp.protect_username,
            .protect_password = mp.protect_password,
            .protect_url = mp.protect_url,
            .protect_notes = mp.protect_notes,
        };
    }
    // The icon list is rebuilt from the model rather than merged with what `meta` held.
    meta.custom_icons.clear();
    for (const core::KdbxCustomIcon& icon : extras.custom_icons) {
        format::CustomIcon mapped;
        mapped.uuid = icon.uuid.bytes();
        mapped.data = icon.data;
        mapped.name = icon.name;
        mapped.last_modification_time = to_timestamp(icon.last_modification_time);
        meta.custom_icons.push_back(std::move(mapped));
    }
    // KDBX 4 readers let Meta binaries override the inner-header binaries of the same index:
    // none is written (database_from_vault keeps their bytes in the pool).
    meta.binaries.clear();
    meta.custom_data = custom_data_to_keepass(extras.custom_data);
}

// The copies are wiped: what mapping leaves in them (moved-from short texts, the raw bytes of a
// repaired value) would otherwise be freed in clear.
core::CustomData custom_data_from_keepass(const std::vector<format::CustomDataItem>& items) {
    // Copies the input, maps the copy and wipes it; the input is left untouched.
    std::vector<format::CustomDataItem> copy(items);
    core::CustomData out = custom_data_from_keepass(std::move(copy));
    wipe_custom_data(copy);
    return out;
}

core::Entry entry_from_keepass(const format::Entry& in, AttachmentContext& context, bool is_history,
                               core::Time now) {
    format::Entry copy(in);
    core::Entry out = entry_from_keepass(std::move(copy), context, is_history, now);
    wipe_entry(copy);
    return out;
}

core::Group group_from_keepass(const format::Group& in, AttachmentContext& context,
                               core::Time now) {
    format::Group copy(in);
    core::Group out = group_from_keepass(std::move(copy), context, now);
    wipe_group(copy);
    return out;
}

// ---- Whole database ----

namespace {

// A writer that keeps attachments in items only writes no Binary element anywhere, history
// versions included. Binary elements on any version mean the writer keeps them up to date, so an
// item on an entry without them is left over: another client removed its last attachment (and
// filed the earlier version, elements and all, in the history).
bool entry_has_binaries(const format::Entry& entry) {
    // True if the entry, or any version in its history at any depth, has a Binary element, whether
    // inline or by ref.
    if (!entry.binaries.empty()) return true;
    return std::any_of(entry.history.begin(), entry.history.end(), entry_has_binaries);
}

}  // namespace

// An iterative depth-first walk over the groups that stops at the first entry with Binary
// elements.
bool writes_binary_elements(const format::Group& root) {
    std::vector<const format::Group*> stack = {&root};
    while (!stack.empty()) {
        const format::Group* group = stack.back();
        stack.pop_back();
        if (std::any_of(group->entries.begin(), group->entries.end(), entry_has_binaries))
            return true;
        for (const format::Group& child : group->groups) stack.push_back(&child);
    }
    return false;
}

namespace {

bool has_attachments_item(const std::vector<format::CustomDataItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const format::CustomDataItem& item) {
        return item.key == core::kAttachmentsCustomData;
    });
}

// True if the entry, or any version in its history, holds the attachments item.
bool entry_has_item(const format::Entry& entry) {
    if (has_attachments_item(entry.custom_data)) return true;
    return std::any_of(entry.history.begin(), entry.history.end(), entry_has_item);
}

// Scrubs the text in place when it is present.
void wipe_model(std::optional<std::string>& text) noexcept {
    if (text) scrub(*text);
}

void wipe_model(core::CustomData& data) noexcept {
    for (auto& [key, item] : data) {
        if (!item.value) continue;
        scrub(item.value->text);
        scrub(item.value->bytes);
    }
}

// The model's texts and bytes of an entry an open built but does not hand out.
void wipe_model(core::Entry& entry) noexcept {
// The X-macro expands to one scrub per standard text member, so a new standard field is wiped
// without editing this function.
#define TESSARN_WIPE_TEXT_MEMBER(member, ...) scrub(entry.member);
    TESSARN_ENTRY_TEXT_FIELDS(TESSARN_WIPE_TEXT_MEMBER)
#undef TESSARN_WIPE_TEXT_MEMBER
    for (auto& [key, value] : entry.fields) scrub(value.text);
    for (core::Attachment& attachment : entry.attachments) {
        scrub(attachment.name);
        scrub(attachment.data);
    }
    for (std::string& tag : entry.tags) scrub(tag);
    if (core::KdbxEntryExtras* extras = entry.kdbx_extras ? &*entry.kdbx_extras : nullptr) {
        wipe_model(extras->override_url);
        wipe_model(extras->custom_data);
        for (auto& [key, bytes] : extras->byte_fields) scrub(bytes);
        if (extras->autotype) {
            wipe_model(extras->autotype->sequence);
            for (core::KdbxAutoTypeAssociation& a : extras->autotype->associations) {
                wipe_model(a.window);
                wipe_model(a.sequence);
            }
        }
    }
    // History versions are wiped the same way, recursively.
    for (core::Entry& version : entry.history) wipe_model(version);
}

// A growing list moves its entries out and frees the old block with their short texts still in
// it: grown by hand, the old block wiped once its entries are destroyed.
void grow(std::vector<core::Entry>& list) {
    // Example: capacity 0 grows to 8, and 8 grows to 16. After clear, the moved-from entries are
    // destroyed but the block still belongs to `list`, so it is scrubbed before the swap hands it
    // to `grown`, which frees it.
    std::vector<core::Entry> grown;
    grown.reserve(std::max<std::size_t>(8, list.capacity() * 2));
    for (core::Entry& entry : list) grown.push_back(std::move(entry));
    list.clear();
    if (list.capacity() > 0)
        Botan::secure_scrub_memory(static_cast<void*>(list.data()),
                                   list.capacity() * sizeof(core::Entry));
    list.swap(grown);
}

}  // namespace

// The sink captures `this`, so each entry it receives goes to take on this object, with the group
// number it is given.
OpenedEntries::OpenedEntries(core::Time now) : m_now(now) {
    m_sink = [this](std::size_t group, format::Entry&& entry) { take(group, std::move(entry)); };
}

// Entries left here were never handed to a vault, and held records were never mapped, so both are
// wiped before they are freed.
OpenedEntries::~OpenedEntries() {
    for (std::vector<core::Entry>& list : m_groups)
        for (core::Entry& entry : list) wipe_model(entry);
    for (Held& held : m_held) format::wipe_values(held.record);
}

void OpenedEntries::take(std::size_t group, format::Entry&& entry) {
    // Group numbers may arrive in any order; a higher number grows the outer list, leaving empty
    // lists for the groups in between.
    if (group >= m_groups.size()) m_groups.resize(group + 1);
    std::vector<core::Entry>& list = m_groups[group];
    // Growing through grow rather than letting emplace_back reallocate keeps the old block's short
    // texts from being freed unwiped.
    if (list.size() == list.capacity()) grow(list);
    // The entry is placed with its id only. Its position (group, index) stays valid when later
    // entries grow the list, where a pointer would not.
    list.emplace_back(to_id(entry.uuid));
    const bool elements = entry_has_binaries(entry);
    // Records whether any streamed entry has Binary elements, because these entries are no longer
    // in db.root when map_database looks for them.
    m_binary_elements = m_binary_elements || elements;
    // An entry that refers to the file's attachments, by Binary elements or by the item, waits in
    // m_held until the binaries and the scan are known.
    if (elements || entry_has_item(entry)) {
        m_held.push_back({group, list.size() - 1, std::move(entry)});
        return;
    }
    // Nothing of it refers to the file's binaries.
    AttachmentContext none;
    // A default AttachmentContext is enough here: the entry has no elements and no item, so it can
    // be finished now.
    fill_entry(std::move(entry), none, false, m_now, list.back());
}

// Reaches into OpenedEntries for map_database: finish completes the held entries, and groups hands
// the per-group lists to map_group.
struct OpenedEntriesAccess {
    // The held entries, now that the whole document is known; then the attachments of entries
    // mapped early whose UUID another entry's Binary references name (a UUID given twice), as a
    // mapping of the whole tree gives them.
    static void finish(OpenedEntries& entries, AttachmentContext& context,
                       std::vector<AttachmentContext::Deferred>& deferred) {
        // Runs only with scan results. Entries still held are skipped, because fill_entry gives
        // them their refs below.
        if (context.scan != nullptr && !context.scan->empty()) {
            std::set<std::pair<std::size_t, std::size_t>> held;
            for (const OpenedEntries::Held& h : entries.m_held) held.insert({h.group, h.index});
            for (std::size_t g = 0; g < entries.m_groups.size(); ++g) {
                for (std::size_t i = 0; i < entries.m_groups[g].size(); ++i) {
                    core::Entry& entry = entries.m_groups[g][i];
                    const auto it = context.scan->find(entry.id.bytes());
                    if (it == context.scan->end() || held.count({g, i}) > 0) continue;
                    std::vector<const format::Bytes*> sources;
                    for (const AttachmentRef& ref : it->second) {
                        if (const format::Bytes* data = context.resolve(ref.ref)) {
                            // An entry mapped early had no Binary elements and no item, so its
                            // attachment list started empty and the k-th source belongs to
                            // attachments[k]. The pointers are taken only after all pushes.
                            entry.attachments.push_back({ref.name, {}});
                            sources.push_back(data);
                        }
                    }
                    for (std::size_t k = 0; k < sources.size(); ++k)
                        deferred.push_back({&entry.attachments[k], sources[k]});
                }
            }
        }
        // Each held entry is filled with the full context into the slot reserved in take, and then
        // its record is wiped.
        for (OpenedEntries::Held& h : entries.m_held) {
            fill_entry(std::move(h.record), context, false, entries.m_now,
                       entries.m_groups[h.group][h.index]);
            format::wipe_values(h.record);
        }
        entries.m_held.clear();
    }
    static std::vector<std::vector<core::Entry>>& groups(OpenedEntries& entries) {
        return entries.m_groups;
    }
    static bool binary_elements(const OpenedEntries& entries) { return entries.m_binary_elements; }
};

namespace {

Result<core::Vault> map_database(format::Database&& db, const ScanResults* scan, core::Time now,
                                 OpenedEntries* entries = nullptr) {
    AttachmentContext context(db.binaries, db.meta.binaries, scan);
    // Items are trusted only if no Binary element exists anywhere, neither in the tree's records
    // nor in entries streamed before it.
    context.trust_items = !writes_binary_elements(db.root) &&
                          !(entries && OpenedEntriesAccess::binary_elements(*entries));
    std::vector<AttachmentContext::Deferred> deferred;
    context.deferred = &deferred;
    // Must run before map_group, which moves the group lists out of `entries`; the held entries'
    // attachments join `deferred` as well.
    if (entries != nullptr) OpenedEntriesAccess::finish(*entries, context, deferred);

    core::Vault vault;
    std::size_t number = 0;
    vault.root = map_group(std::move(db.root), context, now,
                           entries ? &OpenedEntriesAccess::groups(*entries) : nullptr, number);

    // A UUID deleted twice keeps the last deletion time listed.
    for (const format::DeletedObject& deleted : db.deleted_objects)
        vault.deleted.insert_or_assign(to_id(deleted.uuid), to_time(deleted.deletion_time));

    std::optional<core::KdbxMetaExtras> extras = meta_extras_from_keepass(db.meta);
    // Pool binaries that no entry used are kept as orphans with their flags, so a save writes them
    // again.
    for (std::size_t i = 0; i < db.binaries.size(); ++i) {
        if (context.used[i]) continue;
        if (!extras) extras.emplace();
        extras->orphan_attachments.push_back(
            {db.binaries[i].flags, std::move(db.binaries[i].data)});
    }
    // Meta binaries (KDBX 3 and older) that no entry used are kept the same way, once per
    // content: a KDBX 4 file written with them beside its inner header holds the same bytes twice.
    for (std::size_t i = 0; i < db.meta.binaries.size(); ++i) {
        if (context.meta_used[i]) continue;
        const format::Bytes& data = db.meta.binaries[i].data;
        bool kept = false;
        // A Meta binary is not kept again when its bytes equal those of a used pool binary or of
        // an orphan already kept.
        for (std::size_t j = 0; j < db.binaries.size() && !kept; ++j)
            kept = context.used[j] && db.binaries[j].data == data;
        if (extras) {
            for (const core::KdbxOrphanAttachment& orphan : extras->orphan_attachments)
                kept = kept || orphan.data == data;
        }
        if (kept) continue;
        if (!extras) extras.emplace();
        extras->orphan_attachments.push_back({1, std::move(db.meta.binaries[i].data)});
    }
    // The entries' attachments, now that the items' bytes are compared no more: the last entry
    // using an item takes its bytes (the records are this open's own), the others get copies.
    std::unordered_map<const format::Bytes*, std::size_t> last_use;
    // Example: deferred slots 0, 2 and 5 share one source, and last_use gives 5. Slots 0 and 2
    // copy the bytes and slot 5 moves them, after which the source is empty and is no longer read.
    for (std::size_t i = 0; i < deferred.size(); ++i) last_use[deferred[i].source] = i;
    for (std::size_t i = 0; i < deferred.size(); ++i) {
        const AttachmentContext::Deferred& d = deferred[i];
        if (last_use[d.source] == i)
            d.attachment->data = std::move(const_cast<format::Bytes&>(*d.source));
        else
            d.attachment->data = *d.source;
    }

    // A missing name or description gives empty text; the vault's own created and modified times
    // are set to the time of the open.
    vault.meta.name = db.meta.database_name.value_or(std::string());
    vault.meta.description = db.meta.database_description.value_or(std::string());
    vault.meta.created = now;
    vault.meta.modified = now;
    vault.meta.kdbx_extras = std::move(extras);
    // The file's cipher is recorded in the config, so that database_records writes it again.
    vault.kdbx_config = config_from_kdf(db.config.kdf);
    switch (db.config.cipher) {
        case format::Cipher::Aes256: vault.kdbx_config->cipher = core::CipherVariant::Aes256; break;
        case format::Cipher::ChaCha20:
            vault.kdbx_config->cipher = core::CipherVariant::ChaCha20;
            break;
        case format::Cipher::Twofish:
            vault.kdbx_config->cipher = core::CipherVariant::Twofish;
            break;
    }
    return vault;
}

bool has_binaries(const format::Database& db) {
    // True when the file has either list of binaries; callers skip the scan when it has neither.
    return !db.binaries.empty() || !db.meta.binaries.empty();
}

}  // namespace

Result<core::Vault> vault_from_database(format::Database&& db, const ScanResults& scan,
                                        core::Time now) {
    // Without binaries, the scan results are not passed on.
    const bool use_scan = has_binaries(db);
    return map_database(std::move(db), use_scan ? &scan : nullptr, now);
}

Result<core::Vault> vault_from_database(format::Database&& db, const ScanResults& scan,
                                        OpenedEntries& entries, core::Time now) {
    const bool use_scan = has_binaries(db);
    return map_database(std::move(db), use_scan ? &scan : nullptr, now, &entries);
}

Result<core::Vault> vault_from_database(format::Database&& db, std::string_view xml,
                                        core::Time now) {
    // The XML is scanned only when the file has binaries and the text is given; a failed scan
    // fails the open.
    std::optional<ScanResults> scan;
    if (has_binaries(db) && !xml.empty()) {
        Result<ScanResults> scanned = scan_entry_binary_refs(xml);
        if (!scanned) return tl::make_unexpected(std::move(scanned.error()));
        scan = std::move(*scanned);
    }
    return map_database(std::move(db), scan ? &*scan : nullptr, now);
}

Result<core::Vault> vault_from_database(const format::Database& db, std::string_view xml,
                                        core::Time now) {
    // Works on a copy, leaving `db` unchanged.
    return vault_from_database(format::Database(db), xml, now);
}

namespace {

bool custom_data_has_times(const core::CustomData& data) {
    return std::any_of(data.begin(), data.end(),
                       [](const auto& item) { return item.second.last_modification_time; });
}

// PreviousParentGroup, or custom data with times, on the entry or on any version needs KDBX 4.1.
bool entry_needs_41(const core::Entry& e) {
    if (e.kdbx_extras &&
        (e.kdbx_extras->previous_parent_group || custom_data_has_times(e.kdbx_extras->custom_data)))
        return true;
    return std::any_of(e.history.begin(), e.history.end(), entry_needs_41);
}

// Group tags, PreviousParentGroup, or custom data with times on this group, on any of its entries
// or on any subgroup needs 4.1.
bool group_needs_41(const core::Group& g) {
    if (g.kdbx_extras &&
        ((g.kdbx_extras->tags && !g.kdbx_extras->tags->empty()) ||
         g.kdbx_extras->previous_parent_group || custom_data_has_times(g.kdbx_extras->custom_data)))
        return true;
    return std::any_of(g.entries.begin(), g.entries.end(), entry_needs_41) ||
           std::any_of(g.groups.begin(), g.groups.end(), group_needs_41);
}

}  // namespace

// Meta custom data with times, or a custom icon with a name or a time, also needs 4.1; otherwise
// the tree decides.
bool needs_kdbx_41(const core::Vault& vault) {
    if (const auto& meta = vault.meta.kdbx_extras) {
        if (custom_data_has_times(meta->custom_data)) return true;
        if (std::any_of(meta->custom_icons.begin(), meta->custom_icons.end(),
                        [](const core::KdbxCustomIcon& icon) {
                            return icon.name || icon.last_modification_time;
                        }))
            return true;
    }
    return group_needs_41(vault.root);
}

namespace {

// With `deferred`, the records hold only the groups, while the pool receives every entry's
// attachments with positions recorded per entry.
format::Database database_records(const core::Vault& vault, AttachmentPool& pool,
                                  Positions* deferred) {
    format::Database db;
    db.config.major_version = 4;
    // 4.1 only for what 4.0 cannot carry, as KeePassXC does: older readers keep working.
    db.config.minor_version = needs_kdbx_41(vault) ? 1 : 0;
    // The cipher the file was written with: a client that chose another one keeps it.
    db.config.cipher = format::Cipher::Aes256;
    if (vault.kdbx_config) {
        switch (vault.kdbx_config->cipher) {
            case core::CipherVariant::Aes256: break;
            case core::CipherVariant::ChaCha20: db.config.cipher = format::Cipher::ChaCha20; break;
            case core::CipherVariant::Twofish: db.config.cipher = format::Cipher::Twofish; break;
        }
    }
    // Compression, inner stream and key derivation are set by this writer; choose_kdf decides the
    // key derivation from the kept config.
    db.config.compression = format::Compression::GZip;
    db.config.inner_stream = format::InnerStream::ChaCha20;
    db.config.kdf = choose_kdf(vault.kdbx_config);
    db.config.public_custom_data.clear();

    db.meta.database_name = vault.meta.name;
    db.meta.database_description = vault.meta.description;

    // The entries' attachments are added to the pool before the orphans below.
    db.root = group_records(vault.root, pool, protection_of(vault), deferred);

    if (vault.meta.kdbx_extras) {
        meta_extras_to_keepass(*vault.meta.kdbx_extras, db.meta);
        for (const core::KdbxOrphanAttachment& orphan : vault.meta.kdbx_extras->orphan_attachments)
            pool.add_orphan(orphan.flags, orphan.data);
        for (const core::KdbxMetaBinary& binary : vault.meta.kdbx_extras->binaries)
            pool.add_orphan(1, binary.data);
    }
    db.binaries = pool.take();
    // Sets a Meta value only when meta_extras_to_keepass left it unset, so kept settings win over
    // these defaults.
    auto fill = [](auto& item, auto value) {
        if (!item) item = value;
    };
    fill(db.meta.maintenance_history_days, kMaintenanceHistoryDays);
    fill(db.meta.master_key_change_rec, kMasterKeyChangeNever);
    fill(db.meta.master_key_change_force, kMasterKeyChangeNever);
    fill(db.meta.history_max_items, kHistoryMaxItems);
    fill(db.meta.history_max_size, kHistoryMaxSizeUnlimited);
    fill(db.meta.recycle_bin_enabled, true);
    // An unset recycle bin is written as a default-constructed UUID.
    fill(db.meta.recycle_bin_uuid, format::Uuid{});

    db.deleted_objects.reserve(vault.deleted.size());
    for (const auto& [id, when] : vault.deleted)
        db.deleted_objects.push_back({id.bytes(), to_timestamp(when)});
    return db;
}

}  // namespace

// Builds every record in one pass, with a fresh pool.
format::Database database_from_vault(const core::Vault& vault) {
    AttachmentPool pool;
    return database_records(vault, pool, nullptr);
}

// database_records fills m_pool and m_positions here and leaves the entries out of m_db.
StreamedRecords::StreamedRecords(const core::Vault& vault)
    : m_protection(protection_of(vault)), m_db(database_records(vault, m_pool, &m_positions)) {
    // Numbered as the writer meets them: a group, then its subgroups, depth first.
    std::vector<const core::Group*> stack{&vault.root};
    while (!stack.empty()) {
        const core::Group* group = stack.back();
        stack.pop_back();
        m_groups.push_back(group);
        for (auto it = group->groups.rbegin(); it != group->groups.rend(); ++it)
            stack.push_back(&*it);
    }
    // Called with a group number, it builds each of that group's entry records on demand, using
    // the positions recorded for the entry in the constructor, hands the record to `write` and
    // wipes it. An unknown number writes nothing.
    m_source = [this](std::size_t group, const std::function<void(const format::Entry&)>& write) {
        if (group >= m_groups.size()) return;
        for (const core::Entry& entry : m_groups[group]->entries) {
            m_pool.replay(&m_positions[&entry]);
            format::Entry record = entry_to_keepass(entry, m_pool, m_protection);
            m_pool.replay(nullptr);
            // The guard wipes the record even if `write` throws.
            struct Wipe {
                format::Entry& record;
                ~Wipe() { format::wipe_values(record); }
            } wipe{record};
            write(record);
        }
    };
}

// The group records are wiped before they are freed.
StreamedRecords::~StreamedRecords() { wipe_database(m_db); }

}  // namespace tessarn::kdbx
