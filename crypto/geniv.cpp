// The state, first-use fill, child requests and instances shared by the IV
// generators.
#include "geniv.h"

namespace geniv {

state* state_of(crypto_ablkcipher* tfm) { return static_cast<state*>(crypto_ablkcipher_ctx(tfm)); }

int first_request(skcipher_givcrypt_req* req, givencrypt_fn first, givencrypt_fn steady) {
    crypto_ablkcipher* tfm = skcipher_givcrypt_reqtfm(req);
    state* st = state_of(tfm);
    int err = 0;
    spin_lock_bh(&st->lock);
    ablkcipher_tfm_ops* crt = crypto_ablkcipher_crt(tfm);
    if (crt->givencrypt == first) {
        err = crypto_rng_get_bytes(crypto_default_rng, st->random, crt->ivsize);
        if (!err) crt->givencrypt = steady;
    }
    spin_unlock_bh(&st->lock);
    return err ? err : steady(req);
}

ablkcipher_req* child_request(skcipher_givcrypt_req* req, u32 clear_flags, unsigned offset) {
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    auto* subreq =
        reinterpret_cast<ablkcipher_req*>(static_cast<u8*>(ablkcipher_request_ctx(&req->creq)) + offset);
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~clear_flags, req->creq.base.complete,
                                    req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);
    return subreq;
}

int init_tfm(crypto_tfm* tfm) {
    spin_lock_init(&state_of(reinterpret_cast<crypto_ablkcipher*>(tfm))->lock);
    // The child request sits in the request's context.
    tfm->ops.ablkcipher.reqsize = CRYPTO_MINALIGN;
    return skcipher_geniv_init(tfm);
}

crypto_tmpl_instance* alloc(crypto_template* tmpl, tmpl_attr** tb, givencrypt_fn first, unsigned min_ivsize) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return reinterpret_cast<crypto_tmpl_instance*>(algt);
    int err = crypto_get_default_rng();
    if (err) return ERR_PTR<crypto_tmpl_instance>(err);
    crypto_tmpl_instance* inst = skcipher_geniv_alloc(tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }
    unsigned ivsize = inst->alg.ops.ablkcipher.ivsize;
    if (ivsize < min_ivsize) {
        skcipher_geniv_free(inst);
        crypto_put_default_rng();
        return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    }
    inst->alg.ops.ablkcipher.givencrypt = first;
    inst->alg.init = init_tfm;
    inst->alg.exit = skcipher_geniv_exit;
    inst->alg.ctxsize = sizeof(state) + ivsize;
    return inst;
}

void free(crypto_tmpl_instance* inst) {
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

}  // namespace geniv
