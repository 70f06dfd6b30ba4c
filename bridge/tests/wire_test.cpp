// Byte-exact encodings of every record and argument type, and the strict decoder.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "bridge_test_util.h"
#include "tessarn/bridge/records.h"

namespace tessarn::bridge {
namespace {

Bytes from_hex(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

struct EncodingRow {
    std::string name;
    Bytes encoded;
    Bytes expected;
    std::function<void()> round_trip;  // decodes `expected` and compares with the value
};

template <class T>
EncodingRow row(std::string name, T value, const std::string& hex) {
    Bytes expected = from_hex(hex);
    EXPECT_EQ(encoded_size(value), expected.size()) << name;
    return EncodingRow{name, encode_value(value), expected, [value, expected] {
                           Reader r(expected);
                           const T back = decode_value<T>(r);
                           EXPECT_EQ(back, value);
                           EXPECT_EQ(r.remaining(), 0u);
                       }};
}

DuplicateEntry sample_duplicate() {
    return DuplicateEntry{"i", "t", "u", "p", "h", "n", 1704164645678, true, false};
}

std::vector<EncodingRow> encoding_rows() {
    using OptS = std::optional<std::string>;
    using OptB = std::optional<Bytes>;
    return {
        row("bool true", true, "01"),
        row("bool false", false, "00"),
        row("u32", std::uint32_t{0x01020304}, "04 03 02 01"),
        row("i32 negative", std::int32_t{-1}, "ff ff ff ff"),
        row("i64", std::int64_t{-2}, "fe ff ff ff ff ff ff ff"),
        row("string", std::string("Work"), "04 00 00 00 57 6f 72 6b"),
        row("string utf8", std::string("\xc3\xa9"), "02 00 00 00 c3 a9"),
        row("empty string", std::string(), "00 00 00 00"),
        row("bytes", Bytes{0x00, 0xff}, "02 00 00 00 00 ff"),
        row("empty bytes", Bytes{}, "00 00 00 00"),
        row("list of string", std::vector<std::string>{"a", ""},
            "02 00 00 00 01 00 00 00 61 00 00 00 00"),
        row("empty list", std::vector<std::string>{}, "00 00 00 00"),
        row("optional string absent", OptS{}, "00"),
        row("optional string present", OptS{"x"}, "01 01 00 00 00 78"),
        row("optional empty string", OptS{""}, "01 00 00 00 00"),
        row("optional bytes absent", OptB{}, "00"),
        row("optional bytes present", OptB{Bytes{7}}, "01 01 00 00 00 07"),
        row("SessionState open", SessionState{true, "Work", 3},
            "01 01 04 00 00 00 57 6f 72 6b 03 00 00 00"),
        row("SessionState locked", SessionState{false, std::nullopt, 0}, "00 00 00 00 00 00"),
        row("EntrySummary", EntrySummary{"id", "T", "u", "h", true, false},
            "02 00 00 00 69 64 01 00 00 00 54 01 00 00 00 75 01 00 00 00 68 01 00"),
        row("EntryField", EntryField{"k", "v", true}, "01 00 00 00 6b 01 00 00 00 76 01"),
        row("EntryDetail",
            EntryDetail{"i",
                        "t",
                        "",
                        "p",
                        "",
                        "",
                        false,
                        true,
                        {EntryField{"k", "v", false}},
                        {"a"},
                        "c",
                        "m"},
            "01 00 00 00 69  01 00 00 00 74  00 00 00 00  01 00 00 00 70  00 00 00 00  00 00 00 00"
            " 00 01  01 00 00 00 01 00 00 00 6b 01 00 00 00 76 00  01 00 00 00 01 00 00 00 61"
            " 01 00 00 00 63  01 00 00 00 6d"),
        row("EntryInput otp absent", EntryInput{"t", "u", "p", "h", "n", std::nullopt},
            "01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68 01 00 00 00 6e 00"),
        row("EntryInput otp empty", EntryInput{"", "", "", "", "", ""},
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00"),
        row("MergeSelection", MergeSelection{"a", "b", "c", "d", "e", "f"},
            "01 00 00 00 61 01 00 00 00 62 01 00 00 00 63 01 00 00 00 64 01 00 00 00 65"
            " 01 01 00 00 00 66"),
        row("OtpStatus", OtpStatus{"123456", 12, 30},
            "06 00 00 00 31 32 33 34 35 36 0c 00 00 00 1e 00 00 00"),
        row("DuplicateEntry", sample_duplicate(),
            "01 00 00 00 69 01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68"
            " 01 00 00 00 6e 2e db 20 c8 8c 01 00 00 01 00"),
        row("DuplicateGroup", DuplicateGroup{"k", {sample_duplicate()}},
            "01 00 00 00 6b 01 00 00 00"
            " 01 00 00 00 69 01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68"
            " 01 00 00 00 6e 2e db 20 c8 8c 01 00 00 01 00"),
        row("list of DuplicateGroup", std::vector<DuplicateGroup>{DuplicateGroup{"k", {}}},
            "01 00 00 00 01 00 00 00 6b 00 00 00 00"),
        row("MergeSummary", MergeSummary{1, 2, 3, 4, Bytes{0xaa}},
            "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 aa"),
        row("ImportSummary", ImportSummary{"csv", 1, 2, 3, 4, 5},
            "03 00 00 00 63 73 76 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00"),
        row("ImportMergeConflict", ImportMergeConflict{"t", "u", "n", "s"},
            "01 00 00 00 74 01 00 00 00 75 01 00 00 00 6e 01 00 00 00 73"),
        row("ImportMergeSummary",
            ImportMergeSummary{"CSV", 2, 1, {ImportMergeConflict{"t", "", "", "t (imported)"}}},
            "03 00 00 00 43 53 56 02 00 00 00 01 00 00 00 01 00 00 00"
            " 01 00 00 00 74 00 00 00 00 00 00 00 00 0c 00 00 00 74 20 28 69 6d 70 6f 72 74 65 64 "
            "29"),
        row("list of EntrySummary", std::vector<EntrySummary>{}, "00 00 00 00"),
        row("ErrorReply incorrect key", ErrorReply{"bad", ErrorCode::IncorrectKey},
            "03 00 00 00 62 61 64 01 00 00 00"),
        row("ErrorReply other", ErrorReply{"", ErrorCode::Other}, "00 00 00 00 00 00 00 00"),
        row("ErrorReply last code", ErrorReply{"j", ErrorCode::InvalidJson},
            "01 00 00 00 6a 15 00 00 00"),
    };
}

// A code this side does not know (a newer peer's) reads as Other; the text stays.
TEST(WireDecoding, UnknownErrorCodesDecodeAsOther) {
    for (const std::string code : {"19 00 00 00", "ff ff ff ff", "00 00 00 80"}) {
        SCOPED_TRACE(code);
        const Bytes buffer = from_hex("02 00 00 00 6f 6b " + code);
        Reader r(buffer);
        EXPECT_EQ(decode_value<ErrorReply>(r), (ErrorReply{"ok", ErrorCode::Other}));
        EXPECT_EQ(r.remaining(), 0u);
    }
    EXPECT_EQ(error_code_from_wire(2), ErrorCode::RemoteIncorrectKey);
}

TEST(WireEncoding, EveryTypeEncodesByteExactAndDecodesBack) {
    for (const EncodingRow& r : encoding_rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.encoded, r.expected);
        r.round_trip();
    }
}

struct DecodeFaultRow {
    std::string name;
    std::string hex;
    std::function<void(Reader&)> read;
    std::string fault_contains;
};

TEST(WireDecoding, MalformedInputFaults) {
    const std::vector<DecodeFaultRow> rows = {
        {"short u32", "01 02 03", [](Reader& r) { r.get_u32(); }, "needs 4 bytes"},
        {"empty bool", "", [](Reader& r) { r.get_bool(); }, "needs 1 bytes"},
        {"negative string length", "ff ff ff ff", [](Reader& r) { r.get_string(); },
         "negative string length -1"},
        {"negative bytes length", "fe ff ff ff", [](Reader& r) { r.get_bytes(); },
         "negative byte vector length"},
        {"string longer than buffer", "05 00 00 00 61 62", [](Reader& r) { r.get_string(); },
         "needs 5 bytes"},
        {"huge declared length", "ff ff ff 7f 61", [](Reader& r) { r.get_bytes(); },
         "needs 2147483647 bytes"},
        {"huge list count", "ff ff ff 7f 00 00 00 00",
         [](Reader& r) { decode_value<std::vector<std::string>>(r); }, "cannot fit"},
        {"negative list count", "ff ff ff ff",
         [](Reader& r) { decode_value<std::vector<std::string>>(r); }, "negative list count"},
        {"lone 0xFF", "01 00 00 00 ff", [](Reader& r) { r.get_string(); }, "not valid UTF-8"},
        {"overlong slash", "02 00 00 00 c0 af", [](Reader& r) { r.get_string(); },
         "not valid UTF-8"},
        {"surrogate", "03 00 00 00 ed a0 80", [](Reader& r) { r.get_string(); }, "not valid UTF-8"},
        {"truncated sequence", "02 00 00 00 e2 82", [](Reader& r) { r.get_string(); },
         "not valid UTF-8"},
        {"SessionState cut after name", "01 01 01 00 00 00 41",
         [](Reader& r) { decode_value<SessionState>(r); }, "needs 4 bytes"},
        {"optional flag then nothing", "01",
         [](Reader& r) { decode_value<std::optional<std::string>>(r); }, "needs 4 bytes"},
        {"ErrorReply without its code", "01 00 00 00 61",
         [](Reader& r) { decode_value<ErrorReply>(r); }, "needs 4 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes buffer = from_hex(row.hex);
        Reader reader(buffer);
        try {
            row.read(reader);
            ADD_FAILURE() << "decoded without a fault";
        } catch (const DecodeFault& fault) {
            EXPECT_NE(std::string(fault.what()).find(row.fault_contains), std::string::npos)
                << fault.what();
        }
    }
}

TEST(WireDecoding, FlagBytesOtherThanOneMeanTrueAndPresent) {
    const Bytes buffer = from_hex("02 02 01 00 00 00 41");
    Reader r(buffer);
    EXPECT_TRUE(r.get_bool());
    EXPECT_EQ(decode_value<std::optional<std::string>>(r), std::optional<std::string>("A"));
}

TEST(WireDecoding, FourByteCharactersAndMaximumScalarAreValid) {
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x94\x91"));   // U+1F511
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));   // U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe0\x80\xaf"));      // overlong
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

TEST(WireTimes, Rfc3339UsesTheFewestFractionDigitsAndAnOffset) {
    const auto at = [](std::uint32_t nanos) {
        return rfc3339_utc(*core::Time::from_civil(2024, 1, 2, 3, 4, 5, nanos));
    };
    EXPECT_EQ(at(0), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(at(678'000'000), "2024-01-02T03:04:05.678+00:00");
    EXPECT_EQ(at(1'000), "2024-01-02T03:04:05.000001+00:00");
    EXPECT_EQ(at(1), "2024-01-02T03:04:05.000000001+00:00");
    EXPECT_EQ(rfc3339_utc(core::Time::min()), "0001-01-01T00:00:00+00:00");
}

TEST(WireTimes, UnixMillisecondsOfDuplicateEntries) {
    EXPECT_EQ(unix_millis(*core::Time::from_civil(2024, 1, 2, 3, 4, 5, 678'000'000)),
              1704164645678);
    EXPECT_EQ(unix_millis(core::Time::from_unix(-1, 500'000'000)), -500);
}

TEST(WireScrub, ScrubZeroesTheWholeAllocation) {
    std::string text(64, 'x');
    text.resize(3);
    const char* data = text.data();
    scrub(text);
    EXPECT_TRUE(text.empty());
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], '\0') << i;
}

}  // namespace
}  // namespace tessarn::bridge
