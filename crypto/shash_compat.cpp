// The legacy hash interface: a bare transform with hash operations over
// scatter lists, run by an inner synchronous-hash handle and descriptor.
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Serves the legacy operations by forwarding them to one inner hash handle, reached through a
// descriptor whose pointer is all the outer transform's context holds. The running state therefore
// belongs to the transform, not to the caller's hash_compat_desc, so one transform can carry only
// one hash at a time.
shash_op_desc* compat_desc(crypto_tfm* tfm) { return *static_cast<shash_op_desc**>(crypto_tfm_ctx(tfm)); }

int compat_init(hash_compat_desc* hdesc) {
    shash_op_desc* desc = compat_desc(hdesc->tfm);
    desc->flags = hdesc->flags;
    return crypto_shash_init(desc);
}

int compat_update(hash_compat_desc* hdesc, scatterlist* sg, unsigned nbytes) {
    shash_op_desc* desc = compat_desc(hdesc->tfm);
    crypto_hash_walk walk;
    int n;
    // n carries a chunk length into the body and 0 or an error out of it; the walk's done call
    // takes that result and returns the next length, 0 at the end, or the error.
    for (n = crypto_hash_walk_first_compat(hdesc, &walk, sg, nbytes); n > 0; n = crypto_hash_walk_done(&walk, n))
        n = crypto_shash_update(desc, walk.data, n);
    return n;
}

int compat_final(hash_compat_desc* hdesc, u8* out) { return crypto_shash_final(compat_desc(hdesc->tfm), out); }

int compat_digest(hash_compat_desc* hdesc, scatterlist* sg, unsigned nbytes, u8* out) {
    // Short cut for data inside the first entry and its first page, hashed in one call without a
    // walk. At offset 4000, 50 bytes of a longer entry qualify (50 < 96) but 100 do not. An exact
    // fit takes the general path, with the same digest.
    if (nbytes < sg->data_len && nbytes < 4096 - (sg->data_offset % 4096)) {
        shash_op_desc* desc = compat_desc(hdesc->tfm);
        desc->flags = hdesc->flags;
        u8* data = static_cast<u8*>(page_address(sg_page(sg))) + sg->data_offset;
        int err = crypto_shash_digest(desc, data, nbytes, out);
        if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP) cond_resched();
        return err;
    }
    int err = compat_init(hdesc);
    if (!err) err = compat_update(hdesc, sg, nbytes);
    return err ? err : compat_final(hdesc, out);
}

int compat_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    return crypto_shash_setkey(compat_desc(tfm)->tfm, key, keylen);
}

void compat_exit(crypto_tfm* tfm) {
    shash_op_desc* desc = compat_desc(tfm);
    // The handle goes first because its pointer is in the descriptor, which kzfree then wipes
    // along with the hash state.
    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

}  // namespace

int crypto_init_shash_ops_compat(crypto_tfm* tfm, u32, u32 mask) {
    if ((mask & CRYPTO_ALG_TYPE_MASK) != CRYPTO_ALG_TYPE_HASH_MASK) return -EINVAL;
    crypto_alg* calg = tfm->alg;
    sync_hash_alg* alg = __crypto_shash_alg(calg);
    // This reference is for the inner handle. It is put back by hand only if creating the handle
    // fails; later, freeing the handle releases it.
    if (!crypto_mod_get(calg)) return -EAGAIN;
    void* inner = crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(inner)) {
        crypto_mod_put(calg);
        return PTR_ERR(inner);
    }
    auto* shash = static_cast<crypto_shash*>(inner);
    // CRYPTO_MINALIGN leaves room for the descriptor's header ahead of the algorithm's state.
    auto* desc = static_cast<shash_op_desc*>(kzalloc(CRYPTO_MINALIGN + alg->descsize, GFP_KERNEL));
    if (!desc) {
        crypto_free_shash(shash);
        return -ENOMEM;
    }
    desc->tfm = shash;
    *static_cast<shash_op_desc**>(crypto_tfm_ctx(tfm)) = desc;
    // Set only once both objects exist, as compat_exit frees them without checks.
    tfm->exit = compat_exit;
    hash_tfm_ops& ops = tfm->ops.hash;
    ops.init = compat_init;
    ops.update = compat_update;
    ops.final = compat_final;
    ops.digest = compat_digest;
    ops.setkey = compat_setkey;
    ops.digestsize = alg->digestsize;
    return 0;
}
