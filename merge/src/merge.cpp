#include "tessarn/merge/merge.h"

#include "tree.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

namespace tessarn::merge {
namespace {

using core::FieldValue;
using core::KdbxEntryExtras;

std::vector<std::string> sorted_unique(std::vector<std::string> tags) {
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

bool contains(const std::vector<std::string>& sorted, const std::string& value) {
    return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Tags added on either side are kept; a tag the ancestor had and either side removed stays
// removed. Without an ancestor, the union.
std::vector<std::string> merge_tags(const Entry& winner, const Entry& loser, const Entry* base) {
    const auto w = sorted_unique(winner.tags);
    const auto l = sorted_unique(loser.tags);
    std::vector<std::string> all = w;
    all.insert(all.end(), l.begin(), l.end());
    all = sorted_unique(std::move(all));
    if (!base) return all;
    const auto b = sorted_unique(base->tags);
    std::vector<std::string> out;
    for (auto& tag : all) {
        if (contains(b, tag) && !(contains(w, tag) && contains(l, tag))) continue;
        out.push_back(std::move(tag));
    }
    return out;
}

const FieldValue* field_of(const Entry* entry, const std::string& name) {
    if (!entry) return nullptr;
    auto it = entry->fields.find(name);
    return it == entry->fields.end() ? nullptr : &it->second;
}

bool same(const FieldValue* a, const FieldValue* b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// Copies `entry` without its history. Built field by field: a default Entry would draw a
// fresh random id only to overwrite it.
Entry bare_copy(const Entry& e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    Entry copy{.id = e.id};
#pragma GCC diagnostic pop
    for (const core::EntryTextField& field : core::kEntryTextFields)
        copy.*field.member = e.*field.member;
    copy.created = e.created;
    copy.modified = e.modified;
    copy.expires = e.expires;
    copy.expiry = e.expiry;
    copy.fields = e.fields;
    copy.attachments = e.attachments;
    copy.tags = e.tags;
    copy.kdbx_extras = e.kdbx_extras;
    return copy;
}

// ---- The parts of an entry beyond its texts, custom fields and tags ----

// One part merged against the ancestor; absent (nullptr) where a side lacks a keyed part. Changed
// on one side only: that side's. Changed on both, differently: the winner's, and a conflict.
template <class T, class Eq>
const T* pick_part(const T* w, const T* l, const T* b, Eq eq, bool& conflict) {
    const auto same_part = [&](const T* x, const T* y) { return (!x || !y) ? x == y : eq(*x, *y); };
    conflict = false;
    if (!b) {
        conflict = w && l && !same_part(w, l);
        return w ? w : l;
    }
    if (same_part(l, b)) return w;
    if (same_part(w, b) || !w) return l;
    conflict = l && !same_part(l, w);
    return w;
}

core::KdbxAutoType normal_autotype(const std::optional<core::KdbxAutoType>& a) {
    // No element reads as what every client writes by default: enabled, no sequence.
    core::KdbxAutoType out = a.value_or(core::KdbxAutoType{});
    if (out.sequence && out.sequence->empty()) out.sequence.reset();
    return out;
}

bool same_expiry(const Entry& a, const Entry& b) {
    if (a.expires != b.expires) return false;
    if (!a.expires) return true;
    if (!a.expiry || !b.expiry) return a.expiry.has_value() == b.expiry.has_value();
    return a.expiry->kdbx_seconds() == b.expiry->kdbx_seconds();
}

bool same_custom_item(const core::KdbxCustomDataItem& a, const core::KdbxCustomDataItem& b) {
    return a.value == b.value;  // a touched time alone is no change
}

// The single-valued parts of an entry's extras: name, and whether two extras hold the same.
struct ExtrasPart {
    const char* name;
    bool (*same)(const KdbxEntryExtras&, const KdbxEntryExtras&);
    void (*take)(KdbxEntryExtras&, const KdbxEntryExtras&);
};

constexpr ExtrasPart kExtrasParts[] = {
    {"icon",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return a.icon_id.value_or(0) == b.icon_id.value_or(0) &&
                a.custom_icon_uuid == b.custom_icon_uuid;
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) {
         to.icon_id = from.icon_id;
         to.custom_icon_uuid = from.custom_icon_uuid;
     }},
    {"foreground-colour",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return a.foreground_color.value_or("") == b.foreground_color.value_or("");
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) {
         to.foreground_color = from.foreground_color;
     }},
    {"background-colour",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return a.background_color.value_or("") == b.background_color.value_or("");
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) {
         to.background_color = from.background_color;
     }},
    {"override-url",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return a.override_url.value_or("") == b.override_url.value_or("");
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) { to.override_url = from.override_url; }},
    {"quality-check",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return a.quality_check.value_or(true) == b.quality_check.value_or(true);
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) {
         to.quality_check = from.quality_check;
     }},
    {"auto-type",
     [](const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
         return normal_autotype(a.autotype) == normal_autotype(b.autotype);
     },
     [](KdbxEntryExtras& to, const KdbxEntryExtras& from) { to.autotype = from.autotype; }},
};

