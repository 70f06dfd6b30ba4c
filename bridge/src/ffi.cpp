// The C interface for logins and one-time codes.
#include "tessarn/ffi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <botan/mem_ops.h>

#include "ffi_support.h"
#include "tessarn/core/otp.h"
#include "tessarn/core/search.h"
#include "tessarn/core/urlmatch.h"

namespace tessarn::bridge::ffi {
namespace {

// The reply object is built before the entry is moved into the vault. create_login_json either
// hands it to into_c_string or calls wipe_json on it, and both scrub the password it copies.
Json login_info(const core::Entry& entry) {
    Json j = Json::object();
    j["id"] = entry.id.to_string();
    j["title"] = entry.title;
    j["username"] = entry.username;
    j["password"] = entry.password;
    j["url"] = entry.url;
    return j;
}

// The same object written straight into the result: a list of logins skips the copies of every
// password a JSON document would hold.
bool write_login(CompactWriter& w, const core::Entry& entry) {
    // The id as EntryId::to_string writes it, without a string of its own per login.
    static constexpr char kHex[] = "0123456789abcdef";
    // 38 bytes is two quotes, 32 hex digits and 4 hyphens, which fits exactly a 16-byte id.
    char id[38];
    std::size_t n = 0;
    id[n++] = '"';
    for (std::size_t i = 0; i < entry.id.bytes().size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) id[n++] = '-';
        // The high nibble comes first: byte 0xA7 writes 'a' then '7'.
        id[n++] = kHex[entry.id.bytes()[i] >> 4];
        id[n++] = kHex[entry.id.bytes()[i] & 0xF];
    }
    id[n++] = '"';
    // The id holds only hex digits and hyphens, so it is written raw with no escaping.
    w.raw("{\"id\":");
    w.raw(std::string_view(id, n));
    w.raw(",\"title\":");
    // string() fails only while measuring, on text that is not valid UTF-8; one such field makes
    // the whole list answer null.
    if (!w.string(entry.title)) return false;
    w.raw(",\"username\":");
    if (!w.string(entry.username)) return false;
    w.raw(",\"password\":");
    if (!w.string(entry.password)) return false;
    w.raw(",\"url\":");
    if (!w.string(entry.url)) return false;
    w.put('}');
    return true;
}

// write_c_string runs this lambda twice, first to measure and then to write, so it must produce
// the same bytes both times. An empty list gives "[]".
char* logins_c_string(const std::vector<const core::Entry*>& logins) {
    return write_c_string([&](CompactWriter& w) {
        w.put('[');
        for (std::size_t i = 0; i < logins.size(); ++i) {
            // A comma goes before every login but the first.
            if (i > 0) w.put(',');
            if (!write_login(w, *logins[i])) return false;
        }
        w.put(']');
        return true;
    });
}

// Identifies a code-bearing entry without its password or code. The id goes under "entry_id" here,
// not "id" as in login_info.
Json otp_identity(const core::Entry& entry) {
    Json j = Json::object();
    j["entry_id"] = entry.id.to_string();
    j["title"] = entry.title;
    j["username"] = entry.username;
    j["url"] = entry.url;
    return j;
}

// One reading of the current code and the seconds it stays valid.
struct OtpNow {
    std::string code;
    std::uint32_t seconds_remaining = 0;
};

// The current code of the entry's secret; a counter-based secret is read, never advanced.
std::optional<OtpNow> otp_of(const core::Entry& entry) {
    // otp() hands back a parsed copy that holds the secret. That copy is wiped below once the code
    // has been computed.
    auto secret = entry.otp();
    if (!secret) return std::nullopt;
    const core::Time now = core::Time::now();
    // Both values use the same instant, so the code and its remaining seconds agree.
    OtpNow result{secret->code_at(now), secret->seconds_remaining_at(now)};
    wipe(secret->secret);
    return result;
}

// Parses the OTP settings only to test that they exist, then scrubs the parsed secret.
bool has_otp(const core::Entry& entry) {
    auto secret = entry.otp();
    if (!secret) return false;
    wipe(secret->secret);
    return true;
}

// Stable sort by the title with full Unicode lower-casing, byte order. The keys share one
// buffer: one allocation for all of them instead of one per title.
void sort_by_title(std::vector<const core::Entry*>& entries) {
    // Keys are kept as offsets, not views. Appending a lowered non-ASCII title can reallocate the
    // buffer, which would leave earlier views dangling.
    struct Keyed {
        std::size_t offset, size;
        const core::Entry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    std::string keys;
    std::size_t total = 0;
    // The reserve is exact when every title is ASCII. Lowering a non-ASCII title can change its
    // length, so the buffer may still grow.
    for (const auto* e : entries) total += e->title.size();
    keys.reserve(total);
    for (const auto* e : entries) {
        const std::size_t offset = keys.size();
        const std::string_view title = e->title;
        // ASCII fast path: only A-Z are folded, so "GitHub" becomes the key "github".
        if (std::all_of(title.begin(), title.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            for (const char c : title)
                keys.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        } else {
            keys += core::unicode_lower(title);
        }
        keyed.push_back(Keyed{offset, keys.size() - offset, e});
    }
    // The view is taken only after every key has been appended, so no later append can move the
    // bytes under it.
    const std::string_view all = keys;
    // The comparison is byte by byte: "Zeta" and "alpha" become "zeta" and "alpha", so alpha sorts
    // first. Equal keys keep their input order.
    std::stable_sort(keyed.begin(), keyed.end(), [all](const Keyed& a, const Keyed& b) {
        return all.substr(a.offset, a.size) < all.substr(b.offset, b.size);
    });
    // The sorted pointers are written back over the caller's vector, which is the same size.
    for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].entry;
}

// Text only: the part after the first "://" (up to a second one), cut at its first "/".
std::string title_from_url(std::string_view url) {
    if (url.empty()) return {};
    std::string_view rest = url;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        rest = url.substr(scheme_end + 3);
        if (const auto second = rest.find("://"); second != std::string_view::npos) {
            rest = rest.substr(0, second);
        }
    }
    rest = rest.substr(0, rest.find('/'));
    return std::string(rest.empty() ? url : rest);
}

// An empty title is taken from the URL and an empty password is replaced by a generated one. The
// login goes at the end of the root group, and the reply carries the login plus the re-encoded
// vault.
char* create_login_json(VaultCopy& copy, std::string_view title, std::string_view username,
                        std::string_view password, std::string_view url) {
    core::Entry entry;
    entry.title = title.empty() ? title_from_url(url) : std::string(title);
    entry.username = std::string(username);
    entry.password = password.empty() ? generate_password() : std::string(password);
    entry.url = std::string(url);
    entry.created = core::Time::now();
    entry.modified = entry.created;
    Json result = login_info(entry);
    // Room is made first so that push_back does not reallocate. A reallocation would leave
    // moved-from entries in freed storage without wiping them.
    make_room_for_entry(copy.vault().root.entries);
    copy.vault().root.entries.push_back(std::move(entry));
    // The vault copy is scrubbed and emptied here whether or not saving succeeds.
    auto file = copy.encode_and_release();
    if (!file) {
        wipe_json(result);
        return nullptr;
    }
    return into_c_string(result, "new_vault", *file);
}

// Answers null for a malformed id or an unknown entry. When link_url reports false, the reply is
// {"linked":false} and no new vault is encoded.
char* link_login_json(VaultCopy& copy, std::string_view id_text, std::string_view url) {
    const auto id = core::EntryId::parse(id_text);
    if (!id) return nullptr;
    core::Entry* entry = copy.vault().find_entry_mut(*id);
    if (entry == nullptr) return nullptr;
    Json result = Json::object();
    if (!core::link_url(*entry, url)) {
        result["linked"] = false;
        return into_c_string(result);
    }
    auto file = copy.encode_and_release();
    if (!file) return nullptr;
    result["linked"] = true;
    return into_c_string(result, "new_vault", *file);
}

}  // namespace
}  // namespace tessarn::bridge::ffi

