// Packet buffers beyond the linear area: page fragments and the chain of
// fragment buffers. Every byte-level reader walks the same three places in
// order (linear area, page fragments, chained buffers), so one walker
// serves copies, stores, sums and the user copies; the rest pulls bytes
// into the linear area, trims, splits, shifts and merges fragment lists.
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

namespace {

// Calls fn(ctx, address, bytes, position-in-range + base) for each
// contiguous piece of [offset, offset + len) of the packet's data; false
// when fn stops early. The caller has checked the range.
using piece_fn = bool (*)(void* ctx, u8* p, u32 n, u32 at);

bool walk_pieces(const skbuff* skb, u32 offset, u32 len, u32 base, piece_fn fn, void* ctx) {
    u32 pos = base;
    u32 end = skb_headlen(skb);
    if (offset < end) {
        const u32 n = min(end - offset, len);
        if (!fn(ctx, skb->data + offset, n, pos)) return false;
        pos += n;
        offset += n;
        len -= n;
        if (!len) return true;
    }
    const skbuff_shared* sh = skb_shinfo(skb);
    u32 start = end;
    for (unsigned i = 0; i < sh->frag_count && len; i++) {
        const skbuff_frag* f = &sh->page_frags[i];
        end = start + f->frag_len;
        if (offset < end) {
            const u32 n = min(end - offset, len);
            auto* va = static_cast<u8*>(page_address(f->frag_page)) + f->frag_off + (offset - start);
            if (!fn(ctx, va, n, pos)) return false;
            pos += n;
            offset += n;
            len -= n;
        }
        start = end;
    }
    for (const skbuff* c = sh->frag_chain; c && len; c = c->q_next) {
        end = start + c->len;
        if (offset < end) {
            const u32 n = min(end - offset, len);
            if (!walk_pieces(c, offset - start, n, pos, fn, ctx)) return false;
            pos += n;
            offset += n;
            len -= n;
        }
        start = end;
    }
    return len == 0;
}

template <typename Fn>
bool skb_walk(const skbuff* skb, u32 offset, u32 len, Fn&& fn) {
    return walk_pieces(
        skb, offset, len, 0, [](void* ctx, u8* p, u32 n, u32 at) { return (*static_cast<Fn*>(ctx))(p, n, at); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}

bool range_ok(const skbuff* skb, int offset, int len) {
    return offset >= 0 && len >= 0 && offset <= static_cast<int>(skb->len) - len;
}

void frag_unref(skbuff_frag* f) { put_page(f->frag_page); }

// Drops the first `eat` bytes of the page fragments (whole fragments
// released, a cut one kept from the cut on); what the fragments lacked.
u32 frags_eat_front(skbuff_shared* sh, u32 eat) {
    unsigned keep = 0;
    for (unsigned i = 0; i < sh->frag_count; i++) {
        skbuff_frag* f = &sh->page_frags[i];
        if (eat >= f->frag_len) {
            eat -= f->frag_len;
            frag_unref(f);
            continue;
        }
        skbuff_frag kept = *f;
        kept.frag_off = static_cast<u16>(kept.frag_off + eat);
        kept.frag_len = static_cast<u16>(kept.frag_len - eat);
        eat = 0;
        sh->page_frags[keep++] = kept;
    }
    sh->frag_count = static_cast<u8>(keep);
    return eat;
}

// A private shared record, so the fragment list may change (the pages
// stay shared).
int skb_unclone_frags(skbuff* skb, gfp_t gfp) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0; }

}  // namespace

int skb_copy_bits(const skbuff* skb, int offset, void* to, int len) {
    if (offset < -static_cast<int>(skb_headroom(skb)) || len < 0 || offset > static_cast<int>(skb->len) - len)
        return -EFAULT;
    if (len == 0) return 0;  // an empty packet copies nothing, wherever it starts
    auto* dst = static_cast<u8*>(to);
    if (likely(static_cast<u32>(offset + len) <= skb_headlen(skb))) {
        memcpy(dst, skb->data + offset, static_cast<size_t>(len));
        return 0;
    }
    if (offset < 0) {
        // Bytes before the data: the headroom's headers.
        const int n = min(-offset, len);
        memcpy(dst, skb->data + offset, static_cast<size_t>(n));
        dst += n;
        len -= n;
        offset = 0;
        if (!len) return 0;
    }
    skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [dst](u8* p, u32 n, u32 at) {
        memcpy(dst + at, p, n);
        return true;
    });
    return 0;
}

