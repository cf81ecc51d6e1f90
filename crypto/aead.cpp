// The AEAD kinds: authenticated encryption with associated data, the tag
// length rules, the lookup that builds an AEAD's default IV generator on
// first use, spawn binding, and the shared body of AEAD generator
// instances.
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Unlike the plain cipher's setkey, this applies no length range; judging keylen is left to the
// algorithm. Only a misaligned key takes the detour through an aligned copy.
int setkey(crypto_aead* tfm, const u8* key, unsigned keylen) {
    const aead_alg_ops& alg = tfm->base.alg->ops.aead;
    unsigned long mask = tfm->base.alg->align_mask;
    if (reinterpret_cast<unsigned long>(key) & mask)
        return setkey_aligned_copy(mask, key, keylen, GFP_ATOMIC,
                                   [&](const u8* k) { return alg.setkey(tfm, k, keylen); });
    return alg.setkey(tfm, key, keylen);
}

// Serves both generating slots, so an algorithm lacking either one answers -ENOSYS rather than
// being called through a null pointer.
int no_givcrypt(aead_givcrypt_req*) { return -ENOSYS; }

unsigned crypto_aead_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

// Without an IV, generating requests are plain ones.
int aead_null_givencrypt(aead_givcrypt_req* req) { return crypto_aead_encrypt(&req->areq); }
int aead_null_givdecrypt(aead_givcrypt_req* req) { return crypto_aead_decrypt(&req->areq); }

// Fills what both AEAD kinds share. The tag length starts at the algorithm's maximum until
// crypto_aead_setauthsize lowers it, and base starts as the transform itself, which
// aead_geniv_init later replaces with the child.
void view_init(crypto_tfm* tfm, int (*set)(crypto_aead*, const u8*, unsigned)) {
    const aead_alg_ops& alg = tfm->alg->ops.aead;
    aead_tfm_ops& crt = tfm->ops.aead;
    crt.setkey = set;
    crt.encrypt = alg.encrypt;
    crt.decrypt = alg.decrypt;
    crt.base = reinterpret_cast<crypto_aead*>(tfm);
    crt.ivsize = alg.ivsize;
    crt.authsize = alg.maxauthsize;
}

// The larger of tag and IV must fit in 512 bytes: a 16-byte tag with a 12-byte IV passes, while a
// 513-byte value in either one fails the setup.
bool sizes_fit(const aead_alg_ops& alg) {
    return (alg.maxauthsize > alg.ivsize ? alg.maxauthsize : alg.ivsize) <= 4096 / 8;
}

int crypto_init_aead_ops(crypto_tfm* tfm, u32, u32) {
    const aead_alg_ops& alg = tfm->alg->ops.aead;
    if (!sizes_fit(alg)) return -EINVAL;
    // A generator instance copied its AEAD's own setkey.
    view_init(tfm, (tfm->alg->flags & CRYPTO_ALG_GENIV) ? alg.setkey : setkey);
    aead_tfm_ops& crt = tfm->ops.aead;
    crt.givencrypt = alg.givencrypt ? alg.givencrypt : no_givcrypt;
    crt.givdecrypt = alg.givdecrypt ? alg.givdecrypt : no_givcrypt;
    return 0;
}

// With an IV, the generating slots stay empty: such a transform only ever
// serves as the AEAD under a generator transform.
int crypto_init_nivaead_ops(crypto_tfm* tfm, u32, u32) {
    const aead_alg_ops& alg = tfm->alg->ops.aead;
    if (!sizes_fit(alg)) return -EINVAL;
    view_init(tfm, setkey);
    if (!alg.ivsize) {
        tfm->ops.aead.givencrypt = aead_null_givencrypt;
        tfm->ops.aead.givdecrypt = aead_null_givdecrypt;
    }
    return 0;
}

