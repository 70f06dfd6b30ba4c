// Attachment bookkeeping: the Binary-reference scan, the "Tessarn_Attachments" item, the pool.
#include <botan/base64.h>
#include <gtest/gtest.h>

#include "tessarn/kdbx/mapping.h"

namespace tessarn::kdbx {
namespace {

// Gives a UUID with every byte set to fill, so each test entry gets a distinct identifier that is
// easy to write.
format::Uuid uuid_of(std::uint8_t fill) {
    format::Uuid u{};
    u.fill(fill);
    return u;
}

// Encodes a UUID as the base64 text that an entry's UUID element carries.
std::string b64(const format::Uuid& u) { return Botan::base64_encode(u.data(), u.size()); }

// Builds one Entry element from a UUID, its Binary elements and an optional History block, placed
// after the binaries.
std::string entry_xml(const format::Uuid& u, const std::string& binaries,
                      const std::string& history = "") {
    return "<Entry><UUID>" + b64(u) + "</UUID>" + binaries + history + "</Entry>";
}

// Wraps the entries in a root group inside a minimal document, so the scanner has a complete tree
// to walk.
std::string doc(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Root><Group><UUID>" +
           b64(uuid_of(0xEE)) + "</UUID><Name>Root</Name>" + entries +
           "</Group></Root></KeePassFile>";
}

// The scan keeps each entry's references in document order. It trims the spaces around a key,
// decodes the XML entities in it, and accepts a Value element that is either self-closing or
// empty.
TEST(AttachmentScan, ReadsBinaryReferencesInDocumentOrder) {
    const std::string xml =
        doc(entry_xml(uuid_of(1),
                      "<Binary><Key> b.txt </Key><Value Ref=\"1\"/></Binary>"
                      "<Binary><Key>a.txt</Key><Value Ref=\"0\"></Value></Binary>") +
            entry_xml(uuid_of(2), "<Binary><Key>&lt;x&amp;y&gt;</Key><Value Ref=\"0\"/></Binary>"));
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned) << scanned.error().message();
    // Two entries give two map keys; the same index 0 may appear under different entries.
    ASSERT_EQ(scanned->size(), 2u);
    EXPECT_EQ(scanned->at(uuid_of(1)), (std::vector<AttachmentRef>{{"b.txt", 1}, {"a.txt", 0}}));
    EXPECT_EQ(scanned->at(uuid_of(2)), (std::vector<AttachmentRef>{{"<x&y>", 0}}));
}

// History versions repeat their entry's UUID, but their references must not enter the map. Entry
// 1, which has only history, is absent, and entry 2 keeps only its own reference.
TEST(AttachmentScan, HistoryVersionsContributeNothing) {
    const std::string history =
        "<History>" + entry_xml(uuid_of(1), "<Binary><Key>old</Key><Value Ref=\"3\"/></Binary>") +
        "</History>";
    const std::string xml =
        doc(entry_xml(uuid_of(1), "", history) +
            entry_xml(uuid_of(2), "<Binary><Key>k</Key><Value Ref=\"0\"/></Binary>", history));
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned);
    EXPECT_FALSE(scanned->contains(uuid_of(1)));
    EXPECT_EQ(scanned->at(uuid_of(2)), (std::vector<AttachmentRef>{{"k", 0}}));
}

// A Binary that follows the History block still belongs to the outer entry, so it is recorded
// under UUID 4 and not under the nested version's UUID 9.
TEST(AttachmentScan, BinaryAfterHistoryStillCounts) {
    const std::string xml =
        doc("<Entry><UUID>" + b64(uuid_of(4)) + "</UUID><History><Entry><UUID>" + b64(uuid_of(9)) +
            "</UUID></Entry></History><Binary><Key>late</Key><Value Ref=\"2\"/></Binary></Entry>");
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->at(uuid_of(4)), (std::vector<AttachmentRef>{{"late", 2}}));
}

