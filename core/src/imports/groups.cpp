/*
 * Builds groups under a vault's root from lists of names and finds them again without searching
 * the tree. walk appends missing groups and records, for each prefix of the list, a
 * length-prefixed key mapped to the child indices leading from the root to that group; exists only
 * consults that map, and at follows stored indices back to a group. Indices are kept instead of
 * pointers because push_back on a groups vector may move the groups it holds.
 */
#include "imports/groups.h"

#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports::detail {

namespace {

// Length-prefixed so that no two different piece lists share a key.
void append_key(std::string& key, const std::string& piece) {
    // For example {"a:b"} gives 3:a:b while {"a","b"} gives 1:a1:b.
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
}

}  // namespace

bool GroupTree::exists(const std::vector<std::string>& pieces) const {
    std::string key;
    for (const auto& piece : pieces) append_key(key, piece);
    return m_paths.contains(key);
}

std::size_t GroupTree::walk(const std::vector<std::string>& pieces,
                            std::vector<std::size_t>& index_path) {
    std::size_t created = 0;
    std::string key;
    index_path.clear();
    Group* current = &m_vault.root;
    for (const auto& piece : pieces) {
        append_key(key, piece);
        auto found = m_paths.find(key);
        if (found != m_paths.end()) {
            // The stored path is taken whole; it already holds every index from the root to this
            // group.
            index_path = found->second;
            // current is the parent reached so far, so only the last index is needed to step down.
            current = &current->groups[index_path.back()];
            continue;
        }
        current->groups.push_back(new_group(piece, m_ids));
        index_path.push_back(current->groups.size() - 1);
        m_paths.emplace(key, index_path);
        current = &current->groups.back();
        ++created;
    }
    return created;
}

Group& GroupTree::at(const std::vector<std::size_t>& index_path) {
    Group* g = &m_vault.root;
    for (std::size_t i : index_path) g = &g->groups[i];
    return *g;
}

std::vector<std::string> bound_depth(std::vector<std::string> pieces, bool& cut) {
    cut = pieces.size() > kMaxGroupDepth;
    if (!cut) return pieces;
    // With a bound of 3, for example, {a,b,c,d,e} becomes {a,b,c/d/e}.
    std::string rest = pieces[kMaxGroupDepth - 1];
    for (std::size_t i = kMaxGroupDepth; i < pieces.size(); ++i) {
        rest += '/';
        rest += pieces[i];
    }
    pieces.resize(kMaxGroupDepth);
    pieces.back() = std::move(rest);
    return pieces;
}

Group new_group(std::string name, IdPool& ids) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    // Only the identifier is set here; the other members start from their defaults and are filled
    // below.
    Group g{.id = ids.next()};
#pragma GCC diagnostic pop
    g.name = std::move(name);
    g.created = Time::now();
    g.modified = g.created;
    return g;
}

}  // namespace tessarn::core::imports::detail