const KdbxEntryExtras& extras_of(const Entry* e) {
    static const KdbxEntryExtras none;
    return e && e->kdbx_extras ? *e->kdbx_extras : none;
}

bool same_extras_parts(const KdbxEntryExtras& a, const KdbxEntryExtras& b) {
    for (const ExtrasPart& part : kExtrasParts)
        if (!part.same(a, b)) return false;
    if (a.byte_fields != b.byte_fields) return false;
    if (a.custom_data.size() != b.custom_data.size()) return false;
    for (const auto& [key, item] : a.custom_data) {
        auto it = b.custom_data.find(key);
        if (it == b.custom_data.end() || !same_custom_item(item, it->second)) return false;
    }
    return true;
}

// Everything a user can change in an entry: what entries_equal_ignore_history compares, with
// an expiry time that counts only when the entry expires, and the parts kept in its extras.
bool same_content(const Entry& a, const Entry& b) {
    return entries_equal_ignore_history(a, b) && same_extras_parts(extras_of(&a), extras_of(&b));
}

// Attachments keyed by name; a repeated name gets its occurrence so that none is lost.
using AttachmentKey = std::pair<std::string, int>;
std::map<AttachmentKey, const core::Attachment*> attachments_by_key(
    const Entry* e, std::vector<AttachmentKey>* order) {
    std::map<AttachmentKey, const core::Attachment*> out;
    if (!e) return out;
    std::map<std::string, int> seen;
    for (const core::Attachment& a : e->attachments) {
        AttachmentKey key{a.name, seen[a.name]++};
        out.emplace(key, &a);
        if (order) order->push_back(std::move(key));
    }
    return out;
}

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Merges expiry, attachments and the extras' parts of `winner` and `loser` into `merged` (a copy
// of the winner) against `base`; conflicts are named after the part.
void merge_parts(const Entry& winner, const Entry& loser, const Entry* base, const EntryId& id,
                 WinnerSide side, Entry& merged, std::vector<FieldConflict>& conflicts) {
    bool conflict = false;
    if (base) {
        const Entry* chosen = pick_part(&winner, &loser, base, same_expiry, conflict);
        merged.expires = chosen->expires;
        merged.expiry = chosen->expiry;
        if (conflict) conflicts.push_back({id, "expiry", side});
    }

    {
        std::vector<AttachmentKey> order;
        const auto w = attachments_by_key(&winner, &order);
        const auto l = attachments_by_key(&loser, &order);
        const auto b = attachments_by_key(base, nullptr);
        std::set<AttachmentKey> done;
        std::vector<core::Attachment> out;
        for (const AttachmentKey& key : order) {
            if (!done.insert(key).second) continue;
            const auto* pw = find_in(w, key);
            const auto* pl = find_in(l, key);
            const auto* pb = base ? find_in(b, key) : nullptr;
            const core::Attachment* const* chosen = pick_part(
                pw, pl, pb,
                [](const core::Attachment* x, const core::Attachment* y) {
                    return x->data == y->data;
                },
                conflict);
            if (chosen) out.push_back(**chosen);
            if (conflict) conflicts.push_back({id, "attachment:" + key.first, side});
        }
        merged.attachments = std::move(out);
    }

    const KdbxEntryExtras& we = extras_of(&winner);
    const KdbxEntryExtras& le = extras_of(&loser);
    const KdbxEntryExtras& be = extras_of(base);
    KdbxEntryExtras me = we;
    if (base) {
        for (const ExtrasPart& part : kExtrasParts) {
            const KdbxEntryExtras* chosen = pick_part(&we, &le, &be, part.same, conflict);
            part.take(me, *chosen);
            if (conflict) conflicts.push_back({id, part.name, side});
        }
    }
    {
        std::set<std::string> keys;
        for (const KdbxEntryExtras* x : {&we, &le, &be})
            for (const auto& [key, _] : x->custom_data) keys.insert(key);
        core::CustomData out;
        for (const std::string& key : keys) {
            const auto* chosen = pick_part(
                find_in(we.custom_data, key), find_in(le.custom_data, key),
                base ? find_in(be.custom_data, key) : nullptr, same_custom_item, conflict);
            if (chosen) out.emplace(key, *chosen);
            if (conflict) conflicts.push_back({id, "custom-data:" + key, side});
        }
        me.custom_data = std::move(out);
    }
    {
        // Exact bytes of values that are not UTF-8 travel with their field.
        std::set<std::string> keys;
        for (const KdbxEntryExtras* x : {&we, &le, &be})
            for (const auto& [key, _] : x->byte_fields) keys.insert(key);
        std::map<std::string, core::Bytes> out;
        for (const std::string& key : keys) {
            const auto* chosen =
                pick_part(find_in(we.byte_fields, key), find_in(le.byte_fields, key),
                          base ? find_in(be.byte_fields, key) : nullptr,
                          std::equal_to<core::Bytes>(), conflict);
            if (chosen) out.emplace(key, *chosen);
        }
        me.byte_fields = std::move(out);
    }
    merged.kdbx_extras =
        me.is_empty() ? std::nullopt : std::optional<KdbxEntryExtras>(std::move(me));
}