using namespace tessarn;
using namespace tessarn::bridge::ffi;

// Lists every live entry that has a username or a password, sorted by title. Answers null when the
// vault does not open.
extern "C" char* tessarn_autofill_all(const uint8_t* vault, size_t vault_len,
                                      const char* password) {
    return guarded([&]() -> char* {
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        std::vector<const core::Entry*> logins;
        for (const auto* e : copy->vault().live_entries()) {
            if (!e->username.empty() || !e->password.empty()) logins.push_back(e);
        }
        sort_by_title(logins);
        return logins_c_string(logins);
    });
}

// The URL is checked before the vault is decrypted. The logins keep the order match_entries
// returns, without sorting by title.
extern "C" char* tessarn_autofill_match(const uint8_t* vault, size_t vault_len,
                                        const char* password, const char* url) {
    return guarded([&]() -> char* {
        const auto url_text = text_arg(url);
        if (!url_text) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return logins_c_string(core::match_entries(copy->vault(), *url_text));
    });
}

// All four texts must be non-null valid UTF-8. Empty title and empty login password are allowed
// and are filled in by create_login_json.
extern "C" char* tessarn_autofill_create(const uint8_t* vault, size_t vault_len,
                                         const char* password, const char* title,
                                         const char* username, const char* login_password,
                                         const char* url) {
    return guarded([&]() -> char* {
        const auto title_text = text_arg(title);
        const auto user_text = text_arg(username);
        const auto password_text = text_arg(login_password);
        const auto url_text = text_arg(url);
        if (!title_text || !user_text || !password_text || !url_text) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return create_login_json(*copy, *title_text, *user_text, *password_text, *url_text);
    });
}

