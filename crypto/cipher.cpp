// The single-block cipher kind: key-length checks and the alignment the
// implementation asks of keys and blocks.
#include <ulvek/slab.h>

#include "internal.h"

namespace {

int setkey(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    const cipher_ops& cia = tfm->alg->ops.cipher;
    tfm->flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia.min_keysize || keylen > cia.max_keysize) {
        tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    unsigned long mask = tfm->alg->align_mask;
    // Never sleeps: setkey may be called in atomic context.
    if (reinterpret_cast<unsigned long>(key) & mask)
        return setkey_aligned_copy(mask, key, keylen, GFP_ATOMIC,
                                   [&](const u8* k) { return cia.setkey(tfm, k, keylen); });
    return cia.setkey(tfm, key, keylen);
}

// One block through an aligned stack copy when either buffer is unaligned.
template <bool Encrypt>
void crypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src) {
    const cipher_ops& cia = tfm->alg->ops.cipher;
    unsigned long mask = tfm->alg->align_mask;
    void (*fn)(crypto_tfm*, u8*, const u8*) = Encrypt ? cia.encrypt : cia.decrypt;
    if ((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & mask) {
        unsigned size = tfm->alg->blocksize;
        u8 buffer[CRYPTO_MAX_SIZE + 64];
        u8* tmp = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(buffer) + mask) & ~mask);
        memcpy(tmp, src, size);
        fn(tfm, tmp, tmp);
        memcpy(dst, tmp, size);
        return;
    }
    fn(tfm, dst, src);
}

}  // namespace

int crypto_init_cipher_ops(crypto_tfm* tfm) {
    cipher_tfm_ops& ops = tfm->ops.cipher;
    const cipher_ops& cia = tfm->alg->ops.cipher;
    ops.setkey = setkey;
    if (tfm->alg->align_mask) {
        ops.encrypt_one = crypt_unaligned<true>;
        ops.decrypt_one = crypt_unaligned<false>;
    } else {
        ops.encrypt_one = cia.encrypt;
        ops.decrypt_one = cia.decrypt;
    }
    return 0;
}

void crypto_exit_cipher_ops(crypto_tfm*) {}
