#pragma once
// The in-memory vault: plain data with deep-copy values. Secrets here are not wiped.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tessarn/core/entry_text_fields.h"
#include "tessarn/core/ids.h"
#include "tessarn/core/time.h"

namespace tessarn::core {

using Bytes = std::vector<std::uint8_t>;
using Uuid = EntryId;

struct OtpSecret;
struct Passkey;

// Reserved custom-field names.
inline constexpr const char* kOtpField = "otp";
inline constexpr const char* kOtpUnparsedField = "otp_unparsed";
inline constexpr const char* kUrlFieldPrefix = "KP2A_URL";
inline constexpr const char* kPasskeyCredentialId = "KPEX_PASSKEY_CREDENTIAL_ID";
inline constexpr const char* kPasskeyUsername = "KPEX_PASSKEY_USERNAME";
inline constexpr const char* kPasskeyRelyingParty = "KPEX_PASSKEY_RELYING_PARTY";
inline constexpr const char* kPasskeyUserHandle = "KPEX_PASSKEY_USER_HANDLE";
inline constexpr const char* kPasskeyPrivateKeyPem = "KPEX_PASSKEY_PRIVATE_KEY_PEM";
inline constexpr const char* kPasskeyGeneratedUserId = "KPEX_PASSKEY_GENERATED_USER_ID";
inline constexpr const char* kPasskeyFlagBe = "KPEX_PASSKEY_FLAG_BE";
inline constexpr const char* kPasskeyFlagBs = "KPEX_PASSKEY_FLAG_BS";
inline constexpr const char* kPasskeyFields[8] = {
    kPasskeyCredentialId,  kPasskeyUsername,        kPasskeyRelyingParty, kPasskeyUserHandle,
    kPasskeyPrivateKeyPem, kPasskeyGeneratedUserId, kPasskeyFlagBe,       kPasskeyFlagBs,
};
inline constexpr const char* kAttachmentsCustomData = "Tessarn_Attachments";

struct FieldValue {
    enum class Kind { Plain, Protected };
    Kind kind = Kind::Plain;
    std::string text;

    static FieldValue plain(std::string t) { return {Kind::Plain, std::move(t)}; }
    static FieldValue protect(std::string t) { return {Kind::Protected, std::move(t)}; }
    bool is_protected() const { return kind == Kind::Protected; }
    bool operator==(const FieldValue&) const = default;
};

struct Attachment {
    std::string name;
    Bytes data;
    bool operator==(const Attachment&) const = default;
};

struct KdbxCustomValue {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { Plain, Protected, Bytes };
#pragma GCC diagnostic pop
    Kind kind = Kind::Plain;
    std::string text;   // Plain and Protected
    core::Bytes bytes;  // Bytes
    bool operator==(const KdbxCustomValue&) const = default;
};

struct KdbxCustomDataItem {
    std::optional<KdbxCustomValue> value;
    std::optional<Time> last_modification_time;
    bool operator==(const KdbxCustomDataItem&) const = default;
};

using CustomData = std::map<std::string, KdbxCustomDataItem>;

struct KdbxAutoTypeAssociation {
    std::optional<std::string> window;
    std::optional<std::string> sequence;
    bool operator==(const KdbxAutoTypeAssociation&) const = default;
};

// Defaults as KeePass writes them when an entry says nothing: enabled, no sequence.
struct KdbxAutoType {
    bool enabled = true;
    std::optional<std::string> sequence;
    std::vector<KdbxAutoTypeAssociation> associations;
    bool operator==(const KdbxAutoType&) const = default;
};

struct KdbxEntryExtras {
    std::optional<std::uint64_t> icon_id;
    std::optional<Uuid> custom_icon_uuid;
    std::optional<std::string> foreground_color;
    std::optional<std::string> background_color;
    std::optional<std::string> override_url;
    std::optional<bool> quality_check;
    std::optional<KdbxAutoType> autotype;
    CustomData custom_data;
    std::uint64_t usage_count = 0;
    std::map<std::string, Bytes> byte_fields;
    std::optional<Time> last_access;
    std::optional<Time> location_changed;
    std::optional<Uuid> previous_parent_group;  // KDBX 4.1: where a recycled entry came from

