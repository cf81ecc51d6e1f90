// The random-number generator kind and the shared default generator that
// the IV generators draw their salts from.
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/random.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

crypto_rng* crypto_default_rng;
EXPORT_SYMBOL(crypto_default_rng);

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);  // guards: crypto_default_rng, crypto_default_rng_refcnt
unsigned crypto_default_rng_refcnt;

// A null seed of non-zero length is drawn from the entropy pool.
int rngapi_reset(crypto_tfm* tfm, u8* seed, unsigned slen) {
    u8* buf = nullptr;
    if (!seed && slen) {
        buf = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
        if (!buf) return -ENOMEM;
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = tfm->alg->ops.rng.reset(tfm, seed, slen);
    kzfree(buf);
    return err;
}

unsigned crypto_rng_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int crypto_init_rng_ops(crypto_tfm* tfm, u32, u32) {
    tfm->ops.rng.generate = tfm->alg->ops.rng.get_random;
    tfm->ops.rng.reset = rngapi_reset;
    return 0;
}

void crypto_rng_show(seq_file* m, crypto_alg* alg) {
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->ops.rng.seedsize);
}

int crypto_rng_report(skbuff* skb, crypto_alg* alg) {
    crypto_report_rng rrng = {};
    crypto_report_name(rrng.type, "rng");
    rrng.seedsize = alg->ops.rng.seedsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_RNG, &rrng, sizeof rrng);
}

}  // namespace

const crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
};
EXPORT_SYMBOL(crypto_rng_type);

int crypto_get_default_rng() {
    mutex_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
        int err = PTR_ERR(rng);
        if (!IS_ERR(rng)) {
            err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
            if (err) crypto_free_rng(rng);
        }
        if (err) {
            mutex_unlock(&crypto_default_rng_lock);
            return err;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    mutex_unlock(&crypto_default_rng_lock);
    return 0;
}
EXPORT_SYMBOL(crypto_get_default_rng);

void crypto_put_default_rng() {
    mutex_lock(&crypto_default_rng_lock);
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
    mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL(crypto_put_default_rng);
