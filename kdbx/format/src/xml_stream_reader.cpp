// The streaming XML reader (see xml_stream_reader.h).
//
// Each piece is parsed in place; markup that a piece cuts off is copied into a carry-over block,
// which grows with the following pieces only until a cheap search finds where the markup can end
// (a '>' outside quotes, "--", "?>", the end of a reference), and is then parsed once. So every
// byte is scanned at most three times, whatever the pieces' sizes.
#include "xml_stream_reader.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tessarn::kdbx::format::detail {

namespace {

using uchar = unsigned char;

// Byte classes: the bytes that need no attention in each context, and the ASCII name bytes.
enum : std::uint8_t {
    // Each context bit marks the bytes that can be passed over without a closer look in that
    // context, so skip<Bit> stops exactly at the bytes a scanner must decide on. kName and
    // kNameStart cover only ASCII name bytes, and kSpace marks the four XML white-space bytes.
    kText = 1,
    kAttr = 2,
    kComment = 4,
    kPi = 8,
    kCdata = 16,
    kName = 32,
    kNameStart = 64,
    kSpace = 128,
};

// The table starts all zero, so control bytes and every byte at or above 0x80 carry no context
// bit. Every skip therefore stops at them, and the scanner either checks them as UTF-8, counts
// them as a line feed, or refuses them.
constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    const auto set = [&t](char c, int bits) {
        auto& v = t[static_cast<uchar>(c)];
        v = static_cast<std::uint8_t>(v | bits);
    };
    const auto clear = [&t](char c, int bits) {
        auto& v = t[static_cast<uchar>(c)];
        v = static_cast<std::uint8_t>(v & ~bits);
    };
    // 0x20 through 0x7F pass in every context to start with; the clears below then take out the
    // few bytes that end or change each context.
    for (std::size_t c = 0x20; c < 0x80; ++c) t[c] = kText | kAttr | kComment | kPi | kCdata;
    // Line feeds are counted everywhere; tab, LF and CR are normalised in attribute values and
    // CR in text.
    set('\t', kText | kComment | kPi | kCdata);
    set('\r', kComment | kPi);
    // '<' and '&' stop text and attribute values: both begin markup or a reference there.
    clear('<', kText | kAttr);
    clear('&', kText | kAttr);
    // ']' stops text and CDATA so that a "]]>" can be found. Quotes stop attribute values, '-'
    // stops comments (for "--") and '?' stops processing instructions (for "?>").
    clear(']', kText | kCdata);
    clear('"', kAttr);
    clear('\'', kAttr);
    clear('-', kComment);
    clear('?', kPi);
    // Letters, '_' and ':' may start a name. Digits, '.' and '-' may only follow.
    for (char c = 'a'; c <= 'z'; ++c) set(c, kName | kNameStart);
    for (char c = 'A'; c <= 'Z'; ++c) set(c, kName | kNameStart);
    for (char c = '0'; c <= '9'; ++c) set(c, kName);
    set('_', kName | kNameStart);
    set(':', kName | kNameStart);
    set('.', kName);
    set('-', kName);
    for (char c : {' ', '\t', '\n', '\r'}) set(c, kSpace);
    return t;
}
// Built once at compile time and shared by every reader.
constexpr std::array<std::uint8_t, 256> kClass = make_classes();

// Returns the first byte in [p, end) whose class lacks Bit, or end. The loop is unrolled by four,
// and the tail loop finishes the last 0 to 3 bytes. Example: skip<kText> over "ab<c" returns p +
// 2, the '<'.
template <std::uint8_t Bit>
inline const uchar* skip(const uchar* p, const uchar* end) {
    while (end - p >= 4) {
        if (!(kClass[p[0]] & Bit)) return p;
        if (!(kClass[p[1]] & Bit)) return p + 1;
        if (!(kClass[p[2]] & Bit)) return p + 2;
        if (!(kClass[p[3]] & Bit)) return p + 3;
        p += 4;
    }
    while (p < end && (kClass[*p] & Bit)) ++p;
    return p;
}

inline bool is_space(uchar c) { return kClass[c] & kSpace; }

// The length of the UTF-8 sequence at p when it is one XML character (2 to 4), 0 when it is not
// (overlong, surrogate, above U+10FFFF, U+FFFE, U+FFFF, stray byte), -1 when the bytes there are
// a valid beginning of one.
inline int utf8_char(const uchar* p, const uchar* end) {
    const unsigned c = p[0];
    const auto have = end - p;
    const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
    // Below 0xC2 are ASCII, stray continuation bytes and the overlong lead bytes C0 and C1.
    // Callers only come here for bytes of 0x80 and above.
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        if (have < 2) return -1;
        return cont(p[1]) ? 2 : 0;
    }
    if (c < 0xF0) {
        if (have < 2) return -1;
        // After E0 the second byte must be at least A0, which rules out overlong forms. After ED
        // it must be at most 9F, which keeps out the surrogates D800 to DFFF.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi) return 0;
        if (have < 3) return -1;
        if (!cont(p[2])) return 0;
        // EF BF BE and EF BF BF encode U+FFFE and U+FFFF, which are not XML characters.
        if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (have < 2) return -1;
        // After F0 the second byte must be at least 90 (no overlong forms), and after F4 at most
        // 8F, so nothing goes above U+10FFFF. Lead bytes F5 and up fall through to 0.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi) return 0;
        if (have < 3) return -1;
        if (!cont(p[2])) return 0;
        if (have < 4) return -1;
        return cont(p[3]) ? 4 : 0;
    }
    return 0;
}

// The XML 1.0 Char range. It decides whether a numeric character reference names an allowed
// character; for example, &#0; and &#xFFFE; are refused.
bool xml_char(std::uint32_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
           (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// v must be at most 0x10FFFF; reference() only passes values that xml_char accepted. Example: 0xE9
// gives C3 A9, two bytes.
std::size_t encode_utf8(std::uint32_t v, char* out) {
    if (v < 0x80) {
        out[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<char>(0xC0 | (v >> 6));
        out[1] = static_cast<char>(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (v >> 12));
        out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (v & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (v >> 18));
    out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (v & 0x3F));
    return 4;
}

// The characters XML allows in a public identifier literal. Tab is not among them, and any byte
// from 0x80 up is refused by the caller before it gets here.
bool pubid_char(uchar c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == ' ' || c == '\r' || c == '\n' || std::strchr("-'()+,./:=?;!*#@$_%", c) != nullptr;
}

std::string_view view(const uchar* from, const uchar* to) {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)};
}

// 1 when the bytes at p start with word, 0 when those there are a beginning of it, -1 otherwise.
int starts_with(const uchar* p, const uchar* end, std::string_view word) {
    const auto have = std::min<std::size_t>(static_cast<std::size_t>(end - p), word.size());
    if (std::memcmp(p, word.data(), have) != 0) return -1;
    return have == word.size() ? 1 : 0;
}

// A growing block for document bytes, wiped when it grows, shrinks or is freed.
class Block {
public:
    // Document bytes (names, attribute values, carried markup) pass through this block, so each
    // way its memory is released or moved first scrubs it.
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    // The whole capacity is scrubbed, not just the size, because truncate leaves old bytes past
    // the size.
    ~Block() {
        if (m_data) Botan::secure_scrub_memory(m_data, m_capacity);
        wiping_free(m_data);
    }
    const uchar* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // The early return for n == 0 keeps memcpy away from a null m_data on an unused block. Growth
    // happens only when the free room is too small.
    void append(const void* from, std::size_t n) {
        if (n == 0) return;
        if (m_capacity - m_size < n) grow(m_size + n);
        std::memcpy(m_data + m_size, from, n);
        m_size += n;
    }
    void push(uchar c) { append(&c, 1); }
    // Drops what follows the first n bytes (they are overwritten when the block is used again).
    void truncate(std::size_t n) { m_size = n; }
    // Scrubs the bytes in use and keeps the memory for reuse.
    void clear() {
        Botan::secure_scrub_memory(m_data, m_size);
        m_size = 0;
    }
    // Keeps the last size - n bytes, moved to the front, and scrubs the n bytes at the tail that
    // are no longer in use. n must not exceed the size.
    void erase_front(std::size_t n) {
        std::memmove(m_data, m_data + n, m_size - n);
        Botan::secure_scrub_memory(m_data + m_size - n, n);
        m_size -= n;
    }

private:
    // The capacity at least doubles, with a floor of 64 bytes, so repeated appends cost linear
    // time. Example: capacity 64 with 60 used, appending 10 needs 70, and the block grows to
    // max(70, 128, 64) = 128. The old block is scrubbed over its whole capacity before it is
    // freed.
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max({needed, 2 * m_capacity, std::size_t{64}});
        auto* block = static_cast<uchar*>(wiping_malloc(capacity));
        if (!block) throw std::bad_alloc();
        if (m_size > 0) std::memcpy(block, m_data, m_size);
        if (m_data) Botan::secure_scrub_memory(m_data, m_capacity);
        wiping_free(m_data);
        m_data = block;
        m_capacity = capacity;
    }
    uchar* m_data = nullptr;
    std::size_t m_size = 0, m_capacity = 0;
};

