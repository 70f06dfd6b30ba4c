// The C interface's functions with a key file beside the master password: each runs the function
// of the same name with the key file as the call's.
#include "ffi_support.h"
#include "tessarn/ffi.h"

using tessarn::bridge::ffi::CallKeyFile;

// CallKeyFile records the key file for the calling thread until the end of this function. The
// inner call runs and its result is taken before the destructor clears it. The key file bytes are
// not copied, so they must stay valid for the whole call.
extern "C" char* tessarn_autofill_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_autofill_all(vault, vault_len, password);
}

// Same pattern: the inner function's open_copy sees the recorded key file and may then open the
// vault with the key file alone.
extern "C" char* tessarn_autofill_match_with_key_file(TESSARN_FFI_KEY_FILE_ARGS, const char* url) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_autofill_match(vault, vault_len, password, url);
}

// The login texts pass through unchanged; only the unlock key gains the key file.
extern "C" char* tessarn_autofill_create_with_key_file(TESSARN_FFI_KEY_FILE_ARGS, const char* title,
                                                       const char* username,
                                                       const char* login_password,
                                                       const char* url) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_autofill_create(vault, vault_len, password, title, username, login_password,
                                   url);
}

// The inner link call re-encodes the vault with a key built from this key file.
extern "C" char* tessarn_autofill_link_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                     const char* entry_id, const char* url) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_autofill_link(vault, vault_len, password, entry_id, url);
}

// The list of code-bearing entries is built from a vault opened with the key file.
extern "C" char* tessarn_otp_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_otp_all(vault, vault_len, password);
}

// One code, computed from a vault unlocked with the key file.
extern "C" char* tessarn_otp_code_with_key_file(TESSARN_FFI_KEY_FILE_ARGS, const char* entry_id) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_otp_code(vault, vault_len, password, entry_id);
}

// Codes for the entries matching the URL, from a vault unlocked with the key file.
extern "C" char* tessarn_otp_match_with_key_file(TESSARN_FFI_KEY_FILE_ARGS, const char* url) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_otp_match(vault, vault_len, password, url);
}

// The passkey functions also open their vault through open_copy, so the recorded key file applies
// to them in the same way.
extern "C" char* tessarn_passkey_all_with_key_file(TESSARN_FFI_KEY_FILE_ARGS) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_passkey_all(vault, vault_len, password);
}

// The relying party filter is passed on unchanged to the inner listing.
extern "C" char* tessarn_passkey_list_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                    const char* relying_party) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_passkey_list(vault, vault_len, password, relying_party);
}

// The registered passkey is saved into a vault encoded with the key that includes this key file.
extern "C" char* tessarn_passkey_register_with_key_file(
    TESSARN_FFI_KEY_FILE_ARGS, const char* relying_party, const char* fallback_title,
    const char* user_name, const char* user_handle, const char* entry_title) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_passkey_register(vault, vault_len, password, relying_party, fallback_title,
                                    user_name, user_handle, entry_title);
}

// Signing reads the passkey from a vault unlocked with the key file.
extern "C" char* tessarn_passkey_assert_with_key_file(TESSARN_FFI_KEY_FILE_ARGS,
                                                      const char* relying_party,
                                                      const char* credential_id,
                                                      const char* client_data_hash) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_passkey_assert(vault, vault_len, password, relying_party, credential_id,
                                  client_data_hash);
}

// Answers 1 only when the vault opens with this key file and, under open_copy's rules, the
// password or its absence.
extern "C" int tessarn_vault_opens_with_key_file(TESSARN_FFI_KEY_FILE_ARGS) {
    const CallKeyFile key(key_file, key_file_len);
    return tessarn_vault_opens(vault, vault_len, password);
}