    bool is_empty() const { return *this == KdbxEntryExtras{}; }
    bool operator==(const KdbxEntryExtras&) const = default;
};

struct KdbxGroupExtras {
    std::optional<std::uint64_t> icon_id;
    std::optional<Uuid> custom_icon_uuid;
    bool is_expanded = false;
    std::optional<std::string> default_autotype_sequence;
    std::optional<std::string> enable_autotype;
    std::optional<std::string> enable_searching;
    std::optional<Uuid> last_top_visible_entry;
    CustomData custom_data;
    std::uint64_t usage_count = 0;
    bool expires = false;
    std::optional<Time> expiry;
    std::optional<Time> last_access;
    std::optional<Time> location_changed;
    std::optional<std::string> tags;            // KDBX 4.1, as written
    std::optional<Uuid> previous_parent_group;  // KDBX 4.1

    bool is_empty() const { return *this == KdbxGroupExtras{}; }
    bool operator==(const KdbxGroupExtras&) const = default;
};

// What a vault without memory-protection settings protects: the password, as in KeePass.
struct KdbxMemoryProtection {
    bool protect_title = false;
    bool protect_username = false;
    bool protect_password = true;
    bool protect_url = false;
    bool protect_notes = false;
    bool operator==(const KdbxMemoryProtection&) const = default;
};

struct KdbxCustomIcon {
    Uuid uuid = Uuid::nil();
    Bytes data;
    std::optional<std::string> name;             // KDBX 4.1
    std::optional<Time> last_modification_time;  // KDBX 4.1
    bool operator==(const KdbxCustomIcon&) const = default;
};

struct KdbxMetaBinary {
    std::optional<std::string> identifier;
    bool compressed = false;
    Bytes data;
    bool operator==(const KdbxMetaBinary&) const = default;
};

struct KdbxOrphanAttachment {
    std::uint8_t flags = 0;
    Bytes data;
    bool operator==(const KdbxOrphanAttachment&) const = default;
};

struct KdbxMetaExtras {
    std::optional<std::string> generator;
    std::optional<std::string> default_username;
    std::optional<std::string> color;
    std::optional<std::uint64_t> maintenance_history_days;
    std::optional<std::int64_t> master_key_change_rec;
    std::optional<std::int64_t> master_key_change_force;
    std::optional<std::uint64_t> history_max_items;
    std::optional<std::uint64_t> history_max_size;
    std::optional<Time> database_name_changed;
    std::optional<Time> database_description_changed;
    std::optional<Time> default_username_changed;
    std::optional<Time> master_key_changed;
    std::optional<Time> settings_changed;
    std::optional<bool> recycle_bin_enabled;
    std::optional<Uuid> recycle_bin_uuid;
    std::optional<Time> recycle_bin_changed;
    std::optional<Uuid> entry_templates_group;
    std::optional<Time> entry_templates_group_changed;
    std::optional<Uuid> last_selected_group;
    std::optional<Uuid> last_top_visible_group;
    std::optional<KdbxMemoryProtection> memory_protection;
    std::vector<KdbxCustomIcon> custom_icons;
    std::vector<KdbxMetaBinary> binaries;
    std::vector<KdbxOrphanAttachment> orphan_attachments;
    CustomData custom_data;

