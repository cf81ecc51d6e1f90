// The asynchronous hash kind: hashes over scatter lists through requests.
// Every synchronous hash is reachable through it by an adapter that runs
// the hash walk (page-bounded, alignment-bounded chunks) over the list.
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// The walk cuts its chunks at this size. An entry's offset is split by it into a page step and a
// remainder, so it has to equal the span that one page_address covers.
constexpr u32 kPage = 4096;

// Hands out the next chunk of the current entry: sets walk->data and returns a length bounded by
// the rest of the entry, the rest of the page and, from a misaligned offset, the next alignment
// boundary. With alignmask 3, offset 5 and entrylen 100 it returns 3 and leaves 97 in entrylen.
int hash_walk_next(crypto_hash_walk* walk) {
    unsigned n = walk->entrylen;
    if (n > kPage - walk->offset) n = kPage - walk->offset;
    // Memory has no high part: a page's kernel address is its mapping.
    walk->data = static_cast<u8*>(page_address(walk->pg)) + walk->offset;
    unsigned mis = walk->offset & walk->alignmask;
    if (mis) {
        unsigned to_boundary = walk->alignmask + 1 - mis;
        if (n > to_boundary) n = to_boundary;
    }
    // What stays in entrylen tells crypto_hash_walk_done that the entry has more. walk->offset is
    // left at the start of the chunk just returned, not at its end.
    walk->entrylen -= n;
    return n;
}

// Opens the entry at walk->sg. Its offset may lie beyond the first page: 5000 becomes one page
// further on and offset 904. The whole entry is charged to total here, so from now on total counts
// only the bytes in later entries.
int hash_walk_new_entry(crypto_hash_walk* walk) {
    scatterlist* sg = walk->sg;
    walk->pg = sg_page(sg) + (sg->data_offset / kPage);
    walk->offset = sg->data_offset % kPage;
    unsigned n = sg->data_len;
    if (n > walk->total) n = walk->total;
    walk->entrylen = n;
    walk->total -= n;
    return hash_walk_next(walk);
}

// An empty request returns 0 before walk->sg and walk->flags are set, so crypto_hash_walk_done may
// follow only a positive result.
int hash_walk_start(ahash_op_request* req, crypto_hash_walk* walk, u32 flags) {
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = req->base.tfm->alg->align_mask;
    walk->sg = req->src;
    walk->flags = (req->base.flags & CRYPTO_TFM_REQ_MASK) | flags;
    return hash_walk_new_entry(walk);
}

// The adapter: the handle's context holds the inner synchronous handle, the
// request's context a descriptor for it.
crypto_shash* adapter_inner(crypto_ahash* tfm) {
    return *static_cast<crypto_shash**>(crypto_tfm_ctx(&tfm->base));
}

// Refreshes the descriptor's handle and flags from the request. Update, final and export bypass
// this and read the context as it stands, so init or import must have run on the same request
// before them.
shash_op_desc* adapter_desc(ahash_op_request* req) {
    auto* desc = static_cast<shash_op_desc*>(ahash_request_ctx(req));
    desc->tfm = adapter_inner(crypto_ahash_reqtfm(req));
    desc->flags = req->base.flags;
    return desc;
}

int adapter_init(ahash_op_request* req) { return crypto_shash_init(adapter_desc(req)); }
int adapter_update(ahash_op_request* req) {
    return shash_ahash_update(req, static_cast<shash_op_desc*>(ahash_request_ctx(req)));
}
int adapter_final(ahash_op_request* req) {
    return crypto_shash_final(static_cast<shash_op_desc*>(ahash_request_ctx(req)), req->result);
}
int adapter_finup(ahash_op_request* req) { return shash_ahash_finup(req, adapter_desc(req)); }
int adapter_digest(ahash_op_request* req) { return shash_ahash_digest(req, adapter_desc(req)); }
int adapter_export(ahash_op_request* req, void* out) {
    return crypto_shash_export(static_cast<shash_op_desc*>(ahash_request_ctx(req)), out);
}
int adapter_import(ahash_op_request* req, const void* in) { return crypto_shash_import(adapter_desc(req), in); }
int adapter_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen) {
    return crypto_shash_setkey(adapter_inner(tfm), key, keylen);
}

void adapter_exit(crypto_tfm* tfm) { crypto_free_shash(adapter_inner(__crypto_ahash_cast(tfm))); }

