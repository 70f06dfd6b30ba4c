// Base64 with the strict rules the importers and the C interface rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessarn/base/base64.h"
#include "tessarn/base/civil.h"

namespace tessarn {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

// Builds the expected bytes from a string so that table rows can be written as text.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct DecodeRow {
    const char* name;
    const char* text;
    A alphabet;
    P padding;
    std::optional<std::string> expected;  // none: refused
};

class Base64Decode : public ::testing::TestWithParam<DecodeRow> {};

// A row with no expected value must be refused outright; any other row must decode to exactly its
// bytes.
TEST_P(Base64Decode, StrictForms) {
    const DecodeRow& row = GetParam();
    const auto decoded = base64_decode(row.text, row.alphabet, row.padding);
    if (!row.expected) {
        EXPECT_FALSE(decoded.has_value());
    } else {
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes(*row.expected));
    }
}

// The rows cover the RFC 4648 vectors, with padding missing, doubled or in the middle, a lone
// leftover symbol, non-zero unused bits, white space, and each alphabet's symbols used in the
// other alphabet.
INSTANTIATE_TEST_SUITE_P(
    Rows, Base64Decode,
    ::testing::Values(
        DecodeRow{"empty", "", A::standard, P::padded, ""},
        DecodeRow{"rfc4648_f", "Zg==", A::standard, P::padded, "f"},
        DecodeRow{"rfc4648_fo", "Zm8=", A::standard, P::padded, "fo"},
        DecodeRow{"rfc4648_foobar", "Zm9vYmFy", A::standard, P::padded, "foobar"},
        DecodeRow{"padding_missing", "Zg", A::standard, P::padded, std::nullopt},
        DecodeRow{"padding_too_long", "Zg===", A::standard, P::padded, std::nullopt},
        DecodeRow{"three_pad_symbols", "Z===", A::standard, P::padded, std::nullopt},
        DecodeRow{"unpadded_f", "Zg", A::standard, P::unpadded, "f"},
        DecodeRow{"unpadded_refuses_pad", "Zg==", A::standard, P::unpadded, std::nullopt},
        DecodeRow{"one_symbol_left", "Zm9vY", A::standard, P::unpadded, std::nullopt},
        DecodeRow{"non_zero_trailing_bits", "Zh==", A::standard, P::padded, std::nullopt},
        DecodeRow{"non_zero_trailing_bits_unpadded", "Zm9=", A::standard, P::padded, std::nullopt},
        DecodeRow{"white_space", "Zm9v YmFy", A::standard, P::padded, std::nullopt},
        DecodeRow{"line_break", "Zm9v\nYmFy", A::standard, P::padded, std::nullopt},
        DecodeRow{"pad_in_the_middle", "Zg==Zg==", A::standard, P::padded, std::nullopt},
        DecodeRow{"standard_symbols", "+/8=", A::standard, P::padded, "\xfb\xff"},
        DecodeRow{"url_symbols_refused_in_standard", "-_8=", A::standard, P::padded, std::nullopt},
        DecodeRow{"url_symbols", "-_8", A::url_safe, P::unpadded, "\xfb\xff"},
        DecodeRow{"standard_symbols_refused_in_url", "+/8", A::url_safe, P::unpadded,
                  std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Base64Encode, AlphabetAndPadding) {
    const std::vector<std::uint8_t> data = {0xfb, 0xff};
    // The bytes fb ff use both alphabet-specific symbols and need one pad, so one input checks the
    // swap and the padding together.
    EXPECT_EQ(base64_encode(data), "+/8=");
    EXPECT_EQ(base64_encode(data, A::url_safe, P::unpadded), "-_8");
    EXPECT_EQ(base64_encode(data, A::url_safe, P::padded), "-_8=");
    EXPECT_EQ(base64_encode({}), "");
    // Every length round-trips in every form.
    std::vector<std::uint8_t> grow;
    // Forty lengths cover every remainder modulo three several times over, in all four
    // combinations of alphabet and padding.
    for (int n = 0; n < 40; ++n) {
        for (A a : {A::standard, A::url_safe})
            for (P p : {P::padded, P::unpadded})
                EXPECT_EQ(base64_decode(base64_encode(grow, a, p), a, p), grow) << n;
        // The byte added after each round comes from its index, so lengths differ in content as
        // well as in size.
        grow.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// The table encoder writes what the constant-time one gives, for every length of the last
// group, and not a byte more.
TEST(Base64Encode, IntoABufferAsTheConstantTimeForm) {
    std::vector<std::uint8_t> data;
    for (std::size_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        // One extra '#' acts as a sentinel: if it is overwritten, the encoder wrote past
        // base64_encoded_size(n).
        std::string out(base64_encoded_size(n) + 1, '#');
        base64_encode_into(data, out.data());
        EXPECT_EQ(out.back(), '#');
        out.pop_back();
        EXPECT_EQ(out, base64_encode(data));
        // The values wrap modulo 256, and odd indices add 255, so both high and low bytes appear.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 255 * (n % 2)));
    }
}

TEST(CivilDate, DaysAroundTheEpochAndTheEdges) {
    struct Row {
        std::int64_t year;
        unsigned month, day;
        std::int64_t days;
    };
    // The rows check one day either side of the epoch, a date just after a leap day, year 1 and
    // year 9999. For example, 1969-12-31 is day -1.
    for (const Row& row : {Row{1970, 1, 1, 0}, Row{1969, 12, 31, -1}, Row{2000, 3, 1, 11017},
                           Row{1, 1, 1, -719162}, Row{9999, 12, 31, 2932896}}) {
        EXPECT_EQ(days_from_civil(row.year, row.month, row.day), row.days) << row.year;
        const CivilDate back = civil_from_days(row.days);
        EXPECT_EQ(back.year, row.year);
        EXPECT_EQ(back.month, row.month);
        EXPECT_EQ(back.day, row.day);
    }
    EXPECT_TRUE(is_valid_civil(2000, 2, 29));
    // 1900 is divisible by 100 but not by 400, so it is no leap year, while 2000 is.
    EXPECT_FALSE(is_valid_civil(1900, 2, 29));
    EXPECT_FALSE(is_valid_civil(2024, 4, 31));
    EXPECT_FALSE(is_valid_civil(2024, 13, 1));
    // Day 0 and month 13 fall outside their ranges, and April has only 30 days.
    EXPECT_FALSE(is_valid_civil(2024, 1, 0));
}

}  // namespace
}  // namespace tessarn
