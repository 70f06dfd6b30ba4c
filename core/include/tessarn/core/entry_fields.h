#pragma once
// An entry's text parts as a table (rows in entry_text_fields.h). The KDBX mapping, the three-way
// merge, duplicate merging, search, the KeePass XML importer and the bridge's records walk it
// instead of naming the parts one by one.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "tessarn/core/model.h"

namespace tessarn::core {

// How merging duplicates combines the kept entry's value with a copy's.
enum class FoldRule {
    Keep,       // the kept entry's value stands
    FillEmpty,  // an empty value takes the copy's
    LinkUrl,    // an empty value takes the copy's; else the copy's is kept as a further URL
    JoinNotes,  // an empty value takes the copy's; else the copy's is appended unless held already
};

struct EntryTextField {
    std::string_view kdbx_key;    // the String element's key in a KDBX file
    std::string_view merge_name;  // the part's name in merge conflicts
    std::string Entry::*member;
    // The vault setting that writes it protected; none: written as plain text.
    bool KdbxMemoryProtection::*protect;
    int search_weight;  // score for each search term found in it; 0: not searched
    FoldRule fold;
};

// The rows of entry_text_fields.h, in their order.
inline constexpr EntryTextField kEntryTextFields[] = {
#define TESSARN_ENTRY_TEXT_ROW(member_, key_, merge_, protect_, weight_, fold_) \
    {.kdbx_key = key_,                                                          \
     .merge_name = merge_,                                                      \
     .member = &Entry::member_,                                                 \
     .protect = protect_,                                                       \
     .search_weight = weight_,                                                  \
     .fold = FoldRule::fold_},
    TESSARN_ENTRY_TEXT_FIELDS(TESSARN_ENTRY_TEXT_ROW)
#undef TESSARN_ENTRY_TEXT_ROW
};

inline constexpr std::size_t kEntryTextFieldCount = std::size(kEntryTextFields);

// The table row whose String key is `key`; none for a custom field.
constexpr const EntryTextField* text_field_by_kdbx_key(std::string_view key) {
    for (const EntryTextField& field : kEntryTextFields)
        if (field.kdbx_key == key) return &field;
    return nullptr;
}

// Whether the text parts of two entries are all equal.
inline bool same_texts(const Entry& a, const Entry& b) {
    for (const EntryTextField& field : kEntryTextFields)
        if (a.*field.member != b.*field.member) return false;
    return true;
}

}  // namespace tessarn::core
