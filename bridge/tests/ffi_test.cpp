// The C interface on a small fixture vault: exact JSON results, created and linked logins,
// passkey registration and assertion, and a null result for every failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ffi_fixture.h"
#include "tessarn/bridge_abi.h"
#include "tessarn/core/urlmatch.h"
#include "tessarn/ffi.h"

namespace tessarn::bridge::ffi {
namespace {

using namespace testing;

// Takes a result of the C interface, releases it and returns its text (none for NULL).
std::optional<std::string> take(char* result) {
    // A NULL result is how every failing call in the table shows up, so it becomes std::nullopt
    // and compares equal to a row's expected none. The text is copied before tessarn_string_free,
    // so it stays valid after the C buffer is released.
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    tessarn_string_free(result);
    return text;
}

// The fixture reads the KDBX file once per suite into s_vault, and each test passes data() and
// size() to the C functions. A test that needs damaged bytes copies s_vault into its own vector,
// so the shared bytes stay intact for later tests.
class Ffi : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every test sees the same bytes.
    static void SetUpTestSuite() {
        // Setting TESSARN_WRITE_FFI_FIXTURE rewrites the file at kFixturePath from fixture_vault()
        // before it is read. This brings the stored file back in step after the in-code vault
        // changes. Without the variable, the stored file is used as it is.
        if (std::getenv("TESSARN_WRITE_FFI_FIXTURE") != nullptr) {
            const auto file =
                kdbx::save_bytes(fixture_vault(), kdbx::UnlockKey::from_password(kFixturePassword));
            ASSERT_TRUE(file);
            std::ofstream(kFixturePath, std::ios::binary)
                .write(reinterpret_cast<const char*>(file->data()),
                       static_cast<std::streamsize>(file->size()));
        }
        // Read after the optional write, so a freshly written file is the one tested.
        // FixtureFileHoldsTheFixtureVault asserts that this is not empty and names kFixturePath
        // when it is.
        s_vault = fixture_bytes();
    }
    const std::uint8_t* data() const { return s_vault.data(); }
    std::size_t size() const { return s_vault.size(); }

    // Static so every test shares the bytes read once; it is defined outside the class just below.
    static std::vector<std::uint8_t> s_vault;
};
std::vector<std::uint8_t> Ffi::s_vault;

// When the call gave NULL, this records a failure and parses "null" instead of throwing
// std::bad_optional_access. A failing call therefore shows up as a failed expectation with the
// test's trace.
Json parse(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    return Json::parse(text.value_or("null"));
}

// Collects the keys in iteration order, so comparing with a literal list checks both which members
// a result has and their order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Decodes the strict Base64 in a result's new_vault member and opens it with the fixture password.
// Tests of calls that change the vault use it to inspect the file the call handed back.
core::Vault open_new_vault(const Json& result) {
    const auto file = base64_decode_strict(result.at("new_vault").get<std::string>());
    EXPECT_TRUE(file);
    auto vault = kdbx::open_bytes(*file, kdbx::UnlockKey::from_password(kFixturePassword));
    EXPECT_TRUE(vault);
    return std::move(*vault);
}

// Compares the stored file with the in-code vault entry by entry, in all_entries() order, so the
// file must hold the same entries in the same order. A mismatch here means the file has to be
// written again with TESSARN_WRITE_FFI_FIXTURE.
TEST_F(Ffi, FixtureFileHoldsTheFixtureVault) {
    ASSERT_FALSE(s_vault.empty()) << kFixturePath;
    auto opened = kdbx::open_bytes(s_vault, kdbx::UnlockKey::from_password(kFixturePassword));
    ASSERT_TRUE(opened) << opened.error().message();
    const core::Vault expected = fixture_vault();
    const auto got = opened->all_entries();
    const auto want = expected.all_entries();
    // Sizes are asserted first, so indexing both lists by i below stays in range.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Failure messages name the entry whose field differs.
        SCOPED_TRACE(want[i]->title);
        EXPECT_EQ(got[i]->id, want[i]->id);
        EXPECT_EQ(got[i]->title, want[i]->title);
        EXPECT_EQ(got[i]->username, want[i]->username);
        EXPECT_EQ(got[i]->password, want[i]->password);
        EXPECT_EQ(got[i]->url, want[i]->url);
        EXPECT_EQ(got[i]->modified, want[i]->modified);
        EXPECT_EQ(got[i]->passkey(), want[i]->passkey());
        EXPECT_EQ(got[i]->otp(), want[i]->otp());
    }
}

// One row of the call table: a label for the trace, the call made on the fixture bytes, and the
// exact text expected back.
struct CallRow {
    const char* name;
    // Receives only the vault bytes and length; each row binds the remaining arguments in its
    // lambda.
    std::function<char*(const std::uint8_t*, std::size_t)> call;
    std::optional<std::string> expected;  // none: NULL
};

// The Mail login as the autofill calls write it. Its password is p"w\1 followed by a tab, so the
// expected text checks that quote, backslash and tab are escaped.
const std::string kMailJson = std::string("{\"id\":\"") + kMailId +
                              "\",\"title\":\"Mail\",\"username\":\"alice\",\"password\":"
                              "\"p\\\"w\\\\1\\t\",\"url\":\"https://mail.example.com/login\"}";
// Deliberately left without its closing brace. The otp_all row closes it directly, while the
// otp_match row first appends code and seconds_remaining members.
const std::string kCounterOtp = std::string("{\"entry_id\":\"") + kCounterId +
                                "\",\"title\":\"Counter\",\"username\":\"carol\",\"url\":"
                                "\"https://counter.example.io\"";
// The passkey lists share one shape: credential ids and user handles appear in standard padded
// Base64, and an absent user name or handle appears as an empty string.
const std::string kPasskeyA = std::string("{\"entry_id\":\"") + kPasskeyAId +
                              "\",\"relying_party\":\"example.org\",\"user_name\":\"\","
                              "\"credential_id\":\"AQIDBAUGBwgJCgsMDQ4PEA==\",\"user_handle\":"
                              "\"dXNlcg==\"}";
const std::string kPasskeyB =
    std::string("{\"entry_id\":\"") + kPasskeyBId +
    "\",\"relying_party\":\"example.org\",\"user_name\":\"\","
    "\"credential_id\":\"ERITFBUWFxgZGhscHR4fIA==\",\"user_handle\":\"\"}";
