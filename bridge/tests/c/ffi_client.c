/*
 * A credential-provider client written in C: it sees only the public header and libtessarn.so.
 * Usage: tessarn_ffi_c_client FIXTURE.kdbx (password "correct horse").
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessarn/ffi.h"

static int passed = 0;
static int failed = 0;

/* Records one assertion. A false `ok` is counted as a failure and its label is printed to stderr,
   so one run reports every failing case instead of stopping at the first. */
static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

/* Compares a result with the expected text (NULL: a NULL result expected) and releases it. */
static void expect_result(char* result, const char* expected, const char* what) {
    /* With NULL expected, the case passes only when the library also returned NULL. */
    if (expected == NULL) {
        check(result == NULL, what);
    } else {
        /* This is an exact byte comparison. A NULL result fails here instead of reaching strcmp. */
        int ok = result != NULL && strcmp(result, expected) == 0;
        if (!ok)
            fprintf(stderr, "  got: %s\n  expected: %s\n", result ? result : "(null)", expected);
        check(ok, what);
    }
    /* The result is released on every path, including a NULL result, so each expected case costs
       exactly one release call. */
    tessarn_string_free(result);
}

/* A NULL text counts as not containing the part, so a failed library call simply makes the
   surrounding check fail. */
static int contains(const char* text, const char* part) {
    return text != NULL && strstr(text, part) != NULL;
}

/* The string value of "key" in a flat JSON object (no escapes expected in it). */
static char* json_string(const char* json, const char* key) {
    /* Builds the needle `"key":"` and returns a malloc'd copy of the characters up to the next
       double quote; the caller frees it. For key "title" in {"title":"c.example.net:444",...} the
       result is c.example.net:444. It returns NULL when the key is absent or the value has no
       closing quote. A quoted key longer than the 64-byte pattern buffer is cut short by snprintf. */
    char pattern[64];
    const char* start;
    const char* end;
    char* out;
    snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
    start = strstr(json, pattern);
    if (start == NULL) return NULL;
    start += strlen(pattern);
    end = strchr(start, '"');
    if (end == NULL) return NULL;
    out = malloc((size_t)(end - start) + 1);
    memcpy(out, start, (size_t)(end - start));
    out[end - start] = '\0';
    return out;
}

/* Returns the 6-bit value of a character in the standard Base64 alphabet: 'A' gives 0, 'a' gives
   26, '/' gives 63, and anything else gives -1. The '\0' test is needed because strchr also finds
   the string's own terminator, which would otherwise yield 64. */
static int b64_value(char c) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = strchr(alphabet, c);
    return (c != '\0' && p != NULL) ? (int)(p - alphabet) : -1;
}

/* Standard Base64 with padding into a new buffer; NULL when malformed. */
static unsigned char* b64_decode(const char* text, size_t* out_len) {
    /* Each group of four characters carries 24 bits as four 6-bit values, which are regrouped into
       up to three bytes. The first byte is v0 shifted left by 2, with the top two bits of v1 below
       it. */
    size_t n = strlen(text);
    size_t i;
    size_t o = 0;
    unsigned char* out;
    /* Padded Base64 always has a length that is a multiple of 4, so any other length is rejected
       before allocating. */
    if (n % 4 != 0) return NULL;
    /* n/4*3 is the largest number of bytes n characters can decode to. The extra byte keeps the
       request nonzero when the text is empty. */
    out = malloc(n / 4 * 3 + 1);
    for (i = 0; i < n; i += 4) {
        int v[4];
        int k;
        /* '=' contributes zero bits. It only decides how many bytes the group emits below: "=="
           yields one byte, "=" yields two, and no padding yields three. */
        for (k = 0; k < 4; ++k) v[k] = text[i + k] == '=' ? 0 : b64_value(text[i + k]);
        if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) {
            free(out);
            return NULL;
        }
        out[o++] = (unsigned char)((v[0] << 2) | (v[1] >> 4));
        if (text[i + 2] != '=') out[o++] = (unsigned char)(((v[1] & 15) << 4) | (v[2] >> 2));
        if (text[i + 3] != '=') out[o++] = (unsigned char)(((v[2] & 3) << 6) | v[3]);
    }
    *out_len = o;
    return out;
}

/* Finds the size by seeking to the end, then reads the whole file into a fresh buffer. len
   receives the count fread actually read, and NULL is returned only when the file cannot be
   opened. */
static unsigned char* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long size;
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc((size_t)size);
    *len = fread(data, 1, (size_t)size, f);
    fclose(f);
    return data;
}