int skb_store_bits(skbuff* skb, int offset, const void* from, int len) {
    if (!range_ok(skb, offset, len)) return -EFAULT;
    const auto* src = static_cast<const u8*>(from);
    skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [src](u8* p, u32 n, u32 at) {
        memcpy(p, src + at, n);
        return true;
    });
    return 0;
}

__wsum csum_partial_ext(const void* buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }

// A block that starts at an odd position has its bytes the other way round
// in every 16-bit word of the running sum.
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int) {
    if (offset & 1) csum2 = ((csum2 & 0x00ff00ffu) << 8) | ((csum2 >> 8) & 0x00ff00ffu);
    return csum_add(csum, csum2);
}

constinit const checksum_pair skb_default_csum_ops = {csum_partial_ext, csum_block_add_ext};

__wsum __skb_checksum(const skbuff* skb, int offset, int len, __wsum csum, const checksum_pair* ops) {
    if (!range_ok(skb, offset, len)) return csum;
    if (likely(static_cast<u32>(offset + len) <= skb_headlen(skb))) return ops->sum_block(skb->data + offset, len, csum);
    skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [&csum, ops](u8* p, u32 n, u32 at) {
        const int len = static_cast<int>(n);
        csum = ops->merge_block(csum, ops->sum_block(p, len, 0), static_cast<int>(at), len);
        return true;
    });
    return csum;
}

__wsum skb_checksum(const skbuff* skb, int offset, int len, __wsum csum) {
    return __skb_checksum(skb, offset, len, csum, &skb_default_csum_ops);
}

// Entries for [offset, offset + len): the linear part's run as one entry
// (kmalloc memory is contiguous), then one per fragment piece.
int __skb_to_sgvec(const skbuff* skb, scatterlist* sg, int offset, int len) {
    BUG_ON(!range_ok(skb, offset, len));
    int used = 0;
    skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [sg, &used](u8* p, u32 n, u32) {
        page* pg = virt_to_page(p);
        BUG_ON(reinterpret_cast<unsigned long>(pg) & SG_MARKS);
        sg[used].page_word = 0;
        sg_set_page(&sg[used++], pg, n, static_cast<u32>(reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1)));
        return true;
    });
    return used;
}

int skb_to_sgvec_nomark(const skbuff* skb, scatterlist* sg, int offset, int len) {
    return __skb_to_sgvec(skb, sg, offset, len);
}

int skb_to_sgvec(const skbuff* skb, scatterlist* sg, int offset, int len) {
    const int used = __skb_to_sgvec(skb, sg, offset, len);
    if (used) sg_mark_end(&sg[used - 1]);
    return used;
}

__wsum skb_copy_and_csum_bits(const skbuff* skb, int offset, u8* to, int len, __wsum csum) {
    if (!range_ok(skb, offset, len)) return csum;
    __wsum sum = 0;
    skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [&sum, to](u8* p, u32 n, u32 at) {
        sum = csum_block_add(sum, csum_partial_copy_nocheck(p, to + at, static_cast<int>(n), 0), at);
        return true;
    });
    return csum_add(csum, sum);
}

int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len) {
    if (!range_ok(skb, offset, len)) return -EFAULT;
    bool ok;
    if (likely(static_cast<u32>(offset + len) <= skb_headlen(skb)))
        ok = copy_to_iter(skb->data + offset, static_cast<u32>(len), to) == static_cast<u32>(len);
    else
        ok = skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len),
                      [to](u8* p, u32 n, u32) { return copy_to_iter(p, n, to) == n; });
    return ok || !iov_iter_count(to) ? 0 : -EFAULT;
}

int skb_copy_and_csum_datagram(const skbuff* skb, int offset, iov_iter* to, int len, u32* csum) {
    if (!range_ok(skb, offset, len)) return -EFAULT;
    __wsum sum = *csum;
    const bool ok = skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len), [to, &sum, offset](u8* p, u32 n, u32 at) {
        __wsum part = 0;
        if (csum_and_copy_to_iter(p, n, &part, to) != n) return false;
        sum = csum_block_add(sum, part, offset + static_cast<int>(at));
        return true;
    });
    if (!ok) return -EFAULT;
    *csum = sum;
    return 0;
}

