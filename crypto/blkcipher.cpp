// The synchronous block-cipher kind and its scatter-list walk: steps that
// lie within one page and one entry of both lists, aligned as the cipher
// needs, holding whole blocks; a block that straddles a boundary goes
// through a bounce buffer, misaligned data through a scratch page.
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/interrupt.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Splits a scatter-list request into steps a cipher can process directly, and presents synchronous
// ciphers to synchronous and asynchronous callers. A cipher starts a walk through one of the entry
// points, processes up to walk->nbytes bytes from src to dst, and passes the number left
// unprocessed to blkcipher_walk_done, repeating until nbytes is 0. blkcipher_walk_next picks the
// fast, copy or slow path and records it in walk->flags. blkcipher_walk_done reads those flags to
// put the output in place, then asks for the next step or ends the walk by restoring the IV and
// freeing the buffers.
constexpr u32 kPage = 4096;
constexpr int WALK_PHYS = 0x1;
constexpr int WALK_SLOW = 0x2;
constexpr int WALK_COPY = 0x4;
constexpr int WALK_DIFF = 0x8;

// A physical walk names each step by page and offset, mapping nothing.
void set_phys(decltype(blkcipher_walk::src)* at, u8* addr) {
    at->phys.pg = virt_to_page(addr);
    at->phys.offset = reinterpret_cast<unsigned long>(addr) & (kPage - 1);
}
// The cursor's offset may run past the entry's first page: offset 5000 becomes the second page,
// offset 904.
void set_phys(decltype(blkcipher_walk::src)* at, const scatterwalk_cursor* pos) {
    at->phys.pg = sg_page(pos->sg) + pos->offset / kPage;
    at->phys.offset = pos->offset % kPage;
}
u8* phys_addr(const decltype(blkcipher_walk::src)& at) {
    return static_cast<u8*>(page_address(at.phys.pg)) + at.phys.offset;
}

int blkcipher_walk_next(blkcipher_call* desc, blkcipher_walk* walk);

int blkcipher_next_slow(blkcipher_call* desc, blkcipher_walk* walk, unsigned bsize, unsigned alignmask) {
    // Rounds the block up to the alignment: 20 bytes with mask 15 take (20 + 15) & ~15 = 32, so
    // src stays aligned when it follows dst.
    unsigned aligned_bsize = (bsize + alignmask) & ~alignmask;
    // The buffer may already exist from an earlier slow step or from blkcipher_copy_iv. Otherwise
    // the scratch page serves, and only without one is memory allocated.
    if (walk->buffer) goto ok;
    walk->buffer = static_cast<u8*>(walk->page);
    if (walk->buffer) goto ok;
    {
        unsigned n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
        walk->buffer = static_cast<u8*>(kmalloc(n, GFP_ATOMIC));
        if (!walk->buffer) return blkcipher_walk_done(desc, walk, -ENOMEM);
    }
ok:
    walk->dst.virt.addr = walk_spot(walk_align_ptr(walk->buffer, alignmask), bsize);
    walk->src.virt.addr = walk_spot(walk->dst.virt.addr + aligned_bsize, bsize);
    // This read also moves the input cursor, so blkcipher_walk_done advances only the output after
    // a slow step.
    scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
    walk->nbytes = bsize;
    walk->flags |= WALK_SLOW;
    if (walk->flags & WALK_PHYS) {
        set_phys(&walk->src, walk->src.virt.addr);
        set_phys(&walk->dst, walk->dst.virt.addr);
    }
    return 0;
}

// The cipher works in place on the scratch page. The input cursor stays put here, since only
// blkcipher_walk_done learns how much was processed.
int blkcipher_next_copy(blkcipher_walk* walk) {
    u8* tmp = static_cast<u8*>(walk->page);
    memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
    if (walk->flags & WALK_PHYS) {
        set_phys(&walk->src, tmp);
        set_phys(&walk->dst, tmp);
        return 0;
    }
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
    return 0;
}

