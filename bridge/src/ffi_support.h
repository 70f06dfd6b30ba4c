#pragma once
#include "tessarn/core/utf8.h"
// Helpers shared by the C interface: argument checks, the private vault copy, strict Base64, JSON
// results in caller-owned memory, the password generator and memory wiping.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessarn/core/model.h"
#include "tessarn/kdbx/storage.h"

namespace tessarn::bridge::ffi {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

using ::tessarn::core::is_valid_utf8;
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
    // The vault encoded again under the same password, as standard Base64.
    std::optional<std::string> encode_base64() const;

private:
    core::Vault m_vault;
    kdbx::UnlockKey m_key;
};

// Opens the vault bytes with the master password (no key file); none on any failure.
std::unique_ptr<VaultCopy> open_copy(const std::uint8_t* vault, std::size_t vault_len,
                                     const char* password);

// The compact JSON text in a caller-owned C string, written there directly (null for text that is
// not UTF-8). The JSON's own string values are wiped afterwards.
char* into_c_string(Json& json);

// Overwrites the unused stack below the caller: the frames of a finished call leave copies of the
// short texts they held (a short string lives inside its object) and of buffers they filled.
[[gnu::noinline]] void scrub_stack() noexcept;

// Runs a call body in a frame of its own, below the caller's; any exception becomes null.
template <class Body>
[[gnu::noinline]] char* run_guarded(Body& body) noexcept {
    try {
        return body();
    } catch (...) {
        return nullptr;
    }
}

// Runs a call body; any exception becomes a null result. The stack the body used is scrubbed.
template <class Body>
char* guarded(Body&& body) noexcept {
    char* result = run_guarded(body);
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
