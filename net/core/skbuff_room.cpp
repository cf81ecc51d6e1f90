// Making room in a packet and making it private: padding behind the data,
// headroom in front of it, writable headers, a wholly writable data area
// for in-place transforms, and receive fragments added by drivers.
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/page_frag.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

// Spare tailroom a reallocation adds so that a run of small pulls or
// trailers does not reallocate each time.
constexpr u32 kTailSpare = 128;

u32 frags_bytes(const skbuff* skb) {
    const skbuff_shared* sh = skb_shinfo(skb);
    u32 n = 0;
    for (unsigned i = 0; i < sh->frag_count; i++) n += sh->page_frags[i].frag_len;
    return n;
}

// Takes over the place of `old` in a chain: the copy is charged to the
// socket the old member was charged to, so the send accounting stays whole.
void charge_like(skbuff* copy, const skbuff* old) {
    if (old->owner) skb_set_owner_w(copy, old->owner);
}

}  // namespace

// The allocator marks such a page by its index while no file has it.
bool skb_page_from_reserves(const page* pg) { return (pg->index & 0xff) && !pg->mapping; }

void skb_headers_offset_update(skbuff* skb, int delta) {
    if (skb->ip_summed == CHECKSUM_PARTIAL) skb->sum_start = static_cast<u16>(skb->sum_start + delta);
    u16* offsets[] = {&skb->l4_hdr, &skb->l3_hdr, &skb->l2_hdr};
    for (u16* o : offsets) {
        if (*o != SKB_HDR_UNSET) *o = static_cast<u16>(*o + delta);
    }
    skb->inner_l4 = static_cast<u16>(skb->inner_l4 + delta);
    skb->inner_l3 = static_cast<u16>(skb->inner_l3 + delta);
    skb->inner_l2 = static_cast<u16>(skb->inner_l2 + delta);
}
EXPORT_SYMBOL(skb_headers_offset_update);

u8* pskb_put(skbuff* skb, skbuff* tail, u32 len) {
    if (tail != skb) {
        skb->data_len += len;
        skb->len += len;
    }
    return skb_put(tail, len);
}
EXPORT_SYMBOL(pskb_put);

skbuff* skb_realloc_headroom(skbuff* skb, u32 headroom) {
    const int delta = static_cast<int>(headroom) - static_cast<int>(skb_headroom(skb));
    if (delta <= 0) return __pskb_copy_fclone(skb, static_cast<int>(skb_headroom(skb)), GFP_ATOMIC, false);
    skbuff* n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, SKB_DATA_ALIGN(static_cast<u32>(delta)), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}
EXPORT_SYMBOL(skb_realloc_headroom);

int skb_pad(skbuff* skb, int pad) {
    if (!skb_cloned(skb) && skb_tailroom(skb) >= static_cast<u32>(pad)) {
        memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
        return 0;
    }
    const int ntail = static_cast<int>(skb->data_len) + pad - static_cast<int>(skb->end - skb->tail);
    if ((skb_cloned(skb) || ntail > 0) && pskb_expand_head(skb, 0, ntail > 0 ? static_cast<u32>(ntail) : 0, GFP_ATOMIC))
        goto fail;
    if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, static_cast<int>(skb->data_len))) goto fail;
    memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
    return 0;
fail:
    kfree_skb(skb);
    return -ENOMEM;
}
EXPORT_SYMBOL(skb_pad);

int skb_ensure_writable(skbuff* skb, int write_len) {
    const u32 want = static_cast<u32>(write_len);
    if (want > skb->len) return -ENOMEM;
    if (want > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(want - skb_headlen(skb)))) return -ENOMEM;
    if (!skb_cloned(skb)) return 0;
    if (!skb_header_cloned(skb) && skb_headroom(skb) + want <= skb->writable_hdr) return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(skb_ensure_writable);

int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer) {
    const u32 need = static_cast<u32>(tailbits);
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
    if (skb_shinfo(skb)->frag_count && !__pskb_pull_tail(skb, static_cast<int>(frags_bytes(skb)))) return -ENOMEM;
    if (!skb_has_frag_chain(skb)) {
        if (skb_tailroom(skb) < need &&
            pskb_expand_head(skb, 0, need - skb_tailroom(skb) + kTailSpare, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    // Every member becomes private and linear; once one was shared, the
    // members behind it may be linked from another chain too.
    int count = 1;
    bool copy_all = false;
    skbuff** link = &skb_shinfo(skb)->frag_chain;
    while (skbuff* m = *link) {
        if (skb_shared(m)) copy_all = true;
        u32 extra = 0;
        const bool last = !m->q_next;
        if (last && need && (skb_shinfo(m)->frag_count || skb_has_frag_chain(m) || skb_tailroom(m) < need))
            extra = need + kTailSpare;
        if (copy_all || skb_cloned(m) || extra || skb_shinfo(m)->frag_count || skb_has_frag_chain(m)) {
            skbuff* n = extra ? skb_copy_expand(m, skb_headroom(m), extra, GFP_ATOMIC) : skb_copy(m, GFP_ATOMIC);
            if (!n) return -ENOMEM;
            charge_like(n, m);
            n->q_next = m->q_next;
            *link = n;
            kfree_skb(m);
            m = n;
        }
        count++;
        *trailer = m;
        link = &m->q_next;
    }
    return count;
}
EXPORT_SYMBOL(skb_cow_data);

void skb_add_rx_frag(skbuff* skb, int i, page* pg, int off, int size, unsigned truesize) {
    skb_fill_page_desc(skb, static_cast<unsigned>(i), pg, static_cast<u32>(off), static_cast<u32>(size));
    if (skb_page_from_reserves(pg)) skb->reserve_mem = 1;
    skb->len += static_cast<u32>(size);
    skb->data_len += static_cast<u32>(size);
    skb->mem_charge += truesize;
}
EXPORT_SYMBOL(skb_add_rx_frag);

void skb_coalesce_rx_frag(skbuff* skb, int i, int size, unsigned truesize) {
    skbuff_frag* f = &skb_shinfo(skb)->page_frags[i];
    f->frag_len = static_cast<u16>(f->frag_len + size);
    skb->len += static_cast<u32>(size);
    skb->data_len += static_cast<u32>(size);
    skb->mem_charge += truesize;
}
EXPORT_SYMBOL(skb_coalesce_rx_frag);

int skb_append_datato_frags(struct sock* sk, skbuff* skb, skb_getfrag_fn getfrag, void* from, int length) {
    page_frag* pfrag = sk_page_frag(sk);
    int done = 0;
    while (length > 0) {
        skbuff_shared* sh = skb_shinfo(skb);
        if (sh->frag_count == MAX_SKB_FRAGS) return -EMSGSIZE;
        if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
        const int copy = min(length, static_cast<int>(pfrag->size - pfrag->offset));
        if (getfrag(from, static_cast<u8*>(page_address(pfrag->frag_page)) + pfrag->offset, done, copy, 0, skb) < 0)
            return -EFAULT;
        skb_fill_page_desc(skb, sh->frag_count, pfrag->frag_page, pfrag->offset, static_cast<u32>(copy));
        pfrag->offset = static_cast<u16>(pfrag->offset + copy);
        get_page(pfrag->frag_page);
        skb->mem_charge += static_cast<u32>(copy);
        atomic_add(copy, &sk->sk_wmem_alloc);
        skb->len += static_cast<u32>(copy);
        skb->data_len += static_cast<u32>(copy);
        done += copy;
        length -= copy;
    }
    return 0;
}
EXPORT_SYMBOL(skb_append_datato_frags);
