// The "seqiv" template over block ciphers: the IV is the request's sequence
// number XOR a random salt made once per transform.
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "geniv.h"

namespace {

void seqiv_complete2(skcipher_givcrypt_req* req, int err) {
    ablkcipher_req* subreq = static_cast<ablkcipher_req*>(ablkcipher_request_ctx(&req->creq));
    if (err == -EINPROGRESS) return;
    if (!err) memcpy(req->creq.info, subreq->info, crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)));
    kfree(subreq->info);
}

void seqiv_complete(crypto_request* base, int err) {
    auto* req = static_cast<skcipher_givcrypt_req*>(base->data);
    seqiv_complete2(req, err);
    req->creq.base.complete(&req->creq.base, err);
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
    unsigned long mask = geniv->base.alg->align_mask;
    u8* info = static_cast<u8*>(req->creq.info);
    bool own = reinterpret_cast<unsigned long>(info) & mask;
    if (own) {
        info = static_cast<u8*>(
            kmalloc(ivsize, (req->creq.base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
        if (!info) return -ENOMEM;
        subreq->base.complete = seqiv_complete;
        subreq->base.data = req;
    }
    subreq->info = info;
    seqiv_geniv(geniv::state_of(geniv), info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    // A backlogged or deferred request still needs the buffer: its
    // completion copies the IV back and frees it.
    if (own && err != -EINPROGRESS && err != -EBUSY) seqiv_complete2(req, err);
    return err;
}

int seqiv_givencrypt_first(skcipher_givcrypt_req* req) {
    return geniv::first_request(req, seqiv_givencrypt_first, seqiv_givencrypt);
}

crypto_tmpl_instance* seqiv_alloc(tmpl_attr** tb);

constinit crypto_template tmpl = {.alloc = seqiv_alloc, .free = geniv::free, .name = "seqiv"};

crypto_tmpl_instance* seqiv_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = geniv::alloc(&tmpl, tb, seqiv_givencrypt_first, sizeof(u64));
    // The salt is XORed in words.
    if (!IS_ERR(inst)) inst->alg.align_mask |= 3;
    return inst;
}

}  // namespace

int __init seqiv_module_init() { return crypto_register_template(&tmpl); }
