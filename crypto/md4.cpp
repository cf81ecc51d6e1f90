// "md4": the MD4 message digest (RFC 1320).
#include <ulvek/cryptohash.h>
#include <ulvek/init.h>

#include "md_block.h"

namespace {

u32 F(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
u32 G(u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); }
u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

void md4_transform(u32* hash, const u32* in) {
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    constexpr u8 r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    constexpr u8 o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; i++) {
        u32 t = rol32(a + F(b, c, d) + in[i], r1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; i++) {
        int k = (i % 4) * 4 + i / 4;
        u32 t = rol32(a + G(b, c, d) + in[k] + 0x5a827999, r2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; i++) {
        u32 t = rol32(a + H(b, c, d) + in[o3[i]] + 0x6ed9eba1, r3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    hash[0] += a, hash[1] += b, hash[2] += c, hash[3] += d;
}

constinit sync_hash_alg alg = {
    .init = md_block::md_init,
    .update = md_block::md_update<md4_transform>,
    .final = md_block::md_final<md4_transform>,
    .descsize = sizeof(md_block::md_state),
    .digestsize = 16,
    .base = {.flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = 64, .name = "md4"},
};

}  // namespace

int __init md4_mod_init() { return crypto_register_shash(&alg); }
