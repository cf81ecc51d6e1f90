// "stdrng" as "krng": every byte straight from the kernel's entropy pool.
#include <ulvek/init.h>
#include <ulvek/random.h>

#include "internal.h"

namespace {

int krng_get_random(crypto_tfm*, u8* rdata, unsigned dlen) {
    get_random_bytes(rdata, dlen);
    return 0;
}

int krng_reset(crypto_tfm*, u8*, unsigned) { return 0; }

constinit crypto_alg alg = {
    .flags = CRYPTO_ALG_TYPE_RNG,
    .priority = 200,
    .name = "stdrng",
    .driver = "krng",
    .type = &crypto_rng_type,
    .ops = {.rng = {.get_random = krng_get_random, .reset = krng_reset, .seedsize = 0}},
};

}  // namespace

int __init krng_mod_init() { return crypto_register_alg(&alg); }