int adapter_setup(crypto_tfm* tfm) {
    crypto_alg* calg = tfm->alg;
    crypto_ahash* hash = __crypto_ahash_cast(tfm);
    // The inner handle needs a hold of its own on the algorithm, besides the one of the outer
    // handle. If creating it fails, the hold is given back below.
    if (!crypto_mod_get(calg)) return -EAGAIN;
    void* inner = crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(inner)) {
        crypto_mod_put(calg);
        return PTR_ERR(inner);
    }
    *static_cast<crypto_shash**>(crypto_tfm_ctx(tfm)) = static_cast<crypto_shash*>(inner);
    // Set only after the inner handle is stored, because adapter_exit reads it from the context to
    // free it.
    tfm->exit = adapter_exit;
    hash->init = adapter_init;
    hash->update = adapter_update;
    hash->final = adapter_final;
    hash->finup = adapter_finup;
    hash->digest = adapter_digest;
    hash->setkey = adapter_setkey;
    hash->export_state = adapter_export;
    hash->import_state = adapter_import;
    // Sizes the request context that adapter_desc casts to a shash_op_desc. It follows the inner
    // hash's descsize, so it differs from one adapted hash to another.
    hash->reqsize = CRYPTO_MINALIGN + __crypto_shash_alg(calg)->descsize;
    return 0;
}

// Defaults for optional operations. crypto_ahash_init_tfm installs them first, so an algorithm
// without the operation answers -ENOSYS instead of being called through a null pointer.
int ahash_nosetkey(crypto_ahash*, const u8*, unsigned) { return -ENOSYS; }
int ahash_noexport(ahash_op_request*, void*) { return -ENOSYS; }
int ahash_noimport(ahash_op_request*, const void*) { return -ENOSYS; }

async_hash_alg* __crypto_ahash_alg(crypto_alg* alg) { return container_of(alg, async_hash_alg, base); }

// A result buffer the implementation can write: the aligned buffer stands in
// for the caller's until the operation finishes. The default finup under a
// misaligned result redirects twice, so each block keeps the one before it.
struct redirect {
    // The buffer in force before this block; redirect_finish fills it on success only.
    u8* result;
    // The callback in force before this block. Under nesting it is the outer block's
    // redirect_done, with the outer block as its data.
    crypto_completion_t complete;
    void* data;
    void* prev;  // the request's priv before this block
    ahash_op_request* req;
};

// Undoes redirect_start and frees the block. The digest has to be copied before req->result is
// reset, because req->result holds the aligned address. On error the saved buffer is left
// unwritten. kzfree also wipes the digest held in the block.
void redirect_finish(redirect* priv, int err) {
    ahash_op_request* req = priv->req;
    if (!err) memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    req->result = priv->result;
    req->base.complete = priv->complete;
    req->base.data = priv->data;
    req->priv = priv->prev;
    kzfree(priv);
}

// The callback saved in the block: a backlogged request's EINPROGRESS goes
// on to it while the redirection stays in place.
void redirect_notify(redirect* priv, int err) {
    // A copy carries the saved callback, since the live request must keep the redirected one for
    // the completion still to come.
    crypto_request caller = priv->req->base;
    caller.complete = priv->complete;
    caller.data = priv->data;
    priv->complete(&caller, err);
}

void redirect_done(crypto_request* areq, int err) {
    auto* priv = static_cast<redirect*>(areq->data);
    if (err == -EINPROGRESS) return redirect_notify(priv, err);
    ahash_op_request* req = priv->req;
    // This frees priv, which is why req was read out first. It also restores the saved callback,
    // so the call below reaches the caller or, under nesting, the outer block's redirect_done, and
    // the redirections unwind one level at a time.
    redirect_finish(priv, err);
    req->base.complete(&req->base, err);
}

// Whether the request is still the implementation's: in progress, or kept
// in its backlog. A refused request (EBUSY without a backlog) is finished.
bool still_running(const ahash_op_request* req, int err) {
    return err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & CRYPTO_TFM_REQ_MAY_BACKLOG));
}

