// The "chainiv" template: each request's IV is the chaining value the
// previous request left (random for the first). Requests of one transform
// are serialised: under its lock in the synchronous form, by an in-use bit
// and a queue served from the crypto workqueue in the asynchronous one.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/workqueue.h>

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

// Asynchronous chainiv: one request's tail runs at a time, in the caller
// or in a worker on the crypto workqueue; the others wait in a queue.
constexpr unsigned long CHAINIV_STATE_INUSE = 0;
constexpr unsigned kQueueLength = 100;

struct async_chainiv_state {
    unsigned long state;  // bit 0: a request's tail runs, or the worker owns the queue
    spinlock lock;        // guards: queue
    int err;
    crypto_queue queue;
    work_item postponed;
    alignas(4) u8 iv[];
};

async_chainiv_state* actx_of(crypto_ablkcipher* tfm) {
    return static_cast<async_chainiv_state*>(crypto_ablkcipher_ctx(tfm));
}

skcipher_givcrypt_req* givreq_of(crypto_request* base) {
    ablkcipher_req* creq = container_of(base, ablkcipher_req, base);
    return container_of(creq, skcipher_givcrypt_req, creq);
}

int async_chainiv_schedule_work(async_chainiv_state* ctx) {
    int err = ctx->err;
    if (!ctx->queue.length) {
        smp_mb__before_atomic();
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        smp_mb();
        if (!ctx->queue.length || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
    }
    queue_work(kcrypto_wq, &ctx->postponed);
    return err;
}

int async_chainiv_postpone_request(skcipher_givcrypt_req* req) {
    async_chainiv_state* ctx = actx_of(skcipher_givcrypt_reqtfm(req));
    spin_lock_bh(&ctx->lock);
    int err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
    spin_unlock_bh(&ctx->lock);
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return err;
    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt_tail(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* tfm = skcipher_givcrypt_reqtfm(req);
    async_chainiv_state* ctx = actx_of(tfm);
    auto* subreq = static_cast<ablkcipher_req*>(ablkcipher_request_ctx(&req->creq));
    unsigned ivsize = crypto_ablkcipher_ivsize(tfm);
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (!ctx->err) memcpy(ctx->iv, subreq->info, ivsize);
    return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt(skcipher_givcrypt_req* req) {
    async_chainiv_state* ctx = actx_of(skcipher_givcrypt_reqtfm(req));
    geniv::child_request(req, 0);
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) return async_chainiv_postpone_request(req);
    if (ctx->queue.length) {
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        return async_chainiv_postpone_request(req);
    }
    return async_chainiv_givencrypt_tail(req);
}

int async_chainiv_givencrypt_first(skcipher_givcrypt_req* req) {
    crypto_ablkcipher* tfm = skcipher_givcrypt_reqtfm(req);
    async_chainiv_state* ctx = actx_of(tfm);
    if (!test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) {
        ablkcipher_tfm_ops* crt = crypto_ablkcipher_crt(tfm);
        int err = 0;
        // As in the synchronous form, only a successful fill switches.
        if (crt->givencrypt == async_chainiv_givencrypt_first) {
            err = crypto_rng_get_bytes(crypto_default_rng, ctx->iv, crt->ivsize);
            if (!err) crt->givencrypt = async_chainiv_givencrypt;
        }
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        if (err) return err;
    }
    return async_chainiv_givencrypt(req);
}

void async_chainiv_do_postponed(work_item* work) {
    async_chainiv_state* ctx = container_of(work, async_chainiv_state, postponed);
    spin_lock_bh(&ctx->lock);
    crypto_request* req = crypto_dequeue_request(&ctx->queue);
    spin_unlock_bh(&ctx->lock);
    if (!req) {
        async_chainiv_schedule_work(ctx);
        return;
    }
    skcipher_givcrypt_req* givreq = givreq_of(req);
    auto* subreq = static_cast<ablkcipher_req*>(ablkcipher_request_ctx(&givreq->creq));
    subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = async_chainiv_givencrypt_tail(givreq);
    local_bh_disable();
    req->complete(req, err);
    local_bh_enable();
}

int async_chainiv_init(crypto_tfm* tfm) {
    async_chainiv_state* ctx = actx_of(reinterpret_cast<crypto_ablkcipher*>(tfm));
    spin_lock_init(&ctx->lock);
    crypto_init_queue(&ctx->queue, kQueueLength);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    tfm->ops.ablkcipher.reqsize = CRYPTO_MINALIGN;
    return skcipher_geniv_init(tfm);
}

void async_chainiv_exit(crypto_tfm* tfm) {
    async_chainiv_state* ctx = actx_of(reinterpret_cast<crypto_ablkcipher*>(tfm));
    BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.length);
    skcipher_geniv_exit(tfm);
}

crypto_tmpl_instance* chainiv_alloc(tmpl_attr** tb);

constinit crypto_template tmpl = {.alloc = chainiv_alloc, .free = geniv::free, .name = "chainiv"};

crypto_tmpl_instance* chainiv_alloc(tmpl_attr** tb) {
    crypto_tmpl_instance* inst = geniv::alloc(&tmpl, tb, chainiv_givencrypt_first, 1);
    if (IS_ERR(inst)) return inst;
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if ((algt->mask & CRYPTO_ALG_ASYNC) && !(algt->type & CRYPTO_ALG_ASYNC)) return inst;
    // Unless a synchronous algorithm is asked for, requests that find the
    // transform busy wait in its queue instead of spinning on its lock.
    inst->alg.flags |= CRYPTO_ALG_ASYNC;
    inst->alg.ops.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
    inst->alg.init = async_chainiv_init;
    inst->alg.exit = async_chainiv_exit;
    inst->alg.ctxsize = sizeof(async_chainiv_state) + inst->alg.ops.ablkcipher.ivsize;
    return inst;
}

}  // namespace

int __init chainiv_module_init() { return crypto_register_template(&tmpl); }
