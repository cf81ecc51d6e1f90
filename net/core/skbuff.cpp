// Packet buffers: allocation from the head caches and kmalloc, fast-clone
// pairs, clones and copies, release, the linear data operations and the
// locked queue operations.
#include <asm/checksum.h>
#include <net/dst.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/xfrm.h>

// Builds, shares and tears down packet buffers: a small skbuff record pointing at a separate data
// area, with a shared record of fragments and counts at that area's end. Three counts decide
// lifetimes: ref_count for holders of one record, data_ref for records on one data area, pair_ref
// for the two records of a fast-clone allocation. Clones add a data_ref through clone_into, and
// pskb_expand_head gives a record an area of its own again. The last kfree_skb releases attached
// state, then the data, then the record. skb_init must create both slab caches before any
// allocation.
kmem_cache* skbuff_head_cache;
EXPORT_SYMBOL(skbuff_head_cache);

namespace {

kmem_cache* skbuff_fclone_cache;

// Two records allocated as one object, so that cloning a packet on its way out needs no second
// allocation. `first` must stay the first member: __alloc_skb uses the cache object's address
// directly as a skbuff, and hands that same address back to the cache on failure.
struct fclone_pair {
    skbuff first;
    skbuff companion;
    // Counts the halves in use: 1 while the companion is idle, 2 once skb_clone has handed it out.
    // The whole pair is freed by whichever half goes last.
    atomic_t pair_ref;
};

// A connection-tracking entry keeps its reference count in its first word.
void conntrack_put(void* entry) {
    if (entry && atomic_dec_and_test(static_cast<atomic_t*>(entry))) nf_conntrack_destroy(entry);
}

}  // namespace

// Clearing the pointer after the put keeps a later release from dropping the same reference twice.
void __nf_reset(skbuff* skb) {
    conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
}
EXPORT_SYMBOL(__nf_reset);

namespace {

// Drops what hangs on the record itself and leaves the data area alone, which is why
// kfree_skb_partial can use it after the head has been taken over. release_fn is not cleared here,
// so the caller must then free the record or overwrite it, as skb_morph does through clone_into.
void skb_release_head_state(skbuff* skb) {
    skb_dst_drop(skb);
    secpath_put(skb_secpath(skb));
    skb->secpath = nullptr;
    if (skb->release_fn) {
        // Un-charging a socket takes locks that hard interrupts do not.
        WARN_ON(in_irq());
        skb->release_fn(skb);
    }
    nf_reset(skb);
}

// A head carved from a page fragment gives back its page reference.
void skb_free_head(skbuff* skb) {
    if (skb->head_in_page)
        put_page(virt_to_head_page(skb->head));
    else
        kfree(skb->head);
}

void skb_release_data(skbuff* skb) {
    skbuff_shared* sh = skb_shinfo(skb);
    // A packet that was never cloned skips the atomic operation: its area has no other holder.
    if (skb->shared_data) {
        // data_ref holds two counts in one word. A holder with payload_ref set gives back 65537,
        // one from the low half and one from the high half; any other holder gives back 1. The
        // area goes when the whole word reaches zero.
        int drop = skb->payload_ref ? (1 << 16) + 1 : 1;
        if (atomic_sub_return(drop, &sh->data_ref)) return;
    }
    for (unsigned i = 0; i < sh->frag_count; i++) put_page(sh->page_frags[i].frag_page);
    if ((sh->tx_bits & SKBTX_DEV_ZEROCOPY) && sh->zc_notice && sh->zc_notice->callback)
        sh->zc_notice->callback(sh->zc_notice, true);
    if (sh->frag_chain) kfree_skb_list(sh->frag_chain);
    // The shared record lies inside the head's own allocation, so the head goes last, after the
    // fragments, the notice and the chain have been read from it.
    skb_free_head(skb);
}

void kfree_skbmem(skbuff* skb) {
    // The role says which cache the record's memory came from, and so which free matches it. That
    // is why clone_into keeps the role when it overwrites everything else.
    switch (skb->fclone_role) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case SKB_FCLONE_ORIG: {
        auto* pair = container_of(skb, fclone_pair, first);
        // Fast path: the companion was never used.
        if (atomic_read(&pair->pair_ref) == 1 || atomic_dec_and_test(&pair->pair_ref))
            kmem_cache_free(skbuff_fclone_cache, pair);
        return;
    }
    default: {
        auto* pair = container_of(skb, fclone_pair, companion);
        // The companion cannot take the original's shortcut of reading 1: the original may still
        // be live, so the count has to be dropped. If it falls from 2 to 1, the companion is idle
        // again and a later skb_clone can reuse it.
        if (atomic_dec_and_test(&pair->pair_ref)) kmem_cache_free(skbuff_fclone_cache, pair);
        return;
    }
    }
}

