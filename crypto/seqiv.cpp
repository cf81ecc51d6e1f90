// The "seqiv" template over block ciphers and over AEADs that need a
// separate generator: the IV is the request's sequence number XOR a random
// salt made once per transform.
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "geniv.h"

namespace {

// Ends the use of a temporary IV buffer: on success the value the cipher
// left in it goes to the caller's IV buffer.
void release_iv(void* caller, u8* temp, unsigned ivsize, int err) {
    if (!err) memcpy(caller, temp, ivsize);
    kfree(temp);
}

// The IV buffer the child runs with: the caller's, or a temporary one when
// the caller's is not aligned for the cipher (null when none can be had).
u8* iv_buffer(void* caller, unsigned long mask, unsigned ivsize, u32 flags, bool* temp) {
    *temp = reinterpret_cast<unsigned long>(caller) & mask;
    if (!*temp) return static_cast<u8*>(caller);
    return static_cast<u8*>(kmalloc(ivsize, (flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
}

// A deferred or backlogged request still needs a temporary buffer: its
// completion copies the IV back and frees it. A busy child refuses a
// request that may not wait in its backlog, which then never completes.
bool final_result(int err, u32 flags) {
    return err != -EINPROGRESS && (err != -EBUSY || !(flags & CRYPTO_TFM_REQ_MAY_BACKLOG));
}

void seqiv_complete(crypto_request* base, int err) {
    auto* req = static_cast<skcipher_givcrypt_req*>(base->data);
    auto* subreq = static_cast<ablkcipher_req*>(ablkcipher_request_ctx(&req->creq));
    // EINPROGRESS only says that a backlogged request has started.
    if (err != -EINPROGRESS)
        release_iv(req->creq.info, static_cast<u8*>(subreq->info),
                   crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)), err);
    req->creq.base.complete(&req->creq.base, err);
}

void seqiv_aead_complete(crypto_request* base, int err) {
    auto* req = static_cast<aead_givcrypt_req*>(base->data);
    auto* subreq = static_cast<aead_req*>(aead_request_ctx(&req->areq));
    if (err != -EINPROGRESS)
        release_iv(req->areq.iv, subreq->iv, crypto_aead_ivsize(aead_givcrypt_reqtfm(req)), err);
    req->areq.base.complete(&req->areq.base, err);
}

// Zeros, then the big-endian sequence number, XOR the salt.
void seqiv_geniv(geniv::state* st, u8* info, u64 seq, unsigned ivsize) {
    memset(info, 0, ivsize - 8);
    for (int i = 0; i < 8; i++) info[ivsize - 1 - i] = static_cast<u8>(seq >> (8 * i));
    crypto_xor(info, st->random, ivsize);
}

int seqiv_givencrypt(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
    ablkcipher_req* subreq = geniv::child_request(req, 0);
    unsigned ivsize = crypto_ablkcipher_ivsize(geniv);
    bool temp;
    u8* info = iv_buffer(req->creq.info, geniv->base.alg->align_mask, ivsize, req->creq.base.flags, &temp);
    if (!info) return -ENOMEM;
    if (temp) {
        subreq->base.complete = seqiv_complete;
        subreq->base.data = req;
    }
    subreq->info = info;
    seqiv_geniv(geniv::state_of(geniv), info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    if (temp && final_result(err, req->creq.base.flags)) release_iv(req->creq.info, info, ivsize, err);
    return err;
}

int seqiv_aead_givencrypt(aead_givcrypt_req* req) {
    crypto_aead* geniv = aead_givcrypt_reqtfm(req);
    aead_req* areq = &req->areq;
    auto* subreq = static_cast<aead_req*>(aead_request_ctx(areq));
    unsigned ivsize = crypto_aead_ivsize(geniv);
    bool temp;
    u8* info = iv_buffer(areq->iv, geniv->base.alg->align_mask, ivsize, areq->base.flags, &temp);
    if (!info) return -ENOMEM;
    aead_request_set_tfm(subreq, aead_geniv_base(geniv));
    if (temp)
        aead_request_set_callback(subreq, areq->base.flags, seqiv_aead_complete, req);
    else
        aead_request_set_callback(subreq, areq->base.flags, areq->base.complete, areq->base.data);
    aead_request_set_crypt(subreq, areq->src, areq->dst, areq->cryptlen, info);
    aead_request_set_assoc(subreq, areq->assoc, areq->assoclen);
    seqiv_geniv(geniv::state_of(geniv), info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);
    int err = crypto_aead_encrypt(subreq);
    if (temp && final_result(err, areq->base.flags)) release_iv(areq->iv, info, ivsize, err);
    return err;
}

int seqiv_givencrypt_first(skcipher_givcrypt_req* req) {
    return geniv::first_request(req, seqiv_givencrypt_first, seqiv_givencrypt);
}

int seqiv_aead_givencrypt_first(aead_givcrypt_req* req) {
    crypto_aead* tfm = aead_givcrypt_reqtfm(req);
    aead_tfm_ops* crt = crypto_aead_crt(tfm);
    int err = geniv::fill_once(geniv::state_of(tfm), &crt->givencrypt, seqiv_aead_givencrypt_first,
                               seqiv_aead_givencrypt, crt->ivsize);
    return err ? err : seqiv_aead_givencrypt(req);
}

int seqiv_aead_init(crypto_tfm* tfm) {
    spin_lock_init(&geniv::state_of(reinterpret_cast<crypto_aead*>(tfm))->lock);
    // The child request sits in the request's context.
    tfm->ops.aead.reqsize = CRYPTO_MINALIGN;
    return aead_geniv_init(tfm);
}

crypto_tmpl_instance* seqiv_alloc(tmpl_attr** tb);

constinit crypto_template tmpl = {.alloc = seqiv_alloc, .free = geniv::free, .name = "seqiv"};

crypto_tmpl_instance* seqiv_aead_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = geniv::alloc_instance(&tmpl, tb, geniv::kind::aead, sizeof(u64));
    if (IS_ERR(inst)) return inst;
    inst->alg.ops.aead.givencrypt = seqiv_aead_givencrypt_first;
    inst->alg.init = seqiv_aead_init;
    inst->alg.exit = aead_geniv_exit;
    return inst;
}

crypto_tmpl_instance* seqiv_alloc(tmpl_attr** tb) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return reinterpret_cast<crypto_tmpl_instance*>(algt);
    crypto_tmpl_instance* inst = (algt->type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD
                                     ? seqiv_aead_alloc(tb)
                                     : geniv::alloc(&tmpl, tb, seqiv_givencrypt_first, sizeof(u64));
    // The salt is XORed in words.
    if (!IS_ERR(inst)) inst->alg.align_mask |= 3;
    return inst;
}

}  // namespace

int __init seqiv_module_init() { return crypto_register_template(&tmpl); }
