/*
 * Tests format detection and dispatch. detect_format maps input text to an ImportFormat or to
 * nothing, import_auto detects and then runs the matching importer, and import_with_format runs
 * the named importer without detecting. The table shows that a leading byte-order mark and leading
 * white space are skipped, and that input which is not valid UTF-8 is rejected. A leading '<'
 * means XML. JSON needs a top-level object with the expected keys and only JSON white space after
 * it. CSV is judged from the first line alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {
namespace {

// An empty expected value means detect_format must recognise nothing.
struct DetectRow {
    const char* name;
    std::string input;
    std::optional<ImportFormat> expected;
};

const std::string kBom = "\xEF\xBB\xBF";

void PrintTo(const DetectRow& row, std::ostream* os) { *os << row.name; }

class DetectFormat : public testing::TestWithParam<DetectRow> {};

TEST_P(DetectFormat, Classifies) {
    EXPECT_EQ(detect_format(GetParam().input), GetParam().expected) << GetParam().name;
}

// The table is built in a function because several inputs are concatenated with kBom.
std::vector<DetectRow> detect_rows() {
    const std::optional<ImportFormat> none;
    // JSON counts only with items plus folders or encrypted at the top level, whatever their
    // values. CSV needs commas and a recognised header word on the first line: "a,b" is rejected
    // even though the second line would match, and semicolons are not accepted. "Name,Value" is
    // accepted here although the CSV importer rejects it later.
    return {
        {"empty", "", none},
        {"white_space_only", " \t\r\n\xC2\xA0\xE3\x80\x80", none},
        {"kdbx_signature", std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8), none},
        {"kdbx_signature_before_text", std::string("\x03\xD9\xA2\x9Aname,password", 17), none},
        {"invalid_utf8", "name,password\xFF\n", none},
        {"overlong_utf8", "\xC0\xAFname,password\n", none},
        {"xml", "<?xml version=\"1.0\"?><KeePassFile/>", ImportFormat::KeePassXml},
        {"xml_after_unicode_space", "\xE2\x80\x83\n <KeePassFile>", ImportFormat::KeePassXml},
        {"html", "  <html><body>hi</body></html>", ImportFormat::KeePassXml},
        {"bitwarden_items_folders", R"({"folders":[],"items":[]})", ImportFormat::BitwardenJson},
        {"bitwarden_encrypted_false", R"({"encrypted":false,"items":[]})",
         ImportFormat::BitwardenJson},
        {"bitwarden_encrypted_any_value", R"({"encrypted":"x","items":null})",
         ImportFormat::BitwardenJson},
        {"bitwarden_trailing_json_space", "{\"items\":1,\"folders\":2} \t\r\n",
         ImportFormat::BitwardenJson},
        {"json_items_only", R"({"items":[]})", none},
        {"json_nested_keys_do_not_count", R"({"items":[],"x":{"folders":[]}})", none},
        {"json_array", R"([{"items":[],"folders":[]}])", none},
        {"json_trailing_garbage", R"({"items":[],"folders":[]}x)", none},
        {"json_trailing_second_value", R"({"items":[],"folders":[]} {})", none},
        {"json_trailing_nbsp", "{\"items\":[],\"folders\":[]}\xC2\xA0", none},
        {"json_comment", "{\"items\":[],/*c*/\"folders\":[]}", none},
        {"json_malformed", R"({"items":[],"folders":)", none},
        {"csv_name_value", "Name,Value\nx,y\n", ImportFormat::Csv},
        {"csv_url_passwort", "URL,Passwort\n", ImportFormat::Csv},
        {"csv_browser_header", "name,url,username,password,note\r\n", ImportFormat::Csv},
        {"csv_upper_case", "TITLE,SECRET\n", ImportFormat::Csv},
        {"csv_web_site", "Web Site,Secret\n", ImportFormat::Csv},
        {"csv_only_first_line_counts", "a,b\nname,password\n", none},
        {"csv_semicolons", "name;password;url\n", none},
        {"csv_no_comma", "password\n", none},
        {"csv_cr_before_lf_removed", "name,x\r\n", ImportFormat::Csv},
        {"plain_text", "hello, world\n", none},
        // A byte-order mark says nothing about the format: what follows it decides.
        {"bom_csv", kBom + "name,password\n", ImportFormat::Csv},
        {"bom_json", kBom + R"({"encrypted":false,"folders":[],"items":[]})",
         ImportFormat::BitwardenJson},
        {"bom_xml", kBom + "<?xml version=\"1.0\"?><KeePassFile/>", ImportFormat::KeePassXml},
        {"bom_only", kBom, none},
    };
}

