#include "tessarn/core/urlmatch.h"

#include <libpsl.h>

#include <algorithm>

#include "otpurl_unicode.h"

namespace tessarn::core {
namespace {

const psl_ctx_t* suffix_list() {
    // The system list (package publicsuffix) when it is newer than the built-in one; both carry
    // the private section, so hosted suffixes such as github.io separate their users' sites.
    static const psl_ctx_t* list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return list;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_subdomain_of(std::string_view host, std::string_view parent) {
    return host.size() > parent.size() && ends_with(host, parent) &&
           host[host.size() - parent.size() - 1] == '.';
}

bool all_of_chars(std::string_view text, bool (*pred)(char)) {
    return std::all_of(text.begin(), text.end(), pred);
}

// The WHATWG "ends in a number" test: such hosts are IPv4 addresses in browsers (127.0.0.1,
// 0x7f.1, 2130706433), not domain names.
bool is_ip_address(std::string_view host) {
    if (!host.empty() && host.front() == '[') return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (all_of_chars(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return all_of_chars(last.substr(2), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    return false;
}

std::string lower_host(std::string_view url) {
    auto host = extract_host(url);
    return host ? unicode::to_lower(*host) : std::string();
}

}  // namespace

std::optional<std::string> extract_host(std::string_view url) {
    std::string_view rest = url;
    const std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
        rest = rest.substr(scheme_end + 3);
        rest = rest.substr(0, rest.find("://"));
    }
    rest = rest.substr(0, rest.find('/'));
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    // Browsers end the authority of http and https URLs at a backslash as well; without this,
    // "https://evil.example\@bank.example/" would be taken for bank.example.
    const auto scheme = scheme_of(url);
    if (scheme && (*scheme == "http" || *scheme == "https")) rest = rest.substr(0, rest.find('\\'));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        // An IPv6 address is one host; cutting it at its first colon would make all of them equal.
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, close + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> scheme_of(std::string_view url) {
    const std::size_t end = url.find("://");
    if (end == std::string_view::npos) return std::nullopt;
    return unicode::ascii_lower(url.substr(0, end));
}

std::optional<std::string> registrable_domain(std::string_view host) {
    if (host.empty() || is_ip_address(host)) return std::nullopt;
    const bool trailing_dot = host.back() == '.';
    const std::string name(trailing_dot ? host.substr(0, host.size() - 1) : host);
    if (name.empty()) return std::nullopt;
    const char* domain = psl_registrable_domain(suffix_list(), name.c_str());
    if (domain == nullptr) return std::nullopt;
    std::string result(domain);
    if (trailing_dot) result.push_back('.');
    return result;
}

bool is_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
           ends_with(host, ".localhost");
}

std::uint8_t match_score(std::string_view query_host, std::string_view entry_host,
                         const std::optional<std::string>& query_domain) {
    if (query_host == entry_host) return 4;
    if (!query_domain) return 0;
    const auto entry_domain = registrable_domain(entry_host);
    if (!entry_domain || *entry_domain != *query_domain) return 0;
    if (is_subdomain_of(query_host, entry_host)) return 3;
    if (is_subdomain_of(entry_host, query_host)) return 2;
    return 1;
}

std::vector<std::string> entry_urls(const Entry& entry) {
    std::vector<std::string> urls;
    if (!entry.url.empty()) urls.push_back(entry.url);
    for (auto it = entry.fields.lower_bound(kUrlFieldPrefix); it != entry.fields.end(); ++it) {
        if (it->first.rfind(kUrlFieldPrefix, 0) != 0) break;
        if (!it->second.text.empty()) urls.push_back(it->second.text);
    }
    return urls;
}

std::vector<const Entry*> match_entries(const Vault& vault, std::string_view url) {
    const auto host = extract_host(url);
    if (!host) return {};
    const std::string query_host = unicode::to_lower(*host);
    const auto query_domain = registrable_domain(query_host);
    const auto scheme = scheme_of(url);
    // A plain-http page on a public host is never offered credentials saved for https sites.
    const bool http_only = scheme == "http" && !is_local_host(query_host);

    struct Scored {
        const Entry* entry;
        std::uint8_t score;
        std::string sort_name;
    };
    std::vector<Scored> kept;
    for (const Entry* entry : vault.live_entries()) {
        std::uint8_t best = 0;
        for (const std::string& entry_url : entry_urls(*entry)) {
            if (http_only && scheme_of(entry_url) != "http") continue;
            best = std::max(best, match_score(query_host, lower_host(entry_url), query_domain));
        }
        if (best > 0) kept.push_back({entry, best, unicode::to_lower(entry->username)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.sort_name < b.sort_name;
    });
    std::vector<const Entry*> result;
    result.reserve(kept.size());
    for (const Scored& s : kept) result.push_back(s.entry);
    return result;
}

bool link_url(Entry& entry, std::string_view url, const Time& now) {
    const std::string_view text = unicode::trim(url);
    if (text.empty()) return false;
    const auto host = extract_host(text);
    if (!host) return false;
    const std::string query_host = unicode::to_lower(*host);
    const auto query_domain = registrable_domain(query_host);
    for (const std::string& entry_url : entry_urls(entry))
        if (match_score(query_host, lower_host(entry_url), query_domain) > 0) return false;

    if (entry.url.empty()) {
        entry.url = std::string(text);
    } else {
        std::string name = kUrlFieldPrefix;
        for (unsigned n = 1; entry.fields.contains(name); ++n)
            name = std::string(kUrlFieldPrefix) + "_" + std::to_string(n);
        entry.fields[name] = FieldValue::plain(std::string(text));
    }
    entry.modified = now;
    return true;
}

bool link_url(Entry& entry, std::string_view url) { return link_url(entry, url, Time::now()); }

}  // namespace tessarn::core