redirect* redirect_start(ahash_op_request* req, crypto_completion_t done) {
    crypto_ahash* tfm = crypto_ahash_reqtfm(req);
    unsigned long mask = tfm->base.alg->align_mask;
    unsigned ds = crypto_ahash_digestsize(tfm);
    // Without MAY_SLEEP the caller may be in atomic context, where the allocation must not block.
    gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
    // Block and digest buffer share one allocation; the extra mask bytes leave room to round the
    // buffer's start up.
    auto* priv = static_cast<redirect*>(kmalloc(sizeof(redirect) + ds + mask + CRYPTO_MINALIGN, gfp));
    if (!priv) return nullptr;
    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;
    priv->prev = req->priv;
    priv->req = req;
    // Rounds the first byte after the block up to the alignment: with mask 15, an end at 0x1008
    // gives (0x1008 + 15) & ~15 = 0x1010.
    req->result = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(priv + 1) + mask) & ~mask);
    req->base.complete = done;
    req->base.data = priv;
    req->priv = priv;
    return priv;
}

// Runs op with an aligned result buffer in place. If op ends at once, the redirection is undone
// here and no callback is called. If the request is still running, redirect_done takes over and
// may already have freed priv, so priv must not be touched after that.
int with_aligned_result(ahash_op_request* req, int (*op)(ahash_op_request*)) {
    redirect* priv = redirect_start(req, redirect_done);
    if (!priv) return -ENOMEM;
    int err = op(req);
    if (still_running(req, err)) return err;
    redirect_finish(priv, err);
    return err;
}

// finup for an implementation without one: update, then final, into the
// redirected result; either step may complete later.
int default_finup_final(ahash_op_request* req) {
    // With the update callback still in place, the completion of final would start final a second
    // time.
    req->base.complete = redirect_done;
    // This step may run inside update's completion callback, which cannot count on being allowed
    // to sleep.
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_ahash_reqtfm(req)->final(req);
}

// Continues after an update that completed later. Success starts final, and if that stays in
// progress redirect_done ends the operation. A failed update, or a final that ends at once, is
// wound up and reported here.
void default_finup_update_done(crypto_request* areq, int err) {
    auto* priv = static_cast<redirect*>(areq->data);
    if (err == -EINPROGRESS) return redirect_notify(priv, err);
    ahash_op_request* req = priv->req;
    if (!err) {
        err = default_finup_final(req);
        if (still_running(req, err)) return;
    }
    redirect_finish(priv, err);
    req->base.complete(&req->base, err);
}

// Under with_aligned_result the buffer saved here is already the outer aligned one. The digest is
// then copied twice, first into that buffer and then into the caller's.
int ahash_default_finup(ahash_op_request* req) {
    redirect* priv = redirect_start(req, default_finup_update_done);
    if (!priv) return -ENOMEM;
    int err = crypto_ahash_reqtfm(req)->update(req);
    // Final starts here only if update has ended with 0; an update still running leaves it to
    // default_finup_update_done. The next test covers whichever step ran last.
    if (!still_running(req, err) && !err) err = default_finup_final(req);
    if (still_running(req, err)) return err;
    redirect_finish(priv, err);
    return err;
}

int crypto_ahash_init_tfm(crypto_tfm* tfm) {
    crypto_ahash* hash = __crypto_ahash_cast(tfm);
    hash->setkey = ahash_nosetkey;
    hash->export_state = ahash_noexport;
    hash->import_state = ahash_noimport;
    // Any other type is taken for a synchronous hash, and adapter_setup replaces the three
    // defaults above with its own functions.
    if (tfm->alg->type != &crypto_ahash_type) return adapter_setup(tfm);
    async_hash_alg* alg = __crypto_ahash_alg(tfm->alg);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ? alg->finup : ahash_default_finup;
    hash->digest = alg->digest;
    if (alg->setkey) hash->setkey = alg->setkey;
    if (alg->export_state) hash->export_state = alg->export_state;
    if (alg->import_state) hash->import_state = alg->import_state;
    return 0;
}

unsigned crypto_ahash_extsize(crypto_alg* alg) {
    // The adapter stores just the pointer to the inner handle; adapter_inner relies on that
    // layout.
    return alg->type == &crypto_ahash_type ? alg->ctxsize : sizeof(crypto_shash*);
}

void crypto_ahash_show(seq_file* m, crypto_alg* alg) {
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_ahash_alg(alg)->digestsize);
}

int crypto_ahash_report(skbuff* skb, crypto_alg* alg) {
    return crypto_hash_report(skb, "ahash", alg->blocksize, __crypto_ahash_alg(alg)->digestsize);
}

}  // namespace

