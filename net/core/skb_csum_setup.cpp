// Checksums a device or a guest leaves to be finished: a packet marked
// "partial" carries where summing starts and where the result goes; these
// set that up from the packet's own headers, pull summed headers off a
// completed sum, and finish the sum while copying out for a device that
// cannot.
#include <asm/checksum.h>
#include <net/sock.h>
#include <net/udp.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

constexpr u16 kEthIPv4 = 0x0800;
constexpr u16 kEthIPv6 = 0x86DD;
constexpr u8 kTcp = 6, kUdp = 17;

u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// One's-complement subtraction of a block's sum.
__wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }

// At least `min` bytes linear, pulling up to `max` (or the packet's end).
int pull_to(skbuff* skb, u32 min, u32 max) {
    if (skb_headlen(skb) >= min) return 0;
    if (max > skb->len) max = skb->len;
    if (!__pskb_pull_tail(skb, static_cast<int>(max - skb_headlen(skb)))) return -ENOMEM;
    return skb_headlen(skb) < min ? -EPROTO : 0;
}

// The transport header at `off`: partial checksum state, and with
// `recalc` the pseudo-header sum its checksum is finished from.
int transport_setup(skbuff* skb, u8 proto, u32 off, bool recalc, bool v6) {
    u32 field;
    if (proto == kTcp) {
        if (int err = pull_to(skb, off + 20, off + 60)) return err;
        if (!skb_partial_csum_set(skb, static_cast<u16>(off), 16)) return -EPROTO;
        field = 16;
    } else if (proto == kUdp) {
        if (int err = pull_to(skb, off + 8, off + 8)) return err;
        if (!skb_partial_csum_set(skb, static_cast<u16>(off), 6)) return -EPROTO;
        field = 6;
    } else {
        return -EPROTO;
    }
    if (!recalc) return 0;
    const u32 len = skb->len - off;
    __wsum sum;
    // Pulling may have moved the network header: read it afresh.
    if (!v6) {
        u32 saddr, daddr;
        memcpy(&saddr, skb->data + 12, 4);
        memcpy(&daddr, skb->data + 16, 4);
        sum = udp_pseudo_sum(saddr, daddr, len, proto);
    } else {
        u8 ph[40];
        memcpy(ph, skb->data + 8, 32);
        const u32 tail[2] = {htonl(len), htonl(proto)};
        memcpy(ph + 32, tail, 8);
        sum = csum_partial(ph, sizeof(ph), 0);
    }
    const u16 seed = static_cast<u16>(~csum_fold(sum));
    memcpy(skb->data + off + field, &seed, 2);
    return 0;
}

int setup_ipv4(skbuff* skb, bool recalc) {
    if (int err = pull_to(skb, 20, 128)) return err;
    // Offset or more-fragments: only the whole datagram has a checksum.
    if (get_be16(skb->data + 6) & 0x3fff) return -EPROTO;
    const u32 off = (skb->data[0] & 0xf) * 4u;
    return transport_setup(skb, skb->data[9], off, recalc, false);
}

int setup_ipv6(skbuff* skb, bool recalc) {
    u32 off = 40;
    if (int err = pull_to(skb, off, 256)) return err;
    u8 next = skb->data[6];
    const u32 len = 40 + get_be16(skb->data + 4);
    bool fragment = false, done = false;
    while (off <= len && !done) {
        switch (next) {
        case 0:
        case 43:
        case 60:
            if (int err = pull_to(skb, off + 2, 256)) return err;
            next = skb->data[off];
            off += (skb->data[off + 1] + 1u) * 8;
            break;
        case 44:
            if (int err = pull_to(skb, off + 8, 256)) return err;
            if (get_be16(skb->data + off + 2) & 0xfff9) fragment = true;
            next = skb->data[off];
            off += 8;
            break;
        case 51:
            if (int err = pull_to(skb, off + 12, 256)) return err;
            next = skb->data[off];
            off += (skb->data[off + 1] + 2u) * 4;
            break;
        default:
            done = true;
        }
    }
    if (!done || fragment) return -EPROTO;
    return transport_setup(skb, next, off, recalc, true);
}

}  // namespace

u8* skb_pull_rcsum(skbuff* skb, u32 len) {
    BUG_ON(len > skb->len);
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_sub(skb->csum, csum_partial(skb->data, static_cast<int>(len), 0));
    return skb->data += len;
}
EXPORT_SYMBOL(skb_pull_rcsum);

bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off) {
    if (unlikely(start > skb_headlen(skb)) || unlikely(static_cast<int>(start) + off > static_cast<int>(skb_headlen(skb)) - 2)) {
        if (net_ratelimit())
            pr_warn("skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = static_cast<u16>(skb_headroom(skb) + start);
    skb->sum_offset = off;
    skb->l4_hdr = skb->sum_start;
    return true;
}
EXPORT_SYMBOL(skb_partial_csum_set);

int skb_checksum_setup(skbuff* skb, bool recalculate) {
    switch (ntohs(skb->l3_proto)) {
    case kEthIPv4:
        return setup_ipv4(skb, recalculate);
    case kEthIPv6:
        return setup_ipv6(skb, recalculate);
    default:
        return -EPROTO;
    }
}
EXPORT_SYMBOL(skb_checksum_setup);

void skb_copy_and_csum_dev(const skbuff* skb, u8* to) {
    const u32 start = skb->ip_summed == CHECKSUM_PARTIAL ? skb->sum_start - skb_headroom(skb) : skb_headlen(skb);
    BUG_ON(start > skb_headlen(skb));
    memcpy(to, skb->data, start);
    __wsum sum = 0;
    if (start < skb->len)
        sum = skb_copy_and_csum_bits(skb, static_cast<int>(start), to + start, static_cast<int>(skb->len - start), 0);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        const u16 folded = csum_fold(sum);
        memcpy(to + start + skb->sum_offset, &folded, 2);
    }
}
EXPORT_SYMBOL(skb_copy_and_csum_dev);