// The relying party keeps its stored case, Other.TEST, even though lookups ignore case.
const std::string kOtherSite =
    std::string("{\"entry_id\":\"") + kOtherSiteId +
    "\",\"relying_party\":\"Other.TEST\",\"user_name\":\"\","
    "\"credential_id\":\"ISGwHIMpXkphMubqPH9mNV==\",\"user_handle\":\"\"}";

// Builds the table on each call; every lambda captures pw by value, so the rows do not depend on
// this function's frame.
std::vector<CallRow> call_rows() {
    using B = const std::uint8_t*;
    using N = std::size_t;
    const char* pw = kFixturePassword;
    // Successes with exact JSON come first. In the first row, "bank" precedes "Counter" because
    // sorting uses lower-cased titles, and the title starting with Ä sorts last. Counter-based
    // codes report seconds_remaining 0. otp_all lists only entries that have both a URL and a
    // secret. The passkey lists are newest first and skip an entry whose credential id cannot be
    // decoded.
    return {
        {"all logins sorted by lower-cased title",
         [=](B v, N n) { return tessarn_autofill_all(v, n, pw); },
         std::string("[{\"id\":\"") + kBankId +
             "\",\"title\":\"bank\",\"username\":\"bob\",\"password\":\"\",\"url\":\"https://"
             "bank.example.org\"},{\"id\":\"" +
             kCounterId +
             "\",\"title\":\"Counter\",\"username\":\"carol\",\"password\":\"x\",\"url\":"
             "\"https://counter.example.io\"}," +
             kMailJson + ",{\"id\":\"" + kUmlautId +
             "\",\"title\":\"\xC3\x84rger\",\"username\":\"\",\"password\":\"only-pw\",\"url\":"
             "\"\"}]"},
        {"logins for a site",
         [=](B v, N n) {
             // The stored URL ends in /login and this one in /inbox; the row expects Mail, so a
             // different path on the same host still matches.
             return tessarn_autofill_match(v, n, pw, "https://mail.example.com/inbox");
         },
         "[" + kMailJson + "]"},
        {"a login without user name and password still matches",
         [=](B v, N n) { return tessarn_autofill_match(v, n, pw, "https://empty.example.net"); },
         std::string("[{\"id\":\"") + kEmptyId +
             "\",\"title\":\"Empty\",\"username\":\"\",\"password\":\"\",\"url\":"
             "\"https://empty.example.net\"}]"},
        {"logins for an unknown site",
         [=](B v, N n) { return tessarn_autofill_match(v, n, pw, "https://nothing.invalid"); },
         std::string("[]")},
        {"link to a site it already matches",
         [=](B v, N n) {
             // Mail already matches this host, so the result is just linked:false, with no
             // new_vault member.
             return tessarn_autofill_link(v, n, pw, kMailId, "https://mail.example.com/x");
         },
         std::string("{\"linked\":false}")},
        {"codes: URL and secret needed", [=](B v, N n) { return tessarn_otp_all(v, n, pw); },
         "[" + kCounterOtp + "},{\"entry_id\":\"" + kMailId +
             "\",\"title\":\"Mail\",\"username\":\"alice\",\"url\":\"https://"
             "mail.example.com/login\"}]"},
        {"counter-based code", [=](B v, N n) { return tessarn_otp_code(v, n, pw, kCounterId); },
         std::string("{\"code\":\"254676\",\"seconds_remaining\":0}")},
        {"code with the id in braces",
         [=](B v, N n) {
             // A UUID in braces is accepted; this row expects exactly the same code as the
             // counter-based row above it.
             return tessarn_otp_code(v, n, pw, "{55555555-5555-4555-8555-555555555555}");
         },
         std::string("{\"code\":\"254676\",\"seconds_remaining\":0}")},
        {"codes for a site",
         [=](B v, N n) { return tessarn_otp_match(v, n, pw, "https://counter.example.io/"); },
         "[" + kCounterOtp + ",\"code\":\"254676\",\"seconds_remaining\":0}]"},
        {"passkeys newest first, undecodable id left out",
         [=](B v, N n) { return tessarn_passkey_all(v, n, pw); },
         "[" + kPasskeyB + "," + kPasskeyA + "," + kOtherSite + "]"},
        {"passkeys of a relying party in another case",
         [=](B v, N n) { return tessarn_passkey_list(v, n, pw, "EXAMPLE.org"); },
         "[" + kPasskeyB + "," + kPasskeyA + "]"},
        {"passkeys of an unknown relying party",
         [=](B v, N n) { return tessarn_passkey_list(v, n, pw, "example.com"); },
         std::string("[]")},
        {"relying party of another length",
         [=](B v, N n) { return tessarn_passkey_list(v, n, pw, "other.tes"); }, std::string("[]")},

        // Wrong passwords.
        {"wrong password", [](B v, N n) { return tessarn_autofill_all(v, n, "wrong"); },
         std::nullopt},
        {"empty password", [](B v, N n) { return tessarn_otp_all(v, n, ""); }, std::nullopt},
        {"wrong password, passkeys",
         [](B v, N n) { return tessarn_passkey_all(v, n, "Correct horse"); }, std::nullopt},
        // Null arguments.
        {"null vault", [=](B, N n) { return tessarn_autofill_all(nullptr, n, pw); }, std::nullopt},
        {"null password", [](B v, N n) { return tessarn_autofill_all(v, n, nullptr); },
         std::nullopt},
        {"null url", [=](B v, N n) { return tessarn_autofill_match(v, n, pw, nullptr); },
         std::nullopt},
        {"null title",
         [=](B v, N n) { return tessarn_autofill_create(v, n, pw, nullptr, "", "", ""); },
         std::nullopt},
        {"null user name",
         [=](B v, N n) { return tessarn_autofill_create(v, n, pw, "", nullptr, "", ""); },
         std::nullopt},
        {"null login password",
         [=](B v, N n) { return tessarn_autofill_create(v, n, pw, "", "", nullptr, ""); },
         std::nullopt},
        {"null create url",
         [=](B v, N n) { return tessarn_autofill_create(v, n, pw, "", "", "", nullptr); },
         std::nullopt},
        {"null link id",
         [=](B v, N n) { return tessarn_autofill_link(v, n, pw, nullptr, "https://a.test"); },
         std::nullopt},
        {"null link url",
         [=](B v, N n) { return tessarn_autofill_link(v, n, pw, kMailId, nullptr); }, std::nullopt},
        {"null code id", [=](B v, N n) { return tessarn_otp_code(v, n, pw, nullptr); },
         std::nullopt},
        {"null code url", [=](B v, N n) { return tessarn_otp_match(v, n, pw, nullptr); },
         std::nullopt},
        {"null relying party", [=](B v, N n) { return tessarn_passkey_list(v, n, pw, nullptr); },
         std::nullopt},
        {"null register argument",
         [=](B v, N n) {
             // The seventh argument, the user handle in the calls below, is NULL here; NULL in any
             // text argument gives NULL back.
             return tessarn_passkey_register(v, n, pw, "a.test", "", "", nullptr, "");
         },
         std::nullopt},
        {"null register title",
         [=](B v, N n) {
             // The last argument, the entry title, is NULL.
             return tessarn_passkey_register(v, n, pw, "a.test", "", "", "", nullptr);
         },
         std::nullopt},
        {"null assert id",
         [=](B v, N n) { return tessarn_passkey_assert(v, n, pw, "example.org", nullptr, ""); },
         std::nullopt},
        {"null assert hash",
         [=](B v, N n) { return tessarn_passkey_assert(v, n, pw, "example.org", "", nullptr); },
         std::nullopt},
        // Text that is not UTF-8.
        {"invalid UTF-8 url",
         [=](B v, N n) { return tessarn_autofill_match(v, n, pw, "https://\xff.test"); },
         std::nullopt},
        {"overlong UTF-8", [=](B v, N n) { return tessarn_otp_match(v, n, pw, "\xC0\xAF"); },
         std::nullopt},
        {"surrogate in UTF-8",
         [=](B v, N n) { return tessarn_passkey_list(v, n, pw, "\xED\xA0\x80"); }, std::nullopt},
        {"truncated UTF-8 title",
         [=](B v, N n) { return tessarn_autofill_create(v, n, pw, "\xE2\x82", "", "", ""); },
         std::nullopt},
        {"invalid UTF-8 password",
         [](B v, N n) { return tessarn_autofill_all(v, n, "correct horse\xff"); }, std::nullopt},
        // Unknown or malformed ids.
        {"link: id not a UUID",
         [=](B v, N n) { return tessarn_autofill_link(v, n, pw, "mail", "https://a.test"); },
         std::nullopt},
        {"link: unknown id",
         [=](B v, N n) {
             // A well-formed UUID that names no entry fails just as a malformed one does.
             return tessarn_autofill_link(v, n, pw, "12345678-1234-4123-8123-123456789abc",
                                          "https://a.test");
         },
         std::nullopt},
        {"code: unknown id",
         [=](B v, N n) {
             // Asks for a code from a well-formed id that names no entry.
             return tessarn_otp_code(v, n, pw, "12345678-1234-4123-8123-123456789abc");
         },
         std::nullopt},
        {"code: entry without a code",
         [=](B v, N n) { return tessarn_otp_code(v, n, pw, kBankId); }, std::nullopt},
        {"code: empty id", [=](B v, N n) { return tessarn_otp_code(v, n, pw, ""); }, std::nullopt},
        {"assert: unknown credential",
         [=](B v, N n) {
             // A credential id of valid form that matches no passkey of the relying party gives
             // NULL rather than falling back to another passkey.
             return tessarn_passkey_assert(v, n, pw, "example.org",
                                           "AAAAAAAAAAAAAAAAAAAAAA==", "AAAA");
         },
         std::nullopt},
        {"assert: unknown relying party",
         [=](B v, N n) { return tessarn_passkey_assert(v, n, pw, "example.com", "", "AAAA"); },
         std::nullopt},
        {"assert: hash without padding",
         [=](B v, N n) { return tessarn_passkey_assert(v, n, pw, "example.org", "", "AQID/w"); },
         std::nullopt},
        {"assert: hash with stray bits",
         [=](B v, N n) { return tessarn_passkey_assert(v, n, pw, "example.org", "", "AQJ="); },
         std::nullopt},
        {"assert: credential id URL-safe",
         [=](B v, N n) {
             // These are the same characters as kPasskeyA's credential_id without its padding. The
             // URL-safe unpadded form is refused, so only standard padded Base64 is accepted here.
             return tessarn_passkey_assert(v, n, pw, "example.org", "AQIDBAUGBwgJCgsMDQ4PEA",
                                           "AAAA");
         },
         std::nullopt},
        {"register: empty relying party",
         [=](B v, N n) { return tessarn_passkey_register(v, n, pw, "", "t", "u", "", ""); },
         std::nullopt},
    };
}

