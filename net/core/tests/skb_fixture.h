// Building test packets: chained buffers behind a packet's own bytes.
#pragma once

#include <ulvek/skbuff.h>

// Appends linear buffers of the given sizes (a 0 ends the list early) to
// skb's fragment chain, filled with fill(at), fill(at + 1), ...; at moves on.
template <unsigned N>
void append_chain(skbuff* skb, const u32 (&sizes)[N], u32& at, u8 (*fill)(u32)) {
    skbuff** link = &skb_shinfo(skb)->frag_chain;
    while (*link) link = &(*link)->q_next;
    for (u32 size : sizes) {
        if (!size) break;
        skbuff* c = alloc_skb(size, GFP_KERNEL);
        u8* q = skb_put(c, size);
        for (u32 k = 0; k < size; k++) q[k] = fill(at++);
        *link = c;
        link = &c->q_next;
        skb->len += size;
        skb->data_len += size;
    }
}
