// Copying received socket-buffer data into message buffers: head, then
// pages (allocated on demand without sleeping), then tail.
#include <asm/cacheflush.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>
#include <ulvek/sunrpc/xprt.h>
#include <net/ip.h>

extern "C" {

size_t xdr_skb_read_bits(skb_reader* desc, void* to, size_t len) {
    if (len > desc->count) len = desc->count;
    if (unlikely(skb_copy_bits(desc->skb, static_cast<int>(desc->offset), to, static_cast<int>(len))))
        return 0;
    desc->count -= static_cast<u32>(len);
    desc->offset += static_cast<u32>(len);
    return len;
}
EXPORT_SYMBOL(xdr_skb_read_bits);

size_t xdr_skb_read_and_csum_bits(skb_reader* desc, void* to, size_t len) {
    if (len > desc->count) len = desc->count;
    const u32 pos = desc->offset;
    if (unlikely(skb_copy_bits(desc->skb, static_cast<int>(pos), to, static_cast<int>(len)))) return 0;
    const u32 csum2 = csum_partial(to, static_cast<int>(len), 0);
    desc->csum = csum_block_add_ext(desc->csum, csum2, static_cast<int>(pos), static_cast<int>(len));
    desc->count -= static_cast<u32>(len);
    desc->offset += static_cast<u32>(len);
    return len;
}
EXPORT_SYMBOL(xdr_skb_read_and_csum_bits);

ssize_t xdr_partial_copy_from_skb(xdr_buf* xdr, u32 base, skb_reader* desc, skb_read_actor actor) {
    ssize_t copied = 0;
    u32 len = xdr->head_seg.iov_len;
    if (base < len) {
        len -= base;
        const size_t ret = actor(desc, static_cast<u8*>(xdr->head_seg.iov_base) + base, len);
        copied += static_cast<ssize_t>(ret);
        if (ret != len || !desc->count) return copied;
        base = 0;
    } else {
        base -= len;
    }
    if (base < xdr->page_bytes) {
        len = xdr->page_bytes - base;
        base += xdr->page_offset;
        page** ppage = xdr->page_list + (base >> PAGE_SHIFT);
        base &= PAGE_SIZE - 1;
        u32 pglen = min(static_cast<u32>(PAGE_SIZE) - base, len);
        do {
            if (!*ppage) {
                *ppage = alloc_page(GFP_ATOMIC);
                if (!*ppage) return copied ? copied : -ENOMEM;
            }
            const size_t ret = actor(desc, static_cast<u8*>(page_address(*ppage)) + base, pglen);
            flush_dcache_page(*ppage);
            copied += static_cast<ssize_t>(ret);
            if (ret != pglen || !desc->count) return copied;
            len -= pglen;
            ppage++;
            base = 0;
            pglen = min(static_cast<u32>(PAGE_SIZE), len);
        } while (len);
        base = 0;
    } else {
        base -= xdr->page_bytes;
    }
    if (base < xdr->tail_seg.iov_len)
        copied += static_cast<ssize_t>(actor(desc, static_cast<u8*>(xdr->tail_seg.iov_base) + base,
                                             xdr->tail_seg.iov_len - base));
    return copied;
}
EXPORT_SYMBOL(xdr_partial_copy_from_skb);

int csum_partial_copy_to_xdr(xdr_buf* xdr, skbuff* skb) {
    skb_reader desc = {skb, 8, skb->len - 8, 0};
    if (skb_csum_unnecessary(skb) || skb->ip_summed == CHECKSUM_PARTIAL) {
        if (xdr_partial_copy_from_skb(xdr, 0, &desc, xdr_skb_read_bits) < 0) return -1;
        return desc.count ? -1 : 0;
    }
    // The datagram's checksum has not been vouched for: check it whole
    // (the pseudo header is in the stack's checksum start) before copying.
    if (__skb_checksum_complete(skb)) return -1;
    if (xdr_partial_copy_from_skb(xdr, 0, &desc, xdr_skb_read_bits) < 0) return -1;
    return desc.count ? -1 : 0;
}
EXPORT_SYMBOL(csum_partial_copy_to_xdr);

}  // extern "C"