// Every row runs on the same shared bytes. SCOPED_TRACE names the failing row, and take frees each
// non-NULL result before it is compared.
TEST_F(Ffi, CallTable) {
    for (const auto& row : call_rows()) {
        SCOPED_TRACE(row.name);
        const auto got = take(row.call(data(), size()));
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(Ffi, BrokenVaultBytesGiveNull) {
    std::vector<std::uint8_t> broken = s_vault;
    // Flipping a single bit in the middle of the file is enough to make the call fail.
    broken[broken.size() / 2] ^= 0x01;
    EXPECT_EQ(take(tessarn_autofill_all(broken.data(), broken.size(), kFixturePassword)),
              std::nullopt);
    // Only the first ten bytes of a valid file are passed.
    EXPECT_EQ(take(tessarn_autofill_all(data(), 10, kFixturePassword)), std::nullopt);
    // A zero length with a valid pointer also gives NULL.
    EXPECT_EQ(take(tessarn_otp_all(data(), 0, kFixturePassword)), std::nullopt);
    // Called directly because take never passes NULL on; freeing NULL must be accepted.
    tessarn_string_free(nullptr);
}

// A call that fails with an exception answers null and leaves one line in the host's log sink
// (not the system log beside it): the function and the kind of error, never the exception's
// text, which may quote the caller's input.
TEST(FfiFailure, ReachesTheHostsLogSinkWithoutTheErrorsText) {
    // body stands in for the body of an interface function, and line is the exact log line
    // expected for it.
    struct Row {
        const char* name;
        std::function<char*()> body;
        std::string line;
    };
    const Row rows[] = {
        {"standard exception",
         []() -> char* { throw std::runtime_error("hunter2 was the password"); },
         "tessarn C interface: tessarn_probe failed: std::runtime_error"},
        {"anything else", []() -> char* { throw 42; },
         "tessarn C interface: tessarn_probe failed: unknown error"},
    };
    // Static so that the lambda below can reach it without capturing anything.
    static std::vector<std::pair<int32_t, std::string>> received;
    tessarn_set_log_sink([](int32_t level, const char* message, size_t length) {
        received.emplace_back(level, std::string(message, length));
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        received.clear();
        // guarded runs the body under the name tessarn_probe and must turn both a standard
        // exception and a thrown int into a NULL result.
        EXPECT_EQ(guarded(row.body, "tessarn_probe"), nullptr);
        ASSERT_EQ(received.size(), 1u);
        // Exactly one line is expected, at TESSARN_LOG_ERROR, naming only the function and the
        // exception's type.
        EXPECT_EQ(received[0], std::make_pair(int32_t{TESSARN_LOG_ERROR}, row.line));
        // The runtime_error message contains the string checked here, so this proves the message
        // itself never reaches the sink.
        EXPECT_EQ(received[0].second.find("hunter2"), std::string::npos);
    }
    // Removed so that later calls in the process no longer write into received.
    tessarn_set_log_sink(nullptr);
}

// tessarn_vault_opens answers 1 or 0 instead of a string; every failure case here answers 0.
TEST_F(Ffi, VaultOpensOnlyWithItsOwnPassword) {
    // A damaged copy, so the shared bytes stay intact for the other tests.
    std::vector<std::uint8_t> broken = s_vault;
    broken[broken.size() / 2] ^= 0x01;
    const std::string invalid_utf8 = "correct horse\xff";
    struct Row {
        const char* name;
        const std::uint8_t* vault;
        std::size_t size;
        const char* password;
        int expected;
    };
    const Row rows[] = {
        {"right password", data(), size(), kFixturePassword, 1},
        {"wrong password", data(), size(), "correct horse ", 0},
        {"empty password", data(), size(), "", 0},
        {"null password", data(), size(), nullptr, 0},
        {"password not UTF-8", data(), size(), invalid_utf8.c_str(), 0},
        {"damaged bytes", broken.data(), broken.size(), kFixturePassword, 0},
        {"cut short", data(), 10, kFixturePassword, 0},
        {"no bytes", nullptr, 0, kFixturePassword, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tessarn_vault_opens(row.vault, row.size, row.password), row.expected);
    }
}

// The code is compared with the secret's codes at times taken just before and just after the call.
// The test therefore still passes if the code changes while the call runs.
TEST_F(Ffi, TimeBasedCodeIsTheCurrentOne) {
    const auto secret = *core::OtpSecret::parse(kTotpUri);
    const auto before = core::Time::now();
    const Json got = parse(take(tessarn_otp_code(data(), size(), kFixturePassword, kMailId)));
    const auto after = core::Time::now();
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"code", "seconds_remaining"}));
    const std::string code = got.at("code");
    EXPECT_TRUE(code == secret.code_at(before) || code == secret.code_at(after)) << code;
    const int seconds = got.at("seconds_remaining");
    // A time-based code reports between 1 and 30 seconds left, never 0, unlike the counter-based
    // rows, which report 0.
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 30);
}

