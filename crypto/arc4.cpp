// "arc4": the RC4 stream cipher, one byte per call through the cipher kind,
// and "ecb(arc4)": the same keystream over scatter lists. The stream position lives in the transform, so one transform's users
// share one keystream.
#include <ulvek/init.h>

#include "arc4.h"
#include "internal.h"

namespace {

// Generates a key-dependent byte stream and XORs it onto the data, so the same function encrypts
// and decrypts. Both registered algorithms end in arc4_set_key and arc4_crypt and differ in how
// data arrives: one byte per call, or runs mapped by the blkcipher walk. arc4_set_key must run
// before arc4_crypt, which changes the table and both indices as it goes; setting the key again
// restarts the stream.
void arc4_crypt_one(crypto_tfm* tfm, u8* out, const u8* in) {
    arc4_crypt(static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm)), out, in, 1);
}

int arc4_set_key_cipher(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    arc4_set_key(static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm)), key, keylen);
    return 0;
}

int ecb_arc4_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    return arc4_set_key_cipher(tfm, key, keylen);
}

int ecb_arc4_crypt(blkcipher_call* desc, scatterlist* dst, scatterlist* src, unsigned nbytes) {
    auto* ctx = static_cast<arc4_ctx*>(crypto_blkcipher_ctx(desc->tfm));
    blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    // The step is consumed whole, so 0 bytes are reported as left over; an empty request leaves
    // nbytes at 0 and skips the loop.
    while (walk.nbytes > 0) {
        arc4_crypt(ctx, walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

constinit crypto_alg algs[2] = {{
    .flags = CRYPTO_ALG_TYPE_CIPHER,
    .blocksize = 1,
    .ctxsize = sizeof(arc4_ctx),
    .name = "arc4",
    .ops = {.cipher = {.min_keysize = 1,
                       .max_keysize = 256,
                       .setkey = arc4_set_key_cipher,
                       .encrypt = arc4_crypt_one,
                       .decrypt = arc4_crypt_one}},
}, {
    .flags = CRYPTO_ALG_TYPE_BLKCIPHER,
    .blocksize = 1,
    .ctxsize = sizeof(arc4_ctx),
    .priority = 100,
    .name = "ecb(arc4)",
    .type = &crypto_blkcipher_type,
    .ops = {.blkcipher = {.setkey = ecb_arc4_set_key,
                          .encrypt = ecb_arc4_crypt,
                          .decrypt = ecb_arc4_crypt,
                          .min_keysize = 1,
                          .max_keysize = 256}},
}};

}  // namespace

void arc4_set_key(arc4_ctx* ctx, const u8* key, unsigned keylen) {
    for (unsigned i = 0; i < 256; i++) ctx->S[i] = i;
    u32 j = 0;
    for (unsigned i = 0; i < 256; i++) {
        // The key repeats over the 256 rounds, so keylen must not be 0; both table entries declare
        // min_keysize 1.
        j = (j + ctx->S[i] + key[i % keylen]) & 0xff;
        u32 t = ctx->S[i];
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = t;
    }
    // x starts at 1 because arc4_crypt advances it after each byte, not before.
    ctx->x = 1;
    ctx->y = 0;
}

void arc4_crypt(arc4_ctx* ctx, u8* out, const u8* in, unsigned len) {
    u32* S = ctx->S;
    u32 x = ctx->x, y = ctx->y;
    for (unsigned i = 0; i < len; i++) {
        u32 a = S[x];
        y = (y + a) & 0xff;
        u32 b = S[y];
        S[y] = a;
        S[x] = b;
        // The index is the sum of the two swapped entries, wrapped to the table: 200 + 100 gives
        // 300 & 0xff = 44.
        out[i] = in[i] ^ static_cast<u8>(S[(a + b) & 0xff]);
        x = (x + 1) & 0xff;
    }
    ctx->x = x;
    ctx->y = y;
}

int __init arc4_init() { return crypto_register_algs(algs, 2); }
