// The asynchronous block-cipher kinds (plain and IV-generating), the lookup
// that builds a cipher's default IV generator on first use, and the shared
// body of the generator templates.
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// The length is checked against the algorithm's own range first, so a cipher's setkey reached
// through here can rely on min_keysize <= keylen <= max_keysize. A rejected length also raises
// CRYPTO_TFM_RES_BAD_KEY_LEN on the transform, which tells it apart from other causes of -EINVAL.
int setkey(crypto_ablkcipher* tfm, const u8* key, unsigned keylen) {
    const ablkcipher_alg_ops& cipher = tfm->base.alg->ops.ablkcipher;
    if (keylen < cipher.min_keysize || keylen > cipher.max_keysize) {
        tfm->base.flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    // align_mask is the required alignment minus one, so a nonzero AND means the key is
    // misaligned: with mask 3, an address ending in 0x6 gives 2 and the key goes through an
    // aligned copy. GFP_ATOMIC keeps that allocation from sleeping.
    unsigned long mask = tfm->base.alg->align_mask;
    if (reinterpret_cast<unsigned long>(key) & mask)
        return setkey_aligned_copy(mask, key, keylen, GFP_ATOMIC,
                                   [&](const u8* k) { return cipher.setkey(tfm, k, keylen); });
    return cipher.setkey(tfm, key, keylen);
}

// Fills the givdecrypt slot when an algorithm has none, so that a call returns -ENOSYS instead of
// jumping through a null pointer.
int no_givdecrypt(skcipher_givcrypt_req*) { return -ENOSYS; }

unsigned crypto_ablkcipher_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int crypto_init_ablkcipher_ops(crypto_tfm* tfm, u32, u32) {
    const ablkcipher_alg_ops& alg = tfm->alg->ops.ablkcipher;
    // Caps the IV at 512 bytes; a larger one fails the setup before any operation is filled in.
    if (alg.ivsize > 4096 / 8) return -EINVAL;
    ablkcipher_view_init(tfm, setkey, alg.encrypt, alg.decrypt, alg.ivsize);
    return 0;
}

int crypto_init_givcipher_ops(crypto_tfm* tfm, u32, u32) {
    const ablkcipher_alg_ops& alg = tfm->alg->ops.ablkcipher;
    ablkcipher_tfm_ops& crt = tfm->ops.ablkcipher;
    if (alg.ivsize > 4096 / 8) return -EINVAL;
    // A generator instance copied its cipher's own setkey, which checks.
    crt.setkey = (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg.setkey : setkey;
    crt.encrypt = alg.encrypt;
    crt.decrypt = alg.decrypt;
    crt.givencrypt = alg.givencrypt;
    crt.givdecrypt = alg.givdecrypt ? alg.givdecrypt : no_givdecrypt;
    // Here base is the transform itself. skcipher_geniv_init stores the child cipher in the same
    // field, so it has to run after this or its pointer would be overwritten.
    crt.base = reinterpret_cast<crypto_ablkcipher*>(tfm);
    crt.ivsize = alg.ivsize;
    return 0;
}

// no_geniv is what gets printed when the algorithm names no generator: a plain cipher then gets
// one from crypto_default_geniv, while a givcipher brings its own givencrypt.
void show_lines(seq_file* m, crypto_alg* alg, const char* type, const char* no_geniv) {
    const ablkcipher_alg_ops& c = alg->ops.ablkcipher;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "min keysize  : %u\n", c.min_keysize);
    seq_printf(m, "max keysize  : %u\n", c.max_keysize);
    seq_printf(m, "ivsize       : %u\n", c.ivsize);
    seq_printf(m, "geniv        : %s\n", c.geniv ? c.geniv : no_geniv);
}

void crypto_ablkcipher_show(seq_file* m, crypto_alg* alg) { show_lines(m, alg, "ablkcipher", "<default>"); }
void crypto_givcipher_show(seq_file* m, crypto_alg* alg) { show_lines(m, alg, "givcipher", "<built-in>"); }

int report(skbuff* skb, crypto_alg* alg, const char* type, const char* no_geniv) {
    const ablkcipher_alg_ops& c = alg->ops.ablkcipher;
    return crypto_skcipher_report(skb, type, c.geniv ? c.geniv : no_geniv, alg->blocksize, c.min_keysize,
                                  c.max_keysize, c.ivsize);
}

int crypto_ablkcipher_report(skbuff* skb, crypto_alg* alg) { return report(skb, alg, "ablkcipher", "<default>"); }
int crypto_givcipher_report(skbuff* skb, crypto_alg* alg) { return report(skb, alg, "givcipher", "<built-in>"); }

// A blkcipher keeps its parameters in ops.blkcipher and the asynchronous kinds keep theirs in
// ops.ablkcipher, so the type pointer decides which member may be read.
u32 skcipher_ivsize(const crypto_alg* alg) {
    return alg->type == &crypto_blkcipher_type ? alg->ops.blkcipher.ivsize : alg->ops.ablkcipher.ivsize;
}

const char* skcipher_geniv(const crypto_alg* alg) {
    return alg->type == &crypto_blkcipher_type ? alg->ops.blkcipher.geniv : alg->ops.ablkcipher.geniv;
}

}  // namespace