// A data area: first without the emergency reserves and quietly; then,
// when the caller may have them, from them (and *reserves says so).
void* kmalloc_reserve(u32 size, gfp_t gfp, bool* reserves) {
    *reserves = false;
    void* data = kmalloc(size, gfp | gfp_no_reserves | __GFP_NOWARN);
    // The second attempt drops the two extra flags, so it may dip into the reserves and may log a
    // failure.
    if (!data && gfp_pfmemalloc_allowed(gfp)) {
        data = kmalloc(size, gfp);
        *reserves = data != nullptr;
    }
    return data;
}

// Sets up a data area of `usable` bytes before its shared record.
void skb_init_data(skbuff* skb, u8* data, u32 usable, u32 charge) {
    // Clears just the fields declared before `tail`. Those from `tail` on keep stale slab contents
    // until assigned, so a field added there must be set here, in __alloc_skb_head and in
    // clone_into.
    memset(skb, 0, offsetof(skbuff, tail));
    skb->mem_charge = charge;
    atomic_set(&skb->ref_count, 1);
    skb->head = skb->data = skb->tail = data;
    skb->end = data + usable;
    // Zero would be a valid offset from the head, so unset headers need a marker of their own.
    skb->l2_hdr = skb->l4_hdr = SKB_HDR_UNSET;
    skbuff_shared* sh = skb_shinfo(skb);
    // The page_frags slots are not cleared as a whole; frag_count says how many of them mean
    // anything.
    memset(sh, 0, offsetof(skbuff_shared, data_ref));
    atomic_set(&sh->data_ref, 1);
}

}  // namespace

// Copies the metadata but neither the lengths nor the data pointers, which callers set themselves.
// The destination, security path and conntrack entry go through their own helpers instead of the
// block copy because they are counted references.
void __copy_skb_header(skbuff* n, const skbuff* old) {
    n->stamp = old->stamp;
    n->dev = old->dev;
    memcpy(n->ctl_buf, old->ctl_buf, sizeof(old->ctl_buf));
    skb_dst_copy(n, old);
    n->secpath = secpath_get(skb_secpath(old));
    nf_copy_conntrack(n, old);
    n->tx_queue = old->tx_queue;
    // The block runs from the second byte after tx_queue's end through l2_hdr, so what it copies
    // depends on the declaration order in skbuff. The one byte straight after tx_queue is left
    // out, and moving a field across either edge silently changes whether clones inherit it.
    constexpr size_t block_start = offsetof(skbuff, tx_queue) + sizeof(u16) + 1;
    constexpr size_t block_end = offsetof(skbuff, l2_hdr) + sizeof(u16);
    memcpy(reinterpret_cast<char*>(n) + block_start, reinterpret_cast<const char*>(old) + block_start,
           block_end - block_start);
}


