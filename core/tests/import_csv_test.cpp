/*
 * Tests the CSV importer end to end: each test feeds CSV text to import_csv, mostly through
 * import_ok, and checks the resulting vault tree and ImportReport. The header line decides which
 * column fills each entry role. Each later row becomes an entry, with a title derived when the row
 * has none. Rows with no usable value are skipped and reported with the physical line they start
 * on. One-time codes become otp fields, favourite flags become tags, and folder paths become
 * nested groups capped at kMaxGroupDepth.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {
namespace {

using Issues = std::vector<std::pair<std::string, std::string>>;

// Runs import_csv under a fixed vault name and records a non-fatal failure on error. On error it
// returns a placeholder vault with an empty report, so the calling test goes on to fail its own
// checks instead of dereferencing an empty result.
Imported import_ok(const std::string& text) {
    auto result = import_csv(text, "csv vault");
    // gtest evaluates the streamed message only when the check fails, so error() is called only
    // when there is no value.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : Imported{Vault::create("x"), {}};
}

// The two clock readings bracket the import, so the creation time can be checked without knowing
// its exact value. A fresh entry has created equal to modified, and the empty notes cell gives
// empty notes.
TEST(ImportCsv, BasicRowBecomesEntry) {
    const Time before = Time::now();
    auto out = import_ok(
        "Title,User Name,Password,URL,Notes\n"
        "Mail,alice,s3cret,https://mail.example.org/inbox,\n");
    const Time after = Time::now();
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    const Entry& e = out.vault.root.entries[0];
    EXPECT_EQ(e.title, "Mail");
    EXPECT_EQ(e.username, "alice");
    EXPECT_EQ(e.password, "s3cret");
    EXPECT_EQ(e.url, "https://mail.example.org/inbox");
    EXPECT_EQ(e.notes, "");
    EXPECT_TRUE(e.fields.empty());
    EXPECT_TRUE(e.tags.empty());
    EXPECT_FALSE(e.expires);
    EXPECT_EQ(e.created, e.modified);
    EXPECT_GE(e.created, before);
    EXPECT_LE(e.created, after);
    EXPECT_FALSE(e.id.is_nil());
    EXPECT_EQ(out.vault.meta.name, "csv vault");
    // The whole report is compared against a default one with only three members set, so any other
    // non-zero counter or stray issue fails the test.
    ImportReport expected;
    expected.format = "csv";
    expected.entries = 1;
    expected.with_password = 1;
    EXPECT_EQ(out.report, expected);
}

// One table case: header and row are joined with newlines into a two-line CSV, and the remaining
// strings are the exact values the single entry must hold.
struct HeaderRow {
    const char* name;
    std::string header;
    std::string row;
    // Expected title, username, password, url, notes; "-" marks the otp field expected.
    std::string title, username, password, url, notes;
};

// gtest calls this overload when printing a parameter in failure output, so only the case name
// appears.
void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

class CsvHeaders : public testing::TestWithParam<HeaderRow> {};

TEST_P(CsvHeaders, RolesFromHeaderText) {
    const auto& p = GetParam();
    auto out = import_ok(p.header + "\n" + p.row + "\n");
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    const Entry& e = out.vault.root.entries[0];
    EXPECT_EQ(e.title, p.title);
    EXPECT_EQ(e.username, p.username);
    EXPECT_EQ(e.password, p.password);
    EXPECT_EQ(e.url, p.url);
    EXPECT_EQ(e.notes, p.notes);
}

// The cases show that roles come from header text alone. Headers are trimmed and compared without
// case. The first column matching a role wins, and one header cell can match several roles. With
// no title column, the title is derived, for example "first" from the user name or the host from
// the url. Cells are never trimmed, even inside quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, CsvHeaders,
    testing::Values(
        // Bitwarden's CSV: login_uri matches no URL rule.
        HeaderRow{"bitwarden_csv",
                  "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
                  "login_username,login_password,login_totp",
                  ",,login,Site,n,,0,https://s.example,u,p,", "Site", "u", "p", "", "n"},
        // Chrome / Edge export.
        HeaderRow{"chromium", "name,url,username,password,note",
                  "example.com,https://example.com/,bob,pw,hello", "example.com", "bob", "pw",
                  "https://example.com/", "hello"},
        // Firefox export: no title column, the host becomes the title.
        HeaderRow{"firefox",
                  "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\","
                  "\"timeCreated\",\"timeLastUsed\",\"timePasswordChanged\"",
                  "\"https://accounts.example.net/login\",\"carol\",\"pw\",,\"https://"
                  "accounts.example.net\",\"{1}\",\"1\",\"1\",\"1\"",
                  "accounts.example.net", "carol", "pw", "https://accounts.example.net/login", ""},
        // Safari export.
        HeaderRow{"safari", "Title,URL,Username,Password,Notes,OTPAuth",
                  "Shop,https://shop.example,dan,pw,,", "Shop", "dan", "pw", "https://shop.example",
                  ""},
        HeaderRow{"headers_trimmed_and_cased", "  NAME ,\tEMail ,PassWord\xC2\xA0, Web Site,MEMO",
                  "N,e@x,p,w,m", "N", "e@x", "p", "w", "m"},
        HeaderRow{"login_equals_user", "title,login,secret password,site,extra", "T,l,p,s,x", "T",
                  "l", "p", "s", "x"},
        HeaderRow{"first_matching_column_wins", "username,user,password,password",
                  "first,second,p1,p2", "first", "first", "p1", "", ""},
        HeaderRow{"one_cell_serves_several_roles", "username password", "both", "both", "both",
                  "both", "", ""},
        HeaderRow{"cells_not_trimmed", "title,username,password", " T , u ,\" p \"", " T ", " u ",
                  " p ", "", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// None of these inputs has a username or password column: a header with neither, empty text, blank
// lines only, or a title-and-url header. A title-and-password header with no rows succeeds further
// down, so the failure comes from the missing column, not from the missing rows.
TEST(ImportCsv, NoUserOrPasswordColumnFails) {
    for (const char* text : {"Name,Value\nx,y\n", "", "\n\n", "title,url\n"}) {
        auto result = import_csv(text, "v");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(),
                  "import parse error: no username or password column found in CSV headers");
    }
}

// The header containing "password" is not taken as the password column. Its bare base32 secret is
// wrapped in an otpauth URI with default algorithm, digits and period and stored as a protected
// field, so only with_otp is counted.
TEST(ImportCsv, OneTimePasswordHeaderIsNotPasswordColumn) {
    auto out = import_ok("Title,One-time password,Username\nT,JBFHX9CSUMMI2IFV,u\n");
    const Entry& e = out.vault.root.entries.at(0);
    EXPECT_EQ(e.password, "");
    EXPECT_EQ(e.fields.at("otp"),
              FieldValue::protect(
                  "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30"));
    EXPECT_EQ(out.report.with_otp, 1u);
    EXPECT_EQ(out.report.with_password, 0u);
}

// With no title column, the url decides the title whenever it is non-empty, even if there is a
// user name, as with u2 giving host.example. Otherwise the user name is used, even when it is
// empty. The notes-only row is the eighth physical line, so its issue says row 8. All-blank rows
// vanish without an issue, leaving 6 entries.
TEST(ImportCsv, TitleDecision) {
    auto out = import_ok(
        "username,password,url,notes\n"
        ",,https://host.example/path/x,\n"  // url only: host
        "u,,,\n"                            // user only: the user name
        ",p,,\n"                            // password only: empty user name as title
        "u2,,host.example/x,\n"             // no scheme: up to the first slash
        "u3,,https:///path,\n"              // scheme then slash: empty
        "u4,,a://b://c/d,\n"                // between the first two "://"
        ",,,only notes\n"                   // skipped with an issue
        ",,, \t\n"                          // blank: dropped silently
        ",,\n");                            // short and blank: dropped silently
    std::vector<std::string> titles;
    for (const auto& e : out.vault.root.entries) titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"host.example", "u", "", "host.example", "", "b"}));
    EXPECT_EQ(out.report.entries, 6u);
    EXPECT_EQ(out.report.issues,
              (Issues{{"(skipped row)", "row 8: no title/username/password/url value"}}));
}

TEST(ImportCsv, BlankRowWithWhitespaceValuesStillCountsAsValues) {
    // A user name of one space is not empty, so such a row yields an entry.
    auto out = import_ok("title,username,password\n, ,\n");
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    EXPECT_EQ(out.vault.root.entries[0].title, " ");
}

TEST(ImportCsv, RowNumbersFollowLinesOfMultilineCells) {
    auto out = import_ok(
        "title,password,notes\r\n"
        "A,p,\"line1\r\nline2\"\r\n"
        ",,\"note only\nspans\nthree\"\r\n"
        ",,orphan\r\n");
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    EXPECT_EQ(out.vault.root.entries[0].notes, "line1\r\nline2");
    EXPECT_EQ(out.report.issues,
              (Issues{{"(skipped row)", "row 4: no title/username/password/url value"},
                      {"(skipped row)", "row 7: no title/username/password/url value"}}));
}

TEST(ImportCsv, LineEndingsCrLfAndCr) {
    for (const std::string& eol : {std::string("\n"), std::string("\r\n"), std::string("\r")}) {
        SCOPED_TRACE(eol.size());
        auto out = import_ok("title,password" + eol + "A,1" + eol + eol + "B,2" + eol + ",,x");
        ASSERT_EQ(out.vault.root.entries.size(), 2u);
        EXPECT_EQ(out.vault.root.entries[1].title, "B");
        EXPECT_EQ(out.vault.root.entries[1].password, "2");
        ASSERT_EQ(out.report.issues.size(), 1u);
        EXPECT_EQ(out.report.issues[0].second, "row 5: no title/username/password/url value");
    }
}

// A quoted comma stays inside the cell, doubled quotes collapse to one, and "" gives an empty
// cell. Text after a closing quote is appended ("x"tail gives xtail) rather than rejected.
TEST(ImportCsv, QuotingRules) {
    auto out = import_ok(
        "title,password,notes\n"
        "\"a,b\",\"say \"\"hi\"\"\",\"\"\n"
        "\"x\"tail,p,n\n");
    ASSERT_EQ(out.vault.root.entries.size(), 2u);
    EXPECT_EQ(out.vault.root.entries[0].title, "a,b");
    EXPECT_EQ(out.vault.root.entries[0].password, "say \"hi\"");
    EXPECT_EQ(out.vault.root.entries[1].title, "xtail");
}

TEST(ImportCsv, UnclosedQuoteIsMalformedRow) {
    auto out = import_ok("title,password\nA,p\nB,\"never closed\nC,p\n");
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    ASSERT_EQ(out.report.issues.size(), 1u);
    EXPECT_EQ(out.report.issues[0].first, "(malformed row)");
    EXPECT_EQ(out.report.issues[0].second,
              "row 3: csv parse: quoted cell starting on line 3 is not closed before the end of "
              "the file");
    // The unread secret is not quoted back.
    EXPECT_EQ(out.report.issues[0].second.find("never"), std::string::npos);
}

// Unlike a bad data row, an unreadable header fails the whole import with ImportParse. Only the
// message prefix is fixed.
TEST(ImportCsv, UnreadableHeaderFails) {
    auto result = import_csv("\"title,password\n", "v");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::ImportParse);
    EXPECT_EQ(result.error().message().rfind("import parse error: quoted cell", 0), 0u);
}

// Every backslash-n pair becomes a newline, even one preceded by another backslash: "\\n" in the
// data turns into a backslash followed by a newline. Backslash-t is left as it is.
TEST(ImportCsv, NotesEscapeOnlyBackslashN) {
    auto out = import_ok("title,password,notes\nT,p,line1\\nline2\\t\\\\n\n");
    EXPECT_EQ(out.vault.root.entries.at(0).notes, "line1\nline2\\t\\\n");
}

// Spaces inside and around a secret are dropped, and lower case is accepted and written upper
// case. An existing otpauth URI keeps its label, and the defaults are inserted before its issuer.
// An invalid secret is kept as otp_unparsed, and its issue is keyed by title and gives only the
// length: "not a secret!" is 13 characters. An empty cell adds no field.
TEST(ImportCsv, OneTimeCodes) {
    auto out = import_ok(
        "title,password,totp\n"
        "Good,p, jbsw y3dp ehpk 3pxp \n"
        "Uri,p,otpauth://totp/ACME:bob?secret=JBFHX9CSUMMI2IFV&issuer=ACME\n"
        "Bad,p,not a secret!\n"
        "None,p,\n");
    const auto& entries = out.vault.root.entries;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].fields.at("otp").text,
              "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30");
    EXPECT_EQ(entries[1].fields.at("otp").text,
              "otpauth://totp/ACME:bob?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30"
              "&issuer=ACME");
    EXPECT_EQ(entries[2].fields.at("otp_unparsed"), FieldValue::protect("not a secret!"));
    EXPECT_FALSE(entries[2].fields.contains("otp"));
    EXPECT_TRUE(entries[3].fields.empty());
    EXPECT_EQ(out.report.with_otp, 2u);
    EXPECT_EQ(out.report.unparsed_otp, 1u);
    EXPECT_EQ(out.report.issues, (Issues{{"Bad", "row 4: invalid base32: <redacted, 13 chars>"}}));
}

// The favourite cell is trimmed and compared without case: Yes, TRUE, 1, starred and On tag the
// entry. The values no, x and empty leave the tags empty.
TEST(ImportCsv, Favourites) {
    auto out = import_ok(
        "title,password,favorite\n"
        "a,p,Yes\nb,p,  TRUE \nc,p,1\nd,p,no\ne,p,x\nf,p,\ng,p,starred\nh,p,On\n");
    std::vector<std::string> tagged;
    for (const auto& e : out.vault.root.entries)
        if (e.tags == std::vector<std::string>{"favorite"})
            tagged.push_back(e.title);
        else
            EXPECT_TRUE(e.tags.empty()) << e.title;
    EXPECT_EQ(tagged, (std::vector<std::string>{"a", "b", "c", "g", "h"}));
}

// Paths split on '/', segments are trimmed, and empty segments are dropped, so a, b and c share
// Work/Mail. " / " has no segment left, so d stays at the root. Names match by case, so "work" is
// a separate group. Three groups are created but folders is 2: here it rises only when a row's
// full path ends in a group not seen before.
TEST(ImportCsv, FolderPathsNormaliseAndCount) {
    auto out = import_ok(
        "title,password,folder\n"
        "a,p,Work / Mail\n"
        "b,p,Work/Mail\n"
        "c,p,/Work//Mail/\n"
        "d,p, / \n"
        "e,p,work\n");
    const Group& root = out.vault.root;
    ASSERT_EQ(root.groups.size(), 2u);
    EXPECT_EQ(root.groups[0].name, "Work");
    EXPECT_EQ(root.groups[1].name, "work");
    ASSERT_EQ(root.groups[0].groups.size(), 1u);
    const Group& mail = root.groups[0].groups[0];
    EXPECT_EQ(mail.name, "Mail");
    EXPECT_EQ(mail.entries.size(), 3u);
    EXPECT_TRUE(root.groups[0].entries.empty());
    ASSERT_EQ(root.entries.size(), 1u);
    EXPECT_EQ(root.entries[0].title, "d");
    EXPECT_EQ(out.report.folders, 2u);
    EXPECT_FALSE(mail.id.is_nil());
    EXPECT_EQ(mail.created, mail.modified);
}

// Work/Mail first creates both groups but counts once, and the later Work is already there. In the
// reverse order each row ends in a new group, giving 2.
TEST(ImportCsv, FolderCountingDependsOnOrder) {
    EXPECT_EQ(import_ok("title,password,group\na,p,Work/Mail\nb,p,Work\n").report.folders, 1u);
    EXPECT_EQ(import_ok("title,password,group\na,p,Work\nb,p,Work/Mail\n").report.folders, 2u);
}

// The chain is capped at kMaxGroupDepth levels. The last group's name joins the remaining 100000 −
// kMaxGroupDepth + 1 "d" segments with slashes, giving 2·(100000 − kMaxGroupDepth) + 1 characters.
// The trailing slash adds no segment. One issue keyed by the title reports the cap.
TEST(ImportCsv, DeepFolderPathIsBounded) {
    std::string path;
    for (int i = 0; i < 100000; ++i) path += "d/";
    auto out = import_ok("title,password,folder\nT,p," + path + "\n");
    std::size_t depth = 0;
    const Group* g = &out.vault.root;
    // Each level has exactly one child, so following groups[0] measures the depth.
    while (!g->groups.empty()) {
        g = &g->groups[0];
        ++depth;
    }
    EXPECT_EQ(depth, kMaxGroupDepth);
    ASSERT_EQ(g->entries.size(), 1u);
    // Nothing of the path is lost: the deeper levels live in the last group's name.
    EXPECT_EQ(g->name.size(), 2 * (100000 - kMaxGroupDepth) + 1);
    ASSERT_EQ(out.report.issues.size(), 1u);
    EXPECT_EQ(out.report.issues[0].first, "T");
    EXPECT_EQ(out.report.issues[0].second.rfind("row 2: folder path deeper than 64 levels", 0), 0u);
}

// Missing trailing cells read as empty. Cells beyond the header, including a quoted one containing
// a comma, are ignored. with_password counts only the row with a non-empty password.
TEST(ImportCsv, RowsOfAnyLength) {
    auto out = import_ok(
        "title,username,password,url\n"
        "Short,u\n"
        "Long,u,p,url,extra1,extra2,\"extra,3\"\n");
    ASSERT_EQ(out.vault.root.entries.size(), 2u);
    EXPECT_EQ(out.vault.root.entries[0].password, "");
    EXPECT_EQ(out.vault.root.entries[0].url, "");
    EXPECT_EQ(out.vault.root.entries[1].url, "url");
    EXPECT_EQ(out.report.with_password, 1u);
}

// A header-only file yields no entries and a report equal to the default apart from format. The
// byte-order mark is stripped before a quoted header cell too, so "Title" is still recognised.
TEST(ImportCsv, HeaderOnlyAndByteOrderMark) {
    auto out = import_ok("\xEF\xBB\xBFTitle,Password\r\n");
    EXPECT_TRUE(out.vault.root.entries.empty());
    ImportReport expected;
    expected.format = "csv";
    EXPECT_EQ(out.report, expected);
    auto bom = import_ok("\xEF\xBB\xBF\"Title\",Password\nA,p\n");
    EXPECT_EQ(bom.vault.root.entries.at(0).title, "A");
}

// Folders F0 to F99 rotate, and groups appear in first-seen order, so groups[7] is F7. It holds
// rows 7, 107, 207 and so on in row order, making its second entry site107.
TEST(ImportCsv, ManyRows) {
    std::string text = "name,url,username,password,note,folder\n";
    for (int i = 0; i < 10000; ++i)
        text += "site" + std::to_string(i) + ",https://s" + std::to_string(i) +
                ".example/,user,pw" + std::to_string(i) + ",,F" + std::to_string(i % 100) + "\n";
    auto out = import_ok(text);
    EXPECT_EQ(out.report.entries, 10000u);
    EXPECT_EQ(out.report.folders, 100u);
    EXPECT_EQ(out.vault.root.groups.size(), 100u);
    EXPECT_EQ(out.vault.root.groups[7].entries.size(), 100u);
    EXPECT_EQ(out.vault.root.groups[7].entries[1].title, "site107");
}

}  // namespace
}  // namespace tessarn::core::imports