int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len) {
    if (!range_ok(skb, offset, len)) return -EFAULT;
    if (likely(static_cast<u32>(offset + len) <= skb_headlen(skb)))
        return copy_from_iter(skb->data + offset, static_cast<u32>(len), from) == static_cast<u32>(len) ? 0 : -EFAULT;
    const bool ok = skb_walk(skb, static_cast<u32>(offset), static_cast<u32>(len),
                             [from](u8* p, u32 n, u32) { return copy_from_iter(p, n, from) == n; });
    return ok ? 0 : -EFAULT;
}

// Makes `delta` more bytes linear: copied behind the tail (the area grows
// or is made private when it must), then eaten off the front of the
// fragments and the chain.
u8* __pskb_pull_tail(skbuff* skb, int delta) {
    if (delta <= 0) return skb->tail;
    if (static_cast<u32>(delta) > skb->data_len) return nullptr;
    const int eat = static_cast<int>(skb->tail + delta - skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? static_cast<u32>(eat) + 128 : 0, GFP_ATOMIC)) return nullptr;
    }
    BUG_ON(skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb->tail, delta));
    skbuff_shared* sh = skb_shinfo(skb);
    u32 frag_bytes = 0;
    for (unsigned i = 0; i < sh->frag_count; i++) frag_bytes += sh->page_frags[i].frag_len;
    // The chained buffer the pull ends in is readied before anything is
    // dropped, so that a failure (an atomic allocation) leaves the packet
    // as it was.
    u32 left = static_cast<u32>(delta) > frag_bytes ? static_cast<u32>(delta) - frag_bytes : 0;
    skbuff* keep = sh->frag_chain;  // the first chained buffer that stays
    skbuff* copy = nullptr;         // its private stand-in, when another holder has it
    while (left && keep && keep->len <= left) {
        left -= keep->len;
        keep = keep->q_next;
    }
    if (left) {
        BUG_ON(!keep);
        if (skb_shared(keep)) {
            copy = skb_clone(keep, GFP_ATOMIC);
            if (!copy) return nullptr;
            // The rest of the chain may be another holder's too: its
            // links stay as they are.
            copy->q_next = keep->q_next;
        }
        if (!pskb_may_pull(copy ? copy : keep, left)) {
            kfree_skb(copy);
            return nullptr;
        }
    }
    frags_eat_front(sh, static_cast<u32>(delta));
    if (static_cast<u32>(delta) > frag_bytes) {
        while (sh->frag_chain != keep) {
            skbuff* c = sh->frag_chain;
            sh->frag_chain = c->q_next;
            kfree_skb(c);
        }
        if (left) {
            if (copy) {
                sh->frag_chain = copy;
                kfree_skb(keep);
                keep = copy;
            }
            skb_pull(keep, left);
        }
    }
    skb->tail += delta;
    skb->data_len -= static_cast<u32>(delta);
    return skb->tail;
}

int __skb_linearize(skbuff* skb) { return __pskb_pull_tail(skb, static_cast<int>(skb->data_len)) ? 0 : -ENOMEM; }

