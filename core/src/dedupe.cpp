/*
 * Finds and merges duplicate logins. find_duplicate_groups puts live entries into buckets keyed by
 * the site's registrable domain (or host) and the lower-cased user name. Entries without a user
 * fall back to site plus password, and entries without a usable URL fall back to a cleaned title;
 * buckets of two or more become labelled groups. merge_entries takes the listed entries out of the
 * vault, keeps the newest (or preferred) one, marks the rest deleted and folds each into it.
 * merge_entries_manual runs that merge, then overwrites each field with the entry the user picked
 * for it.
 */
#include "tessarn/core/dedupe.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <utility>

#include "otpurl_unicode.h"
#include "tessarn/core/entry_fields.h"
#include "tessarn/core/passkey.h"
#include "tessarn/core/urlmatch.h"

namespace tessarn::core {
namespace {

std::string trimmed_lower(std::string_view text) { return unicode::to_lower(unicode::trim(text)); }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_passkey_field(const std::string& name) {
    for (const char* field : kPasskeyFields)
        if (name == field) return true;
    return false;
}

using Key = std::pair<std::string, std::string>;

// Only the first URL with a host decides the key. With a user name the key is (site, user).
// Without one, entries group by site plus password, joined after a NUL byte so group_label can cut
// the password off. An entry with neither user nor password gets no key at all, even when later
// URLs exist.
std::optional<Key> grouping_key(const Entry& entry) {
    const std::string user = trimmed_lower(entry.username);
    for (const std::string& url : entry_urls(entry)) {
        const auto host = extract_host(url);
        if (!host) continue;
        const std::string lower = unicode::to_lower(*host);
        // A host with no registrable domain, such as an IP address or a public suffix, stands for
        // itself.
        std::string site = registrable_domain(lower).value_or(lower);
        if (!user.empty()) return Key{std::move(site), user};
        if (entry.password.empty()) return std::nullopt;
        site.push_back('\0');
        site += entry.password;
        return Key{std::move(site), ""};
    }
    // No URL had a host, so fall back to the title, cut at the first marker in list order that
    // occurs: "Bank (imported)" lower-cases to "bank (imported)", is cut to "bank " and trims to
    // "bank", giving ("title:bank", user).
    std::string title = trimmed_lower(entry.title);
    for (std::string_view marker : {"(imported)", "(conflict", "(copy"}) {
        const auto at = title.find(marker);
        if (at == std::string::npos) continue;
        title = std::string(unicode::trim(std::string_view(title).substr(0, at)));
        break;
    }
    // Title keys need a user name too, so entries without URLs group only when both title and user
    // are set.
    if (title.empty() || user.empty()) return std::nullopt;
    return Key{"title:" + title, user};
}

// Cuts the key at the NUL so a password-based key never shows its password, drops "title:", then
// appends the user after a separator; a password-based key shows the site alone.
std::string group_label(const Key& key) {
    std::string label = key.first.substr(0, key.first.find('\0'));
    if (starts_with(label, "title:")) label.erase(0, 6);
    if (key.second.empty()) return label;
    return label + " \xC2\xB7 " + key.second;
}

// Keeps the first occurrence of each id, in the original order.
std::vector<EntryId> unique_ids(const std::vector<EntryId>& ids) {
    std::vector<EntryId> out;
    std::unordered_set<EntryId> seen;
    for (const EntryId& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

constexpr std::string_view kNotesSeparator = "\n---\n";

// Whether `notes` already are, or already hold as one joined part, `part`: merging three
// copies with the same notes shows them once.
bool holds_notes(std::string_view notes, std::string_view part) {
    if (notes == part) return true;
    std::size_t start = 0;
    while (true) {
        // Walks the parts between separators, the last part running to the end: notes "a\n---\nb"
        // hold "a" and "b" but not "c".
        const std::size_t end = notes.find(kNotesSeparator, start);
        if (notes.substr(start, end == std::string_view::npos ? end : end - start) == part)
            return true;
        if (end == std::string_view::npos) return false;
        start = end + kNotesSeparator.size();
    }
}

// `name`, or "name (2)", "name (3)"... (before the extension) when the entry has it already.
std::string unused_name(const Entry& entry, const std::string& name) {
    auto taken = [&](const std::string& candidate) {
        return std::any_of(entry.attachments.begin(), entry.attachments.end(),
                           [&](const Attachment& a) { return a.name == candidate; });
    };
    if (!taken(name)) return name;
    // The number goes before the last dot, but a leading dot counts as no extension: "report.pdf"
    // becomes "report (2).pdf", ".env" becomes ".env (2)".
    const std::size_t dot = name.rfind('.');
    const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    for (int n = 2;; ++n) {
        std::string candidate =
            name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
        if (!taken(candidate)) return candidate;
    }
}

// Folds `copy` into `kept`: empty values are filled, URLs linked, notes joined, missing fields
// and tags added.
void fold_into(Entry& kept, const Entry& copy, const Time& now) {
    // The copy, without its own history, becomes a history version of the kept entry, so values
    // the fold does not carry over stay reachable.
    Entry snapshot = copy;
    snapshot.history.clear();
    kept.history.push_back(std::move(snapshot));

    for (const EntryTextField& field : kEntryTextFields) {
        std::string& mine = kept.*field.member;
        const std::string& theirs = copy.*field.member;
        // Keep fields never take the copy's value, and an empty copy value changes nothing; when
        // both are set, only LinkUrl and JoinNotes rules act, any other rule keeps the kept value.
        if (field.fold == FoldRule::Keep || theirs.empty()) continue;
        if (mine.empty()) {
            mine = theirs;
        } else if (field.fold == FoldRule::LinkUrl) {
            link_url(kept, theirs, now);
        } else if (field.fold == FoldRule::JoinNotes && !holds_notes(mine, theirs)) {
            mine.append(kNotesSeparator).append(theirs);
        }
    }
    // A passkey is one record spread over eight fields: never mix two of them.
    const bool kept_has_passkey = kept.has_passkey();
    for (const auto& [name, value] : copy.fields) {
        // Further URL fields are not copied under their own names; link_url decides whether the
        // URL is new to the entry.
        if (starts_with(name, kUrlFieldPrefix)) {
            link_url(kept, value.text, now);
        } else if (is_passkey_field(name) && kept_has_passkey) {
            continue;
        } else if (!kept.fields.contains(name)) {
            kept.fields.emplace(name, value);
        }
    }
    // Attachments the kept entry lacks would otherwise live on only in its trimmed history.
    for (const Attachment& a : copy.attachments) {
        // Attachments compare by content, not name; new content whose name is taken gets a
        // numbered name.
        const bool held = std::any_of(kept.attachments.begin(), kept.attachments.end(),
                                      [&](const Attachment& mine) { return mine.data == a.data; });
        if (!held) kept.attachments.push_back({unused_name(kept, a.name), a.data});
    }
    for (const std::string& tag : copy.tags)
        if (std::find(kept.tags.begin(), kept.tags.end(), tag) == kept.tags.end())
            kept.tags.push_back(tag);
    // The merged entry dates from the oldest creation time among the copies folded in.
    kept.created = std::min(kept.created, copy.created);
}

}  // namespace

std::vector<dedupe::DuplicateGroup> find_duplicate_groups(const Vault& vault) {
    std::map<Key, std::vector<const Entry*>> by_key;
    for (const Entry* entry : vault.live_entries())
        if (auto key = grouping_key(*entry)) by_key[std::move(*key)].push_back(entry);

    std::vector<dedupe::DuplicateGroup> groups;
    for (auto& [key, members] : by_key) {
        if (members.size() < 2) continue;
        // Newest modification first, vault order on ties; merge_entries sorts the same way, so the
        // first id listed is the one it keeps by default.
        std::stable_sort(members.begin(), members.end(),
                         [](const Entry* a, const Entry* b) { return a->modified > b->modified; });
        // The first member holding a passkey (the newest such) sets the group's credential id;
        // members with a different credential are left out, members without a passkey always stay.
        std::optional<std::string> credential;
        std::vector<EntryId> ids;
        for (const Entry* e : members) {
            if (auto passkey = Passkey::from_entry_fields(e->fields)) {
                if (!credential) {
                    credential = passkey->credential_id;
                } else if (*credential != passkey->credential_id) {
                    continue;
                }
            }
            ids.push_back(e->id);
        }
        // Leaving out passkey holders can drop a group below two members, which is no duplicate.
        if (ids.size() < 2) continue;
        groups.push_back({group_label(key), std::move(ids)});
    }
    // Largest groups first; stable, so groups of equal size keep key order.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const dedupe::DuplicateGroup& a, const dedupe::DuplicateGroup& b) {
                         return a.entry_ids.size() > b.entry_ids.size();
                     });
    return groups;
}

std::optional<EntryId> dedupe::merge_entries(Vault& vault, const std::vector<EntryId>& ids,
                                             const std::optional<EntryId>& preferred,
                                             const Time& now) {
    // Repeated ids count once and unknown ids are ignored; fewer than two found leaves the vault
    // untouched and returns none.
    const std::vector<EntryId> listed = unique_ids(ids);
    std::size_t known = 0;
    for (const EntryId& id : listed)
        if (vault.find_entry(id)) ++known;
    if (known < 2) return std::nullopt;

    std::vector<Entry> removed;
    for (const EntryId& id : listed)
        if (auto entry = vault.root.remove_entry(id)) removed.push_back(std::move(*entry));
    std::stable_sort(removed.begin(), removed.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    // A preferred id among the removed entries moves to the front, the others staying newest
    // first; a preferred id not removed is ignored.
    if (preferred) {
        auto it = std::find_if(removed.begin(), removed.end(),
                               [&](const Entry& e) { return e.id == *preferred; });
        if (it != removed.end()) std::rotate(removed.begin(), it, it + 1);
    }

    Entry kept = std::move(removed.front());
    // Every other entry gets a deletion time in vault.deleted and is folded in newest first, so
    // for fields filled only when empty the newest non-empty value wins.
    for (std::size_t i = 1; i < removed.size(); ++i) vault.deleted[removed[i].id] = now;
    for (std::size_t i = 1; i < removed.size(); ++i) fold_into(kept, removed[i], now);
    // Each fold adds one history version, so the history is trimmed once after all of them.
    kept.trim_history();
    kept.modified = now;
    const EntryId kept_id = kept.id;
    // The survivor is appended to vault.root.entries wherever it was before; merge_entries_manual
    // relies on it being the last entry there.
    vault.root.entries.push_back(std::move(kept));
    return kept_id;
}

// Expands TESSARN_ENTRY_TEXT_FIELDS into one comparison per text field, returning the MergeChoice
// member whose merge name matches, or null for an unknown name.
EntryId* MergeChoice::text(std::string_view merge_name) {
#define TESSARN_MERGE_CHOICE_TEXT(member, key, name, ...) \
    if (merge_name == name) return &member;
    TESSARN_ENTRY_TEXT_FIELDS(TESSARN_MERGE_CHOICE_TEXT)
#undef TESSARN_MERGE_CHOICE_TEXT
    return nullptr;
}

// Reuses the non-const lookup and hands the member back as const.
const EntryId* MergeChoice::text(std::string_view merge_name) const {
    return const_cast<MergeChoice*>(this)->text(merge_name);
}

std::optional<EntryId> merge_entries_manual(Vault& vault, const std::vector<EntryId>& ids,
                                            const MergeChoice& choice, const Time& now) {
    // Choices are read before merge_entries removes the entries, indexed like kEntryTextFields; a
    // slot stays empty when its chosen id is not found.
    std::array<std::optional<std::string>, kEntryTextFieldCount> texts;  // table order
    std::optional<std::optional<FieldValue>> otp;  // outer: chosen entry seen; inner: its code
    std::vector<std::string> urls;
    for (const EntryId& id : ids) {
        const Entry* entry = vault.find_entry(id);
        if (!entry) continue;
        for (std::size_t i = 0; i < kEntryTextFieldCount; ++i) {
            const EntryTextField& field = kEntryTextFields[i];
            // choice.text is dereferenced unchecked, so every merge_name in kEntryTextFields must
            // name a MergeChoice member.
            if (id == *choice.text(field.merge_name)) texts[i] = entry->*field.member;
        }
        // When the chosen entry has no otp field the inner value is empty, and the merged entry's
        // code is erased below.
        if (choice.otp && id == *choice.otp) {
            auto field = entry->fields.find(kOtpField);
            otp = field == entry->fields.end() ? std::nullopt
                                               : std::optional<FieldValue>(field->second);
        }
        // URLs of every found entry, first occurrences only, are linked again after the merge so a
        // field choice cannot drop one.
        for (std::string& u : entry_urls(*entry))
            if (std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(std::move(u));
    }

    // The entries as they were: the kept one's own values that the user did not pick go to its
    // history below (the others' values reach it through the fold).
    std::vector<Entry> before;
    for (const EntryId& id : ids) {
        if (const Entry* entry = vault.find_entry(id)) {
            before.push_back(*entry);
            before.back().history.clear();
        }
    }

    // The entry chosen for the password is the preferred survivor, so its password needs no
    // copying.
    const auto kept_id = dedupe::merge_entries(vault, ids, choice.password, now);
    if (!kept_id) return std::nullopt;
    Entry& kept = vault.root.entries.back();
    for (std::size_t i = 0; i < kEntryTextFieldCount; ++i)
        if (texts[i]) kept.*kEntryTextFields[i].member = *texts[i];
    // No otp choice, or a chosen entry not found, leaves the folded otp field as it is.
    if (otp) {
        if (*otp) {
            kept.fields[kOtpField] = **otp;
        } else {
            kept.fields.erase(kOtpField);
        }
    }
    for (const std::string& u : urls) link_url(kept, u, now);
    kept.modified = now;

    // The fold records only the other copies, so the survivor's own former state is added when a
    // text differs or a former field is gone or changed; fields the merge only added do not count.
    auto original = std::find_if(before.begin(), before.end(),
                                 [&](const Entry& e) { return e.id == *kept_id; });
    if (original != before.end()) {
        const auto lost = [&](const Entry& was) {
            if (!same_texts(was, kept)) return true;
            for (const auto& [name, value] : was.fields) {
                auto now_field = kept.fields.find(name);
                if (now_field == kept.fields.end() || now_field->second != value) return true;
            }
            return false;
        };
        if (lost(*original)) {
            kept.history.push_back(std::move(*original));
            kept.trim_history();
        }
    }
    return kept_id;
}

}  // namespace tessarn::core
