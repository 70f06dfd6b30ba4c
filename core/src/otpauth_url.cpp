#include "otpauth_url.h"

#include <arpa/inet.h>

#include <cstdint>

#include "otpurl_unicode.h"

namespace tessarn::core::otpauth {
namespace {

// Returns the digit value of a hex character in either case, or -1, which callers test as "not
// hex".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// WHATWG forbidden host code points for opaque hosts (":" and "/?#@" are delimiters here).
bool forbidden_host_char(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Escaped dots match case-insensitively, so "%2E" counts as "." just as "%2e" does.
bool is_single_dot(std::string_view s) { return s == "." || unicode::ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
    const std::string l = unicode::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A host in brackets must parse as an IPv6 address through inet_pton and is returned with its
// brackets. Any other host, even an empty one, passes unless it holds a forbidden character, and
// it is returned unchanged, with no lowercasing or percent decoding.
Expected<std::string, std::string> parse_host(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return fail(std::string("invalid IPv6 address"));
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr addr{};
        if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1)
            return fail(std::string("invalid IPv6 address"));
        return std::string(host);
    }
    for (char c : host)
        if (forbidden_host_char(c)) return fail(std::string("invalid domain character"));
    return std::string(host);
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_sign) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after "%", so a "%" in either of the last two places is
        // copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const char a = text[i + 1];
            const char b = text[i + 2];
            int value = -1;
            // With plus_sign, "%+5" decodes to the byte 5, a one-digit value taken from b alone.
            if (hex_value(a) >= 0 && hex_value(b) >= 0)
                value = hex_value(a) * 16 + hex_value(b);
            else if (plus_sign && a == '+' && hex_value(b) >= 0)
                value = hex_value(b);
            // When neither form matches, value stays -1 and the "%" falls through to be copied, so
            // "%zz" stays "%zz".
            if (value >= 0) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Expected<Url, std::string> parse(std::string_view input) {
    // WHATWG: strip leading and trailing C0 controls and spaces, remove tabs and newlines.
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    constexpr std::string_view kPrefix = "otpauth://";
    // rfind at position 0 tests for a prefix; the scheme match is case-sensitive after trimming.
    if (text.rfind(kPrefix, 0) != 0) return fail(std::string("relative URL without a base"));
    std::string_view rest(text);
    rest.remove_prefix(kPrefix.size());

    // Authority runs to the first "/", "?" or "#" (backslash is ordinary in non-special URLs).
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // With no delimiter, rest becomes empty and the whole remainder is the authority.
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last "@" ends the userinfo, so "a@b@host" gives host "host"; the userinfo itself is
    // dropped.
    const std::size_t at = authority.rfind('@');
    const bool had_userinfo = at != std::string_view::npos;
    std::string_view host_port = had_userinfo ? authority.substr(at + 1) : authority;

    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // Brackets are tracked so that the colons inside an IPv6 literal such as "[::1]:80" are not
    // taken for the port.
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') in_brackets = true;
        if (host_port[i] == ']') in_brackets = false;
        if (host_port[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host.empty()) return fail(std::string("empty host"));
        std::string_view port = host_port.substr(colon + 1);
        std::uint32_t value = 0;
        // Only ASCII digits pass, and the value is checked after each digit, so it is rejected as
        // soon as it exceeds 65535. An empty port passes as 0. The port is checked but not kept in
        // Url.
        for (char c : port) {
            if (c < '0' || c > '9') return fail(std::string("invalid port number"));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return fail(std::string("invalid port number"));
        }
    }
    // An "@" with nothing after it is rejected even when no port follows.
    if (had_userinfo && host.empty()) return fail(std::string("empty host"));
    auto parsed_host = parse_host(host);
    if (!parsed_host) return fail(parsed_host.error());

    Url url;
    url.host = std::move(*parsed_host);

    // The fragment is cut first, so the query ends at "#", and a "?" after "#" starts no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));

    // Path segments with "." and ".." resolved.
    if (!path.empty()) {
        std::vector<std::string_view> segments;
        // Here rest can only start with "/", since an empty path is what remains when "?" or "#"
        // came first.
        std::string_view p = path.substr(1);  // path begins with "/"
        while (true) {
            const std::size_t slash = p.find('/');
            std::string_view segment = p.substr(0, slash);
            const bool last = slash == std::string_view::npos;
            // A final "." or ".." leaves an empty segment so that the path keeps its trailing
            // slash. For example, "/a/b/.." resolves to "/a/" and "/a/./b/../c" to "/a/c", and
            // ".." at the root removes nothing.
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(segment);
            }
            if (last) break;
            p = p.substr(slash + 1);
        }
        for (std::string_view segment : segments) {
            url.path.push_back('/');
            url.path.append(segment);
        }
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (true) {
        const std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // Empty pieces, such as those from "a&&b" or a trailing "&", are skipped; a piece without
        // "=" gives an empty value.
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view()
                                                           : piece.substr(eq + 1));
            // "+" becomes a space before decoding, so an escaped "%2B" still yields a literal "+".
            for (char& c : name)
                if (c == '+') c = ' ';
            for (char& c : value)
                if (c == '+') c = ' ';
            pairs.emplace_back(unicode::utf8_lossy(percent_decode(name, false)),
                               unicode::utf8_lossy(percent_decode(value, false)));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return pairs;
}

}  // namespace tessarn::core::otpauth
