/*
 * Exercises the KeePass XML importer end to end: each test builds or reads a document, runs it
 * through import_keepass_xml (or import_auto for the CSV case) and checks the resulting vault
 * tree, the entry fields and the ImportReport counters and issues. The builders doc, entry and str
 * put documents together by plain string concatenation with no escaping, so each test's text is
 * exactly the XML the parser sees; this is how the tests inject entities, CDATA and attributes.
 * import_ok and only_entry turn a failed import or a wrong entry count into a recorded failure
 * plus an empty placeholder, so later checks fail cleanly instead of crashing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tessarn/core/imports/imports.h"
#include "tessarn/testing/fixtures.h"

namespace tessarn::core::imports {
namespace {

using Issues = std::vector<std::pair<std::string, std::string>>;
using Fields = std::map<std::string, FieldValue>;

// Reads in binary mode so CR LF pairs and UTF-8 bytes reach the importer untouched; a missing file
// is recorded as a failure and yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Imported import_ok(const std::string& text) {
    // The vault name comes from this argument, not from the document's DatabaseName, which the
    // tests expect to be ignored.
    auto result = import_keepass_xml(text, "xml vault");
    // gtest evaluates the streamed message only when the check fails, so error() is read only on a
    // failed result.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // On failure, returns a placeholder vault with a default report so the caller's checks still
    // run and fail on their own.
    return result ? std::move(*result) : Imported{Vault::create("x"), {}};
}

// A document whose top-level group holds `body`.
std::string doc(const std::string& body) {
    // The top group is named Top here, but tests expect root.name to be "Root", so the importer
    // maps this group onto the vault root without taking its name.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><DatabaseName>Ignored"
           "</DatabaseName></Meta><Root><Group><Name>Top</Name>" +
           body + "</Group></Root></KeePassFile>";
}

// attrs is pasted straight after "<Value", so it must begin with a space, as in "
// Protected=\"True\""; key and value are inserted unescaped.
std::string str(const std::string& key, const std::string& value, const std::string& attrs = "") {
    return "<String><Key>" + key + "</Key><Value" + attrs + ">" + value + "</Value></String>";
}

std::string entry(const std::string& inner) { return "<Entry>" + inner + "</Entry>"; }

const Entry& only_entry(const Imported& out) {
    // A static default entry gives a reference that stays valid when the vault is empty; the size
    // check has already recorded the failure.
    static const Entry none;
    EXPECT_EQ(out.vault.root.entries.size(), 1u);
    return out.vault.root.entries.empty() ? none : out.vault.root.entries[0];
}

TEST(ImportKeePassXml, KeePassXcExport) {
    // Taken before the import so values the importer stamps with the current time (for example a
    // group with no times) can be bounded from below.
    const Time before = Time::now();
    auto out =
        import_ok(read_file(TESSARN_SOURCE_DIR "/core/tests/data/imports/keepassxc_export.xml"));
    const Group& root = out.vault.root;
    EXPECT_EQ(root.name, "Root");
    EXPECT_EQ(out.vault.meta.name, "xml vault");

    ASSERT_EQ(root.entries.size(), 1u);
    const Entry& bank = root.entries[0];
    EXPECT_EQ(bank.id.to_string(), "12345678-9abc-def0-1234-56789abcdef0");
    EXPECT_EQ(bank.title, "Bank");
    EXPECT_EQ(bank.username, "alice");
    // The fixture stores this with entity references, so the check proves they are decoded to &
    // and <.
    EXPECT_EQ(bank.password, "p&ss<word>");
    EXPECT_EQ(bank.url, "https://bank.example/login");
    EXPECT_EQ(bank.notes, "line one\nline two");
    EXPECT_EQ(bank.tags, (std::vector<std::string>{"banking", "personal"}));
    EXPECT_EQ(bank.created, *Time::parse_rfc3339("2023-03-04T05:06:07Z"));
    EXPECT_EQ(bank.modified, *Time::parse_rfc3339("2024-04-05T06:07:08Z"));
    EXPECT_TRUE(bank.history.empty());
    // Strings other than the standard ones become fields; the protection flag follows the Value
    // attribute, and the otp value is kept as a protected URI.
    EXPECT_EQ(
        bank.fields,
        (Fields{{"Branch", FieldValue::plain("Main street")},
                {"PIN", FieldValue::protect("4321")},
                {"otp", FieldValue::protect("otpauth://totp/Bank:alice?secret=JBFHX9CSUMMI2IFV"
                                            "&algorithm=SHA1&digits=6&period=30&issuer=Bank")}}));

    ASSERT_EQ(root.groups.size(), 2u);
    const Group& work = root.groups[0];
    EXPECT_EQ(work.name, "Work");
    EXPECT_GE(work.created, before);
    ASSERT_EQ(work.entries.size(), 1u);
    EXPECT_EQ(work.entries[0].title, "Intranet");
    EXPECT_EQ(work.entries[0].password, "hunter2");
    ASSERT_EQ(work.groups.size(), 1u);
    EXPECT_EQ(work.groups[0].name, "Mail");
    const Entry& webmail = work.groups[0].entries.at(0);
    EXPECT_EQ(webmail.username, "bob@example.org");
    EXPECT_EQ(webmail.password, "");
    // A code that does not parse is kept under otp_unparsed instead of otp, still protected, so
    // nothing is lost.
    EXPECT_EQ(webmail.fields,
              (Fields{{"KPEX_PASSKEY_CREDENTIAL_ID", FieldValue::protect("qKOy4rziKiLio6TjdgMT8N")},
                      {"KPEX_PASSKEY_RELYING_PARTY", FieldValue::plain("mail.example.org")},
                      {"otp_unparsed", FieldValue::protect("not base32 !")}}));
    EXPECT_TRUE(webmail.has_passkey());

    EXPECT_EQ(root.groups[1].name, "Личное");
    EXPECT_EQ(root.groups[1].entries.at(0).title, "Почта");
    EXPECT_EQ(root.groups[1].entries.at(0).password, "пароль");

    ImportReport expected;
    expected.format = "keepass_xml";
    // The issue names the entry by title and redacts the bad secret, giving only its length, so
    // the report never shows the value.
    expected.issues = {{"Webmail", "invalid base32: <redacted, 12 chars>"}};
    // The root itself is not counted: the folders are Work, Mail and the Cyrillic group. Webmail
    // has an empty password, so three of the four entries count as having a password.
    expected.folders = 3;
    expected.entries = 4;
    expected.with_password = 3;
    expected.with_otp = 1;
    expected.unparsed_otp = 1;
    expected.with_passkey = 1;
    EXPECT_EQ(out.report, expected);
}

TEST(ImportKeePassXml, KeePassXcCsvExport) {
    // import_auto picks the parser from the content; the report's format confirms the CSV reader
    // was chosen.
    auto result = import_auto(
        read_file(TESSARN_SOURCE_DIR "/core/tests/data/imports/keepassxc_export.csv"), "v");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const Imported& out = *result;
    EXPECT_EQ(out.report.format, "csv");
    // The CSV names the top-level group in every path, so it becomes a group of its own.
    ASSERT_EQ(out.vault.root.groups.size(), 1u);
    const Group& top = out.vault.root.groups[0];
    EXPECT_EQ(top.name, "Passwords");
    ASSERT_EQ(top.entries.size(), 1u);
    const Entry& bank = top.entries[0];
    EXPECT_EQ(bank.title, "Bank");
    EXPECT_EQ(bank.password, "p&ss<word>");
    EXPECT_EQ(bank.notes, "line one\nline two");
    EXPECT_EQ(bank.fields.at("otp").text,
              "otpauth://totp/Bank:alice?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30"
              "&issuer=Bank");
    ASSERT_EQ(top.groups.size(), 2u);
    EXPECT_EQ(top.groups[0].name, "Work");
    EXPECT_EQ(top.groups[0].groups.at(0).name, "Mail");
    EXPECT_EQ(top.groups[1].name, "Личное");
    EXPECT_EQ(top.groups[1].entries.at(0).username, "иван");
    EXPECT_EQ(out.report.entries, 4u);
    // Four folders here against three for the XML, because the CSV's top-level group becomes a
    // real group under the root.
    EXPECT_EQ(out.report.folders, 4u);
    EXPECT_EQ(out.report.with_password, 3u);
    // KeePassXC writes an otpauth URI with an empty secret for the unreadable code; whether such a
    // code parses is the one-time-password module's call, but it is counted either way.
    EXPECT_EQ(out.report.with_otp + out.report.unparsed_otp, 2u);
    // Each unparsed code adds one issue, and CSV issues start with the row number; rfind(prefix,
    // 0) == 0 is a prefix test.
    EXPECT_EQ(out.report.issues.size(), out.report.unparsed_otp);
    if (!out.report.issues.empty()) {
        EXPECT_EQ(out.report.issues[0].first, "Webmail");
        EXPECT_EQ(out.report.issues[0].second.rfind("row 5: ", 0), 0u);
    }
}

TEST(ImportKeePassXml, KdbxwebDocuments) {
    TESSARN_REQUIRE_FIXTURES();
    const std::string dir = TESSARN_FIXTURES_DIR "/kdbxweb/";
    auto demo = import_ok(read_file(dir + "demo.xml"));
    EXPECT_EQ(demo.report.folders, 7u);
    EXPECT_EQ(demo.report.entries, 4u);
    EXPECT_EQ(demo.report.with_password, 4u);
    const Group& root = demo.vault.root;
    EXPECT_EQ(root.name, "Root");
    ASSERT_EQ(root.entries.size(), 2u);
    EXPECT_EQ(root.entries[0].title, "Sample Entry");
    EXPECT_EQ(root.entries[0].id.to_string(), "1f3605b2-7182-9042-b2ac-fb4e6ba6cd30");
    EXPECT_EQ(root.entries[0].modified, *Time::parse_rfc3339("2015-08-16T14:52:38Z"));
    std::vector<std::string> names;
    for (const auto& g : root.groups) names.push_back(g.name);
    // Groups keep document order, and the recycle bin is imported as an ordinary group.
    EXPECT_EQ(names, (std::vector<std::string>{"General", "Windows", "Internet", "Recycle Bin"}));
    const Entry& mine = root.groups[0].entries.at(0);
    EXPECT_EQ(mine.title, "my entry");
    EXPECT_EQ(mine.tags, (std::vector<std::string>{"my", "tag"}));
    EXPECT_EQ(mine.fields, (Fields{{"my field", FieldValue::plain("my val")},
                                   {"my field protected", FieldValue::protect("protected val")}}));
    // Entries in the recycle bin are imported like any others.
    EXPECT_EQ(root.groups[3].entries.at(0).title, "deleted entry");
    EXPECT_EQ(root.groups[3].groups.size(), 2u);

    auto cyrillic = import_ok(read_file(dir + "cyrillic.xml"));
    EXPECT_EQ(cyrillic.report.entries, 2u);
    const Entry& ru = cyrillic.vault.root.entries.at(0);
    EXPECT_EQ(ru.title, "моя запись");
    EXPECT_EQ(ru.username, "пользователь");
    // Non-ASCII keys are kept as field names, and protection is read from them as from any other
    // key.
    EXPECT_EQ(ru.fields.at("поле2").kind, FieldValue::Kind::Protected);

    // Empty identifiers give fresh ones; everything else is read as usual.
    auto empty_uuid = import_ok(read_file(dir + "empty-uuid.xml"));
    EXPECT_EQ(empty_uuid.report.entries, 4u);
    EXPECT_EQ(empty_uuid.report.folders, 7u);
    const auto all = empty_uuid.vault.all_entries();
    ASSERT_EQ(all.size(), 4u);
    // Two entries whose UUID is empty must not share the same fresh identifier.
    EXPECT_NE(all[0]->id, all[1]->id);
    EXPECT_FALSE(all[0]->id.is_nil());
    EXPECT_EQ(all[0]->title, "Sample Entry");
}

// Covers how group names are read: the text is trimmed, a missing or self-closed Name gives
// "(unnamed)", and an explicit empty element gives "". A self-closing <Group/> yields no group and
// is not counted, which is why five top-level groups in the text give four groups and five
// folders.
TEST(ImportKeePassXml, GroupsNamesAndCounts) {
    auto out = import_ok(doc(entry(str("Title", "top")) + "<Group><Name> A </Name>" +
                             entry(str("Title", "in a")) +
                             "<Group><Name>Nested</Name></Group></Group>"
                             "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID></Group>"
                             "<Group><Name/></Group>"
                             "<Group><Name></Name></Group>"
                             "<Group/>" +
                             entry(str("Title", "after"))));
    const Group& root = out.vault.root;
    EXPECT_EQ(root.name, "Root");
    ASSERT_EQ(root.groups.size(), 4u);
    EXPECT_EQ(root.groups[0].name, "A");
    EXPECT_EQ(root.groups[0].groups.at(0).name, "Nested");
    EXPECT_EQ(root.groups[1].name, "(unnamed)");
    EXPECT_EQ(root.groups[2].name, "(unnamed)");
    EXPECT_EQ(root.groups[3].name, "");
    EXPECT_EQ(root.groups[0].entries.at(0).title, "in a");
    // Entries before and after the nested groups both land in the root, in document order.
    ASSERT_EQ(root.entries.size(), 2u);
    EXPECT_EQ(root.entries[1].title, "after");
    EXPECT_EQ(out.report.folders, 5u);
    EXPECT_EQ(out.report.entries, 3u);
}

// Everything inside History (the old entry's UUID, tags, times and strings) must stay out of the
// current entry, and the UserName that follows the History block is still read.
TEST(ImportKeePassXml, HistoryIsDropped) {
    auto out = import_ok(
        doc(entry(str("Title", "current") + "<History>" +
                  entry("<UUID>EjRWeJq83vASNFZ4mrze8A==</UUID><Tags>old</Tags><Times><CreationTime>"
                        "2001-01-01T00:00:00Z</CreationTime></Times>" +
                        str("Title", "old") + str("Extra", "old")) +
                  "</History>" + str("UserName", "u"))));
    const Entry& e = only_entry(out);
    EXPECT_EQ(e.title, "current");
    EXPECT_EQ(e.username, "u");
    EXPECT_TRUE(e.tags.empty());
    EXPECT_TRUE(e.fields.empty());
    // The current entry has no UUID of its own, so it gets a fresh one instead of the one from
    // history.
    EXPECT_NE(e.id.to_string(), "12345678-9abc-def0-1234-56789abcdef0");
    // The 2001 creation time belongs to history, so created is stamped at import time and lies
    // after this bound.
    EXPECT_GT(e.created, *Time::parse_rfc3339("2020-01-01T00:00:00Z"));
    EXPECT_EQ(out.report.entries, 1u);
}

// Protected and ProtectInMemory are matched case-insensitively against "true"; "yes" does not
// count, and the entry written with both attributes (f) ends up plain. An empty key and a String
// without a Key are dropped, a key of one space is kept untrimmed, and for a repeated key the
// later value and its protection win.
TEST(ImportKeePassXml, StringsProtectionAndKeys) {
    auto out = import_ok(doc(entry(
        str("Title", "T") + str("Password", "pw", " Protected=\"True\"") +
        str("a", "1", " Protected=\"True\"") + str("b", "2", " ProtectInMemory=\"true\"") +
        str("c", "3", " Protected=\"False\"") + str("d", "4") +
        str("e", "5", " Protected=\"yes\"") +
        str("f", "6", " Protected=\"true\" ProtectInMemory=\"False\"") + str("", "dropped") +
        str(" ", "space key") + str("dup", "first") + str("dup", "second", " Protected=\"TRUE\"") +
        "<String><Key>selfclosed</Key><Value Protected=\"True\"/></String>" +
        "<String><Value>no key</Value></String>")));
    const Entry& e = only_entry(out);
    EXPECT_EQ(e.password, "pw");
    // Password goes to e.password, not into fields; fields is a std::map, so the expectation is
    // listed in key order.
    EXPECT_EQ(e.fields, (Fields{{" ", FieldValue::plain("space key")},
                                {"a", FieldValue::protect("1")},
                                {"b", FieldValue::protect("2")},
                                {"c", FieldValue::plain("3")},
                                {"d", FieldValue::plain("4")},
                                {"dup", FieldValue::protect("second")},
                                {"e", FieldValue::plain("5")},
                                {"f", FieldValue::plain("6")},
                                {"selfclosed", FieldValue::plain("")}}));
    // A self-closed Value yields an empty plain field even when marked Protected.
    EXPECT_EQ(out.report.with_password, 1u);
}

TEST(ImportKeePassXml, UuidTagsAndTimes) {
    struct Case {
        const char* name;
        std::string inner;
        std::string id;  // expected identifier, or empty for a fresh one
    };
    for (const auto& c : std::vector<Case>{
             {"base64_16", "<UUID> EjRWeJq83vASNFZ4mrze8A== </UUID>",
              "12345678-9abc-def0-1234-56789abcdef0"},
             {"not_base64", "<UUID>not base64!</UUID>", ""},
             {"wrong_length", "<UUID>AAAA</UUID>", ""},
             {"unpadded", "<UUID>EjRWeJq83vASNFZ4mrze8A</UUID>", ""},
         }) {
        SCOPED_TRACE(c.name);
        auto out = import_ok(doc(entry(c.inner)));
        const Entry& e = only_entry(out);
        if (c.id.empty())
            EXPECT_FALSE(e.id.is_nil());
        else
            EXPECT_EQ(e.id.to_string(), c.id);
    }

    // Tags split on both ';' and ',', each piece is trimmed, and empty pieces are dropped.
    auto tagged = import_ok(doc(entry("<Tags>a; b,,c , </Tags>")));
    EXPECT_EQ(only_entry(tagged).tags, (std::vector<std::string>{"a", "b", "c"}));

    const Time before = Time::now();
    auto timed =
        import_ok(doc(entry("<Times><CreationTime> 2020-02-03T04:05:06+02:00 </CreationTime>"
                            "<LastModificationTime>2ff+2g4AAAA=</LastModificationTime></Times>") +
                      entry("<CreationTime>2020-01-01T00:00:00Z</CreationTime>")));
    ASSERT_EQ(timed.vault.root.entries.size(), 2u);
    const Entry& e = timed.vault.root.entries[0];
    // An offset time is converted to UTC: 04:05:06+02:00 becomes 02:05:06Z; the surrounding spaces
    // are trimmed first.
    EXPECT_EQ(e.created, *Time::parse_rfc3339("2020-02-03T02:05:06Z"));
    // A LastModificationTime that is not RFC 3339 is not read, so modified falls back to the
    // import time.
    EXPECT_GE(e.modified, before);
    // A time outside Times is not read.
    EXPECT_GE(timed.vault.root.entries[1].created, before);
}

TEST(ImportKeePassXml, DuplicateAndNilIdentifiers) {
    const std::string id = "<UUID>EjRWeJq83vASNFZ4mrze8A==</UUID>";
    auto out =
        import_ok(doc(entry(id + str("Title", "first")) + entry(id + str("Title", "second")) +
                      entry("<UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>" + str("Title", "nil"))));
    const auto& entries = out.vault.root.entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id.to_string(), "12345678-9abc-def0-1234-56789abcdef0");
    EXPECT_NE(entries[1].id, entries[0].id);
    EXPECT_FALSE(entries[2].id.is_nil());
    // Only the duplicate produces an issue, keyed by the entry's title; replacing the identifier
    // of the entry titled nil is not reported.
    EXPECT_EQ(
        out.report.issues,
        (Issues{{"second", "identifier already used by another entry; a new one was given"}}));
}

TEST(ImportKeePassXml, OneTimeCodesAndPasskeys) {
    auto out = import_ok(doc(
        entry(str("Title", "bare") + str("otp", "JBFHX9CSUMMI2IFV")) +
        entry(str("Title", "empty") + str("otp", "")) +
        entry(str("Title", "bad") + str("otp", "otpauth://totp/x?secret=1&amp;issuer=y")) +
        entry(str("Title", "pk") + str("KPEX_PASSKEY_CREDENTIAL_ID", "id", " Protected=\"True\"") +
              str("KPEX_PASSKEY_RELYING_PARTY", "rp")) +
        entry(str("KPEX_PASSKEY_", "x"))));
    const auto& entries = out.vault.root.entries;
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].fields,
              (Fields{{"otp", FieldValue::protect("otpauth://totp/?secret=JBFHX9CSUMMI2IFV"
                                                  "&algorithm=SHA1&digits=6&period=30")}}));
    // An empty otp value stays a plain field and counts neither as a code nor as unparsed.
    EXPECT_EQ(entries[1].fields, (Fields{{"otp", FieldValue::plain("")}}));
    // &amp; is decoded before parsing; the secret "1" is not valid base32, so the URI moves to
    // otp_unparsed and the issue reports a length of 1.
    EXPECT_EQ(
        entries[2].fields,
        (Fields{{"otp_unparsed", FieldValue::protect("otpauth://totp/x?secret=1&issuer=y")}}));
    EXPECT_EQ(entries[3].fields.at("KPEX_PASSKEY_CREDENTIAL_ID"), FieldValue::protect("id"));
    EXPECT_EQ(entries[3].fields.at("KPEX_PASSKEY_RELYING_PARTY"), FieldValue::plain("rp"));
    ImportReport expected;
    expected.format = "keepass_xml";
    expected.issues = {{"bad", "invalid base32: <redacted, 1 chars>"}};
    expected.entries = 5;
    expected.with_otp = 1;
    expected.unparsed_otp = 1;
    // Both the pk entry and the last one, whose only key is the bare prefix, count as passkeys.
    expected.with_passkey = 2;
    EXPECT_EQ(out.report, expected);
}

TEST(ImportKeePassXml, TextDecoding) {
    // Predefined and numeric character references decode; CDATA is taken literally; comments and
    // processing instructions vanish; an unknown entity empties the whole value and adds one
    // issue; CR LF becomes LF, and spaces around values are kept.
    auto out = import_ok(doc(
        entry(str("Title", "&lt;&#65;&#x42;&amp;&quot;&apos;&gt;") +
              str("Password", "<![CDATA[a<b]]>") + str("Notes", "x<!-- comment -->y<?pi data?>z") +
              str("UserName", "&unknown; lost") + str("URL", "  spaced\r\n  "))));
    const Entry& e = only_entry(out);
    EXPECT_EQ(e.title, "<AB&\"'>");
    EXPECT_EQ(e.password, "a<b");
    EXPECT_EQ(e.notes, "xyz");
    EXPECT_EQ(e.username, "");
    EXPECT_EQ(e.url, "  spaced\n  ");
    ASSERT_EQ(out.report.issues.size(), 1u);
    EXPECT_EQ(out.report.issues[0].first, e.title);
}

TEST(ImportKeePassXml, EntriesOutsideRootAndWithoutRoot) {
    // Only entries under Root are read; the ones in Meta and after Root are ignored.
    auto out = import_ok("<KeePassFile><Meta>" + entry(str("Title", "meta")) +
                         "</Meta><Root><Group>" + entry(str("Title", "real")) + "</Group></Root>" +
                         entry(str("Title", "after")) + "</KeePassFile>");
    EXPECT_EQ(only_entry(out).title, "real");
    // A document without Root, an empty text and a bare declaration all import as an empty vault
    // rather than an error.
    auto no_root = import_ok("<KeePassFile><Meta/></KeePassFile>");
    EXPECT_TRUE(no_root.vault.root.entries.empty());
    EXPECT_TRUE(no_root.vault.root.groups.empty());
    EXPECT_EQ(import_ok("").report.entries, 0u);
    EXPECT_EQ(import_ok("<?xml version=\"1.0\"?>").report.entries, 0u);
}

TEST(ImportKeePassXml, MalformedDocumentFails) {
    // Mismatched close tags, a truncated document and an unquoted attribute must each fail as
    // ImportParse; hunter2 is in each so the test can prove the message never echoes document
    // content.
    for (const std::string& text : std::vector<std::string>{
             "<KeePassFile><Root><Group><Entry><String><Key>Password</Key><Value>hunter2</Value>"
             "</String></Entry></Grop></Root></KeePassFile>",
             std::string("<KeePassFile><Root><Group><Entry><String><Key>Password</Key><Value>"
                         "hunter2</Valeu></String></Entry></Group></Root></KeePassFile>"),
             std::string("<KeePassFile><Root><Group><Name>hunter2</Name>"),
             std::string("<KeePassFile attr=hunter2></KeePassFile>"),
         }) {
        SCOPED_TRACE(text);
        auto result = import_keepass_xml(text, "v");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::ImportParse);
        const std::string message = result.error().message();
        EXPECT_EQ(message.rfind("import parse error: xml: ", 0), 0u) << message;
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
}

TEST(ImportKeePassXml, DocumentTypeIsNotExpanded) {
    // Entities declared in the document type, internal or SYSTEM, are not expanded; their
    // references read as empty, like an unknown entity.
    auto out = import_ok(
        "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY boom \"secret\">"
        "<!ENTITY file SYSTEM \"file:///etc/passwd\">]><KeePassFile><Root><Group>" +
        entry(str("Title", "&boom;") + str("Notes", "&file;")) + "</Group></Root></KeePassFile>");
    const Entry& e = only_entry(out);
    EXPECT_EQ(e.title, "");
    EXPECT_EQ(e.notes, "");
}

TEST(ImportKeePassXml, DeepGroupNestingIsBounded) {
    // Far deeper than kMaxGroupDepth, so the importer must cap the depth instead of building every
    // level.
    const int levels = 100000;
    std::string text = "<KeePassFile><Root><Group>";
    for (int i = 0; i < levels; ++i) text += "<Group><Name>g</Name>";
    text += entry(str("Title", "deep"));
    for (int i = 0; i < levels; ++i) text += "</Group>";
    text += entry(str("Title", "top")) + "</Group></Root></KeePassFile>";
    auto out = import_ok(text);
    std::size_t depth = 0;
    const Group* g = &out.vault.root;
    // Walks the single chain of groups; each level may hold only one child, since the deeper
    // levels are folded rather than added as siblings.
    while (!g->groups.empty()) {
        ASSERT_EQ(g->groups.size(), 1u);
        g = &g->groups[0];
        ++depth;
    }
    EXPECT_EQ(depth, kMaxGroupDepth);
    // The deep entry lands in the deepest kept group, and the entry after all the closing tags
    // still lands in the root.
    ASSERT_EQ(g->entries.size(), 1u);
    EXPECT_EQ(g->entries[0].title, "deep");
    ASSERT_EQ(out.vault.root.entries.size(), 1u);
    EXPECT_EQ(out.vault.root.entries[0].title, "top");
    EXPECT_EQ(out.report.folders, kMaxGroupDepth);
    // The cap is reported once for the whole document, under the key "(group)", not once per
    // folded level.
    EXPECT_EQ(out.report.issues,
              (Issues{{"(group)",
                       "groups nested deeper than 64 levels were folded into the group at that "
                       "level"}}));
}

TEST(ImportKeePassXml, ManyEntries) {
    std::string body;
    for (int i = 0; i < 10000; ++i)
        body += entry(str("Title", "e" + std::to_string(i)) +
                      str("Password", "p", " ProtectInMemory=\"True\""));
    auto out = import_ok(doc(body));
    EXPECT_EQ(out.report.entries, 10000u);
    EXPECT_EQ(out.vault.root.entries[9999].title, "e9999");
}

}  // namespace
}  // namespace tessarn::core::imports