struct TitleRow {
    const char* url;
    const char* title;
};

TEST_F(Ffi, CreateDerivesTheTitleFromTheUrlText) {
    const TitleRow rows[] = {
        {"https://example.com:8443/login/form", "example.com:8443"},
        {"example.com/path", "example.com"},
        {"https:///path", "https:///path"},
        {"", ""},
        {"a://b://c/d", "b"},
        {"plain", "plain"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const Json got = parse(take(tessarn_autofill_create(data(), size(), kFixturePassword, "",
                                                            "dave", "given", row.url)));
        EXPECT_EQ(got.at("title"), row.title);
    }
}

TEST_F(Ffi, CreateAppendsTheLoginAndReturnsTheNewVault) {
    const auto text = take(tessarn_autofill_create(data(), size(), kFixturePassword, "Shop", "erin",
                                                   "s3cret", "https://shop.test/a"));
    const Json got = parse(text);
    // Compact, as every other result: the file's Base64 is written in place, not by the library.
    EXPECT_EQ(got.dump(), text.value_or(""));
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"id", "title", "username", "password", "url",
                                                      "new_vault"}));
    EXPECT_EQ(got.at("title"), "Shop");
    EXPECT_EQ(got.at("username"), "erin");
    EXPECT_EQ(got.at("password"), "s3cret");
    EXPECT_EQ(got.at("url"), "https://shop.test/a");
    const std::string new_vault = got.at("new_vault");
    // Encoding the decoded bytes again must give back the same text, so new_vault is canonical
    // padded standard Base64.
    EXPECT_EQ(base64_encode(*base64_decode_strict(new_vault)), new_vault);

    const core::Vault vault = open_new_vault(got);
    // One more than the four entries at the root of the fixture; the new login is the last one.
    ASSERT_EQ(vault.root.entries.size(), 5u);
    const core::Entry& added = vault.root.entries.back();
    EXPECT_EQ(added.id.to_string(), got.at("id"));
    EXPECT_EQ(added.title, "Shop");
    EXPECT_EQ(added.password, "s3cret");
    EXPECT_EQ(added.notes, "");
    EXPECT_TRUE(added.fields.empty());
    // A freshly created login has equal creation and modification times.
    EXPECT_EQ(added.created, added.modified);
    // The key derivation of the vault is kept: the client's file stays cheap to open.
    EXPECT_EQ(vault.kdbx_config, fixture_vault().kdbx_config);
    // The new file works with the C interface again.
    const auto listed = take(tessarn_autofill_match(
        reinterpret_cast<const std::uint8_t*>(base64_decode_strict(new_vault)->data()),
        base64_decode_strict(new_vault)->size(), kFixturePassword, "https://shop.test"));
    // The returned file opens through the C interface again, and the new site finds the new login,
    // detected by its user name.
    EXPECT_NE(listed.value_or("").find("\"erin\""), std::string::npos);
}

