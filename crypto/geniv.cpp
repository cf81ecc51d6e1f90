// The state, first-use fill, child requests and instances shared by the IV
// generators.
#include "geniv.h"

namespace geniv {

// Carries an IV generator from instance to request. alloc_instance pairs each instance with a
// reference on the default generator, init_tfm prepares the lock and request size, first_request
// fills the random state before the steady routine runs, and child_request redirects the caller's
// request to the underlying cipher.
state* state_of(crypto_ablkcipher* tfm) { return static_cast<state*>(crypto_ablkcipher_ctx(tfm)); }

int first_request(skcipher_givcrypt_req* req, givencrypt_fn first, givencrypt_fn steady) {
    crypto_ablkcipher* tfm = skcipher_givcrypt_reqtfm(req);
    ablkcipher_tfm_ops* crt = crypto_ablkcipher_crt(tfm);
    int err = fill_once(state_of(tfm), &crt->givencrypt, first, steady, crt->ivsize);
    // A request that finds the slot already switched gets 0 without a second fill, so concurrent
    // first requests all go on to steady.
    return err ? err : steady(req);
}

ablkcipher_req* child_request(skcipher_givcrypt_req* req, u32 clear_flags, unsigned offset) {
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    auto* subreq =
        reinterpret_cast<ablkcipher_req*>(static_cast<u8*>(ablkcipher_request_ctx(&req->creq)) + offset);
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    // The child takes over the caller's completion and data, so an asynchronous finish bypasses
    // the template unless it replaces them afterwards, as eseqiv does.
    ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~clear_flags, req->creq.base.complete,
                                    req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);
    return subreq;
}

int init_tfm(crypto_tfm* tfm) {
    spin_lock_init(&state_of(reinterpret_cast<crypto_ablkcipher*>(tfm))->lock);
    // The child request sits in the request's context.
    tfm->ops.ablkcipher.reqsize = CRYPTO_MINALIGN;
    // reqsize was assigned above, not added to, so a template needing more room must enlarge it
    // after this function returns.
    return skcipher_geniv_init(tfm);
}

namespace {

bool is_aead(const crypto_tmpl_instance* inst) { return inst->alg.type == &crypto_aead_type; }

void free_instance(crypto_tmpl_instance* inst) {
    if (is_aead(inst))
        aead_geniv_free(inst);
    else
        skcipher_geniv_free(inst);
}

}  // namespace

crypto_tmpl_instance* alloc_instance(crypto_template* tmpl, tmpl_attr** tb, kind over, unsigned min_ivsize) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return reinterpret_cast<crypto_tmpl_instance*>(algt);
    int err = crypto_get_default_rng();
    if (err) return ERR_PTR<crypto_tmpl_instance>(err);
    crypto_tmpl_instance* inst =
        over == kind::aead ? aead_geniv_alloc(tmpl, tb, 0, 0) : skcipher_geniv_alloc(tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }
    unsigned ivsize = is_aead(inst) ? inst->alg.ops.aead.ivsize : inst->alg.ops.ablkcipher.ivsize;
    if (ivsize < min_ivsize) {
        // This is the namespace's own free, which also drops the generator reference; a separate
        // put here would drop it twice.
        free(inst);
        return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    }
    // Sets the base size; a template with further state, such as eseqiv, adds to it after
    // allocation.
    inst->alg.ctxsize = sizeof(state) + ivsize;
    return inst;
}

crypto_tmpl_instance* alloc(crypto_template* tmpl, tmpl_attr** tb, givencrypt_fn first, unsigned min_ivsize) {
    crypto_tmpl_instance* inst = alloc_instance(tmpl, tb, kind::cipher, min_ivsize);
    if (IS_ERR(inst)) return inst;
    inst->alg.ops.ablkcipher.givencrypt = first;
    inst->alg.init = init_tfm;
    inst->alg.exit = skcipher_geniv_exit;
    return inst;
}

void free(crypto_tmpl_instance* inst) {
    free_instance(inst);
    crypto_put_default_rng();
}

}  // namespace geniv
