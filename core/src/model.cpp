/*
 * Keeps the vault's tree of groups and entries: entries record their own edits and snapshots,
 * groups search and flatten their subtrees depth first, and the vault starts each walk at its
 * root. Entry helpers that change fields call touch to refresh the modification time. live_entries
 * relies on recycle_bin to decide which subtree to leave out. The stream operators print an entry
 * with its password and protected field values masked and its attachments shown only by size.
 */
#include "tessarn/core/model.h"

namespace tessarn::core {

void Entry::touch() { modified = Time::now(); }

void Entry::keep_version() {
    // The snapshot is a full copy with its own history emptied, so snapshots never nest and each
    // one holds a single version.
    Entry version = *this;
    version.history.clear();
    history.push_back(std::move(version));
    trim_history();
}

void Entry::trim_history() {
    // Keeps the newest kMaxHistory snapshots by erasing from the front, where the oldest sit; if
    // the limit were 10, a history of 12 would lose its first 2.
    if (history.size() > kMaxHistory)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
}

void Entry::clear_otp() {
    fields.erase(kOtpField);
    touch();
}

// Only the credential id field decides whether a passkey exists; other passkey fields on their own
// do not count.
bool Entry::has_passkey() const { return fields.contains(kPasskeyCredentialId); }

void Entry::clear_passkey() {
    for (const char* name : kPasskeyFields) fields.erase(name);
    touch();
}

std::ostream& operator<<(std::ostream& out, const FieldValue& value) {
    if (value.is_protected()) return out << "Protected(\"***\")";
    return out << "Plain(\"" << value.text << "\")";
}

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    out << "Entry { id: " << e.id.to_string() << ", title: \"" << e.title << "\", username: \""
        << e.username << "\", password: \"***\", url: \"" << e.url << "\", notes: \"" << e.notes
        << "\", created: " << e.created.to_rfc3339() << ", modified: " << e.modified.to_rfc3339()
        << ", expires: " << (e.expires ? "true" : "false")
        << ", expiry: " << (e.expiry ? e.expiry->to_rfc3339() : "None") << ", fields: {";
    bool first = true;
    for (const auto& [name, value] : e.fields) {
        out << (first ? "" : ", ") << '"' << name << "\": " << value;
        first = false;
    }
    out << "}, attachments: [";
    first = true;
    for (const auto& a : e.attachments) {
        out << (first ? "" : ", ") << '"' << a.name << "\" (" << a.data.size() << " bytes)";
        first = false;
    }
    out << "], history: [" << e.history.size() << " snapshot(s)], tags: [";
    first = true;
    for (const auto& t : e.tags) {
        out << (first ? "" : ", ") << '"' << t << '"';
        first = false;
    }
    return out << "], kdbx_extras: " << (e.kdbx_extras ? "Some(..)" : "None") << " }";
}

// Depth first: this group's own entries are checked before any subgroup, and the first match wins,
// so a duplicate id deeper in the tree is never returned.
const Entry* Group::find_entry(const EntryId& target) const {
    for (const auto& e : entries)
        if (e.id == target) return &e;
    for (const auto& g : groups)
        if (const Entry* found = g.find_entry(target)) return found;
    return nullptr;
}

Entry* Group::find_entry_mut(const EntryId& target) {
    // Reuses the const search; casting the constness away is valid because this overload only runs
    // on a non-const group.
    return const_cast<Entry*>(static_cast<const Group*>(this)->find_entry(target));
}

// The entry is moved out before it is erased, then subgroups are searched in order; only the first
// match is removed.
std::optional<Entry> Group::remove_entry(const EntryId& target) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->id == target) {
            Entry removed = std::move(*it);
            entries.erase(it);
            return removed;
        }
    }
    for (auto& g : groups)
        if (auto removed = g.remove_entry(target)) return removed;
    return std::nullopt;
}

void Group::collect_entries(std::vector<const Entry*>& out) const {
    for (const auto& e : entries) out.push_back(&e);
    for (const auto& g : groups) g.collect_entries(out);
}

void Group::collect_entries_mut(std::vector<Entry*>& out) {
    for (auto& e : entries) out.push_back(&e);
    for (auto& g : groups) g.collect_entries_mut(out);
}

// Adds the group itself before its descendants, so the first element is always the group this was
// called on.
void Group::collect_groups(std::vector<const Group*>& out) const {
    out.push_back(this);
    for (const auto& g : groups) g.collect_groups(out);
}

void Group::collect_groups_mut(std::vector<Group*>& out) {
    out.push_back(this);
    for (auto& g : groups) g.collect_groups_mut(out);
}

Vault Vault::create(const std::string& name) {
    Vault v;
    const Time meta_time = Time::now();
    v.meta.name = name;
    v.meta.created = v.meta.modified = meta_time;
    v.root.name = "Root";
    // Root times are read separately from the metadata times, so the two may differ slightly.
    const Time root_time = Time::now();
    v.root.created = v.root.modified = root_time;
    return v;
}

std::vector<const Entry*> Vault::all_entries() const {
    std::vector<const Entry*> out;
    root.collect_entries(out);
    return out;
}

std::optional<EntryId> Vault::recycle_bin() const {
    // There is no bin without KDBX extras naming one, and a nil id below also counts as none.
    if (!meta.kdbx_extras || !meta.kdbx_extras->recycle_bin_uuid) return std::nullopt;
    // KDBX readers take a missing RecycleBinEnabled as enabled.
    if (meta.kdbx_extras->recycle_bin_enabled == false) return std::nullopt;
    if (meta.kdbx_extras->recycle_bin_uuid->is_nil()) return std::nullopt;
    return meta.kdbx_extras->recycle_bin_uuid;
}

namespace {
void collect_live(const Group& group, const EntryId& bin, std::vector<const Entry*>& out) {
    // Returning here skips the bin's own entries and every group beneath it.
    if (group.id == bin) return;
    for (const auto& e : group.entries) out.push_back(&e);
    for (const auto& g : group.groups) collect_live(g, bin, out);
}
}  // namespace

std::vector<const Entry*> Vault::live_entries() const {
    const std::optional<EntryId> bin = recycle_bin();
    // A bin that is the root itself would exclude the whole tree, so every entry is returned
    // instead.
    if (!bin || *bin == root.id) return all_entries();
    std::vector<const Entry*> out;
    collect_live(root, *bin, out);
    return out;
}

std::vector<Entry*> Vault::all_entries_mut() {
    std::vector<Entry*> out;
    root.collect_entries_mut(out);
    return out;
}

std::vector<const Group*> Vault::all_groups() const {
    std::vector<const Group*> out;
    root.collect_groups(out);
    return out;
}

std::vector<Group*> Vault::all_groups_mut() {
    std::vector<Group*> out;
    root.collect_groups_mut(out);
    return out;
}

}  // namespace tessarn::core