// SLAB_PANIC stops the boot if a cache cannot be created, so the allocators need no check for a
// null cache.
void skb_init() {
    skbuff_head_cache =
        kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skbuff_fclone_cache =
        kmem_cache_create("skbuff_fclone_cache", sizeof(fclone_pair), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

skbuff* __alloc_skb(u32 size, gfp_t gfp, int flags, int) {
    kmem_cache* cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    // The DMA zone is asked for the data area only; the record is never handed to a device and can
    // live anywhere.
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc(cache, gfp & ~gfp_zone_dma));
    if (!skb) return nullptr;
    bool reserves;
    auto* data = static_cast<u8*>(kmalloc_reserve(SKB_DATA_ALIGN(size) + SKB_SHARED_OVERHEAD, gfp, &reserves));
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    // The shared record goes at the real end of the allocation: the size
    // class's slack becomes tailroom.
    u32 usable = static_cast<u32>(ksize(data)) - SKB_SHARED_OVERHEAD;
    // The charge covers the record as well as the data. If ksize reports 1024 bytes, mem_charge is
    // 1024 plus SKB_HEAD_OVERHEAD, however little was asked for.
    skb_init_data(skb, data, usable, usable + SKB_HEAD_OVERHEAD + SKB_SHARED_OVERHEAD);
    skb->reserve_mem = reserves;
    if (flags & SKB_ALLOC_FCLONE) {
        auto* pair = container_of(skb, fclone_pair, first);
        skb->fclone_role = SKB_FCLONE_ORIG;
        atomic_set(&pair->pair_ref, 1);
        // Set once here while the companion is idle; clone_into preserves it, so kfree_skbmem can
        // later find the pair from the companion.
        pair->companion.fclone_role = SKB_FCLONE_CLONE;
        pair->companion.reserve_mem = reserves;
    }
    return skb;
}

namespace {
// The upper four bits of byte 12 count 32-bit words: 0x80 gives 8, so a 32-byte header.
unsigned tcp_header_bytes(const u8* th) { return (th[12] >> 4) * 4u; }  // the data offset
}  // namespace

void __skb_warn_lro_forwarding(const skbuff* skb) {
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
                skb->dev ? skb->dev->name : "");
}

// Length of one segment from the transport header on, for comparing with a size limit. For plain
// TCP with a 32-byte header and a gso_size of 1448 it is 1480. Without encapsulation or a TCP type
// no header is added and the result is gso_size alone.
unsigned skb_gso_transport_seglen(const skbuff* skb) {
    const skbuff_shared* sh = skb_shinfo(skb);
    const bool tcp = sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
    unsigned thlen = 0;
    if (skb->encap) {
        // The distance between the two transport headers covers the outer one and everything up to
        // the inner one. The inner TCP header is then added on top.
        thlen = static_cast<unsigned>(skb->inner_l4 - skb->l4_hdr);
        if (tcp) thlen += tcp_header_bytes(skb->head + skb->inner_l4);
    } else if (tcp) {
        thlen = tcp_header_bytes(skb->head + skb->l4_hdr);
    }
    return thlen + sh->gso_size;
}

// Wraps a record around memory the caller already has. A frag_size of 0 means kmalloc memory,
// released by kfree; otherwise it is the size of a page fragment, released by put_page. The size
// includes room for the shared record. On failure the data still belongs to the caller.
skbuff* build_skb(void* data, unsigned frag_size) {
    unsigned size = frag_size ? frag_size : static_cast<unsigned>(ksize(data));
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb) return nullptr;
    skb_init_data(skb, static_cast<u8*>(data), size - SKB_SHARED_OVERHEAD, size + SKB_HEAD_OVERHEAD);
    skb->head_in_page = frag_size != 0;
    return skb;
}