// Why a document is refused (the texts are expat's, which read these documents before).
constexpr const char* kInvalid = "not well-formed (invalid token)";
// Each text becomes part of the FormatError message built in guarded, followed by the line and
// column of the byte it names.
constexpr const char* kUnclosed = "unclosed token";
constexpr const char* kPartialChar = "partial character";
constexpr const char* kNoElement = "no element found";
constexpr const char* kMismatch = "mismatched tag";
constexpr const char* kDuplicate = "duplicate attribute";
constexpr const char* kJunk = "junk after document element";
constexpr const char* kUndefinedEntity = "undefined entity";
constexpr const char* kBadCharRef = "reference to invalid character number";
constexpr const char* kMisplacedDecl = "XML or text declaration not at start of entity";
constexpr const char* kBadDecl = "XML declaration not well-formed";
constexpr const char* kSyntax = "syntax error";
constexpr const char* kPubid = "illegal character(s) in public id";
constexpr const char* kUnclosedCdata = "unclosed CDATA section";

// A refusal: the message and the offending byte, which lies in the bytes being parsed. A null at
// means the end of all bytes fed so far, and guarded then reports the offset fed.
struct Failure {
    const char* what;
    const uchar* at;
};
// These exceptions unwind out of any scanner depth to guarded. Each one becomes its own
// FormatError there, and a Stopped one also results when the handler returns false.
struct TooLong {};
struct InternalSubset {};
struct Stopped {};

}  // namespace

struct XmlReader::Impl {
    // Start lasts until anything other than a byte order mark, so an XML declaration is accepted
    // only there. Prolog is before the root element, Content is inside it, Cdata is inside a CDATA
    // section, and Epilog is after the root element has closed.
    enum class Where : std::uint8_t { Start, Prolog, Content, Cdata, Epilog };
    // What the carried bytes begin: Short is anything decided by a few more bytes.
    enum class Kind : std::uint8_t { Short, Tag, Comment, Pi, Doctype, Ref };

    XmlHandler& handler;
    const std::size_t max_markup;
    // Counters for the caller: pieces fed, and bytes scanned, including the repeated scans of
    // carried bytes.
    XmlScanWork work;
    // Once set, guarded, feed and finish return this error on every later call without parsing.
    std::optional<FormatError> error;
    Where where = Where::Start;
    bool seen_doctype = false;
    bool report = false;  // the open element's text goes to the handler
    bool final = false;   // no more bytes come

    // Positions for messages: lines are counted by line feeds, columns in bytes from 0.
    std::uint64_t fed = 0;
    // line_start is the document offset of the byte after the last line feed. A column is the
    // offset minus line_start, so the first byte of a line is column 0.
    std::uint64_t line = 1, line_start = 0;
    const uchar* base = nullptr;  // the bytes being parsed, which begin at offset base_at
    // base and base_at let offset_of turn any pointer into the bytes being parsed, whether the
    // caller's piece or the carry block, into a document offset.
    std::uint64_t base_at = 0;

    // Open elements: their names back to back, and per element where its name begins, shifted
    // left by one, with its parent's text flag in the low bit.
    Block names;
    // Example: the root "a" opens with report false and pushes (0 << 1) | 0. A child "bc" then
    // pushes (1 << 1) | report, and names holds "abc". The end tag of the child compares against
    // names from offset 1 and truncates back to 1.
    std::vector<std::uint64_t> open;

    // The values point into the bytes being parsed or into scratch, and both of these are reused
    // by later tags. They are rebuilt for each start tag.
    std::vector<XmlAttribute> attributes;
    // Offsets are kept instead of views while a tag is read, because appending to scratch can move
    // its memory. The views are made only once the whole tag has been read.
    std::vector<std::pair<std::size_t, std::size_t>> decoded;  // range in scratch, or npos
    Block scratch;                                             // attribute values rewritten

    // The unfinished markup at the end of a piece, with carry_at as the document offset of its
    // first byte. kind says which end the search in later pieces looks for, and stall_what is the
    // message if the document ends there.
    Block carry;
    std::uint64_t carry_at = 0;
    Kind kind = Kind::Short;
    const char* stall_what = kUnclosed;
    std::size_t find_pos = 0;  // carried bytes the end search has seen
    uchar quote = 0;           // the search is inside a quoted value
    std::uint8_t marks = 0;    // '-' or '?' just seen by the search

    // The document's encoding, from its XML declaration: UTF-8 (also without a declaration or
    // label), or ISO-8859-1 and US-ASCII, read as they say as expat and libxml2 do. Until the
    // declaration has arrived its bytes wait in `head`.
    enum class Encoding : std::uint8_t { Undecided, Utf8, Ascii, Latin1 };
    // Undecided until decide_encoding has seen enough of the first bytes. Every piece until then
    // is appended to head.
    Encoding encoding = Encoding::Undecided;
    Block head;
    Block transcoded;  // a piece of an ISO-8859-1 document in UTF-8

    // The reservations cover common tag and nesting sizes. Larger ones still work and simply grow
    // the vectors.
    Impl(XmlHandler& h, std::size_t max) : handler(h), max_markup(max) {
        attributes.reserve(8);
        decoded.reserve(8);
        open.reserve(64);
    }