// The address of this record also serves as the test for a native asynchronous hash: init_tfm,
// extsize and crypto_ahash_digestsize compare alg->type with it. Show and report cast to
// async_hash_alg without that test, so they suit native ones only.
const crypto_type crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init = nullptr,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .lookup = nullptr,
    .type_code = CRYPTO_ALG_TYPE_AHASH,
    .mask_clear = ~CRYPTO_ALG_TYPE_MASK,
    .mask_set = CRYPTO_ALG_TYPE_AHASH_MASK,
    .header_size = CRYPTO_MINALIGN,
};

// The handle may stand for either kind, and the two embed crypto_alg in different records, so the
// type has to be checked before the cast.
unsigned crypto_ahash_digestsize(crypto_ahash* tfm) {
    crypto_alg* alg = tfm->base.alg;
    if (alg->type == &crypto_ahash_type) return __crypto_ahash_alg(alg)->digestsize;
    return __crypto_shash_alg(alg)->digestsize;
}

crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask) {
    return static_cast<crypto_ahash*>(crypto_alloc_tfm(name, &crypto_ahash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_ahash);

int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned keylen) {
    unsigned long mask = tfm->base.alg->align_mask;
    // An aligned key goes straight to the algorithm. A misaligned one is copied with GFP_KERNEL,
    // so such a call needs a context that may sleep.
    if (!(reinterpret_cast<unsigned long>(key) & mask)) return tfm->setkey(tfm, key, keylen);
    return setkey_aligned_copy(mask, key, keylen, GFP_KERNEL,
                               [&](const u8* k) { return tfm->setkey(tfm, k, keylen); });
}
EXPORT_SYMBOL(crypto_ahash_setkey);

namespace {

int run_final(ahash_op_request* req) { return crypto_ahash_reqtfm(req)->final(req); }
int run_finup(ahash_op_request* req) { return crypto_ahash_reqtfm(req)->finup(req); }
int run_digest(ahash_op_request* req) { return crypto_ahash_reqtfm(req)->digest(req); }

// Redirects only when needed: with mask 3, a result address ending in 2 has 2 & 3 = 2 and takes
// the detour, while one ending in 4 goes straight to the operation.
int result_op(ahash_op_request* req, int (*op)(ahash_op_request*)) {
    unsigned long mask = req->base.tfm->alg->align_mask;
    if (reinterpret_cast<unsigned long>(req->result) & mask) return with_aligned_result(req, op);
    return op(req);
}

}  // namespace

int crypto_ahash_final(ahash_op_request* req) { return result_op(req, run_final); }
EXPORT_SYMBOL(crypto_ahash_final);
int crypto_ahash_finup(ahash_op_request* req) { return result_op(req, run_finup); }
EXPORT_SYMBOL(crypto_ahash_finup);
int crypto_ahash_digest(ahash_op_request* req) { return result_op(req, run_digest); }
EXPORT_SYMBOL(crypto_ahash_digest);

namespace {
int ahash_prepare_alg(async_hash_alg* alg) {
    // Checked before anything is written, so a refused record stays unchanged.
    if (alg->digestsize > CRYPTO_MAX_SIZE || alg->statesize > CRYPTO_MAX_SIZE) return -EINVAL;
    alg->base.type = &crypto_ahash_type;
    alg->base.flags = (alg->base.flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_AHASH;
    return 0;
}
}  // namespace

int crypto_register_ahash(async_hash_alg* alg) {
    const int err = ahash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_ahash);

int crypto_unregister_ahash(async_hash_alg* alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_ahash);

int ahash_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst) {
    // The instance record is the async_hash_alg's base.
    const int err = ahash_prepare_alg(__crypto_ahash_alg(&inst->alg));
    return err ? err : crypto_register_instance(tmpl, inst);
}
EXPORT_SYMBOL(ahash_register_instance);

void ahash_free_instance(crypto_tmpl_instance* inst) {
    // The spawn lies inside the memory freed next, so it must leave the algorithm's users list
    // first. The free goes to the enclosing async_hash_alg, where the allocation starts, not to
    // the instance embedded in it.
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(container_of(&inst->alg, async_hash_alg, base));
}
EXPORT_SYMBOL(ahash_free_instance);

int crypto_init_ahash_spawn(crypto_spawn* spawn, async_hash_alg* alg, crypto_tmpl_instance* inst) {
    return crypto_init_spawn2(spawn, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL(crypto_init_ahash_spawn);

crypto_alg* ahash_attr_alg(tmpl_attr* attr, u32 type, u32 mask) {
    return crypto_attr_alg2(attr, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL(ahash_attr_alg);

int crypto_hash_walk_first(ahash_op_request* req, crypto_hash_walk* walk) { return hash_walk_start(req, walk, 0); }
EXPORT_SYMBOL(crypto_hash_walk_first);

int crypto_hash_walk_first_compat(hash_compat_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned len) {
    walk->total = len;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = hdesc->tfm->alg->align_mask;
    walk->sg = sg;
    walk->flags = hdesc->flags & CRYPTO_TFM_REQ_MASK;
    return hash_walk_new_entry(walk);
}

int crypto_ahash_walk_first(ahash_op_request* req, crypto_hash_walk* walk) {
    // The flag only marks the kind of walk, so that crypto_hash_walk_done leaves out cond_resched.
    return hash_walk_start(req, walk, CRYPTO_ALG_ASYNC);
}
EXPORT_SYMBOL(crypto_ahash_walk_first);

// Takes the result of hashing the last chunk and returns the next length, 0 at the end, or the
// error. It looks for more bytes first in the same page after an alignment stop, then in the
// entry's next page, then in the next entry.
int crypto_hash_walk_done(crypto_hash_walk* walk, int err) {
    unsigned n = walk->entrylen;
    walk->data -= walk->offset;
    // The last chunk stopped at an alignment boundary, so the page goes on from there: offset 5
    // with alignmask 3 becomes 8, and the remaining 97 bytes go out in one piece. From offset 4093
    // the boundary is 4096, the page's end, and the next page is taken below.
    if (n && (walk->offset & walk->alignmask) && !err) {
        walk->offset = (walk->offset + walk->alignmask) & ~walk->alignmask;
        if (walk->offset < kPage) {
            if (n > kPage - walk->offset) n = kPage - walk->offset;
            walk->entrylen -= n;
            walk->data += walk->offset;
            return n;
        }
    }
    // A sleeping walk's mapping already let others run.
    if (!(walk->flags & CRYPTO_ALG_ASYNC) && (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP)) cond_resched();
    if (err) return err;
    if (n) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total) return 0;
    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL(crypto_hash_walk_done);

int shash_ahash_update(ahash_op_request* req, shash_op_desc* desc) {
    crypto_hash_walk walk;
    int nbytes;
    // nbytes is a chunk length going into the hash and the hash's result coming out. An error
    // passes through crypto_hash_walk_done unchanged and ends the loop.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, walk.data, nbytes);
    return nbytes;
}
EXPORT_SYMBOL(shash_ahash_update);

int shash_ahash_finup(ahash_op_request* req, shash_op_desc* desc) {
    crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    if (!nbytes) return crypto_shash_final(desc, req->result);
    do {
        // Only the last chunk may finish the hash, and it is the last when both the entry and the
        // later entries are used up. For 5000 bytes in one entry at offset 0, 4096 go to update
        // and the remaining 904 to finup.
        nbytes = walk.entrylen || walk.total ? crypto_shash_update(desc, walk.data, nbytes)
                                             : crypto_shash_finup(desc, walk.data, nbytes, req->result);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}
EXPORT_SYMBOL(shash_ahash_finup);

int shash_ahash_digest(ahash_op_request* req, shash_op_desc* desc) {
    unsigned nbytes = req->nbytes;
    scatterlist* sg = req->src;
    // Data lying within the first entry and one page needs no walk and is hashed in one call. At
    // page offset 4000 there are 96 bytes left, so 64 qualify; 96 do not, as the comparison is
    // strict, and take the walk.
    if (nbytes < sg->data_len && nbytes < kPage - (sg->data_offset % kPage)) {
        u8* data = static_cast<u8*>(page_address(sg_page(sg))) + sg->data_offset;
        int err = crypto_shash_digest(desc, data, nbytes, req->result);
        if (desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP) cond_resched();
        return err;
    }
    int err = crypto_shash_init(desc);
    return err ? err : shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL(shash_ahash_digest);
