#pragma once
// An entry's text parts, one row each. model.h declares Entry's members from these rows and
// entry_fields.h turns them into the table that the KDBX mapping, the merges, duplicate merging,
// search and the importers walk, so a new part is one row here (and its field in bridge.schema's
// entry records).
//
// X(member, KDBX String key, name in merge conflicts, the vault setting that writes it protected
//   or nullptr, search weight per term found (0: not searched), how merging duplicates folds it)
//
// The order is the order in which merges report conflicts and break ties.
#define TESSARN_ENTRY_TEXT_FIELDS(X)                                                            \
    X(title, "Title", "title", &KdbxMemoryProtection::protect_title, 20, Keep)                  \
    X(username, "UserName", "username", &KdbxMemoryProtection::protect_username, 10, FillEmpty) \
    X(password, "Password", "password", &KdbxMemoryProtection::protect_password, 0, FillEmpty)  \
    X(url, "URL", "url", &KdbxMemoryProtection::protect_url, 5, LinkUrl)                        \
    X(notes, "Notes", "notes", &KdbxMemoryProtection::protect_notes, 1, JoinNotes)