// Shortens a packet with fragments to len bytes, releasing the pages and
// chained buffers wholly past the end.
int ___pskb_trim(skbuff* skb, u32 len) {
    if (len >= skb->len) return 0;
    if (int err = skb_unclone_frags(skb, GFP_ATOMIC)) return err;
    skbuff_shared* sh = skb_shinfo(skb);
    const u32 headlen = skb_headlen(skb);
    u32 offset = headlen;
    unsigned keep = 0;
    for (unsigned i = 0; i < sh->frag_count; i++) {
        skbuff_frag* f = &sh->page_frags[i];
        if (offset >= len) {
            frag_unref(f);
            continue;
        }
        if (offset + f->frag_len > len) f->frag_len = static_cast<u16>(len - offset);
        offset += f->frag_len;
        keep++;
    }
    sh->frag_count = static_cast<u8>(keep);
    skbuff** link = &sh->frag_chain;
    while (skbuff* c = *link) {
        if (offset >= len) {
            *link = nullptr;
            kfree_skb_list(c);
            break;
        }
        // A chained buffer another holder's list also links is replaced by
        // a clone before its link or length changes.
        if (skb_shared(c)) {
            skbuff* n = skb_clone(c, GFP_ATOMIC);
            if (!n) return -ENOMEM;
            n->q_next = c->q_next;
            kfree_skb(c);
            *link = c = n;
        }
        if (offset + c->len > len) {
            if (int err = pskb_trim(c, len - offset)) return err;
        }
        offset += c->len;
        link = &c->q_next;
    }
    if (len < headlen) {
        skb->tail = skb->data + len;
        skb->data_len = 0;
    } else {
        skb->data_len = len - headlen;
    }
    skb->len = len;
    return 0;
}

// Drops len bytes off the front: from the linear area, then whole or cut
// page fragments (the linear area then ends where it starts). The shared
// record must be the caller's own.
void __pskb_trim_head(skbuff* skb, u32 len) {
    // A new front: a running payload sum describes none of it.
    skb->tx_sum_len = 0;
    const u32 head = skb_headlen(skb);
    if (len <= head) {
        skb_pull(skb, len);
        return;
    }
    skb->data = skb->tail;
    skb->len -= head;
    frags_eat_front(skb_shinfo(skb), len - head);
    skb->len -= len - head;
    skb->data_len -= len - head;
}

// Packet sockets and Unix sockets ask for page fragments beyond the
// header: compound pages up to max_page_order where the data fill them
// and they come without waiting, single pages for the rest once one does
// not. They are described but not yet counted in the length: the caller
// adds them once it has filled them.
skbuff* alloc_skb_with_frags(u32 header_len, u32 data_len, int max_page_order, int* errcode, gfp_t gfp) {
    u32 left = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    *errcode = -EMSGSIZE;
    if (left > MAX_SKB_FRAGS) return nullptr;
    *errcode = -ENOBUFS;
    skbuff* skb = alloc_skb(header_len, gfp | ((gfp & gfp_may_sleep) ? gfp_repeat : 0));
    if (!skb) return nullptr;
    skb->mem_charge += left * PAGE_SIZE;
    for (unsigned i = 0; data_len; i++) {
        page* p = nullptr;
        int order = max_page_order;
        while (order > 0 && (1u << order) > left) order--;
        if (order > 0) {
            p = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, static_cast<unsigned>(order));
            if (!p) order = max_page_order = 0;
        }
        if (!p) p = alloc_page(gfp);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        const u32 chunk = min(data_len, static_cast<u32>(PAGE_SIZE << order));
        skb_fill_page_desc(skb, i, p, 0, chunk);
        if (skb_page_from_reserves(p)) skb->reserve_mem = 1;
        data_len -= chunk;
        left -= 1u << order;
    }
    return skb;
}

// The bytes beyond len move to skb1 (empty, with room for any linear
// part): the rest of the linear area is copied, fragments move, and a
// fragment the cut falls in is shared by both with a page reference each.
void skb_split(skbuff* skb, skbuff* skb1, u32 len) {
    skbuff_shared* sh = skb_shinfo(skb);
    skbuff_shared* sh1 = skb_shinfo(skb1);
    const u32 headlen = skb_headlen(skb);
    sh1->tx_bits = static_cast<u8>(sh1->tx_bits | (sh->tx_bits & SKBTX_SHARED_FRAG));
    if (len < headlen) {
        memcpy(skb_put(skb1, headlen - len), skb->data + len, headlen - len);
        for (unsigned i = 0; i < sh->frag_count; i++) sh1->page_frags[i] = sh->page_frags[i];
        sh1->frag_count = sh->frag_count;
        sh->frag_count = 0;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        skb->len = len;
        skb->tail = skb->data + len;
        return;
    }
    u32 pos = headlen;
    unsigned keep = 0, k = 0;
    skb1->len = skb->len - len;
    skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - headlen;
    for (unsigned i = 0; i < sh->frag_count; i++) {
        skbuff_frag* f = &sh->page_frags[i];
        const u32 size = f->frag_len;
        if (pos + size > len) {
            sh1->page_frags[k] = *f;
            if (pos < len) {
                // The cut falls inside this fragment: both keep a part.
                get_page(f->frag_page);
                sh1->page_frags[k].frag_off = static_cast<u16>(f->frag_off + (len - pos));
                sh1->page_frags[k].frag_len = static_cast<u16>(size - (len - pos));
                f->frag_len = static_cast<u16>(len - pos);
                keep++;
            }
            k++;
        } else {
            keep++;
        }
        pos += size;
    }
    sh->frag_count = static_cast<u8>(keep);
    sh1->frag_count = static_cast<u8>(k);
}

