/*
 * Tessarn C interface for credential-provider clients (AutoFill extensions).
 *
 * Every call is stateless: it receives the vault file bytes and the master password, opens its own
 * copy of the vault and discards it before returning. Text arguments are NUL-terminated UTF-8; the
 * caller keeps ownership of everything it passes.
 *
 * Results are newly allocated NUL-terminated UTF-8 strings holding compact JSON; release each one
 * exactly once with the string-free function below (it overwrites the text before releasing it).
 * Every failure (a NULL argument, text that is not UTF-8, a vault that does not open with the
 * password, an unknown entry, ...) gives NULL; there is no error text.
 *
 * Calls that change the vault write nothing: they return the new vault file as standard Base64
 * (with padding) under the key "new_vault", and the client stores it.
 *
 * A vault whose master key holds a key file is read with the `..._with_key_file` form of each
 * function: the same arguments with the key file's content (key_file, key_file_len) after the
 * password. There, a NULL or empty password means the key file alone. Changed vaults come back
 * under the same password and key file.
 *
 * All functions may be called from any thread, also concurrently.
 *
 * The library does not change its host's process-wide settings, so a crash of the host can write
 * the passwords it handles to a core dump. A host should do what the tessarn executable does at
 * start-up: prctl(PR_SET_DUMPABLE, 0) and a core size limit (RLIMIT_CORE) of 0. The library's own
 * key buffers are locked memory marked MADV_DONTDUMP where the system allows it.
 */
#ifndef TESSARN_FFI_H
#define TESSARN_FFI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TESSARN_FFI_API __attribute__((visibility("default")))
#else
#define TESSARN_FFI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logins ---- */

/* [{"id","title","username","password","url"}, ...] of every login with a user name or password,
 * sorted by lower-cased title. */
TESSARN_FFI_API char* tessarn_autofill_all(const uint8_t* vault, size_t vault_len,
                                           const char* password);

/* Logins matching the web address, best match first (same record as above). */
TESSARN_FFI_API char* tessarn_autofill_match(const uint8_t* vault, size_t vault_len,
                                             const char* password, const char* url);

/* Adds a login to the root group: {"id","title","username","password","url","new_vault"}.
 * An empty title is derived from the URL's host; an empty password is generated (20 characters). */
TESSARN_FFI_API char* tessarn_autofill_create(const uint8_t* vault, size_t vault_len,
                                              const char* password, const char* title,
                                              const char* username, const char* login_password,
                                              const char* url);

/* Remembers a web address on a login: {"linked":true,"new_vault":...}, or {"linked":false} when
 * the login already matches that site. */
TESSARN_FFI_API char* tessarn_autofill_link(const uint8_t* vault, size_t vault_len,
                                            const char* password, const char* entry_id,
                                            const char* url);

/* ---- One-time codes ---- */

/* [{"entry_id","title","username","url"}, ...] of entries with a URL and a one-time code. */
TESSARN_FFI_API char* tessarn_otp_all(const uint8_t* vault, size_t vault_len, const char* password);

/* {"code","seconds_remaining"} for an entry (seconds 0 for counter-based codes). */
TESSARN_FFI_API char* tessarn_otp_code(const uint8_t* vault, size_t vault_len, const char* password,
                                       const char* entry_id);

/* [{"entry_id","title","username","url","code","seconds_remaining"}, ...] for a web address. */
TESSARN_FFI_API char* tessarn_otp_match(const uint8_t* vault, size_t vault_len,
                                        const char* password, const char* url);

/* ---- Passkeys (ES256) ---- */

/* [{"entry_id","relying_party","user_name","credential_id","user_handle"}, ...], newest first;
 * byte strings as standard Base64. */
TESSARN_FFI_API char* tessarn_passkey_all(const uint8_t* vault, size_t vault_len,
                                          const char* password);

/* As above for one relying party (compared ignoring ASCII letter case). */
TESSARN_FFI_API char* tessarn_passkey_list(const uint8_t* vault, size_t vault_len,
                                           const char* password, const char* relying_party);

/* Creates a passkey: {"relying_party","credential_id","attestation_object","new_vault"}.
 * user_handle is standard Base64 (an undecodable one is stored empty). */
TESSARN_FFI_API char* tessarn_passkey_register(const uint8_t* vault, size_t vault_len,
                                               const char* password, const char* relying_party,
                                               const char* fallback_title, const char* user_name,
                                               const char* user_handle, const char* entry_title);

/* Signs an assertion: {"relying_party","credential_id","user_handle","authenticator_data",
 * "signature"}. credential_id (standard Base64) selects a credential, or is empty for the first
 * one of the relying party; client_data_hash is standard Base64. The vault is not changed. */
TESSARN_FFI_API char* tessarn_passkey_assert(const uint8_t* vault, size_t vault_len,
                                             const char* password, const char* relying_party,
                                             const char* credential_id,
                                             const char* client_data_hash);

/* ---- Master password check ---- */

/* 1 when the vault bytes open with the master password, 0 on any failure (wrong password, damaged
 * bytes, a NULL or non-UTF-8 argument). Nothing is returned or kept: the opened copy is wiped. */
TESSARN_FFI_API int tessarn_vault_opens(const uint8_t* vault, size_t vault_len,
                                        const char* password);

/* ---- The same with a key file ---- */

#define TESSARN_FFI_KEY_FILE_ARGS                                                          \
    const uint8_t *vault, size_t vault_len, const char *password, const uint8_t *key_file, \
        size_t key_file_len

TESSARN_FFI_API char* tessarn_autofill_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS);
TESSARN_FFI_API char* tessarn_autofill_match_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                           const char* url);
TESSARN_FFI_API char* tessarn_autofill_create_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                            const char* title, const char* username,
                                                            const char* login_password,
                                                            const char* url);
TESSARN_FFI_API char* tessarn_autofill_link_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                          const char* entry_id, const char* url);
TESSARN_FFI_API char* tessarn_otp_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS);
TESSARN_FFI_API char* tessarn_otp_code_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                     const char* entry_id);
TESSARN_FFI_API char* tessarn_otp_match_with_key_file(TESSARN_FFI_KEY_FILE_ARGS, const char* url);
TESSARN_FFI_API char* tessarn_passkey_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS);
TESSARN_FFI_API char* tessarn_passkey_list_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                         const char* relying_party);
TESSARN_FFI_API char* tessarn_passkey_register_with_key_file(
    TESSARN_FFI_KEY_FILE_ARGS, const char* relying_party, const char* fallback_title,
    const char* user_name, const char* user_handle, const char* entry_title);
TESSARN_FFI_API char* tessarn_passkey_assert_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                           const char* relying_party,
                                                           const char* credential_id,
                                                           const char* client_data_hash);
TESSARN_FFI_API int tessarn_vault_opens_with_key_file(TESSARN_FFI_KEY_FILE_ARGS);

/* ---- Copies of the open vault ---- */

/* Whether vault bytes are a copy of the vault open in this process: 1 when they open with the
 * session's master password or an earlier one and share its root group id, 0 when they open but
 * hold another vault, -1 when no known password opens them (or they are no vault file), -2 when
 * no vault is open. The session is neither changed nor reopened. */
TESSARN_FFI_API int tessarn_is_copy_of_open_vault(const uint8_t* vault, size_t vault_len);

/* ---- Results ---- */

/* Overwrites and releases a result; NULL is ignored. */
TESSARN_FFI_API void tessarn_string_free(char* result);

#ifdef __cplusplus
}
#endif

#endif /* TESSARN_FFI_H */