int blkcipher_next_fast(blkcipher_walk* walk) {
    if (walk->flags & WALK_PHYS) {
        set_phys(&walk->src, &walk->in);
        set_phys(&walk->dst, &walk->out);
        return 0;
    }
    walk->src.virt.addr = static_cast<u8*>(scatterwalk_map(&walk->in));
    walk->dst.virt.addr = walk->src.virt.addr;
    // The step is in place only if entry, page and offset all match; dst then shares src's
    // mapping. Otherwise the output gets its own mapping and WALK_DIFF marks the two as distinct.
    if (walk->in.sg != walk->out.sg || sg_page(walk->in.sg) != sg_page(walk->out.sg) ||
        walk->in.offset != walk->out.offset) {
        walk->flags |= WALK_DIFF;
        walk->dst.virt.addr = static_cast<u8*>(scatterwalk_map(&walk->out));
    }
    return 0;
}

int blkcipher_walk_next(blkcipher_call* desc, blkcipher_walk* walk) {
    unsigned n = walk->total;
    // Compared with the cipher's own block size, not walk_blocksize: a walk in 16-byte blocks for
    // a cipher of block size 1 may still end with a 10-byte step.
    if (unlikely(n < walk->cipher_blocksize)) {
        desc->flags |= CRYPTO_TFM_RES_BAD_BLKLEN;
        return blkcipher_walk_done(desc, walk, -EINVAL);
    }
    walk->flags &= ~(WALK_SLOW | WALK_COPY | WALK_DIFF);
    // OR-ing the offsets catches a low bit set in either: 8 and 6 with mask 3 give 14 & 3 = 2, so
    // the step is copied.
    if (((walk->in.offset | walk->out.offset) & walk->alignmask)) {
        if (!walk->page) walk->page = reinterpret_cast<void*>(__get_free_page(GFP_ATOMIC));
        // Without a scratch page the step goes through the bounce path.
        if (walk->page) walk->flags |= WALK_COPY;
    }
    // bsize is the least that a direct step must hold. With 16-byte blocks, 100 bytes to go and 10
    // left in the page, n drops to 10 and the block is bounced.
    unsigned bsize = walk->walk_blocksize < n ? walk->walk_blocksize : n;
    unsigned in_len = scatterwalk_pagelen(&walk->in);
    if (n > in_len) n = in_len;
    unsigned out_len = scatterwalk_pagelen(&walk->out);
    if (n > out_len) n = out_len;
    bool misaligned = ((walk->in.offset | walk->out.offset) & walk->alignmask) && !(walk->flags & WALK_COPY);
    if (unlikely(n < bsize || misaligned)) return blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
    walk->nbytes = n;
    if (walk->flags & WALK_COPY) return blkcipher_next_copy(walk);
    return blkcipher_next_fast(walk);
}

// Gives the cipher an aligned IV to work on. blkcipher_next_slow later reuses this buffer for its
// blocks, so the walk block size enters both the buffer's size and the IV's place in it.
int blkcipher_copy_iv(blkcipher_walk* walk) {
    walk->buffer = static_cast<u8*>(kmalloc(walk_iv_buffer_size(walk->walk_blocksize, walk->ivsize, walk->alignmask),
                                            GFP_ATOMIC));
    if (!walk->buffer) return -ENOMEM;
    u8* iv = walk_iv_spot(walk->buffer, walk->walk_blocksize, walk->ivsize, walk->alignmask);
    walk->iv = static_cast<u8*>(memcpy(iv, walk->iv, walk->ivsize));
    return 0;
}

int blkcipher_walk_first(blkcipher_call* desc, blkcipher_walk* walk) {
    if (WARN_ON_ONCE(in_irq())) return -EDEADLK;
    walk->iv = static_cast<u8*>(desc->info);
    walk->nbytes = walk->total;
    // An empty request succeeds with nbytes 0. buffer and page are not set yet, so the caller must
    // not go on to blkcipher_walk_done.
    if (unlikely(!walk->total)) return 0;
    walk->buffer = nullptr;
    if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
        int err = blkcipher_copy_iv(walk);
        if (err) return err;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    walk->page = nullptr;
    return blkcipher_walk_next(desc, walk);
}

