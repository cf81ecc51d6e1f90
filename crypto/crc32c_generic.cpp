// "crc32c": the CRC-32C checksum (Castagnoli, bit-reflected). The handle
// holds the seed (all ones unless keyed); a computation's state is the
// running register without the final inversion, which ext4 and its journal
// read and write directly.
#include <ulvek/crc32.h>
#include <ulvek/init.h>

#include "internal.h"

namespace {

// Computes the checksum by running data through __crc32c_le from a 32-bit seed kept in the
// transform. A new key affects only computations begun afterwards, because init copies the seed
// into the descriptor. Init, update and final form the stepwise path; finup joins the last two
// steps, and digest goes from seed to result in one call.
u32* seed_of(crypto_shash* tfm) { return static_cast<u32*>(crypto_shash_ctx(tfm)); }
u32* crc_of(shash_op_desc* desc) { return static_cast<u32*>(shash_desc_ctx(desc)); }

int crc32c_cra_init(crypto_tfm* tfm) {
    *static_cast<u32*>(crypto_tfm_ctx(tfm)) = ~0u;
    return 0;
}

int crc32c_setkey(crypto_shash* tfm, const u8* key, unsigned keylen) {
    // The key is the seed itself in little-endian order; any other length leaves the old seed in
    // place.
    if (keylen != sizeof(u32)) {
        tfm->base.flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    *seed_of(tfm) = load_le32(key);
    return 0;
}

int crc32c_init(shash_op_desc* desc) {
    *crc_of(desc) = *seed_of(desc->tfm);
    return 0;
}

int crc32c_update(shash_op_desc* desc, const u8* data, unsigned len) {
    *crc_of(desc) = __crc32c_le(*crc_of(desc), data, len);
    return 0;
}

int crc32c_final(shash_op_desc* desc, u8* out) {
    // Only the output is inverted, not the register. An unkeyed computation without data gives
    // ~0xffffffff, four zero bytes.
    store_le32(out, ~*crc_of(desc));
    return 0;
}

int crc32c_finup(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    store_le32(out, ~__crc32c_le(*crc_of(desc), data, len));
    return 0;
}

int crc32c_digest(shash_op_desc* desc, const u8* data, unsigned len, u8* out) {
    // Starts from the seed, so no init is needed and the descriptor's register is left alone.
    store_le32(out, ~__crc32c_le(*seed_of(desc->tfm), data, len));
    return 0;
}

constinit sync_hash_alg alg = {
    .init = crc32c_init,
    .update = crc32c_update,
    .final = crc32c_final,
    .finup = crc32c_finup,
    .digest = crc32c_digest,
    .setkey = crc32c_setkey,
    .descsize = sizeof(u32),
    .digestsize = sizeof(u32),
    .base = {.flags = CRYPTO_ALG_TYPE_SHASH,
             .blocksize = 1,
             .ctxsize = sizeof(u32),
             .align_mask = 3,
             .priority = 100,
             .name = "crc32c",
             .driver = "crc32c-generic",
             .init = crc32c_cra_init},
};

}  // namespace

int __init crc32c_mod_init() { return crypto_register_shash(&alg); }