// A history version of `list` with the same second and content as `version`.
bool holds_version(const std::vector<Entry>& list, const Entry& version) {
    const std::int64_t second = version.modified.kdbx_seconds();
    return std::any_of(list.begin(), list.end(), [&](const Entry& h) {
        return h.modified.kdbx_seconds() == second && entries_equal_ignore_history(h, version);
    });
}

bool same_history(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].modified.kdbx_seconds() != b[i].modified.kdbx_seconds() ||
            !entries_equal_ignore_history(a[i], b[i]))
            return false;
    return true;
}

// Finds groups by id anywhere in a tree. Appending a subgroup can move its siblings in memory,
// so the table is rebuilt after every creation (creations are rare).
class GroupLocator {
public:
    explicit GroupLocator(Group& root) : m_root(root) { rebuild(); }

    Group* find(const EntryId& id) const {
        auto it = m_groups.find(id);
        return it == m_groups.end() ? nullptr : it->second;
    }

    void insert(const GroupPath& path, Entry entry, Time now) {
        // The deepest group of the path that exists anywhere; the path's own root is ours.
        std::size_t depth = path.size();
        Group* target = nullptr;
        while (depth > 1) {
            if ((target = find(path[depth - 1].first))) break;
            --depth;
        }
        if (!target) {
            target = &m_root;
            depth = 1;
        }
        if (depth < path.size()) {
            for (std::size_t i = depth; i < path.size(); ++i) {
                Group created;
                created.id = path[i].first;
                created.name = path[i].second;
                created.created = created.modified = now;
                target->groups.push_back(std::move(created));
                target = &target->groups.back();
            }
            rebuild();
        }
        target->entries.push_back(std::move(entry));
    }

private:
    void rebuild() {
        m_groups.clear();
        std::vector<Group*> all;
        m_root.collect_groups_mut(all);
        for (Group* g : all) m_groups.emplace(g->id, g);  // the first occurrence wins
    }

