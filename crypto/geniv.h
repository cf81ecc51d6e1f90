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

// An instance of tmpl over the cipher the attributes name, holding a
// reference on the default generator; EINVAL below min_ivsize.
crypto_tmpl_instance* alloc(crypto_template* tmpl, tmpl_attr** tb, givencrypt_fn first, unsigned min_ivsize);
void free(crypto_tmpl_instance* inst);

}  // namespace geniv
