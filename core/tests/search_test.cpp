// The entry search: which entries a query keeps and in which order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessarn/core/search.h"

namespace tessarn::core {
namespace {

struct Row {
    std::string title;
    std::string username;
    std::string url;
    std::string notes;
};

struct SearchCase {
    const char* name;
    std::vector<Row> vault;  // in vault order
    std::optional<std::string> query;
    std::vector<std::string> expected;  // "title", or "title/username" where it has one
};

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class EntrySearchCases : public ::testing::TestWithParam<SearchCase> {};

TEST_P(EntrySearchCases, FindsAndOrders) {
    const SearchCase& c = GetParam();
    std::vector<Entry> entries;
    for (const Row& row : c.vault) {
        Entry e;
        e.id = EntryId::new_v4();
        e.title = row.title;
        e.username = row.username;
        e.url = row.url;
        e.notes = row.notes;
        // Never searched: the password and custom fields.
        e.password = "hunter2";
        e.fields["extra"] = FieldValue::protect("hunter2");
        entries.push_back(std::move(e));
    }
    std::vector<const Entry*> pointers;
    for (const Entry& e : entries) pointers.push_back(&e);
    const EntrySearch search(pointers);

    std::vector<std::string> found;
    for (const Entry* e : search.find(c.query)) {
        found.push_back(e->username.empty() ? e->title : e->title + "/" + e->username);
    }
    EXPECT_EQ(found, c.expected);
}

const SearchCase kCases[] = {
    // bank: 100 (equal) + 50 (prefix) + 20; My Bank 20; Mail 10 (user); Notes only 1.
    {"scores_title_user_url_and_notes",
     {{"Notes only", "", "", "my bank pin"},
      {"My Bank", "", "", ""},
      {"Unrelated", "", "", ""},
      {"bank", "", "", ""},
      {"Mail", "bank-user", "", ""}},
     "Bank",
     {"bank", "My Bank", "Mail/bank-user", "Notes only"}},
    // GitLab: 20 + 20; "Work git": 20 (git in title) + 5 (lab in url); the rest lack a term.
    {"every_term_must_occur_somewhere",
     {{"GitHub", "", "", ""},
      {"GitLab", "", "", ""},
      {"Work git", "", "https://lab.example", ""},
      {"Lab", "", "", ""}},
     "git lab",
     {"GitLab", "Work git"}},
    {"full_unicode_lower_casing",
     {{"\xc3\x84RGER", "", "", ""}, {"other", "", "", ""}},  // ÄRGER
     "\xc3\xa4rger",
     {"\xc3\x84RGER"}},
    {"equal_scores_keep_vault_order",
     {{"alpha", "first", "", ""}, {"Alpha", "second", "", ""}},
     "alpha",
     {"alpha/first", "Alpha/second"}},
    {"no_terms_lists_everything_by_lower_cased_title",
     {{"beta", "", "", ""}, {"Alpha", "", "", ""}, {"alpha", "x", "", ""}, {"Gamma", "", "", ""}},
     "  \t ",
     {"Alpha", "alpha/x", "beta", "Gamma"}},
    {"absent_query_lists_everything",
     {{"b", "", "", ""}, {"a", "", "", ""}},
     std::nullopt,
     {"a", "b"}},
    {"password_and_fields_are_not_searched", {{"Site", "", "", ""}}, "hunter2", {}},
};

INSTANTIATE_TEST_SUITE_P(Queries, EntrySearchCases, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SearchText, WithoutTermsMeansAbsentEmptyOrWhiteSpaceOnly) {
    EXPECT_TRUE(without_terms(std::nullopt));
    EXPECT_TRUE(without_terms(std::string()));
    EXPECT_TRUE(without_terms(std::string(" \t\xe2\x80\x83")));  // with an em space
    EXPECT_FALSE(without_terms(std::string(" a ")));
    EXPECT_EQ(split_unicode_whitespace("a\xe2\x80\x83"
                                       "b  c"),
              (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tessarn::core
