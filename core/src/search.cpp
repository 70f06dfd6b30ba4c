/*
 * Ranks vault entries against a free-text query. EntrySearch lowers all titles once and sorts
 * entry indices by them, keeping both that order and each entry's rank in it. find lowers the
 * query, splits it on Unicode white space, and keeps the entries in which every term occurs in the
 * title or in some weighted field. An entry's score sums the weights of every place each term
 * hits, plus bonuses when the title equals or starts with the whole query; ties go by title rank.
 * Without terms, find returns every entry in title order.
 */
#include "tessarn/core/search.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "tessarn/core/entry_fields.h"

namespace tessarn::core {

namespace {

// The title's lowered form is kept with the search; the other searched parts are lowered per query.
constexpr std::int32_t kTitleWeight = [] {
    for (const EntryTextField& field : kEntryTextFields)
        if (field.member == &Entry::title) return field.search_weight;
    return 0;
}();

// Counting first fixes the size of kSearched, and both loops use the same test, so every slot gets
// filled.
constexpr std::size_t kSearchedCount = [] {
    std::size_t n = 0;
    for (const EntryTextField& field : kEntryTextFields)
        if (field.search_weight > 0 && field.member != &Entry::title) ++n;
    return n;
}();

constexpr std::array<EntryTextField, kSearchedCount> kSearched = [] {
    std::array<EntryTextField, kSearchedCount> out{};
    std::size_t n = 0;
    for (const EntryTextField& field : kEntryTextFields)
        if (field.search_weight > 0 && field.member != &Entry::title) out[n++] = field;
    return out;
}();

}  // namespace

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        // Any byte at or above 0x80 sends the text to ICU; pure ASCII only needs A to Z lowered.
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t start = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Ill-formed bytes give a negative c and stay inside the current piece. Each White_Space
        // code point ends a piece, and runs of white space yield no empty pieces.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            if (at > start)
                pieces.emplace_back(
                    text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            start = i;
        }
    }
    if (length > start) {
        pieces.emplace_back(
            text.substr(static_cast<size_t>(start), static_cast<size_t>(length - start)));
    }
    return pieces;
}

bool without_terms(const std::optional<std::string>& query) {
    // A query of only white space counts as having no terms, the same test find uses before
    // returning everything.
    return !query || split_unicode_whitespace(unicode_lower(*query)).empty();
}

EntrySearch::EntrySearch(std::vector<const Entry*> entries) : m_entries(std::move(entries)) {
    const std::size_t n = m_entries.size();
    m_titles.reserve(n);
    for (const Entry* e : m_entries) m_titles.push_back(unicode_lower(e->title));
    m_by_title.resize(n);
    for (std::size_t i = 0; i < n; ++i) m_by_title[i] = static_cast<std::uint32_t>(i);
    // stable_sort keeps vault order among equal titles, so ranks break ties by title first and
    // then by position.
    std::stable_sort(m_by_title.begin(), m_by_title.end(),
                     [this](std::uint32_t a, std::uint32_t b) {
                         return m_titles[a] < m_titles[b];  // byte order
                     });
    m_rank.resize(n);
    // m_rank inverts m_by_title. For example, titles "b", "a", "b" give m_by_title [1,0,2] and
    // m_rank [1,0,2].
    for (std::size_t i = 0; i < n; ++i) m_rank[m_by_title[i]] = static_cast<std::uint32_t>(i);
}

std::vector<const Entry*> EntrySearch::find(const std::optional<std::string>& query) const {
    // The whole lowered query, white space included, is kept for the exact-match and prefix
    // bonuses.
    const std::string whole = unicode_lower(query.value_or(std::string()));
    const std::vector<std::string> terms = split_unicode_whitespace(whole);

    std::vector<const Entry*> found;
    if (terms.empty()) {
        found.reserve(m_by_title.size());
        for (const std::uint32_t i : m_by_title) found.push_back(m_entries[i]);
        return found;
    }
    struct Scored {
        std::int32_t score;
        std::uint32_t rank;  // place by title: ties of score go by title, then vault order
        const Entry* entry;
    };
    std::vector<Scored> kept;
    kept.reserve(m_entries.size());
    // Vault order, as the entries lie in memory.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const std::string& title = m_titles[i];
        const Entry* e = m_entries[i];
        std::array<std::string, kSearchedCount> lowered;
        for (std::size_t f = 0; f < kSearchedCount; ++f)
            lowered[f] = unicode_lower(e->*kSearched[f].member);
        std::int32_t score = 0;
        bool all = true;
        for (const std::string& term : terms) {
            // A term is a hit if it occurs in any place, and gained sums the weight of every place
            // it occurs in, so a term found in both the title and one field scores both weights.
            bool hit = title.find(term) != std::string::npos;
            std::int32_t gained = hit ? kTitleWeight : 0;
            for (std::size_t f = 0; f < kSearchedCount; ++f) {
                if (lowered[f].find(term) != std::string::npos) {
                    hit = true;
                    gained += kSearched[f].search_weight;
                }
            }
            // A single missing term drops the entry.
            if (!hit) {
                all = false;
                break;
            }
            score += gained;
        }
        if (!all) continue;
        // An exact title match also starts with the query, so it gains 150 in all. For example,
        // the query "mail" adds 150 to the title "mail" and 50 to "mailbox".
        if (title == whole) score += 100;
        if (title.starts_with(whole)) score += 50;
        kept.push_back({score, m_rank[i], e});
    }
    // Ranks are unique, so this comparison gives a complete order, and the lack of stability in
    // std::sort makes no difference.
    std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.rank < b.rank;
    });
    found.reserve(kept.size());
    for (const Scored& s : kept) found.push_back(s.entry);
    return found;
}

}  // namespace tessarn::core