    // Only meaningful for pointers into the bytes that base currently points at.
    std::uint64_t offset_of(const uchar* p) const {
        return base_at + static_cast<std::uint64_t>(p - base);
    }
    // after is one past the line feed, so a column counts from the byte that follows it.
    void newline(const uchar* after) {
        ++line;
        line_start = offset_of(after);
    }
    [[noreturn]] static void refuse(const char* what, const uchar* at) { throw Failure{what, at}; }
    // Records which end to look for and what to say if the input ends, then returns p unchanged.
    // run takes an unchanged position as "unfinished".
    const uchar* stall(const uchar* p, Kind k, const char* what = kUnclosed) {
        kind = k;
        stall_what = what;
        return p;
    }
    // Called once an item is complete, so the limit applies to its whole length, including any
    // bytes taken from the carry.
    void check_length(const uchar* from, const uchar* to) const {
        if (static_cast<std::size_t>(to - from) > max_markup) throw TooLong{};
    }
    // Text is passed on only when the handler asked for the open element's text. A false answer
    // from the handler ends parsing through Stopped.
    void emit(const uchar* from, const uchar* to) {
        if (to > from && report && !handler.characters(view(from, to))) throw Stopped{};
    }

    // ---- scanning one item; each returns where it ends, or p (after stall()) when unfinished

    const uchar* run(const uchar* p, const uchar* end) {
        while (p < end) {
            // A scanner can count line feeds inside an item it then gives up on. The saved values
            // are restored so that, when the item is scanned again from p, each line feed is
            // counted once.
            const auto saved_line = line, saved_start = line_start;
            const uchar* next;
            switch (where) {
                case Where::Content: next = content(p, end); break;
                case Where::Cdata: next = characters<true>(p, end); break;
                default: next = misc(p, end); break;
            }
            if (next == p) {
                line = saved_line;
                line_start = saved_start;
                // When no more bytes will come, an unfinished item is an error, with the message
                // that stall() chose.
                if (final) refuse(stall_what, p);
                return p;
            }
            p = next;
        }
        return p;
    }

    const uchar* spaces(const uchar* p, const uchar* end) {
        for (; p < end && is_space(*p); ++p)
            if (*p == '\n') newline(p + 1);
        return p;
    }

    // The end of the name at p, or nullptr when the bytes end first.
    const uchar* name(const uchar* p, const uchar* end) {
        if (p == end) return nullptr;
        if (!(kClass[*p] & kNameStart) && *p < 0x80) refuse(kInvalid, p);
        for (;;) {
            p = skip<kName>(p, end);
            if (p == end) return nullptr;
            if (*p < 0x80) return p;
            const int n = utf8_char(p, end);
            if (n < 0) return nullptr;
            if (n == 0) refuse(kInvalid, p);
            p += n;
        }
    }

    // Before and after the root element: white space, comments, processing instructions, the
    // XML declaration at the very start, a document type declaration before the root.
    const uchar* misc(const uchar* p, const uchar* end) {
        // A byte order mark is recognised only at document offset 0. Fewer than three matching
        // bytes wait for more.
        if (where == Where::Start && offset_of(p) == 0) {
            const int bom = starts_with(p, end, "\xEF\xBB\xBF");
            if (bom > 0) return p + 3;
            if (bom == 0) return stall(p, Kind::Short);
        }
        if (is_space(*p)) {
            // Once white space has been seen, a later "<?xml" is no longer at the start and is
            // refused as misplaced.
            if (where == Where::Start) where = Where::Prolog;
            return spaces(p, end);
        }
        // After the root element, any stray byte is reported as junk. Before it, the report is an
        // invalid token.
        const char* junk = where == Where::Epilog ? kJunk : kInvalid;
        if (*p != '<') refuse(junk, p);
        // Two bytes are needed to tell a processing instruction, a "<!" construct or a start tag
        // apart.
        if (end - p < 2) return stall(p, Kind::Short);
        if (p[1] == '?') return pi(p, end);
        if (p[1] == '!') {
            int m = starts_with(p, end, "<!--");
            if (m > 0) return comment(p, end);
            if (m == 0) return stall(p, Kind::Short);
            // A document type declaration is allowed only before the root element and only once.
            // Any other "<!" construct outside the root element is refused.
            if (where != Where::Epilog && !seen_doctype) {
                m = starts_with(p, end, "<!DOCTYPE");
                if (m > 0) return doctype(p, end);
                if (m == 0) return stall(p, Kind::Short);
            }
            refuse(where == Where::Epilog ? kJunk : kSyntax, p);
        }
        // A second top-level element after the root element has closed is junk.
        if (where == Where::Epilog) refuse(kJunk, p);
        return start_tag(p, end);
    }

    const uchar* content(const uchar* p, const uchar* end) {
        if (*p == '<') {
            // Inside the root element, '<' starts an end tag, a processing instruction, a comment,
            // a CDATA section or a child element. The second byte decides which.
            if (end - p < 2) return stall(p, Kind::Short);
            switch (p[1]) {
                case '/': return end_tag(p, end);
                case '?': return pi(p, end);
                case '!': {
                    int m = starts_with(p, end, "<!--");
                    if (m > 0) return comment(p, end);
                    if (m == 0) return stall(p, Kind::Short);
                    // The only other "<!" allowed in content is a CDATA opener. Its 9 bytes are
                    // skipped and the section's text is read by characters<true>.
                    m = starts_with(p, end, "<![CDATA[");
                    if (m == 0) return stall(p, Kind::Short);
                    if (m < 0) refuse(kInvalid, p + 2);
                    where = Where::Cdata;
                    return p + 9;
                }
                default: return start_tag(p, end);
            }
        }
        // A reference is decoded even when text is not reported, so a bad one is refused all the
        // same. out holds up to 4 UTF-8 bytes and is scrubbed because it holds document text.
        if (*p == '&') {
            char out[4];
            std::size_t n = 0;
            const uchar* q = reference(p, end, out, n);
            // Kind::Ref makes the carry search wait for the first byte that cannot be part of a
            // reference, such as ';'.
            if (!q) return stall(p, Kind::Ref);
            const bool ok = !report || handler.characters({out, n});
            Botan::secure_scrub_memory(out, sizeof out);
            if (!ok) throw Stopped{};
            return q;
        }
        return characters<false>(p, end);
    }

    // Character data up to the next markup, or the content of a CDATA section up to its "]]>";
    // CR LF and lone CR become LF.
    template <bool Cdata>
    const uchar* characters(const uchar* p, const uchar* end) {
        // from marks the start of the bytes not yet passed to the handler. Text that crosses a
        // piece boundary is passed on in several calls.
        const uchar* from = p;
        for (;;) {
            p = skip < Cdata ? kCdata : kText > (p, end);
            if (p == end) break;
            const uchar c = *p;
            // Line feeds stop the skip only to be counted; they stay part of the text.
            if (c == '\n') {
                ++p;
                newline(p);
                continue;
            }
            // In text, markup and references end the run; content() handles them on the next turn
            // of run.
            if (!Cdata && (c == '<' || c == '&')) break;
            // The second byte after ']' decides: anything but ']' makes it an ordinary byte.
            if (c == ']') {
                // "]]>" ends a CDATA section and may not appear in text; what follows a ']' at
                // the end is not known yet.
                if (end - p >= 2 && p[1] != ']') {
                    ++p;
                    continue;
                }
                // "]]>" closes a CDATA section, and in text it is refused. "]]" followed by
                // another byte passes only the first ']', so the second is looked at again with
                // what follows it.
                if (end - p >= 3) {
                    if (p[2] == '>') {
                        if (!Cdata) refuse(kInvalid, p);
                        emit(from, p);
                        where = Where::Content;
                        return p + 3;
                    }
                    ++p;
                    continue;
                }
                // With no more input, a trailing ']' or "]]" is plain text. The still-open section
                // or element is then reported by finish.
                if (final) {
                    ++p;
                    continue;
                }
                // The text before the ']' goes out now. The ']' waits and is decided by a few more
                // bytes, which resume supplies for Kind::Short.
                emit(from, p);
                return stall(p, Kind::Short);
            }
            if (c == '\r') {
                // A CR that ends the piece waits, because a following LF would make the pair a
                // single line break.
                if (p + 1 == end && !final) {
                    emit(from, p);
                    return stall(p, Kind::Short);
                }
                // The CR itself is replaced by a single "\n". With CR LF both bytes are consumed
                // and the line is counted once, so "a\r\nb" reports "a", "\n" and "b".
                emit(from, p);
                if (report && !handler.characters("\n")) throw Stopped{};
                if (p + 1 < end && p[1] == '\n') {
                    p += 2;
                    newline(p);
                } else {
                    ++p;
                }
                from = p;
                continue;
            }
            // A complete multi-byte character is passed. A cut-off one waits for more bytes, or is
            // refused when none will come. An invalid sequence falls through to the refusal below.
            if (c >= 0x80) {
                const int n = utf8_char(p, end);
                if (n > 0) {
                    p += n;
                    continue;
                }
                if (n < 0) {
                    if (final) refuse(kPartialChar, p);
                    emit(from, p);
                    return stall(p, Kind::Short, kPartialChar);
                }
            }
            // What reaches here is a control byte other than tab, LF and CR, or an invalid UTF-8
            // sequence.
            refuse(kInvalid, p);
        }
        // The piece ended inside the text. What was read so far goes out, and the returned end
        // counts as progress.
        emit(from, p);
        return p;
    }