// Each of the three calls passes an empty password, so the call must generate one itself.
TEST_F(Ffi, CreateGeneratesAStrongPasswordWhenNoneIsGiven) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const Json got = parse(take(tessarn_autofill_create(data(), size(), kFixturePassword, "G",
                                                            "", "", "https://g.test")));
        const std::string password = got.at("password");
        // Generated passwords are exactly 20 characters long.
        ASSERT_EQ(password.size(), 20u);
        const auto has_any = [&](std::string_view set) {
            return password.find_first_of(set) != std::string::npos;
        };
        // Each password holds at least one character of each of the four classes.
        EXPECT_TRUE(has_any(kLower) && has_any(kUpper) && has_any(kDigits) && has_any(kSymbols))
            << password;
        // No character may fall outside the union of the four classes.
        for (char c : password) {
            const std::string all = std::string(kLower) + std::string(kUpper) +
                                    std::string(kDigits) + std::string(kSymbols);
            EXPECT_NE(all.find(c), std::string::npos) << c;
        }
        seen.insert(password);
    }
    // All three passwords differ, so each call draws afresh.
    EXPECT_EQ(seen.size(), 3u);
}

// uniform_below(n) must return values in [0, n) with equal chances.
TEST(FfiPassword, DrawsAreUniform) {
    // 88 symbols: every one shows up, and none far from its share (chi-square, 87 degrees of
    // freedom; 160 is far beyond the 99.99th percentile).
    std::array<int, 88> counts{};
    // 44000 draws, so each of the 88 symbols is expected 500 times.
    const int draws = 88 * 500;
    for (int i = 0; i < draws; ++i) ++counts[uniform_below(88)];
    double chi = 0;
    // Pearson's statistic: for example, a symbol seen 540 times adds 40 squared over 500, which is
    // 3.2.
    for (int c : counts) chi += (c - 500.0) * (c - 500.0) / 500.0;
    EXPECT_LT(chi, 160.0);
    // A bound that does not divide a power of two must still never be reached.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(uniform_below(3), 3u);
    // With a bound of 1, the only possible value is 0.
    EXPECT_EQ(uniform_below(1), 0u);
}

// Linking a login to a site it does not yet match adds that URL to the login.
TEST_F(Ffi, LinkRemembersANewSite) {
    const Json got = parse(take(tessarn_autofill_link(data(), size(), kFixturePassword, kBankId,
                                                      "https://bank-login.test/x")));
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"linked", "new_vault"}));
    EXPECT_EQ(got.at("linked"), true);
    const core::Vault vault = open_new_vault(got);
    const core::Entry* bank = vault.find_entry(id_of(kBankId));
    ASSERT_NE(bank, nullptr);
    // The original URL stays first, and the linked one is appended after it.
    EXPECT_EQ(core::entry_urls(*bank),
              (std::vector<std::string>{"https://bank.example.org", "https://bank-login.test/x"}));
}

// The relying party is given in mixed case and the credential id is empty, so the call chooses the
// passkey itself.
TEST_F(Ffi, AssertWithoutIdTakesTheFirstUsablePasskeyInVaultOrder) {
    // The client data hash is the SHA-256 of the two bytes 'c' and 'd'.
    const Bytes hash = webauthn::sha256(Bytes{'c', 'd'});
    const std::string hash_b64 = base64_encode(hash);
    // "Imported" comes first but its credential id is unreadable: "Passkey A" answers.
    const Json got = parse(take(tessarn_passkey_assert(data(), size(), kFixturePassword,
                                                       "Example.Org", "", hash_b64.c_str())));
    EXPECT_EQ(keys_of(got),
              (std::vector<std::string>{"relying_party", "credential_id", "user_handle",
                                        "authenticator_data", "signature"}));
    EXPECT_EQ(got.at("relying_party"), "example.org");
    EXPECT_EQ(got.at("credential_id"), "AQIDBAUGBwgJCgsMDQ4PEA==");
    EXPECT_EQ(got.at("user_handle"), "dXNlcg==");
    const Bytes auth_data = *base64_decode_strict(got.at("authenticator_data").get<std::string>());
    // 37 bytes is the WebAuthn authenticator data without attested credential data: a 32-byte
    // relying-party hash, a flag byte at index 32, and a four-byte counter.
    ASSERT_EQ(auth_data.size(), 37u);
    EXPECT_EQ(auth_data[32], 0x1d);
    // The signature covers the authenticator data followed by the client data hash, so that
    // concatenation is verified against Passkey A's key.
    Bytes message = auth_data;
    message.insert(message.end(), hash.begin(), hash.end());
    const Bytes signature = *base64_decode_strict(got.at("signature").get<std::string>());
    EXPECT_TRUE(webauthn::verify_es256_der(pem_a(), message, signature));

    // Nothing is stored: the same call gives the same data (counter 0) and signature.
    const Json again = parse(take(tessarn_passkey_assert(data(), size(), kFixturePassword,
                                                         "example.org", "", hash_b64.c_str())));
    EXPECT_EQ(again, got);
}

TEST_F(Ffi, AssertWithAnIdPicksThatCredential) {
    // A hash of 32 bytes of 0x42; the same bytes are appended again below when the signed message
    // is rebuilt.
    const std::string hash_b64 = base64_encode(Bytes(32, 0x42));
    const Json got =
        parse(take(tessarn_passkey_assert(data(), size(), kFixturePassword, "example.org",
                                          "ERITFBUWFxgZGhscHR4fIA==", hash_b64.c_str())));
    EXPECT_EQ(got.at("credential_id"), "ERITFBUWFxgZGhscHR4fIA==");
    EXPECT_EQ(got.at("user_handle"), "");
    const Bytes auth_data = *base64_decode_strict(got.at("authenticator_data").get<std::string>());
    // Passkey B gives a different flag byte than Passkey A, so the flags follow the stored
    // passkey.
    EXPECT_EQ(auth_data[32], 0x05);
    Bytes message = auth_data;
    // Growing the data from 37 to 69 bytes with 0x42 appends exactly the hash passed in, which
    // rebuilds the signed message.
    message.resize(37 + 32, 0x42);
    EXPECT_TRUE(webauthn::verify_es256_der(
        pem_b(), message, *base64_decode_strict(got.at("signature").get<std::string>())));

    // The relying party is compared ignoring case; the stored one is returned.
    const Json other = parse(take(tessarn_passkey_assert(data(), size(), kFixturePassword,
                                                         "other.test", "", hash_b64.c_str())));
    // The stored case of the relying party is returned, not the one in the request.
    EXPECT_EQ(other.at("relying_party"), "Other.TEST");
    EXPECT_EQ(other.at("user_handle"), "");
    EXPECT_EQ(base64_decode_strict(other.at("authenticator_data").get<std::string>())->at(32),
              0x0d);
}