// Moves the first `len` bytes of `from` to the end of `to`. A linear
// `from` is copied into the tail room of a linear `to` (which must be its
// own: a clone still reads the area); one whose bytes are all in page
// fragments gives them up (a fragment cut in two is shared, with a page
// reference for each side) and a fragment continuing `to`'s last merges
// into it. Moves all `len` bytes or none.
int skb_shift(skbuff* to, skbuff* from, int len) {
    if (len <= 0 || static_cast<u32>(len) > from->len || skb_cloned(to)) return 0;
    from->tx_sum_len = 0;  // from loses its front
    skbuff_shared* fsh = skb_shinfo(from);
    skbuff_shared* tsh = skb_shinfo(to);
    if (!skb_is_nonlinear(from)) {
        if (skb_is_nonlinear(to) || skb_tailroom(to) < static_cast<u32>(len)) return 0;
        memcpy(skb_put(to, static_cast<u32>(len)), from->data, static_cast<size_t>(len));
        skb_pull(from, static_cast<u32>(len));
        return len;
    }
    if (skb_headlen(from) || fsh->frag_chain || tsh->frag_chain || skb_cloned(from)) return 0;
    // Count what it takes first: nothing moves unless all of it can.
    unsigned need = 0;
    u32 left = static_cast<u32>(len);
    for (unsigned i = 0; i < fsh->frag_count && left; i++) {
        const skbuff_frag* f = &fsh->page_frags[i];
        const bool merges = i == 0 && tsh->frag_count &&
                            tsh->page_frags[tsh->frag_count - 1].frag_page == f->frag_page &&
                            tsh->page_frags[tsh->frag_count - 1].frag_off +
                                    tsh->page_frags[tsh->frag_count - 1].frag_len ==
                                f->frag_off;
        if (!merges) need++;
        left -= min(left, static_cast<u32>(f->frag_len));
    }
    if (tsh->frag_count + need > MAX_SKB_FRAGS) return 0;
    left = static_cast<u32>(len);
    unsigned i = 0;
    while (left) {
        skbuff_frag* f = &fsh->page_frags[i];
        const u32 n = min(left, static_cast<u32>(f->frag_len));
        skbuff_frag* last = tsh->frag_count ? &tsh->page_frags[tsh->frag_count - 1] : nullptr;
        const bool whole = n == f->frag_len;
        if (last && last->frag_page == f->frag_page && last->frag_off + last->frag_len == f->frag_off) {
            last->frag_len = static_cast<u16>(last->frag_len + n);
            if (whole) frag_unref(f);
        } else {
            tsh->page_frags[tsh->frag_count++] = {f->frag_page, f->frag_off, static_cast<u16>(n)};
            if (!whole) get_page(f->frag_page);
        }
        if (whole) {
            i++;
        } else {
            f->frag_off = static_cast<u16>(f->frag_off + n);
            f->frag_len = static_cast<u16>(f->frag_len - n);
        }
        left -= n;
    }
    unsigned k = 0;
    for (unsigned j = i; j < fsh->frag_count; j++) fsh->page_frags[k++] = fsh->page_frags[j];
    fsh->frag_count = static_cast<u8>(k);
    tsh->tx_bits = static_cast<u8>(tsh->tx_bits | (fsh->tx_bits & SKBTX_SHARED_FRAG));
    from->len -= static_cast<u32>(len);
    from->data_len -= static_cast<u32>(len);
    to->len += static_cast<u32>(len);
    to->data_len += static_cast<u32>(len);
    return len;
}

