// The page fragment send data are copied into: a 32 KiB compound page when
// one comes without waiting, a single page when none does, reused from its
// start once no packet holds it any more, and replaced when the room left
// is too small.
#include <net/sock.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>

#include "mm/internal.h"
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
