#pragma once
// An entry's text parts, described once. The KDBX mapping, the three-way merge, duplicate merging,
// the KeePass XML importer and the bridge's records walk this table instead of naming the parts one
// by one, so a new part is one row here (and its member in Entry). Search keeps these weights
// written out in its loop, where walking the table cost too much.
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

// In the order merges report conflicts and break ties.
inline constexpr EntryTextField kEntryTextFields[] = {
    {.kdbx_key = "Title",
     .merge_name = "title",
     .member = &Entry::title,
     .protect = &KdbxMemoryProtection::protect_title,
     .search_weight = 20,
     .fold = FoldRule::Keep},
    {.kdbx_key = "UserName",
     .merge_name = "username",
     .member = &Entry::username,
     .protect = &KdbxMemoryProtection::protect_username,
     .search_weight = 10,
     .fold = FoldRule::FillEmpty},
    {.kdbx_key = "Password",
     .merge_name = "password",
     .member = &Entry::password,
     .protect = &KdbxMemoryProtection::protect_password,
     .search_weight = 0,
     .fold = FoldRule::FillEmpty},
    {.kdbx_key = "URL",
     .merge_name = "url",
     .member = &Entry::url,
     .protect = &KdbxMemoryProtection::protect_url,
     .search_weight = 5,
     .fold = FoldRule::LinkUrl},
    {.kdbx_key = "Notes",
     .merge_name = "notes",
     .member = &Entry::notes,
     .protect = &KdbxMemoryProtection::protect_notes,
     .search_weight = 1,
     .fold = FoldRule::JoinNotes},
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