// Consumes the caller's reference on alg and returns an error pointer on every path, never an
// algorithm. -EAGAIN asks the caller to repeat its lookup, which can then find the generator
// instance; other errors end the attempt.
crypto_alg* crypto_geniv_default(crypto_alg* alg, const char* geniv, u32 larval_type, u32 larval_mask, u32 type,
                                 u32 mask) {
    crypto_alg* larval = crypto_larval_lookup(alg->driver, larval_type, larval_mask);
    int err = PTR_ERR(larval);
    if (IS_ERR(larval)) goto out;
    err = -EAGAIN;
    // A result that is no larval means the lookup found a finished algorithm, so there is nothing
    // to build here and the caller only has to look again.
    if (!crypto_is_larval(larval)) {
        crypto_mod_put(larval);
        goto out;
    }
    {
        tmpl_attr_type ptype = {{sizeof(tmpl_attr_type), TMPL_ATTR_TYPE}, type | CRYPTO_ALG_GENIV,
                                mask | CRYPTO_ALG_GENIV};
        tmpl_attr_alg palg = {{sizeof(tmpl_attr_alg), TMPL_ATTR_ALG}, {}};
        memcpy(palg.name, alg->driver, CRYPTO_MAX_ALG_NAME);
        // The template receives the type and mask, then the cipher's driver name, then a null end
        // mark. The driver name ties the generator to this very implementation rather than to
        // another one that shares its generic name.
        tmpl_attr* tb[3] = {&ptype.hdr, &palg.hdr, nullptr};
        crypto_template* tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
        err = -ENOENT;
        if (tmpl) {
            crypto_tmpl_instance* inst = tmpl->alloc(tb);
            err = PTR_ERR(inst);
            if (!IS_ERR(inst)) {
                // The instance is freed here only if registration fails; after a success it must
                // be left alone. Success still becomes -EAGAIN, because the new instance is to be
                // obtained through a fresh lookup.
                err = crypto_register_instance(tmpl, inst);
                if (err)
                    tmpl->free(inst);
                else
                    err = -EAGAIN;
            }
            module_put(tmpl->owner);
        }
    }
    // The larval is killed whether or not an instance was built, and its reference is dropped
    // afterwards because the kill still needs the object.
    crypto_larval_kill(larval);
    crypto_mod_put(larval);
out:
    crypto_mod_put(alg);
    return ERR_PTR<crypto_alg>(err);
}

// With a nonzero ivsize, givencrypt and givdecrypt are left untouched: generating requests then
// belong to a generator transform on top of this one.
void ablkcipher_view_init(crypto_tfm* tfm, int (*setkey)(crypto_ablkcipher*, const u8*, unsigned),
                          int (*encrypt)(ablkcipher_req*), int (*decrypt)(ablkcipher_req*), u32 ivsize) {
    ablkcipher_tfm_ops& crt = tfm->ops.ablkcipher;
    crt.setkey = setkey;
    crt.encrypt = encrypt;
    crt.decrypt = decrypt;
    // Without an IV, generating requests are plain ones.
    if (!ivsize) {
        crt.givencrypt = skcipher_null_givencrypt;
        crt.givdecrypt = skcipher_null_givdecrypt;
    }
    crt.base = reinterpret_cast<crypto_ablkcipher*>(tfm);
    crt.ivsize = ivsize;
}

const crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
    .report = crypto_ablkcipher_report,
};
EXPORT_SYMBOL(crypto_ablkcipher_type);

const crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
    .report = crypto_givcipher_report,
};
EXPORT_SYMBOL(crypto_givcipher_type);

// A cipher with a 16-byte block and a 16-byte IV gets eseqiv; one with a block size of 1 and a
// 16-byte IV gets chainiv.
const char* crypto_default_geniv(const crypto_alg* alg) {
    return skcipher_ivsize(alg) == alg->blocksize ? "eseqiv" : "chainiv";
}
EXPORT_SYMBOL(crypto_default_geniv);