namespace {

// Receive heads carved from pages held per CPU, from the page's end down.
// The cache holds ref_bias of the page's references; each fragment handed
// out takes one of them, so the page is whole again once its count falls
// to the cache's share.
struct frag_cache {
    page* cur_page;
    u16 cur_off;
    // Also the number of references taken on a fresh page. No page can yield more fragments than
    // it has bytes, so the cache's share cannot run out for fragments of at least one byte.
    u16 page_size;
    u32 ref_bias;
};
DEFINE_PER_CPU(frag_cache, netdev_alloc_cache);
DEFINE_PER_CPU(frag_cache, napi_alloc_cache);

constexpr unsigned kFragOrder = 3;

bool frag_cache_refill(frag_cache* c, gfp_t gfp) {
    c->page_size = static_cast<u16>(PAGE_SIZE << kFragOrder);
    // The large page is only an attempt: it neither retries hard nor warns, because a single page
    // below will do. With 4096-byte pages the attempt is for 32768 bytes.
    page* p = alloc_pages(gfp | __GFP_COMP | __GFP_NORETRY | __GFP_NOWARN, kFragOrder);
    if (!p) {
        c->page_size = static_cast<u16>(PAGE_SIZE);
        p = alloc_page(gfp);
        if (!p) return false;
    }
    // The allocation itself brought one reference, so adding page_size - 1 makes the count equal
    // page_size. Taking them all at once spares an atomic operation for each fragment carved.
    atomic_add(c->page_size - 1, &p->_count);
    c->cur_page = p;
    c->ref_bias = c->page_size;
    c->cur_off = c->page_size;
    return true;
}

// Works on per-CPU state without any locking, so callers must keep others on this CPU out. Offsets
// move down by exactly `size`, so fragments stay aligned only if the sizes passed in are.
void* frag_cache_carve(frag_cache* c, unsigned size, gfp_t gfp) {
    if (!c->cur_page && !frag_cache_refill(c, gfp)) return nullptr;
    int off = static_cast<int>(c->cur_off) - static_cast<int>(size);
    if (off < 0) {
        // Gives up the cache's unused references, leaving those of fragments still held. Example:
        // 16 fragments of 2048 bytes from a 32768-byte page leave ref_bias at 32752. If 13 came
        // back the count is 32755, the subtraction leaves 3, and the page is abandoned to its
        // holders; with all 16 back it leaves 0.
        if (atomic_sub_and_test(static_cast<int>(c->ref_bias), &c->cur_page->_count)) {
            // Every fragment of the page is back: carve it again from its end.
            atomic_set(&c->cur_page->_count, c->page_size);
            c->ref_bias = c->page_size;
        } else {
            // The last holder of a fragment frees the old page.
            c->cur_page = nullptr;
            if (!frag_cache_refill(c, gfp)) return nullptr;
        }
        off = static_cast<int>(c->page_size) - static_cast<int>(size);
        if (off < 0) return nullptr;  // larger than a page
    }
    c->cur_off = static_cast<u16>(off);
    // Passes one of the references taken in advance to the caller, who returns it with put_page.
    c->ref_bias--;
    return static_cast<u8*>(page_address(c->cur_page)) + off;
}

constexpr gfp_t kFragGfp = GFP_ATOMIC | gfp_cold;

// The receive allocator of both callers: a small head from the CPU's
// fragment cache when the caller cannot sleep, else an ordinary head.
skbuff* rx_alloc_skb(unsigned len, gfp_t gfp, bool napi) {
    unsigned fragsz = SKB_DATA_ALIGN(len) + SKB_SHARED_OVERHEAD;
    // A fragment must fit even the single page the refill may fall back to, hence the limit of
    // PAGE_SIZE and not of the larger page.
    if (fragsz > PAGE_SIZE || (gfp & (gfp_may_sleep | gfp_zone_dma)))
        return __alloc_skb(len, gfp, SKB_ALLOC_RX, -1);
    void* data;
    if (napi) {
        data = frag_cache_carve(&this_cpu(napi_alloc_cache), fragsz, gfp);
    } else {
        unsigned long flags;
        // This cache is also used from interrupt handlers, which must not carve while the offset
        // and ref_bias are half updated.
        local_irq_save(flags);
        data = frag_cache_carve(&this_cpu(netdev_alloc_cache), fragsz, gfp);
        local_irq_restore(flags);
    }
    if (!data) return nullptr;
    skbuff* skb = build_skb(data, fragsz);
    // build_skb leaves the fragment with its caller on failure, so its page reference is returned
    // here.
    if (!skb) put_page(virt_to_head_page(data));
    return skb;
}

}  // namespace

