#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tessarn/core/imports/imports.h"

namespace tessarn::core::imports {
namespace {

using Issues = std::vector<std::pair<std::string, std::string>>;

// A P-256 PKCS#8 key (made with openssl for these tests), URL-safe Base64 without padding.
const std::string kKeyUrl =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzdfUzycuVNQkOhPViK3swbwnD2xReJRCce28b0CpAquhRA"
    "NCAAQCUYxRyAp0N6x0RBGLAdauuOsPeGsDmzAQcO6r9Zb1ibFrwZqkMam_fpHFnDAC5qQO9GRIb8uHOWtlkaxUmlkH";
const std::string kKeyStd =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzdfUzycuVNQkOhPViK3swbwnD2xReJRCce28b0CpAquhRA"
    "NCAAQCUYxRyAp0N6x0RBGLAdauuOsPeGsDmzAQcO6r9Zb1ibFrwZqkMam/fpHFnDAC5qQO9GRIb8uHOWtlkaxUmlkH";
const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzdfUzycuVNQkOhPV\n"
    "iK3swbwnD2xReJRCce28b0CpAquhRANCAAQCUYxRyAp0N6x0RBGLAdauuOsPeGsD\n"
    "mzAQcO6r9Zb1ibFrwZqkMam/fpHFnDAC5qQO9GRIb8uHOWtlkaxUmlkH\n"
    "-----END PRIVATE KEY-----\n";
// A P-384 PKCS#8 key: well-formed, but not a key this system can sign with.
const std::string kP384 =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAROGhQhN2AbU9EdqYEF0RjVJ6XVMgt0rHamEhiQow/YJXIJy"
    "3KT/TIntTj50Lj7AmhZANiAAQNyKKR8KvSnl91yLxBIuW6b5LanNsYxV0yAfUEwAdD/mzbh3v2Bm5fGqC5KnpI4uSOc3Y"
    "02c4pGCPb3S06zFJgmXYcSFmOBSeNTaE3XcMr0weaAxTWinpGrx/s4oXJ0Jc=";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Imported import_ok(const std::string& text) {
    auto result = import_bitwarden_json(text, "bw");
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : Imported{Vault::create("x"), {}};
}

std::string import_error(const std::string& text) {
    auto result = import_bitwarden_json(text, "bw");
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    EXPECT_EQ(result.error().kind(), Error::Kind::Json);
    return result.error().message();
}

std::string with_items(const std::string& items) {
    return R"({"encrypted":false,"folders":[],"items":[)" + items + "]}";
}

std::string passkey_item(const std::string& fido) {
    return with_items(R"({"name":"P","login":{"fido2Credentials":[)" + fido + "]}}");
}

std::string fido(const std::string& credential_id, const std::string& key,
                 const std::string& extra = "") {
    return R"({"credentialId":")" + credential_id +
           R"(","keyType":"public-key","keyAlgorithm":"ECDSA","keyCurve":"P-256","keyValue":")" +
           key + R"(","rpId":"rp.example","userHandle":"aGFuZGxl","userName":"u")" + extra + "}";
}