void walk_setup(blkcipher_call* desc, blkcipher_walk* walk, unsigned blocksize, int flags = 0) {
    crypto_tfm* tfm = &desc->tfm->base;
    walk->flags = flags;
    walk->walk_blocksize = blocksize;
    walk->cipher_blocksize = tfm->alg->blocksize;
    walk->ivsize = tfm->alg->ops.blkcipher.ivsize;
    walk->alignmask = tfm->alg->align_mask;
}

}  // namespace

int blkcipher_walk_virt(blkcipher_call* desc, blkcipher_walk* walk) {
    walk_setup(desc, walk, desc->tfm->base.alg->blocksize);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt);

int blkcipher_walk_phys(blkcipher_call* desc, blkcipher_walk* walk) {
    walk_setup(desc, walk, desc->tfm->base.alg->blocksize, WALK_PHYS);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_phys);

int blkcipher_walk_virt_block(blkcipher_call* desc, blkcipher_walk* walk, unsigned blocksize) {
    walk_setup(desc, walk, blocksize);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt_block);

// The cipher's sizes and alignment come from the AEAD that drives the walk.
int blkcipher_aead_walk_virt_block(blkcipher_call* desc, blkcipher_walk* walk, crypto_aead* tfm, unsigned blocksize) {
    walk->flags = 0;
    walk->walk_blocksize = blocksize;
    walk->cipher_blocksize = crypto_aead_tfm(tfm)->alg->blocksize;
    walk->ivsize = crypto_aead_ivsize(tfm);
    walk->alignmask = crypto_aead_tfm(tfm)->alg->align_mask;
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_aead_walk_virt_block);

// err is either a negative error, which leaves nothing remaining, or the count of bytes the cipher
// did not process in this step.
int blkcipher_walk_done(blkcipher_call* desc, blkcipher_walk* walk, int err) {
    unsigned remaining = 0;
    if (likely(err >= 0)) {
        // With nbytes 100 and 16-byte blocks, the cipher handles 96 and passes 4: n is 96, and the
        // last 4 bytes are offered again in the next step.
        unsigned n = walk->nbytes - err;
        if (likely(!(walk->flags & WALK_SLOW))) {
            if (walk->flags & WALK_COPY) memcpy(scatterwalk_map(&walk->out), walk->page, n);
            scatterwalk_advance(&walk->in, n);
            scatterwalk_advance(&walk->out, n);
        } else if (WARN_ON(err)) {
            // A bounced block must be processed whole.
            walk->total = walk->nbytes = 0;
            err = -EINVAL;
            goto finish;
        } else {
            // A physical step names the bounced block by page and offset, so its address is
            // rebuilt from those.
            u8* bounced = (walk->flags & WALK_PHYS) ? phys_addr(walk->dst) : walk->dst.virt.addr;
            scatterwalk_copychunks(bounced, &walk->out, n, 1);
        }
        remaining = walk->total - n;
        err = 0;
    }
    if (walk_step_over(walk, remaining, desc->flags)) return blkcipher_walk_next(desc, walk);
finish:
    // A differing pointer means the aligned copy was used. The caller's IV must receive the
    // updated value so that a following request can chain from it; this happens on errors too.
    if (walk->iv != desc->info) memcpy(desc->info, walk->iv, walk->ivsize);
    // blkcipher_next_slow may have borrowed the page as its buffer; the comparison keeps such a
    // page from going to kfree as well as free_page.
    if (walk->buffer != walk->page) kfree(walk->buffer);
    if (walk->page) free_page(reinterpret_cast<unsigned long>(walk->page));
    return err;
}
EXPORT_SYMBOL(blkcipher_walk_done);

