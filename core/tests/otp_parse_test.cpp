/*
 * Tests OtpSecret::parse on three input shapes (bare Base32 text, key=... text, and otpauth URIs
 * read by WHATWG URL rules), comparing each success with the canonical to_uri text and each
 * failure with its exact message. check_rows also requires that no message contains the secret in
 * either case, and redact_otp_source, which masks secret and key values in echoed input, is tested
 * on its own. The last tests check the fields of a parsed URI, what parse(to_uri()) gives back,
 * and the Entry accessors that store and read the OTP field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarn/core/otp.h"

namespace tessarn::core {
namespace {

constexpr const char* kKey = "JBFHX9CSUMMI2IFV";  // "Hello!" DE AD BE EF
// The canonical URI lists algorithm, digits and period after the secret; the defaults are SHA1, 6
// and 30, so every row whose value falls back ends with this tail.
const std::string kTail30 = "&algorithm=SHA1&digits=6&period=30";

struct ParseRow {
    const char* name;
    std::string input;
    std::string expected;  // canonical URI on success, error message on failure
    bool ok;
};

// Builds a canonical TOTP URI from a label that is already percent-encoded.
std::string uri(const std::string& label_part, const std::string& rest = kTail30) {
    return "otpauth://totp/" + label_part + "?secret=" + kKey + rest;
}

void check_rows(const std::vector<ParseRow>& rows) {
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = OtpSecret::parse(row.input);
        if (row.ok) {
            // The streamed text is built only when the assertion fails, so error() and to_uri()
            // are read only on the side that holds a value.
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(parsed->to_uri(), row.expected);
        } else {
            ASSERT_FALSE(parsed) << parsed->to_uri();
            EXPECT_EQ(parsed.error().message(), row.expected);
            // No error text may carry the secret, whatever its spelling.
            EXPECT_EQ(parsed.error().message().find("JBSWY3DP"), std::string::npos);
            // The redacted text must not carry the lower-case spelling either.
            EXPECT_EQ(parsed.error().message().find("jbswy3dp"), std::string::npos);
        }
    }
}

TEST(OtpParse, BareBase32) {
    // White space anywhere and lower case are accepted, and trailing '=' is dropped. A bad
    // character or interior padding fails with only the length shown. Empty text, blanks, padding
    // alone, or one character (five bits, less than a byte) all report an empty secret. An
    // upper-case otpauth scheme and other schemes are not read as URIs, so they fail as Base32.
    check_rows({
        {"spaces and lower case", "  jbsw y3dp\tehpk 3pxp \n", uri(""), true},
        {"trailing padding", "JBFHX9CSUMMI2IFV====", uri(""), true},
        {"nine characters with a 1", "JBSWY3DP1", "invalid base32: <redacted, 9 chars>", false},
        {"padding inside", "JBSW=Y3DPEHPK3PXP", "invalid base32: <redacted, 17 chars>", false},
        {"upper-case scheme is not a URI", std::string("OTPAUTH://totp/x?secret=") + kKey,
         "invalid base32: <redacted, 40 chars>", false},
        {"scheme with key= stays bare", std::string("https://x/?key=") + kKey,
         "invalid base32: <redacted, 31 chars>", false},
        {"empty text", "", "invalid base32: empty secret", false},
        {"white space only", " \t ", "invalid base32: empty secret", false},
        {"padding only", "====", "invalid base32: empty secret", false},
        {"too short for a byte", "M", "invalid base32: empty secret", false},
    });
}

TEST(OtpParse, KeyValueText) {
    // step sets the period and size sets the digits; step 0 and size 10 fall back to 30 and 6.
    // When key repeats, the last one wins even if an earlier one is invalid. Names must match
    // exactly, so "monkey" and "KEY" are not the key, yet the echoed input still masks KEY's
    // value.
    check_rows({
        {"step and size", std::string("key=") + kKey + "&step=60&size=8",
         uri("", "&algorithm=SHA1&digits=8&period=60"), true},
        {"step 0", std::string("key=") + kKey + "&step=0", uri(""), true},
        {"size out of range", std::string("size=10&key=") + kKey, uri(""), true},
        {"later key wins", std::string("key=AB1&key=") + kKey, uri(""), true},
        {"no key piece", "monkey=1", "invalid OTP URI: monkey=1", false},
        {"upper-case KEY is not the key, but is masked", std::string("KEY=") + kKey + "&monkey=1",
         "invalid OTP URI: KEY=***&monkey=1", false},
        {"bad key", "key=AB1&step=30", "invalid base32: <redacted, 3 chars>", false},
        {"empty key", "key=&step=30", "invalid base32: empty secret", false},
    });
}

TEST(OtpParse, OtpauthUri) {
    const std::string k = kKey;
    // The label's "issuer:" prefix is stripped, with the blanks after the colon, only when the
    // issuer parameter equals it; without an issuer the colon stays and is encoded as %3A, and a
    // differing issuer is prefixed to the whole label. The type is case-insensitive. Digits 10 or
    // 5, period 0 and unknown algorithms fall back to defaults, "+8" gives 8, and the last
    // repeated pair wins. A non-numeric or overflowing counter becomes 0. The steam form has no
    // period and writes issuer after digits. The fragment, user info and port are ignored.
    check_rows({
        {"issuer prefix stripped", "otpauth://totp/ACME:bob?secret=" + k + "&issuer=ACME",
         uri("ACME:bob", kTail30 + "&issuer=ACME"), true},
        {"no issuer keeps the label", "otpauth://totp/ACME:bob?secret=" + k, uri("ACME%3Abob"),
         true},
        {"spaces after the issuer colon",
         "otpauth://totp/ACME:%20%20bob?secret=" + k + "&issuer=ACME",
         uri("ACME:bob", kTail30 + "&issuer=ACME"), true},
        {"issuer differs", "otpauth://totp/ACME:bob?secret=" + k + "&issuer=ACM",
         uri("ACM:ACME%3Abob", kTail30 + "&issuer=ACM"), true},
        {"issuer only", "otpauth://totp/?secret=" + k + "&issuer=ACME",
         uri("ACME", kTail30 + "&issuer=ACME"), true},
        {"upper-case type", "otpauth://TOTP/x?secret=" + k, uri("x"), true},
        {"digits 10", "otpauth://totp/x?digits=10&secret=" + k, uri("x"), true},
        {"digits 5", "otpauth://totp/x?digits=5&secret=" + k, uri("x"), true},
        {"digits +8", "otpauth://totp/x?digits=%2B8&secret=" + k,
         uri("x", "&algorithm=SHA1&digits=8&period=30"), true},
        {"period 0", "otpauth://totp/x?period=0&secret=" + k, uri("x"), true},
        {"period 45", "otpauth://totp/x?period=45&secret=" + k,
         uri("x", "&algorithm=SHA1&digits=6&period=45"), true},
        {"algorithm lower case", "otpauth://totp/x?algorithm=sha512&secret=" + k,
         uri("x", "&algorithm=SHA512&digits=6&period=30"), true},
        {"algorithm MD5", "otpauth://totp/x?algorithm=MD5&secret=" + k, uri("x"), true},
        {"later pair wins", "otpauth://totp/x?algorithm=SHA256&secret=AB1&secret=" + k,
         uri("x", "&algorithm=SHA256&digits=6&period=30"), true},
        {"hotp counter", "otpauth://hotp/x?secret=" + k + "&counter=42",
         "otpauth://hotp/x?secret=" + k + "&algorithm=SHA1&digits=6&counter=42", true},
        {"hotp counter abc", "otpauth://hotp/x?secret=" + k + "&counter=abc",
         "otpauth://hotp/x?secret=" + k + "&algorithm=SHA1&digits=6&counter=0", true},
        {"hotp counter max", "otpauth://hotp/x?secret=" + k + "&counter=18446744073709551615",
         "otpauth://hotp/x?secret=" + k + "&algorithm=SHA1&digits=6&counter=18446744073709551615",
         true},
        {"hotp counter overflow", "otpauth://hotp/x?secret=" + k + "&counter=18446744073709551616",
         "otpauth://hotp/x?secret=" + k + "&algorithm=SHA1&digits=6&counter=0", true},
        {"steam", "otpauth://steam/Steam:me?secret=" + k + "&issuer=Steam&digits=8",
         "otpauth://steam/Steam:me?secret=" + k + "&algorithm=SHA1&digits=8&issuer=Steam", true},
        {"secret with spaces and padding", "otpauth://totp/x?secret=jbsw%20y3dp+ehpk3pxp%3D%3D",
         uri("x"), true},
        {"fragment ignored", "otpauth://totp/x?secret=" + k + "#digits=8", uri("x"), true},
        {"user info and port", "otpauth://me@totp:99/x?secret=" + k, uri("x"), true},
    });
}

// Where WHATWG URL rules differ from RFC 3986 (what Boost.URL implements), the WHATWG result is
// the one users' authenticator links need.
TEST(OtpParse, WhatwgDifferences) {
    const std::string k = kKey;
    // Raw spaces and stray '%' are kept and encoded as %20 and %25. Dot segments are resolved,
    // remaining slashes in the label become %2F, and leading empty segments are dropped. '+' is
    // literal in the path but a space in the query. Raw UTF-8 is re-encoded, and invalid UTF-8
    // becomes U+FFFD. A backslash is an ordinary character. Tabs and newlines are removed before
    // parsing. Host and port errors carry the URL parser's text with no OTP prefix.
    check_rows({
        {"raw spaces", "otpauth://totp/ACME Co:bob smith?secret=" + k + "&issuer=ACME Co",
         uri("ACME%20Co:bob%20smith", kTail30 + "&issuer=ACME%20Co"), true},
        {"stray percent", "otpauth://totp/100%?secret=" + k + "&issuer=%zz",
         uri("%25zz:100%25", kTail30 + "&issuer=%25zz"), true},
        {"dot segments", "otpauth://totp/a/../b/./c?secret=" + k, uri("b%2Fc"), true},
        {"encoded dot segment", "otpauth://totp/a/%2E%2e/b?secret=" + k, uri("b"), true},
        {"leading slashes dropped", "otpauth://totp//x?secret=" + k, uri("x"), true},
        {"plus sign in a label escape", "otpauth://totp/%+5x?secret=" + k, uri("%05x"), true},
        {"plus stays plus in the label", "otpauth://totp/a+b?secret=" + k + "&issuer=c+d",
         uri("c%20d:a%2Bb", kTail30 + "&issuer=c%20d"), true},
        {"raw UTF-8", "otpauth://totp/caf\xC3\xA9?secret=" + k, uri("caf%C3%A9"), true},
        {"invalid UTF-8 becomes U+FFFD", "otpauth://totp/%FFa?secret=" + k, uri("%EF%BF%BDa"),
         true},
        {"backslash is ordinary", "otpauth://totp/a\\b?secret=" + k, uri("a%5Cb"), true},
        {"tabs and newlines removed", "otpauth://to\ttp/x?sec\nret=" + k, uri("x"), true},
        {"forbidden host character", "otpauth://to tp/x?secret=" + k, "invalid domain character",
         false},
        {"bad port", "otpauth://totp:8a/x?secret=" + k, "invalid port number", false},
        {"port out of range", "otpauth://totp:65536/x?secret=" + k, "invalid port number", false},
        {"bad IPv6 host", "otpauth://[::1/x?secret=" + k, "invalid IPv6 address", false},
        {"empty host after user info", "otpauth://me@/x?secret=" + k, "empty host", false},
    });
}

TEST(OtpParse, ErrorsAndRedaction) {
    const std::string k = kKey;
    // The secret is checked before the type, so a bad secret gives a Base32 error even with an
    // unknown type. Other failures echo the input with values masked. Only a name spelled exactly
    // "secret" inside the query is read, yet masking also catches escaped, split, plus-suffixed or
    // misplaced spellings, and a secret in the fragment or with no query.
    check_rows({
        {"no secret", "otpauth://hotp/x?counter=5", "invalid OTP URI: otpauth://hotp/x?counter=5",
         false},
        {"bad secret", "otpauth://totp/x?secret=AB1", "invalid base32: <redacted, 3 chars>", false},
        {"bad secret beats unknown type", "otpauth://foo/x?secret=AB1",
         "invalid base32: <redacted, 3 chars>", false},
        {"unknown type", "otpauth://foo/x?secret=" + k + "&issuer=Z",
         "invalid OTP URI: otpauth://foo/x?secret=***&issuer=Z", false},
        {"no host", "otpauth:///x?secret=" + k, "invalid OTP URI: otpauth:///x?secret=***", false},
        {"name case matters", "otpauth://totp/x?Secret=" + k,
         "invalid OTP URI: otpauth://totp/x?Secret=***", false},
        {"empty secret", "otpauth://totp/x?secret=", "invalid base32: empty secret", false},
        {"percent-encoded name", "otpauth://foo/x?s%65cret=" + k,
         "invalid OTP URI: otpauth://foo/x?s%65cret=***", false},
        {"name split by a tab", "otpauth://foo/x?sec\tret=" + k,
         "invalid OTP URI: otpauth://foo/x?sec\tret=***", false},
        {"name split by a space", "otpauth://totp/x?issuer=a&se cret=" + k,
         "invalid OTP URI: otpauth://totp/x?issuer=a&se cret=***", false},
        {"name with a plus", "otpauth://totp/x?secret+=" + k,
         "invalid OTP URI: otpauth://totp/x?secret+=***", false},
        {"secret in the fragment", "otpauth://totp/x?issuer=a#secret=" + k,
         "invalid OTP URI: otpauth://totp/x?issuer=a#secret=***", false},
        {"secret without a query", "otpauth://totp/x&secret=" + k,
         "invalid OTP URI: otpauth://totp/x&secret=***", false},
        {"key in the query", "otpauth://foo/x?secret=" + k + "&KEY=" + k,
         "invalid OTP URI: otpauth://foo/x?secret=***&KEY=***", false},
    });
}

TEST(OtpRedaction, Table) {
    struct Row {
        const char* input;
        const char* output;
    };
    // Pieces split at '&' and '?'; any piece whose name matches secret or key, whatever its case,
    // escapes or inner blanks, gets its value replaced by "***", even when empty. A piece with no
    // '=' is left alone, and "monkey" is kept because the whole name must match.
    for (const Row& row : std::vector<Row>{
             {"", ""},
             {"a=1&&b", "a=1&&b"},
             {"secret=x", "secret=***"},
             {"secret=", "secret=***"},
             {"secret", "secret"},
             {"x?Key=1&key=2&monkey=3", "x?Key=***&key=***&monkey=3"},
             {"x?a=b?secret=c", "x?a=b?secret=***"},
             {"%53ECRET=abc", "%53ECRET=***"},
             {" s e c r e t =abc", " s e c r e t =***"},
         }) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(redact_otp_source(row.input), row.output);
    }
}

TEST(OtpParse, FieldsOfAParsedUri) {
    const auto s = OtpSecret::parse(
        "otpauth://hotp/Example:alice%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Example"
        "&digits=8&counter=9&algorithm=SHA256");
    ASSERT_TRUE(s);
    // The label is percent-decoded and loses the "Example:" prefix because it equals the issuer.
    EXPECT_EQ(s->label, "alice@example.com");
    EXPECT_EQ(s->issuer, "Example");
    EXPECT_EQ(s->secret, (Bytes{'H', 'e', 'l', 'l', 'o', '!', 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(s->kind, OtpKind::hotp(9));
    EXPECT_EQ(s->digits, 8u);
    EXPECT_EQ(s->algorithm, OtpAlgorithm::Sha256);
}

TEST(OtpUri, RoundTrip) {
    const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Row {
        const char* name;
        OtpSecret secret;
        OtpSecret expected;  // what parse(to_uri()) gives back
    };
    // Builds a secret over the fixed ten-byte key with the given label, issuer, kind, digits and
    // algorithm.
    auto make = [&](std::string label, std::optional<std::string> issuer, OtpKind kind,
                    std::uint32_t digits, OtpAlgorithm algorithm) {
        OtpSecret s;
        s.label = std::move(label);
        s.secret = key;
        s.issuer = std::move(issuer);
        s.kind = kind;
        s.digits = digits;
        s.algorithm = algorithm;
        return s;
    };
    // Each expected value records what a round trip loses: steam digits 5 come back as 6, an empty
    // label takes the issuer's text, blanks after the issuer colon are trimmed, and period 0 with
    // 12 digits come back as 30 and 6.
    const std::vector<Row> rows = {
        {"plain", make("bob", std::nullopt, OtpKind::totp(30), 6, OtpAlgorithm::Sha1),
         make("bob", std::nullopt, OtpKind::totp(30), 6, OtpAlgorithm::Sha1)},
        {"special characters",
         make("a:b/c d?&=é", "I: /x", OtpKind::hotp(77), 8, OtpAlgorithm::Sha512),
         make("a:b/c d?&=é", "I: /x", OtpKind::hotp(77), 8, OtpAlgorithm::Sha512)},
        {"label begins with the issuer",
         make("ACME:bob", "ACME", OtpKind::totp(60), 7, OtpAlgorithm::Sha256),
         make("ACME:bob", "ACME", OtpKind::totp(60), 7, OtpAlgorithm::Sha256)},
        {"steam", make("me", "Steam", OtpKind::steam(), 5, OtpAlgorithm::Sha1),
         make("me", "Steam", OtpKind::steam(), 6, OtpAlgorithm::Sha1)},
        {"empty label with issuer", make("", "ACME", OtpKind::totp(30), 6, OtpAlgorithm::Sha1),
         make("ACME", "ACME", OtpKind::totp(30), 6, OtpAlgorithm::Sha1)},
        {"leading spaces lost", make("  bob", "ACME", OtpKind::totp(30), 6, OtpAlgorithm::Sha1),
         make("bob", "ACME", OtpKind::totp(30), 6, OtpAlgorithm::Sha1)},
        {"period 0", make("x", std::nullopt, OtpKind::totp(0), 12, OtpAlgorithm::Sha1),
         make("x", std::nullopt, OtpKind::totp(30), 6, OtpAlgorithm::Sha1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = row.secret.to_uri();
        const auto back = OtpSecret::parse(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, row.expected) << text;
    }
    // to_uri writes the issuer as a prefix in the path and encodes spaces as %20 in both the path
    // and the issuer parameter.
    EXPECT_EQ(make("bob smith", "ACME Co", OtpKind::totp(30), 6, OtpAlgorithm::Sha1).to_uri(),
              "otpauth://totp/ACME%20Co:bob%20smith?secret=AEBAGBAFAYDQQCIK"
              "&algorithm=SHA1&digits=6&period=30&issuer=ACME%20Co");
    // With no issuer, ':' and '/' in the label are percent-encoded, so a later parse reads neither
    // as an issuer prefix nor as a path segment.
    EXPECT_EQ(make("a:b/c", std::nullopt, OtpKind::hotp(1), 6, OtpAlgorithm::Sha1).to_uri(),
              "otpauth://hotp/a%3Ab%2Fc?secret=AEBAGBAFAYDQQCIK&algorithm=SHA1&digits=6&counter=1");
}

TEST(EntryOtp, SetAndRead) {
    Entry entry;
    entry.modified = Time::from_unix(1000);
    EXPECT_FALSE(entry.otp());
    const auto secret =
        OtpSecret::parse("otpauth://totp/ACME:bob?secret=JBFHX9CSUMMI2IFV&issuer=ACME");
    ASSERT_TRUE(secret);
    const Time before = Time::now();
    // set_otp stores the to_uri text as a protected value under kOtpField and stamps modified;
    // otp() parses that field again on each read.
    entry.set_otp(*secret);
    EXPECT_GE(entry.modified, before);
    ASSERT_TRUE(entry.fields.contains(kOtpField));
    EXPECT_TRUE(entry.fields.at(kOtpField).is_protected());
    EXPECT_EQ(entry.fields.at(kOtpField).text, secret->to_uri());
    EXPECT_EQ(entry.otp(), *secret);

    // Either kind is read; unparsable text reads as none and nothing changes.
    entry.fields[kOtpField] = FieldValue::plain("JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(entry.otp());
    entry.fields[kOtpField] = FieldValue::plain("not base32!");
    const Entry copy = entry;
    EXPECT_FALSE(entry.otp());
    // Reading an unparsable field leaves the entry equal to its copy, so otp() changes nothing.
    EXPECT_EQ(entry, copy);
}

}  // namespace
}  // namespace tessarn::core
