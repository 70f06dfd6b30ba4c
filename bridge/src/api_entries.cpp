// Entry functions: search, read, create, change, delete, one-time codes, passkeys, URL matching.
#include <algorithm>
#include <memory>
#include <optional>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/core/otp.h"
#include "tessarn/core/urlmatch.h"
#include "text_search.h"

namespace tessarn::bridge {

EntrySummary summary(const core::Entry& e) {
    return EntrySummary{
        e.id.to_string(), e.title, e.username, e.url, e.fields.count(core::kOtpField) > 0,
        e.has_passkey()};
}

// What the list needs of an open vault at one generation: the live entries (vault order), their
// folded titles, their order by folded title (byte order, ties in vault order) and each one's
// place in it; and the reply for all of them until a list takes it.
struct ListIndex {
    std::uint64_t generation = 0;
    std::vector<const core::Entry*> entries;
    std::vector<std::string> titles;      // lower-cased
    std::vector<std::uint32_t> by_title;  // positions in `entries`
    std::vector<std::uint32_t> rank;      // rank[position]: its place in by_title
    std::optional<Bytes> whole_reply;
};

namespace {

std::shared_ptr<ListIndex> build_index(const UnlockedVault& open) {
    auto index = std::make_shared<ListIndex>();
    index->generation = open.generation;
    index->entries = open.vault.live_entries();
    const std::size_t n = index->entries.size();
    index->titles.reserve(n);
    for (const core::Entry* e : index->entries) index->titles.push_back(unicode_lower(e->title));
    index->by_title.resize(n);
    for (std::size_t i = 0; i < n; ++i) index->by_title[i] = static_cast<std::uint32_t>(i);
    const auto& titles = index->titles;
    std::stable_sort(index->by_title.begin(), index->by_title.end(),
                     [&titles](std::uint32_t a, std::uint32_t b) {
                         return titles[a] < titles[b];  // byte order
                     });
    index->rank.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        index->rank[index->by_title[i]] = static_cast<std::uint32_t>(i);
    return index;
}

// The index of the vault as it is now; rebuilt when a change moved the generation.
ListIndex& current_index(const UnlockedVault& open) {
    if (!open.list || open.list->generation != open.generation) open.list = build_index(open);
    return *open.list;
}

// The entries a query finds, best first (all of them, by title, without a query).
std::vector<const core::Entry*> search(const ListIndex& index,
                                       const std::optional<std::string>& query) {
    const std::string whole = unicode_lower(query.value_or(std::string()));
    const std::vector<std::string> terms = split_unicode_whitespace(whole);

    std::vector<const core::Entry*> found;
    if (terms.empty()) {
        found.reserve(index.by_title.size());
        for (const std::uint32_t i : index.by_title) found.push_back(index.entries[i]);
        return found;
    }
    struct Scored {
        std::int32_t score;
        std::uint32_t rank;  // place by title: ties of score go by title, then vault order
        const core::Entry* entry;
    };
    std::vector<Scored> kept;
    kept.reserve(index.entries.size());
    // Vault order, as the entries lie in memory.
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const std::string& title = index.titles[i];
        const core::Entry* e = index.entries[i];
        const std::string username = unicode_lower(e->username);
        const std::string url = unicode_lower(e->url);
        const std::string notes = unicode_lower(e->notes);
        std::int32_t score = 0;
        bool all = true;
        for (const std::string& term : terms) {
            const bool in_title = title.find(term) != std::string::npos;
            const bool in_user = username.find(term) != std::string::npos;
            const bool in_url = url.find(term) != std::string::npos;
            const bool in_notes = notes.find(term) != std::string::npos;
            if (!in_title && !in_user && !in_url && !in_notes) {
                all = false;
                break;
            }
            score +=
                (in_title ? 20 : 0) + (in_user ? 10 : 0) + (in_url ? 5 : 0) + (in_notes ? 1 : 0);
        }
        if (!all) continue;
        if (title == whole) score += 100;
        if (title.starts_with(whole)) score += 50;
        kept.push_back({score, index.rank[i], e});
    }
    std::sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.rank < b.rank;
    });
    found.reserve(kept.size());
    for (const Scored& s : kept) found.push_back(s.entry);
    return found;
}

bool without_terms(const std::optional<std::string>& query) {
    return !query || split_unicode_whitespace(unicode_lower(*query)).empty();
}

// The summaries written straight from the vault into the reply, as encode() would write a list
// of EntrySummary: no intermediate records, one allocation of the exact size.
Bytes summaries_reply(const std::vector<const core::Entry*>& found) {
    constexpr std::size_t kIdText = 36;
    std::size_t size = 1 + 4;
    for (const core::Entry* e : found) {
        size += 4 + kIdText + 4 + e->title.size() + 4 + e->username.size() + 4 + e->url.size() + 2;
    }
    Bytes out = success_reply();
    out.reserve(size);
    Writer w(out);
    w.put_length(found.size());
    for (const core::Entry* e : found) {
        w.put_string(e->id.to_string());
        w.put_string(e->title);
        w.put_string(e->username);
        w.put_string(e->url);
        w.put_bool(e->fields.count(core::kOtpField) > 0);
        w.put_bool(e->has_passkey());
    }
    return out;
}

}  // namespace

void prepare_entry_list(const UnlockedVault& open) {
    ListIndex& index = current_index(open);
    index.whole_reply = summaries_reply(search(index, std::nullopt));
}

