// The vault's groups as a browser files logins in them: the tree without the Recycle Bin, and a
// path of groups created on demand.
#include <functional>

#include "session_access.h"
#include "tessarn/bridge/api.h"

namespace tessarn::bridge {

namespace {

// Depth first, each group after its parent; the bin and everything under it skipped.
void collect(const core::Group& group, std::uint32_t depth, const std::optional<core::EntryId>& bin,
             std::vector<VaultGroup>& out) {
    // The depth check keeps the root even when the bin's id is the root's. A bin found deeper ends
    // the walk there, so none of its subgroups are listed. For root → A → A/B and root → C, the
    // output is root at 0, A at 1, A/B at 2 and C at 1.
    if (bin && group.id == *bin && depth > 0) return;
    out.push_back(VaultGroup{.id = group.id.to_string(), .name = group.name, .depth = depth});
    for (const core::Group& sub : group.groups) collect(sub, depth + 1, bin, out);
}

// Returns the first group with this id in a depth-first walk, or null. The bin's subtree is never
// entered, so a group inside the bin is not found.
core::Group* find_live(core::Group& group, const core::EntryId& id,
                       const std::optional<core::EntryId>& bin) {
    if (bin && group.id == *bin) return nullptr;
    if (group.id == id) return &group;
    for (core::Group& sub : group.groups) {
        if (core::Group* found = find_live(sub, id, bin)) return found;
    }
    return nullptr;
}

}  // namespace

core::Group* live_group(core::Vault& vault, const core::EntryId& id) {
    // The root is answered first because find_live would return null for it if the root carried
    // the bin's id.
    if (vault.root.id == id) return &vault.root;
    return find_live(vault.root, id, vault.recycle_bin());
}

Result<std::vector<VaultGroup>> vault_groups() {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    std::vector<VaultGroup> out;
    collect(open->vault.root, 0, open->vault.recycle_bin(), out);
    return out;
}

Result<VaultGroup> create_group_path(const std::vector<std::string>& path) {
    // Empty names are dropped, so {"", "Work", "", "Mail"} walks Work then Mail. A path of only
    // empty names fails with GroupNotFound before the lock is taken.
    std::vector<std::string> names;
    for (const std::string& name : path) {
        if (!name.empty()) names.push_back(name);
    }
    if (names.empty()) return error(ErrorCode::GroupNotFound, "no group named");

    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    core::Vault& vault = open->vault;
    const std::optional<core::EntryId> bin = vault.recycle_bin();
    core::Group* at = &vault.root;
    std::uint32_t depth = 0;
    for (const std::string& name : names) {
        core::Group* next = nullptr;
        // The first child with this exact name is taken. The bin never counts as a match, so
        // asking for a group named like the bin creates a new one beside it.
        for (core::Group& sub : at->groups) {
            if (sub.name == name && !(bin && sub.id == *bin)) {
                next = &sub;
                break;
            }
        }
        if (next == nullptr) {
            core::Group created;
            created.id = core::EntryId::new_v4();
            created.name = name;
            created.created = core::Time::now();
            created.modified = created.created;
            at->groups.push_back(std::move(created));
            // The push went into at's own list, so back() is the group just made. Later steps only
            // add to the children's lists, never to this one.
            next = &at->groups.back();
        }
        at = next;
        ++depth;
    }
    // depth is the number of non-empty names, which is the depth vault_groups reports for the same
    // group.
    return VaultGroup{.id = at->id.to_string(), .name = at->name, .depth = depth};
}

}  // namespace tessarn::bridge
