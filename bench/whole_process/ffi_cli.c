/*
 * What a credential-provider client does, as a whole process, through the C interface only.
 *   tessarn_ffi_cli open FILE PASSWORD   lists the logins (tessarn_autofill_all)
 *   tessarn_ffi_cli add FILE PASSWORD    adds a login and writes the new vault back to FILE
 * Exits with 1 when the call fails, so that a failed open is never timed as one.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessarn/ffi.h"

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    long n;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    data = malloc((size_t)n + 1);
    if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        fclose(f);
        return NULL;
    }
    fclose(f);
    *size = (size_t)n;
    return data;
}

static int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

/* Writes the Base64 text between start and end, decoded, to path (one write, as a client
 * would write a file it holds in memory). */
static int write_base64(const char* path, const char* start, const char* end) {
    unsigned char* out = malloc((size_t)(end - start) / 4 * 3 + 3);
    size_t n = 0;
    unsigned int acc = 0;
    int bits = 0;
    FILE* f;
    int ok;
    if (out == NULL) return 0;
    for (; start < end && *start != '='; ++start) {
        int v = b64_value(*start);
        if (v < 0) {
            free(out);
            return 0;
        }
        acc = (acc << 6) | (unsigned int)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = (unsigned char)((acc >> bits) & 0xff);
        }
    }
    f = fopen(path, "wb");
    ok = f != NULL && fwrite(out, 1, n, f) == n;
    if (f != NULL && fclose(f) != 0) ok = 0;
    free(out);
    return ok;
}

int main(int argc, char** argv) {
    size_t size = 0;
    unsigned char* vault;
    char* result;
    int ok = 0;
    if (argc != 4) {
        fprintf(stderr, "usage: %s open|add FILE PASSWORD\n", argv[0]);
        return 2;
    }
    vault = read_file(argv[2], &size);
    if (vault == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "open") == 0) {
        result = tessarn_autofill_all(vault, size, argv[3]);
        ok = result != NULL && result[0] == '[';
        if (ok) {
            size_t logins = 0;
            const char* p;
            for (p = result; (p = strstr(p, "{\"id\":")) != NULL; ++p) ++logins;
            printf("%zu logins\n", logins);
        }
    } else {
        result = tessarn_autofill_create(vault, size, argv[3], "Bench login", "bench",
                                         "bench password", "https://bench.example.com/");
        if (result != NULL) {
            const char* start = strstr(result, "\"new_vault\":\"");
            const char* end = start ? strchr(start + 13, '"') : NULL;
            ok = end != NULL && write_base64(argv[2], start + 13, end);
        }
    }
    tessarn_string_free(result);
    free(vault);
    if (!ok) fprintf(stderr, "%s failed\n", argv[1]);
    return ok ? 0 : 1;
}