// Appends from's data to `to`: a small linear `from` is copied into the
// tail room of a linear `to`; one whose bytes are all in page fragments
// hands them over (page references taken when `from` shares them). A
// data area is never stolen here, so *fragstolen is always false; the
// memory charge that moved is reported for the caller's accounting.
bool skb_try_coalesce(skbuff* to, skbuff* from, bool* fragstolen, int* delta_truesize) {
    *fragstolen = false;
    *delta_truesize = 0;
    if (skb_cloned(to)) return false;
    if (from->len <= skb_tailroom(to)) {
        if (from->len && skb_copy_bits(from, 0, skb_put(to, from->len), static_cast<int>(from->len))) {
            BUG();
        }
        return true;
    }
    if (skb_shinfo(to)->frag_chain || skb_shinfo(from)->frag_chain) return false;
    skbuff_shared* fsh = skb_shinfo(from);
    skbuff_shared* tsh = skb_shinfo(to);
    u32 delta;
    if (skb_headlen(from)) {
        // A head that is a page fragment of its own becomes a fragment of
        // `to`: the caller then frees only from's head record.
        if (tsh->frag_count + fsh->frag_count >= MAX_SKB_FRAGS) return false;
        if (!from->head_in_page || skb_cloned(from)) return false;
        delta = from->mem_charge > SKB_HEAD_OVERHEAD ? from->mem_charge - SKB_HEAD_OVERHEAD : 0;
        page* pg = virt_to_head_page(from->head);
        const auto off = static_cast<u32>(from->data - static_cast<u8*>(page_address(pg)));
        skb_fill_page_desc(to, tsh->frag_count, pg, off, skb_headlen(from));
        if (skb_page_from_reserves(pg)) to->reserve_mem = 1;
        *fragstolen = true;
    } else {
        if (tsh->frag_count + fsh->frag_count > MAX_SKB_FRAGS) return false;
        // The pages' share of from's charge goes with them.
        const u32 head_charge =
            static_cast<u32>(from->end - from->head) + SKB_HEAD_OVERHEAD + SKB_SHARED_OVERHEAD;
        delta = from->mem_charge > head_charge ? from->mem_charge - head_charge : 0;
    }
    // Less charge than bytes: the source was charged wrongly somewhere.
    WARN_ON_ONCE(delta < from->len);
    const bool shared = skb_cloned(from);
    for (unsigned i = 0; i < fsh->frag_count; i++) {
        tsh->page_frags[tsh->frag_count++] = fsh->page_frags[i];
        if (shared) get_page(fsh->page_frags[i].frag_page);
    }
    tsh->tx_bits = static_cast<u8>(tsh->tx_bits | (fsh->tx_bits & SKBTX_SHARED_FRAG));
    if (!shared) fsh->frag_count = 0;
    to->mem_charge += delta;
    to->len += from->len;
    to->data_len += from->len;
    if (!shared) {
        from->mem_charge -= delta;
        from->len = from->data_len = 0;
    }
    *delta_truesize = static_cast<int>(delta);
    return true;
}

// Replaces the zero-copy user pages of the fragments by kernel copies, so
// that the packet can be shared or kept after its sender got its pages
// back. All the pages are taken before anything changes: on failure the
// packet is as it was.
int skb_copy_ubufs(skbuff* skb, gfp_t gfp) {
    skbuff_shared* sh = skb_shinfo(skb);
    const unsigned n = sh->frag_count;
    page* fresh[MAX_SKB_FRAGS];
    for (unsigned i = 0; i < n; i++) {
        // A fragment may be longer than a page; its copy stays contiguous.
        const unsigned order = get_order(sh->page_frags[i].frag_len);
        fresh[i] = alloc_pages(gfp | (order ? __GFP_COMP : 0), order);
        if (!fresh[i]) {
            while (i--) __free_pages(fresh[i], get_order(sh->page_frags[i].frag_len));
            return -ENOMEM;
        }
    }
    for (unsigned i = 0; i < n; i++) {
        const skbuff_frag* f = &sh->page_frags[i];
        memcpy(page_address(fresh[i]), static_cast<const u8*>(page_address(f->frag_page)) + f->frag_off, f->frag_len);
    }
    for (unsigned i = 0; i < n; i++) put_page(sh->page_frags[i].frag_page);
    if (sh->zc_notice && sh->zc_notice->callback) sh->zc_notice->callback(sh->zc_notice, false);
    for (unsigned i = 0; i < n; i++) {
        sh->page_frags[i].frag_page = fresh[i];
        sh->page_frags[i].frag_off = 0;
        if (skb_page_from_reserves(fresh[i])) skb->reserve_mem = 1;
    }
    sh->tx_bits &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
    return 0;
}