// These entries are skipped: one whose UUID is not base64, and one whose UUID decodes to five
// bytes. Binary elements that lack a Ref attribute or a Key are also skipped, so only the complete
// Binary survives.
TEST(AttachmentScan, IgnoresEntriesWithInvalidUuidAndIncompleteBinaries) {
    const std::string xml =
        doc("<Entry><UUID>not base64!</UUID><Binary><Key>a</Key><Value Ref=\"0\"/></Binary></Entry>"
            "<Entry><UUID>" +
            Botan::base64_encode(reinterpret_cast<const std::uint8_t*>("short"), 5) +
            "</UUID><Binary><Key>a</Key><Value Ref=\"0\"/></Binary></Entry>" +
            entry_xml(uuid_of(3),
                      "<Binary><Key>no-ref</Key><Value/></Binary>"
                      "<Binary><Value Ref=\"1\"/></Binary>"
                      "<Binary><Key>ok</Key><Value Ref=\"2\"/></Binary>"));
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned);
    // Only entry 3 remains, so both entries with bad UUIDs were dropped whole.
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->at(uuid_of(3)), (std::vector<AttachmentRef>{{"ok", 2}}));
}

// For two entries with one UUID, the map holds the later entry's list, not a union of both lists.
TEST(AttachmentScan, LaterEntryWithSameUuidReplaces) {
    const std::string xml =
        doc(entry_xml(uuid_of(5), "<Binary><Key>first</Key><Value Ref=\"0\"/></Binary>") +
            entry_xml(uuid_of(5), "<Binary><Key>second</Key><Value Ref=\"1\"/></Binary>"));
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->at(uuid_of(5)), (std::vector<AttachmentRef>{{"second", 1}}));
}

// An unclosed element makes the scan fail with an Open error. rfind at position 0 checks that the
// message begins with the fixed prefix.
TEST(AttachmentScan, MalformedDocumentFailsTheOpen) {
    auto scanned = scan_entry_binary_refs("<KeePassFile><Root></KeePassFile>");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind(), KdbxError::Kind::Open);
    EXPECT_EQ(scanned.error().message().rfind("failed to open KDBX: attachment scan: ", 0), 0u)
        << scanned.error().message();
}

// The document has 200000 nested elements and no entries. The scan must still succeed at a depth
// where recursing once per element would put the call stack at risk.
TEST(AttachmentScan, DeepNestingDoesNotOverflow) {
    std::string xml;
    for (int i = 0; i < 200000; ++i) xml += "<G>";
    for (int i = 0; i < 200000; ++i) xml += "</G>";
    EXPECT_TRUE(scan_entry_binary_refs(xml));
}

// One row of the Ref table: a test name, the attribute text, and the number parse_ref should give,
// or nullopt when the text is rejected.
struct RefRow {
    const char* name;
    const char* value;
    std::optional<std::uint64_t> expected;
};

class RefAttr : public ::testing::TestWithParam<RefRow> {};

TEST_P(RefAttr, Parses) { EXPECT_EQ(parse_ref(GetParam().value), GetParam().expected); }