    // A character or predefined entity reference at p ('&'), as UTF-8 in out; nullptr when the
    // bytes end first.
    const uchar* reference(const uchar* p, const uchar* end, char* out, std::size_t& n) {
        // Any null return means the reference may continue in the next piece; resume then parses
        // it again from the '&'.
        const uchar* q = p + 1;
        if (q == end) return nullptr;
        if (*q == '#') {
            if (++q == end) return nullptr;
            // Only a lowercase 'x' marks a hexadecimal reference.
            const bool hex = *q == 'x';
            if (hex && ++q == end) return nullptr;
            const uchar* digits = q;
            std::uint32_t v = 0;
            for (;; ++q) {
                if (q == end) return nullptr;
                unsigned d;
                if (*q >= '0' && *q <= '9')
                    d = *q - '0';
                else if (hex && (*q | 0x20) >= 'a' && (*q | 0x20) <= 'f')
                    d = (*q | 0x20) - 'a' + 10;
                else
                    break;
                // The clamp keeps v from overflowing on long digit runs, and any value this large
                // fails xml_char. Example: "&#x41;" gives v = 0x41, and out holds "A".
                v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
            }
            // "&#;", "&#x;" and a missing ';' are refused at the byte where the digits end.
            if (q == digits || *q != ';') refuse(kInvalid, q);
            if (!xml_char(v)) refuse(kBadCharRef, p);
            n = encode_utf8(v, out);
            ++q;
        } else {
            const uchar* e = name(q, end);
            if (!e) return nullptr;
            if (*e != ';') refuse(kInvalid, e);
            const std::string_view entity = view(q, e);
            char c;
            // Only the five predefined entities are known: a document type declaration with its
            // own entities is never read.
            if (entity == "lt")
                c = '<';
            else if (entity == "gt")
                c = '>';
            else if (entity == "amp")
                c = '&';
            else if (entity == "quot")
                c = '"';
            else if (entity == "apos")
                c = '\'';
            else
                refuse(kUndefinedEntity, p);
            out[0] = c;
            n = 1;
            q = e + 1;
        }
        // The whole reference counts toward the markup limit, so a reference with a very long run
        // of digits is refused.
        check_length(p, q);
        return q;
    }

    // Returns p whenever the tag is cut off, so the whole tag is read again from '<' once the
    // carry search has found a '>' for it.
    const uchar* start_tag(const uchar* p, const uchar* end) {
        const uchar* q = p + 1;
        const uchar* name_end = name(q, end);
        if (!name_end) return stall(p, Kind::Tag);
        const std::string_view element = view(q, name_end);
        // These vectors and scratch hold only the current tag's attributes. scratch is cleared,
        // with scrubbing, only if the last tag used it.
        attributes.clear();
        decoded.clear();
        if (scratch.size() > 0) scratch.clear();
        q = name_end;
        bool empty = false;
        for (;;) {
            if (q == end) return stall(p, Kind::Tag);
            uchar c = *q;
            if (c == '>') {
                ++q;
                break;
            }
            if (c == '/') {
                if (q + 1 == end) return stall(p, Kind::Tag);
                if (q[1] != '>') refuse(kInvalid, q + 1);
                q += 2;
                empty = true;
                break;
            }
            // After the element name or a value, only '>', "/>" or white space may follow, so two
            // attributes must be separated by white space.
            if (!is_space(c)) refuse(kInvalid, q);
            q = spaces(q, end);
            if (q == end) return stall(p, Kind::Tag);
            c = *q;
            // White space may come before '>' or "/>", and the loop then ends on its next turn.
            if (c == '>' || c == '/') continue;
            const uchar* attr_end = name(q, end);
            if (!attr_end) return stall(p, Kind::Tag);
            const std::string_view attr = view(q, attr_end);
            q = spaces(attr_end, end);
            if (q == end) return stall(p, Kind::Tag);
            if (*q != '=') refuse(kInvalid, q);
            q = spaces(q + 1, end);
            if (q == end) return stall(p, Kind::Tag);
            if (*q != '"' && *q != '\'') refuse(kInvalid, q);
            q = value(q, end, attr);
            if (!q) return stall(p, Kind::Tag);
        }
        // The limit is checked once the whole tag is known, and before any handler call.
        check_length(p, q);
        // scratch no longer grows, so views into it can be made now.
        for (std::size_t i = 0; i < attributes.size(); ++i)
            if (decoded[i].first != std::string_view::npos)
                attributes[i].value =
                    view(scratch.data() + decoded[i].first, scratch.data() + decoded[i].second);
        // A tag with one attribute cannot repeat one. The error points at the tag's '<'.
        if (attributes.size() > 1) check_duplicates(p);
        start_element(element, empty);
        return q;
    }