TEST(ImportBitwarden, ExportWithFoldersCodesAndPasskey) {
    const Time before = Time::now();
    auto out =
        import_ok(read_file(TESSARN_SOURCE_DIR "/core/tests/data/imports/bitwarden_export.json"));
    const Time after = Time::now();
    const Group& root = out.vault.root;
    EXPECT_EQ(out.vault.meta.name, "bw");

    // Groups in folder-identifier order: Personal, then Work/Mail; the blank folder is ignored.
    ASSERT_EQ(root.groups.size(), 2u);
    const Group& personal = root.groups[0];
    EXPECT_EQ(personal.name, "Personal");
    EXPECT_EQ(root.groups[1].name, "Work");
    ASSERT_EQ(root.groups[1].groups.size(), 1u);
    const Group& mail = root.groups[1].groups[0];
    EXPECT_EQ(mail.name, "Mail");

    ASSERT_EQ(personal.entries.size(), 2u);
    const Entry& github = personal.entries[0];
    EXPECT_EQ(github.title, "GitHub");
    EXPECT_EQ(github.username, "octocat");
    EXPECT_EQ(github.password, "correct horse battery staple");
    EXPECT_EQ(github.url, "https://github.com/login");
    EXPECT_EQ(github.notes, "personal account");
    EXPECT_EQ(github.tags, std::vector<std::string>{"favorite"});
    EXPECT_EQ(github.created, *Time::parse_rfc3339("2023-01-02T03:04:05Z"));
    EXPECT_EQ(github.modified, *Time::parse_rfc3339("2024-02-03T04:05:06.123Z"));
    EXPECT_EQ(
        github.fields,
        (std::map<std::string, FieldValue>{
            {"URL_3", FieldValue::plain("https://gist.github.com/")},
            {"otp", FieldValue::protect("otpauth://totp/GitHub:octocat?secret=JBSWY3DPEHPK3PXP"
                                        "&algorithm=SHA1&digits=6&period=30&issuer=GitHub")},
        }));

    const Entry& rsa = personal.entries[1];
    EXPECT_EQ(rsa.title, "RSA site");
    EXPECT_EQ(rsa.notes,
              "keep me\n[unimported passkey from Bitwarden] invalid passkey field: unsupported "
              "key: public-key / RSA / ");
    EXPECT_FALSE(rsa.has_passkey());

    ASSERT_EQ(mail.entries.size(), 1u);
    const Entry& pk = mail.entries[0];
    EXPECT_EQ(pk.username, "pk-user");
    EXPECT_EQ(pk.password, "");
    EXPECT_EQ(pk.url, "https://passkeys.example/");
    EXPECT_EQ(pk.created, *Time::parse_rfc3339("2024-05-06T07:08:09Z"));
    // Writing a passkey is a change made now.
    EXPECT_GE(pk.modified, before);
    EXPECT_LE(pk.modified, after);
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_CREDENTIAL_ID"),
              FieldValue::protect("qKOq4zhcTtWgs6EvxfQE0Q"));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_RELYING_PARTY"), FieldValue::plain("passkeys.example"));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_USERNAME"), FieldValue::plain("pk-user"));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_USER_HANDLE"), FieldValue::protect("dXNlci1oYW5kbGU"));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_PRIVATE_KEY_PEM"), FieldValue::protect(kPem));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_FLAG_BE"), FieldValue::plain("1"));
    EXPECT_EQ(pk.fields.at("KPEX_PASSKEY_FLAG_BS"), FieldValue::plain("1"));
    const auto& generated = pk.fields.at("KPEX_PASSKEY_GENERATED_USER_ID").text;
    auto generated_id = EntryId::parse(generated);
    ASSERT_TRUE(generated_id.has_value());
    EXPECT_EQ(generated_id->to_string(), generated);
    EXPECT_EQ(generated[14], '4');

    ASSERT_EQ(root.entries.size(), 3u);
    EXPECT_EQ(root.entries[0].title, "Wifi note");
    EXPECT_EQ(root.entries[0].notes, "SSID home\nkey 12345678");
    EXPECT_EQ(root.entries[0].username, "");
    EXPECT_TRUE(root.entries[0].fields.empty());
    EXPECT_EQ(root.entries[1].title, "Visa");
    EXPECT_EQ(root.entries[1].tags, std::vector<std::string>{"favorite"});
    EXPECT_EQ(root.entries[1].notes, "");
    const Entry& bank = root.entries[2];
    EXPECT_EQ(bank.fields.at("otp_unparsed"), FieldValue::protect("no-secret-here!"));
    EXPECT_GE(bank.created, before);
    EXPECT_EQ(bank.created, bank.modified);

    ImportReport expected;
    expected.format = "bitwarden";
    expected.issues = {{"Old bank", "invalid base32: <redacted, 15 chars>"}};
    expected.passkey_issues = {
        {"RSA site", "invalid passkey field: unsupported key: public-key / RSA / "}};
    expected.folders = 3;
    expected.entries = 6;
    expected.with_password = 2;
    expected.with_otp = 1;
    expected.unparsed_otp = 1;
    expected.with_passkey = 1;
    expected.unimported_passkeys = 1;
    EXPECT_EQ(out.report, expected);
}

TEST(ImportBitwarden, EmptyOrMissingItems) {
    for (const std::string text :
         {R"({"encrypted":false,"items":[]})", R"({"folders":[{"id":"a","name":"A/B"}]})", "{}"}) {
        auto out = import_ok(text);
        EXPECT_TRUE(out.vault.all_entries().empty());
        EXPECT_EQ(out.report.entries, 0u);
        EXPECT_EQ(out.report.with_password + out.report.with_otp + out.report.with_passkey, 0u);
    }
    auto folders_only = import_ok(R"({"folders":[{"id":"a","name":"A/B"}]})");
    EXPECT_EQ(folders_only.report.folders, 2u);
    ASSERT_EQ(folders_only.vault.root.groups.size(), 1u);
    EXPECT_EQ(folders_only.vault.root.groups[0].groups.at(0).name, "B");
}

