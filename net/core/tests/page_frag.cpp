// The page fragment send data are copied into: a 32 KiB compound page when
// one comes without waiting, a single page when none does, reused from its
// start once no packet holds it any more, and replaced when the room left
// is too small. Receive heads are carved from the end of a per-CPU page
// downwards, and the page is carved again once every head of it is freed.
#include <net/sock.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>

#include "mm/internal.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/order-hog.h"

KTEST_SUITE(page_frag_refill) {
    page_frag pf = {};
    KT_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
    page* first = pf.frag_page;
    KT_EXPECT(t, PageHead(first) && compound_order(first) == 3);
    KT_EXPECT(t, pf.size == 32768 && pf.offset == 0);

    // A packet holds the page (through a frame inside it, as a fragment
    // that starts there does): the page is kept while the room suffices.
    page* inner = first + 7;
    get_page(inner);
    pf.offset = 32768 - 40;
    KT_EXPECT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
    KT_EXPECT(t, pf.frag_page == first && pf.offset == 32768 - 40);
    pf.offset = 32768 - 10;
    KT_EXPECT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
    KT_EXPECT(t, pf.frag_page != first && pf.offset == 0 && pf.size == 32768);
    KT_EXPECT_EQ(t, page_count(first), 1);  // only the packet's reference is left
    put_page(inner);

    // No one else holds it: used again from its start.
    page* second = pf.frag_page;
    pf.offset = 30000;
    KT_EXPECT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
    KT_EXPECT(t, pf.frag_page == second && pf.offset == 0);
    get_page(second);

    {
        // No order-3 block to be had: a single page, at once.
        order_hog hog(3);
        pf.offset = 32768 - 100;
        KT_EXPECT(t, skb_page_frag_refill(4090, &pf, order_hog::kQuiet));
        KT_EXPECT(t, pf.frag_page != second && !PageCompound(pf.frag_page) && pf.size == PAGE_SIZE);
        KT_EXPECT(t, pf.offset == 0);
    }
    put_page(second);
    put_page(pf.frag_page);
}

KTEST_SUITE(receive_heads_from_page_fragments) {
    cpu_pin pin(0);  // one CPU's fragment cache throughout
    auto* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    KT_ASSERT(t, dev);
    constexpr unsigned kLen = 1500;
    const unsigned fragsz = SKB_DATA_ALIGN(kLen + NET_SKB_PAD) + SKB_SHARED_OVERHEAD;
    skbuff* a = __netdev_alloc_skb(dev, kLen, GFP_ATOMIC);
    skbuff* b = __netdev_alloc_skb(dev, kLen, GFP_ATOMIC);
    KT_ASSERT(t, a && b);
    KT_EXPECT(t, a->head_in_page && b->head_in_page);
    KT_EXPECT(t, a->dev == dev && skb_headroom(a) == NET_SKB_PAD && skb_tailroom(a) >= kLen);
    KT_EXPECT_EQ(t, a->mem_charge, fragsz + SKB_HEAD_OVERHEAD);
    page* pg = virt_to_head_page(a->head);
    const unsigned page_sz = PageCompound(pg) ? PAGE_SIZE << compound_order(pg) : PAGE_SIZE;
    u8* top = static_cast<u8*>(page_address(pg)) + page_sz - fragsz;
    KT_EXPECT(t, a->head == top && b->head == top - fragsz);  // carved from the end down
    kfree_skb(a);
    kfree_skb(b);

    // With every fragment back, the page is carved again from its end.
    bool reused = false, same_page = true;
    for (int i = 0; i < 64 && !reused; i++) {
        auto* f = static_cast<u8*>(netdev_alloc_frag(fragsz));
        KT_ASSERT(t, f);
        same_page &= virt_to_head_page(f) == pg;
        reused = f == top;
        put_page(virt_to_head_page(f));
    }
    KT_EXPECT(t, reused && same_page);
    // While one is held, the cache moves on to another page.
    auto* held = static_cast<u8*>(netdev_alloc_frag(fragsz));
    KT_ASSERT(t, held && virt_to_head_page(held) == pg);
    page* other = nullptr;
    for (int i = 0; i < 64 && !other; i++) {
        auto* f = static_cast<u8*>(netdev_alloc_frag(fragsz));
        KT_ASSERT(t, f);
        if (virt_to_head_page(f) != pg) other = virt_to_head_page(f);
        put_page(virt_to_head_page(f));
    }
    KT_EXPECT(t, other != nullptr);
    put_page(pg);  // the last holder frees the old page

    // A caller that may sleep gets an ordinary head; the NAPI context's
    // heads have two bytes more of headroom and its device.
    skbuff* k = __netdev_alloc_skb(dev, 100, GFP_KERNEL);
    KT_ASSERT(t, k);
    KT_EXPECT(t, !k->head_in_page && skb_headroom(k) == NET_SKB_PAD);
    kfree_skb(k);
    napi_struct napi = {};
    napi.dev = dev;
    local_bh_disable();
    skbuff* r = __napi_alloc_skb(&napi, 100, GFP_ATOMIC);
    local_bh_enable();
    KT_ASSERT(t, r);
    KT_EXPECT(t, r->head_in_page && r->dev == dev && skb_headroom(r) == NET_SKB_PAD + NET_IP_ALIGN);
    // A head that grows leaves its fragment for an ordinary head.
    KT_EXPECT_EQ(t, pskb_expand_head(r, 256, 0, GFP_ATOMIC), 0);
    KT_EXPECT(t, !r->head_in_page && skb_headroom(r) >= 256);
    kfree_skb(r);
    kfree(dev);
}
