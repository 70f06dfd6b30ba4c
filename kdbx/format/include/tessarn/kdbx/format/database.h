#pragma once
// The KDBX container's parsed database: records that follow the published KDBX XML document.
// The container (container.h) turns file bytes into a Database and back; the storage layer maps
// these records onto the vault model.
//
// What the writer normalises so that every KDBX client can read the document:
// - unprotected texts: characters XML 1.0 cannot carry (control characters other than tab, line
//   feed and carriage return) are left out, invalid UTF-8 becomes U+FFFD; protected values are
//   written as Base64 of their exact bytes, so they survive unchanged;
// - custom-data items without a key are left out; an item without a value gets an empty value;
// - an auto-type association without a window or sequence gets an empty one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarn::kdbx::format {

using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

// A UTC time as whole seconds since 0001-01-01T00:00:00Z (the KDBX 4 form). The text form of
// KDBX 3 files is converted on reading; fractions of a second are dropped.
struct Timestamp {
    std::int64_t seconds = 0;
    auto operator<=>(const Timestamp&) const = default;
};

enum class Cipher { Aes256, ChaCha20, Twofish };
enum class Compression { None, GZip };
enum class InnerStream { None, Salsa20, ChaCha20 };
enum class KdfKind { AesKdf, Argon2d, Argon2id };

struct KdfSettings {
    KdfKind kind = KdfKind::Argon2id;
    std::uint64_t iterations = 0;   // Argon2 passes, or AES-KDF rounds
    std::uint64_t memory = 0;       // bytes (Argon2 only)
    std::uint32_t parallelism = 0;  // lanes (Argon2 only)
    std::uint32_t version = 0x13;   // 0x10 or 0x13 (Argon2 only)
    bool operator==(const KdfSettings&) const = default;
};

struct Config {
    std::uint16_t major_version = 4;
    std::uint16_t minor_version = 0;
    Cipher cipher = Cipher::Aes256;
    Compression compression = Compression::GZip;
    InnerStream inner_stream = InnerStream::ChaCha20;
    KdfSettings kdf;
    // Public custom data of the header (a KDBX 4 VariantDictionary), kept as raw bytes; empty:
    // none.
    Bytes public_custom_data;
    bool operator==(const Config&) const = default;
};

// A value of a string field or of a custom-data item. Protected texts are held decrypted; their
// bytes are kept exactly as decrypted, also when they are not valid UTF-8 or hold NUL bytes.
// KDBX documents carry text only, so the reader never produces Kind::Bytes; the writer writes
// Kind::Bytes as an unprotected text of those bytes (normalised as above), so only UTF-8 bytes
// survive a round trip. Protected custom-data values are written protected, in document order
// with the strings (keepassxc and this reader decrypt them).
struct Value {
// The enumerator Bytes names the raw-bytes kind of the format; it shadows nothing callers use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { Unprotected, Protected, Bytes };
#pragma GCC diagnostic pop
    Kind kind = Kind::Unprotected;
    std::string text;  // Unprotected and Protected (raw bytes for Protected)
    format::Bytes bytes;
    bool operator==(const Value&) const = default;
};

struct CustomDataItem {
    std::string key;
    std::optional<Value> value;
    std::optional<Timestamp> last_modification_time;  // KDBX 4.1
    bool operator==(const CustomDataItem&) const = default;
};

struct Times {
    std::optional<Timestamp> creation;
    std::optional<Timestamp> last_modification;
    std::optional<Timestamp> last_access;
    std::optional<Timestamp> expiry;
    bool expires = false;
    std::uint64_t usage_count = 0;
    std::optional<Timestamp> location_changed;
    bool operator==(const Times&) const = default;
};

struct AutoTypeAssociation {
    std::optional<std::string> window;
    std::optional<std::string> sequence;
    bool operator==(const AutoTypeAssociation&) const = default;
};

struct AutoType {
    bool enabled = true;
    std::optional<std::uint64_t> obfuscation;  // DataTransferObfuscation
    std::optional<std::string> default_sequence;
    std::vector<AutoTypeAssociation> associations;
    bool operator==(const AutoType&) const = default;
};

struct StringField {
    std::string key;
    Value value;  // Unprotected or Protected
    bool operator==(const StringField&) const = default;
};

// An entry's Binary element: its Key and the Ref index into the inner-header binaries
// (KDBX 4) or the Meta binaries (KDBX 3). A Value given inline instead of a Ref is kept in
// inline_data.
struct BinaryRef {
    std::string key;
    std::optional<std::uint32_t> ref;
    std::optional<Bytes> inline_data;
    bool operator==(const BinaryRef&) const = default;
};