TEST(ImportBitwarden, FolderCountingFollowsIdentifierOrder) {
    auto ab =
        import_ok(R"({"folders":[{"id":"1","name":"A"},{"id":"2","name":"A/B"}],"items":[]})");
    EXPECT_EQ(ab.report.folders, 3u);
    auto ba =
        import_ok(R"({"folders":[{"id":"2","name":"A"},{"id":"1","name":"A/B"}],"items":[]})");
    EXPECT_EQ(ba.report.folders, 2u);
    EXPECT_EQ(ba.vault.all_groups().size(), 3u);  // root, A, B

    auto same = import_ok(R"({"folders":[{"id":"1","name":"X"},{"id":"2","name":" X "}],
        "items":[{"name":"i","folderId":"2"}]})");
    EXPECT_EQ(same.report.folders, 1u);
    ASSERT_EQ(same.vault.root.groups.size(), 1u);
    EXPECT_EQ(same.vault.root.groups[0].entries.size(), 1u);

    // A later folder with the same id replaces the earlier mapping.
    auto replaced = import_ok(R"({"folders":[{"id":"1","name":"Old"},{"id":"1","name":"New"}],
        "items":[{"name":"i","folderId":"1"}]})");
    ASSERT_EQ(replaced.vault.root.groups.size(), 1u);
    EXPECT_EQ(replaced.vault.root.groups[0].name, "New");
}

TEST(ImportBitwarden, DeepFolderNameIsBounded) {
    std::string name;
    for (int i = 0; i < 20000; ++i) name += "x/";
    auto out = import_ok(R"({"folders":[{"id":"1","name":")" + name +
                         R"("}],"items":[{"name":"i","folderId":"1"}]})");
    std::size_t depth = 0;
    const Group* g = &out.vault.root;
    while (!g->groups.empty()) {
        g = &g->groups[0];
        ++depth;
    }
    EXPECT_EQ(depth, kMaxGroupDepth);
    EXPECT_EQ(g->entries.size(), 1u);
    EXPECT_EQ(out.report.folders, kMaxGroupDepth);
    ASSERT_EQ(out.report.issues.size(), 1u);
    EXPECT_EQ(out.report.issues[0].first, "(folder)");
}

TEST(ImportBitwarden, Uris) {
    auto out = import_ok(with_items(R"({"name":"u","login":{"uris":[
        {"uri":""},{"uri":"https://two"},{"match":1},{"uri":"https://four"}]}})"));
    const Entry& e = out.vault.root.entries.at(0);
    EXPECT_EQ(e.url, "");
    EXPECT_EQ(e.fields,
              (std::map<std::string, FieldValue>{{"URL_2", FieldValue::plain("https://two")},
                                                 {"URL_4", FieldValue::plain("https://four")}}));
}

TEST(ImportBitwarden, NullsWhereValuesAreOptional) {
    // Some exporters write null for every missing value; none of them loses the export.
    auto out = import_ok(with_items(R"({"name":null,"notes":null,"folderId":null,"favorite":null,
        "creationDate":null,"revisionDate":null,"login":{"username":null,"password":null,
        "totp":null,"uris":[{"uri":null},{"uri":"https://b"}],"fido2Credentials":null}},
        {"name":"n2","login":{"uris":null}},{"name":"n3","login":null})"));
    ASSERT_EQ(out.vault.root.entries.size(), 3u);
    EXPECT_EQ(out.vault.root.entries[0].title, "");
    EXPECT_EQ(out.vault.root.entries[0].fields.at("URL_2").text, "https://b");
    EXPECT_EQ(out.report.entries, 3u);
}

TEST(ImportBitwarden, NullPasskeyFieldsReadAsEmpty) {
    auto out = import_ok(passkey_item(R"({"credentialId":"b64.AQID","keyType":"public-key",
        "keyAlgorithm":"ECDSA","keyCurve":"P-256","keyValue":")" +
                                      kKeyUrl + R"(","rpId":"rp",
        "userHandle":null,"userName":null,"discoverable":null})"));
    const Entry& e = out.vault.root.entries.at(0);
    ASSERT_TRUE(e.has_passkey());
    EXPECT_EQ(e.fields.at("KPEX_PASSKEY_USER_HANDLE").text, "");
    EXPECT_EQ(e.fields.at("KPEX_PASSKEY_FLAG_BE").text, "0");
    EXPECT_EQ(out.report.with_passkey, 1u);
}