int main(int argc, char** argv) {
    const char* pw = "correct horse";
    size_t len = 0;
    unsigned char* vault;
    char* result;

    /* Exit status 2 marks a usage error or an unreadable fixture, distinct from status 1 for
       failed checks. */
    if (argc != 2 || (vault = read_file(argv[1], &len)) == NULL) {
        fprintf(stderr, "usage: %s FIXTURE.kdbx\n", argv[0]);
        return 2;
    }

    expect_result(
        tessarn_autofill_all(vault, len, pw),
        "[{\"id\":\"22222222-2222-4222-8222-222222222222\",\"title\":\"bank\",\"username\":"
        "\"bob\",\"password\":\"\",\"url\":\"https://bank.example.org\"},"
        "{\"id\":\"55555555-5555-4555-8555-555555555555\",\"title\":\"Counter\","
        "\"username\":\"carol\",\"password\":\"x\",\"url\":\"https://counter.example.io\"},"
        "{\"id\":\"11111111-1111-4111-8111-111111111111\",\"title\":\"Mail\",\"username\":"
        "\"alice\",\"password\":\"p\\\"w\\\\1\\t\",\"url\":\"https://mail.example.com/login\"},"
        "{\"id\":\"44444444-4444-4444-8444-444444444444\",\"title\":\"\xC3\x84rger\","
        "\"username\":\"\",\"password\":\"only-pw\",\"url\":\"\"}]",
        "all logins");
    /* A counter-based entry has no time window, so seconds_remaining is 0. */
    expect_result(tessarn_otp_code(vault, len, pw, "55555555-5555-4555-8555-555555555555"),
                  "{\"code\":\"254676\",\"seconds_remaining\":0}", "counter-based code");
    expect_result(tessarn_autofill_link(vault, len, pw, "11111111-1111-4111-8111-111111111111",
                                        "https://mail.example.com/again"),
                  "{\"linked\":false}", "link to a matching site");
    /* The relying-party lookup ignores case: "OTHER.test" finds the stored "Other.TEST". */
    expect_result(tessarn_passkey_list(vault, len, pw, "OTHER.test"),
                  "[{\"entry_id\":\"99999999-9999-4999-8999-999999999999\",\"relying_party\":"
                  "\"Other.TEST\",\"user_name\":\"\",\"credential_id\":"
                  "\"ISIjJCUmJygpKissLS4vMA==\",\"user_handle\":\"\"}]",
                  "passkeys of a relying party");
    /* No match is a success with an empty array, not a NULL failure. */
    expect_result(tessarn_otp_match(vault, len, pw, "https://nowhere.invalid"), "[]",
                  "no codes for an unknown site");

    /* Failures: all NULL, nothing to release. */
    expect_result(tessarn_autofill_all(vault, len, "wrong"), NULL, "wrong password");
    expect_result(tessarn_autofill_all(NULL, len, pw), NULL, "null vault");
    expect_result(tessarn_otp_all(vault, len, NULL), NULL, "null password");
    /* The byte 0xFF never occurs in valid UTF-8, so the URL argument is rejected as a whole. */
    expect_result(tessarn_autofill_match(vault, len, pw, "https://\xff"), NULL, "invalid UTF-8");
    expect_result(tessarn_otp_code(vault, len, pw, "not-a-uuid"), NULL, "malformed id");
    expect_result(tessarn_otp_code(vault, len, pw, "12345678-1234-4123-8123-123456789abc"), NULL,
                  "unknown id");
    /* "AQID/w" has 6 characters, not a multiple of 4. Unpadded Base64 for the client data hash is
       rejected. */
    expect_result(tessarn_passkey_assert(vault, len, pw, "example.org", "", "AQID/w"), NULL,
                  "client data hash without padding");
    /* Releasing NULL must be accepted, since expect_result passes every result, NULL included, to
       this call. */
    tessarn_string_free(NULL);

    /* A created login comes back in the new vault the client stores. */
    result =
        tessarn_autofill_create(vault, len, pw, "", "c-user", "", "https://c.example.net:444/x");
    check(result != NULL, "create");
    if (result != NULL) {
        char* title = json_string(result, "title");
        char* generated = json_string(result, "password");
        char* file_b64 = json_string(result, "new_vault");
        size_t file_len = 0;
        /* The changed vault comes back as Base64 of the whole file. It is decoded here so it can
           be reopened with the same password. */
        unsigned char* file = file_b64 ? b64_decode(file_b64, &file_len) : NULL;
        char* listed;
        check(title != NULL && strcmp(title, "c.example.net:444") == 0, "title from the URL");
        check(generated != NULL && strlen(generated) == 20, "generated password");
        check(file != NULL, "new vault is Base64");
        /* Matching against the decoded new file, not the original buffer, proves the login was
           written into the file the client would store. */
        listed = file ? tessarn_autofill_match(file, file_len, pw, "https://c.example.net") : NULL;
        check(contains(listed, "\"c-user\""), "created login in the new vault");
        tessarn_string_free(listed);
        free(title);
        free(generated);
        free(file_b64);
        free(file);
        tessarn_string_free(result);
    }

    /* A registered passkey signs from the new vault. */
    result = tessarn_passkey_register(vault, len, pw, "c-client.test", "", "c", "YQ==", "");
    check(result != NULL, "register");
    if (result != NULL) {
        char* id = json_string(result, "credential_id");
        char* file_b64 = json_string(result, "new_vault");
        size_t file_len = 0;
        unsigned char* file = file_b64 ? b64_decode(file_b64, &file_len) : NULL;
        /* The assertion uses the credential id returned by registration. The client data hash is
           44 Base64 characters, so it decodes to 32 bytes. */
        char* assertion =
            file ? tessarn_passkey_assert(file, file_len, pw, "c-client.test", id,
                                          "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")
                 : NULL;
        char* data = assertion ? json_string(assertion, "authenticator_data") : NULL;
        check(assertion != NULL && contains(assertion, "\"user_handle\":\"YQ==\""), "assertion");
        /* 37 bytes need ceil(37/3) = 13 groups of four characters, giving 52 Base64 characters. */
        check(data != NULL && strlen(data) == 52, "37 bytes of authenticator data");
        free(data);
        tessarn_string_free(assertion);
        free(id);
        free(file_b64);
        free(file);
        tessarn_string_free(result);
    }

    free(vault);
    printf("%d passed, %d failed\n", passed, failed);
    /* Exit status 0 requires every check to have passed. */
    return failed == 0 ? 0 : 1;
}
