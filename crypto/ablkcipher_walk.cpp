// The asynchronous block-cipher walk: steps of a request's scatter lists as
// page and offset for hardware that works on pages. A block that straddles
// a page or entry boundary, or lies misaligned, is copied into a bounce
// record that serves as source and destination at once; the records stay
// queued until the driver completes the walk, which writes them out.
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

constexpr u32 kPage = 4096;

crypto_ablkcipher* tfm_of(ablkcipher_req* req) { return reinterpret_cast<crypto_ablkcipher*>(req->base.tfm); }
unsigned alignmask_of(ablkcipher_req* req) { return req->base.tfm->alg->align_mask; }

// An entry can span several pages, so the offset is split: 5000 becomes the entry's second page
// with offset 904.
void set_pos(decltype(ablkcipher_walk::src)* at, const scatterwalk_cursor* pos) {
    at->pg = sg_page(pos->sg) + pos->offset / kPage;
    at->offset = pos->offset % kPage;
}

// Moves the destination past a bounced block without writing it: into the
// next entries only once the current one is used up.
void skip_dst(scatterwalk_cursor* out, unsigned n) {
    // To skip 16 bytes with 10 left on the page, the first pass takes 10 and moves on, and the
    // second takes 6.
    for (;;) {
        unsigned len = scatterwalk_pagelen(out);
        if (len > n) len = n;
        scatterwalk_advance(out, len);
        n -= len;
        if (!n) return;
        scatterwalk_done(out, 0, 1);
    }
}

int ablkcipher_walk_next(ablkcipher_req* req, ablkcipher_walk* walk);

int next_slow(ablkcipher_req* req, ablkcipher_walk* walk, unsigned bsize) {
    unsigned alignmask = alignmask_of(req);
    // Rounds the block up to the alignment: bsize 8 with alignmask 15 gives 23 & ~15 = 16. Three
    // such units, less some slack, follow the record header, so that the block can be shifted to a
    // suitable spot.
    unsigned aligned_bs = (bsize + alignmask) & ~alignmask;
    unsigned head = (sizeof(ablkcipher_bounce) + alignmask) & ~alignmask;
    unsigned n = head + aligned_bs * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
    auto* b = static_cast<ablkcipher_bounce*>(kmalloc(n, GFP_ATOMIC));
    // Failing through ablkcipher_walk_done also frees the IV copy, which a plain return would
    // leak.
    if (!b) return ablkcipher_walk_done(req, walk, -ENOMEM);
    u8* block = walk_spot(walk_align_ptr(reinterpret_cast<u8*>(b + 1), alignmask), bsize);
    b->len = bsize;
    b->data = block;
    // This copy already moves walk->in past the block, which is why ablkcipher_walk_done moves
    // only walk->out after a bounced step.
    scatterwalk_copychunks(block, &walk->in, bsize, 0);
    // Keeps the destination position from before skip_dst moves it; __ablkcipher_walk_complete
    // writes the result there.
    b->dst = walk->out;
    list_add_tail(&b->entry, &walk->buffers);
    walk->nbytes = bsize;
    walk->flags |= ABLK_WALK_SLOW;
    walk->src.pg = virt_to_page(block);
    walk->src.offset = reinterpret_cast<unsigned long>(block) & (kPage - 1);
    walk->dst = walk->src;
    return 0;
}

int ablkcipher_walk_next(ablkcipher_req* req, ablkcipher_walk* walk) {
    crypto_tfm* tfm = req->base.tfm;
    unsigned n = walk->total;
    if (unlikely(n < tfm->alg->blocksize)) {
        req->base.flags |= CRYPTO_TFM_RES_BAD_BLKLEN;
        return ablkcipher_walk_done(req, walk, -EINVAL);
    }
    // The flag describes one step only. Left over from an earlier bounce, it would keep walk->in
    // from advancing after a direct step.
    walk->flags &= ~ABLK_WALK_SLOW;
    unsigned bsize = walk->blocksize < n ? walk->blocksize : n;
    unsigned in_len = scatterwalk_pagelen(&walk->in);
    if (n > in_len) n = in_len;
    unsigned out_len = scatterwalk_pagelen(&walk->out);
    if (n > out_len) n = out_len;
    bool misaligned = (walk->in.offset | walk->out.offset) & alignmask_of(req);
    // With 96 bytes left, 16-byte blocks, and 40 input and 64 output bytes in reach, the step
    // offers 40 bytes. If only 8 bytes were in reach, the block would be bounced.
    if (n < bsize || misaligned) return next_slow(req, walk, bsize);
    walk->nbytes = n;
    set_pos(&walk->src, &walk->in);
    set_pos(&walk->dst, &walk->out);
    return 0;
}

}  // namespace

