#pragma once
#include "tessarn/base/utf8.h"
// The mapping between the container's parsed records and the vault model, and the attachment
// bookkeeping that goes with it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessarn/core/model.h"
#include "tessarn/core/time.h"
#include "tessarn/kdbx/format/container.h"
#include "tessarn/kdbx/format/database.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::kdbx {

// ---- UTF-8 ----

using ::tessarn::is_valid_utf8;
// Every invalid sequence (maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view text);

// ---- Attachments ----

// One (name, reference number) pair of an entry.
using AttachmentRef = format::EntryBinaryRef;

// Binary references of the entries outside history, by entry UUID, in document order. The
// container gathers them while it reads the document (format::Opened::binary_refs).
using ScanResults = format::EntryBinaryRefs;

// Walks the decrypted XML document once; Open("attachment scan: ...") when it is malformed.
Result<ScanResults> scan_entry_binary_refs(std::string_view xml);

// The Ref attribute's value as a reference number: whitespace trimmed, one leading "+" allowed.
std::optional<std::uint64_t> parse_ref(std::string_view value);

// The "Tessarn_Attachments" item's text: none when it does not parse (lenient form).
std::optional<std::vector<AttachmentRef>> parse_attachment_refs(std::string_view json);
// The compact form: [{"name":"a","ref":0},...].
std::string write_attachment_refs(const std::vector<AttachmentRef>& refs);

// The Keys of an entry's Binary elements: each name once, a repeated name with " (2)", " (3)"...
std::vector<std::string> unique_binary_keys(const std::vector<std::string>& names);

// What reading an entry needs to rebuild its attachments.
struct AttachmentContext {
    const std::vector<format::InnerBinary>* inner = nullptr;
    const std::vector<format::MetaBinary>* meta = nullptr;
    const ScanResults* scan = nullptr;  // none: no scan results
    std::vector<bool> used;             // inner-header positions some entry used
    std::vector<bool> meta_used;        // Meta binary positions some entry used
    // False when the file's entries carry Binary elements next to their "Tessarn_Attachments"
    // items: then the elements are what other applications kept up to date, and an item on an
    // entry without elements is left over from attachments removed elsewhere.
    bool trust_items = true;
    // When set, an entry's attachments get their bytes later, from whoever owns the items (an
    // open moves them out of its own records): each attachment and the item it refers to.
    struct Deferred {
        core::Attachment* attachment;
        const format::Bytes* source;
    };
    std::vector<Deferred>* deferred = nullptr;

    AttachmentContext() = default;
    AttachmentContext(const std::vector<format::InnerBinary>& inner_binaries,
                      const std::vector<format::MetaBinary>& meta_binaries,
                      const ScanResults* scan_results)
        : inner(&inner_binaries),
          meta(&meta_binaries),
          scan(scan_results),
          used(inner_binaries.size(), false),
          meta_used(meta_binaries.size(), false) {}
    // The context keeps pointers: temporaries would dangle.
    AttachmentContext(std::vector<format::InnerBinary>&&, const std::vector<format::MetaBinary>&,
                      const ScanResults*) = delete;
    AttachmentContext(const std::vector<format::InnerBinary>&, std::vector<format::MetaBinary>&&,
                      const ScanResults*) = delete;

    // The bytes a reference resolves to, marking an inner-header binary used; none: dropped.
    const format::Bytes* resolve(std::uint64_t ref);
};

// The inner-header binaries being built by a save; identical contents are stored once.
class AttachmentPool {
public:
    // Position of an item with these bytes, appending one (flags 1) when none matches.
    std::uint32_t add(const core::Bytes& data);
    // Appends unless an item with the same flags and bytes is there already.
    void add_orphan(std::uint8_t flags, const core::Bytes& data);
    const std::vector<format::InnerBinary>& items() const { return m_items; }
    std::vector<format::InnerBinary> take() { return std::move(m_items); }
    // While set, every position `add` gives is appended to `positions`.
    void record(std::vector<std::uint32_t>* positions) { m_record = positions; }
    // While set, `add` gives these positions in turn instead of looking at the bytes (a save that
    // builds an entry's records again after the items were taken).
    void replay(const std::vector<std::uint32_t>* positions) {
        m_replay = positions;
        m_next = 0;
    }

private:
    std::vector<format::InnerBinary> m_items;
    std::unordered_multimap<std::size_t, std::uint32_t> m_by_hash;
    std::vector<std::uint32_t>* m_record = nullptr;
    const std::vector<std::uint32_t>* m_replay = nullptr;
    std::size_t m_next = 0;
};

// ---- Model mapping ----

std::optional<std::string> value_to_string(const std::optional<format::Value>& value);
// "#" and six lower-case hex digits, or none when the text is not a colour.
std::optional<std::string> color_from_keepass(const std::optional<std::string>& text);
std::optional<std::string> color_to_keepass(const std::optional<std::string>& text);