    Group& m_root;
    std::unordered_map<EntryId, Group*> m_groups;
};

void index_group(const Group& group, const std::shared_ptr<GroupPath>& parent_path,
                 VaultIndex& index) {
    auto path = std::make_shared<GroupPath>(parent_path ? *parent_path : GroupPath{});
    path->emplace_back(group.id, group.name);
    for (const Entry& e : group.entries) index.by_id.try_emplace(e.id, IndexedEntry{&e, path});
    for (const Group& sub : group.groups) index_group(sub, path, index);
}

std::unordered_map<EntryId, int> count_ids(const Group& root) {
    std::unordered_map<EntryId, int> counts;
    std::vector<const Entry*> all;
    root.collect_entries(all);
    counts.reserve(all.size());
    for (const Entry* e : all) ++counts[e->id];
    return counts;
}

// Removes, in one walk, the first occurrence in traversal order of each id in `ids`.
void remove_first_occurrences(Group& group, std::unordered_set<EntryId>& ids) {
    if (ids.empty()) return;
    auto& list = group.entries;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Entry& e) { return ids.erase(e.id) > 0; }),
               list.end());
    for (Group& sub : group.groups) remove_first_occurrences(sub, ids);
}

// Replaces, in one walk, the first occurrence in traversal order of each id in `merged`.
void replace_first_occurrences(Group& group, std::unordered_map<EntryId, Entry>& merged) {
    if (merged.empty()) return;
    for (Entry& e : group.entries) {
        auto it = merged.find(e.id);
        if (it == merged.end()) continue;
        e = std::move(it->second);
        merged.erase(it);
    }
    for (Group& sub : group.groups) replace_first_occurrences(sub, merged);
}

// Whether a side's entry is still as the ancestor had it: the same content, time and group.
bool unchanged_since(const IndexedEntry& now, const EntryId& now_root, const IndexedEntry& then,
                     const EntryId& then_root) {
    const EntryId& pn = now.path->back().first;
    const EntryId& pt = then.path->back().first;
    const bool same_place =
        (pn == now_root || pt == then_root) ? (pn == now_root && pt == then_root) : pn == pt;
    return same_place &&
           now.entry->modified.kdbx_seconds() == then.entry->modified.kdbx_seconds() &&
           same_content(*now.entry, *then.entry);
}

void collect_group_ids(const Group& group, std::unordered_set<EntryId>& out) {
    out.insert(group.id);
    for (const Group& sub : group.groups) collect_group_ids(sub, out);
}

}  // namespace

TiebreakKey entry_tiebreak_key(const Entry& e) {
    TiebreakKey key;
    for (std::size_t i = 0; i < core::kEntryTextFieldCount; ++i)
        key.texts[i] = e.*core::kEntryTextFields[i].member;
    for (const auto& [name, value] : e.fields)
        key.fields.emplace_back(name, value.text, value.is_protected());
    key.expires = e.expires;
    key.expiry = e.expiry;
    for (const auto& a : e.attachments) key.attachments.emplace_back(a.name, a.data);
    return key;
}

bool entries_equal_ignore_history(const Entry& a, const Entry& b) {
    // The expiry time of an entry that never expires means nothing: KeePassXC fills it with the
    // time it saved the file, which would count every such entry as changed by that save.
    return core::same_texts(a, b) && a.expires == b.expires &&
           (!a.expires || a.expiry == b.expiry) && a.attachments == b.attachments &&
           a.fields == b.fields && sorted_unique(a.tags) == sorted_unique(b.tags);
}

