#include "tessarn/core/urlmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarn::core {
namespace {

using OptText = std::optional<std::string>;

TEST(ExtractHost, Table) {
    struct Row {
        const char* url;
        OptText host;
    };
    for (const Row& row : std::vector<Row>{
             {"https://user:pw@Login.Example.com:8443/path/x?q=1#frag", "Login.Example.com"},
             {"example.com/path", "example.com"},
             {"mailto:someone", "mailto"},
             {"", std::nullopt},
             {"https://", std::nullopt},
             {"https:///path", std::nullopt},
             {"ftp://a@b@host.example", "host.example"},
             {"https://host.example?x=/y", "host.example"},
             {"https://host.example#a@b", "host.example"},
             {"a://b://c", "b"},
             {"https://[2001:db8::1]:8443/x", "[2001:db8::1]"},
             {"https://[::1]/", "[::1]"},
             {"https://[fe80::1/", std::nullopt},
             // Browsers end the host of http and https URLs at a backslash.
             {"https://evil.example\\@bank.example/", "evil.example"},
             {"HTTP://evil.example\\@bank.example", "evil.example"},
             {"https://bank.example\\path", "bank.example"},
             // Other schemes keep the backslash as an ordinary character.
             {"ssh://evil\\@host.example", "host.example"},
             {"evil.example\\@bank.example", "bank.example"},
         }) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(extract_host(row.url), row.host);
    }
}

TEST(SchemeOf, Table) {
    EXPECT_EQ(scheme_of("HTTP://x"), "http");
    EXPECT_EQ(scheme_of("a.b"), std::nullopt);
    EXPECT_EQ(scheme_of("://x"), "");
    EXPECT_EQ(scheme_of("androidapp://com.example"), "androidapp");
}

TEST(RegistrableDomain, Table) {
    struct Row {
        const char* host;
        OptText domain;
    };
    for (const Row& row : std::vector<Row>{
             {"login.example.co.uk", "example.co.uk"},
             {"example.co.uk", "example.co.uk"},
             {"co.uk", std::nullopt},
             {"uk", std::nullopt},
             {"localhost", std::nullopt},
             {"a.localhost", "a.localhost"},
             {"www.example.com.", "example.com."},
             {"com.", std::nullopt},
             {"", std::nullopt},
             {"a.b.c.example.com", "example.com"},
             // Wildcard and exception rules.
             {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
             {"www.city.kawasaki.jp", "city.kawasaki.jp"},
             // Private section: sites of different users of a hosting suffix are separate.
             {"alice.github.io", "alice.github.io"},
             {"www.alice.github.io", "alice.github.io"},
             {"github.io", std::nullopt},
             {"foo.blogspot.com", "foo.blogspot.com"},
             {"bucket.s3.amazonaws.com", "bucket.s3.amazonaws.com"},
             // Labels compare as written: the list holds lower case only.
             {"www.Example.CO.UK", "CO.UK"},
             // Internationalised names, in Unicode and in Punycode.
             {"www.\xE9\xA3\x9F\xE7\x8B\xAE.\xE5\x85\xAC\xE5\x8F\xB8.cn",
              "\xE9\xA3\x9F\xE7\x8B\xAE.\xE5\x85\xAC\xE5\x8F\xB8.cn"},
             {"www.xn--85x722f.xn--55qx5d.cn", "xn--85x722f.xn--55qx5d.cn"},
             // Unlisted top-level label: the default rule.
             {"host.internal-tld", "host.internal-tld"},
             // IP addresses are not domain names.
             {"127.0.0.1", std::nullopt},
             {"10.0.0.1", std::nullopt},
             {"192.168.0.1.", std::nullopt},
             {"0x7f.1", std::nullopt},
             {"2130706433", std::nullopt},
             {"[::1]", std::nullopt},
             {"[2001:db8::1]", std::nullopt},
             {"host.0xfoo", "host.0xfoo"},
         }) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(registrable_domain(row.host), row.domain);
    }
}