Result<std::vector<EntrySummary>> list_entries(const std::optional<std::string>& query) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    std::vector<EntrySummary> out;
    for (const core::Entry* e : search(current_index(*open), query)) out.push_back(summary(*e));
    return out;
}

Result<Bytes> list_entries_reply(const std::optional<std::string>& query) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    ListIndex& index = current_index(*open);
    // The reply prepared at the open serves the first list of everything, once.
    if (index.whole_reply && without_terms(query)) {
        Bytes out = std::move(*index.whole_reply);
        index.whole_reply.reset();
        return out;
    }
    return summaries_reply(search(index, query));
}

Result<EntryDetail> entry(const std::string& id) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    auto parsed = parse_entry_id(id);
    if (!parsed) return Unexpected<Error>(parsed.error());
    const core::Entry* e = open->vault.find_entry(*parsed);
    if (e == nullptr) return error(ErrorCode::EntryNotFound, kEntryNotFound);

    EntryDetail d;
    d.id = e->id.to_string();
    d.title = e->title;
    d.username = e->username;
    d.password = e->password;
    d.url = e->url;
    d.notes = e->notes;
    d.has_otp = e->fields.count(core::kOtpField) > 0;
    d.has_passkey = e->has_passkey();
    d.fields.reserve(e->fields.size());
    for (const auto& [key, value] : e->fields) {  // std::map: ascending byte order
        d.fields.push_back(EntryField{key, value.text, value.is_protected()});
    }
    d.tags = e->tags;
    d.created = rfc3339_utc(e->created);
    d.modified = rfc3339_utc(e->modified);
    return d;
}

Result<std::string> add_entry(const EntryInput& input) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();

    // Parse before building anything: a bad code adds nothing.
    std::optional<core::OtpSecret> otp;
    if (input.otp && !input.otp->empty()) {
        auto parsed = core::OtpSecret::parse(*input.otp);
        if (!parsed) return error_from(parsed.error());
        otp = std::move(*parsed);
    }
    core::Entry e;
    e.id = core::EntryId::new_v4();
    e.title = input.title;
    e.username = input.username;
    e.password = input.password;
    e.url = input.url;
    e.notes = input.notes;
    e.created = core::Time::now();
    e.modified = e.created;
    if (otp) e.fields[core::kOtpField] = core::FieldValue::protect(otp->to_uri());
    std::string id = e.id.to_string();
    open->vault.root.entries.push_back(std::move(e));
    return id;
}

Result<void> update_entry(const std::string& id, const EntryInput& input) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    auto parsed = parse_entry_id(id);
    if (!parsed) return Unexpected<Error>(parsed.error());
    core::Entry* e = open->vault.find_entry_mut(*parsed);
    if (e == nullptr) return error(ErrorCode::EntryNotFound, kEntryNotFound);

    // A one-time code that does not parse changes nothing: check it before the first change.
    std::optional<core::OtpSecret> otp;
    if (input.otp && !input.otp->empty()) {
        auto secret = core::OtpSecret::parse(*input.otp);
        if (!secret) return error_from(secret.error());
        otp = std::move(*secret);
    }

    core::Entry snapshot = *e;
    snapshot.history.clear();
    e->history.push_back(std::move(snapshot));
    if (e->history.size() > kMaxHistory) {
        e->history.erase(
            e->history.begin(),
            e->history.begin() + static_cast<std::ptrdiff_t>(e->history.size() - kMaxHistory));
    }
    e->title = input.title;
    e->username = input.username;
    e->password = input.password;
    e->url = input.url;
    e->notes = input.notes;
    if (input.otp) {
        if (otp) {
            e->set_otp(*otp);
        } else {
            e->clear_otp();
        }
    }
    e->touch();
    return {};
}

Result<bool> delete_entry(const std::string& id) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    auto parsed = parse_entry_id(id);
    if (!parsed) return Unexpected<Error>(parsed.error());
    if (!open->vault.root.remove_entry(*parsed)) return false;
    open->vault.deleted[*parsed] = core::Time::now();
    return true;
}

Result<OtpStatus> otp_code(const std::string& id) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    auto parsed = parse_entry_id(id);
    if (!parsed) return Unexpected<Error>(parsed.error());
    const core::Entry* e = open->vault.find_entry(*parsed);
    if (e == nullptr) return error(ErrorCode::EntryNotFound, kEntryNotFound);
    const std::optional<core::OtpSecret> secret = e->otp();
    if (!secret) return error(ErrorCode::EntryHasNoOtp, kEntryHasNoOtp);

    OtpStatus status;
    const core::Time now = core::Time::now();
    status.code = secret->code_at(now);
    status.seconds_remaining = secret->seconds_remaining_at(now);
    if (secret->kind.is_totp()) {
        status.period = secret->kind.period;
    } else if (secret->kind.is_steam()) {
        status.period = 30;
    } else {
        status.period = 0;
    }
    return status;
}

Result<bool> clear_passkey(const std::string& id) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    auto parsed = parse_entry_id(id);
    if (!parsed) return Unexpected<Error>(parsed.error());
    core::Entry* e = open->vault.find_entry_mut(*parsed);
    if (e == nullptr) return false;
    e->clear_passkey();
    return true;
}

Result<std::vector<EntrySummary>> match_url(const std::string& url) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    std::vector<EntrySummary> out;
    for (const core::Entry* e : core::match_entries(open->vault, url)) out.push_back(summary(*e));
    return out;
}

EntryInput entry_input_default() { return EntryInput{}; }

}  // namespace tessarn::bridge