// The caller must have set total, both scatter lists and an initialised buffers list, since none
// of these is set up here. A zero total returns 0 with nbytes 0, before any allocation.
int ablkcipher_walk_phys(ablkcipher_req* req, ablkcipher_walk* walk) {
    walk->blocksize = req->base.tfm->alg->blocksize;
    walk->flags = 0;
    walk->iv_buffer = nullptr;
    if (WARN_ON_ONCE(in_irq())) return -EDEADLK;
    walk->iv = static_cast<u8*>(req->info);
    walk->nbytes = walk->total;
    if (unlikely(!walk->total)) return 0;
    unsigned alignmask = alignmask_of(req);
    if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & alignmask)) {
        unsigned ivsize = crypto_ablkcipher_ivsize(tfm_of(req));
        walk->iv_buffer = static_cast<u8*>(kmalloc(walk_iv_buffer_size(walk->blocksize, ivsize, alignmask), GFP_ATOMIC));
        if (!walk->iv_buffer) return -ENOMEM;
        u8* iv = walk_iv_spot(walk->iv_buffer, walk->blocksize, ivsize, alignmask);
        walk->iv = static_cast<u8*>(memcpy(iv, walk->iv, ivsize));
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return ablkcipher_walk_next(req, walk);
}

// A nonnegative err is the number of bytes the driver left unprocessed: 40 offered and 8 left
// means advancing by 32. A negative err leaves remaining at 0, so nothing more is counted as due.
int ablkcipher_walk_done(ablkcipher_req* req, ablkcipher_walk* walk, int err) {
    unsigned remaining = 0;
    if (likely(err >= 0)) {
        unsigned n = walk->nbytes - err;
        if (likely(!(walk->flags & ABLK_WALK_SLOW))) {
            scatterwalk_advance(&walk->in, n);
            scatterwalk_advance(&walk->out, n);
        } else if (WARN_ON(err)) {
            // A bounced block must be processed whole.
            walk->total = walk->nbytes = 0;
            err = -EINVAL;
            goto finish;
        } else {
            skip_dst(&walk->out, n);
        }
        remaining = walk->total - n;
        err = 0;
    }
    if (walk_step_over(walk, remaining, req->base.flags)) return ablkcipher_walk_next(req, walk);
finish:
    // If the walk used an aligned copy of the IV, its final value must go back to the request
    // before the copy is freed.
    if (walk->iv != req->info) memcpy(req->info, walk->iv, crypto_ablkcipher_ivsize(tfm_of(req)));
    kfree(walk->iv_buffer);
    walk->iv_buffer = nullptr;
    return err;
}

// Must run only once the bounced blocks hold their results. It is also what frees the records, so
// a walk that failed after a bounce still needs it. The safe iterator is required because each
// record is freed inside the loop.
void __ablkcipher_walk_complete(ablkcipher_walk* walk) {
    ablkcipher_bounce *b, *tmp;
    list_for_each_entry_safe(b, tmp, &walk->buffers, entry) {
        scatterwalk_copychunks(b->data, &b->dst, b->len, 1);
        list_del(&b->entry);
        kfree(b);
    }
}

EXPORT_SYMBOL(ablkcipher_walk_phys);
EXPORT_SYMBOL(ablkcipher_walk_done);
EXPORT_SYMBOL(__ablkcipher_walk_complete);