struct Entry {
    Uuid uuid{};
    std::optional<std::uint64_t> icon_id;
    std::optional<Uuid> custom_icon_uuid;
    std::optional<std::string> foreground_color;
    std::optional<std::string> background_color;
    std::optional<std::string> override_url;
    std::optional<bool> quality_check;
    std::optional<std::string> tags;  // the Tags element as written (";" or "," separated)
    std::optional<Uuid> previous_parent_group;  // KDBX 4.1
    Times times;
    std::vector<StringField> strings;  // in document order
    std::vector<BinaryRef> binaries;   // in document order
    std::optional<AutoType> auto_type;
    std::vector<CustomDataItem> custom_data;
    std::vector<Entry> history;  // oldest first, as stored
    bool operator==(const Entry&) const = default;
};

struct Group {
    Uuid uuid{};
    std::string name;
    std::string notes;
    std::optional<std::uint64_t> icon_id;
    std::optional<Uuid> custom_icon_uuid;
    Times times;
    bool is_expanded = false;
    std::optional<std::string> default_auto_type_sequence;
    std::optional<std::string> enable_auto_type;  // "true", "false" or "null", as written
    std::optional<std::string> enable_searching;
    std::optional<Uuid> last_top_visible_entry;
    std::optional<std::string> tags;            // KDBX 4.1
    std::optional<Uuid> previous_parent_group;  // KDBX 4.1
    std::vector<CustomDataItem> custom_data;
    std::vector<Entry> entries;  // in document order
    std::vector<Group> groups;   // in document order
    bool operator==(const Group&) const = default;
};

struct MemoryProtection {
    bool protect_title = false;
    bool protect_username = false;
    bool protect_password = true;
    bool protect_url = false;
    bool protect_notes = false;
    bool operator==(const MemoryProtection&) const = default;
};

struct CustomIcon {
    Uuid uuid{};
    Bytes data;
    std::optional<std::string> name;                  // KDBX 4.1
    std::optional<Timestamp> last_modification_time;  // KDBX 4.1
    bool operator==(const CustomIcon&) const = default;
};

// A Meta/Binaries/Binary item (KDBX 3 keeps attachments here).
struct MetaBinary {
    std::optional<std::string> id;  // the ID attribute
    bool compressed = false;        // the Compressed attribute as read; data is always decompressed
    Bytes data;
    bool operator==(const MetaBinary&) const = default;
};

struct Meta {
    std::optional<std::string> generator;
    std::optional<Bytes> header_hash;  // KDBX 3 only; checked on reading
    std::optional<Timestamp> settings_changed;
    std::optional<std::string> database_name;
    std::optional<Timestamp> database_name_changed;
    std::optional<std::string> database_description;
    std::optional<Timestamp> database_description_changed;
    std::optional<std::string> default_username;
    std::optional<Timestamp> default_username_changed;
    std::optional<std::uint64_t> maintenance_history_days;
    std::optional<std::string> color;
    std::optional<Timestamp> master_key_changed;
    std::optional<std::int64_t> master_key_change_rec;
    std::optional<std::int64_t> master_key_change_force;
    std::optional<MemoryProtection> memory_protection;
    std::vector<CustomIcon> custom_icons;
    std::optional<bool> recycle_bin_enabled;
    std::optional<Uuid> recycle_bin_uuid;
    std::optional<Timestamp> recycle_bin_changed;
    std::optional<Uuid> entry_templates_group;
    std::optional<Timestamp> entry_templates_group_changed;
    std::optional<std::int64_t> history_max_items;
    std::optional<std::int64_t> history_max_size;
    std::optional<Uuid> last_selected_group;
    std::optional<Uuid> last_top_visible_group;
    std::vector<MetaBinary> binaries;
    std::vector<CustomDataItem> custom_data;
    bool operator==(const Meta&) const = default;
};

struct DeletedObject {
    Uuid uuid{};
    Timestamp deletion_time;
    bool operator==(const DeletedObject&) const = default;
};

// A binary of the KDBX 4 inner header: its flags byte (bit 0: protected) and its bytes.
struct InnerBinary {
    std::uint8_t flags = 0;
    Bytes data;
    bool operator==(const InnerBinary&) const = default;
};

struct Database {
    Config config;
    std::vector<InnerBinary> binaries;  // inner-header binaries, in index order
    Meta meta;
    Group root;
    std::vector<DeletedObject> deleted_objects;  // in document order
    bool operator==(const Database&) const = default;
};

}  // namespace tessarn::kdbx::format