TEST(ImportBitwarden, EncryptedExportIsRefused) {
    const std::string text = R"({"encrypted":true,"encKeyValidation_DO_NOT_EDIT":"2.x|y|z",
        "folders":[],"items":[{"name":"2.AAAA|BBBB|CCCC","login":{"password":"2.DDDD|EEEE|FFFF"}}]})";
    auto via_auto = import_auto(text, "v");
    ASSERT_FALSE(via_auto.has_value());
    EXPECT_EQ(via_auto.error().kind(), Error::Kind::ImportParse);
    EXPECT_EQ(via_auto.error().message(),
              "import parse error: this Bitwarden export is encrypted; export the vault again as "
              "unencrypted JSON");
    // "encrypted": false imports as usual.
    EXPECT_EQ(import_ok(R"({"encrypted":false,"items":[{"name":"a"}]})").report.entries, 1u);
}

TEST(ImportBitwarden, ReaderErrorsNameLineAndColumnWithoutQuotingInput) {
    struct Case {
        std::string text;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"{\"items\":[{\"name\":\"a\",\n\"login\":{\"password\":\"hunter2\"x}}]}",
              "syntax error at line 2 column 30"},
             {"{\"items\":[{\"login\":{\"password\":\"hunter2",
              "EOF while parsing a value at line 1 column 40"},
             {R"({"items":[]} x)", "syntax error at line 1 column 14"},
             {R"({"folders":[{"name":"F"}]})",
              "missing field `id` in struct BwFolder at line 1 column 24"},
             {R"({"folders":[{"id":"1"}]})",
              "missing field `name` in struct BwFolder at line 1 column 22"},
             {R"({"items":[{"name":"a","name":"b"}]})",
              "duplicate field `name` in struct BwItem at line 1 column 32"},
             {R"({"items":[{"favorite":"yes"}]})",
              "invalid type: string, expected a boolean at line 1 column 27"},
             {R"({"items":[{"login":{"password":42}}]})",
              "invalid type: number, expected a string at line 1 column 34"},
             {R"({"items":[{"creationDate":"yesterday"}]})",
              "invalid date-time, expected RFC 3339 with an offset at line 1 column 37"},
             {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
             {R"([])",
              "invalid type: sequence, expected struct BitwardenExport at line 1 column 1"},
             {R"({"folders":[{"id":null,"name":"x"}]})",
              "invalid type: null, expected a string at line 1 column 22"},
         }) {
        SCOPED_TRACE(c.text);
        const std::string message = import_error(c.text);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(message.find("hunter2"), std::string::npos);
    }
}

TEST(ImportBitwarden, DuplicateUnknownKeysAreSkipped) {
    auto out = import_ok(with_items(R"({"name":"a","type":1,"type":2,"x":{"y":[[[]]]}})"));
    EXPECT_EQ(out.report.entries, 1u);
}

TEST(ImportBitwarden, DeeplyNestedUnknownValue) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto out = import_ok(with_items(R"({"name":"a","extra":)" + deep + "}"));
    EXPECT_EQ(out.report.entries, 1u);
    // Where a record is expected, a too-deep value is a type error, not a crash.
    EXPECT_EQ(import_error("{\"items\":" + deep + "}").rfind("invalid type", 0), 0u);
}

struct PasskeyRow {
    const char* name;
    std::string fido;
    // Expected credential id when converted, or the passkey issue message when not.
    std::string expected;
    bool converted;
};

void PrintTo(const PasskeyRow& row, std::ostream* os) { *os << row.name; }

class BitwardenPasskeys : public testing::TestWithParam<PasskeyRow> {};