    // The quoted value at q; nullptr when the bytes end first.
    const uchar* value(const uchar* q, const uchar* end, std::string_view attr) {
        // Only the opening quote character ends the value; the other quote is ordinary.
        const uchar quote_char = *q++;
        const uchar* from = q;
        std::size_t at = std::string_view::npos;  // where the rewritten value begins in scratch
        // Copies the raw bytes from from up to to into scratch and records where this value begins
        // there. A value that never needs rewriting stays a view into the document bytes.
        const auto rewrite = [&](const uchar* to) {
            if (at == std::string_view::npos) at = scratch.size();
            scratch.append(from, static_cast<std::size_t>(to - from));
        };
        for (;;) {
            q = skip<kAttr>(q, end);
            if (q == end) return nullptr;
            const uchar c = *q;
            if (c == quote_char) break;
            switch (c) {
                case '"':
                case '\'': ++q; continue;
                // A raw '<' is never allowed in an attribute value. refuse does not return, so
                // nothing falls through to the next case.
                case '<': refuse(kInvalid, q);
                // The decoded character replaces the reference in the rewritten value. Example:
                // a="x&amp;y" becomes "x&y" in scratch.
                case '&': {
                    char out[4];
                    std::size_t n = 0;
                    const uchar* r = reference(q, end, out, n);
                    if (!r) return nullptr;
                    rewrite(q);
                    scratch.append(out, n);
                    Botan::secure_scrub_memory(out, sizeof out);
                    q = from = r;
                    continue;
                }
                // Attribute-value normalisation: each tab and each line feed becomes one space.
                case '\n':
                case '\t':
                    rewrite(q);
                    scratch.push(' ');
                    if (c == '\n') newline(q + 1);
                    q = from = q + 1;
                    continue;
                // CR waits for the next byte so that CR LF becomes a single space, like a lone CR.
                // Example: "a\r\nb" becomes "a b".
                case '\r':
                    if (q + 1 == end) return nullptr;
                    rewrite(q);
                    scratch.push(' ');
                    if (q[1] == '\n') {
                        q += 2;
                        newline(q);
                    } else {
                        ++q;
                    }
                    from = q;
                    continue;
                default: break;
            }
            if (c >= 0x80) {
                const int n = utf8_char(q, end);
                if (n < 0) return nullptr;
                if (n > 0) {
                    q += n;
                    continue;
                }
            }
            refuse(kInvalid, q);
        }
        // at is still npos only if nothing was rewritten, so the value is the raw bytes between
        // the quotes.
        if (at == std::string_view::npos) {
            attributes.push_back({attr, view(from, q)});
            decoded.emplace_back(std::string_view::npos, 0);
        } else {
            rewrite(q);
            attributes.push_back({attr, {}});
            decoded.emplace_back(at, scratch.size());
        }
        return q + 1;
    }