void* netdev_alloc_frag(unsigned size) {
    unsigned long flags;
    local_irq_save(flags);
    void* data = frag_cache_carve(&this_cpu(netdev_alloc_cache), size, kFragGfp);
    local_irq_restore(flags);
    return data;
}

// Masks nothing, unlike netdev_alloc_frag: the caller must already be in a context, such as NAPI
// polling, that no other user of this cache can interrupt on this CPU.
void* napi_alloc_frag(unsigned size) { return frag_cache_carve(&this_cpu(napi_alloc_cache), size, kFragGfp); }

skbuff* __netdev_alloc_skb(net_device* dev, unsigned length, gfp_t gfp) {
    skbuff* skb = rx_alloc_skb(length + NET_SKB_PAD, gfp, false);
    if (!skb) return nullptr;
    skb_reserve(skb, NET_SKB_PAD);
    skb->dev = dev;
    return skb;
}

skbuff* __napi_alloc_skb(napi_struct* napi, unsigned length, gfp_t gfp) {
    skbuff* skb = rx_alloc_skb(length + NET_SKB_PAD + NET_IP_ALIGN, gfp, true);
    if (!skb) return nullptr;
    // Where NET_IP_ALIGN is 2, the 14-byte Ethernet header ends 16 bytes past the padding, which
    // puts the IP header on a four-byte boundary.
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
    skb->dev = napi->dev;
    return skb;
}

// A record without a data area. There is no shared record either, so skb_shinfo must not be used
// on it until skb_morph or the like has given it data; __kfree_skb and skb_morph test `head` for
// this case.
skbuff* __alloc_skb_head(gfp_t gfp, int) {
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, gfp & ~gfp_zone_dma));
    if (!skb) return nullptr;
    memset(skb, 0, offsetof(skbuff, tail));
    skb->tail = skb->end = skb->head = skb->data = nullptr;
    skb->mem_charge = sizeof(skbuff);
    atomic_set(&skb->ref_count, 1);
    skb->l2_hdr = SKB_HDR_UNSET;
    return skb;
}

void __kfree_skb(skbuff* skb) {
    skb_release_head_state(skb);
    if (skb->head) skb_release_data(skb);
    kfree_skbmem(skb);
}

void kfree_skb(skbuff* skb) {
    if (!skb) return;
    // A count of 1 means the caller is the sole holder, so no one else can change it and the
    // atomic decrement is skipped. The read barrier keeps the teardown from using values read
    // before the count was seen.
    if (atomic_read(&skb->ref_count) == 1)
        smp_rmb();
    else if (!atomic_dec_and_test(&skb->ref_count))
        return;
    __kfree_skb(skb);
}

EXPORT_SYMBOL(kfree_skb);
EXPORT_SYMBOL(__alloc_skb);
EXPORT_SYMBOL(skb_put);
EXPORT_SYMBOL(skb_copy);
EXPORT_SYMBOL(skb_push);
EXPORT_SYMBOL(skb_pull);
EXPORT_SYMBOL(skb_trim);
EXPORT_SYMBOL(skb_queue_tail);

void consume_skb(skbuff* skb) { kfree_skb(skb); }

// With head_stolen the data area already belongs to another packet, as when skb_try_coalesce sets
// its flag, so only the attached state and the record are released.
void kfree_skb_partial(skbuff* skb, bool head_stolen) {
    if (!head_stolen) {
        consume_skb(skb);
        return;
    }
    skb_release_head_state(skb);
    kfree_skbmem(skb);
}

void kfree_skb_list(skbuff* segs) {
    while (segs) {
        // Read before the free, after which the record may be gone.
        skbuff* next = segs->q_next;
        kfree_skb(segs);
        segs = next;
    }
}

void skb_tx_error(skbuff* skb) {
    skbuff_shared* sh = skb_shinfo(skb);
    if (sh->tx_bits & SKBTX_DEV_ZEROCOPY) {
        if (sh->zc_notice && sh->zc_notice->callback) sh->zc_notice->callback(sh->zc_notice, false);
        // The failure has been reported, so the bit is cleared to keep skb_release_data from
        // reporting the same pages again as a success.
        sh->tx_bits &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
    }
}

