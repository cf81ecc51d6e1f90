// The RC4 state and keystream shared by "arc4" and "ecb(arc4)".
#pragma once

#include <ulvek/types.h>

struct arc4_ctx {
    u32 S[256];
    u32 x;
    u32 y;
};
static_assert(sizeof(arc4_ctx) == 1032);

void arc4_set_key(arc4_ctx* ctx, const u8* key, unsigned keylen);
void arc4_crypt(arc4_ctx* ctx, u8* out, const u8* in, unsigned len);
