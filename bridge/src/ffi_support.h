#pragma once
#include "tessarn/base/utf8.h"
// Helpers shared by the C interface: argument checks, the private vault copy, strict Base64, JSON
// results in caller-owned memory, the password generator and memory wiping.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessarn/core/model.h"
#include "tessarn/kdbx/format/wipe.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge::ffi {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

using ::tessarn::is_valid_utf8;
// A non-null, valid UTF-8 argument.
std::optional<std::string_view> text_arg(const char* text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Standard alphabet; padding must be the canonical one and unused trailing bits zero.
std::optional<Bytes> base64_decode_strict(std::string_view text);
// URL-safe alphabet without padding, as stored in passkey fields.
std::string base64url_encode(std::span<const std::uint8_t> data);
// URL-safe alphabet without padding; unused trailing bits must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);

// Overwrites the whole buffer of a string (spare capacity too) and empties it.
void wipe(std::string& text) noexcept;
void wipe(Bytes& bytes) noexcept;
// Overwrites every text the vault holds that could be secret, before it is released.
void wipe_vault(core::Vault& vault) noexcept;
// Room for one more entry without a reallocation later. A list that grows leaves its moved-from
// entries behind (short texts stay inside the objects): the old storage is wiped here before it
// is released.
void make_room_for_entry(std::vector<core::Entry>& entries);
// Overwrites every string value inside a JSON document.
void wipe_json(Json& json) noexcept;

// A decrypted vault owned by one call; wiped when the call ends.
class VaultCopy {
public:
    VaultCopy(core::Vault vault, kdbx::UnlockKey key)
        : m_vault(std::move(vault)), m_key(std::move(key)) {}
    VaultCopy(const VaultCopy&) = delete;
    VaultCopy& operator=(const VaultCopy&) = delete;
    ~VaultCopy() { wipe_vault(m_vault); }

    core::Vault& vault() { return m_vault; }
    // The vault encoded again under the same password. The vault is wiped and released once
    // encoded (its callers are done with it then): the reply is built beside the file alone, not
    // beside the whole vault as well.
    std::optional<Bytes> encode_and_release();

private:
    core::Vault m_vault;
    kdbx::UnlockKey m_key;
};

// Opens the vault bytes with the master password and the key file of the call (see
// CallKeyFile), if any; none on any failure.
std::unique_ptr<VaultCopy> open_copy(const std::uint8_t* vault, std::size_t vault_len,
                                     const char* password);

// The key file of one call of a `..._with_key_file` function, for the calls on this thread until
// it ends: the functions without it stay as they are, and the call stays stateless.
class CallKeyFile {
public:
    CallKeyFile(const std::uint8_t* content, std::size_t length);
    ~CallKeyFile();
    CallKeyFile(const CallKeyFile&) = delete;
    CallKeyFile& operator=(const CallKeyFile&) = delete;
};

// Compact JSON as nlohmann's dump writes it (strict UTF-8, no ASCII escaping), written straight
// into the result: a growing text or the serializer's own buffer would leave copies of the
// passwords it carries behind. Without a buffer it only measures.
class CompactWriter {
public:
    // `checked`: the same texts went through a measuring writer already, which checked them.
    explicit CompactWriter(char* out, bool checked = false) : m_out(out), m_checked(checked) {}
    std::size_t size() const { return m_size; }

    bool value(const Json& json);
    // Quotation mark, reverse solidus and control characters escaped (RFC 8259 section 7); false
    // for text that is not UTF-8.
    bool string(std::string_view text);
    // The bytes as a JSON string of their standard Base64, encoded straight into the result.
    bool base64(std::span<const std::uint8_t> bytes);
    void put(char c) {
        if (m_out != nullptr) m_out[m_size] = c;
        ++m_size;
    }
    bool raw(std::string_view text) {
        if (m_out != nullptr && !text.empty())
            std::memcpy(m_out + m_size, text.data(), text.size());
        m_size += text.size();
        return true;
    }
    template <class Number>
    bool number(Number n) {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        if (ec != std::errc()) return false;
        return raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

private:
    char* m_out;
    bool m_checked;
    std::size_t m_size = 0;
};

// Runs `write` once to measure and once into a caller-owned C string; null when it fails.
char* write_c_string(const std::function<bool(CompactWriter&)>& write);

// The compact JSON text in a caller-owned C string, written there directly (null for text that is
// not UTF-8). The JSON's own string values are wiped afterwards.
char* into_c_string(Json& json);
// The same for a JSON object with one more member last: `file_key`, the file's standard Base64
// (a vault's file is no secret, and its Base64 is the bulk of the result: no text of its own).
char* into_c_string(Json& object, std::string_view file_key, std::span<const std::uint8_t> file);

// Records a call that failed with an exception in the bridge's log (the host's sink, else the
// system log): the function and the kind of error only (an exception's text may quote the
// caller's input).
void log_guarded_failure(const char* function, const std::exception* error) noexcept;

// Overwrites the unused stack below the caller: the frames of a finished call leave copies of the
// short texts they held (a short string lives inside its object) and of buffers they filled.
using kdbx::format::scrub_stack;

// Runs a call body in a frame of its own, below the caller's; any exception becomes null (and a
// line in the bridge's log).
template <class Body>
[[gnu::noinline]] char* run_guarded(Body& body, const char* function) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        log_guarded_failure(function, &error);
    } catch (...) {
        log_guarded_failure(function, nullptr);
    }
    return nullptr;
}

// Runs a call body; any exception becomes a null result. The stack the body used is scrubbed.
template <class Body>
char* guarded(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    char* result = run_guarded(body, function);
    scrub_stack();
    return result;
}

// Uniform in [0, bound) from the system's secure random source, by rejection sampling.
std::uint32_t uniform_below(std::uint32_t bound);
// 20 characters: one lower-case letter, one upper-case letter, one digit and one symbol, 16 more
// from all 88, then a uniform shuffle.
std::string generate_password();

inline constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{};:,.<>?/";

}  // namespace tessarn::bridge::ffi