TEST_P(BitwardenPasskeys, Converts) {
    const auto& p = GetParam();
    auto out = import_ok(passkey_item(p.fido));
    const Entry& e = out.vault.root.entries.at(0);
    if (p.converted) {
        ASSERT_TRUE(e.has_passkey()) << e.notes;
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_CREDENTIAL_ID").text, p.expected);
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_PRIVATE_KEY_PEM").text, kPem);
        EXPECT_EQ(out.report.with_passkey, 1u);
        EXPECT_EQ(out.report.unimported_passkeys, 0u);
        EXPECT_TRUE(out.report.passkey_issues.empty());
        EXPECT_EQ(e.notes, "");
    } else {
        EXPECT_FALSE(e.has_passkey());
        EXPECT_EQ(out.report.with_passkey, 0u);
        EXPECT_EQ(out.report.unimported_passkeys, 1u);
        EXPECT_EQ(out.report.passkey_issues, (Issues{{"P", p.expected}}));
        EXPECT_EQ(e.notes, "[unimported passkey from Bitwarden] " + p.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitwardenPasskeys,
    testing::Values(
        PasskeyRow{"uuid_id", fido("6f1d0e7c-6a43-4c4e-8e0b-7f1b2a3c4d5e", kKeyUrl),
                   "bx0OfGpDTE6OC38bKjxNXg", true},
        PasskeyRow{"uuid_id_braced_upper", fido("{6F1D0E7C-6A43-4C4E-8E0B-7F1B2A3C4D5E}", kKeyUrl),
                   "bx0OfGpDTE6OC38bKjxNXg", true},
        PasskeyRow{"b64_prefix_removed", fido("b64.qKOq4zhcTtWgs6EvxfQE0Q", kKeyUrl),
                   "qKOq4zhcTtWgs6EvxfQE0Q", true},
        PasskeyRow{"b64_prefix_padded", fido("b64.qKOq4zhcTtWgs6EvxfQE0Q==", kKeyUrl),
                   "qKOq4zhcTtWgs6EvxfQE0Q", true},
        PasskeyRow{"plain_base64url_kept", fido("AQIDBA", kKeyUrl), "AQIDBA", true},
        PasskeyRow{"standard_key_with_padding",
                   fido("AQIDBA", kKeyStd.substr(0, 64) + " \\n" + kKeyStd.substr(64)), "AQIDBA",
                   true},
        PasskeyRow{"case_insensitive_kind",
                   R"({"credentialId":"AQID","keyType":"PUBLIC-KEY","keyAlgorithm":"ecdsa",)"
                   R"("keyCurve":"p-256","keyValue":")" +
                       kKeyUrl + R"(","rpId":"rp"})",
                   "AQID", true},
        PasskeyRow{"unsupported_key",
                   R"({"credentialId":"AQID","keyType":"public-key","keyAlgorithm":"EdDSA",)"
                   R"("keyCurve":"Ed25519","keyValue":"AAAA","rpId":"rp"})",
                   "invalid passkey field: unsupported key: public-key / EdDSA / Ed25519", false},
        PasskeyRow{"key_not_base64", fido("AQID", "not*base64"),
                   "invalid passkey field: keyValue not base64", false},
        PasskeyRow{"key_trailing_bits", fido("AQID", "AB"),
                   "invalid passkey field: keyValue not base64", false},
        PasskeyRow{"key_not_p256", fido("AQID", kP384),
                   "invalid passkey field: keyValue is not a PKCS#8 P-256 private key", false},
        PasskeyRow{"key_garbage", fido("AQID", "AAAA"),
                   "invalid passkey field: keyValue is not a PKCS#8 P-256 private key", false},
        PasskeyRow{"id_not_base64", fido("not a credential id!", kKeyUrl),
                   "invalid passkey field: credentialId is not a UUID or Base64", false},
        PasskeyRow{"id_empty_after_prefix", fido("b64.", kKeyUrl),
                   "invalid passkey field: credentialId is not a UUID or Base64", false},
        PasskeyRow{"id_missing", fido("", kKeyUrl), "invalid passkey field: missing credential_id",
                   false},
        PasskeyRow{"rp_missing",
                   R"({"credentialId":"AQID","keyType":"public-key","keyAlgorithm":"ECDSA",)"
                   R"("keyCurve":"P-256","keyValue":")" +
                       kKeyUrl + R"("})",
                   "invalid passkey field: missing relying_party", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ImportBitwarden, PasskeyFlagsAndOnlyFirstCredential) {
    for (const auto& [value, flag] : std::vector<std::pair<std::string, std::string>>{
             {"1", "1"}, {"true", "1"}, {"True", "0"}, {"yes", "0"}, {"", "0"}}) {
        SCOPED_TRACE(value);
        auto out =
            import_ok(passkey_item(fido("AQID", kKeyUrl, R"(,"discoverable":")" + value + "\"") +
                                   "," + fido("BAUG", "garbage")));
        const Entry& e = out.vault.root.entries.at(0);
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_FLAG_BE").text, flag);
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_FLAG_BS").text, flag);
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_CREDENTIAL_ID").text, "AQID");
        EXPECT_EQ(e.fields.at("KPEX_PASSKEY_USER_HANDLE").text, "aGFuZGxl");
        EXPECT_EQ(out.report.unimported_passkeys, 0u);
    }
}

TEST(ImportBitwarden, ManyItems) {
    std::string items;
    for (int i = 0; i < 10000; ++i) {
        if (i) items += ',';
        items += R"({"name":"item)" + std::to_string(i) +
                 R"(","login":{"username":"u","password":"p","uris":[{"uri":"https://x"}]}})";
    }
    auto out = import_ok(with_items(items));
    EXPECT_EQ(out.report.entries, 10000u);
    EXPECT_EQ(out.vault.root.entries[9999].title, "item9999");
}

}  // namespace
}  // namespace tessarn::core::imports