EntryMergeResult merge_entries(const Entry& local, const Entry& remote, const Entry* base,
                               const EntryId& id) {
    bool local_wins = true;
    if (remote.modified > local.modified) {
        local_wins = false;
    } else if (remote.modified == local.modified) {
        local_wins = !(entry_tiebreak_key(remote) > entry_tiebreak_key(local));
    }
    const Entry& winner = local_wins ? local : remote;
    const Entry& loser = local_wins ? remote : local;
    const WinnerSide side = local_wins ? WinnerSide::Local : WinnerSide::Remote;

    EntryMergeResult out{bare_copy(winner), {}};
    Entry& merged = out.entry;

    for (const core::EntryTextField& field : core::kEntryTextFields) {
        const std::string& w = winner.*field.member;
        const std::string& l = loser.*field.member;
        if (w == l || !base) continue;
        const std::string& b = base->*field.member;
        if (b == w) {
            merged.*field.member = l;
        } else if (b != l) {
            out.conflicts.push_back({id, std::string(field.merge_name), side});
        }
    }

    std::set<std::string> names;
    for (const Entry* e : {&winner, &loser, base})
        if (e)
            for (const auto& [name, value] : e->fields) names.insert(name);
    std::map<std::string, FieldValue> fields;
    for (const std::string& name : names) {
        const FieldValue* w = field_of(&winner, name);
        const FieldValue* l = field_of(&loser, name);
        const FieldValue* b = field_of(base, name);
        const FieldValue* result = nullptr;
        bool conflict = false;
        if (!b) {
            result = w ? w : l;
            conflict = w && l && !same(w, l);
        } else if (same(l, b)) {
            result = w;  // only the winner may have changed it (or dropped it)
        } else if (same(w, b) || !w) {
            result = l;  // only the loser changed it; a loser's deletion drops it
        } else {
            result = w;  // the winner changed it; the loser dropped or changed it too
            conflict = l && !same(l, w);
        }
        if (result) fields.emplace(name, *result);
        if (conflict) out.conflicts.push_back({id, name, side});
    }
    merged.fields = std::move(fields);
    merge_parts(winner, loser, base, id, side, merged, out.conflicts);

    std::vector<Entry> history;
    history.reserve(winner.history.size() + loser.history.size() + 1);
    // The loser is filed unless the merge took all of it (only the loser changed anything):
    // the entry itself then is that version, and a copy in its history would repeat it.
    if (!entries_equal_ignore_history(local, remote) &&
        !entries_equal_ignore_history(loser, merged))
        history.push_back(bare_copy(loser));
    history.insert(history.end(), winner.history.begin(), winner.history.end());
    history.insert(history.end(), loser.history.begin(), loser.history.end());
    // Oldest first, as the file stores history and as readers trimming it from the front
    // expect. Times are compared in whole seconds, as the file keeps them: a version held in
    // memory and the same version read back from the file are one. Versions of the same second
    // with different contents are all kept (none of them may be lost); among equal ones the one
    // collected first stays.
    std::stable_sort(history.begin(), history.end(), [](const Entry& a, const Entry& b) {
        return a.modified.kdbx_seconds() < b.modified.kdbx_seconds();
    });
    std::vector<Entry> collapsed;
    collapsed.reserve(history.size());
    for (Entry& h : history) {
        const std::int64_t second = h.modified.kdbx_seconds();
        bool seen = false;
        for (auto it = collapsed.rbegin();
             it != collapsed.rend() && it->modified.kdbx_seconds() == second && !seen; ++it)
            seen = entries_equal_ignore_history(*it, h);
        if (!seen) collapsed.push_back(std::move(h));
    }
    // A version the ancestor held and either side removed (a purge, a trim) stays removed.
    if (base && !base->history.empty()) {
        std::erase_if(collapsed, [&](const Entry& h) {
            return holds_version(base->history, h) &&
                   (!holds_version(local.history, h) || !holds_version(remote.history, h));
        });
    }
    merged.history = std::move(collapsed);

    merged.tags = merge_tags(winner, loser, base);
    merged.modified = std::max(local.modified, remote.modified);
    return out;
}

namespace {

std::size_t count_entries(const Group& group) {
    std::size_t n = group.entries.size();
    for (const Group& sub : group.groups) n += count_entries(sub);
    return n;
}

}  // namespace