// A private copy of the linear part (with the given headroom) that shares
// the page fragments and chained buffers through their references.
skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone) {
    const u32 headlen = skb_headlen(skb);
    skbuff* n = __alloc_skb(static_cast<u32>(headroom) + headlen, gfp,
                            (fclone ? SKB_ALLOC_FCLONE : 0) | (skb->reserve_mem ? SKB_ALLOC_RX : 0), -1);
    if (!n) return nullptr;
    skb_reserve(n, static_cast<u32>(headroom));
    memcpy(skb_put(n, headlen), skb->data, headlen);
    skbuff_shared* sh = skb_shinfo(skb);
    skbuff_shared* nsh = skb_shinfo(n);
    if (sh->frag_count && (sh->tx_bits & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp)) {
        kfree_skb(n);
        return nullptr;
    }
    for (unsigned i = 0; i < sh->frag_count; i++) {
        nsh->page_frags[i] = sh->page_frags[i];
        get_page(sh->page_frags[i].frag_page);
    }
    nsh->frag_count = sh->frag_count;
    nsh->tx_bits = static_cast<u8>(nsh->tx_bits | (sh->tx_bits & SKBTX_SHARED_FRAG));
    if (sh->frag_chain) {
        nsh->frag_chain = sh->frag_chain;
        for (skbuff* c = sh->frag_chain; c; c = c->q_next) skb_get(c);
    }
    n->data_len = skb->data_len;
    n->len = skb->len;
    n->mem_charge += skb->data_len;
    __copy_skb_header(n, skb);
    // A copy that is to be segmented is cut as the original would be.
    nsh->gso_size = sh->gso_size;
    nsh->gso_count = sh->gso_count;
    nsh->gso_type = sh->gso_type;
    return n;
}

// Software segmentation: each segment is a linear frame behind a copy of
// the headers from the MAC header to the data, its payload summed while it
// is copied (from wherever the bytes lie: linear, fragments or chain).
skbuff* skb_segment(skbuff* skb) {
    const u32 mss = skb_shinfo(skb)->gso_size;
    const u8* mac = skb_mac_header(skb);
    const u32 doffset = static_cast<u32>(skb->data - mac);
    const u32 headroom = static_cast<u32>(mac - skb->head);
    skbuff* segs = nullptr;
    skbuff** tail = &segs;
    for (u32 off = 0; off < skb->len; off += mss) {
        const u32 chunk = skb->len - off < mss ? skb->len - off : mss;
        skbuff* n = __alloc_skb(headroom + doffset + chunk, GFP_ATOMIC, 0, -1);
        if (!n) {
            kfree_skb_list(segs);
            return ERR_PTR<skbuff>(-ENOMEM);
        }
        skb_reserve(n, headroom);
        u8* p = skb_put(n, doffset + chunk);
        memcpy(p, mac, doffset);
        // The copy sums the payload on the way: the transport's checksum
        // then reads only its header.
        const __wsum payload_sum = skb_copy_and_csum_bits(skb, static_cast<int>(off), p + doffset,
                                                          static_cast<int>(chunk), 0);
        __copy_skb_header(n, skb);
        // Same headroom: every header offset carries over.
        n->l2_hdr = skb->l2_hdr;
        n->l3_hdr = skb->l3_hdr;
        n->l4_hdr = skb->l4_hdr;
        skb_shinfo(n)->gso_size = 0;
        skb_shinfo(n)->gso_count = 0;
        skb_shinfo(n)->gso_type = 0;
        n->ip_summed = CHECKSUM_NONE;
        n->csum = payload_sum;
        n->seg_sum_start = static_cast<u16>(headroom + doffset);
        *tail = n;
        tail = &n->q_next;
    }
    return segs;
}