    // Up to 16 names are compared pair by pair. Beyond that, a sorted copy is checked for equal
    // neighbours, which keeps many attributes from costing quadratic time.
    void check_duplicates(const uchar* p) {
        const std::size_t n = attributes.size();
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (attributes[i].name == attributes[j].name) refuse(kDuplicate, p);
            return;
        }
        std::vector<std::string_view> sorted;
        sorted.reserve(n);
        for (const auto& a : attributes) sorted.push_back(a.name);
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) refuse(kDuplicate, p);
    }

    void start_element(std::string_view element, bool empty) {
        // The handler's answer for this element decides whether its text is reported. Stop ends
        // parsing.
        const XmlNext next = handler.start_element(element, attributes);
        if (next == XmlNext::Stop) throw Stopped{};
        // An empty-element tag is reported as a start and an end at once and is never pushed. An
        // empty root element moves straight to Epilog.
        if (empty) {
            if (!handler.end_element(element)) throw Stopped{};
            where = open.empty() ? Where::Epilog : Where::Content;
            return;
        }
        // The parent's text flag is saved with the name offset, so the end tag can give it back.
        open.push_back((std::uint64_t{names.size()} << 1) | (report ? 1 : 0));
        names.append(element.data(), element.size());
        report = next == XmlNext::ReportText;
        where = Where::Content;
    }

    const uchar* end_tag(const uchar* p, const uchar* end) {
        const uchar* q = p + 2;
        // End tags are only read in Content, which is entered only after an element has been
        // pushed, so open is never empty here.
        const std::uint64_t top = open.back();
        const auto at = static_cast<std::size_t>(top >> 1);
        const std::size_t length = names.size() - at;
        // Nearly always the open element's name follows, whole: compared instead of scanned (the
        // name was checked when the element began). Anything else takes the scan.
        const bool expected = static_cast<std::size_t>(end - q) > length &&
                              std::memcmp(q, names.data() + at, length) == 0 && q[length] < 0x80 &&
                              !(kClass[q[length]] & kName);
        // The fast path needs a byte after the name inside these bytes, and that byte must not be
        // an ASCII name byte. A name that continues, or a non-ASCII byte, goes through the full
        // scan.
        const uchar* name_end = expected ? q + length : name(q, end);
        if (!name_end) return stall(p, Kind::Tag);
        const std::string_view element = view(q, name_end);
        q = spaces(name_end, end);
        if (q == end) return stall(p, Kind::Tag);
        if (*q != '>') refuse(kInvalid, q);
        ++q;
        check_length(p, q);
        // Only the scanned path can differ from the open name; the fast path matched it already.
        if (!expected && (element.size() != length ||
                          std::memcmp(element.data(), names.data() + at, element.size()) != 0))
            refuse(kMismatch, p);
        if (!handler.end_element(element)) throw Stopped{};
        // The parent's own flag comes back, so text after a child's end tag goes to the handler
        // only if the parent asked for it.
        report = (top & 1) != 0;
        open.pop_back();
        names.truncate(at);
        if (open.empty()) where = Where::Epilog;
        return q;
    }

    // Past the line feed or the non-ASCII character at q in a comment or processing
    // instruction; nullptr when the character is not complete yet. Anything else is refused.
    const uchar* other_char(const uchar* q, const uchar* end) {
        // Line feeds and valid non-ASCII characters are allowed in comments and processing
        // instructions. refuse does not return, so there is no path past the end.
        if (*q == '\n') {
            newline(q + 1);
            return q + 1;
        }
        if (*q >= 0x80) {
            const int n = utf8_char(q, end);
            if (n < 0) return nullptr;
            if (n > 0) return q + n;
        }
        refuse(kInvalid, q);
    }

    const uchar* comment(const uchar* p, const uchar* end) {
        // The search starts after "<!--", so the opener's dashes are never taken for the closing
        // "--".
        const uchar* q = p + 4;
        for (;;) {
            q = skip<kComment>(q, end);
            if (q == end) return stall(p, Kind::Comment);
            const uchar c = *q;
            // A single '-' is allowed, but "--" must be followed by '>'. Example: "<!-- a-b -->"
            // is accepted, while "<!-- a--b -->" is refused at 'b'.
            if (c == '-') {
                if (end - q < 2) return stall(p, Kind::Comment);
                if (q[1] != '-') {
                    ++q;
                    continue;
                }
                if (end - q < 3) return stall(p, Kind::Comment);
                if (q[2] != '>') refuse(kInvalid, q + 2);
                q += 3;
                break;
            }
            q = other_char(q, end);
            if (!q) return stall(p, Kind::Comment);
        }
        check_length(p, q);
        // A comment before anything else also ends Start, so a declaration after it is misplaced.
        if (where == Where::Start) where = Where::Prolog;
        return q;
    }

    // A processing instruction, or the XML declaration (target "xml").
    const uchar* pi(const uchar* p, const uchar* end) {
        const uchar* q = p + 2;
        const uchar* target_end = name(q, end);
        if (!target_end) return stall(p, Kind::Pi);
        // The target is compared without regard to case: "XML" and "Xml" are refused, and only
        // "xml" is the declaration.
        const bool xml = target_end - q == 3 && (q[0] | 0x20) == 'x' && (q[1] | 0x20) == 'm' &&
                         (q[2] | 0x20) == 'l';
        if (xml && !(q[0] == 'x' && q[1] == 'm' && q[2] == 'l')) refuse(kInvalid, q);
        q = target_end;
        if (q == end) return stall(p, Kind::Pi);
        // A target directly followed by "?>" is an instruction with no data.
        if (*q == '?') {
            if (q + 1 == end) return stall(p, Kind::Pi);
            if (q[1] != '>') refuse(kInvalid, q + 1);
            q += 2;
        } else {
            // The target must be separated from the data by white space. After that, any '?' that
            // is not followed by '>' is data.
            if (!is_space(*q)) refuse(kInvalid, q);
            for (;;) {
                q = skip<kPi>(q, end);
                if (q == end) return stall(p, Kind::Pi);
                const uchar c = *q;
                if (c == '?') {
                    if (q + 1 == end) return stall(p, Kind::Pi);
                    if (q[1] == '>') {
                        q += 2;
                        break;
                    }
                    ++q;
                    continue;
                }
                q = other_char(q, end);
                if (!q) return stall(p, Kind::Pi);
            }
        }
        check_length(p, q);
        // Only an instruction that began at Start, with nothing before it but a byte order mark,
        // is a declaration. declaration() gets the bytes between "<?xml" and "?>".
        if (xml) {
            if (where != Where::Start) refuse(kMisplacedDecl, p);
            declaration(p + 5, q - 2);
        }
        if (where == Where::Start) where = Where::Prolog;
        return q;
    }

    // One pseudo-attribute of the XML declaration; false when only white space is left.
    static bool pseudo(const uchar*& q, const uchar* e, std::string_view& key,
                       std::string_view& value) {
        // Each pseudo-attribute must be preceded by white space, which comes from the space after
        // "<?xml" or after the previous quoted value.
        if (q == e) return false;
        if (!is_space(*q)) refuse(kBadDecl, q);
        while (q < e && is_space(*q)) ++q;
        if (q == e) return false;
        const uchar* k = q;
        while (q < e && *q != '=' && !is_space(*q)) {
            if (*q >= 0x80) refuse(kBadDecl, q);
            ++q;
        }
        const uchar* k_end = q;
        while (q < e && is_space(*q)) ++q;
        if (q == e || *q != '=' || k_end == k) refuse(kBadDecl, q);
        ++q;
        while (q < e && is_space(*q)) ++q;
        if (q == e || (*q != '"' && *q != '\'')) refuse(kBadDecl, q);
        const uchar open_quote = *q++;
        const uchar* v = q;
        for (;; ++q) {
            if (q == e) refuse(kBadDecl, q);
            if (*q == open_quote) break;
            const uchar c = *q;
            // Values are limited to name bytes other than ':'. That covers version numbers,
            // encoding labels and yes or no, such as "1.0" or "UTF-8".
            if (!(kClass[c] & kName) || c == ':') refuse(kBadDecl, q);
        }
        key = view(k, k_end);
        value = view(v, q);
        ++q;
        return true;
    }

    // version, then optionally encoding (ignored: the document is UTF-8) and standalone.
    static void declaration(const uchar* q, const uchar* e) {
        std::string_view key, value;
        // version must come first. encoding and standalone may follow, in that order.
        if (!pseudo(q, e, key, value) || key != "version") refuse(kBadDecl, q);
        if (!pseudo(q, e, key, value)) return;
        if (key == "encoding") {
            // An encoding label must begin with a letter. What it names has already been acted on
            // by decide_encoding.
            const char first = value.empty() ? '\0' : static_cast<char>(value[0] | 0x20);
            if (first < 'a' || first > 'z') refuse(kBadDecl, q);
            if (!pseudo(q, e, key, value)) return;
        }
        // Anything after version and encoding must be standalone with the value yes or no, and
        // nothing may follow it but white space.
        if (key != "standalone" || (value != "yes" && value != "no")) refuse(kBadDecl, q);
        while (q < e && is_space(*q)) ++q;
        if (q != e) refuse(kBadDecl, q);
    }

    // <!DOCTYPE name [SYSTEM "id" | PUBLIC "id" "id"] >: read and left alone. An internal subset
    // is refused: entities would allow expansion bombs, and attribute defaults would change
    // values (Protected="True" on every Value).
    const uchar* doctype(const uchar* p, const uchar* end) {
        // 9 is the length of "<!DOCTYPE", which must be followed by white space and the root name.
        const uchar* q = p + 9;
        if (q == end) return stall(p, Kind::Doctype);
        if (!is_space(*q)) refuse(kInvalid, q);
        q = spaces(q, end);
        const uchar* name_end = name(q, end);
        if (!name_end) return stall(p, Kind::Doctype);
        q = name_end;
        // AfterName expects '>', '[' or a keyword; System and Public expect a literal; PublicId
        // expects the system literal that must follow a public one; SystemId expects '>' or '['.
        enum { AfterName, System, Public, PublicId, SystemId } state = AfterName;
        for (;;) {
            const uchar* s = q;
            q = spaces(q, end);
            if (q == end) return stall(p, Kind::Doctype);
            const bool spaced = q != s;
            const uchar c = *q;
            // '[' ends the parse through InternalSubset in either state. A keyword is allowed only
            // after the name, and only after white space.
            if (state == AfterName || state == SystemId) {
                if (c == '>') break;
                if (c == '[') throw InternalSubset{};
                if (state == SystemId || !spaced) refuse(kSyntax, q);
                const uchar* k_end = name(q, end);
                if (!k_end) return stall(p, Kind::Doctype);
                const std::string_view keyword = view(q, k_end);
                if (keyword == "SYSTEM")
                    state = System;
                else if (keyword == "PUBLIC")
                    state = Public;
                else
                    refuse(kSyntax, q);
                q = k_end;
                continue;
            }
            // Every literal must be preceded by white space.
            if (!spaced) refuse(kInvalid, q);
            if (c != '"' && c != '\'') refuse(kSyntax, q);
            const uchar* l_end = literal(q, end, state == Public);
            if (!l_end) return stall(p, Kind::Doctype);
            q = l_end;
            if (q == end) return stall(p, Kind::Doctype);
            if (!is_space(*q) && *q != '>' && *q != '[') refuse(kInvalid, q);
            // After a public identifier the system identifier is required, so white space must
            // follow.
            if (state == Public && !is_space(*q)) refuse(kSyntax, q);
            // Example: "<!DOCTYPE r PUBLIC 'p' 's'>" moves AfterName, Public, PublicId, SystemId
            // and then ends at '>'.
            state = state == Public ? PublicId : SystemId;
        }
        ++q;
        check_length(p, q);
        seen_doctype = true;
        where = Where::Prolog;
        return q;
    }

    // Reads a quoted literal up to the matching quote, checking each character. Public identifiers
    // allow only the pubid character set.
    const uchar* literal(const uchar* q, const uchar* end, bool public_id) {
        const uchar quote_char = *q++;
        for (;;) {
            if (q == end) return nullptr;
            const uchar c = *q;
            if (c == quote_char) return q + 1;
            if (c >= 0x80) {
                const int n = utf8_char(q, end);
                if (n < 0) return nullptr;
                if (n == 0) refuse(kInvalid, q);
                if (public_id) refuse(kPubid, q);
                q += n;
                continue;
            }
            // Control bytes other than tab, LF and CR are refused. Line feeds are counted after
            // the byte is passed.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') refuse(kInvalid, q);
            if (public_id && !pubid_char(c)) refuse(kPubid, q);
            ++q;
            if (c == '\n') newline(q);
        }
    }

    // ---- pieces and the carry-over

    // Where the carried markup can end: one past the byte that decides it, or nullptr.
    const uchar* find_end(const uchar* q, const uchar* e) {
        switch (kind) {
            case Kind::Tag:
            case Kind::Doctype:
                // Quoted values are skipped with memchr so a '>' inside them does not count. A '<'
                // outside quotes also ends the search, because the parse will then refuse it. For
                // a doctype, '[' is returned so the parse can report the internal subset.
                while (q < e) {
                    if (quote) {
                        const void* f = std::memchr(q, quote, static_cast<std::size_t>(e - q));
                        if (!f) return nullptr;
                        q = static_cast<const uchar*>(f) + 1;
                        quote = 0;
                        continue;
                    }
                    const uchar c = *q++;
                    if (c == '"' || c == '\'')
                        quote = c;
                    else if (c == '>' || c == '<' || (c == '[' && kind == Kind::Doctype))
                        return q;
                }
                return nullptr;
            case Kind::Comment:
                // marks counts dashes in a row. Once two have been seen, the byte after them
                // decides, either as '>' or as a refusal.
                for (; q < e; ++q) {
                    if (marks == 2) return q + 1;
                    marks = *q == '-' ? static_cast<std::uint8_t>(marks + 1) : 0;
                }
                return nullptr;
            case Kind::Pi:
                // A '>' right after a '?' ends the instruction.
                for (; q < e; ++q) {
                    if (*q == '>' && marks) return q + 1;
                    marks = *q == '?';
                }
                return nullptr;
            case Kind::Ref:
                // A reference can end at the first ASCII byte that is neither a name byte nor '#',
                // normally ';'. Non-ASCII bytes may still belong to a name.
                for (; q < e; ++q)
                    if (*q < 0x80 && !(kClass[*q] & kName) && *q != '#') return q + 1;
                return nullptr;
            // Short items need no search: resume hands over a few bytes at a time.
            case Kind::Short: return q;
        }
        return nullptr;
    }

    // The search starts past the opener: past "<!--" for comments, so its dashes are not counted,
    // and past "<?" or "<!" otherwise. For tags it starts past '<', which would otherwise end the
    // search at once.
    void reset_search() {
        quote = 0;
        marks = 0;
        switch (kind) {
            case Kind::Comment: find_pos = 4; break;
            case Kind::Pi:
            case Kind::Doctype: find_pos = 2; break;
            default: find_pos = 1; break;
        }
    }

    // Keeps the unfinished markup at from for the next piece.
    void keep(const uchar* from, const uchar* end, std::uint64_t at) {
        const auto n = static_cast<std::size_t>(end - from);
        // A Short item is never longer than a few bytes, so only real markup is held to the limit
        // here.
        if (kind != Kind::Short && n > max_markup) throw TooLong{};
        carry.append(from, n);
        carry_at = at;
        reset_search();
    }

    // Parses the carried bytes as far as the new ones allow; returns where parsing goes on in
    // the new bytes (end when they all went into the carry).
    const uchar* resume(const uchar* p, const uchar* end) {
        // Each turn adds new bytes to the carry up to where its markup can end, parses the carry,
        // and stops once the carried markup is done.
        while (carry.size() > 0 && p < end) {
            const std::size_t old = carry.size();
            const uchar* upto;
            if (kind == Kind::Short) {
                // 16 bytes are enough to decide any Short stall: a byte order mark, "<![CDATA[",
                // "]]>", CR LF or a UTF-8 character.
                upto = p + std::min<std::ptrdiff_t>(16, end - p);
            } else {
                // Carried bytes left over after an erase_front are searched first, only to bring
                // quote and marks up to date. Their result is dropped.
                if (find_pos < old) {
                    work.scanned += old - find_pos;
                    find_end(carry.data() + find_pos, carry.data() + old);
                    find_pos = old;
                }
                upto = find_end(p, end);
                // No end yet: every new byte joins the carry, and the carry may not grow past the
                // limit while it waits.
                if (!upto) {
                    if (old + static_cast<std::size_t>(end - p) > max_markup) throw TooLong{};
                    carry.append(p, static_cast<std::size_t>(end - p));
                    find_pos = carry.size();
                    return end;
                }
            }
            carry.append(p, static_cast<std::size_t>(upto - p));
            if (kind != Kind::Short && carry.size() > max_markup) throw TooLong{};
            work.scanned += carry.size();
            base = carry.data();
            base_at = carry_at;
            // base switches to the carry so positions in messages still map to document offsets
            // through carry_at.
            const uchar* stop = run(carry.data(), carry.data() + carry.size());
            const auto used = static_cast<std::size_t>(stop - carry.data());
            // Parsing reached past the bytes carried before, so the new bytes copied into the
            // carry are parsed too. Example: old 5, 20 appended, parsing stops at 12: the carry is
            // cleared and parsing goes on at p + 7 in the caller's bytes.
            if (used >= old) {
                // The carried markup is done: go on from the new bytes themselves.
                carry.clear();
                return p + (used - old);
            }
            // A new unfinished item starts inside the old carried bytes. The parsed front is
            // dropped, and the new bytes before upto are already in the carry, so p moves past
            // them.
            carry.erase_front(used);
            carry_at += used;
            reset_search();
            p = upto;
        }
        return p;
    }

    // Parses straight from the caller's bytes. Whatever is unfinished at the end is copied to the
    // carry with its document offset.
    void direct(const uchar* p, const uchar* end, std::uint64_t at) {
        base = p;
        base_at = at;
        const uchar* stop = run(p, end);
        if (stop < end) keep(stop, end, at + static_cast<std::uint64_t>(stop - p));
    }

    template <class F>
    FormatResult<void> guarded(F&& body) {
        // After any error, further calls return it without running body.
        if (error) return fail(*error);
        try {
            body();
            return {};
        } catch (const Failure& f) {
            // A null position means the end of the bytes fed so far. The column is clamped at 0 in
            // case line_start lies past the position.
            const std::uint64_t at = f.at ? offset_of(f.at) : fed;
            error = FormatError{FormatError::Kind::Corrupt,
                                std::string("XML document: ") + f.what + " at line " +
                                    std::to_string(line) + " column " +
                                    std::to_string(at - std::min(at, line_start))};
        } catch (const TooLong&) {
            error = FormatError{FormatError::Kind::Corrupt,
                                "XML document: a tag, comment or processing instruction is "
                                "longer than the limit of " +
                                    std::to_string(max_markup) + " bytes"};
        } catch (const InternalSubset&) {
            error = FormatError{
                FormatError::Kind::Corrupt,
                "XML document: entity and other document type declarations are not allowed"};
        } catch (const Stopped&) {
            error = FormatError{FormatError::Kind::Corrupt, "XML document: stopped"};
        }
        return fail(*error);
    }
};