VaultIndex index_entries(const Vault& vault) {
    VaultIndex index;
    // Sized once: growing the table rehashed every entry several times.
    index.by_id.reserve(count_entries(vault.root));
    index_group(vault.root, nullptr, index);
    index.ids.reserve(index.by_id.size());
    for (const auto& [id, _] : index.by_id) index.ids.push_back(id);
    std::sort(index.ids.begin(), index.ids.end());
    return index;
}

void insert_at_path(Group& root, const GroupPath& path, Entry entry, Time now) {
    GroupLocator(root).insert(path, std::move(entry), now);
}

MergeResult three_way_merge(const Vault& base, const Vault& local, const Vault& remote, Time now) {
    const VaultIndex L = index_entries(local);
    const VaultIndex R = index_entries(remote);
    const VaultIndex B = index_entries(base);

    MergeResult out{local, {}};
    Vault& result = out.vault;
    MergeReport& report = out.report;

    // How often each id occurs in the result's tree as it evolves; edits are collected first
    // and applied in three passes (removals, in-place replacements, insertions), which gives
    // the same tree as applying them one by one.
    std::unordered_map<EntryId, int> held = count_ids(result.root);
    std::unordered_set<EntryId> to_remove;
    std::unordered_map<EntryId, Entry> to_replace;
    struct Insertion {
        std::shared_ptr<const GroupPath> path;
        Entry entry;
    };
    std::vector<Insertion> to_insert;
    std::unordered_map<EntryId, std::size_t> pending;  // id -> index in to_insert
    auto holds = [&](const EntryId& id) {
        auto it = held.find(id);
        return (it != held.end() && it->second > 0) || pending.contains(id);
    };
    auto insert = [&](const IndexedEntry& where, Entry entry) {
        pending[entry.id] = to_insert.size();
        to_insert.push_back({where.path, std::move(entry)});
    };

    std::unordered_set<EntryId> group_ids;
    collect_group_ids(result.root, group_ids);

    // Remote deletions.
    for (const auto& [id, when] : remote.deleted) {
        if (const IndexedEntry* l = L.find(id)) {
            if (when < l->entry->modified) continue;  // edited locally after the deletion
            if (!to_remove.contains(id) && held[id] > 0) {
                to_remove.insert(id);
                --held[id];
            }
            result.deleted[id] = when;
            continue;
        }
        // A record naming a group that this tree still holds would delete it at the next
        // reader that honours group records; the tree wins.
        if (group_ids.contains(id)) continue;
        auto mine = local.deleted.find(id);
        result.deleted[id] = mine == local.deleted.end() ? when : std::max(when, mine->second);
    }

    // Entries the remote side removed without a record (pykeepass, an emptied recycle bin): gone
    // when this side still has them as they were at the last sync; an edit here since keeps them.
    for (const EntryId& id : B.ids) {
        if (R.contains(id) || remote.deleted.contains(id) || result.deleted.contains(id)) continue;
        const IndexedEntry* l = L.find(id);
        if (!l || !unchanged_since(*l, local.root.id, B.by_id.at(id), base.root.id)) continue;
        if (!to_remove.contains(id) && held[id] > 0) {
            to_remove.insert(id);
            --held[id];
        }
        result.deleted[id] = now;
    }

    // Local deletions undone by later remote edits.
    for (const auto& [id, when] : local.deleted) {
        const IndexedEntry* r = R.find(id);
        if (!r || !(when < r->entry->modified) || holds(id)) continue;
        insert(*r, *r->entry);
        result.deleted.erase(id);
        report.added.push_back(id);
    }

    // Entries of the remote side.
    for (const EntryId& id : R.ids) {
        if (result.deleted.contains(id)) continue;
        const IndexedEntry& r = R.by_id.at(id);
        if (const IndexedEntry* l = L.find(id)) {
            const Entry& le = *l->entry;
            const Entry& re = *r.entry;
            // KDBX files keep whole seconds: an entry saved from memory and read back differs
            // from its in-memory self only below the second, and that is no change.
            const bool same_entry =
                le.modified.unix_seconds() == re.modified.unix_seconds() && same_content(le, re);
            if (same_entry && same_history(le.history, re.history)) continue;
            const IndexedEntry* b = B.find(id);
            EntryMergeResult m = merge_entries(le, re, b ? b->entry : nullptr, id);
            // Only the histories differed, and ours already is the merged one (the other side
            // lacks versions, or removed what we removed too): nothing to take.
            if (same_entry && same_history(m.entry.history, le.history)) continue;
            report.conflicts.insert(report.conflicts.end(), m.conflicts.begin(), m.conflicts.end());
            if (auto p = pending.find(id); p != pending.end()) {
                to_insert[p->second].entry = std::move(m.entry);
            } else if (holds(id)) {
                to_replace.insert_or_assign(id, std::move(m.entry));
            } else {
                insert(r, std::move(m.entry));  // never drop a merged version
            }
            report.updated.push_back(id);
            continue;
        }
        if (local.deleted.contains(id)) continue;
        // Removed here without a record and not changed there since: the removal stands.
        if (const IndexedEntry* b = B.find(id);
            b && unchanged_since(r, remote.root.id, *b, base.root.id)) {
            result.deleted[id] = now;
            continue;
        }
        insert(r, *r.entry);
        report.added.push_back(id);
    }

    // The vault's settings first: the history limits below are the merged ones.
    detail::merge_meta(base, local, remote, result);
    detail::merge_kdbx_config(base, local, remote, result);
    for (auto& [id, entry] : to_replace) detail::apply_history_limits(result.meta, entry);
    for (Insertion& ins : to_insert) detail::apply_history_limits(result.meta, ins.entry);

    remove_first_occurrences(result.root, to_remove);
    replace_first_occurrences(result.root, to_replace);
    if (!to_insert.empty()) {
        GroupLocator locator(result.root);
        for (Insertion& ins : to_insert) locator.insert(*ins.path, std::move(ins.entry), now);
    }

    detail::merge_tree(base, local, remote, result, now, report.moved);
    // Custom icons the tree now uses (moved in with a remote group or entry) are kept.
    detail::merge_meta(base, local, remote, result);

    // Local additions.
    for (const EntryId& id : L.ids)
        if (!B.contains(id) && holds(id)) report.added.push_back(id);

    // Deletions.
    const VaultIndex merged = index_entries(result);
    for (const EntryId& id : B.ids)
        if (!merged.contains(id)) report.deleted.push_back(id);

    // A record for an entry or group the tree still holds (an inconsistent input, or the
    // second of two entries sharing an id) would make the next reader delete live data.
    std::unordered_set<EntryId> live_groups;
    collect_group_ids(result.root, live_groups);
    std::erase_if(result.deleted, [&](const auto& record) {
        return merged.contains(record.first) || live_groups.contains(record.first);
    });

    std::sort(report.added.begin(), report.added.end());
    report.added.erase(std::unique(report.added.begin(), report.added.end()), report.added.end());
    std::sort(report.updated.begin(), report.updated.end());
    std::sort(report.deleted.begin(), report.deleted.end());
    std::sort(report.moved.begin(), report.moved.end());
    report.moved.erase(std::unique(report.moved.begin(), report.moved.end()), report.moved.end());
    std::stable_sort(report.conflicts.begin(), report.conflicts.end(),
                     [](const FieldConflict& a, const FieldConflict& b) {
                         return std::tie(a.entry_id, a.field) < std::tie(b.entry_id, b.field);
                     });
    return out;
}