// Returns the algorithm itself if it is already a givcipher or has no IV, and otherwise looks for
// its generator instance or has it built. A returned algorithm carries a reference that the caller
// must drop; -EAGAIN means the lookup should be repeated.
crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask) {
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg)) return alg;
    if ((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) return alg;
    if (!skcipher_ivsize(alg)) return alg;
    crypto_mod_put(alg);
    // Clearing the bit in mask takes the tested state out of the match, so an instance that is
    // registered but not yet tested can turn up. That state is then checked by hand below.
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg)) return alg;
    if ((alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
        // If neither type nor mask has the TESTED bit, ~mask contributes 1. A tested instance
        // gives 1 ^ 0 ^ 1 = 0 and is returned; an untested one gives 1 and becomes -ENOENT.
        if ((alg->flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = ERR_PTR<crypto_alg>(-ENOENT);
        }
        return alg;
    }
    const char* geniv = skcipher_geniv(alg);
    // The reference on alg passes to this call. The larval is looked up as a givcipher under the
    // full type mask, while the template gets the caller's own type and mask.
    return crypto_geniv_default(alg, geniv ? geniv : crypto_default_geniv(alg),
                                (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER, mask | CRYPTO_ALG_TYPE_MASK,
                                type, mask);
}
EXPORT_SYMBOL(crypto_lookup_skcipher);

int crypto_grab_skcipher(crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
    // The kind and GENIV bits from the caller are replaced, so callers can narrow the search with
    // other flags but cannot change what kind is looked up.
    type = (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER;
    mask = (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
    crypto_alg* alg = crypto_lookup_skcipher(name, type, mask);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    // The lookup's reference is needed only for the binding and is dropped whether or not that
    // succeeded.
    crypto_mod_put(alg);
    return err;
}
EXPORT_SYMBOL(crypto_grab_skcipher);

crypto_ablkcipher* crypto_alloc_ablkcipher(const char* name, u32 type, u32 mask) {
    type = (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER;
    mask = (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
    // A first use may register the generator and come back with -EAGAIN; the next pass then finds
    // it. Other errors end the loop, and a pending signal turns a further retry into -EINTR.
    for (;;) {
        crypto_alg* alg = crypto_lookup_skcipher(name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm)) return reinterpret_cast<crypto_ablkcipher*>(tfm);
            // A created transform keeps the algorithm's reference; only a failed allocation gives
            // it back here.
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN) return ERR_PTR<crypto_ablkcipher>(err);
        if (signal_pending(current)) return ERR_PTR<crypto_ablkcipher>(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_ablkcipher);

crypto_tmpl_instance* skcipher_geniv_alloc(crypto_template* tmpl, tmpl_attr** tb, u32 type, u32 mask) {
    // Generator instances themselves are never taken as the cipher.
    tmpl_attr_type* algt;
    crypto_tmpl_instance* inst = geniv_instance_start(
        tb, CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_BLKCIPHER,
        mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK | CRYPTO_ALG_GENIV, &algt);
    if (IS_ERR(inst)) return inst;
    crypto_spawn* spawn = instance_spawn(inst);
    int err;
    crypto_alg* alg = spawn->alg;
    ablkcipher_alg_ops balg;
    if (alg->type == &crypto_blkcipher_type) {
        const blkcipher_alg_ops& b = alg->ops.blkcipher;
        // A blkcipher's parameters are carried over into the asynchronous layout one by one.
        // Clearing first leaves the slots not set below, such as givencrypt, null.
        balg = {};
        balg.ivsize = b.ivsize;
        balg.min_keysize = b.min_keysize;
        balg.max_keysize = b.max_keysize;
        balg.geniv = b.geniv;
        // Requests run on the child's asynchronous view.
        balg.setkey = blkcipher_async_setkey;
        balg.encrypt = blkcipher_async_encrypt;
        balg.decrypt = blkcipher_async_decrypt;
    } else {
        balg = alg->ops.ablkcipher;
    }

    err = -EINVAL;
    if (!balg.ivsize) goto err_drop;
    err = geniv_instance_name(inst, tmpl, alg, algt, balg.geniv ? balg.geniv : crypto_default_geniv(alg), -EAGAIN);
    if (err) goto err_drop;
    // The instance runs on its child, so it must be flagged asynchronous whenever the child is.
    inst->alg.flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV | (alg->flags & CRYPTO_ALG_ASYNC);
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.align_mask = alg->align_mask;
    inst->alg.type = &crypto_givcipher_type;
    inst->alg.ops.ablkcipher = balg;
    return inst;

err_drop:
    crypto_free_spawn_instance(inst);
    return ERR_PTR<crypto_tmpl_instance>(err);
}
EXPORT_SYMBOL(skcipher_geniv_alloc);

void skcipher_geniv_free(crypto_tmpl_instance* inst) { crypto_free_spawn_instance(inst); }
EXPORT_SYMBOL(skcipher_geniv_free);

int skcipher_geniv_init(crypto_tfm* tfm) {
    crypto_tmpl_instance* inst = crypto_tfm_alg_instance(tfm);
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    crypto_tfm* child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
    if (IS_ERR(child)) return PTR_ERR(child);
    auto* cipher = reinterpret_cast<crypto_ablkcipher*>(child);
    tfm->ops.ablkcipher.base = cipher;
    // Added rather than assigned: a request needs room for the template's own state plus the
    // child's request, and a share that the template has already set must survive.
    tfm->ops.ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
    return 0;
}
EXPORT_SYMBOL(skcipher_geniv_init);

void skcipher_geniv_exit(crypto_tfm* tfm) { crypto_free_ablkcipher(tfm->ops.ablkcipher.base); }
EXPORT_SYMBOL(skcipher_geniv_exit);
