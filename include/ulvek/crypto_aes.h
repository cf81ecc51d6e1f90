// The generic AES cipher's context and helpers, shared with other
// implementations.
#pragma once

#include <ulvek/crypto.h>

constexpr unsigned AES_BLOCK_SIZE = 16;
constexpr unsigned AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;  // 16, 24 or 32
};
static_assert(sizeof(crypto_aes_ctx) == 484);

// The round tables: forward, forward last, inverse, inverse last round.
extern "C" {
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];
}

extern "C" int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* key, unsigned keylen);
extern "C" int crypto_aes_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen);