TEST_F(Ffi, RegisterStoresThePasskeyAndItCanSignAfterwards) {
    // Empty titles: the new entry is titled with the relying party.
    const Json got = parse(take(tessarn_passkey_register(data(), size(), kFixturePassword,
                                                         "new.test", "", "frank", "dXNlci0x", "")));
    EXPECT_EQ(keys_of(got), (std::vector<std::string>{"relying_party", "credential_id",
                                                      "attestation_object", "new_vault"}));
    EXPECT_EQ(got.at("relying_party"), "new.test");
    const Bytes credential_id = *base64_decode_strict(got.at("credential_id").get<std::string>());
    // New credential ids are 16 bytes long.
    ASSERT_EQ(credential_id.size(), 16u);
    const Bytes attestation =
        *base64_decode_strict(got.at("attestation_object").get<std::string>());
    // The attestation object is 178 bytes long, and its last 77 bytes are compared with the COSE
    // key below.
    ASSERT_EQ(attestation.size(), 178u);

    core::Vault vault = open_new_vault(got);
    ASSERT_EQ(vault.root.entries.size(), 5u);
    const core::Entry& entry = vault.root.entries.back();
    EXPECT_EQ(entry.title, "new.test");
    EXPECT_EQ(entry.url, "https://new.test");
    EXPECT_EQ(entry.username, "frank");
    const auto pk = entry.passkey();
    ASSERT_TRUE(pk);
    // The file stores the credential id in URL-safe unpadded form, while the result gives it in
    // standard padded Base64.
    EXPECT_EQ(pk->credential_id, base64url_encode(credential_id));
    EXPECT_EQ(pk->user_handle, "dXNlci0x");
    EXPECT_EQ(pk->relying_party, "new.test");
    // A newly registered passkey is stored with both flag_be and flag_bs set.
    EXPECT_TRUE(pk->flag_be);
    EXPECT_TRUE(pk->flag_bs);
    // generated_user_id must parse as an id and already be in its canonical text form.
    EXPECT_TRUE(core::EntryId::parse(pk->generated_user_id));
    EXPECT_EQ(pk->generated_user_id, core::EntryId::parse(pk->generated_user_id)->to_string());
    // The COSE key in the attestation belongs to the stored private key.
    EXPECT_EQ(Bytes(attestation.end() - 77, attestation.end()),
              *webauthn::cose_public_key_of(pk->private_key_pem));

    // The assertion runs on the file that the register call returned, not on the fixture, to show
    // the passkey was stored.
    const std::string file_b64 = got.at("new_vault");
    const Bytes file = *base64_decode_strict(file_b64);
    const std::string hash_b64 = base64_encode(Bytes(32, 7));
    const Json assertion = parse(take(tessarn_passkey_assert(
        file.data(), file.size(), kFixturePassword, "new.test",
        got.at("credential_id").get<std::string>().c_str(), hash_b64.c_str())));
    EXPECT_EQ(assertion.at("user_handle"), "dXNlci0x");
    Bytes message = *base64_decode_strict(assertion.at("authenticator_data").get<std::string>());
    // Appends the 32 bytes of 7 that were passed as the hash, rebuilding the message that the
    // stored private key signed.
    message.resize(37 + 32, 7);
    EXPECT_TRUE(webauthn::verify_es256_der(
        pk->private_key_pem, message,
        *base64_decode_strict(assertion.at("signature").get<std::string>())));
}