namespace {

// An id of the pushing side: its first entry in traversal order (the one a merge's lookups act
// on), how many entries carry it, and whether a deletion record of the remote takes one out.
struct HeldId {
    const Entry* first = nullptr;
    int count = 0;
    bool recorded = false;
};

void collect_held(const Group& group, std::unordered_map<EntryId, HeldId>& out) {
    for (const Entry& e : group.entries) {
        HeldId& held = out[e.id];
        if (!held.first) held.first = &e;
        ++held.count;
    }
    for (const Group& sub : group.groups) collect_held(sub, out);
}

void collect_first(const Group& group, std::unordered_map<EntryId, const Entry*>& out) {
    for (const Entry& e : group.entries) out.try_emplace(e.id, &e);
    for (const Group& sub : group.groups) collect_first(sub, out);
}

}  // namespace

std::size_t count_remote_lacks(const Vault& local, const Vault& remote) {
    // Follows three_way_merge(remote, local, remote) step by step, keeping only which ids its
    // tree would hold. With the remote as the ancestor nothing was removed there without a
    // record, no group or entry moved there, and no group is new there, so the tree's part of
    // the merge changes no entry's presence.
    std::unordered_map<EntryId, HeldId> held;
    held.reserve(count_entries(local.root));
    collect_held(local.root, held);
    std::unordered_map<EntryId, const Entry*> theirs;
    theirs.reserve(count_entries(remote.root));
    collect_first(remote.root, theirs);

    // A remote record removes the first entry here unless that was edited after the deletion.
    for (const auto& [id, when] : remote.deleted) {
        auto it = held.find(id);
        if (it == held.end() || when < it->second.first->modified) continue;
        it->second.recorded = true;
        --it->second.count;
    }

    // No conflicts: every part of a remote entry is its ancestor's, so only this side changed
    // anything.
    std::size_t added = 0, updated = 0, deleted = 0;
    for (const auto& [id, re] : theirs) {
        const auto here = held.find(id);
        const HeldId* mine = here == held.end() ? nullptr : &here->second;
        const bool kept = mine && mine->count > 0;
        // Deleted here before the remote's last edit, and no copy left: the remote's comes back.
        const auto record = local.deleted.find(id);
        const bool recorded_here = record != local.deleted.end();
        const bool restored = recorded_here && record->second < re->modified && !kept;
        if (!kept && !restored) {
            ++deleted;
            continue;
        }
        if (restored) ++added;
        // A copy here that a deletion record stands against is not merged.
        if (!mine || (!restored && (recorded_here || mine->recorded))) continue;
        const Entry& le = *mine->first;
        const bool same_entry =
            le.modified.unix_seconds() == re->modified.unix_seconds() && same_content(le, *re);
        if (same_entry && same_history(le.history, re->history)) continue;
        // Only the histories differ: whether the merged one is ours decides.
        if (same_entry && same_history(merge_entries(le, *re, re, id).entry.history, le.history))
            continue;
        ++updated;
    }
    for (const auto& [id, mine] : held)
        if (mine.count > 0 && !theirs.contains(id)) ++added;
    return added + updated + deleted;
}