namespace {

// Compares a with b while folding a's lowercase ASCII letters to uppercase; b is always written in
// uppercase. Example: "iso-8859-1" matches "ISO-8859-1".
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == y;
           });
}

}  // namespace

// The encoding that the first bytes of the document declare, once they tell; a label other than
// UTF-8, ISO-8859-1 and US-ASCII is refused (a UTF-16 label over single bytes cannot be right).
// A declaration that is not well-formed is left to the reader, which refuses it.
static FormatResult<bool> decide_encoding(XmlReader::Impl& m, bool last) {
    using Encoding = XmlReader::Impl::Encoding;
    const auto* p = m.head.data();
    const std::size_t size = m.head.size();
    // A UTF-8 byte order mark before the declaration is skipped for the search.
    const std::size_t at = size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const std::string_view rest(reinterpret_cast<const char*>(p) + at, size - at);
    constexpr std::string_view kOpen = "<?xml";
    const auto utf8 = [&] {
        m.encoding = Encoding::Utf8;
        return true;
    };
    // Before the last bytes arrive, the answer waits while everything seen could still be a byte
    // order mark or the start of "<?xml".
    if (!last) {
        // Too few bytes yet to tell.
        const std::string_view all(reinterpret_cast<const char*>(p), size);
        if (size < 3 && std::string_view("\xEF\xBB\xBF").starts_with(all)) return false;
        if (rest.size() <= kOpen.size() && kOpen.starts_with(rest)) return false;
    }
    // "<?xml" must be followed by white space, so "<?xml-stylesheet" or no declaration at all
    // means UTF-8.
    if (rest.size() <= kOpen.size() || !rest.starts_with(kOpen) ||
        !is_space(static_cast<uchar>(rest[kOpen.size()])))
        return utf8();
    const std::size_t close = rest.find("?>");
    if (close == std::string_view::npos) {
        // With no "?>" in sight, the wait ends at the last bytes or at the markup limit. The
        // reader then refuses the unfinished or oversized declaration itself.
        if (last || rest.size() > m.max_markup) return utf8();
        return false;
    }
    const std::string_view decl = rest.substr(0, close);
    // The first "encoding" in the declaration is taken; 8 is its length. Any malformed form from
    // here on falls back to UTF-8 and is left to declaration() to judge.
    std::size_t k = decl.find("encoding");
    if (k == std::string_view::npos) return utf8();
    k += 8;
    while (k < decl.size() && is_space(static_cast<uchar>(decl[k]))) ++k;
    if (k == decl.size() || decl[k] != '=') return utf8();
    ++k;
    while (k < decl.size() && is_space(static_cast<uchar>(decl[k]))) ++k;
    if (k == decl.size() || (decl[k] != '"' && decl[k] != '\'')) return utf8();
    const std::size_t end = decl.find(decl[k], k + 1);
    if (end == std::string_view::npos) return utf8();
    const std::string_view label = decl.substr(k + 1, end - k - 1);
    for (const char c : label)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return utf8();
    if (same_letters(label, "UTF-8")) return utf8();
    const bool latin1 = same_letters(label, "ISO-8859-1");
    // The label wins over a UTF-8 byte order mark, as in expat.
    if (latin1 || same_letters(label, "US-ASCII")) {
        m.encoding = latin1 ? Encoding::Latin1 : Encoding::Ascii;
        return true;
    }
    // The error is stored, so every later feed or finish returns it.
    m.error = FormatError{FormatError::Kind::Corrupt,
                          "XML document: the declared encoding \"" + std::string(label) +
                              "\" is not supported (UTF-8, ISO-8859-1 or US-ASCII)"};
    return fail(*m.error);
}

