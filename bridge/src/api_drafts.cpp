// The entry editor's unsaved drafts across a lock. At the lock they are sealed with a key that
// only the open vault's master key (password and key file) gives back (Argon2id over it, as
// costly to guess as a vault file), bound to the vault (its root group's id); the UI keeps only
// the sealed bytes. The next session opens them when it is the same vault under the same master
// key, and for anything else answers nothing: the drafts are dropped.
#include <botan/aead.h>
#include <botan/pwdhash.h>
#include <botan/secmem.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <cstring>

#include "session_access.h"
#include "tessarn/bridge/api.h"
#include "tessarn/bridge/wire.h"

namespace tessarn::bridge {

namespace {

constexpr char kMagic[4] = {'T', 'D', 'S', '1'};
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kKeySize = 32;
// Argon2id: 64 MiB, 3 passes, 2 lanes; a fraction of a second at a lock and at the unlock after.
constexpr std::size_t kMemoryKiB = 64 * 1024;
constexpr std::size_t kPasses = 3;
constexpr std::size_t kLanes = 2;

Botan::secure_vector<std::uint8_t> seal_key(const std::string& password, const std::uint8_t* salt) {
    auto family = Botan::PasswordHashFamily::create_or_throw("Argon2id");
    auto hash = family->from_params(kMemoryKiB, kPasses, kLanes);
    Botan::secure_vector<std::uint8_t> key(kKeySize);
    hash->derive_key(key.data(), key.size(), password.data(), password.size(), salt, kSaltSize);
    return key;
}

// What binds the seal to one vault: its root group's id.
std::string vault_binding(const UnlockedVault& open) { return open.vault.root.id.to_string(); }

struct Secrets {
    std::string password;
    std::string binding;
    ~Secrets() { scrub(password); }
};

// The master key (password and key file) and binding of the open vault, copied out so the slow
// derivation runs without the session lock. Each part is tagged, so a password never reads as
// a key file or the other way round.
std::optional<Secrets> session_secrets() {
    auto guard = vault_session().lock();
    const UnlockedVault* open = guard.view();
    if (open == nullptr) return std::nullopt;
    Secrets s;
    if (open->key.password) {
        s.password.append("p");
        s.password.append(*open->key.password);
    }
    s.password.push_back('\0');
    if (open->key.keyfile) {
        s.password.append("k");
        s.password.append(open->key.keyfile->begin(), open->key.keyfile->end());
    }
    s.binding = vault_binding(*open);
    return s;
}

}  // namespace

Result<Bytes> seal_drafts(const Bytes& plain) {
    std::optional<Secrets> secrets = session_secrets();
    if (!secrets) return vault_locked();
    Bytes sealed(kMagic, kMagic + sizeof kMagic);
    std::uint8_t salt[kSaltSize];
    std::uint8_t nonce[kNonceSize];
    Botan::system_rng().randomize(salt, sizeof salt);
    Botan::system_rng().randomize(nonce, sizeof nonce);
    sealed.insert(sealed.end(), salt, salt + sizeof salt);
    sealed.insert(sealed.end(), nonce, nonce + sizeof nonce);

    const auto key = seal_key(secrets->password, salt);
    auto cipher = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
    cipher->set_key(key);
    cipher->set_associated_data(reinterpret_cast<const std::uint8_t*>(secrets->binding.data()),
                                secrets->binding.size());
    cipher->start(nonce, sizeof nonce);
    Botan::secure_vector<std::uint8_t> buffer(plain.begin(), plain.end());
    cipher->finish(buffer);
    sealed.insert(sealed.end(), buffer.begin(), buffer.end());
    return sealed;
}

Result<Bytes> open_drafts(const Bytes& sealed) {
    std::optional<Secrets> secrets = session_secrets();
    if (!secrets) return vault_locked();
    constexpr std::size_t header = sizeof kMagic + kSaltSize + kNonceSize;
    if (sealed.size() < header || !std::equal(kMagic, kMagic + sizeof kMagic, sealed.begin()))
        return Bytes{};
    const std::uint8_t* salt = sealed.data() + sizeof kMagic;
    const std::uint8_t* nonce = salt + kSaltSize;
    const auto key = seal_key(secrets->password, salt);
    auto cipher = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    if (sealed.size() < header + cipher->tag_size()) return Bytes{};
    cipher->set_key(key);
    cipher->set_associated_data(reinterpret_cast<const std::uint8_t*>(secrets->binding.data()),
                                secrets->binding.size());
    cipher->start(nonce, kNonceSize);
    Botan::secure_vector<std::uint8_t> buffer(sealed.begin() + header, sealed.end());
    try {
        cipher->finish(buffer);
    } catch (const Botan::Invalid_Authentication_Tag&) {
        // Another vault, or another password: not this session's drafts.
        return Bytes{};
    }
    return Bytes(buffer.begin(), buffer.end());
}

}  // namespace tessarn::bridge