    bool is_empty() const { return *this == KdbxMetaExtras{}; }
    bool operator==(const KdbxMetaExtras&) const = default;
};

enum class KdfVariant { AesKdf, Argon2d, Argon2id };
enum class CipherVariant { Aes256, ChaCha20, Twofish };

struct KdbxConfig {
    std::uint64_t iterations = 0;  // Argon2 iterations, or AES-KDF rounds
    std::uint64_t memory = 0;      // Argon2 memory in bytes (0 for AES-KDF)
    std::uint32_t parallelism = 0;
    std::uint32_t version = 0;  // 0x10 or 0x13; 0 for AES-KDF
    KdfVariant kdf = KdfVariant::Argon2id;
    CipherVariant cipher = CipherVariant::Aes256;  // the file's outer cipher, written back
    bool operator==(const KdbxConfig&) const = default;
};

// Earlier versions an entry keeps in its history; older ones are dropped.
inline constexpr std::size_t kMaxHistory = 20;

struct Entry {
    EntryId id;
    // title, username, password, url, notes: a std::string per row of entry_text_fields.h.
#define TESSARN_ENTRY_TEXT_MEMBER(member, ...) std::string member;
    TESSARN_ENTRY_TEXT_FIELDS(TESSARN_ENTRY_TEXT_MEMBER)
#undef TESSARN_ENTRY_TEXT_MEMBER
    Time created;
    Time modified;
    bool expires = false;
    std::optional<Time> expiry;
    std::map<std::string, FieldValue> fields;
    std::vector<Attachment> attachments;
    std::vector<Entry> history;
    std::vector<std::string> tags;
    std::optional<KdbxEntryExtras> kdbx_extras;

    // Sets modified to now.
    void touch();
    // Appends a copy of the entry as it is now (without its own history) to its history.
    void keep_version();
    // Drops the oldest versions beyond kMaxHistory.
    void trim_history();
    // Removes "otp" if present; modified moves to now either way.
    void clear_otp();
    bool has_passkey() const;
    // Removes the eight passkey fields present; modified moves to now either way.
    void clear_passkey();

    // Defined with the one-time-password and passkey modules.
    std::optional<OtpSecret> otp() const;
    void set_otp(const OtpSecret& secret);
    std::optional<Passkey> passkey() const;
    void set_passkey(const Passkey& passkey);

    bool operator==(const Entry&) const = default;
};

// Diagnostic form only: the password and protected values show as "***".
std::ostream& operator<<(std::ostream& out, const FieldValue& value);
std::ostream& operator<<(std::ostream& out, const Entry& entry);

struct Group {
    EntryId id;
    std::string name;
    std::string notes;
    std::vector<Entry> entries;
    std::vector<Group> groups;
    Time created;
    Time modified;
    std::optional<KdbxGroupExtras> kdbx_extras;

    // First match in traversal order (own entries, then subgroups depth first); history not
    // searched.
    const Entry* find_entry(const EntryId& id) const;
    Entry* find_entry_mut(const EntryId& id);
    // Removes the first match; records no deletion and changes no time.
    std::optional<Entry> remove_entry(const EntryId& id);
    void collect_entries(std::vector<const Entry*>& out) const;
    void collect_entries_mut(std::vector<Entry*>& out);
    void collect_groups(std::vector<const Group*>& out) const;
    void collect_groups_mut(std::vector<Group*>& out);

    bool operator==(const Group&) const = default;
};

struct VaultMeta {
    std::string name;
    std::string description;
    Time created;
    Time modified;
    std::optional<KdbxMetaExtras> kdbx_extras;
    bool operator==(const VaultMeta&) const = default;
};

struct Vault {
    VaultMeta meta;
    Group root;
    std::optional<KdbxConfig> kdbx_config;
    std::map<EntryId, Time> deleted;

    // A vault with an empty root group named "Root"; reads the clock for the metadata, then again
    // for the root group.
    static Vault create(const std::string& name);

    std::vector<const Entry*> all_entries() const;
    std::vector<Entry*> all_entries_mut();
    // The entries the user sees: all but those in the enabled recycle bin (deleted to the user,
    // kept in the file).
    std::vector<const Entry*> live_entries() const;
    // The enabled recycle-bin group's id, when the vault names one.
    std::optional<EntryId> recycle_bin() const;
    std::vector<const Group*> all_groups() const;
    std::vector<Group*> all_groups_mut();
    const Entry* find_entry(const EntryId& id) const { return root.find_entry(id); }
    Entry* find_entry_mut(const EntryId& id) { return root.find_entry_mut(id); }

    bool operator==(const Vault&) const = default;
};

}  // namespace tessarn::core