// Tells whether the companion clone is still in use on behalf of this socket, for instance an
// earlier transmission not yet finished below. Packets without a companion are reported as not
// busy.
bool skb_fclone_busy(const sock* sk, const skbuff* skb) {
    if (skb->fclone_role != SKB_FCLONE_ORIG) return false;
    const auto* pair = container_of(const_cast<skbuff*>(skb), fclone_pair, first);
    return atomic_read(&pair->pair_ref) > 1 && pair->companion.owner == sk;
}

namespace {

// Makes `n` (its fclone role kept) a second head on skb's data area.
skbuff* clone_into(skbuff* n, skbuff* skb) {
    u8 role = n->fclone_role;
    memset(n, 0, offsetof(skbuff, tail));
    n->fclone_role = role;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->l2_len = skb->l2_len;
    n->writable_hdr = static_cast<u16>(skb->payload_ref ? skb_headroom(skb) : skb->writable_hdr);
    // Both records are marked, since either may be released first and each must then go through
    // data_ref. The mark can outlive the other holder, so skb_release_data still relies on the
    // count.
    n->shared_data = 1;
    n->payload_ref = 0;
    n->release_fn = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->head_in_page = skb->head_in_page;
    n->data = skb->data;
    n->mem_charge = skb->mem_charge;
    atomic_set(&n->ref_count, 1);
    atomic_inc(&skb_shinfo(skb)->data_ref);
    skb->shared_data = 1;
    return n;
}

}  // namespace

// Returns a second record on the same data, or null with the original still the caller's. The idle
// companion is used when there is one; a second clone made while it is busy comes from the
// ordinary cache.
skbuff* skb_clone(skbuff* skb, gfp_t gfp) {
    // The sender's user pages go back to it: a clone must not keep them.
    if ((skb_shinfo(skb)->tx_bits & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp)) return nullptr;
    skbuff* n;
    if (skb->fclone_role == SKB_FCLONE_ORIG &&
        atomic_read(&container_of(skb, fclone_pair, first)->pair_ref) == 1) {
        auto* pair = container_of(skb, fclone_pair, first);
        n = &pair->companion;
        // A plain store is enough: the count was 1, so the caller's half is the only one in use.
        atomic_set(&pair->pair_ref, 2);
    } else {
        // A packet made from the reserves is cloned from them too.
        n = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, gfp | (skb->reserve_mem ? gfp_use_reserves : 0)));
        if (!n) return nullptr;
        n->fclone_role = SKB_FCLONE_UNAVAILABLE;
    }
    return clone_into(n, skb);
}

// Turns dst into a clone of src while its address stays valid for whoever holds it. The old
// contents are released first, as clone_into overwrites the pointers to them.
skbuff* skb_morph(skbuff* dst, skbuff* src) {
    skb_release_head_state(dst);
    if (dst->head) skb_release_data(dst);
    return clone_into(dst, src);
}

// A clone that keeps the socket alive while it lives, for reports that go
// back to the sender; a socket already on its way out gets none.
skbuff* skb_clone_sk(skbuff* skb) {
    struct sock* sk = skb->owner;
    if (!sk || !sock_hold_unless_zero(sk)) return nullptr;
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    // Set after cloning because clone_into leaves the clone without owner or release function.
    // From here sock_efree returns the reference taken above when the clone is freed.
    clone->owner = sk;
    clone->release_fn = sock_efree;
    return clone;
}

