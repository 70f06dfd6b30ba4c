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
    return DuplicateEntry{.id = "i",
                          .title = "t",
                          .username = "u",
                          .password = "p",
                          .url = "h",
                          .notes = "n",
                          .modified = 1704164645678,
                          .has_otp = true,
                          .has_passkey = false};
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
        row("SessionState open", SessionState{.unlocked = true, .name = "Work", .entry_count = 3},
            "01 01 04 00 00 00 57 6f 72 6b 03 00 00 00"),
        row("SessionState locked",
            SessionState{.unlocked = false, .name = std::nullopt, .entry_count = 0},
            "00 00 00 00 00 00"),
        row("EntrySummary",
            EntrySummary{.id = "id",
                         .title = "T",
                         .username = "u",
                         .url = "h",
                         .has_otp = true,
                         .has_passkey = false},
            "02 00 00 00 69 64 01 00 00 00 54 01 00 00 00 75 01 00 00 00 68 01 00"),
        row("EntryField", EntryField{.key = "k", .value = "v", .is_protected = true},
            "01 00 00 00 6b 01 00 00 00 76 01"),
        row("EntryDetail",
            EntryDetail{.id = "i",
                        .title = "t",
                        .username = "",
                        .password = "p",
                        .url = "",
                        .notes = "",
                        .has_otp = false,
                        .has_passkey = true,
                        .fields = {EntryField{"k", "v", false}},
                        .tags = {"a"},
                        .created = "c",
                        .modified = "m"},
            "01 00 00 00 69  01 00 00 00 74  00 00 00 00  01 00 00 00 70  00 00 00 00  00 00 00 00"
            " 00 01  01 00 00 00 01 00 00 00 6b 01 00 00 00 76 00  01 00 00 00 01 00 00 00 61"
            " 01 00 00 00 63  01 00 00 00 6d"),
        row("EntryInput otp absent",
            EntryInput{.title = "t",
                       .username = "u",
                       .password = "p",
                       .url = "h",
                       .notes = "n",
                       .otp = std::nullopt},
            "01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68 01 00 00 00 6e 00"),
        row("EntryInput otp empty",
            EntryInput{
                .title = "", .username = "", .password = "", .url = "", .notes = "", .otp = ""},
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00"),
        row("MergeSelection",
            MergeSelection{.title = "a",
                           .username = "b",
                           .password = "c",
                           .url = "d",
                           .notes = "e",
                           .otp = "f"},
            "01 00 00 00 61 01 00 00 00 62 01 00 00 00 63 01 00 00 00 64 01 00 00 00 65"
            " 01 01 00 00 00 66"),
        row("OtpStatus", OtpStatus{.code = "123456", .seconds_remaining = 12, .period = 30},
            "06 00 00 00 31 32 33 34 35 36 0c 00 00 00 1e 00 00 00"),
        row("DuplicateEntry", sample_duplicate(),
            "01 00 00 00 69 01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68"
            " 01 00 00 00 6e 2e db 20 c8 8c 01 00 00 01 00"),
        row("DuplicateGroup", DuplicateGroup{.key = "k", .entries = {sample_duplicate()}},
            "01 00 00 00 6b 01 00 00 00"
            " 01 00 00 00 69 01 00 00 00 74 01 00 00 00 75 01 00 00 00 70 01 00 00 00 68"
            " 01 00 00 00 6e 2e db 20 c8 8c 01 00 00 01 00"),
        row("list of DuplicateGroup",
            std::vector<DuplicateGroup>{DuplicateGroup{.key = "k", .entries = {}}},
            "01 00 00 00 01 00 00 00 6b 00 00 00 00"),
        row("MergeSummary",
            MergeSummary{.added = 1,
                         .updated = 2,
                         .deleted = 3,
                         .conflicts = 4,
                         .bytes = Bytes{0xaa},
                         .remote_lacks = 5},
            "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 aa 05 00 00 00"),
        row("ImportSummary",
            ImportSummary{.format = "csv",
                          .folders = 1,
                          .entries = 2,
                          .with_password = 3,
                          .with_otp = 4,
                          .with_passkey = 5},
            "03 00 00 00 63 73 76 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00"),
        row("ImportMergeConflict",
            ImportMergeConflict{.title = "t", .url = "u", .username = "n", .stored_title = "s"},
            "01 00 00 00 74 01 00 00 00 75 01 00 00 00 6e 01 00 00 00 73"),
        row("ImportMergeSummary",
            ImportMergeSummary{.format = "CSV",
                               .added = 2,
                               .skipped = 1,
                               .conflicts = {ImportMergeConflict{"t", "", "", "t (imported)"}}},
            "03 00 00 00 43 53 56 02 00 00 00 01 00 00 00 01 00 00 00"
            " 01 00 00 00 74 00 00 00 00 00 00 00 00 0c 00 00 00 74 20 28 69 6d 70 6f 72 74 65 64 "
            "29"),
        row("list of EntrySummary", std::vector<EntrySummary>{}, "00 00 00 00"),
        row("ErrorReply incorrect key", ErrorReply{.text = "bad", .code = ErrorCode::IncorrectKey},
            "03 00 00 00 62 61 64 01 00 00 00"),
        row("ErrorReply other", ErrorReply{.text = "", .code = ErrorCode::Other},
            "00 00 00 00 00 00 00 00"),
        row("ErrorReply last code", ErrorReply{.text = "j", .code = ErrorCode::InvalidJson},
            "01 00 00 00 6a 15 00 00 00"),
    };
}

// A code this side does not know (a newer peer's) reads as Other; the text stays.
TEST(WireDecoding, UnknownErrorCodesDecodeAsOther) {
    for (const std::string code : {"19 00 00 00", "ff ff ff ff", "00 00 00 80"}) {
        SCOPED_TRACE(code);
        const Bytes buffer = from_hex("02 00 00 00 6f 6b " + code);
        Reader r(buffer);
        EXPECT_EQ(decode_value<ErrorReply>(r),
                  (ErrorReply{.text = "ok", .code = ErrorCode::Other}));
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
