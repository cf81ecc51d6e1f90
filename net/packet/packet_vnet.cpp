// The virtual-net header of packet sockets (PACKET_VNET_HDR): 10 bytes
// before each frame that say how its checksum is to be completed and how
// it is to be cut into segments, written in front of what a reader gets
// and taken from what a writer gives.
#include <ulvek/errno.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "packet_internal.h"

static_assert(sizeof(packet_vnet_hdr) == PACKET_VNET_HDR_LEN);

int packet_vnet_hdr_of(const skbuff* skb, packet_vnet_hdr* h) {
    memset(h, 0, sizeof *h);
    const skbuff_shared* sh = skb_shinfo(skb);
    if (sh->gso_size) {
        h->hdr_len = static_cast<u16>(skb_headlen(skb));
        h->gso_size = sh->gso_size;
        if (sh->gso_type & SKB_GSO_TCPV4)
            h->gso_type = VNET_HDR_GSO_TCPV4;
        else if (sh->gso_type & SKB_GSO_TCPV6)
            h->gso_type = VNET_HDR_GSO_TCPV6;
        else if (sh->gso_type & SKB_GSO_UDP)
            h->gso_type = VNET_HDR_GSO_UDP;
        else
            return -EINVAL;  // a kind of aggregate the header cannot describe
        if (sh->gso_type & SKB_GSO_TCP_ECN) h->gso_type |= VNET_HDR_GSO_ECN;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        h->flags = VNET_HDR_F_NEEDS_CSUM;
        h->csum_start = static_cast<u16>(skb->head + skb->sum_start - skb->data);
        h->csum_offset = skb->sum_offset;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        h->flags = VNET_HDR_F_DATA_VALID;
    }
    return 0;
}

int packet_vnet_hdr_take(msghdr* m, size_t* len, packet_vnet_hdr* h) {
    if (*len < sizeof *h) return -EINVAL;
    *len -= sizeof *h;
    if (copy_from_iter(h, sizeof *h, &m->msg_iter) != sizeof *h) return -EFAULT;
    if ((h->flags & VNET_HDR_F_NEEDS_CSUM) && h->csum_start + h->csum_offset + 2u > h->hdr_len)
        h->hdr_len = static_cast<u16>(h->csum_start + h->csum_offset + 2u);
    if (h->hdr_len > *len) return -EINVAL;
    if (h->gso_type == VNET_HDR_GSO_NONE) return 0;
    // Only what IPv4 can cut in software: an aggregate of another kind
    // would be dropped after the send had reported it sent.
    const u8 type = h->gso_type & ~VNET_HDR_GSO_ECN;
    if (type != VNET_HDR_GSO_TCPV4 && type != VNET_HDR_GSO_UDP) return -EINVAL;
    // A datagram goes as IP fragments, whose offsets count 8-byte units.
    if (type == VNET_HDR_GSO_UDP && h->gso_size % 8) return -EINVAL;
    return h->gso_size ? 0 : -EINVAL;
}

int packet_vnet_hdr_apply(skbuff* skb, const packet_vnet_hdr* h) {
    if (h->flags & VNET_HDR_F_NEEDS_CSUM) {
        // The checksum field must lie inside the frame.
        if (static_cast<u32>(h->csum_start) + h->csum_offset + 2u > skb_headlen(skb)) return -EINVAL;
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->sum_start = static_cast<u16>(skb->data - skb->head + h->csum_start);
        skb->sum_offset = h->csum_offset;
    }
    if (h->gso_type != VNET_HDR_GSO_NONE) {
        skbuff_shared* sh = skb_shinfo(skb);
        sh->gso_size = h->gso_size;
        // The writer is not trusted: the stack counts the segments again.
        const bool udp = (h->gso_type & ~VNET_HDR_GSO_ECN) == VNET_HDR_GSO_UDP;
        sh->gso_type = static_cast<u16>((udp ? SKB_GSO_UDP : SKB_GSO_TCPV4) | SKB_GSO_DODGY);
        if (h->gso_type & VNET_HDR_GSO_ECN) sh->gso_type |= SKB_GSO_TCP_ECN;
        sh->gso_count = 0;
    }
    return 0;
}
