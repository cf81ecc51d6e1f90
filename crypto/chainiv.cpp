// The "chainiv" template: each request's IV is the chaining value the
// previous request left (random for the first). Requests of one transform
// are serialised under its lock, without sleeping.
#include <ulvek/init.h>

#include "geniv.h"

namespace {

int chainiv_givencrypt(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* tfm = skcipher_givcrypt_reqtfm(req);
    geniv::state* st = geniv::state_of(tfm);
    ablkcipher_req* subreq = geniv::child_request(req, CRYPTO_TFM_REQ_MAY_SLEEP);
    unsigned ivsize = crypto_ablkcipher_ivsize(tfm);
    spin_lock_bh(&st->lock);
    memcpy(req->giv, st->random, ivsize);
    memcpy(subreq->info, st->random, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    // The cipher leaves the chaining value in the IV buffer.
    if (!err) memcpy(st->random, subreq->info, ivsize);
    spin_unlock_bh(&st->lock);
    return err;
}

int chainiv_givencrypt_first(skcipher_givcrypt_req* req) {
    return geniv::first_request(req, chainiv_givencrypt_first, chainiv_givencrypt);
}

crypto_tmpl_instance* chainiv_alloc(tmpl_attr** tb);

constinit crypto_template tmpl = {.alloc = chainiv_alloc, .free = geniv::free, .name = "chainiv"};

crypto_tmpl_instance* chainiv_alloc(tmpl_attr** tb) {
    return geniv::alloc(&tmpl, tb, chainiv_givencrypt_first, 1);
}

}  // namespace

int __init chainiv_module_init() { return crypto_register_template(&tmpl); }