// A full private copy in which fragments and chained buffers become linear. The size allows for
// the whole old area plus data_len, so everything fits behind the same headroom, and with equal
// headroom the header offsets need no correction.
skbuff* skb_copy(const skbuff* skb, gfp_t gfp) {
    u32 headroom = skb_headroom(skb);
    skbuff* n = __alloc_skb(static_cast<u32>(skb->end - skb->head) + skb->data_len, gfp,
                            skb->reserve_mem ? SKB_ALLOC_RX : 0, -1);
    if (!n) return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb->len);
    memcpy(n->head, skb->head, headroom);
    BUG_ON(skb_copy_bits(skb, 0, n->data, static_cast<int>(skb->len)));
    __copy_skb_header(n, skb);
    skb_shinfo(n)->gso_size = skb_shinfo(skb)->gso_size;
    skb_shinfo(n)->gso_count = skb_shinfo(skb)->gso_count;
    skb_shinfo(n)->gso_type = skb_shinfo(skb)->gso_type;
    return n;
}

skbuff* skb_copy_expand(const skbuff* skb, u32 newheadroom, u32 newtailroom, gfp_t gfp) {
    skbuff* n = __alloc_skb(newheadroom + skb->len + newtailroom, gfp, skb->reserve_mem ? SKB_ALLOC_RX : 0, -1);
    if (!n) return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    u32 oldheadroom = skb_headroom(skb);
    // Only the headroom bytes nearest the data are kept. Going from 64 to 128 bytes copies 64 and
    // shifts header offsets by +64; going from 64 to 32 copies the last 32 and shifts them by -32.
    u32 keep = oldheadroom < newheadroom ? oldheadroom : newheadroom;
    memcpy(n->data - keep, skb->data - keep, keep);
    BUG_ON(skb_copy_bits(skb, 0, n->data, static_cast<int>(skb->len)));
    __copy_skb_header(n, skb);
    // Header offsets count from the head, which moved by the difference.
    skb_headers_offset_update(n, static_cast<int>(newheadroom) - static_cast<int>(oldheadroom));
    skb_shinfo(n)->gso_size = skb_shinfo(skb)->gso_size;
    skb_shinfo(n)->gso_count = skb_shinfo(skb)->gso_count;
    skb_shinfo(n)->gso_type = skb_shinfo(skb)->gso_type;
    return n;
}

// Gives the packet a private data area with nhead more bytes before and
// ntail more after its data; the packet's header offsets follow. The packet
// itself stays where it is (callers keep their pointer).
int pskb_expand_head(skbuff* skb, u32 nhead, u32 ntail, gfp_t gfp) {
    // Another holder of the same record would see its head and data change underneath it. Callers
    // must also reread any pointer into the old area, since success moves the data even when nhead
    // and ntail are 0.
    BUG_ON(skb_shared(skb));
    const u32 size = static_cast<u32>(skb->end - skb->head) + nhead + ntail;
    if (skb->reserve_mem) gfp |= gfp_use_reserves;
    bool reserves;
    auto* data = static_cast<u8*>(kmalloc_reserve(SKB_DATA_ALIGN(size) + SKB_SHARED_OVERHEAD, gfp, &reserves));
    if (!data) return -ENOMEM;
    // The other holders keep the fragments too: they must be the kernel's pages.
    if (skb_cloned(skb) && (skb_shinfo(skb)->tx_bits & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp)) {
        kfree(data);
        return -ENOMEM;
    }
    const u32 usable = static_cast<u32>(ksize(data)) - SKB_SHARED_OVERHEAD;
    // Copied from the head, not from data, so headers already pulled off survive in the headroom.
    memcpy(data + nhead, skb->head, static_cast<size_t>(skb->tail - skb->head));
    skbuff_shared* old_sh = skb_shinfo(skb);
    auto* sh = reinterpret_cast<skbuff_shared*>(data + usable);
    // Must follow skb_copy_ubufs above, which replaces the page pointers in the old shared record.
    // Slots past frag_count are not copied.
    memcpy(sh, old_sh, offsetof(skbuff_shared, page_frags) + old_sh->frag_count * sizeof(skbuff_frag));
    if (skb_cloned(skb)) {
        // The old area stays with the other holders: this copy takes its own references.
        for (unsigned i = 0; i < sh->frag_count; i++) get_page(sh->page_frags[i].frag_page);
        for (skbuff* f = sh->frag_chain; f; f = f->q_next) skb_get(f);
        // Comes after the new references are taken: the other holder may have let go meanwhile,
        // and this release could then free the fragments that the copy still needs.
        skb_release_data(skb);
    } else {
        // A sole owner moves its fragment references along with the copied record, so only the
        // bare head is freed.
        skb_free_head(skb);
    }
    atomic_set(&sh->data_ref, 1);
    // The old area may be freed by now; these are mere pointer differences, and nothing in it is
    // read.
    const u32 off = static_cast<u32>(skb->data - skb->head) + nhead;
    const u32 taillen = static_cast<u32>(skb->tail - skb->data);
    skb->head = data;
    skb->head_in_page = 0;
    skb->data = data + off;
    skb->tail = skb->data + taillen;
    skb->end = data + usable;
    skb_headers_offset_update(skb, static_cast<int>(nhead));
    skb->shared_data = 0;
    skb->payload_ref = 0;
    skb->writable_hdr = 0;
    return 0;
}

