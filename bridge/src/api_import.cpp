// Import and duplicate functions.
#include <algorithm>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/core/dedupe.h"
#include "tessarn/core/entry_fields.h"
#include "tessarn/core/import_merge.h"
#include "tessarn/core/imports/imports.h"
#include "tessarn/core/otp.h"
#include "tessarn/core/passkey.h"
#include "tessarn/kdbx/merge_import_kdbx.h"

namespace tessarn::bridge {
namespace {
// Narrows a report count to the 32-bit fields of the summaries.
std::uint32_t count(std::uint64_t n) { return static_cast<std::uint32_t>(n); }
// A view of the bytes as characters, made without a copy; it is valid only while bytes lives.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

Result<ImportSummary> import_export(const Bytes& bytes, const std::string& name,
                                    const std::string& password) {
    // import_auto chooses the format. A parse failure returns here, before the session is touched.
    auto imported = core::imports::import_auto(as_text(bytes), name);
    if (!imported) return error_from(imported.error());
    const core::imports::ImportReport& report = imported->report;
    // The summary is read from the report before the vault is moved out of imported.
    ImportSummary out{report.format,          count(report.folders),
                      count(report.entries),  count(report.with_password),
                      count(report.with_otp), count(report.with_passkey)};
    auto fresh = std::make_unique<UnlockedVault>(std::move(imported->vault), password, name);
    // Declared outside the block so that the replaced vault, if there was one, is destroyed after
    // the lock is released. The slot is swapped whether or not a vault was open, and no unlocked
    // vault is needed.
    std::unique_ptr<UnlockedVault> previous;
    {
        auto guard = vault_session().lock();
        previous = std::exchange(guard.slot(), std::move(fresh));
    }
    return out;
}

namespace {

ImportMergeSummary merge_summary(const core::ImportMergeReport& report) {
    ImportMergeSummary out;
    out.format = report.source;
    out.added = static_cast<std::uint32_t>(report.added);
    out.skipped = static_cast<std::uint32_t>(report.skipped);
    out.conflicts.reserve(report.conflicts.size());
    for (const core::ImportConflict& c : report.conflicts) {
        out.conflicts.push_back(ImportMergeConflict{.title = c.title,
                                                    .url = c.url,
                                                    .username = c.username,
                                                    .stored_title = c.stored_title});
    }
    return out;
}

// Any tag other than the two named here gets the CSV label.
const char* source_label(const std::string& format_tag) {
    if (format_tag == "keepass_xml") return "KeePass XML";
    if (format_tag == "bitwarden") return "Bitwarden";
    return "CSV";
}

}  // namespace

Result<ImportMergeSummary> merge_import(const Bytes& bytes) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    // The text is parsed while the lock is held, after the locked check. The staged vault is only
    // merged into the open one and is never installed.
    auto imported = core::imports::import_auto(as_text(bytes), "import-stage");
    if (!imported) return error_from(imported.error());
    const core::ImportMergeReport report = core::merge_import_into(
        open->vault, imported->vault, source_label(imported->report.format), core::Time::now());
    return merge_summary(report);
}

Result<ImportMergeSummary> merge_import_kdbx(const Bytes& bytes, const std::string& password,
                                             const std::optional<Bytes>& keyfile,
                                             const std::string& source_label_text) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    // An empty password with a key file means "key file only"; without one it is a password.
    kdbx::UnlockKey key(
        password.empty() && keyfile ? std::nullopt : std::optional<std::string>(password), keyfile);
    // A failure to open or merge the file is passed on through error_from.
    auto report =
        kdbx::merge_import_kdbx(open->vault, bytes, key, source_label_text, core::Time::now());
    if (!report) return error_from(report.error());
    return merge_summary(*report);
}

Result<std::vector<DuplicateGroup>> list_duplicate_groups() {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return vault_locked();
    std::vector<DuplicateGroup> out;
    // Each duplicate group from the core becomes one output group with the same key.
    for (const core::dedupe::DuplicateGroup& group : core::find_duplicate_groups(open->vault)) {
        DuplicateGroup g;
        g.key = group.key;
        for (const core::EntryId& id : group.entry_ids) {
            const core::Entry* e = open->vault.find_entry(id);
            // An id the vault no longer resolves is left out, so a group may hold fewer entries
            // than the core listed.
            if (e == nullptr) continue;
            DuplicateEntry d;
            d.id = id.to_string();
            for (const core::EntryTextField& field : core::kEntryTextFields)
                if (std::string* text = d.text_field(field.merge_name)) *text = e->*field.member;
            d.modified = unix_millis(e->modified);
            d.has_otp = e->otp().has_value();
            d.has_passkey = e->passkey().has_value();
            g.entries.push_back(std::move(d));
        }
        out.push_back(std::move(g));
    }
    return out;
}

Result<std::string> merge_duplicates(const std::vector<std::string>& ids,
                                     const MergeSelection& selection) {
    auto guard = vault_session().lock();
    UnlockedVault* open = guard.open();
    if (open == nullptr) return vault_locked();
    std::vector<core::EntryId> parsed;
    parsed.reserve(ids.size());
    // Every id is parsed before anything else. One malformed id fails the whole call with its
    // parse error, and no entry is changed.
    for (const std::string& text : ids) {
        auto id = parse_entry_id(text);
        if (!id) return Unexpected<Error>(id.error());
        parsed.push_back(*id);
    }
    core::MergeChoice choice;
    for (const core::EntryTextField& field : core::kEntryTextFields) {
        // A part left without a pick keeps the kept entry's value, filled by the fold.
        const std::string* text = selection.text_field(field.merge_name);
        // An empty string counts as no pick, the same as a missing one.
        if (text == nullptr || text->empty()) continue;
        auto id = parse_entry_id(*text);
        if (!id) return Unexpected<Error>(id.error());
        *choice.text(field.merge_name) = *id;
    }
    if (selection.otp) {
        auto id = parse_entry_id(*selection.otp);
        if (!id) return Unexpected<Error>(id.error());
        choice.otp = *id;
    }
    // Fewer than two distinct entries: answer before the merge can touch anything.
    std::vector<core::EntryId> present;
    // Missing ids and repeats are not counted. For {a, a, x} with x absent, present is {a}, so the
    // call ends with NothingToMerge.
    for (const core::EntryId& id : parsed) {
        if (open->vault.find_entry(id) != nullptr &&
            std::find(present.begin(), present.end(), id) == present.end()) {
            present.push_back(id);
        }
    }
    if (present.size() < 2) return error(ErrorCode::NothingToMerge, kNothingToMerge);
    // The full parsed list goes to the merge, repeats and missing ids included. It yields the kept
    // entry's id, or nothing, which gets the same NothingToMerge error.
    const auto kept = core::merge_entries_manual(open->vault, parsed, choice, core::Time::now());
    if (!kept) return error(ErrorCode::NothingToMerge, kNothingToMerge);
    return kept->to_string();
}

}  // namespace tessarn::bridge
