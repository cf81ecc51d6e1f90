// What the IV-generator templates share: the transform's random state with
// its lock, the first-use fill from the default generator, child requests,
// and the instance built over a block cipher.
#pragma once

#include <ulvek/spinlock.h>

#include "internal.h"

namespace geniv {

using givencrypt_fn = int (*)(skcipher_givcrypt_req* req);

// A generator transform's context: ivsize bytes of random state (chainiv's
// running IV, seqiv's salt) under a lock.
struct state {
    spinlock lock;
    alignas(4) u8 random[];
};

state* state_of(crypto_ablkcipher* tfm);
inline state* state_of(crypto_aead* tfm) { return static_cast<state*>(crypto_aead_ctx(tfm)); }

// The first-use fill: while *slot still holds `first`, fills st's ivsize
// bytes from the default generator and, only when that succeeds, switches
// *slot to `steady`. A failed fill leaves the slot as it was, so the next
// request tries again and no request ever runs with unfilled state.
template <typename Fn>
int fill_once(state* st, Fn* slot, Fn first, Fn steady, unsigned ivsize) {
    int err = 0;
    spin_lock_bh(&st->lock);
    if (*slot == first) {
        err = crypto_rng_get_bytes(crypto_default_rng, st->random, ivsize);
        if (!err) *slot = steady;
    }
    spin_unlock_bh(&st->lock);
    return err;
}

// On the transform's first generating request, fills the random state from
// the default generator and switches the givencrypt slot from `first` to
// `steady`, then runs `steady`. A failed fill leaves the slot as it was:
// the request fails, and the next request tries the fill again, so no
// request ever runs with unfilled state.
int first_request(skcipher_givcrypt_req* req, givencrypt_fn first, givencrypt_fn steady);

// The child request inside a generating request's context (offset bytes
// in), set up with the caller's data, IV buffer and completion.
ablkcipher_req* child_request(skcipher_givcrypt_req* req, u32 clear_flags, unsigned offset = 0);

// A generator transform's initialisation: the lock, and room for one child
// request (and its context) in each request's context.
int init_tfm(crypto_tfm* tfm);

enum class kind { cipher, aead };

// A generator instance of tmpl over the block cipher or AEAD the
// attributes name, holding a reference on the default generator, with
// room for the random state; EINVAL below min_ivsize. The template fills
// the generating slot, init and exit.
crypto_tmpl_instance* alloc_instance(crypto_template* tmpl, tmpl_attr** tb, kind over, unsigned min_ivsize);

// The same over a block cipher, set up with the shared initialisation.
crypto_tmpl_instance* alloc(crypto_template* tmpl, tmpl_attr** tb, givencrypt_fn first, unsigned min_ivsize);
// Frees an instance of either kind and drops its generator reference.
void free(crypto_tmpl_instance* inst);

}  // namespace geniv