// The entry id and the URL must be non-null valid UTF-8 before the vault is opened.
extern "C" char* tessarn_autofill_link(const uint8_t* vault, size_t vault_len, const char* password,
                                       const char* entry_id, const char* url) {
    return guarded([&]() -> char* {
        const auto id_text = text_arg(entry_id);
        const auto url_text = text_arg(url);
        if (!id_text || !url_text) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        return link_login_json(*copy, *id_text, *url_text);
    });
}

// Only entries with a URL and OTP settings are listed, sorted by title, with identities only and
// no codes.
extern "C" char* tessarn_otp_all(const uint8_t* vault, size_t vault_len, const char* password) {
    return guarded([&]() -> char* {
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        std::vector<const core::Entry*> with_codes;
        for (const auto* e : copy->vault().live_entries()) {
            if (!e->url.empty() && has_otp(*e)) with_codes.push_back(e);
        }
        sort_by_title(with_codes);
        Json result = Json::array();
        for (const auto* e : with_codes) result.push_back(otp_identity(*e));
        return into_c_string(result);
    });
}

// The id text is only UTF-8-checked before opening; it is parsed after the vault opens. Null
// answers a bad id, an unknown entry or an entry without OTP.
extern "C" char* tessarn_otp_code(const uint8_t* vault, size_t vault_len, const char* password,
                                  const char* entry_id) {
    return guarded([&]() -> char* {
        const auto id_text = text_arg(entry_id);
        if (!id_text) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        const auto id = core::EntryId::parse(*id_text);
        if (!id) return nullptr;
        const core::Entry* entry = copy->vault().find_entry(*id);
        if (entry == nullptr) return nullptr;
        auto otp = otp_of(*entry);
        if (!otp) return nullptr;
        Json result = Json::object();
        result["code"] = std::move(otp->code);
        result["seconds_remaining"] = otp->seconds_remaining;
        return into_c_string(result);
    });
}

// Matching entries without OTP settings are skipped. The rest carry their identity, current code
// and seconds remaining, in match order.
extern "C" char* tessarn_otp_match(const uint8_t* vault, size_t vault_len, const char* password,
                                   const char* url) {
    return guarded([&]() -> char* {
        const auto url_text = text_arg(url);
        if (!url_text) return nullptr;
        auto copy = open_copy(vault, vault_len, password);
        if (!copy) return nullptr;
        Json result = Json::array();
        for (const auto* e : core::match_entries(copy->vault(), *url_text)) {
            auto otp = otp_of(*e);
            if (!otp) continue;
            Json item = otp_identity(*e);
            item["code"] = std::move(otp->code);
            item["seconds_remaining"] = otp->seconds_remaining;
            result.push_back(std::move(item));
        }
        return into_c_string(result);
    });
}

// The callback returns null because only its side effect matters. opens stays false unless
// open_copy returned a vault.
extern "C" int tessarn_vault_opens(const uint8_t* vault, size_t vault_len, const char* password) {
    bool opens = false;
    guarded([&]() -> char* {
        opens = open_copy(vault, vault_len, password) != nullptr;
        return nullptr;
    });
    return opens ? 1 : 0;
}

// Accepts null. Otherwise it expects a NUL-terminated string from write_c_string, whose length
// strlen finds before scrubbing.
extern "C" void tessarn_string_free(char* result) {
    if (result == nullptr) return;
    // Results can carry passwords: overwrite before the memory goes back.
    Botan::secure_scrub_memory(result, std::strlen(result));
    // free pairs with the malloc in write_c_string.
    std::free(result);
}