TEST(MatchScore, Table) {
    struct Row {
        const char* query;
        const char* entry;
        std::uint8_t score;
    };
    for (const Row& row : std::vector<Row>{
             {"app.example.com", "example.com", 3},
             {"example.com", "app.example.com", 2},
             {"a.example.com", "b.example.com", 1},
             {"a.example.com", "example.org", 0},
             {"localhost", "localhost", 4},
             {"example.com", "example.com", 4},
             {"xexample.com", "example.com", 0},
             {"deep.app.example.com", "app.example.com", 3},
             {"alice.github.io", "bob.github.io", 0},
             {"www.alice.github.io", "alice.github.io", 3},
             {"login.example.co.uk", "shop.example.co.uk", 1},
             {"example.co.uk", "other.co.uk", 0},
             {"10.0.0.1", "192.168.0.1", 0},
             {"10.0.0.1", "10.0.0.1", 4},
             {"[2001:db8::1]", "[2001:db8::2]", 0},
             {"[2001:db8::1]", "[2001:db8::1]", 4},
             {"", "", 4},
         }) {
        SCOPED_TRACE(std::string(row.query) + " / " + row.entry);
        EXPECT_EQ(match_score(row.query, row.entry, registrable_domain(row.query)), row.score);
    }
}

TEST(LocalHost, Table) {
    for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]", "app.localhost"})
        EXPECT_TRUE(is_local_host(host)) << host;
    for (const char* host : {"localhost.example", "127.0.0.2", "xlocalhost", "example.com"})
        EXPECT_FALSE(is_local_host(host)) << host;
}

Entry entry_with(std::string username, std::string url,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    Entry e;
    e.title = username + "@" + url;
    e.username = std::move(username);
    e.url = std::move(url);
    for (auto& [name, value] : extra) e.fields[name] = FieldValue::plain(value);
    return e;
}

TEST(EntryUrls, OrderAndFilter) {
    Entry e = entry_with("u", "https://main.example",
                         {{"KP2A_URL_2", "https://two.example"},
                          {"KP2A_URL_10", "https://ten.example"},
                          {"KP2A_URL", "https://zero.example"},
                          {"KP2A_URL_1", ""},
                          {"KP2A_UR", "https://not.example"},
                          {"KP2A_URLx", "https://x.example"},
                          {"LATER", "https://later.example"}});
    e.fields["KP2A_URL_3"] = FieldValue::protect("https://three.example");
    EXPECT_EQ(entry_urls(e),
              (std::vector<std::string>{"https://main.example", "https://zero.example",
                                        "https://ten.example", "https://two.example",
                                        "https://three.example", "https://x.example"}));
    e.url.clear();
    EXPECT_EQ(entry_urls(e).front(), "https://zero.example");
}

std::vector<std::string> titles(const std::vector<const Entry*>& entries) {
    std::vector<std::string> out;
    for (const Entry* e : entries) out.push_back(e->title);
    return out;
}

TEST(MatchEntries, SchemeRuleAndScores) {
    Vault vault = Vault::create("v");
    vault.root.entries.push_back(entry_with("a", "https://shop.example.com/login"));
    Group sub;
    sub.name = "sub";
    sub.entries.push_back(entry_with("b", "http://shop.example.com"));
    sub.entries.push_back(entry_with("c", "https://example.com"));
    sub.entries.push_back(entry_with("d", "https://localhost:3000"));
    sub.entries.push_back(entry_with("e", "https://dev.localhost"));
    sub.entries.push_back(
        entry_with("f", "notes.example.org", {{"KP2A_URL_1", "https://Shop.Example.com"}}));
    vault.root.groups.push_back(sub);

    // http on a public host: only http entry URLs count.
    EXPECT_EQ(titles(match_entries(vault, "http://shop.example.com/cart")),
              (std::vector<std::string>{"b@http://shop.example.com"}));
    // https: every scheme counts; the KP2A_URL field scores 4 after lower-casing.
    EXPECT_EQ(
        titles(match_entries(vault, "https://SHOP.example.com/cart")),
        (std::vector<std::string>{"a@https://shop.example.com/login", "b@http://shop.example.com",
                                  "f@notes.example.org", "c@https://example.com"}));
    // No scheme: every URL passes.
    EXPECT_EQ(match_entries(vault, "www.example.com").size(), 4u);
    // Local hosts ignore the scheme rule.
    EXPECT_EQ(titles(match_entries(vault, "http://localhost:8080")),
              (std::vector<std::string>{"d@https://localhost:3000"}));
    EXPECT_EQ(titles(match_entries(vault, "http://dev.localhost")),
              (std::vector<std::string>{"e@https://dev.localhost"}));
    EXPECT_TRUE(match_entries(vault, "").empty());
    EXPECT_TRUE(match_entries(vault, "https://").empty());
    EXPECT_TRUE(match_entries(vault, "https://other.example.net").empty());
}

