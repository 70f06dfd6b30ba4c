#include "tessarn/core/import_merge.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>
#include <unordered_map>

#include "otpurl_unicode.h"
#include "tessarn/core/urlmatch.h"

namespace tessarn::core {
namespace {

constexpr std::string_view kImportedSuffix = " (imported)";
constexpr std::string_view kImportedMarker = "(imported)";

std::string trimmed_lower(std::string_view text) { return unicode::to_lower(unicode::trim(text)); }

// Percent-encodes what a browser's URL parser accepts but RFC 3986 does not: bytes outside
// ASCII anywhere, and spaces and a few marks after the host.
std::string browser_escaped(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::size_t scheme_end = url.find("://");
    const std::size_t tail =
        url.find_first_of("/?#", scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        const bool in_tail = tail != std::string_view::npos && i > tail;
        if (byte >= 0x80 ||
            (in_tail && std::string_view(" \"<>\\^`{|}").find(url[i]) != std::string_view::npos)) {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(url[i]);
        }
    }
    return out;
}

std::string host_of(std::string_view url_text) {
    const std::string_view trimmed = unicode::trim(url_text);
    if (trimmed.empty()) return {};
    std::string candidate(trimmed);
    if (candidate.find("://") == std::string::npos) candidate.insert(0, "https://");
    const std::string escaped = browser_escaped(candidate);
    const auto parsed = boost::urls::parse_uri(escaped);
    if (!parsed) return unicode::to_lower(trimmed);
    std::string host = unicode::to_lower(parsed->host());
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

std::string key_of(const Fingerprint& fp) {
    std::string key;
    key.reserve(fp.title.size() + fp.host.size() + fp.username.size() + 2);
    key.append(fp.title).push_back('\0');
    key.append(fp.host).push_back('\0');
    key.append(fp.username);
    return key;
}

// Whether `existing` already holds everything worth keeping that `imported` brings, given
// equal passwords: its custom fields (one-time code, passkey, further URLs...), notes and
// attachments.
bool covers(const Entry& existing, const Entry& imported) {
    if (existing.password != imported.password) return false;
    std::optional<std::vector<std::string>> urls;
    for (const auto& [name, value] : imported.fields) {
        if (value.text.empty()) continue;
        auto it = existing.fields.find(name);
        if (it != existing.fields.end() && it->second.text == value.text) continue;
        // Further URLs are kept under names of their own ("KP2A_URL_1", an importer's
        // "URL_2"...): one the login already has, under any name, is known.
        if (!urls) urls = entry_urls(existing);
        if (std::find(urls->begin(), urls->end(), value.text) == urls->end()) return false;
    }
    const std::string_view notes = unicode::trim(imported.notes);
    if (!notes.empty() && existing.notes.find(notes) == std::string::npos) return false;
    for (const Attachment& a : imported.attachments) {
        const bool held = std::any_of(existing.attachments.begin(), existing.attachments.end(),
                                      [&](const Attachment& mine) { return mine.data == a.data; });
        if (!held) return false;
    }
    return true;
}

}  // namespace

Fingerprint Fingerprint::of(const Entry& entry) {
    return {trimmed_lower(entry.title), host_of(entry.url), trimmed_lower(entry.username)};
}

Entry clone_with_fresh_id(const Entry& entry, const Time& now) {
    Entry copy = entry;
    copy.id = EntryId();
    copy.modified = now;
    copy.history.clear();
    return copy;
}

ImportMergeReport merge_import_into(Vault& vault, const Vault& imported, const std::string& source,
                                    const Time& now) {
    ImportMergeReport report;
    report.source = source;

    // Fixed before anything is added: imported entries are never compared with each other.
    // What sits in either recycle bin is deleted to the user: it neither hides an import nor is
    // brought back by one.
    const std::vector<const Entry*> existing = vault.live_entries();
    std::unordered_map<std::string, std::vector<const Entry*>> logins;
    // Copies an earlier import stored under "title (imported)", by the fingerprint of the entry
    // they were made from, so that importing the same file again adds no second copy.
    std::unordered_map<std::string, std::vector<const Entry*>> copies;
    for (const Entry* e : existing) {
        Fingerprint fp = Fingerprint::of(*e);
        logins[key_of(fp)].push_back(e);
        if (fp.title.ends_with(kImportedMarker)) {
            fp.title = std::string(unicode::trim(
                std::string_view(fp.title).substr(0, fp.title.size() - kImportedMarker.size())));
            copies[key_of(fp)].push_back(e);
        }
    }

    std::vector<Entry> added;
    for (const Entry* incoming : imported.live_entries()) {
        const Fingerprint fp = Fingerprint::of(*incoming);
        if (fp.empty() || existing.empty()) {
            added.push_back(clone_with_fresh_id(*incoming, now));
            ++report.added;
            continue;
        }
        const std::string key = key_of(fp);
        const auto direct = logins.find(key);
        const auto earlier = copies.find(key);
        const bool matched = direct != logins.end();
        if (!matched && earlier == copies.end()) {
            added.push_back(clone_with_fresh_id(*incoming, now));
            ++report.added;
            continue;
        }
        bool known = false;
        for (const auto* list : {matched ? &direct->second : nullptr,
                                 earlier != copies.end() ? &earlier->second : nullptr}) {
            if (!list) continue;
            for (const Entry* e : *list) known = known || covers(*e, *incoming);
        }
        if (known) {
            ++report.skipped;
            continue;
        }
        if (!matched) {  // only an earlier copy with other data: a new login after all
            added.push_back(clone_with_fresh_id(*incoming, now));
            ++report.added;
            continue;
        }
        // A login with the same fingerprint but another password, or the same password and
        // something it lacks: keep the imported version beside it.
        const auto same_password = [&](const Entry* e) {
            return e->password == incoming->password;
        };
        if (std::any_of(direct->second.begin(), direct->second.end(), same_password) ||
            (earlier != copies.end() &&
             std::any_of(earlier->second.begin(), earlier->second.end(), same_password)))
            ++report.kept_for_extras;
        Entry copy = clone_with_fresh_id(*incoming, now);
        copy.title = incoming->title + std::string(kImportedSuffix);
        report.conflicts.push_back(
            {incoming->title, incoming->url, incoming->username, copy.title});
        added.push_back(std::move(copy));
    }

    if (added.empty()) return report;
    Group group;
    group.id = EntryId();
    group.name = "Imported from " + source + " (" + now.to_iso_date() + ")";
    group.created = group.modified = now;
    group.entries = std::move(added);
    vault.root.groups.push_back(std::move(group));
    vault.meta.modified = now;
    return report;
}

}  // namespace tessarn::core