// A piece in the document's encoding, handed to the reader as UTF-8.
static FormatResult<void> feed_encoded(XmlReader::Impl& m, const char* data, std::size_t n) {
    using Encoding = XmlReader::Impl::Encoding;
    // Parses one piece that is already UTF-8. fed is advanced before parsing, so a refusal with no
    // position is reported at the end of this piece.
    const auto utf8 = [&m](const char* d, std::size_t k) {
        return m.guarded([&] {
            ++m.work.pieces;
            m.work.scanned += k;
            const auto* p = reinterpret_cast<const uchar*>(d);
            const uchar* end = p + k;
            const std::uint64_t at = m.fed;
            m.fed += k;
            // Carried markup is finished first, and the remaining bytes are then parsed in place.
            const uchar* from = m.carry.size() > 0 ? m.resume(p, end) : p;
            if (from < end) m.direct(from, end, at + static_cast<std::uint64_t>(from - p));
        });
    };
    // US-ASCII: the bytes before the first byte of 0x80 or above are parsed. That byte is then
    // refused at the offset fed, which by now is exactly where it stands.
    if (m.encoding == Encoding::Ascii) {
        const auto* p = reinterpret_cast<const uchar*>(data);
        const auto* wide = std::find_if(p, p + n, [](uchar c) { return c >= 0x80; });
        if (auto ok = utf8(data, static_cast<std::size_t>(wide - p)); !ok) return ok;
        if (wide == p + n) return {};
        return m.guarded([] { throw Failure{kInvalid, nullptr}; });
    }
    // ISO-8859-1: each byte from 0x80 up becomes two UTF-8 bytes, for example 0xE9 becomes C3 A9.
    // Positions in messages then count the UTF-8 bytes.
    if (m.encoding == Encoding::Latin1) {
        m.transcoded.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<uchar>(data[i]);
            if (c < 0x80) {
                m.transcoded.push(c);
            } else {
                m.transcoded.push(static_cast<uchar>(0xC0 | (c >> 6)));
                m.transcoded.push(static_cast<uchar>(0x80 | (c & 0x3F)));
            }
        }
        auto ok = utf8(reinterpret_cast<const char*>(m.transcoded.data()), m.transcoded.size());
        // The transcoded copy is scrubbed as soon as it has been parsed.
        m.transcoded.clear();
        return ok;
    }
    return utf8(data, n);
}

XmlReader::XmlReader(XmlHandler& handler, std::size_t max_markup)
    : m(std::make_unique<Impl>(handler, max_markup)) {}

// Defined here, where Impl is a complete type, so the unique_ptr can destroy it.
XmlReader::~XmlReader() = default;

// Hands the waiting first bytes on once the encoding is known.
static FormatResult<void> feed_head(XmlReader::Impl& m, bool last) {
    // false means the first bytes do not yet tell, so they stay in head for the next piece.
    auto decided = decide_encoding(m, last);
    if (!decided) return fail(decided.error());
    if (!*decided) return {};
    // A UTF-8 byte order mark in front of a single-byte encoding's label is dropped, as expat
    // does.
    const std::size_t skip = m.encoding != XmlReader::Impl::Encoding::Utf8 && m.head.size() >= 3 &&
                                     std::memcmp(m.head.data(), "\xEF\xBB\xBF", 3) == 0
                                 ? 3
                                 : 0;
    // The whole head is handed on at once, and from then on pieces go straight to feed_encoded.
    auto ok =
        feed_encoded(m, reinterpret_cast<const char*>(m.head.data()) + skip, m.head.size() - skip);
    m.head.clear();
    return ok;
}

FormatResult<void> XmlReader::feed(const char* data, std::size_t n) {
    if (m->error) return fail(*m->error);
    // Every piece is buffered until the encoding is decided.
    if (m->encoding == Impl::Encoding::Undecided) {
        m->head.append(data, n);
        return feed_head(*m, false);
    }
    return feed_encoded(*m, data, n);
}

FormatResult<void> XmlReader::finish() {
    if (m->error) return fail(*m->error);
    if (m->encoding == Impl::Encoding::Undecided) {
        // With last set, decide_encoding always decides, so the buffered head is parsed before the
        // end checks.
        if (auto ok = feed_head(*m, true); !ok) return ok;
    }
    return m->guarded([&] {
        // From here on every stall is a refusal, so the carried markup is either completed by this
        // run or refused.
        m->final = true;
        if (m->carry.size() > 0) {
            m->work.scanned += m->carry.size();
            m->base = m->carry.data();
            m->base_at = m->carry_at;
            m->run(m->carry.data(), m->carry.data() + m->carry.size());
            m->carry.clear();
        }
        // Only a closed root element ends a document. Otherwise the message names an open CDATA
        // section, or else the missing or unclosed root element.
        if (m->where == Impl::Where::Epilog) return;
        // The refusal carries no position, so guarded reports it at fed, the end of the document.
        m->base = nullptr;
        m->base_at = m->fed;
        throw Failure{m->where == Impl::Where::Cdata ? kUnclosedCdata : kNoElement, nullptr};
    });
}

// The counters include every byte of each piece and each parse of carried bytes.
const XmlScanWork& XmlReader::work() const { return m->work; }

}  // namespace tessarn::kdbx::format::detail
