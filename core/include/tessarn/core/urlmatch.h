#pragma once
// Matching entries to web addresses by host and registrable domain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarn/core/model.h"

namespace tessarn::core {

// The host of a URL-like text, letter case kept; a bracketed IPv6 address is kept whole.
std::optional<std::string> extract_host(std::string_view url);
// ASCII-lower-cased text before the first "://"; none without "://".
std::optional<std::string> scheme_of(std::string_view url);
// Registrable domain by the Public Suffix List (private section included); none for public
// suffixes and IP addresses. A trailing dot is kept.
std::optional<std::string> registrable_domain(std::string_view host);
// "localhost", "127.0.0.1", "::1", "[::1]" and "*.localhost".
bool is_local_host(std::string_view host);
// 4 equal, 3 query is a subdomain of entry, 2 entry is a subdomain of query, 1 same registrable
// domain, 0 otherwise.
std::uint8_t match_score(std::string_view query_host, std::string_view entry_host,
                         const std::optional<std::string>& query_domain);
// The entry's url (if not empty) and its non-empty "KP2A_URL*" fields in name order.
std::vector<std::string> entry_urls(const Entry& entry);
// Entries matching the URL, best first (ties by lower-cased user name, then traversal order).
std::vector<const Entry*> match_entries(const Vault& vault, std::string_view url);
// Remembers a further URL on the entry unless one of its URLs already matches the site.
bool link_url(Entry& entry, std::string_view url, const Time& now);
bool link_url(Entry& entry, std::string_view url);

}  // namespace tessarn::core