namespace {

// The length is checked before the cipher sees the key, so a cipher's setkey can rely on its
// declared range, as the modulo by keylen in arc4_set_key does.
int setkey(crypto_tfm* tfm, const u8* key, unsigned keylen) {
    const blkcipher_alg_ops& cipher = tfm->alg->ops.blkcipher;
    if (keylen < cipher.min_keysize || keylen > cipher.max_keysize) {
        tfm->flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    unsigned long mask = tfm->alg->align_mask;
    if (reinterpret_cast<unsigned long>(key) & mask)
        return setkey_aligned_copy(mask, key, keylen, GFP_ATOMIC,
                                   [&](const u8* k) { return cipher.setkey(tfm, k, keylen); });
    return cipher.setkey(tfm, key, keylen);
}

// With 100 context bytes, align mask 15 and a 16-byte IV, 100 rounds up to 112 and the result is
// 128. crypto_init_blkcipher_ops places the IV by the same rounding, so the two must change
// together.
unsigned crypto_blkcipher_ctxsize(crypto_alg* alg, u32, u32 mask) {
    const blkcipher_alg_ops& cipher = alg->ops.blkcipher;
    unsigned len = alg->ctxsize;
    // The synchronous view keeps its own IV behind the context.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher.ivsize) {
        len = (len + alg->align_mask) & ~alg->align_mask;
        len += cipher.ivsize;
    }
    return len;
}

int crypto_init_blkcipher_ops(crypto_tfm* tfm, u32, u32 mask) {
    const blkcipher_alg_ops& alg = tfm->alg->ops.blkcipher;
    if (alg.ivsize > kPage / 8) return -EINVAL;
    // A caller with the full type mask gets the synchronous view; other masks get the asynchronous
    // one, which reaches the same cipher functions through async_crypt.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK) {
        blkcipher_tfm_ops& crt = tfm->ops.blkcipher;
        unsigned long align = tfm->alg->align_mask + 1;
        crt.setkey = setkey;
        crt.encrypt = alg.encrypt;
        crt.decrypt = alg.decrypt;
        unsigned long addr = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
        addr = (addr + align - 1) & ~(align - 1);
        addr += (tfm->alg->ctxsize + align - 1) & ~(align - 1);
        crt.iv = reinterpret_cast<void*>(addr);
        return 0;
    }
    ablkcipher_view_init(tfm, blkcipher_async_setkey, blkcipher_async_encrypt, blkcipher_async_decrypt, alg.ivsize);
    return 0;
}

void crypto_blkcipher_show(seq_file* m, crypto_alg* alg) {
    const blkcipher_alg_ops& c = alg->ops.blkcipher;
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->blocksize);
    seq_printf(m, "min keysize  : %u\n", c.min_keysize);
    seq_printf(m, "max keysize  : %u\n", c.max_keysize);
    seq_printf(m, "ivsize       : %u\n", c.ivsize);
    seq_printf(m, "geniv        : %s\n", c.geniv ? c.geniv : "<default>");
}

int crypto_blkcipher_report(skbuff* skb, crypto_alg* alg) {
    const blkcipher_alg_ops& c = alg->ops.blkcipher;
    return crypto_skcipher_report(skb, "blkcipher", c.geniv ? c.geniv : "<default>", alg->blocksize, c.min_keysize,
                                  c.max_keysize, c.ivsize);
}

}  // namespace

// The asynchronous view of a synchronous cipher: the call finishes before
// the request returns, and the result is handed back directly.
int blkcipher_async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned keylen) {
    return setkey(&tfm->base, key, keylen);
}

namespace {

// The call record can live on the stack because the cipher finishes before this returns. req->info
// becomes desc.info, so the walk writes the final IV back into the request's buffer.
template <bool Encrypt>
int async_crypt(ablkcipher_req* req) {
    crypto_tfm* tfm = req->base.tfm;
    const blkcipher_alg_ops& alg = tfm->alg->ops.blkcipher;
    blkcipher_call desc = {reinterpret_cast<crypto_blkcipher*>(tfm), req->info, req->base.flags};
    return (Encrypt ? alg.encrypt : alg.decrypt)(&desc, req->dst, req->src, req->nbytes);
}

}  // namespace

int blkcipher_async_encrypt(ablkcipher_req* req) { return async_crypt<true>(req); }
int blkcipher_async_decrypt(ablkcipher_req* req) { return async_crypt<false>(req); }

const crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
    .report = crypto_blkcipher_report,
};
EXPORT_SYMBOL(crypto_blkcipher_type);

int skcipher_null_givencrypt(skcipher_givcrypt_req* req) { return crypto_ablkcipher_encrypt(&req->creq); }
int skcipher_null_givdecrypt(skcipher_givcrypt_req* req) { return crypto_ablkcipher_decrypt(&req->creq); }