// The rvalue forms move texts and bytes out of the records (an open maps records it owns) and
// leave the emptied records to the caller, released all at once.
core::CustomData custom_data_from_keepass(std::vector<format::CustomDataItem>&& items);
core::CustomData custom_data_from_keepass(const std::vector<format::CustomDataItem>& items);
std::vector<format::CustomDataItem> custom_data_to_keepass(const core::CustomData& data);

core::Entry entry_from_keepass(format::Entry&& entry, AttachmentContext& context, bool is_history,
                               core::Time now);
core::Entry entry_from_keepass(const format::Entry& entry, AttachmentContext& context,
                               bool is_history, core::Time now);
core::Group group_from_keepass(format::Group&& group, AttachmentContext& context, core::Time now);
core::Group group_from_keepass(const format::Group& group, AttachmentContext& context,
                               core::Time now);
// What a vault without memory-protection settings protects.
inline constexpr core::KdbxMemoryProtection kDefaultMemoryProtection{};
// The standard fields are written protected as `protection` says.
format::Entry entry_to_keepass(
    const core::Entry& entry, AttachmentPool& pool,
    const core::KdbxMemoryProtection& protection = kDefaultMemoryProtection);
format::Group group_to_keepass(
    const core::Group& group, AttachmentPool& pool,
    const core::KdbxMemoryProtection& protection = kDefaultMemoryProtection);

// Meta items other than the name and description; none when all are defaults. Meta binaries are
// not among them: they become attachments and orphans (vault_from_database), and a KDBX 4 file
// carries attachments in its inner header only.
std::optional<core::KdbxMetaExtras> meta_extras_from_keepass(const format::Meta& meta);
void meta_extras_to_keepass(const core::KdbxMetaExtras& extras, format::Meta& meta);

// The model's tags from the Tags element, and back (";" separated, none when empty).
std::vector<std::string> tags_from_keepass(const std::optional<std::string>& tags);
std::optional<std::string> tags_to_keepass(const std::vector<std::string>& tags);

// True when some entry or history version has Binary elements: its writer keeps them, not items.
bool writes_binary_elements(const format::Group& root);

// Whole database <-> vault (the mapping part of open_bytes and save_bytes). The scan results
// are used only when the file holds binaries.
Result<core::Vault> vault_from_database(format::Database&& db, const ScanResults& scan,
                                        core::Time now);
// The same with the references scanned from the decrypted document (none when it is empty).
Result<core::Vault> vault_from_database(format::Database&& db, std::string_view xml,
                                        core::Time now);
Result<core::Vault> vault_from_database(const format::Database& db, std::string_view xml,
                                        core::Time now);
// An open's entries, mapped to the model one by one as the reader hands them over
// (format::EntrySink), so that the records of the whole tree are never held beside the model. An
// entry whose attachments depend on the rest of the document (Binary elements on it or on a
// history version, or a "Tessarn_Attachments" item) keeps its records until the document is read.
// What it still holds when released (an open that failed) is wiped.
class OpenedEntries {
public:
    explicit OpenedEntries(core::Time now);
    ~OpenedEntries();
    OpenedEntries(const OpenedEntries&) = delete;
    OpenedEntries& operator=(const OpenedEntries&) = delete;

    const format::EntrySink& sink() const { return m_sink; }

private:
    friend Result<core::Vault> vault_from_database(format::Database&& db, const ScanResults& scan,
                                                   OpenedEntries& entries, core::Time now);
    friend struct OpenedEntriesAccess;
    struct Held {
        std::size_t group;
        std::size_t index;
        format::Entry record;
    };
    void take(std::size_t group, format::Entry&& entry);

    core::Time m_now;
    std::vector<std::vector<core::Entry>> m_groups;  // by group number
    std::vector<Held> m_held;
    bool m_binary_elements = false;  // some entry or version has Binary elements
    format::EntrySink m_sink;
};

// The same for an open whose entries went to `entries` while the document was read.
Result<core::Vault> vault_from_database(format::Database&& db, const ScanResults& scan,
                                        OpenedEntries& entries, core::Time now);

// Whether the vault holds data only KDBX 4.1 carries (group tags, custom icon names and times,
// previous parent groups, custom-data times).
bool needs_kdbx_41(const core::Vault& vault);
format::Database database_from_vault(const core::Vault& vault);

// The records of a save built one entry at a time while the document is written, for a caller
// whose vault stays as it is meanwhile (save_bytes): the database without its entries, and the
// source of each group's entries, whose records are wiped and dropped once written.
class StreamedRecords {
public:
    explicit StreamedRecords(const core::Vault& vault);
    ~StreamedRecords();
    StreamedRecords(const StreamedRecords&) = delete;
    StreamedRecords& operator=(const StreamedRecords&) = delete;

    const format::Database& database() const { return m_db; }
    const format::EntrySource& source() { return m_source; }

private:
    std::vector<const core::Group*> m_groups;  // in document order
    std::unordered_map<const core::Entry*, std::vector<std::uint32_t>> m_positions;
    AttachmentPool m_pool;
    core::KdbxMemoryProtection m_protection;
    format::Database m_db;
    format::EntrySource m_source;
};

}  // namespace tessarn::kdbx
