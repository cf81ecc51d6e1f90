// The AEAD kind: authenticated encryption with associated data, the tag
// length rules, and the lookup and spawn binding of AEAD algorithms.
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>

#include "internal.h"

namespace {

int setkey(crypto_aead* tfm, const u8* key, unsigned keylen) {
    const aead_alg_ops& alg = tfm->base.alg->ops.aead;
    unsigned long mask = tfm->base.alg->align_mask;
    if (reinterpret_cast<unsigned long>(key) & mask)
        return setkey_aligned_copy(mask, key, keylen, GFP_ATOMIC,
                                   [&](const u8* k) { return alg.setkey(tfm, k, keylen); });
    return alg.setkey(tfm, key, keylen);
}

int no_givcrypt(aead_givcrypt_req*) { return -ENOSYS; }

unsigned crypto_aead_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int crypto_init_aead_ops(crypto_tfm* tfm, u32, u32) {
    const aead_alg_ops& alg = tfm->alg->ops.aead;
    aead_tfm_ops& crt = tfm->ops.aead;
    if ((alg.maxauthsize > alg.ivsize ? alg.maxauthsize : alg.ivsize) > 4096 / 8) return -EINVAL;
    crt.setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg.setkey : setkey;
    crt.encrypt = alg.encrypt;
    crt.decrypt = alg.decrypt;
    crt.givencrypt = alg.givencrypt ? alg.givencrypt : no_givcrypt;
    crt.givdecrypt = alg.givdecrypt ? alg.givdecrypt : no_givcrypt;
    crt.base = reinterpret_cast<crypto_aead*>(tfm);
    crt.ivsize = alg.ivsize;
    crt.authsize = alg.maxauthsize;
    return 0;
}

void crypto_aead_show(seq_file* m, crypto_alg* alg) {
    const aead_alg_ops& a = alg->ops.aead;
    seq_printf(m, "type         : aead\n");
    seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "ivsize       : %u\n", a.ivsize);
    seq_printf(m, "maxauthsize  : %u\n", a.maxauthsize);
    seq_printf(m, "geniv        : %s\n", a.geniv ? a.geniv : "<built-in>");
}

void aead_rewrite(u32* type, u32* mask) {
    *type = (*type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
    *mask = (*mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}

}  // namespace

const crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
};

int crypto_aead_setauthsize(crypto_aead* tfm, unsigned authsize) {
    const aead_alg_ops& alg = tfm->base.alg->ops.aead;
    if (authsize > alg.maxauthsize) return -EINVAL;
    crypto_aead* base = crypto_aead_crt(tfm)->base;
    if (alg.setauthsize) {
        int err = alg.setauthsize(base, authsize);
        if (err) return err;
    }
    crypto_aead_crt(base)->authsize = authsize;
    crypto_aead_crt(tfm)->authsize = authsize;
    return 0;
}

// Only AEADs that take their IVs from the caller exist here; one that
// needs a separate generator is not found.
crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask) {
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg)) return alg;
    if (alg->type == &crypto_aead_type || !alg->ops.aead.ivsize) return alg;
    crypto_mod_put(alg);
    return ERR_PTR<crypto_alg>(-ENOENT);
}

int crypto_grab_aead(crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
    aead_rewrite(&type, &mask);
    crypto_alg* alg = crypto_lookup_aead(name, type, mask);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    crypto_mod_put(alg);
    return err;
}

crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask) {
    aead_rewrite(&type, &mask);
    for (;;) {
        crypto_alg* alg = crypto_lookup_aead(name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm)) return reinterpret_cast<crypto_aead*>(tfm);
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN) return ERR_PTR<crypto_aead>(err);
        if (signal_pending(current)) return ERR_PTR<crypto_aead>(-EINTR);
    }
}
