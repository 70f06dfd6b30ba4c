// The document reader against expat, which read these documents before: the same elements,
// attributes and texts, and the same documents accepted and refused, however the document is
// cut into pieces.
#include <expat.h>
#include <gtest/gtest.h>

#include <random>

#include "fixture_rows.h"
#include "sample_database.h"
#include "tessarn/testing/fixtures.h"
#include "xml_stream_reader.h"

namespace tessarn::kdbx::format::test {
namespace {

using detail::XmlAttribute;
using detail::XmlHandler;
using detail::XmlNext;
using detail::XmlReader;

// Elements, attributes and the text between tags, one line each.
struct Log {
    // `events` holds finished lines, while `text` gathers character data until the next tag, so
    // text reported in several callbacks still becomes one T[...] line. Logs then match however
    // each reader splits its text.
    std::string events, text;
    void flush() {
        // Empty text writes no line, so zero-length pieces leave no trace.
        if (!text.empty()) events += "T[" + text + "]\n";
        text.clear();
    }
    // The start line is left open: attributes are appended to it and the caller adds the newline,
    // e.g. <a x="1"> becomes "S a x=[1]".
    void start(std::string_view name) {
        flush();
        events += "S " + std::string(name);
    }
    void attribute(std::string_view name, std::string_view value) {
        events += " " + std::string(name) + "=[" + std::string(value) + "]";
    }
    // Flushing first puts the element's text before its end line, e.g. <a>hi</a> logs "S a",
    // "T[hi]", "E a".
    void end(std::string_view name) {
        flush();
        events += "E " + std::string(name) + "\n";
    }
};

struct Outcome {
    bool ok = false;
    std::string events;
    // Set only when the document is refused.
    std::string message;
    long error_at = -1;  // expat: the byte it refused at
};

struct Recorder final : XmlHandler {
    Log log;
    XmlNext start_element(std::string_view name, std::span<const XmlAttribute> attrs) override {
        log.start(name);
        for (const auto& a : attrs) log.attribute(a.name, a.value);
        log.events += "\n";
        // ReportText asks the reader to pass the element's text to characters, as the expat
        // handler receives it, so both logs can hold the same T lines.
        return XmlNext::ReportText;
    }
    bool end_element(std::string_view name) override {
        log.end(name);
        // Returning true lets reading go on; the same holds for characters.
        return true;
    }
    bool characters(std::string_view piece) override {
        log.text += piece;
        return true;
    }
};

// Ours, fed in pieces of the sizes `next_size` gives (0: the whole document at once).
template <class NextSize>
Outcome ours(std::string_view doc, NextSize next_size, std::size_t max_markup = 1 << 20) {
    Recorder r;
    // The default markup limit is 1 << 20 = 1048576 bytes.
    XmlReader reader(r, max_markup);
    Outcome o;
    std::size_t at = 0;
    FormatResult<void> ok;
    // Feeding stops at the first refused piece; the rest of the document is never fed and finish
    // is not called.
    while (ok && at < doc.size()) {
        std::size_t n = next_size();
        // Zero, or a size past the end, feeds everything left; e.g. 10 bytes in pieces of 4 go as
        // 4, 4, 2.
        if (n == 0 || n > doc.size() - at) n = doc.size() - at;
        ok = reader.feed(doc.data() + at, n);
        at += n;
    }
    // finish reports what only the end can show, such as an unclosed element (the unclosed_element
    // row expects "no element found").
    if (ok) ok = reader.finish();
    // Flushes text not followed by a tag, so it still appears in the events.
    r.log.flush();
    o.ok = static_cast<bool>(ok);
    o.events = r.log.events;
    if (!ok) o.message = ok.error().message;
    return o;
}

// The whole document in one feed.
Outcome ours(std::string_view doc) {
    return ours(doc, [] { return std::size_t{0}; });
}

// Fixed-size pieces, the last one shorter when the size doesn't divide the length.
Outcome ours_in_pieces_of(std::string_view doc, std::size_t size) {
    return ours(doc, [size] { return size; });
}

// expat as the document reader used it, internal subsets refused.
Outcome expat(std::string_view doc) {
    // The parser lives in the user data so the doctype handler can stop parsing itself.
    struct State {
        Log log;
        XML_Parser parser;
        bool subset = false;
    } s;
    // No encoding given: expat follows the document's declaration.
    s.parser = XML_ParserCreate(nullptr);
    XML_SetUserData(s.parser, &s);
    XML_SetElementHandler(
        s.parser,
        [](void* u, const XML_Char* name, const XML_Char** attrs) {
            auto* st = static_cast<State*>(u);
            st->log.start(name);
            // attrs is a null-terminated array of name and value pairs.
            for (; attrs[0]; attrs += 2) st->log.attribute(attrs[0], attrs[1]);
            st->log.events += "\n";
        },
        [](void* u, const XML_Char* name) { static_cast<State*>(u)->log.end(name); });
    XML_SetCharacterDataHandler(s.parser, [](void* u, const XML_Char* t, int n) {
        static_cast<State*>(u)->log.text.append(t, static_cast<std::size_t>(n));
    });
    XML_SetStartDoctypeDeclHandler(
        s.parser, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int subset) {
            auto* st = static_cast<State*>(u);
            // An internal subset ends parsing with resumable false; the flag records why, since
            // expat itself would have read on.
            if (subset) {
                st->subset = true;
                XML_StopParser(st->parser, XML_FALSE);
            }
        });
    Outcome o;
    // XML_TRUE marks this single call as the final piece, so expat refuses a document that ends
    // early.
    o.ok =
        XML_Parse(s.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK &&
        !s.subset;
    s.log.flush();
    o.events = s.log.events;
    if (!o.ok) {
        o.message = s.subset ? "internal subset" : XML_ErrorString(XML_GetErrorCode(s.parser));
        // The byte where expat stopped, which expect_same uses to find a non-ASCII name character.
        o.error_at = static_cast<long>(XML_GetCurrentByteIndex(s.parser));
    }
    XML_ParserFree(s.parser);
    return o;
}

// A valid character other than ASCII starts at `at`: expat refuses some of them in names.
bool valid_non_ascii_at(std::string_view doc, long at) {
    if (at < 0 || static_cast<std::size_t>(at) >= doc.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(doc.data()) + at;
    const std::size_t left = doc.size() - static_cast<std::size_t>(at);
    // Sequence length from the lead byte: from 0xC0 two, from 0xE0 three, from 0xF0 four; ASCII or
    // a continuation byte gives 0, hence false.
    std::size_t n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (n == 0 || n > left) return false;
    // The lead byte keeps its low 7 - n bits, e.g. for n = 3 the mask is 0x7F >> 3 = 0x0F.
    std::uint32_t v = p[0] & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        // Each following byte must have the form 10xxxxxx.
        if ((p[i] & 0xC0) != 0x80) return false;
        v = (v << 6) | (p[i] & 0x3Fu);
    }
    // The smallest value for each length refuses overlong forms, such as a two-byte encoding of a
    // value below 0x80.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Surrogates, values above 0x10FFFF and the two noncharacters 0xFFFE and 0xFFFF are not valid
    // characters.
    return v >= least[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF) && v != 0xFFFE &&
           v != 0xFFFF;
}

// Where ours differs from expat on purpose: expat takes a document that starts as UTF-16 (a
// UTF-16 byte order mark, or '<' with a zero byte) as UTF-16; ours reads UTF-8 only.
bool starts_as_utf16(std::string_view doc) {
    // Either byte order mark, or a zero in the first or second byte; documents under two bytes
    // never count.
    return doc.starts_with("\xFE\xFF") || doc.starts_with("\xFF\xFE") ||
           (doc.size() >= 2 && (doc[0] == '\0' || doc[1] == '\0'));
}

// The same verdict and events, or a difference this reader makes on purpose.
void expect_same(std::string_view doc, const Outcome& mine, const Outcome& theirs) {
    // Here only our refusal is checked; expat's verdict and events are ignored.
    if (starts_as_utf16(doc)) {
        EXPECT_FALSE(mine.ok);
        return;
    }
    // Ours accepting where expat stopped at a valid non-ASCII character is the intended
    // difference, as in name_with_times_sign; nothing more is compared then.
    if (mine.ok && !theirs.ok && valid_non_ascii_at(doc, theirs.error_at)) return;
    EXPECT_EQ(mine.ok, theirs.ok) << "ours: " << mine.message << "; expat: " << theirs.message;
    // Events are compared only when both accept, and messages never, since each reader words its
    // errors its own way.
    if (mine.ok && theirs.ok) {
        EXPECT_EQ(mine.events, theirs.events);
    }
}

// Bytes below 0x20 or from 0x7F up are shown as \xHH, e.g. byte 1 as \x01, so SCOPED_TRACE output
// stays readable.
std::string printable(std::string_view doc) {
    std::string out;
    for (const char c : doc) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            // Four characters plus the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// ---- (a) real documents

std::vector<std::string> real_documents() {
    std::vector<std::string> docs;
    // A freshly written sample database comes first, so there is a document even without fixtures;
    // if writing fails it is simply left out.
    auto written = write_xml(sample_database(), InnerStream::ChaCha20, Bytes(64, 7));
    if (written) docs.push_back(*written);
    // Without the fixture directory only the written document is returned.
    if (!std::filesystem::exists(fixtures_dir())) return docs;
    for (const auto& row : kRows) {
        // The same document as demo.kdbx behind a slow key derivation.
        if (std::string_view(row.name) == "kdbxweb_demohard") continue;
        // A row whose XML can't be read is skipped here; the count check in the test notices a
        // large loss.
        auto xml = read_xml(read_file(fixtures_dir() / row.file), key_for(row, row.password));
        if (xml) docs.push_back(*xml);
    }
    // These files are XML already and are added as read, without read_xml.
    for (const char* name : {"demo.xml", "cyrillic.xml", "empty-uuid.xml"}) {
        auto bytes = read_file(fixtures_dir() / "kdbxweb" / name);
        docs.emplace_back(bytes.begin(), bytes.end());
    }
    return docs;
}

TEST(XmlReader, ReadsRealDocumentsAsExpatDoes) {
    TESSARN_REQUIRE_FIXTURES();
    const auto docs = real_documents();
    // More than 20 documents shows the fixture rows were read, not just the sample.
    ASSERT_GT(docs.size(), 20u);
    // A fixed seed repeats the same piece sizes on every run.
    std::mt19937 rng(30);
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.substr(0, 200));
        const Outcome theirs = expat(doc);
        // expat must accept each real document, or the event comparison has no reference.
        ASSERT_TRUE(theirs.ok) << theirs.message;
        const Outcome whole = ours(doc);
        ASSERT_TRUE(whole.ok) << whole.message;
        EXPECT_EQ(whole.events, theirs.events);
        const Outcome pieces =
            ours(doc, [&] { return std::uniform_int_distribution<std::size_t>(1, 700)(rng); });
        EXPECT_EQ(pieces.events, theirs.events);
    }
}

// ---- (b) edge documents

enum class Differs { No, Yes };

struct EdgeRow {
    const char* name;
    std::string doc;
    // Our verdict, which is also expat's unless `differs` is Yes.
    bool accepted;
    const char* message = "";  // part of our message when refused
    // Yes: expat decides the other way, and this reader's verdict is the intended one.
    Differs differs = Differs::No;
};

const std::vector<EdgeRow>& edge_rows() {
    static const std::vector<EdgeRow> rows = {
        {"bom", "\xEF\xBB\xBF<a/>", true},
        {"bom_then_declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>", true},
        {"second_bom", "\xEF\xBB\xBF\xEF\xBB\xBF<a/>", false},
        {"bom_after_space", "\n\xEF\xBB\xBF<a/>", false},
        {"bom_in_text", "<a>\xEF\xBB\xBF</a>", true},
        {"declaration_full",
         "<?xml  version = '1.0'  encoding=\"UTF-8\" standalone='yes' ?>\r\n<a/>", true},
        {"declaration_any_version", "<?xml version=\"2.0\"?><a/>", true},
        // The declared encoding: UTF-8, ISO-8859-1 and US-ASCII are read as they say (as expat,
        // libxml2 and keepassxc-cli read them); every other label is refused.
        {"encoding_latin1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x=\"\xE9\">\xE9\xFF</a>", true},
        {"encoding_latin1_over_utf8_bytes",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xC3\xA9</a>", true},
        {"encoding_latin1_control", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\x01\x85</a>",
         false},
        {"encoding_ascii", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>plain</a>", true},
        {"encoding_ascii_high_byte", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><a>x\n\xE9</a>",
         false, "(invalid token) at line 2 column 0"},
        {"encoding_utf8_lower_case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>",
         true},
        {"encoding_utf8_refuses_latin1_byte",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE9</a>", false},
        {"encoding_utf16_over_bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>",
         false, "the declared encoding \"UTF-16\" is not supported"},
        {"encoding_windows_1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>", false,
         "is not supported"},
        {"encoding_latin1_after_utf8_bom",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>", true},
        {"encoding_utf16_after_utf8_bom",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false, "not supported"},
        {"encoding_label_not_a_name", "<?xml version=\"1.0\" encoding=\"UTF 8\"?><a/>", false,
         "XML declaration not well-formed"},
        {"encoding_label_unclosed", "<?xml version=\"1.0\" encoding=\"ISO-8859-1", false},
        {"declaration_empty", "<?xml?><a/>", false, "XML declaration not well-formed"},
        {"declaration_without_version", "<?xml encoding=\"UTF-8\"?><a/>", false},
        {"declaration_unknown_pseudo_attribute", "<?xml version=\"1.0\" x=\"y\"?><a/>", false},
        {"declaration_standalone_maybe", "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", false},
        {"declaration_order", "<?xml version=\"1.0\" standalone=\"no\" encoding=\"UTF-8\"?><a/>",
         false},
        {"declaration_no_space", "<?xml version=\"1.0\"standalone=\"yes\"?><a/>", false},
        {"declaration_mixed_quotes", "<?xml version='1.0\"?><a/>", false},
        {"declaration_encoding_digit", "<?xml version=\"1.0\" encoding=\"1x\"?><a/>", false},
        {"declaration_after_space", " <?xml version=\"1.0\"?><a/>", false,
         "not at start of entity"},
        {"declaration_after_comment", "<!--c--><?xml version=\"1.0\"?><a/>", false},
        {"declaration_twice", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>", false},
        {"declaration_in_content", "<a><?xml version=\"1.0\"?></a>", false},
        {"declaration_upper_case", "<?XML version=\"1.0\"?><a/>", false},
        {"pi_everywhere", "<?p?><a><?p x y?></a><?p-x \t?>", true},
        {"pi_question_mark_then_junk", "<?pi?x?><a/>", false},
        {"pi_control", "<?pi \x01?><a/>", false},
        {"comments_everywhere", "<!----><a><!-- a - b --></a><!--\r\n-->", true},
        {"comment_double_hyphen", "<!-- a -- b --><a/>", false},
        {"comment_ending_in_hyphen", "<!-- a ---><a/>", false},
        {"comment_unclosed", "<!---><a/>", false},
        {"cdata", "<a><![CDATA[<&]]]]><![CDATA[>\r\n\r]]></a>", true},
        {"cdata_empty", "<a>x<![CDATA[]]>y</a>", true},
        {"cdata_outside_root", "<![CDATA[x]]><a/>", false},
        {"cdata_after_root", "<a/><![CDATA[x]]>", false, "junk after document element"},
        {"cdata_lower_case", "<a><![cdata[x]]></a>", false},
        {"cdata_unclosed", "<a><![CDATA[x</a>", false},
        {"entities", "<a>&lt;&gt;&amp;&quot;&apos;</a>", true},
        {"character_references", "<a>&#65;&#x42;&#x10FFFF;&#9;&#xD;&#00065;&#x0000000043;</a>",
         true},
        {"reference_nul", "<a>&#0;</a>", false, "reference to invalid character number"},
        {"reference_surrogate", "<a>&#xD800;</a>", false},
        {"reference_fffe", "<a>&#xFFFE;</a>", false},
        {"reference_too_large", "<a>&#x110000;</a>", false},
        {"reference_huge", "<a>&#99999999999999999999;</a>", false},
        {"reference_upper_x", "<a>&#X41;</a>", false},
        {"reference_empty", "<a>&#;</a>", false},
        {"reference_unterminated", "<a>&lt</a>", false},
        {"ampersand_alone", "<a>a & b</a>", false},
        {"undefined_entity", "<a>&nbsp;</a>", false, "undefined entity"},
        {"undefined_entity_after_external_dtd", "<!DOCTYPE a SYSTEM \"a.dtd\"><a>&nbsp;</a>", false,
         "undefined entity", Differs::Yes},
        {"line_ends_in_text", "<a>1\r\n2\r3\n4\r</a>", true},
        {"attribute_normalisation", "<a x=\"\t\n\r\n\r&#9;&#10;&#13; a\" y='&lt;&quot;\"'/>", true},
        {"attribute_less_than", "<a x=\"<\"/>", false},
        {"attribute_duplicate", "<a x=\"1\" x=\"2\"/>", false, "duplicate attribute"},
        {"attribute_no_space", "<a x=\"1\"y=\"2\"/>", false},
        {"attribute_unquoted", "<a x=1/>", false},
        {"attribute_no_value", "<a x/>", false},
        {"attribute_spaces_around_equals", "<a x = \"1\"\n/>", true},
        {"many_attributes",
         [] {
             std::string d = "<a";
             // Forty distinct attributes a0 to a39, each with value v.
             for (int i = 0; i < 40; ++i) d += " a" + std::to_string(i) + "=\"" + "v\"";
             return d + "/>";
         }(),
         true},
        {"many_attributes_duplicate",
         [] {
             std::string d = "<a";
             // i % 39 maps i = 39 back to 0, so only the last attribute repeats a0.
             for (int i = 0; i < 40; ++i) d += " a" + std::to_string(i % 39) + "=\"v\"";
             return d + "/>";
         }(),
         false, "duplicate attribute"},
        {"text_cdata_end", "<a>]]></a>", false},
        {"text_brackets", "<a>]]]</a>", true},
        {"mismatched_tag", "<a><b></a></b>", false, "mismatched tag"},
        {"end_tag_space", "<a></a \n>", true},
        // An end tag is compared with the open element's name before it is scanned.
        {"end_tag_name_longer", "<a></ab>", false, "mismatched tag"},
        {"end_tag_name_shorter", "<ab></a>", false, "mismatched tag"},
        {"end_tag_name_goes_on_in_utf8", "<a></a\xC3\xA9>", false, "mismatched tag"},
        {"end_tag_name_then_slash", "<a></a/>", false},
        {"end_tag_utf8_names", "<\xC3\xA9l><\xC3\xA9></\xC3\xA9></\xC3\xA9l>", true},
        {"end_tag_nested_same_prefix", "<ab><a></a></ab>", true},
        {"end_tag_space_before_name", "<a></ a>", false},
        {"empty_tag_space", "<a/ >", false},
        {"names", "<a.b-c:d _x=\"1\" :y=\"2\"><_/></a.b-c:d>", true},
        {"name_starting_with_digit", "<1a/>", false},
        {"name_starting_with_hyphen", "<-a/>", false},
        {"non_ascii_name", "<\xC3\xA9l\xC3\xA9ment \xE4\xB8\xAD=\"1\"/>", true},
        {"name_with_times_sign", "<a\xC3\x97/>", true, "", Differs::Yes},
        {"name_with_emoji", "<\xF0\x9F\x98\x80/>", true, "", Differs::Yes},
        {"text_outside_root", "x<a/>", false},
        {"reference_outside_root", "&amp;<a/>", false},
        {"text_after_root", "<a/>x", false, "junk after document element"},
        {"second_root", "<a/><b/>", false, "junk after document element"},
        {"misc_after_root", "<a/> <!-- c --> <?p x?> \r\n", true},
        {"empty_document", "", false, "no element found"},
        {"only_declaration", "<?xml version=\"1.0\"?>", false, "no element found"},
        {"unclosed_element", "<a><b></b>", false, "no element found"},
        {"unclosed_tag", "<a><b", false},
        {"control_in_text", "<a>\x01</a>", false},
        {"vertical_tab_in_attribute", "<a x=\"\x0B\"/>", false},
        {"c1_control_and_del", "<a>\x7F\xC2\x85</a>", true},
        {"overlong", "<a>\xC0\xAF</a>", false},
        {"overlong_three_bytes", "<a>\xE0\x80\x80</a>", false},
        {"overlong_four_bytes", "<a>\xF0\x80\x80\x80</a>", false},
        {"surrogate", "<a>\xED\xA0\x80</a>", false},
        {"above_10ffff", "<a>\xF4\x90\x80\x80</a>", false},
        {"lead_f5", "<a>\xF5\x80\x80\x80</a>", false},
        {"stray_continuation", "<a>\x80</a>", false},
        {"truncated_sequence", "<a>\xE4\xB8</a>", false},
        {"fffe", "<a>\xEF\xBF\xBE</a>", false},
        {"ffff_in_comment", "<!--\xEF\xBF\xBF--><a/>", false},
        {"fffd_and_supplementary", "<a x=\"\xEF\xBF\xBD\">\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF</a>",
         true},
        {"utf16_bom", std::string("\xFF\xFE<\0a\0/\0>\0", 10), false, "", Differs::Yes},
        {"doctype", "<!DOCTYPE a><a/>", true},
        {"doctype_system", "<!DOCTYPE\na\rSYSTEM\t'x<>\"' >\n<a/>", true},
        {"doctype_public", "<!DOCTYPE a:b PUBLIC \"-//a'b$@_.:\" \"x\"><a:b/>", true},
        {"doctype_after_comment", "<!-- c --><!DOCTYPE a><a/>", true},
        {"doctype_internal_subset", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", false,
         "declarations are not allowed"},
        {"doctype_empty_internal_subset", "<!DOCTYPE a SYSTEM \"x\"[]><a/>", false,
         "declarations are not allowed"},
        {"doctype_public_tab", "<!DOCTYPE a PUBLIC \"a\tb\" \"x\"><a/>", false},
        {"doctype_public_brace", "<!DOCTYPE a PUBLIC \"a{\" \"x\"><a/>", false},
        {"doctype_public_without_system", "<!DOCTYPE a PUBLIC \"p\" ><a/>", false},
        {"doctype_literals_together", "<!DOCTYPE a PUBLIC \"p\"\"x\"><a/>", false},
        {"doctype_keyword_then_quote", "<!DOCTYPE a SYSTEM\"x\"><a/>", false},
        {"doctype_twice", "<!DOCTYPE a><!DOCTYPE a><a/>", false},
        {"doctype_lower_case", "<!doctype a><a/>", false},
        {"doctype_no_space", "<!DOCTYPEa><a/>", false},
        {"doctype_in_content", "<a><!DOCTYPE a></a>", false},
        {"doctype_after_root", "<a/><!DOCTYPE a>", false},
        {"declaration_after_doctype", "<!DOCTYPE a><?xml version=\"1.0\"?><a/>", false},
    };
    return rows;
}

// Lets gtest show a row by its name instead of dumping the struct.
void PrintTo(const EdgeRow& row, std::ostream* os) { *os << row.name; }

class XmlEdge : public ::testing::TestWithParam<EdgeRow> {};

TEST_P(XmlEdge, DecidesAsExpatAndTheSameInEveryPieceSize) {
    const EdgeRow& row = GetParam();
    const Outcome mine = ours(row.doc);
    // The message is checked only on refusal; an empty row message is found at position 0, so such
    // rows check only the verdict.
    EXPECT_EQ(mine.ok, row.accepted) << mine.message;
    if (!mine.ok) {
        EXPECT_NE(mine.message.find(row.message), std::string::npos) << mine.message;
        // Every refusal message must carry this prefix.
        EXPECT_TRUE(mine.message.starts_with("XML document: ")) << mine.message;
    }
    const Outcome theirs = expat(row.doc);
    // For Yes rows only the opposite verdict is checked; events are not compared.
    if (row.differs == Differs::Yes) {
        EXPECT_NE(theirs.ok, mine.ok);
    } else {
        EXPECT_EQ(theirs.ok, mine.ok) << theirs.message;
        if (mine.ok) {
            EXPECT_EQ(mine.events, theirs.events);
        }
    }
    // Every piece size from 1 to one less than the length, so each byte boundary is cut at least
    // once; the whole-document run is the reference.
    for (std::size_t size = 1; size < row.doc.size(); ++size) {
        const Outcome cut = ours_in_pieces_of(row.doc, size);
        // ASSERT stops at the first failing size, which the streamed size names.
        ASSERT_EQ(cut.ok, mine.ok) << size;
        ASSERT_EQ(cut.events, mine.events) << size;
        ASSERT_EQ(cut.message, mine.message) << size;
    }
}

// Test names come from row names, so each must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Rows, XmlEdge, ::testing::ValuesIn(edge_rows()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// ---- (c) damaged documents

TEST(XmlReader, DamagedDocumentsAreDecidedAsExpatDoes) {
    // The seeds mix a KeePass-like document with declaration, comment and doctype, one with
    // attributes, CDATA, processing instructions and multi-byte text, and one with references and
    // trailing space.
    const std::vector<std::string> seeds = {
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<!-- KeePass -->\n<!DOCTYPE KeePassFile>\n<KeePassFile><Meta><Generator>g</Generator>"
        "</Meta><Root><Group><Name>n &amp; m</Name><Entry><String><Key>Password</Key>"
        "<Value Protected=\"True\">QUJD</Value></String><Binary><Key>f</Key><Value Ref=\"0\"/>"
        "</Binary></Entry></Group></Root></KeePassFile>\n",
        "<a x='1' y=\"&lt;&#x41;\t\"><b>t\xC3\xA9xt\r\n\xE4\xB8\xAD</b><![CDATA[c]]>]"
        "<?p d?><c/></a>",
        "<?xml version='1.0'?><r><e a=\"v\">&#65;&#x10000;</e><!-- c - c --><e/>\r</r>  ",
    };
    // Fragments likely to break markup: delimiters, quotes, line ends, control bytes, well-formed
    // and malformed UTF-8, and openers of comments and CDATA.
    const std::vector<std::string> inserts = {"<",
                                              "&",
                                              "]]>",
                                              "\r",
                                              "\r\n",
                                              "\x01",
                                              "\x0B",
                                              "\x7F",
                                              "\xC3\xA9",
                                              "\xE4\xB8\xAD",
                                              "\xC0\xAF",
                                              "\xED\xA0\x80",
                                              "\xF4\x90\x80\x80",
                                              "\x80",
                                              "\xE4\xB8",
                                              "\xEF\xBF\xBE",
                                              "&#",
                                              ";",
                                              "\"",
                                              "'",
                                              "=",
                                              "/",
                                              ">",
                                              "--",
                                              "?>",
                                              "<!--",
                                              "<![CDATA[",
                                              "&amp;",
                                              " ",
                                              "]"};
    // A fixed seed makes a failing document reproducible.
    std::mt19937 rng(2026);
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int i = 0; i < 8000; ++i) {
        std::string doc = seeds[pick(seeds.size())];
        // One to three changes per document.
        const std::size_t changes = 1 + pick(3);
        for (std::size_t c = 0; c < changes && !doc.empty(); ++c) {
            const std::size_t at = pick(doc.size());
            switch (pick(5)) {
                // XOR with 1 to 255 always changes the byte.
                case 0: doc[at] = static_cast<char>(doc[at] ^ (1 + pick(255))); break;
                case 1:
                // Cases 1 and 2 both insert, so insertion is twice as likely as each other change.
                case 2: doc.insert(at, inserts[pick(inserts.size())]); break;
                // Erases one to four bytes; erase stops at the end of the string.
                case 3: doc.erase(at, 1 + pick(4)); break;
                // Truncates at `at`; an emptied document ends the loop of changes.
                case 4: doc.resize(at); break;
            }
        }
        SCOPED_TRACE(printable(doc));
        const Outcome theirs = expat(doc);
        const Outcome mine =
            ours(doc, [&] { return std::uniform_int_distribution<std::size_t>(1, 40)(rng); });
        expect_same(doc, mine, theirs);
        // Stops at the first failing document so one fault doesn't repeat across all 8000 cases.
        if (HasFailure()) return;
    }
}

// ---- bounds

struct MarkupRow {
    const char* name;
    std::string (*make)(std::size_t);  // a document whose one piece of markup has this length
    std::size_t before;                // bytes before that markup
};

// Fills between `before` and `after` so the result is exactly `length` bytes, e.g. padded("<!--",
// 10, "-->", 'c') is "<!--ccc-->". `length` must be at least both parts together, or the unsigned
// subtraction wraps.
std::string padded(std::string_view before, std::size_t length, std::string_view after, char fill) {
    return std::string(before) + std::string(length - before.size() - after.size(), fill) +
           std::string(after);
}

// `before` counts the bytes ahead of the measured markup: 3 for the "<a>" before an end tag or
// reference, 4 for the "<a/>" before the processing instruction.
const MarkupRow kMarkup[] = {
    {"start_tag", [](std::size_t n) { return padded("<a x=\"", n, "\">", 'v') + "</a>"; }, 0},
    {"end_tag", [](std::size_t n) { return "<a>" + padded("</a", n, ">", ' '); }, 3},
    {"comment", [](std::size_t n) { return padded("<!--", n, "-->", 'c') + "<a/>"; }, 0},
    {"pi", [](std::size_t n) { return "<a/>" + padded("<?p ", n, "?>", 'p'); }, 4},
    {"declaration",
     [](std::size_t n) { return padded("<?xml version=\"1.0\"", n, "?>", ' ') + "<a/>"; }, 0},
    {"doctype",
     [](std::size_t n) { return padded("<!DOCTYPE a SYSTEM \"", n, "\">", 's') + "<a/>"; }, 0},
    {"reference", [](std::size_t n) { return "<a>" + padded("&#", n, "65;", '0') + "</a>"; }, 3},
};

void PrintTo(const MarkupRow& row, std::ostream* os) { *os << row.name; }

class XmlMarkupBound : public ::testing::TestWithParam<MarkupRow> {};

TEST_P(XmlMarkupBound, AtTheBoundReadAboveItRefusedWhateverThePieces) {
    // The limit passed to the reader as its markup bound; its value appears in the expected
    // message.
    constexpr std::size_t kBound = 64;
    const std::string at_bound = GetParam().make(kBound), above = GetParam().make(kBound + 1);
    // Size 0 feeds the whole document at once; 1, 7 and 50 cut the markup at different points.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50}}) {
        SCOPED_TRACE(size);
        const auto in = [&](const std::string& doc) {
            return ours(
                doc, [size] { return size; }, kBound);
        };
        const Outcome fits = in(at_bound);
        EXPECT_TRUE(fits.ok) << fits.message;
        const Outcome refused = in(above);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.message.find("longer than the limit of 64 bytes"), std::string::npos)
            << refused.message;
        // Without its end: refused as soon as it outgrows the bound.
        const Outcome cut =
            in(GetParam().make(kBound + 10).substr(0, GetParam().before + kBound + 1));
        EXPECT_NE(cut.message.find("longer than the limit"), std::string::npos) << cut.message;
    }
    // Text has no bound.
    EXPECT_TRUE(ours(
                    "<a>" + std::string(1000, 't') + "</a>", [] { return 1; }, kBound)
                    .ok);
}

INSTANTIATE_TEST_SUITE_P(Kinds, XmlMarkupBound, ::testing::ValuesIn(kMarkup),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(XmlReader, ErrorsNameTheLineAndColumn) {
    const Outcome o = ours_in_pieces_of("<a>\n  <b>\n\t<c></b>", 3);
    EXPECT_EQ(o.message, "XML document: mismatched tag at line 3 column 4");
}

}  // namespace
}  // namespace tessarn::kdbx::format::test
