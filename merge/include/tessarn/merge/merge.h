#pragma once
// Three-way merge of two versions of one vault (local and remote) against their common ancestor.
// Entries are matched by id wherever they sit. Deletions travel through the deletion maps; an
// entry that one side dropped without a record (clients that write none) is deleted only when the
// other side still has it as the ancestor had it, and the deletion is then recorded. Every part
// of an entry (texts, custom fields, tags, attachments, expiry, icon, colours, auto-type, custom
// data, history) is merged against the ancestor. Never fails.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessarn/core/entry_fields.h"
#include "tessarn/core/model.h"

namespace tessarn::merge {

using core::Entry;
using core::EntryId;
using core::Group;
using core::Time;
using core::Vault;

enum class WinnerSide { Local, Remote };

// A field both sides changed differently; the winning side's value was kept.
struct FieldConflict {
    EntryId entry_id;
    // "title", "username", "password", "url", "notes", a custom field's name, "expiry", "icon",
    // "foreground-colour", "background-colour", "override-url", "quality-check", "auto-type",
    // "attachment:" or "custom-data:" followed by the name
    std::string field;
    WinnerSide winner = WinnerSide::Local;
    bool operator==(const FieldConflict&) const = default;
};

struct MergeReport {
    std::vector<EntryId> added;    // held by the result, not by the ancestor
    std::vector<EntryId> updated;  // on both sides, differing, merged
    std::vector<EntryId> deleted;  // ancestor entries the result no longer holds
    std::vector<FieldConflict> conflicts;
    std::vector<EntryId> moved;  // entries placed in the group the remote side moved them to
    bool operator==(const MergeReport&) const = default;
};

struct MergeResult {
    Vault vault;
    MergeReport report;
};

// `now` stamps the groups that placing remote entries creates.
MergeResult three_way_merge(const Vault& base, const Vault& local, const Vault& remote, Time now);
MergeResult merge(const Vault& base, const Vault& local, const Vault& remote, Time now);

// Without a known ancestor nothing says which side changed an entry, so the entries are merged
// without a base (the newer edit wins) rather than treating the remote as unchanged. The report
// then follows the remote-as-ancestor reading: entries on both sides are not "added", and remote
// entries the result dropped are "deleted" (sorted).
MergeResult merge_without_base(const Vault& local, const Vault& remote, Time now);

// What three_way_merge(remote, local, remote, now) would count in its report (added, updated,
// deleted and conflicts together), counted without building its vault: the entries `local`
// holds that `remote` lacks or holds otherwise, and the remote's entries `local` dropped. Group
// and vault settings count for nothing there, as they do in a merge's report.
std::size_t count_remote_lacks(const Vault& local, const Vault& remote);

struct EntryMergeResult {
    Entry entry;
    std::vector<FieldConflict> conflicts;
};

// Merges one entry present on both sides; `id` is written into every conflict. A part changed on
// one side only since `base` takes that side; changed on both, the newer version's, reported as
// a conflict. The loser is filed in the history, which is kept oldest first with one version per
// modification time and content; a version `base` held and either side removed stays removed.
EntryMergeResult merge_entries(const Entry& local, const Entry& remote, const Entry* base,
                               const EntryId& id);

// Same content: tags as a set, the five texts, expiry, attachments and custom fields. The id,
// times, history and KDBX extras are not compared.
bool entries_equal_ignore_history(const Entry& a, const Entry& b);

// Orders two versions with equal modification times.
struct TiebreakKey {
    std::array<std::string, core::kEntryTextFieldCount> texts;       // in the table's order
    std::vector<std::tuple<std::string, std::string, bool>> fields;  // name, text, protected
    bool expires = false;
    std::optional<Time> expiry;
    std::vector<std::pair<std::string, core::Bytes>> attachments;
    auto operator<=>(const TiebreakKey&) const = default;
    bool operator==(const TiebreakKey&) const = default;
};
TiebreakKey entry_tiebreak_key(const Entry& entry);

// Groups from the root down to the group holding an entry, both included: (group id, name).
using GroupPath = std::vector<std::pair<EntryId, std::string>>;

struct IndexedEntry {
    const Entry* entry = nullptr;           // points into the indexed vault
    std::shared_ptr<const GroupPath> path;  // shared by the entries of one group
};

// An index of one vault by entry id. With an id present more than once, the index holds the
// first occurrence in traversal order: the one that lookups and removals by id act on.
struct VaultIndex {
    std::unordered_map<EntryId, IndexedEntry> by_id;
    std::vector<EntryId> ids;  // ascending (byte order of the 16 bytes)

    const IndexedEntry* find(const EntryId& id) const {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : &it->second;
    }
    bool contains(const EntryId& id) const { return by_id.contains(id); }
};
VaultIndex index_entries(const Vault& vault);

// Places `entry` along a path taken from another vault, skipping the path's root. Each group is
// looked up by id anywhere in the tree (a group moved on this side is reused where it now is);
// the missing ones are created below the deepest one found, with that id and name, stamped `now`.
void insert_at_path(Group& root, const GroupPath& path, Entry entry, Time now);

}  // namespace tessarn::merge
