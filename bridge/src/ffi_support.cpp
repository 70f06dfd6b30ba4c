/*
 * Holds the shared machinery behind the C functions: opening a vault copy from caller bytes,
 * re-encoding it, writing JSON replies and scrubbing secrets. open_copy builds a VaultCopy from
 * the bytes, the password and, if a CallKeyFile is alive on the calling thread, the key file it
 * recorded. The caller edits the vault, and encode_and_release saves it and scrubs it.
 * into_c_string then turns the reply into a malloc'd C string. write_c_string runs each writer
 * twice through CompactWriter, once to measure and validate and once to fill the buffer. The wipe
 * helpers overwrite whole buffer capacities, and generate_password draws from the system RNG
 * through uniform_below.
 */
#include "ffi_support.h"

#include <botan/mem_ops.h>
#include <botan/system_rng.h>
#include <cxxabi.h>
#include <fmt/format.h>

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <utility>

#include "tessarn/base/base64.h"
#include "tessarn/bridge/runtime.h"

namespace tessarn::bridge::ffi {
namespace {

// Scrubs the value texts, attachment data, tags, byte fields and the history entries, recursively.
// Custom field names are left as they are.
void wipe_entry(core::Entry& entry) noexcept {
    wipe(entry.title);
    wipe(entry.username);
    wipe(entry.password);
    wipe(entry.url);
    wipe(entry.notes);
    for (auto& [name, value] : entry.fields) wipe(value.text);
    for (auto& attachment : entry.attachments) wipe(attachment.data);
    for (auto& tag : entry.tags) wipe(tag);
    for (auto& old : entry.history) wipe_entry(old);
    if (entry.kdbx_extras) {
        for (auto& [name, bytes] : entry.kdbx_extras->byte_fields) wipe(bytes);
    }
}

// Recurses through the whole tree, so wiping the root group reaches every entry.
void wipe_group(core::Group& group) noexcept {
    wipe(group.name);
    wipe(group.notes);
    for (auto& entry : group.entries) wipe_entry(entry);
    for (auto& sub : group.groups) wipe_group(sub);
}

}  // namespace

// Null or invalid UTF-8 gives nullopt. The view borrows the caller's memory and is valid only
// during the call.
std::optional<std::string_view> text_arg(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    if (!is_valid_utf8(view)) return std::nullopt;
    return view;
}

// Logs the exception's type name only, never its message. error may be null, and the line then
// says "unknown error".
void log_guarded_failure(const char* function, const std::exception* error) noexcept {
    int status = 0;
    char* demangled =
        error ? abi::__cxa_demangle(typeid(*error).name(), nullptr, nullptr, &status) : nullptr;
    // When demangling fails, the raw type name is logged instead.
    const char* kind = demangled ? demangled : (error ? typeid(*error).name() : "unknown error");
    // Through the bridge's log: the host's sink where it set one, else the system log.
    try {
        bridge::log(LogLevel::Error,
                    fmt::format("tessarn C interface: {} failed: {}", function, kind));
    } catch (...) {
        // Out of memory for the line: the call already answers null, nothing else is lost.
    }
    // __cxa_demangle returns malloc'd memory or null, and free accepts both.
    std::free(demangled);
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    return ::tessarn::base64_encode(data);
}

std::optional<Bytes> base64_decode_strict(std::string_view text) {
    return ::tessarn::base64_decode(text);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return ::tessarn::base64_encode(data, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    return ::tessarn::base64_decode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// The whole capacity is scrubbed, not just the size, so leftovers of earlier, longer contents are
// overwritten too. clear keeps the buffer.
void wipe(std::string& text) noexcept {
    if (text.capacity() > 0) Botan::secure_scrub_memory(text.data(), text.capacity());
    text.clear();
}

void wipe(Bytes& bytes) noexcept {
    if (bytes.capacity() > 0) Botan::secure_scrub_memory(bytes.data(), bytes.capacity());
    bytes.clear();
}

void wipe_vault(core::Vault& vault) noexcept {
    wipe(vault.meta.name);
    wipe(vault.meta.description);
    wipe_group(vault.root);
}

// If the vector is full, the entries are moved into storage of capacity 2n+1, so size 3 with
// capacity 3 becomes capacity 7. Either way, one push_back afterwards does not reallocate.
void make_room_for_entry(std::vector<core::Entry>& entries) {
    if (entries.size() < entries.capacity()) return;
    std::vector<core::Entry> grown;
    grown.reserve(entries.size() * 2 + 1);
    for (core::Entry& e : entries) grown.push_back(std::move(e));
    // Moved-from entries can still hold text, for example in short-string buffers. They are
    // scrubbed before the old storage is freed at the swap.
    for (core::Entry& e : entries) wipe_entry(e);
    entries.swap(grown);
}

// Only string values are scrubbed, recursing through arrays and objects. Object keys, numbers and
// booleans are left.
void wipe_json(Json& json) noexcept {
    if (json.is_string()) {
        wipe(json.get_ref<std::string&>());
    } else if (json.is_structured()) {
        for (auto& item : json) wipe_json(item);
    }
}

// The vault is scrubbed and reset before the save result is checked. After this call the copy
// holds an empty vault even when saving failed.
std::optional<Bytes> VaultCopy::encode_and_release() {
    auto file = kdbx::save_bytes(m_vault, m_key);
    wipe_vault(m_vault);
    m_vault = core::Vault();
    if (!file) return std::nullopt;
    return std::move(*file);
}

namespace {
struct KeyFileArg {
    const std::uint8_t* content;
    std::size_t length;
};
// Per thread, so concurrent calls on other threads never see this key file. Only the pointer and
// length are kept.
thread_local std::optional<KeyFileArg> t_key_file;
}  // namespace

CallKeyFile::CallKeyFile(const std::uint8_t* content, std::size_t length) {
    t_key_file = KeyFileArg{content, length};
}

// Clears rather than restores, so a nested CallKeyFile would leave none set for the rest of the
// outer call.
CallKeyFile::~CallKeyFile() { t_key_file.reset(); }

// Answers null for null vault bytes or a password that is not valid UTF-8. Without a recorded key
// file the password must be non-null. With one, the key file must be non-empty.
std::unique_ptr<VaultCopy> open_copy(const std::uint8_t* vault, std::size_t vault_len,
                                     const char* password) {
    if (vault == nullptr) return nullptr;
    if (!t_key_file) {
        const auto pw = text_arg(password);
        if (!pw) return nullptr;
        auto key = kdbx::UnlockKey::from_password(std::string(*pw));
        auto opened = kdbx::open_bytes({vault, vault_len}, key);
        if (!opened) return nullptr;
        return std::make_unique<VaultCopy>(std::move(*opened), std::move(key));
    }
    // With a key file: no password (NULL or "") is the key file alone, then, as KeePassXC may
    // have written it, the key file with an empty password.
    if (t_key_file->content == nullptr || t_key_file->length == 0) return nullptr;
    std::optional<std::string> pw;
    if (password != nullptr) {
        const auto text = text_arg(password);
        if (!text) return nullptr;
        if (!text->empty()) pw = std::string(*text);
    }
    Bytes content(t_key_file->content, t_key_file->content + t_key_file->length);
    kdbx::UnlockKey key(pw, content);
    auto opened = kdbx::open_bytes({vault, vault_len}, key);
    // The retry with an explicit empty password happens only when no password was given and the
    // failure was IncorrectKey. Other errors are not retried.
    if (!opened && !pw && opened.error().kind() == kdbx::KdbxError::Kind::IncorrectKey) {
        key = kdbx::UnlockKey(std::string(), content);
        opened = kdbx::open_bytes({vault, vault_len}, key);
    }
    // The key file copy and the password copy are scrubbed here. The key itself moves into the
    // VaultCopy for the later save.
    wipe(content);
    if (pw) wipe(*pw);
    if (!opened) return nullptr;
    return std::make_unique<VaultCopy>(std::move(*opened), std::move(key));
}

// Mirrors the JSON type onto the output. Binary and discarded values fail, and the whole reply
// becomes null.
bool CompactWriter::value(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null: return raw("null");
        case Json::value_t::boolean: return raw(json.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return number(json.get<Json::number_integer_t>());
        case Json::value_t::number_unsigned: return number(json.get<Json::number_unsigned_t>());
        case Json::value_t::number_float: {
            // Never a secret: nlohmann's own formatting.
            const std::string text = json.dump();
            return raw(text);
        }
        case Json::value_t::string: return string(json.get_ref<const std::string&>());
        case Json::value_t::array: {
            put('[');
            bool first = true;
            for (const Json& item : json) {
                if (!first) put(',');
                first = false;
                if (!value(item)) return false;
            }
            put(']');
            return true;
        }
        case Json::value_t::object: {
            put('{');
            bool first = true;
            for (const auto& [key, item] : json.items()) {
                if (!first) put(',');
                first = false;
                // Object keys go through string() too, so they are escaped and, while measuring,
                // checked as UTF-8.
                if (!string(key)) return false;
                put(':');
                if (!value(item)) return false;
            }
            put('}');
            return true;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: return false;
    }
    return false;
}

// UTF-8 is checked only when m_checked is false, during the measuring pass. The writing pass sees
// the same text and skips the check. Bytes 0x80 and above are copied unchanged.
bool CompactWriter::string(std::string_view text) {
    if (!m_checked && !is_valid_utf8(text)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    // Runs that need no escape are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The pending run is flushed before the escape; run then restarts just after this byte.
        raw(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': raw("\\\""); break;
            case '\\': raw("\\\\"); break;
            case '\b': raw("\\b"); break;
            case '\f': raw("\\f"); break;
            case '\n': raw("\\n"); break;
            case '\r': raw("\\r"); break;
            case '\t': raw("\\t"); break;
            default:
                raw("\\u00");
                put(kHex[(c >> 4) & 0xF]);
                put(kHex[c & 0xF]);
        }
    }
    raw(text.substr(run));
    put('"');
    return true;
}

// When measuring, m_out is null and only the encoded size is added. That size must match what
// base64_encode_into writes.
bool CompactWriter::base64(std::span<const std::uint8_t> bytes) {
    put('"');
    if (m_out != nullptr) base64_encode_into(bytes, m_out + m_size);
    m_size += base64_encoded_size(bytes.size());
    put('"');
    return true;
}

// The first pass, with no buffer, measures and validates. The second fills a malloc'd buffer of
// size+1, and its result is not checked because the same data already passed. A failed malloc or a
// failed first pass answers null.
char* write_c_string(const std::function<bool(CompactWriter&)>& write) {
    CompactWriter measure(nullptr);
    if (!write(measure)) return nullptr;
    auto* out = static_cast<char*>(std::malloc(measure.size() + 1));
    if (out != nullptr) {
        CompactWriter writer(out, true);
        write(writer);
        out[writer.size()] = '\0';
    }
    return out;
}

// The JSON is scrubbed whether or not writing succeeded.
char* into_c_string(Json& json) {
    char* out = write_c_string([&](CompactWriter& w) { return w.value(json); });
    wipe_json(json);
    return out;
}

// Every member is followed by a comma, so the file field can always come last: {"linked":true}
// becomes {"linked":true,"new_vault":"…"}. A non-object answers null.
char* into_c_string(Json& object, std::string_view file_key, std::span<const std::uint8_t> file) {
    char* out = write_c_string([&](CompactWriter& w) {
        if (!object.is_object()) return false;
        w.put('{');
        for (const auto& [key, item] : object.items()) {
            if (!w.string(key)) return false;
            w.put(':');
            if (!w.value(item)) return false;
            w.put(',');
        }
        if (!w.string(file_key)) return false;
        w.put(':');
        w.base64(file);
        w.put('}');
        return true;
    });
    wipe_json(object);
    return out;
}

// bound must be nonzero. For bound 10, 2^32 % 10 is 6, so limit is 4294967290 and the six values
// above it are redrawn.
std::uint32_t uniform_below(std::uint32_t bound) {
    // Values at or above the largest multiple of bound are redrawn, so every residue is equally
    // likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    const std::uint64_t limit = range - range % bound;
    auto& rng = Botan::system_rng();
    for (;;) {
        std::array<std::uint8_t, 4> raw{};
        rng.randomize(raw.data(), raw.size());
        // The four random bytes are read big-endian.
        const std::uint32_t v = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
        if (v < limit) return v % bound;
    }
}

// Gives 20 characters with at least one from each of the four sets; the rest come from their
// union.
std::string generate_password() {
    std::string all;
    all.append(kLower).append(kUpper).append(kDigits).append(kSymbols);
    const auto pick = [](std::string_view set) {
        return set[uniform_below(static_cast<std::uint32_t>(set.size()))];
    };
    std::string out;
    out.reserve(20);
    out.push_back(pick(kLower));
    out.push_back(pick(kUpper));
    out.push_back(pick(kDigits));
    out.push_back(pick(kSymbols));
    while (out.size() < 20) out.push_back(pick(all));
    // Fisher-Yates from the last position down to the second.
    for (std::size_t i = out.size() - 1; i >= 1; --i) {
        const std::size_t j = uniform_below(static_cast<std::uint32_t>(i + 1));
        std::swap(out[i], out[j]);
    }
    return out;
}

}  // namespace tessarn::bridge::ffi
