// A packet's data put in a page fragment after its linear part, as paged
// socket writes and large packet-socket frames carry it.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>

// Adds a page of `len` bytes (at most a page) as the packet's first
// fragment; where to write them, or null when no page was to be had.
inline u8* skb_add_test_page(skbuff* skb, u32 len) {
    page* pg = alloc_page(GFP_KERNEL);
    if (!pg) return nullptr;
    skb_fill_page_desc(skb, 0, pg, 0, len);
    skb->len += len;
    skb->data_len += len;
    return static_cast<u8*>(page_address(pg));
}
