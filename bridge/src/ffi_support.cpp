#include "ffi_support.h"

#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace tessarn::bridge::ffi {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                std::uint32_t{data[i + 2]};
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

int value_of(char c, const char* alphabet) {
    for (int i = 0; i < 64; ++i) {
        if (alphabet[i] == c) return i;
    }
    return -1;
}

// Decodes unpadded symbols; a final group of 2 or 3 symbols must leave its unused bits zero.
std::optional<Bytes> decode_symbols(std::string_view text, const char* alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value_of(c, alphabet);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits (2 or 4) belong to no byte and must be zero (RFC 4648 section 3.5).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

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

void wipe_group(core::Group& group) noexcept {
    wipe(group.name);
    wipe(group.notes);
    for (auto& entry : group.entries) wipe_entry(entry);
    for (auto& sub : group.groups) wipe_group(sub);
}

}  // namespace

std::optional<std::string_view> text_arg(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    if (!is_valid_utf8(view)) return std::nullopt;
    return view;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode_with(data, kStandard, true);
}

std::optional<Bytes> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return decode_symbols(text.substr(0, text.size() - padding), kStandard);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode_with(data, kUrlSafe, false);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    return decode_symbols(text, kUrlSafe);
}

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

void make_room_for_entry(std::vector<core::Entry>& entries) {
    if (entries.size() < entries.capacity()) return;
    std::vector<core::Entry> grown;
    grown.reserve(entries.size() * 2 + 1);
    for (core::Entry& e : entries) grown.push_back(std::move(e));
    for (core::Entry& e : entries) wipe_entry(e);
    entries.swap(grown);
}

void wipe_json(Json& json) noexcept {
    if (json.is_string()) {
        wipe(json.get_ref<std::string&>());
    } else if (json.is_structured()) {
        for (auto& item : json) wipe_json(item);
    }
}

std::optional<std::string> VaultCopy::encode_base64() const {
    auto file = kdbx::save_bytes(m_vault, m_key);
    if (!file) return std::nullopt;
    return base64_encode(*file);
}

std::unique_ptr<VaultCopy> open_copy(const std::uint8_t* vault, std::size_t vault_len,
                                     const char* password) {
    if (vault == nullptr) return nullptr;
    const auto pw = text_arg(password);
    if (!pw) return nullptr;
    auto key = kdbx::UnlockKey::from_password(std::string(*pw));
    auto opened = kdbx::open_bytes({vault, vault_len}, key);
    if (!opened) return nullptr;
    return std::make_unique<VaultCopy>(std::move(*opened), std::move(key));
}

namespace {

// Compact JSON as nlohmann's dump writes it (strict UTF-8, no ASCII escaping), written straight
// into the result: a growing text or the serializer's own buffer would leave copies of the
// passwords it carries behind. Run once to measure (no buffer), once to write.
class CompactWriter {
public:
    explicit CompactWriter(char* out) : m_out(out) {}
    std::size_t size() const { return m_size; }

    bool value(const Json& json) {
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

private:
    void put(char c) {
        if (m_out != nullptr) m_out[m_size] = c;
        ++m_size;
    }
    bool raw(std::string_view text) {
        for (const char c : text) put(c);
        return true;
    }
    template <class Number>
    bool number(Number n) {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        if (ec != std::errc()) return false;
        return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    // Quotation mark, reverse solidus and control characters escaped (RFC 8259 section 7).
    bool string(std::string_view text) {
        if (!is_valid_utf8(text)) return false;
        static constexpr char kHex[] = "0123456789abcdef";
        put('"');
        for (const char c : text) {
            switch (c) {
                case '"': raw("\\\""); break;
                case '\\': raw("\\\\"); break;
                case '\b': raw("\\b"); break;
                case '\f': raw("\\f"); break;
                case '\n': raw("\\n"); break;
                case '\r': raw("\\r"); break;
                case '\t': raw("\\t"); break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        raw("\\u00");
                        put(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
                        put(kHex[static_cast<unsigned char>(c) & 0xF]);
                    } else {
                        put(c);
                    }
            }
        }
        put('"');
        return true;
    }

    char* m_out;
    std::size_t m_size = 0;
};

}  // namespace

char* into_c_string(Json& json) {
    CompactWriter measure(nullptr);
    if (!measure.value(json)) {
        wipe_json(json);
        return nullptr;
    }
    auto* out = static_cast<char*>(std::malloc(measure.size() + 1));
    if (out != nullptr) {
        CompactWriter writer(out);
        writer.value(json);
        out[writer.size()] = '\0';
    }
    wipe_json(json);
    return out;
}

void scrub_stack() noexcept {
    // Deep enough for what a call runs (key derivation lanes run on threads of their own), and
    // never closer than a safety margin to the end of the thread's stack.
    constexpr std::size_t kDepth = 256 * 1024;
    constexpr std::size_t kMargin = 64 * 1024;
    std::size_t depth = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
            const auto here = reinterpret_cast<std::uintptr_t>(&depth);
            const auto bottom = reinterpret_cast<std::uintptr_t>(low);
            if (here > bottom + kMargin) depth = std::min(kDepth, here - bottom - kMargin);
        }
        ::pthread_attr_destroy(&attr);
    }
    if (depth == 0) return;
    auto* area = static_cast<char*>(alloca(depth));
    Botan::secure_scrub_memory(area, depth);
    // Keeps the area (and the scrub) from being optimised away.
    asm volatile("" : : "r"(area) : "memory");
}

std::uint32_t uniform_below(std::uint32_t bound) {
    // Values at or above the largest multiple of bound are redrawn, so every residue is equally
    // likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    const std::uint64_t limit = range - range % bound;
    auto& rng = Botan::system_rng();
    for (;;) {
        std::array<std::uint8_t, 4> raw{};
        rng.randomize(raw.data(), raw.size());
        const std::uint32_t v = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
        if (v < limit) return v % bound;
    }
}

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
