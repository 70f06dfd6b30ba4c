#pragma once
// Likely duplicates (the same login stored more than once) and merging chosen duplicates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessarn/core/model.h"

namespace tessarn::core {
namespace dedupe {

// Entries that look like one login; at least two ids, newest modification first.
struct DuplicateGroup {
    std::string key;  // shown to the user: "site · user", "site" or the title
    std::vector<EntryId> entry_ids;
    bool operator==(const DuplicateGroup&) const = default;
};

// Keeps one entry (the preferred one when listed, else the newest) and folds the others into it
// (empty values filled, URLs linked, notes joined, missing fields, attachments and tags added)
// and into its history (the last 20 versions), records them as deleted at `now` and moves the
// kept entry to the end of the root group. None, with the vault unchanged, when fewer than two of
// the ids name entries.
std::optional<EntryId> merge_entries(Vault& vault, const std::vector<EntryId>& ids,
                                     const std::optional<EntryId>& preferred, const Time& now);

}  // namespace dedupe

// The user's pick per field: the id of the entry whose value the merged entry gets.
struct MergeChoice {
#define TESSARN_MERGE_CHOICE_MEMBER(member, ...) EntryId member = EntryId::nil();
    TESSARN_ENTRY_TEXT_FIELDS(TESSARN_MERGE_CHOICE_MEMBER)
#undef TESSARN_MERGE_CHOICE_MEMBER
    // The entry whose one-time code is kept; choosing one without a code drops the code.
    std::optional<EntryId> otp;

    // The pick for the text part of this merge name; none for a name that is no text part.
    EntryId* text(std::string_view merge_name);
    const EntryId* text(std::string_view merge_name) const;
};

// Groups by site (registrable domain or host) and user name, by site and password when there
// is no user name, or by title and user name when no URL has a host. Largest groups first.
std::vector<dedupe::DuplicateGroup> find_duplicate_groups(const Vault& vault);

// Merges the entries with the chosen values; none, with the vault unchanged, when fewer than
// two of the ids name entries.
std::optional<EntryId> merge_entries_manual(Vault& vault, const std::vector<EntryId>& ids,
                                            const MergeChoice& choice, const Time& now);

}  // namespace tessarn::core
