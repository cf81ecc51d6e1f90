// An asynchronous hash as a module would provide one: no finup of its
// own, every step finished later by a worker. The kind's default finup
// must run final after update has completed, and a misaligned result goes
// through a redirection that is gone once the caller is told.
#include <ulvek/completion.h>
#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

namespace {

// The "digest" is the byte sum as a native word; the request context holds it.
u32* sum_of(ahash_op_request* req) { return static_cast<u32*>(ahash_request_ctx(req)); }

ahash_op_request* pending;
int pending_op;  // 1: update, 2: final
int finals;      // final steps the worker ran

void worker(work_item*) {
    ahash_op_request* req = pending;
    pending = nullptr;
    if (pending_op == 1) {
        crypto_hash_walk walk;
        for (int n = crypto_ahash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
            for (int k = 0; k < n; k++) *sum_of(req) += walk.data[k];
    } else {
        finals++;
        memcpy(req->result, sum_of(req), sizeof(u32));
    }
    req->base.complete(&req->base, 0);
}
DECLARE_WORK(step_work, worker);

int later(ahash_op_request* req, int op) {
    pending = req;
    pending_op = op;
    schedule_work(&step_work);
    return -EINPROGRESS;
}

int sum_init(ahash_op_request* req) {
    *sum_of(req) = 0;
    return 0;
}
int sum_update(ahash_op_request* req) { return later(req, 1); }
int sum_final(ahash_op_request* req) { return later(req, 2); }
int sum_digest(ahash_op_request*) { return -ENOSYS; }

int sum_cra_init(crypto_tfm* tfm) {
    __crypto_ahash_cast(tfm)->reqsize = sizeof(u32);
    return 0;
}

struct caller {
    completion done;
    int calls;
    int err;
};

void caller_done(crypto_request* areq, int err) {
    auto* c = static_cast<caller*>(areq->data);
    c->calls++;
    c->err = err;
    complete(&c->done);
}

}  // namespace

KTEST_SUITE(async_default_finup) {
    async_hash_alg alg = {};
    alg.init = sum_init;
    alg.update = sum_update;
    alg.final = sum_final;
    alg.digest = sum_digest;
    alg.digestsize = 4;
    alg.statesize = 4;
    alg.base.flags = CRYPTO_ALG_ASYNC;
    alg.base.align_mask = 3;
    alg.base.init = sum_cra_init;
    strlcpy(alg.base.name, "kt-async-sum", sizeof alg.base.name);
    KT_ASSERT(t, crypto_register_ahash(&alg) == 0);
    crypto_ahash* tfm = crypto_alloc_ahash("kt-async-sum", 0, 0);
    KT_ASSERT(t, !IS_ERR(tfm));

    u8* page = reinterpret_cast<u8*>(__get_free_page(GFP_KERNEL));
    KT_ASSERT(t, page);
    for (unsigned k = 0; k < 300; k++) page[k] = static_cast<u8>(k);
    u32 want = 0;
    for (unsigned k = 0; k < 300; k++) want += static_cast<u8>(k);
    scatterlist sg;
    sg_init_one(&sg, page, 300);

    // An aligned result, then one at an odd address (redirected twice).
    const unsigned offsets[] = {0, 1};
    for (unsigned off : offsets) {
        alignas(CRYPTO_MINALIGN) u8 reqbuf[CRYPTO_MINALIGN + 16] = {};
        auto* req = reinterpret_cast<ahash_op_request*>(reqbuf);
        u8 out[12] = {};
        caller c = {};
        init_completion(&c.done);
        ahash_request_set_tfm(req, tfm);
        ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, caller_done, &c);
        ahash_request_set_crypt(req, &sg, out + 4 + off, 300);
        finals = 0;
        KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
        KT_EXPECT_EQ(t, crypto_ahash_finup(req), -EINPROGRESS);
        wait_for_completion(&c.done);
        flush_work(&step_work);
        KT_EXPECT_EQ(t, c.calls, 1);
        KT_EXPECT_EQ(t, c.err, 0);
        KT_EXPECT_EQ(t, finals, 1);
        u32 got;
        memcpy(&got, out + 4 + off, sizeof got);
        KT_EXPECT_EQ(t, got, want);
        KT_EXPECT(t, req->priv == nullptr && req->result == out + 4 + off && req->base.data == &c);
    }
    free_page(reinterpret_cast<unsigned long>(page));
    crypto_free_ahash(tfm);
    KT_EXPECT_EQ(t, crypto_unregister_ahash(&alg), 0);
}
