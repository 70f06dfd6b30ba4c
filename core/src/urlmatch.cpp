#include "tessarn/core/urlmatch.h"

namespace tessarn::core {

std::optional<std::string> extract_host(std::string_view) { return std::nullopt; }
std::optional<std::string> scheme_of(std::string_view) { return std::nullopt; }
std::optional<std::string> registrable_domain(std::string_view) { return std::nullopt; }
bool is_local_host(std::string_view) { return false; }
std::uint8_t match_score(std::string_view, std::string_view, const std::optional<std::string>&) {
    return 0;
}
std::vector<std::string> entry_urls(const Entry&) { return {}; }
std::vector<const Entry*> match_entries(const Vault&, std::string_view) { return {}; }
bool link_url(Entry&, std::string_view, const Time&) { return false; }
bool link_url(Entry& entry, std::string_view url) { return link_url(entry, url, Time::now()); }

}  // namespace tessarn::core