// The rows pin down parse_ref's grammar. Surrounding spaces and tabs are allowed, and so is one
// leading plus sign. A minus sign, letters, inner spaces, a bare or doubled plus, and empty text
// are rejected. The full uint64 range parses, and one past the maximum fails instead of wrapping
// to zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefAttr,
    ::testing::Values(RefRow{"plain", "7", 7}, RefRow{"spaces", "  12 \t", 12},
                      RefRow{"plus", "+3", 3}, RefRow{"plus_spaces", " +0 ", 0},
                      RefRow{"minus", "-1", std::nullopt}, RefRow{"letter", "1a", std::nullopt},
                      RefRow{"empty", "", std::nullopt}, RefRow{"lone_plus", "+", std::nullopt},
                      RefRow{"two_plus", "++1", std::nullopt},
                      RefRow{"max", "18446744073709551615", UINT64_MAX},
                      RefRow{"overflow", "18446744073709551616", std::nullopt},
                      RefRow{"inner_space", "1 2", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// The same rules apply inside a document. A rejected Ref text drops only its own Binary. The
// attribute name is case-sensitive, so a lowercase ref is ignored, which leaves a and b in their
// order.
TEST(AttachmentScan, RefAttributeForms) {
    const std::string xml = doc(entry_xml(uuid_of(6),
                                          "<Binary><Key>a</Key><Value Ref=\" 4 \"/></Binary>"
                                          "<Binary><Key>b</Key><Value Ref=\"+5\"/></Binary>"
                                          "<Binary><Key>c</Key><Value Ref=\"-5\"/></Binary>"
                                          "<Binary><Key>d</Key><Value Ref=\"5x\"/></Binary>"
                                          "<Binary><Key>e</Key><Value Ref=\"\"/></Binary>"
                                          "<Binary><Key>f</Key><Value ref=\"1\"/></Binary>"));
    auto scanned = scan_entry_binary_refs(xml);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->at(uuid_of(6)), (std::vector<AttachmentRef>{{"a", 4}, {"b", 5}}));
}

// ---- The "Tessarn_Attachments" item ----

TEST(AttachmentItem, WritesCompactJson) {
    // The output is compact JSON with name before ref. Quote, backslash and newline are escaped,
    // the non-ASCII name passes through as its UTF-8 bytes, and an empty list is written as an
    // empty array.
    EXPECT_EQ(write_attachment_refs({{"a.txt", 0}, {"q\"\\\n", 12}, {"é", 3}}),
              "[{\"name\":\"a.txt\",\"ref\":0},{\"name\":\"q\\\"\\\\\\n\",\"ref\":12},"
              "{\"name\":\"é\",\"ref\":3}]");
    EXPECT_EQ(write_attachment_refs({}), "[]");
}

// One row of the item table: the test name, the stored JSON text, and the list it should parse to,
// or nullopt when rejected.
struct ItemRow {
    const char* name;
    const char* json;
    std::optional<std::vector<AttachmentRef>> expected;
};

class AttachmentItemParse : public ::testing::TestWithParam<ItemRow> {};

TEST_P(AttachmentItemParse, Reads) {
    EXPECT_EQ(parse_attachment_refs(GetParam().json), GetParam().expected);
}

using Refs = std::vector<AttachmentRef>;

// Accepted forms: object items with their keys in any order, extra keys of any type (ignored),
// two-element name-and-ref arrays, and a mix of these. Rejected: a top-level value that is not an
// array, a missing or repeated name or ref, a ref that is negative, written with a decimal point
// or quoted, a name that is not a string, pairs of the wrong length or order, scalar items,
// trailing text or a second document, and input that is not JSON or is empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, AttachmentItemParse,
    ::testing::Values(
        ItemRow{"compact", R"([{"name":"a","ref":0},{"name":"b","ref":2}])",
                Refs{{"a", 0}, {"b", 2}}},
        ItemRow{"spaced_reordered", " [ { \"ref\" : 1 , \"name\" : \"x\" } ] ", Refs{{"x", 1}}},
        ItemRow{"pair_form", R"([["a",3],{"name":"b","ref":4}])", Refs{{"a", 3}, {"b", 4}}},
        ItemRow{"other_keys_ignored", R"([{"name":"a","x":{"y":[1,2]},"ref":1,"z":null}])",
                Refs{{"a", 1}}},
        ItemRow{"empty_array", "[]", Refs{}},
        ItemRow{"not_array", R"({"name":"a","ref":0})", std::nullopt},
        ItemRow{"missing_ref", R"([{"name":"a"}])", std::nullopt},
        ItemRow{"missing_name", R"([{"ref":0}])", std::nullopt},
        ItemRow{"repeated_name", R"([{"name":"a","name":"b","ref":0}])", std::nullopt},
        ItemRow{"repeated_ref", R"([{"name":"a","ref":0,"ref":1}])", std::nullopt},
        ItemRow{"negative_ref", R"([{"name":"a","ref":-1}])", std::nullopt},
        ItemRow{"float_ref", R"([{"name":"a","ref":1.0}])", std::nullopt},
        ItemRow{"string_ref", R"([{"name":"a","ref":"1"}])", std::nullopt},
        ItemRow{"number_name", R"([{"name":1,"ref":1}])", std::nullopt},
        ItemRow{"pair_too_long", R"([["a",1,2]])", std::nullopt},
        ItemRow{"pair_too_short", R"([["a"]])", std::nullopt},
        ItemRow{"pair_swapped", R"([[1,"a"]])", std::nullopt},
        ItemRow{"scalar_item", R"([1])", std::nullopt},
        ItemRow{"trailing", R"([] x)", std::nullopt},
        ItemRow{"two_documents", R"([][])", std::nullopt},
        ItemRow{"not_json", "attachments", std::nullopt}, ItemRow{"empty", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Pool ----

TEST(AttachmentPool, StoresIdenticalContentOnce) {
    // add gives out indices in first-seen order. For bytes already stored it returns the existing
    // index, and that includes empty content, so five adds leave three items.
    AttachmentPool pool;
    EXPECT_EQ(pool.add({1, 2, 3}), 0u);
    EXPECT_EQ(pool.add({4}), 1u);
    EXPECT_EQ(pool.add({1, 2, 3}), 0u);
    EXPECT_EQ(pool.add({}), 2u);
    EXPECT_EQ(pool.add({}), 2u);
    ASSERT_EQ(pool.items().size(), 3u);
    // Every item added through add carries flags 1.
    for (const auto& item : pool.items()) EXPECT_EQ(item.flags, 1);
}

// add_orphan dedupes on flags and bytes together. {9,9} with flags 1 matches the item from add,
// and flags 0 makes a second item. Repeating that call adds nothing, and {7} makes a third item.
TEST(AttachmentPool, OrphansCompareFlagsAndBytes) {
    AttachmentPool pool;
    pool.add({9, 9});
    pool.add_orphan(1, {9, 9});  // same flags and bytes: already there
    pool.add_orphan(0, {9, 9});  // other flags: kept
    pool.add_orphan(0, {9, 9});
    pool.add_orphan(0, {7});
    ASSERT_EQ(pool.items().size(), 3u);
    EXPECT_EQ(pool.items()[1], (format::InnerBinary{0, {9, 9}}));
    EXPECT_EQ(pool.items()[2], (format::InnerBinary{0, {7}}));
    // An entry attachment matching an orphan's bytes reuses the first item with those bytes.
    EXPECT_EQ(pool.add({7}), 2u);
}

// An index below the inner count picks that inner binary and marks it used. Past the inner count,
// a Meta item whose identifier text equals the index is chosen. With no matching identifier, a
// Meta item is picked by position, as the by_position case shows.
TEST(AttachmentContext, ResolvesInnerThenMetaIdThenMetaPosition) {
    const std::vector<format::InnerBinary> inner = {{1, {10}}, {0, {11}}};
    const std::vector<format::MetaBinary> meta = {
        {"5", false, {50}}, {"2", true, {52}}, {std::nullopt, false, {60}}};
    AttachmentContext context(inner, meta, nullptr);
    EXPECT_EQ(*context.resolve(1), format::Bytes{11});
    // Only inner index 1 was resolved, so only its used flag is set.
    EXPECT_EQ(context.used, (std::vector<bool>{false, true}));
    EXPECT_EQ(*context.resolve(2), format::Bytes{52});  // identifier "2"
    EXPECT_EQ(*context.resolve(5), format::Bytes{50});  // identifier "5"
    EXPECT_EQ(context.resolve(3), nullptr);             // no identifier 3, beyond 3 Meta items
    const std::vector<format::MetaBinary> no_meta;
    const std::vector<format::InnerBinary> no_inner;
    AttachmentContext no_meta_match(inner, no_meta, nullptr);
    // With two inner binaries and no Meta items, index 2 finds nothing to resolve.
    EXPECT_EQ(no_meta_match.resolve(2), nullptr);  // equal to the inner count: dropped
    const std::vector<format::MetaBinary> unnamed = {
        {std::nullopt, false, {1}}, {std::nullopt, false, {2}}, {std::nullopt, false, {3}}};
    AttachmentContext by_position(no_inner, unnamed, nullptr);
    // With no inner binaries and no identifiers, index 2 picks the third unnamed Meta item.
    EXPECT_EQ(*by_position.resolve(2), format::Bytes{3});
}

// ---- UTF-8 ----

TEST(Utf8, RepairsInvalidSequencesByMaximalSubpart) {
    // Each maximal invalid subpart becomes one three-byte replacement sequence; valid text passes
    // through unchanged.
    EXPECT_TRUE(is_valid_utf8("plain ascii é € 😀"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, the next byte starts over.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "A"),
              "\xEF\xBF\xBD"
              "A");
    // Surrogates and overlong forms are invalid byte by byte.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // An overlong two-byte form gives two replacements, one per byte.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A four-byte sequence that the validator rejects from its second byte on gives four
    // replacements, one per byte.
    EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // An embedded NUL is valid and is kept; building the string from a pointer and a length keeps
    // the text from ending at it.
    EXPECT_EQ(utf8_lossy(std::string("\0x", 2)), std::string("\0x", 2));
}

}  // namespace
}  // namespace tessarn::kdbx
