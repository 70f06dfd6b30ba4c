/*
 * libargon2 alone as a whole process, with the default settings of a new vault (Argon2id,
 * 10 passes, 64 MiB, 4 lanes on 4 threads): the floor an open with those settings can reach.
 */
#include <argon2.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    uint8_t out[32];
    uint8_t pwd[32];
    uint8_t salt[32];
    argon2_context ctx;
    memset(pwd, 1, sizeof pwd);
    memset(salt, 2, sizeof salt);
    memset(&ctx, 0, sizeof ctx);
    ctx.out = out;
    ctx.outlen = sizeof out;
    ctx.pwd = pwd;
    ctx.pwdlen = sizeof pwd;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.t_cost = 10;
    ctx.m_cost = 64 * 1024;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return 1;
    printf("%02x\n", out[0]);
    return 0;
}
