#pragma once
// The entry search: Unicode lower-casing and white-space splitting, and the scored search over a
// vault's entries that the entry list shows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarn/core/model.h"

namespace tessarn::core {

// Full Unicode lower-casing (root locale); ASCII text takes a fast path with the same result.
std::string unicode_lower(std::string_view text);
// Pieces between runs of Unicode white space; empty pieces dropped.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
// True when the query holds no search term (absent, empty or white space only).
bool without_terms(const std::optional<std::string>& query);

// Entries (in vault order) with their lower-cased titles and their order by title, built once and
// searched many times. The entries must outlive the index.
class EntrySearch {
public:
    explicit EntrySearch(std::vector<const Entry*> entries);

    // The entries a query finds, best first: every term must occur in the title, user name, URL
    // or notes (lower-cased); a term scores 20 in the title, 10 in the user name, 5 in the URL and
    // 1 in the notes; the whole query as the title adds 100, as its start 50. Ties go by title
    // (byte order), then vault order. Without terms: every entry, by title.
    std::vector<const Entry*> find(const std::optional<std::string>& query) const;

    std::size_t size() const { return m_entries.size(); }

private:
    std::vector<const Entry*> m_entries;
    std::vector<std::string> m_titles;      // lower-cased
    std::vector<std::uint32_t> m_by_title;  // positions in m_entries
    std::vector<std::uint32_t> m_rank;      // m_rank[position]: its place in m_by_title
};

}  // namespace tessarn::core