MergeResult merge(const Vault& base, const Vault& local, const Vault& remote, Time now) {
    return three_way_merge(base, local, remote, now);
}

MergeResult merge_without_base(const Vault& local, const Vault& remote, Time now) {
    Vault empty;
    empty.meta = remote.meta;
    empty.kdbx_config = remote.kdbx_config;
    empty.root.id = remote.root.id;
    empty.root.name = remote.root.name;
    MergeResult result = three_way_merge(empty, local, remote, now);

    std::unordered_set<EntryId> local_ids, remote_ids;
    for (const Entry* e : local.all_entries()) local_ids.insert(e->id);
    for (const Entry* e : remote.all_entries()) remote_ids.insert(e->id);
    std::erase_if(result.report.added, [&](const EntryId& id) {
        return local_ids.contains(id) && remote_ids.contains(id);
    });
    std::unordered_set<EntryId> merged_ids;
    for (const Entry* e : result.vault.all_entries()) merged_ids.insert(e->id);
    std::vector<EntryId> gone;
    for (const EntryId& id : remote_ids) {
        if (!merged_ids.contains(id)) gone.push_back(id);
    }
    std::sort(gone.begin(), gone.end());
    result.report.deleted = std::move(gone);
    return result;
}

}  // namespace tessarn::merge