TEST(MatchEntries, SortByScoreThenUserName) {
    Vault vault = Vault::create("v");
    vault.root.entries.push_back(entry_with("bob", "https://example.com"));
    vault.root.entries.push_back(entry_with("zed", "https://www.example.com"));
    vault.root.entries.push_back(entry_with("Alice", "https://example.com"));
    vault.root.entries.push_back(entry_with("ALICE", "https://example.com"));
    vault.root.entries.push_back(entry_with("alice", "https://example.com"));
    vault.root.entries.push_back(entry_with("ann", "https://a.example.com"));
    const auto found = match_entries(vault, "https://example.com");
    EXPECT_EQ(titles(found), (std::vector<std::string>{
                                 "Alice@https://example.com", "ALICE@https://example.com",
                                 "alice@https://example.com", "bob@https://example.com",
                                 "ann@https://a.example.com", "zed@https://www.example.com"}));
}

TEST(MatchEntries, AddressesAndHostingSuffixesStaySeparate) {
    Vault vault = Vault::create("v");
    vault.root.entries.push_back(entry_with("router", "http://192.168.0.1"));
    vault.root.entries.push_back(entry_with("nas", "http://10.0.0.1:5000"));
    vault.root.entries.push_back(entry_with("v6", "https://[2001:db8::1]/"));
    vault.root.entries.push_back(entry_with("alice", "https://alice.github.io"));
    vault.root.entries.push_back(entry_with("bank", "https://bank.example/"));
    EXPECT_EQ(titles(match_entries(vault, "http://10.0.0.1/admin")),
              (std::vector<std::string>{"nas@http://10.0.0.1:5000"}));
    EXPECT_TRUE(match_entries(vault, "http://172.16.0.1").empty());
    EXPECT_TRUE(match_entries(vault, "https://[2001:db8::2]/").empty());
    EXPECT_EQ(match_entries(vault, "https://[2001:db8::1]:443").size(), 1u);
    EXPECT_TRUE(match_entries(vault, "https://mallory.github.io").empty());
    EXPECT_TRUE(match_entries(vault, "https://evil.example\\@bank.example/").empty());
}

TEST(LinkUrl, FillsUrlThenSeries) {
    const Time then = Time::from_unix(1000);
    const Time now = Time::from_unix(2000);
    Entry e;
    e.modified = then;
    EXPECT_TRUE(link_url(e, "  https://one.example/x  ", now));
    EXPECT_EQ(e.url, "https://one.example/x");
    EXPECT_EQ(e.modified, now);

    e.fields["KP2A_URL"] = FieldValue::plain("");  // present, even if empty
    EXPECT_TRUE(link_url(e, "https://two.example", now));
    EXPECT_EQ(e.fields.at("KP2A_URL_1"), FieldValue::plain("https://two.example"));
    EXPECT_TRUE(link_url(e, "three.example", now));
    EXPECT_EQ(e.fields.at("KP2A_URL_2"), FieldValue::plain("three.example"));
    EXPECT_EQ(e.fields.at("KP2A_URL"), FieldValue::plain(""));
}

TEST(LinkUrl, NothingChangesWhenPresentOrHostless) {
    const Time then = Time::from_unix(1000);
    Entry e = entry_with("u", "https://login.example.com");
    e.fields["KP2A_URL"] = FieldValue::plain("https://shop.example.org");
    e.modified = then;
    const Entry before = e;
    for (const char* url : {"https://other.example.com", "http://LOGIN.example.com:81",
                            "example.com", "https://a.shop.example.org", "   ", "", "https://"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(link_url(e, url, Time::from_unix(5000)));
        EXPECT_EQ(e, before);
    }
    // Different addresses are different sites, and so are two users of a hosting suffix.
    Entry ip = entry_with("u", "http://10.0.0.1");
    EXPECT_TRUE(link_url(ip, "http://10.0.0.2", Time::from_unix(5000)));
    Entry pages = entry_with("u", "https://alice.github.io");
    EXPECT_TRUE(link_url(pages, "https://bob.github.io", Time::from_unix(5000)));

    Entry clock = entry_with("u", "https://a.example");
    const Time start = Time::now();
    EXPECT_TRUE(link_url(clock, "https://b.example"));
    EXPECT_GE(clock.modified, start);
}

}  // namespace
}  // namespace tessarn::core
