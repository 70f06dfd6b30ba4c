/*
 * Three-way merges two vaults against their common base into a result vault that starts out as
 * this side's tree. merge_tree brings in the remote side's structural changes in a fixed order: it
 * adds new groups, merges group settings, moves groups, moves entries, and finally removes groups
 * deleted remotely. merge_meta and merge_kdbx_config decide each database setting separately: a
 * change on one side wins, and changes on both sides go to the later one. apply_history_limits
 * trims one entry's history to the item and size limits kept in the metadata.
 */
#include "tree.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tessarn/merge/merge.h"

namespace tessarn::merge::detail {
namespace {

using core::Entry;
using core::EntryId;
using core::Group;
using core::KdbxGroupExtras;
using core::KdbxMetaExtras;
using core::Time;
using core::Vault;

// One group's place in an indexed tree. The pointer refers into the indexed vault, so the index
// goes stale as soon as that tree is changed.
struct GroupNode {
    const Group* group = nullptr;
    EntryId parent;  // the root's own id for the root
    int depth = 0;
};
using GroupIndex = std::unordered_map<EntryId, GroupNode>;

// Depth-first, parents before children. Because of try_emplace, a repeated id keeps its first
// position.
void index_groups(const Group& group, const EntryId& parent, int depth, GroupIndex& out) {
    out.try_emplace(group.id, GroupNode{&group, parent, depth});
    for (const Group& sub : group.groups) index_groups(sub, group.id, depth + 1, out);
}

// The root is recorded at depth 0 as its own parent, so every id in the index has a parent id.
GroupIndex index_groups(const Group& root) {
    GroupIndex out;
    index_groups(root, root.id, 0, out);
    return out;
}

// Returns null for an id the index lacks.
const Group* find_in(const GroupIndex& index, const EntryId& id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second.group;
}

// Searches the live tree on each call instead of using an index, so the result stays correct while
// merge_tree restructures result.root.
Group* find_group(Group& group, const EntryId& id) {
    if (group.id == id) return &group;
    for (Group& sub : group.groups)
        if (Group* found = find_group(sub, id)) return found;
    return nullptr;
}

// Only direct children are compared, so asking for the root's own id returns null.
Group* parent_of_group(Group& group, const EntryId& id) {
    for (Group& sub : group.groups) {
        if (sub.id == id) return &group;
        if (Group* found = parent_of_group(sub, id)) return found;
    }
    return nullptr;
}

// Maps each entry id to the id of the group that directly holds it. A repeated entry id keeps its
// first holder.
void entry_parents(const Group& group, std::unordered_map<EntryId, EntryId>& out) {
    for (const Entry& e : group.entries) out.try_emplace(e.id, group.id);
    for (const Group& sub : group.groups) entry_parents(sub, out);
}

// A group's own settings, without what moving or viewing it changes.
KdbxGroupExtras settings_of(const std::optional<KdbxGroupExtras>& extras) {
    // These fields change when a group is moved, opened or collapsed. Clearing them means two
    // groups that differ only by being expanded or viewed still count as having the same settings.
    KdbxGroupExtras s = extras.value_or(KdbxGroupExtras{});
    s.location_changed.reset();
    s.previous_parent_group.reset();
    s.last_access.reset();
    s.usage_count = 0;
    s.is_expanded = false;
    s.last_top_visible_entry.reset();
    return s;
}

// The modification time is not compared, so touching a group without a real change does not count
// as a settings change.
bool same_settings(const Group& a, const Group& b) {
    return a.name == b.name && a.notes == b.notes &&
           settings_of(a.kdbx_extras) == settings_of(b.kdbx_extras);
}

// Takes the other side's name, notes and settings; where the group sits stays ours.
void take_settings(Group& to, const Group& from) {
    // Access time, usage count and expansion state come from the remote side with the rest. Only
    // the two location fields are put back from ours.
    KdbxGroupExtras extras = from.kdbx_extras.value_or(KdbxGroupExtras{});
    const KdbxGroupExtras mine = to.kdbx_extras.value_or(KdbxGroupExtras{});
    extras.location_changed = mine.location_changed;
    extras.previous_parent_group = mine.previous_parent_group;
    to.name = from.name;
    to.notes = from.notes;
    to.modified = from.modified;
    // Extras with nothing set are stored as absent rather than as an empty value.
    to.kdbx_extras =
        extras.is_empty() ? std::nullopt : std::optional<KdbxGroupExtras>(std::move(extras));
}

// Absent when the group has no extras or recorded no move.
std::optional<Time> location_changed_of(const Group& g) {
    return g.kdbx_extras ? g.kdbx_extras->location_changed : std::nullopt;
}

std::optional<Time> location_changed_of(const Entry& e) {
    return e.kdbx_extras ? e.kdbx_extras->location_changed : std::nullopt;
}

// Both sides moved it to different places: the later move wins, by the move times where a side
// recorded one, else by the modification times; ours on a tie.
template <class T>
bool remote_move_is_later(const T& local, const T& remote) {
    const std::optional<Time> lt = location_changed_of(local), rt = location_changed_of(remote);
    // Neither side recorded a move, so the modification times decide. Equal seconds keep ours.
    if (!lt && !rt) return remote.modified.kdbx_seconds() > local.modified.kdbx_seconds();
    // For example: local absent and remote 100 gives true; local 100 and remote absent gives
    // false; both 100 gives false.
    return rt && (!lt || rt->kdbx_seconds() > lt->kdbx_seconds());
}

// True for the group itself too, so moving a group under itself is also refused.
bool contains_group(const Group& group, const EntryId& id) {
    if (group.id == id) return true;
    return std::any_of(group.groups.begin(), group.groups.end(),
                       [&](const Group& sub) { return contains_group(sub, id); });
}

}  // namespace

// The result's group ids stand for this side: a group's parent in result is taken as the local
// parent. Ids of entries relocated to their remote place are appended to moved. The steps must run
// in this order, because a move may target a group added earlier, and the deletions run last so
// that anything already moved into a doomed group is lifted out with its contents.
void merge_tree(const Vault& base, const Vault& local, const Vault& remote, Vault& result, Time now,
                std::vector<EntryId>& moved) {
    // The inputs are const, so these three indexes stay valid for the whole call. result.root is
    // never indexed except once, fresh, before the deletions.
    const GroupIndex L = index_groups(local.root);
    const GroupIndex R = index_groups(remote.root);
    const GroupIndex B = index_groups(base.root);
    // Each side may carry a different root id. The lambdas below map a side's root id onto this
    // one.
    const EntryId root_id = result.root.id;
    // The sides' roots are the same group, whatever ids they carry.
    auto from_remote = [&](const EntryId& id) { return id == remote.root.id ? root_id : id; };
    auto from_base = [&](const EntryId& id) { return id == base.root.id ? root_id : id; };
    // L is keyed by local ids, so the shared root id is handled separately.
    auto local_group = [&](const EntryId& id) {
        return id == root_id ? &local.root : find_in(L, id);
    };
    auto remote_group = [&](const EntryId& id) {
        return id == root_id ? &remote.root : find_in(R, id);
    };
    auto base_group = [&](const EntryId& id) {
        return id == root_id ? &base.root : find_in(B, id);
    };

    // Groups added on the remote side, empty ones included, under their remote parent (or the
    // nearest remote ancestor this tree holds). Parents come before their children.
    std::function<void(const Group&)> add_new = [&](const Group& parent) {
        // Every remote group is visited, including ones that already exist here, so that new
        // groups nested under existing ones are still found.
        for (const Group& g : parent.groups) {
            // A group the base has but result lacks was deleted on this side, so it is not brought
            // back.
            if (!find_group(result.root, g.id) && !B.contains(g.id) &&
                !local.deleted.contains(g.id)) {
                Group* target = nullptr;
                // Climbs the remote ancestors until one exists in result. The walk stops at the
                // root or at an id unknown to the remote index.
                for (EntryId up = from_remote(parent.id);; up = from_remote(R.at(up).parent)) {
                    if ((target = find_group(result.root, up))) break;
                    if (up == root_id || !R.contains(up)) break;
                }
                if (!target) target = &result.root;
                // Only the group's own data is copied: no entries and no subgroups. Subgroups are
                // added by the recursive call below, which runs after the parent is in place.
                Group copy;
                copy.id = g.id;
                copy.name = g.name;
                copy.notes = g.notes;
                copy.created = g.created;
                copy.modified = g.modified;
                copy.kdbx_extras = g.kdbx_extras;
                target->groups.push_back(std::move(copy));
            }
            add_new(g);
        }
    };
    add_new(remote.root);

    // Names, notes and settings changed on one side; on both, the later change.
    std::vector<Group*> groups;
    // These pointers stay valid for the settings pass, which changes no structure. The move pass
    // that follows does.
    result.root.collect_groups_mut(groups);
    for (Group* g : groups) {
        const Group* r = remote_group(g->id);
        // Groups the remote side lacks keep our settings.
        if (!r) continue;
        const Group* l = local_group(g->id);
        if (!l) {
            // Made here only to hold remote entries: it gets all the remote group has.
            if (!same_settings(*g, *r)) take_settings(*g, *r);
            g->modified = r->modified;
            continue;
        }
        // A group touched without a change of its own (an entry added or recycled into it)
        // keeps the later time.
        const Time later =
            r->modified.kdbx_seconds() > l->modified.kdbx_seconds() ? r->modified : l->modified;
        if (same_settings(*l, *r)) {
            g->modified = later;
            continue;
        }
        const Group* b = base_group(g->id);
        bool take = false;
        // Only the remote side changed its settings since the base, so its version is taken.
        if (b && same_settings(*l, *b)) {
            take = true;
        } else if (b && same_settings(*r, *b)) {
            take = false;
        } else {
            // Both sides changed, or the base lacks the group: the later modification wins, and a
            // tie keeps ours. For example, local 200 and remote 150 keeps ours.
            take = r->modified.kdbx_seconds() > l->modified.kdbx_seconds();
        }
        if (take) take_settings(*g, *r);
        g->modified = later;
    }

    // Groups moved on one side; on both, the later move.
    std::vector<EntryId> group_ids;
    // Ids are copied because moving groups invalidates the pointers gathered above.
    for (const Group* g : groups) group_ids.push_back(g->id);
    for (const EntryId& id : group_ids) {
        if (id == root_id) continue;
        auto r = R.find(id);
        auto b = B.find(id);
        // A move is only detectable against the base. Groups that one side created have no base
        // parent to compare with.
        if (r == R.end() || b == B.end()) continue;
        Group* parent = parent_of_group(result.root, id);
        if (!parent) continue;
        const EntryId pl = parent->id;
        const EntryId pb = from_base(b->second.parent);
        const EntryId pr = from_remote(r->second.parent);
        // The remote side left it in place, or put it where ours already is.
        if (pr == pb || pr == pl) continue;
        // Ours moved it as well, to a different place. For example, with base A, ours B and remote
        // C, it goes to C only if the remote move is later.
        if (pl != pb) {
            const Group* l = local_group(id);
            if (!l || !remote_move_is_later(*l, *r->second.group)) continue;
        }
        Group* current = find_group(result.root, id);
        // The target must exist here, and must not sit inside the group being moved.
        if (!find_group(result.root, pr) || contains_group(*current, pr)) continue;  // no cycles
        auto it = std::find_if(parent->groups.begin(), parent->groups.end(),
                               [&](const Group& g) { return g.id == id; });
        // The group is moved out before the erase, which shifts its siblings in the vector and
        // invalidates pointers into it.
        Group taken = std::move(*it);
        parent->groups.erase(it);
        Group* target = find_group(result.root, pr);  // after the erase: siblings moved
        const KdbxGroupExtras theirs = r->second.group->kdbx_extras.value_or(KdbxGroupExtras{});
        KdbxGroupExtras extras = taken.kdbx_extras.value_or(KdbxGroupExtras{});
        // The move record is taken from the remote side, so it describes the move that was
        // applied.
        extras.location_changed = theirs.location_changed;
        extras.previous_parent_group = theirs.previous_parent_group;
        taken.kdbx_extras =
            extras.is_empty() ? std::nullopt : std::optional<KdbxGroupExtras>(std::move(extras));
        target->groups.push_back(std::move(taken));
    }

    // Entries moved on one side (a KeePassXC deletion is a move into its recycle bin).
    {
        // The last step of an indexed path is used as the entry's parent group id.
        const VaultIndex re = index_entries(remote);
        const VaultIndex be = index_entries(base);
        const VaultIndex le = index_entries(local);
        std::unordered_map<EntryId, EntryId> parents;
        entry_parents(result.root, parents);
        // Moves are collected first and applied afterwards, so the parents map stays accurate
        // during the scan.
        std::vector<std::pair<EntryId, const IndexedEntry*>> to_move;
        for (const EntryId& id : re.ids) {
            auto here = parents.find(id);
            const IndexedEntry* b = be.find(id);
            // The entry must exist both here and in the base, for the same reason as with groups.
            if (here == parents.end() || !b) continue;
            const IndexedEntry& r = re.by_id.at(id);
            const EntryId pl = here->second;
            const EntryId pb = from_base(b->path->back().first);
            const EntryId pr = from_remote(r.path->back().first);
            if (pr == pb || pr == pl) continue;
            if (pl != pb) {
                const IndexedEntry* l = le.find(id);
                if (!l || !remote_move_is_later(*l->entry, *r.entry)) continue;
            }
            to_move.emplace_back(id, &r);
        }
        for (const auto& [id, r] : to_move) {
            std::optional<Entry> e = result.root.remove_entry(id);
            // Skipped if the entry is no longer in the tree.
            if (!e) continue;
            const core::KdbxEntryExtras theirs =
                r->entry->kdbx_extras.value_or(core::KdbxEntryExtras{});
            core::KdbxEntryExtras extras = e->kdbx_extras.value_or(core::KdbxEntryExtras{});
            extras.location_changed = theirs.location_changed;
            extras.previous_parent_group = theirs.previous_parent_group;
            e->kdbx_extras =
                extras.is_empty() ? std::nullopt : std::optional<core::KdbxEntryExtras>(extras);
            // Placed by the remote path. insert_at_path receives the remote path and the current
            // time.
            insert_at_path(result.root, *r->path, std::move(*e), now);
            moved.push_back(id);
        }
    }

    // Groups the remote side deleted (with a record) and this side left as they were. What this
    // side added or changed inside them since lands in the deleted group's parent.
    struct Doomed {
        // Depth in result after the moves. It is filled in only once all candidates are known.
        EntryId id;
        Time when;
        int depth;
    };
    std::vector<Doomed> doomed;
    auto doom = [&](const EntryId& id, Time when) {
        // A group the remote side still has is not deleted, whatever its record says.
        if (id == root_id || R.contains(id)) return;
        const Group* b = base_group(id);
        const Group* l = local_group(id);
        // Our settings are compared with the base, but not our contents. Content changes do not
        // save the group; they land in its parent.
        if (!b || !l || !same_settings(*l, *b)) return;
        if (!find_group(result.root, id)) return;
        doomed.push_back({id, when, 0});
    };
    for (const auto& [id, when] : remote.deleted) doom(id, when);
    // Removed there without a record (an emptied recycle bin): as if recorded now.
    {
        // Candidates are base groups without a deletion record. doom drops any that the remote
        // side still has.
        std::vector<EntryId> silent;
        for (const auto& [id, node] : B)
            if (!remote.deleted.contains(id) && id != base.root.id) silent.push_back(id);
        // B is unordered, so sorting gives a deterministic order for the stable sort below.
        std::sort(silent.begin(), silent.end());
        for (const EntryId& id : silent) doom(id, now);
    }
    if (!doomed.empty()) {
        // Depths are taken from the tree as it stands after the moves. The stale index is used
        // only for those depths.
        const GroupIndex now_index = index_groups(result.root);
        for (Doomed& d : doomed) d.depth = now_index.at(d.id).depth;
        // Deepest first. For example, if B (depth 2) sits in A (depth 1) and both are doomed, B's
        // contents first go into A, then A's contents, B's included, go into A's parent.
        std::stable_sort(doomed.begin(), doomed.end(),
                         [](const Doomed& a, const Doomed& b) { return a.depth > b.depth; });
        for (const Doomed& d : doomed) {
            Group* parent = parent_of_group(result.root, d.id);
            if (!parent) continue;
            auto it = std::find_if(parent->groups.begin(), parent->groups.end(),
                                   [&](const Group& g) { return g.id == d.id; });
            Group gone = std::move(*it);
            parent->groups.erase(it);
            // Entries and any subgroups that survive are hoisted one level up.
            for (Entry& e : gone.entries) parent->entries.push_back(std::move(e));
            for (Group& sub : gone.groups) parent->groups.push_back(std::move(sub));
            // A side's root is never doomed, so the parent found here always exists.
            result.deleted[d.id] = d.when;
        }
    }
}

namespace {

// Which side's value of one setting the merge keeps: a change on one side wins; changes on
// both, the later one where the setting has a change time, else ours.
std::int64_t seconds_or_never(const std::optional<Time>& t) {
    // An absent time sorts before every recorded one.
    return t ? t->kdbx_seconds() : std::numeric_limits<std::int64_t>::min();
}

template <class T>
bool remote_wins(const T& l, const T& b, const T& r, std::int64_t lt, std::int64_t rt) {
    // Returns true only when the remote value should replace ours. For example, with base A, ours
    // B, remote C, ours at 10 and remote at 20, the remote value wins; at equal times ours stays.
    if (l == r || r == b) return false;
    if (l == b) return true;
    return rt > lt;
}

template <class T>
bool remote_wins(const T& l, const T& b, const T& r, const std::optional<Time>& lt,
                 const std::optional<Time>& rt) {
    return remote_wins(l, b, r, seconds_or_never(lt), seconds_or_never(rt));
}

// History versions count too, so an icon used only by an old version is kept.
void used_icons(const Entry& e, std::unordered_set<EntryId>& out) {
    if (e.kdbx_extras && e.kdbx_extras->custom_icon_uuid)
        out.insert(*e.kdbx_extras->custom_icon_uuid);
    for (const Entry& h : e.history) used_icons(h, out);
}

void used_icons(const Group& g, std::unordered_set<EntryId>& out) {
    if (g.kdbx_extras && g.kdbx_extras->custom_icon_uuid)
        out.insert(*g.kdbx_extras->custom_icon_uuid);
    for (const Entry& e : g.entries) used_icons(e, out);
    for (const Group& sub : g.groups) used_icons(sub, out);
}

// Linear search by uuid. Returns null when absent.
const core::KdbxCustomIcon* icon_in(const KdbxMetaExtras& m, const EntryId& id) {
    for (const auto& icon : m.custom_icons)
        if (icon.uuid == id) return &icon;
    return nullptr;
}

}  // namespace

// m starts as a copy of our extras and takes a remote value only where remote_wins says so. Name
// and description are written directly into result.meta. The rest goes through m, which is stored
// at the end.
void merge_meta(const Vault& base, const Vault& local, const Vault& remote, Vault& result) {
    const KdbxMetaExtras l = local.meta.kdbx_extras.value_or(KdbxMetaExtras{});
    const KdbxMetaExtras r = remote.meta.kdbx_extras.value_or(KdbxMetaExtras{});
    const KdbxMetaExtras b = base.meta.kdbx_extras.value_or(KdbxMetaExtras{});
    KdbxMetaExtras m = l;
    core::VaultMeta& meta = result.meta;

    if (remote_wins(local.meta.name, base.meta.name, remote.meta.name, l.database_name_changed,
                    r.database_name_changed)) {
        meta.name = remote.meta.name;
        m.database_name_changed = r.database_name_changed;
    }
    if (remote_wins(local.meta.description, base.meta.description, remote.meta.description,
                    l.database_description_changed, r.database_description_changed)) {
        meta.description = remote.meta.description;
        m.database_description_changed = r.database_description_changed;
    }
    if (remote_wins(l.default_username, b.default_username, r.default_username,
                    l.default_username_changed, r.default_username_changed)) {
        m.default_username = r.default_username;
        m.default_username_changed = r.default_username_changed;
    }
    const auto recycle = [](const KdbxMetaExtras& x) {
        // Enabled flag and bin uuid are judged as one pair, so they always travel together.
        return std::make_pair(x.recycle_bin_enabled, x.recycle_bin_uuid);
    };
    if (remote_wins(recycle(l), recycle(b), recycle(r), l.recycle_bin_changed,
                    r.recycle_bin_changed)) {
        m.recycle_bin_enabled = r.recycle_bin_enabled;
        m.recycle_bin_uuid = r.recycle_bin_uuid;
        m.recycle_bin_changed = r.recycle_bin_changed;
    }
    if (remote_wins(l.entry_templates_group, b.entry_templates_group, r.entry_templates_group,
                    l.entry_templates_group_changed, r.entry_templates_group_changed)) {
        m.entry_templates_group = r.entry_templates_group;
        m.entry_templates_group_changed = r.entry_templates_group_changed;
    }
    // Every one of these settings shares settings_changed, so a conflict on any of them is decided
    // by the same two times.
    const auto setting = [&](auto member) {
        if (remote_wins(l.*member, b.*member, r.*member, l.settings_changed, r.settings_changed))
            m.*member = r.*member;
    };
    setting(&KdbxMetaExtras::color);
    setting(&KdbxMetaExtras::maintenance_history_days);
    setting(&KdbxMetaExtras::master_key_change_rec);
    setting(&KdbxMetaExtras::master_key_change_force);
    setting(&KdbxMetaExtras::history_max_items);
    setting(&KdbxMetaExtras::history_max_size);
    setting(&KdbxMetaExtras::memory_protection);
    // The change time becomes the later of the two, whichever values won. For example, ours at 100
    // and remote at 150 gives 150.
    if (r.settings_changed && (!m.settings_changed || *r.settings_changed > *m.settings_changed))
        m.settings_changed = r.settings_changed;

    // Custom data, item by item.
    {
        // A sorted union of the keys from all three sides. The int is unused.
        std::map<std::string, int> keys;
        for (const auto* side : {&l, &r, &b})
            for (const auto& [key, _] : side->custom_data) keys[key];
        core::CustomData merged;
        for (const auto& item : keys) {
            // A named reference: clang 14 cannot capture a structured binding.
            const std::string& key = item.first;
            const auto get = [&](const KdbxMetaExtras& x) {
                auto it = x.custom_data.find(key);
                return it == x.custom_data.end() ? std::optional<core::KdbxCustomDataItem>()
                                                 : std::optional(it->second);
            };
            const auto li = get(l), ri = get(r), bi = get(b);
            // A missing item ranks like one with no time.
            const std::int64_t lt = li ? seconds_or_never(li->last_modification_time)
                                       : std::numeric_limits<std::int64_t>::min();
            const std::int64_t rt = ri ? seconds_or_never(ri->last_modification_time)
                                       : std::numeric_limits<std::int64_t>::min();
            // Comparing optionals treats a deletion as a change. An item ours left as in the base
            // but the remote side removed gives an empty choice and is dropped.
            const auto& chosen = remote_wins(li, bi, ri, lt, rt) ? ri : li;
            if (chosen) merged.emplace(key, *chosen);
        }
        m.custom_data = std::move(merged);
    }

    // Custom icons by id: ours in our order, then the ones only the remote side has.
    {
        std::vector<EntryId> order;
        // Our icons keep our order. Icons only the remote side has are appended after them.
        for (const auto& icon : l.custom_icons) order.push_back(icon.uuid);
        for (const auto& icon : r.custom_icons)
            if (!icon_in(l, icon.uuid)) order.push_back(icon.uuid);
        std::vector<core::KdbxCustomIcon> icons;
        for (const EntryId& id : order) {
            const auto opt = [](const core::KdbxCustomIcon* p) {
                return p ? std::optional<core::KdbxCustomIcon>(*p) : std::nullopt;
            };
            const auto li = opt(icon_in(l, id)), ri = opt(icon_in(r, id)), bi = opt(icon_in(b, id));
            const std::int64_t lt = li ? seconds_or_never(li->last_modification_time)
                                       : std::numeric_limits<std::int64_t>::min();
            const std::int64_t rt = ri ? seconds_or_never(ri->last_modification_time)
                                       : std::numeric_limits<std::int64_t>::min();
            const auto& chosen = remote_wins(li, bi, ri, lt, rt) ? ri : li;
            // An empty choice means the winning side deleted the icon.
            if (chosen) icons.push_back(*chosen);
        }
        m.custom_icons = std::move(icons);
        // An icon the tree still uses is never dropped.
        std::unordered_set<EntryId> used;
        used_icons(result.root, used);
        // A missing icon is recovered from ours first, then the remote side, then the base.
        for (const EntryId& id : used) {
            if (icon_in(m, id)) continue;
            for (const auto* side : {&l, &r, &b}) {
                if (const core::KdbxCustomIcon* icon = icon_in(*side, id)) {
                    m.custom_icons.push_back(*icon);
                    break;
                }
            }
        }
    }

    meta.kdbx_extras = m.is_empty() ? std::nullopt : std::optional<KdbxMetaExtras>(std::move(m));
}

void merge_kdbx_config(const Vault& base, const Vault& local, const Vault& remote, Vault& result) {
    using core::KdbxConfig;
    // All key-derivation parameters form one tuple, so they are taken together or not at all.
    const auto kdf = [](const std::optional<KdbxConfig>& c) {
        return c ? std::make_optional(std::make_tuple(c->kdf, c->iterations, c->memory,
                                                      c->parallelism, c->version))
                 : std::nullopt;
    };
    const auto cipher = [](const std::optional<KdbxConfig>& c) {
        return c ? std::make_optional(c->cipher) : std::nullopt;
    };
    // No change times are kept here, so when both sides changed a value the tie keeps ours.
    const std::int64_t never = std::numeric_limits<std::int64_t>::min();
    const bool take_kdf = remote_wins(kdf(local.kdbx_config), kdf(base.kdbx_config),
                                      kdf(remote.kdbx_config), never, never);
    const bool take_cipher = remote_wins(cipher(local.kdbx_config), cipher(base.kdbx_config),
                                         cipher(remote.kdbx_config), never, never);
    // A side without settings (a vault never saved) has nothing to give.
    if ((!take_kdf && !take_cipher) || !remote.kdbx_config) return;
    // Starts from the result's config, or from a default one when it has none.
    KdbxConfig merged = result.kdbx_config.value_or(KdbxConfig{});
    if (take_kdf) {
        // Taking the key derivation copies the whole remote config, so our cipher is saved first
        // and put back.
        const core::CipherVariant kept = merged.cipher;
        merged = *remote.kdbx_config;
        merged.cipher = kept;
    }
    if (take_cipher) merged.cipher = remote.kdbx_config->cipher;
    result.kdbx_config = merged;
}

namespace {

// Sums the byte lengths of the text fields, the custom field names and values, the attachment
// names and data, and the tags.
std::uint64_t version_size(const Entry& e) {
    std::uint64_t size = 0;
    for (const core::EntryTextField& field : core::kEntryTextFields)
        size += (e.*field.member).size();
    for (const auto& [name, value] : e.fields) size += name.size() + value.text.size();
    for (const auto& a : e.attachments) size += a.name.size() + a.data.size();
    for (const auto& tag : e.tags) size += tag.size();
    return size;
}

}  // namespace

// Without metadata the limits are 20 items and no size limit.
void apply_history_limits(const core::VaultMeta& meta, Entry& entry) {
    constexpr std::uint64_t kDefaultMaxItems = 20;
    std::uint64_t max_items = kDefaultMaxItems;
    std::optional<std::uint64_t> max_size;
    if (meta.kdbx_extras) {
        // -1 (stored as the same 64-bit pattern) means no limit.
        if (const auto n = meta.kdbx_extras->history_max_items)
            max_items = static_cast<std::int64_t>(*n) < 0 ? UINT64_MAX : *n;
        // A negative size, or an absent one, leaves the size unlimited.
        if (const auto n = meta.kdbx_extras->history_max_size;
            n && static_cast<std::int64_t>(*n) >= 0)
            max_size = *n;
    }
    auto& h = entry.history;
    // The oldest versions sit at the front and are dropped first. For example, 25 versions with a
    // limit of 20 erase the first 5.
    if (h.size() > max_items) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(max_items));
    if (!max_size) return;
    std::uint64_t total = 0;
    // Walks back from the newest version, keeping versions while the running total fits. For
    // example, sizes 50, 30, 40 with a limit of 80: 40 gives 40, 30 gives 70, then 50 would make
    // 120, so only the first version is erased.
    std::size_t keep_from = h.size();
    while (keep_from > 0) {
        const std::uint64_t next = total + version_size(h[keep_from - 1]);
        if (next > *max_size) break;
        total = next;
        --keep_from;
    }
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

}  // namespace tessarn::merge::detail
