#include "tessarn/core/otp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarn::core {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes kRfcSha1Key = bytes_of("12345678901234567890");
const Bytes kRfcSha256Key = bytes_of("12345678901234567890123456789012");
const Bytes kRfcSha512Key =
    bytes_of("1234567890123456789012345678901234567890123456789012345678901234");
// Base32 of "12345678901234567890".
constexpr const char* kRfcSha1Base32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

OtpSecret secret_with(Bytes key, OtpKind kind, std::uint32_t digits = 6,
                      OtpAlgorithm algorithm = OtpAlgorithm::Sha1) {
    OtpSecret s;
    s.secret = std::move(key);
    s.kind = kind;
    s.digits = digits;
    s.algorithm = algorithm;
    return s;
}

// RFC 4226, Appendix D.
TEST(OtpCodes, HotpMatchesRfc4226Vectors) {
    const std::vector<std::string> expected = {"755224", "287082", "359152", "969429", "338314",
                                               "254676", "287922", "162583", "399871", "520489"};
    const OtpSecret s = secret_with(kRfcSha1Key, OtpKind::hotp(0));
    for (std::uint64_t counter = 0; counter < expected.size(); ++counter) {
        SCOPED_TRACE(counter);
        EXPECT_EQ(s.code_for_counter(counter), expected[counter]);
    }
}

// RFC 6238, Appendix B: 8 digits, 30-second steps, all three hashes.
TEST(OtpCodes, TotpMatchesRfc6238Vectors) {
    struct Row {
        std::uint64_t time;
        OtpAlgorithm algorithm;
        const char* code;
    };
    const std::vector<Row> rows = {
        {59, OtpAlgorithm::Sha1, "94287082"},
        {59, OtpAlgorithm::Sha256, "46119246"},
        {59, OtpAlgorithm::Sha512, "90693936"},
        {1111111109, OtpAlgorithm::Sha1, "07081804"},
        {1111111109, OtpAlgorithm::Sha256, "68084774"},
        {1111111109, OtpAlgorithm::Sha512, "25091201"},
        {1111111111, OtpAlgorithm::Sha1, "14050471"},
        {1111111111, OtpAlgorithm::Sha256, "67062674"},
        {1111111111, OtpAlgorithm::Sha512, "99943326"},
        {1234567890, OtpAlgorithm::Sha1, "89005924"},
        {1234567890, OtpAlgorithm::Sha256, "91819424"},
        {1234567890, OtpAlgorithm::Sha512, "93441116"},
        {2000000000, OtpAlgorithm::Sha1, "69279037"},
        {2000000000, OtpAlgorithm::Sha256, "90698825"},
        {2000000000, OtpAlgorithm::Sha512, "38618901"},
        {20000000000, OtpAlgorithm::Sha1, "65353130"},
        {20000000000, OtpAlgorithm::Sha256, "77737706"},
        {20000000000, OtpAlgorithm::Sha512, "47863826"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.time) + " " + otp_algorithm_text(row.algorithm));
        const Bytes& key = row.algorithm == OtpAlgorithm::Sha1     ? kRfcSha1Key
                           : row.algorithm == OtpAlgorithm::Sha256 ? kRfcSha256Key
                                                                   : kRfcSha512Key;
        const OtpSecret s = secret_with(key, OtpKind::totp(30), 8, row.algorithm);
        EXPECT_EQ(s.code_at(row.time), row.code);
        EXPECT_EQ(s.code_at(Time::from_unix(static_cast<std::int64_t>(row.time))), row.code);
    }
}

// Steam codes: base-26 digits of the RFC 4226 truncated value, least significant first, in
// Steam's alphabet. The truncated values are those of RFC 4226, Appendix D.
TEST(OtpCodes, SteamCodes) {
    struct Row {
        std::uint64_t time;
        const char* code;
    };
    const std::vector<Row> rows = {
        {0, "GG5F5"},    // counter 0, truncated 1284755224
        {59, "PV9M4"},   // counter 1, truncated 1094287082
        {60, "B26KJ"},   // counter 2, truncated 137359152
        {29, "GG5F5"},   // still counter 0
        {270, "5YCKB"},  // counter 9, truncated 645520489
        {1111111109, "PY4YB"}, {1234567890, "VHHQY"}, {2000000000, "9N776"}, {20000000000, "R5DMB"},
    };
    // Digits and period are ignored by Steam.
    OtpSecret s = secret_with(kRfcSha1Key, OtpKind::steam(), 8);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.time);
        const std::string code = s.code_at(row.time);
        EXPECT_EQ(code, row.code);
        ASSERT_EQ(code.size(), 5u);
        for (char c : code) EXPECT_NE(std::string(kSteamAlphabet).find(c), std::string::npos);
    }
    EXPECT_EQ(s.code_for_counter(9), "5YCKB");
    EXPECT_EQ(s.code_for_counter(8), "3NKKN");
    const OtpSecret other = secret_with(*base32_decode("JBSWY3DPEHPK3PXP"), OtpKind::steam());
    EXPECT_EQ(other.code_at(std::uint64_t{1234567890}), "K8G5W");
    EXPECT_EQ(other.code_at(std::uint64_t{20000000000}), "M9WG3");
}

TEST(OtpCodes, DigitsAreClampedWhenComputing) {
    // 1284755224 is the truncated value for counter 0 (RFC 4226 Appendix D).
    struct Row {
        std::uint32_t digits;
        const char* code;
    };
    for (const Row& row : std::vector<Row>{{0, "755224"},
                                           {5, "755224"},
                                           {6, "755224"},
                                           {7, "4755224"},
                                           {8, "84755224"},
                                           {9, "284755224"},
                                           {10, "284755224"}}) {
        SCOPED_TRACE(row.digits);
        EXPECT_EQ(secret_with(kRfcSha1Key, OtpKind::hotp(0), row.digits).code_for_counter(0),
                  row.code);
    }
}

