#pragma once
// Builds a fresh vault's group tree from folder paths. Groups are found by the first subgroup with
// the exact name, as the importers want; a side index makes each lookup cheap so that imports with
// many folders stay linear.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "imports/common.h"
#include "tessarn/core/model.h"

namespace tessarn::core::imports::detail {

class GroupTree {
public:
    // `vault` must have been made fresh; every group below its root is created through this object.
    GroupTree(Vault& vault, IdPool& ids) : m_vault(vault), m_ids(ids) {}

    // True when every group along `pieces` exists already.
    bool exists(const std::vector<std::string>& pieces) const;
    // Walks `pieces` from the root, creating missing groups; returns the number created.
    std::size_t walk(const std::vector<std::string>& pieces, std::vector<std::size_t>& index_path);
    // The group reached by an index path from the root group.
    Group& at(const std::vector<std::size_t>& index_path);

private:
    Vault& m_vault;
    IdPool& m_ids;
    std::unordered_map<std::string, std::vector<std::size_t>> m_paths;
};

// Returns `pieces` bounded to kMaxGroupDepth levels: the deeper pieces are kept, joined by "/",
// in the name of the last allowed level. `cut` is set when that happened.
std::vector<std::string> bound_depth(std::vector<std::string> pieces, bool& cut);

// A group made by an importer: fresh identifier, the given name, both times now.
Group new_group(std::string name, IdPool& ids);

}  // namespace tessarn::core::imports::detail