// The title is taken from the entry title argument if it is given, then from the fallback, and
// otherwise from the relying party. A user handle that is not Base64 is stored as empty.
TEST_F(Ffi, RegisterTitlesAndUndecodableUserHandle) {
    const struct {
        const char* entry_title;
        const char* fallback;
        const char* expected;
    } rows[] = {{"Entry", "Fallback", "Entry"}, {"", "Fallback", "Fallback"}, {"", "", "rp.test"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        const Json got =
            parse(take(tessarn_passkey_register(data(), size(), kFixturePassword, "rp.test",
                                                row.fallback, "u", "not base64", row.entry_title)));
        const core::Vault vault = open_new_vault(got);
        const core::Entry& entry = vault.root.entries.back();
        EXPECT_EQ(entry.title, row.expected);
        EXPECT_EQ(entry.passkey()->user_handle, "");
    }
}

// Registering for a relying party with a matching login adds the passkey to that login instead of
// appending a new entry.
TEST_F(Ffi, RegisterAttachesToTheLoginOfTheSite) {
    // "bank.example.org" is the only login whose host has the relying party's domain.
    const Json got = parse(take(tessarn_passkey_register(data(), size(), kFixturePassword,
                                                         "example.org", "", "bob", "", "")));
    const core::Vault vault = open_new_vault(got);
    // Still four entries at the root, so no new entry was appended.
    EXPECT_EQ(vault.root.entries.size(), 4u);
    const core::Entry* bank = vault.find_entry(id_of(kBankId));
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(bank->passkey());
    // No user handle was given, so the stored handle is empty.
    EXPECT_EQ(bank->passkey()->user_handle, "");
    // The login keeps its own title rather than being renamed after the relying party.
    EXPECT_EQ(bank->title, "bank");
}

// Six threads read the same bytes at once, and each must get the same text as the single call made
// first.
TEST_F(Ffi, ConcurrentCallsAgree) {
    const auto expected = take(tessarn_autofill_all(data(), size(), kFixturePassword));
    ASSERT_TRUE(expected);
    // Each thread writes only its own slot, and every thread is joined before the results are
    // read.
    std::vector<std::optional<std::string>> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value so each thread keeps its own index; the rest is captured by
        // reference and outlives the threads because of the join.
        threads.emplace_back(
            [&, i] { results[i] = take(tessarn_autofill_all(data(), size(), kFixturePassword)); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

// ---- Building blocks ----

struct Base64Row {
    // The Base64 text given to the decoder.
    const char* text;
    // The bytes the text must decode to, held as a string.
    std::optional<std::string> bytes;  // none: refused
};

TEST(FfiBase64, StandardDecodingIsStrict) {
    const Base64Row rows[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYg==", std::string("foob")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},     // padding missing
        {"Zg=", std::nullopt},    // padding short
        {"Zh==", std::nullopt},   // stray bits
        {"Zm9=", std::nullopt},   // stray bits
        {"Zg===", std::nullopt},  // too much padding
        {"Z===", std::nullopt},   // one symbol cannot hold a byte
        {"Zm 9v", std::nullopt},  // white space
        {"Zm9v\n", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"-_-_", std::nullopt},      // URL-safe alphabet
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto got = base64_decode_strict(row.text);
        if (row.bytes) {
            ASSERT_TRUE(got);
            EXPECT_EQ(std::string(got->begin(), got->end()), *row.bytes);
            // Every accepted text encodes back to itself, so only the canonical form of each byte
            // string is accepted.
            EXPECT_EQ(base64_encode(*got), row.text);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(FfiBase64, UrlSafeUnpaddedForm) {
    // 0xfb 0xff encode as "-_8": the URL-safe alphabet with no padding.
    EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
    EXPECT_EQ(*base64url_decode("-_8"), (Bytes{0xfb, 0xff}));
    EXPECT_FALSE(base64url_decode("-_8="));
    EXPECT_FALSE(base64url_decode("+/8"));
    // The last symbol carries bits beyond the two bytes, so it is refused.
    EXPECT_FALSE(base64url_decode("-_9"));  // stray bits
    // A single symbol holds six bits, too few for one byte.
    EXPECT_FALSE(base64url_decode("A"));
    EXPECT_EQ(*base64url_decode(""), Bytes{});
}

TEST(FfiMemory, ResultsAndVaultCopiesAreWiped) {
    core::Vault vault = fixture_vault();
    wipe_vault(vault);
    for (const auto* e : vault.all_entries()) {
        EXPECT_EQ(e->password, "");
        EXPECT_EQ(e->username, "");
        for (const auto& [name, value] : e->fields) EXPECT_EQ(value.text, "") << name;
    }
    Json json = {{"password", "secret"}, {"list", {"a", "b"}}};
    wipe_json(json);
    EXPECT_EQ(json.dump(), "{\"password\":\"\",\"list\":[\"\",\"\"]}");

    std::string text(64, 'x');
    // The address is taken before wipe so the bytes that held the text can be inspected
    // afterwards.
    const char* buffer = text.data();
    wipe(text);
    // wipe zeroes all 64 bytes at their old address, not just the string's length.
    EXPECT_EQ(std::string(buffer, 64), std::string(64, '\0'));
}

// A login appended by a call lands in storage that was grown (and the old one wiped) beforehand:
// the append itself moves nothing.
TEST(FfiMemory, RoomForANewLoginKeepsTheEntries) {
    core::Vault vault = fixture_vault();
    std::vector<core::Entry>& entries = vault.root.entries;
    // Shrinking first makes the capacity equal the size, so an unprepared push_back would have to
    // reallocate.
    entries.shrink_to_fit();
    const std::vector<core::Entry> before = entries;
    // Must grow the storage without changing any entry.
    make_room_for_entry(entries);
    EXPECT_EQ(entries, before);
    const core::Entry* storage = entries.data();
    entries.push_back(core::Entry{});
    // The same address after push_back shows the appended login moved no existing entry.
    EXPECT_EQ(entries.data(), storage);
}

// Results are written straight into the caller's buffer by our own writer: byte for byte what
// nlohmann's compact dump gives.
TEST(FfiJson, ResultTextIsTheCompactDump) {
    // Covers escaped quotes and backslashes, control characters including 0x7f, multi-byte UTF-8,
    // the largest uint64 and 4294967295, literals, and empty containers.
    Json nested = Json::object();
    nested["quote\"key"] = "a\\b\"c";
    nested["controls"] = std::string("\x01\b\f\n\r\t\x1f\x7f", 8);
    nested["unicode"] = "\xC3\xA4\xE2\x9C\x93\xF0\x9F\x94\x91";
    nested["numbers"] = Json::array({0, -12, std::uint64_t{18446744073709551615u}, 4294967295u});
    nested["flags"] = Json::array({true, false, nullptr});
    nested["empty"] = Json::object();
    nested["none"] = Json::array();
    const std::vector<Json> cases = {Json::array(), Json::object(), nested,
                                     Json::array({nested, nested})};
    for (const Json& json : cases) {
        // The reference is nlohmann's compact dump with UTF-8 passed through unescaped and the
        // strict handler for invalid UTF-8.
        const std::string expected = json.dump(-1, ' ', false, Json::error_handler_t::strict);
        Json copy = json;
        // Given a copy, because into_c_string wipes the strings it has written.
        char* text = into_c_string(copy);
        ASSERT_NE(text, nullptr) << expected;
        EXPECT_EQ(std::string(text), expected);
        // Released with std::free here, not with tessarn_string_free.
        std::free(text);
        // The values it carried are wiped once written.
        if (copy.contains("unicode")) {
            EXPECT_EQ(copy["unicode"], "");
        }
    }
    // 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte, so the writer
    // returns NULL instead of text.
    Json invalid = Json::array({std::string("\xC3(")});
    EXPECT_EQ(into_c_string(invalid), nullptr);
}

}  // namespace
// What sits in the vault's recycle bin is never offered for AutoFill or one-time codes.
TEST(FfiRecycleBin, RecycledLoginsAreNotOffered) {
    core::Vault v = fixture_vault();
    v.kdbx_config = core::KdbxConfig{1, 1024 * 1024, 1, 0x13, core::KdfVariant::Argon2id};
    core::Group bin;
    bin.id = core::EntryId::new_v4();
    bin.name = "Recycle Bin";
    core::Entry gone;
    gone.id = core::EntryId::new_v4();
    gone.title = "Deleted mail";
    gone.username = "old";
    gone.password = "old-pw";
    gone.url = "https://mail.example.com";
    // The recycled login gets a one-time code, so otp_all would list it if recycled entries were
    // not left out.
    gone.fields[core::kOtpField] =
        core::FieldValue::protect("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
    bin.entries.push_back(gone);
    v.root.groups.push_back(bin);
    // emplace creates the KDBX extras, and the bin is identified to the vault by the group's UUID.
    v.meta.kdbx_extras.emplace().recycle_bin_uuid = bin.id;
    const auto file = kdbx::save_bytes(v, kdbx::UnlockKey::from_password(kFixturePassword));
    ASSERT_TRUE(file);
    const std::string id = gone.id.to_string();
    // Each result must be valid and must contain neither the recycled login's id nor its title.
    for (char* result : {tessarn_autofill_all(file->data(), file->size(), kFixturePassword),
                         tessarn_autofill_match(file->data(), file->size(), kFixturePassword,
                                                "https://mail.example.com"),
                         tessarn_otp_all(file->data(), file->size(), kFixturePassword)}) {
        const auto text = take(result);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find(id), std::string::npos) << *text;
        EXPECT_EQ(text->find("Deleted mail"), std::string::npos) << *text;
    }
}

}  // namespace tessarn::bridge::ffi

namespace tessarn::bridge::ffi {
namespace {

// The same vault under the fixture password and a key file, and under the key file alone.
TEST(FfiKeyFile, EveryFunctionReadsAKeyFileVaultAsThePlainOneReadsThePasswordVault) {
    // A 32-byte key file made of 0x5a bytes.
    const std::vector<std::uint8_t> key(32, 0x5a);
    // Saves the fixture vault under the key file, with or without the password. An empty vector on
    // failure lets the later expectations fail instead of reading an absent value.
    const auto under = [&](std::optional<std::string> pw) {
        auto file = kdbx::save_bytes(fixture_vault(), kdbx::UnlockKey(std::move(pw), key));
        EXPECT_TRUE(file);
        return file ? *file : std::vector<std::uint8_t>{};
    };
    // The plain file's results are the reference for both key-file files.
    const std::vector<std::uint8_t> plain = fixture_bytes();
    const std::vector<std::uint8_t> keyed = under(std::string(kFixturePassword));
    // Saved with no password at all, so the key file alone opens it.
    const std::vector<std::uint8_t> key_only = under(std::nullopt);
    const char* pw = kFixturePassword;
    using Plain = std::function<char*(const std::uint8_t*, std::size_t, const char*)>;
    using Keyed = std::function<char*(const std::uint8_t*, std::size_t, const char*,
                                      const std::uint8_t*, std::size_t)>;
    struct Row {
        const char* name;
        Plain plain;
        Keyed keyed;
    };
    // Each row pairs a password-only function with its key-file form, and both take the same
    // remaining arguments.
    const Row rows[] = {
        {"autofill all", tessarn_autofill_all, tessarn_autofill_all_with_key_file},
        {"autofill match",
         [](auto v, auto n, auto p) {
             return tessarn_autofill_match(v, n, p, "https://mail.example.com");
         },
         [](auto v, auto n, auto p, auto k, auto kn) {
             return tessarn_autofill_match_with_key_file(v, n, p, k, kn,
                                                         "https://mail.example.com");
         }},
        {"otp all", tessarn_otp_all, tessarn_otp_all_with_key_file},
        {"passkey all", tessarn_passkey_all, tessarn_passkey_all_with_key_file},
        {"passkey list",
         [](auto v, auto n, auto p) { return tessarn_passkey_list(v, n, p, "example.org"); },
         [](auto v, auto n, auto p, auto k, auto kn) {
             return tessarn_passkey_list_with_key_file(v, n, p, k, kn, "example.org");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The result on the password-only file is the text both key-file files must reproduce.
        const auto expected = take(row.plain(plain.data(), plain.size(), pw));
        ASSERT_TRUE(expected);
        EXPECT_EQ(take(row.keyed(keyed.data(), keyed.size(), pw, key.data(), key.size())),
                  expected);
        // With the key-only file, a NULL password gives the same text.
        EXPECT_EQ(
            take(row.keyed(key_only.data(), key_only.size(), nullptr, key.data(), key.size())),
            expected);
        // The password alone, or another key file, opens nothing.
        EXPECT_EQ(take(row.plain(keyed.data(), keyed.size(), pw)), std::nullopt);
        // A different key file of 0x5b bytes must not open the file saved with 0x5a.
        const std::vector<std::uint8_t> other(32, 0x5b);
        EXPECT_EQ(take(row.keyed(keyed.data(), keyed.size(), pw, other.data(), other.size())),
                  std::nullopt);
        // The key file belonged to that call only.
        EXPECT_EQ(take(row.plain(plain.data(), plain.size(), pw)), expected);
    }

    // vault is held by reference to the files built above; expected is the 1 or 0 that
    // tessarn_vault_opens_with_key_file must return.
    struct Opens {
        const char* name;
        const std::vector<std::uint8_t>& vault;
        const char* password;
        const std::uint8_t* key;
        std::size_t key_len;
        int expected;
    };
    // An empty password counts as no password for the key-only file, while any real password added
    // to the key file fails against it.
    const Opens opens[] = {
        {"password and key file", keyed, pw, key.data(), key.size(), 1},
        {"key file without the password", keyed, "", key.data(), key.size(), 0},
        {"no key file", keyed, pw, nullptr, 0, 0},
        {"key file alone, NULL password", key_only, nullptr, key.data(), key.size(), 1},
        {"key file alone, empty password", key_only, "", key.data(), key.size(), 1},
        {"key file alone with a password", key_only, pw, key.data(), key.size(), 0},
    };
    // Each combination of file, password and key file must open or fail as its row says.
    for (const Opens& row : opens) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tessarn_vault_opens_with_key_file(row.vault.data(), row.vault.size(),
                                                    row.password, row.key, row.key_len),
                  row.expected);
    }

    // A changed vault comes back under the same password and key file.
    const Json created = parse(take(tessarn_autofill_create_with_key_file(
        keyed.data(), keyed.size(), pw, key.data(), key.size(), "New", "me", "s3cret",
        "https://new.test")));
    // The created login comes back inside a new file, decoded here.
    const auto file = base64_decode_strict(created.at("new_vault").get<std::string>());
    ASSERT_TRUE(file);
    // The new file opens with the same password and key file as the original.
    EXPECT_TRUE(kdbx::open_bytes(*file, kdbx::UnlockKey(std::string(pw), key)));
    // The password alone does not open it, so the key file was kept in the new file's key.
    EXPECT_FALSE(kdbx::open_bytes(*file, kdbx::UnlockKey::from_password(pw)));
}

}  // namespace
}  // namespace tessarn::bridge::ffi