TEST(OtpCodes, MomentsAndRemainingSeconds) {
    const OtpSecret totp = secret_with(kRfcSha1Key, OtpKind::totp(60));
    EXPECT_EQ(totp.code_at(std::uint64_t{119}), totp.code_for_counter(1));
    EXPECT_EQ(totp.code_at(std::uint64_t{120}), totp.code_for_counter(2));
    EXPECT_EQ(totp.seconds_remaining_at(std::uint64_t{120}), 60u);
    EXPECT_EQ(totp.seconds_remaining_at(std::uint64_t{119}), 1u);
    EXPECT_EQ(totp.seconds_remaining_at(Time::from_unix(125)), 55u);

    // A period of 0 counts as 1 second instead of dividing by zero.
    const OtpSecret zero = secret_with(kRfcSha1Key, OtpKind::totp(0));
    EXPECT_EQ(zero.code_at(std::uint64_t{5}), zero.code_for_counter(5));
    EXPECT_EQ(zero.seconds_remaining_at(std::uint64_t{5}), 1u);

    const OtpSecret steam = secret_with(kRfcSha1Key, OtpKind::steam());
    EXPECT_EQ(steam.seconds_remaining_at(std::uint64_t{31}), 29u);

    const OtpSecret hotp = secret_with(kRfcSha1Key, OtpKind::hotp(7));
    EXPECT_EQ(hotp.code_at(std::uint64_t{1234567890}), "162583");
    EXPECT_EQ(hotp.code_now(), "162583");
    EXPECT_EQ(hotp.seconds_remaining_at(std::uint64_t{1234567890}), 0u);
    EXPECT_EQ(hotp.seconds_remaining(), 0u);

    // Before 1970 the clock counts as 0.
    EXPECT_EQ(totp.code_at(Time::from_unix(-100)), totp.code_for_counter(0));

    const std::uint32_t left = totp.seconds_remaining();
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 60u);
}

TEST(OtpCodes, HotpAdvanceLeavesTheSecretAlone) {
    const OtpSecret hotp = secret_with(kRfcSha1Key, OtpKind::hotp(3));
    const auto advanced = hotp.hotp_code_and_advance();
    ASSERT_TRUE(advanced);
    EXPECT_EQ(advanced->first, "969429");
    EXPECT_EQ(advanced->second.kind, OtpKind::hotp(4));
    EXPECT_EQ(hotp.kind, OtpKind::hotp(3));
    EXPECT_FALSE(secret_with(kRfcSha1Key, OtpKind::totp()).hotp_code_and_advance());
    EXPECT_FALSE(secret_with(kRfcSha1Key, OtpKind::steam()).hotp_code_and_advance());
}

TEST(OtpCodes, CodeFromEmptyKeyDoesNotThrow) {
    // Parsing refuses empty secrets, but a hand-built one must still not crash.
    const OtpSecret s = secret_with({}, OtpKind::totp());
    EXPECT_EQ(s.code_at(std::uint64_t{0}).size(), 6u);
}

TEST(Base32, DecodeTable) {
    struct Row {
        const char* input;
        std::optional<std::string> bytes;
    };
    const std::vector<Row> rows = {
        {"", std::string()},
        {"MZXW6YTBOI", std::string("foobar")},
        {"MZXW6YTBOI======", std::string("foobar")},
        {"mzxw 6ytb\toi", std::string("foobar")},
        {"MZXW6YQ", std::string("foob")},   // unpadded 7-character tail
        {"MZXW6YQ=", std::string("foob")},  // RFC 4648 padding
        {"MZXW6", std::string("foo")},      // 5 characters
        {"MZXW6Y", std::string("foo")},     // surplus bits dropped
        {"MY", std::string("f")},           //
        {"M", std::string()},               // fewer than 8 bits
        {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", std::string("12345678901234567890")},
        {"MZXW6YQ========", std::string("foob")},  // long padding carries no data
        {"MZ=XW6YQ", std::nullopt},                // "=" only as trailing padding
        {"=MZXW6YQ", std::nullopt},
        {"MZXW1YQ", std::nullopt},  // "1" is not Base32
        {"MZXW8YQ", std::nullopt},
        {"MZXW-6YQ", std::nullopt},
        {"MZXW\xC3\xA9YQ", std::nullopt},              // non-ASCII
        {"MZXW6YQ\xE2\x80\x83", std::string("foob")},  // Unicode white space (em space)
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const auto decoded = base32_decode(row.input);
        if (!row.bytes) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *row.bytes);
    }
}

TEST(Base32, EncodeWithoutPaddingRoundTrips) {
    EXPECT_EQ(base32_encode(bytes_of("foob")), "MZXW6YQ");
    EXPECT_EQ(base32_encode(bytes_of("12345678901234567890")), kRfcSha1Base32);
    EXPECT_EQ(base32_encode({}), "");
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes data;
        for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + n));
        EXPECT_EQ(base32_decode(base32_encode(data)), data) << n;
    }
}

TEST(UrlEncoding, EncodesAllButUnreserved) {
    EXPECT_EQ(urlencoding_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(urlencoding_encode("a b:c/d?e&f=g%"), "a%20b%3Ac%2Fd%3Fe%26f%3Dg%25");
    EXPECT_EQ(urlencoding_encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(urlencoding_encode("+"), "%2B");
}

}  // namespace
}  // namespace tessarn::core