void skb_panic(skbuff* skb, u32 sz, void* addr, const char msg[]) {
    pr_emerg("skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
             static_cast<int>(skb->len), static_cast<int>(sz), skb->head, skb->data,
             static_cast<unsigned long>(skb->tail - skb->head), static_cast<unsigned long>(skb->end - skb->head),
             skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

// Extends the data at the tail and returns where the new bytes start; the caller must fill them.
// Fragments rule this out, since bytes added to the linear part would land in the middle of the
// packet.
u8* skb_put(skbuff* skb, u32 len) {
    u8* tmp = skb->tail;
    BUG_ON(skb_is_nonlinear(skb));
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end)) skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    return tmp;
}

u8* skb_push(skbuff* skb, u32 len) {
    skb->data -= len;
    skb->len += len;
    // Checked after the move so that the panic report shows the offending pointers.
    if (unlikely(skb->data < skb->head)) skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

// Asking for more than the packet holds returns null and changes nothing, but asking for bytes
// that lie in fragments is a bug: callers make them linear first, with pskb_may_pull.
u8* skb_pull(skbuff* skb, u32 len) {
    if (len > skb->len) return nullptr;
    BUG_ON(skb_headlen(skb) < len);
    skb->len -= len;
    return skb->data += len;
}

void skb_trim(skbuff* skb, u32 len) {
    if (skb->len <= len) return;
    // A paged packet needs ___pskb_trim: cutting only the linear part would
    // leave len and the fragments disagreeing.
    if (WARN_ON(skb_is_nonlinear(skb))) return;
    skb->len = len;
    skb->tail = skb->data + len;
}

// Locked queue operations.

void skb_queue_head_init(skbuff_queue* list) {
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}

void skb_queue_tail(skbuff_queue* list, skbuff* newsk) {
    unsigned long flags;
    // Interrupts are masked as well as the lock taken, because handlers use these queues too and
    // would deadlock on a lock held by the code they interrupted.
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_head(skbuff_queue* list, skbuff* newsk) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

skbuff* skb_dequeue(skbuff_queue* list) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    skbuff* skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

skbuff* skb_dequeue_tail(skbuff_queue* list) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    // Peek and unlink happen under one hold of the lock, so two callers cannot take the same
    // packet. An empty queue gives null.
    skbuff* skb = skb_peek_tail(list);
    if (skb) __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_append(skbuff* old, skbuff* newsk, skbuff_queue* list) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    // old->q_next is read under the lock; `old` must be on this very list, which is not checked.
    __skb_insert(newsk, old, old->q_next, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_insert(skbuff* old, skbuff* newsk, skbuff_queue* list) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_insert(newsk, old->q_prev, old, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_unlink(skbuff* skb, skbuff_queue* list) {
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

// The lock is taken anew for each packet and not held during the free, so release functions run
// without it. Packets queued by others meanwhile are freed as well.
void skb_queue_purge(skbuff_queue* list) {
    skbuff* skb;
    while ((skb = skb_dequeue(list)) != nullptr) kfree_skb(skb);
}