// Each case is named by its name member, so failures and filters show readable case names.
INSTANTIATE_TEST_SUITE_P(Table, DetectFormat, testing::ValuesIn(detect_rows()),
                         [](const auto& row) { return std::string(row.param.name); });

// Every unrecognised input fails with the same kind and fixed text, whatever its content. The
// explicit length keeps the embedded zero bytes in the third input.
TEST(ImportAuto, UnknownInputFailsWithFixedText) {
    for (const std::string& input :
         {std::string(), std::string("   \n"), std::string("\x03\xD9\xA2\x9A\0\0\0\0", 8),
          std::string("[]"), std::string("no commas here")}) {
        auto result = import_auto(input, "v");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Error::Kind::UnknownImportFormat);
        EXPECT_EQ(result.error().message(), "unknown / unsupported import format");
    }
}

// Each importer gets the caller's vault name and tags the report with its own format. In the XML
// case the top group is named Mine, yet the root keeps the name Root and holds the entry directly.
TEST(ImportAuto, UsesCallersNameAndImportersTag) {
    struct Case {
        std::string input;
        const char* tag;
    };
    for (const auto& c : {
             Case{"name,username,password\nA,u,p\n", "csv"},
             Case{R"({"folders":[],"items":[{"name":"A"}]})", "bitwarden"},
             Case{"<KeePassFile><Root><Group><Name>Mine</Name><Entry><String><Key>Title</Key>"
                  "<Value>A</Value></String></Entry></Group></Root></KeePassFile>",
                  "keepass_xml"},
         }) {
        SCOPED_TRACE(c.tag);
        auto result = import_auto(c.input, "My vault");
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->vault.meta.name, "My vault");
        EXPECT_EQ(result->vault.root.name, "Root");
        EXPECT_EQ(result->report.format, c.tag);
        EXPECT_EQ(result->report.entries, 1u);
        ASSERT_EQ(result->vault.root.entries.size(), 1u);
        EXPECT_EQ(result->vault.root.entries[0].title, "A");
    }
}

// HTML is detected as XML, and the XML importer accepts it without error, returning an empty vault
// and an otherwise default report.
TEST(ImportAuto, HtmlYieldsEmptyVault) {
    auto result = import_auto("<html><body><p>hello</p></body></html>", "v");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->vault.root.entries.empty());
    EXPECT_TRUE(result->vault.root.groups.empty());
    ImportReport expected;
    expected.format = "keepass_xml";
    EXPECT_EQ(result->report, expected);
}

// Detection accepts this header, so the error comes from the CSV importer as ImportParse rather
// than UnknownImportFormat.
TEST(ImportAuto, CsvWithoutUserOrPasswordColumnFails) {
    auto result = import_auto("Name,Value\nx,y\n", "v");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::ImportParse);
    EXPECT_EQ(result.error().message(),
              "import parse error: no username or password column found in CSV headers");
}

// The byte-order mark is also handled past detection, since each importer here reads the text
// after it.
TEST(ImportAuto, FilesWithByteOrderMarkImport) {
    const std::string bom = "\xEF\xBB\xBF";
    auto json = import_auto(bom + R"({"folders":[],"items":[{"name":"J"}]})", "v");
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(json->report.format, "bitwarden");
    EXPECT_EQ(json->vault.root.entries.at(0).title, "J");

    auto xml = import_auto(bom +
                               "<KeePassFile><Root><Group><Entry><String><Key>Title</Key>"
                               "<Value>X</Value></String></Entry></Group></Root></KeePassFile>",
                           "v");
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    EXPECT_EQ(xml->vault.root.entries.at(0).title, "X");

    auto csv = import_auto(bom + "Title,Password\nC,p\n", "v");
    ASSERT_TRUE(csv.has_value()) << csv.error().message();
    EXPECT_EQ(csv->vault.root.entries.at(0).title, "C");
}

TEST(ImportWithFormat, DispatchesWithoutDetection) {
    auto csv = import_with_format("title,password\nT,p\n", "v", ImportFormat::Csv);
    ASSERT_TRUE(csv.has_value());
    EXPECT_EQ(csv->report.format, "csv");
    // A JSON array is not detected as anything, but the Bitwarden importer is asked directly.
    auto bw = import_with_format("[]", "v", ImportFormat::BitwardenJson);
    ASSERT_FALSE(bw.has_value());
    EXPECT_EQ(bw.error().kind(), Error::Kind::Json);
    // Even with the format named, input that is not valid UTF-8 fails as UnknownImportFormat
    // rather than with an XML error.
    auto bad = import_with_format("\xFF", "v", ImportFormat::KeePassXml);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), Error::Kind::UnknownImportFormat);
}

}  // namespace
}  // namespace tessarn::core::imports