void show_lines(seq_file* m, crypto_alg* alg, const char* type) {
    const aead_alg_ops& a = alg->ops.aead;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "ivsize       : %u\n", a.ivsize);
    seq_printf(m, "maxauthsize  : %u\n", a.maxauthsize);
    // For a nivaead this names the generator its lookup will use. An AEAD without a name here is
    // shown as bringing its own.
    seq_printf(m, "geniv        : %s\n", a.geniv ? a.geniv : "<built-in>");
}

void crypto_aead_show(seq_file* m, crypto_alg* alg) { show_lines(m, alg, "aead"); }
void crypto_nivaead_show(seq_file* m, crypto_alg* alg) { show_lines(m, alg, "nivaead"); }

int report(skbuff* skb, crypto_alg* alg, const char* type) {
    const aead_alg_ops& a = alg->ops.aead;
    // Zeroing the whole structure first keeps stale stack bytes out of the report, which is copied
    // out at its full size.
    crypto_report_aead raead = {};
    crypto_report_name(raead.type, type);
    crypto_report_name(raead.geniv, a.geniv ? a.geniv : "<built-in>");
    raead.blocksize = alg->blocksize;
    raead.maxauthsize = a.maxauthsize;
    raead.ivsize = a.ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_AEAD, &raead, sizeof raead);
}

int crypto_aead_report(skbuff* skb, crypto_alg* alg) { return report(skb, alg, "aead"); }
int crypto_nivaead_report(skbuff* skb, crypto_alg* alg) { return report(skb, alg, "nivaead"); }

// Forces the search to the AEAD kind whatever kind or GENIV bits the caller passed; the remaining
// flags still narrow it.
void aead_rewrite(u32* type, u32* mask) {
    *type = (*type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
    *mask = (*mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}

}  // namespace

const crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
};
EXPORT_SYMBOL(crypto_aead_type);

const crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
    .report = crypto_nivaead_report,
};
EXPORT_SYMBOL(crypto_nivaead_type);

int crypto_aead_setauthsize(crypto_aead* tfm, unsigned authsize) {
    const aead_alg_ops& alg = tfm->base.alg->ops.aead;
    if (authsize > alg.maxauthsize) return -EINVAL;
    // For a generator transform, base is the child AEAD, and the algorithm's setauthsize was
    // copied from that child, so it must be handed the child. For other transforms, base is the
    // transform itself.
    crypto_aead* base = crypto_aead_crt(tfm)->base;
    if (alg.setauthsize) {
        int err = alg.setauthsize(base, authsize);
        if (err) return err;
    }
    // Both levels are updated, and only after the algorithm has accepted the length. Otherwise the
    // generator and its child would disagree on the tag size; after a refusal, both keep the old
    // one.
    crypto_aead_crt(base)->authsize = authsize;
    crypto_aead_crt(tfm)->authsize = authsize;
    return 0;
}
EXPORT_SYMBOL(crypto_aead_setauthsize);

// An AEAD that needs a separate generator is found through its default
// generator instance, which the first lookup builds.
crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask) {
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg)) return alg;
    // Both a full AEAD and a nivaead without an IV can be used directly. Only a nivaead with an IV
    // goes on to find its generator.
    if (alg->type == &crypto_aead_type || !alg->ops.aead.ivsize) return alg;
    crypto_mod_put(alg);
    // The tested bit is left out of this match so that a generator instance still awaiting its
    // test is seen here instead of being built a second time.
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg)) return alg;
    if (alg->type == &crypto_aead_type) {
        // For a request with TESTED in neither type nor mask, a tested instance gives 1 ^ 0 ^ 1 =
        // 0 and passes. An untested one gives 1, is released and becomes -ENOENT.
        if ((alg->flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = ERR_PTR<crypto_alg>(-ENOENT);
        }
        return alg;
    }
    // A nivaead always names its generator.
    return crypto_geniv_default(alg, alg->ops.aead.geniv, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
                                CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, type, mask);
}
EXPORT_SYMBOL(crypto_lookup_aead);

int crypto_grab_aead(crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
    aead_rewrite(&type, &mask);
    crypto_alg* alg = crypto_lookup_aead(name, type, mask);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    // Binds the algorithm under the rewritten mask, the same one the lookup used. The lookup's
    // reference is dropped afterwards on success and failure alike.
    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    crypto_mod_put(alg);
    return err;
}
EXPORT_SYMBOL(crypto_grab_aead);

crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask) {
    aead_rewrite(&type, &mask);
    // Repeats while the lookup or the allocation reports -EAGAIN, as happens right after a default
    // generator has been registered. A pending signal ends the wait with -EINTR.
    for (;;) {
        crypto_alg* alg = crypto_lookup_aead(name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm)) return reinterpret_cast<crypto_aead*>(tfm);
            // Only the failure path returns the algorithm's reference; a successful transform
            // keeps it for its lifetime.
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN) return ERR_PTR<crypto_aead>(err);
        if (signal_pending(current)) return ERR_PTR<crypto_aead>(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_aead);

// Returns an instance that is not registered yet and is already bound to its AEAD through the
// spawn. Failures after the binding go through err_drop, which releases the instance and the spawn
// together.
crypto_tmpl_instance* aead_geniv_alloc(crypto_template* tmpl, tmpl_attr** tb, u32 type, u32 mask) {
    // Generator instances themselves are never taken as the AEAD.
    tmpl_attr_type* algt;
    crypto_tmpl_instance* inst = geniv_instance_start(
        tb, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
        (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD,
        mask | CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, &algt);
    if (IS_ERR(inst)) return inst;
    crypto_spawn* spawn = instance_spawn(inst);
    int err;
    crypto_alg* alg = spawn->alg;
    const aead_alg_ops& aalg = alg->ops.aead;

    err = -EINVAL;
    // Without an IV there is nothing to generate, so such an AEAD is refused with -EINVAL.
    if (!aalg.ivsize) goto err_drop;
    err = geniv_instance_name(inst, tmpl, alg, algt, aalg.geniv, -EINVAL);
    if (err) goto err_drop;
    // GENIV marks the instance so that other generators do not take it as their AEAD, and so that
    // crypto_init_aead_ops uses the copied setkey directly. ASYNC follows the child, whose
    // operations do the work.
    inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV | (alg->flags & CRYPTO_ALG_ASYNC);
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.align_mask = alg->align_mask;
    inst->alg.type = &crypto_aead_type;
    // The calling template fills givencrypt, init, exit and the context.
    inst->alg.ops.aead = {.setkey = aalg.setkey,
                          .setauthsize = aalg.setauthsize,
                          .encrypt = aalg.encrypt,
                          .decrypt = aalg.decrypt,
                          .geniv = aalg.geniv,
                          .ivsize = aalg.ivsize,
                          .maxauthsize = aalg.maxauthsize};
    return inst;

err_drop:
    crypto_free_spawn_instance(inst);
    return ERR_PTR<crypto_tmpl_instance>(err);
}
EXPORT_SYMBOL(aead_geniv_alloc);

void aead_geniv_free(crypto_tmpl_instance* inst) { crypto_free_spawn_instance(inst); }
EXPORT_SYMBOL(aead_geniv_free);

// Creates the child transform for each generator transform and stores it in base, replacing the
// pointer to itself. If the child cannot be created, base is left unchanged and the error is
// returned.
int aead_geniv_init(crypto_tfm* tfm) {
    crypto_tfm* child = crypto_spawn_tfm(instance_spawn(crypto_tfm_alg_instance(tfm)), CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(child)) return PTR_ERR(child);
    auto* aead = reinterpret_cast<crypto_aead*>(child);
    tfm->ops.aead.base = aead;
    // The child's request size is added to whatever the template has already reserved, so one
    // allocation covers both.
    tfm->ops.aead.reqsize += crypto_aead_reqsize(aead);
    return 0;
}
EXPORT_SYMBOL(aead_geniv_init);

// Releases the child stored by aead_geniv_init, so it must run only after that has succeeded.
void aead_geniv_exit(crypto_tfm* tfm) { crypto_free_aead(tfm->ops.aead.base); }
EXPORT_SYMBOL(aead_geniv_exit);
