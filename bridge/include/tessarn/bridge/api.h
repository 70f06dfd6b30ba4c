#pragma once
// The bridge functions. Each runs on a worker thread, uses the process session (VAULT) and
// answers with a result, an Error (status 1) or throws a Fault (status 3).
#include <optional>
#include <string>
#include <vector>

#include "tessarn/bridge/records.h"
#include "tessarn/bridge/runtime.h"
#include "tessarn/core/model.h"

namespace tessarn::bridge {

inline constexpr const char* kVaultLocked = "vault is locked";
inline constexpr const char* kEntryNotFound = "entry not found";
inline constexpr const char* kEntryHasNoOtp = "entry has no OTP";
inline constexpr const char* kNothingToMerge = "nothing to merge";
inline constexpr const char* kIncorrectKey = "incorrect password or key file";
inline constexpr std::size_t kMaxHistory = core::kMaxHistory;

// 1..22, alphabetical; then those added later.
Result<std::string> add_entry(const EntryInput& input);
Result<void> change_master_password(const std::string& current, std::string new_password);
Result<bool> clear_passkey(const std::string& id);
Result<Bytes> create_vault(const std::string& name, const std::string& password);
// With a key file: an empty password with one is "key file only".
Result<Bytes> create_vault(const std::string& name, const std::string& password,
                           const std::optional<Bytes>& keyfile);
Result<bool> delete_entry(const std::string& id);
Result<EntryDetail> entry(const std::string& id);
EntryInput entry_input_default();
Result<ImportSummary> import_export(const Bytes& bytes, const std::string& name,
                                    const std::string& password);
void init_app_function();
Result<std::vector<DuplicateGroup>> list_duplicate_groups();
Result<std::vector<EntrySummary>> list_entries(const std::optional<std::string>& query);
// list_entries' whole success reply, the summaries encoded straight from the vault.
Result<Bytes> list_entries_reply(const std::optional<std::string>& query);
void lock_vault();
Result<std::vector<EntrySummary>> match_url(const std::string& url);
Result<std::string> merge_duplicates(const std::vector<std::string>& ids,
                                     const MergeSelection& selection);
Result<ImportMergeSummary> merge_import(const Bytes& bytes);
Result<ImportMergeSummary> merge_import_kdbx(const Bytes& bytes, const std::string& password,
                                             const std::optional<Bytes>& keyfile,
                                             const std::string& source_label);
Result<MergeSummary> merge_with_remote(const Bytes& remote, const std::optional<Bytes>& ancestor);
Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::string& name);
// With a key file's content: an empty password with one is "key file only" (then, as KeePassXC
// may have written it, an empty password with the key file).
Result<SessionState> open_vault(const Bytes& bytes, const std::string& password,
                                const std::optional<Bytes>& keyfile, const std::string& name);
Result<OtpStatus> otp_code(const std::string& id);
Result<Bytes> save_vault();
SessionState state();
Result<void> update_entry(const std::string& id, const EntryInput& input);
// A password that the linked file or the ancestor may still be encrypted with (the one before a
// change of the master password, kept by the UI side until they are re-written): merge_with_remote
// tries it after the current one. Kept until the session ends.
Result<void> add_earlier_password(std::string password);
// Replaces the master key (password and/or key file; at least one) when `current` is the
// session's password ("" for a vault with a key file only). Keeps the old key for the copies
// still under it. Nothing is encoded.
Result<void> change_master_key(const std::string& current,
                               const std::optional<std::string>& new_password,
                               const std::optional<Bytes>& new_keyfile);
// Takes the master key of a copy of the open vault that another device re-keyed (a key file
// added or changed): fails, changing nothing, unless the copy opens with it and holds this vault.
// No password: the session's, then (with a key file) the key file alone.
Result<void> use_key_of_copy(const Bytes& copy, const std::optional<std::string>& password,
                             const std::optional<Bytes>& keyfile);

Result<MasterKeyState> master_key_state(const std::string& password);
// The browser protocol's view of the open vault: its hash and the associated browsers, whose keys
// live in the vault's custom data as KeePassXC keeps them ("KPXC_BROWSER_" + name), so they
// travel with the vault to every device and peer.
Result<BrowserVault> browser_vault();
Result<void> set_browser_key(const std::string& name, const std::string& key);
Result<bool> remove_browser_key(const std::string& name);
// The entry editor's drafts across a lock: sealed with a key only the open vault's master
// password gives back and bound to that vault, and opened again by the next session of the same
// vault under the same password; for any other vault or password (or bytes that are no seal)
// open_drafts answers empty bytes.
Result<Bytes> seal_drafts(const Bytes& plain);
Result<Bytes> open_drafts(const Bytes& sealed);
// Passkeys for a browser's page, through the ES256 authenticator and the entries' passkey fields.
Result<PasskeySite> passkey_site(const std::string& origin, const std::string& rp_id);
Result<PasskeyCreated> passkey_register(const std::string& origin, const std::string& rp_id,
                                        const std::string& user_name, const Bytes& user_handle,
                                        const std::string& title);
Result<PasskeyAssertion> passkey_assert(const std::string& origin, const std::string& rp_id,
                                        const Bytes& credential_id, const Bytes& client_data_hash);
// The groups a browser may file a login in: the tree but the Recycle Bin; a path created as
// needed; an entry added to one of them.
Result<std::vector<VaultGroup>> vault_groups();
Result<VaultGroup> create_group_path(const std::vector<std::string>& path);
Result<std::string> add_entry_in_group(const std::string& group, const EntryInput& input);
// Stops every open_vault asked for before it that has not ended: its key derivation stops within
// a moment, its memory wiped and freed, and it fails as Cancelled, leaving the session as it
// was. An open asked for after it runs as usual.
void cancel_open();

// Helpers shared by the functions.
EntrySummary summary(const core::Entry& entry);
// The group of that id when it is outside the enabled Recycle Bin (the root included).
core::Group* live_group(core::Vault& vault, const core::EntryId& id);

}  // namespace tessarn::bridge
