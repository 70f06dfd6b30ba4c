// Entry functions: search, read, create, change, delete, one-time codes, passkeys, URL matching.
#include <algorithm>
#include <memory>
#include <optional>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/dispatcher.h"
#include "tessarn/core/entry_fields.h"
#include "tessarn/core/otp.h"
#include "tessarn/core/search.h"
#include "tessarn/core/urlmatch.h"

namespace tessarn::bridge {

EntrySummary summary(const core::Entry& e) {
    return EntrySummary{.id = e.id.to_string(),
                        .title = e.title,
                        .username = e.username,
                        .url = e.url,
                        .has_otp = e.fields.count(core::kOtpField) > 0,
                        .has_passkey = e.has_passkey()};
}

// What the list needs of an open vault at one generation: its live entries ready to search, and
// the reply for all of them until a list takes it.
struct ListIndex {
    ListIndex(std::uint64_t at, std::vector<const core::Entry*> entries)
        : generation(at), search(std::move(entries)) {}
    std::uint64_t generation = 0;
    core::EntrySearch search;
    std::optional<Bytes> whole_reply;
};

namespace {

// The index of the vault as it is now; rebuilt when a change moved the generation.
ListIndex& current_index(const UnlockedVault& open) {
    if (!open.list || open.list->generation != open.generation)
        open.list = std::make_shared<ListIndex>(open.generation, open.vault.live_entries());
    return *open.list;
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
    index.whole_reply = summaries_reply(index.search.find(std::nullopt));
}

Result<std::vector<EntrySummary>> list_entries(const std::optional<std::string>& query) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    std::vector<EntrySummary> out;
    for (const core::Entry* e : current_index(*open).search.find(query)) out.push_back(summary(*e));
    return out;
}

Result<Bytes> list_entries_reply(const std::optional<std::string>& query) {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    ListIndex& index = current_index(*open);
    // The reply prepared at the open serves the first list of everything, once.
    if (index.whole_reply && core::without_terms(query)) {
        Bytes out = std::move(*index.whole_reply);
        index.whole_reply.reset();
        return out;
    }
    return summaries_reply(index.search.find(query));
}

Result<EntryDetail> entry(const std::string& id) {
    return with_entry(id, [](const core::Vault&, const core::Entry& e) -> Result<EntryDetail> {
        EntryDetail d;
        d.id = e.id.to_string();
        for (const core::EntryTextField& field : core::kEntryTextFields)
            if (std::string* text = d.text_field(field.merge_name)) *text = e.*field.member;
        d.has_otp = e.fields.count(core::kOtpField) > 0;
        d.has_passkey = e.has_passkey();
        d.fields.reserve(e.fields.size());
        for (const auto& [key, value] : e.fields) {  // std::map: ascending byte order
            d.fields.push_back(
                EntryField{.key = key, .value = value.text, .is_protected = value.is_protected()});
        }
        d.tags = e.tags;
        d.created = rfc3339_utc(e.created);
        d.modified = rfc3339_utc(e.modified);
        return d;
    });
}

namespace {

// The entry's text parts from the input, each by its name.
void take_texts(const EntryInput& input, core::Entry& e) {
    for (const core::EntryTextField& field : core::kEntryTextFields)
        if (const std::string* text = input.text_field(field.merge_name)) e.*field.member = *text;
}

}  // namespace

namespace {

// A new entry from the input in `group` (the root when none); its id. The vault is open.
Result<std::string> add_entry_to(core::Group& group, const EntryInput& input) {
    // Parse before building anything: a bad code adds nothing.
    std::optional<core::OtpSecret> otp;
    if (input.otp && !input.otp->empty()) {
        auto parsed = core::OtpSecret::parse(*input.otp);
        if (!parsed) return error_from(parsed.error());
        otp = std::move(*parsed);
    }
    core::Entry e;
    e.id = core::EntryId::new_v4();
    take_texts(input, e);
    e.created = core::Time::now();
    e.modified = e.created;
    if (otp) e.fields[core::kOtpField] = core::FieldValue::protect(otp->to_uri());
    std::string id = e.id.to_string();
    group.entries.push_back(std::move(e));
    return id;
}

}  // namespace

Result<std::string> add_entry(const EntryInput& input) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    return add_entry_to(open->vault.root, input);
}

Result<std::string> add_entry_in_group(const std::string& group, const EntryInput& input) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    const auto id = core::EntryId::parse(group);
    core::Group* target = id ? live_group(open->vault, *id) : nullptr;
    if (target == nullptr) return error(ErrorCode::GroupNotFound, "group not found");
    return add_entry_to(*target, input);
}

Result<void> update_entry(const std::string& id, const EntryInput& input) {
    return with_entry(id, [&input](core::Vault&, core::Entry& e) -> Result<void> {
        // A one-time code that does not parse changes nothing: check it before the first change.
        std::optional<core::OtpSecret> otp;
        if (input.otp && !input.otp->empty()) {
            auto secret = core::OtpSecret::parse(*input.otp);
            if (!secret) return error_from(secret.error());
            otp = std::move(*secret);
        }

        e.keep_version();
        take_texts(input, e);
        if (input.otp) {
            if (otp) {
                e.set_otp(*otp);
            } else {
                e.clear_otp();
            }
        }
        e.touch();
        return {};
    });
}

Result<bool> delete_entry(const std::string& id) {
    return with_entry(
        id,
        [](core::Vault& vault, core::Entry& e) -> Result<bool> {
            const core::EntryId removed = e.id;
            if (!vault.root.remove_entry(removed)) return false;
            vault.deleted[removed] = core::Time::now();
            return true;
        },
        false);
}

Result<OtpStatus> otp_code(const std::string& id) {
    return with_entry(id, [](const core::Vault&, const core::Entry& e) -> Result<OtpStatus> {
        const std::optional<core::OtpSecret> secret = e.otp();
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
    });
}

Result<bool> clear_passkey(const std::string& id) {
    return with_entry(
        id,
        [](core::Vault&, core::Entry& e) -> Result<bool> {
            e.clear_passkey();
            return true;
        },
        false);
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
