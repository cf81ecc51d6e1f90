// Walking the extension headers of an IPv6 packet: skipping to the upper
// layer, finding a header or an option, and where the fragmentable part
// of a packet begins.
#include <net/ipv6.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>

namespace {

struct opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};

// The length of an extension header from its start.
int ext_len(u8 type, const opt_hdr* hp) {
    if (type == NEXTHDR_FRAGMENT) return 8;
    if (type == NEXTHDR_AUTH) return (hp->hdrlen + 2) << 2;
    return (hp->hdrlen + 1) << 3;
}

constexpr u8 IPV6_TLV_PAD1 = 0, IPV6_TLV_HAO = 201;

}  // namespace

bool ipv6_ext_hdr(u8 nexthdr) {
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const skbuff* skb, int start, u8* nexthdrp, u16* frag_offp) {
    u8 nexthdr = *nexthdrp;
    *frag_offp = 0;
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE) return -1;
        opt_hdr _hdr;
        const auto* hp = static_cast<const opt_hdr*>(skb_header_pointer(skb, start, sizeof(_hdr), &_hdr));
        if (!hp) return -1;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u16 _frag_off;
            const auto* fp = static_cast<const u16*>(
                skb_header_pointer(skb, start + static_cast<int>(offsetof(frag_hdr, frag_off)), 2, &_frag_off));
            if (!fp) return -1;
            *frag_offp = *fp;
            // A later fragment: what follows is not a header.
            if (ntohs(*frag_offp) & ~0x7) break;
        }
        start += ext_len(nexthdr, hp);
        nexthdr = hp->nexthdr;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_hdr(const skbuff* skb, unsigned* offset, int target, u16* fragoff, int* flags) {
    unsigned start = static_cast<unsigned>(skb_network_offset(skb)) + sizeof(ipv6hdr);
    const auto* ip6 = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));
    u8 nexthdr = ip6->nexthdr;
    if (fragoff) *fragoff = 0;
    if (*offset) {
        ipv6hdr _ip6;
        const auto* ip6h = static_cast<const ipv6hdr*>(skb_header_pointer(skb, static_cast<int>(*offset), sizeof(_ip6), &_ip6));
        if (!ip6h || (ip6h->version_prio >> 4) != 6) {
            pr_err("IPv6 header not found\n");
            return -EBADMSG;
        }
        start = *offset + sizeof(ipv6hdr);
        nexthdr = ip6h->nexthdr;
    }
    bool found;
    do {
        found = nexthdr == target;
        if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found) break;
            return -ENOENT;
        }
        opt_hdr _hdr;
        const auto* hp = static_cast<const opt_hdr*>(skb_header_pointer(skb, static_cast<int>(start), sizeof(_hdr), &_hdr));
        if (!hp) return -EBADMSG;
        if (nexthdr == NEXTHDR_ROUTING) {
            u8 _segs;
            const u8* segs = static_cast<const u8*>(skb_header_pointer(skb, static_cast<int>(start) + 3, 1, &_segs));
            if (!segs) return -EBADMSG;
            // A routing header with no hops left is not the one asked for.
            if (found && flags && (*flags & IP6_FH_F_SKIP_RH) && *segs == 0) found = false;
        }
        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags) *flags |= IP6_FH_F_FRAG;
            u16 _frag_off;
            const auto* fp = static_cast<const u16*>(
                skb_header_pointer(skb, static_cast<int>(start + offsetof(frag_hdr, frag_off)), 2, &_frag_off));
            if (!fp) return -EBADMSG;
            const u16 frag_off = ntohs(*fp) & ~0x7;
            if (frag_off) {
                // A later fragment: only the transport type is known.
                if (target < 0 && !ipv6_ext_hdr(hp->nexthdr)) {
                    if (fragoff) *fragoff = frag_off;
                    return hp->nexthdr;
                }
                return -ENOENT;
            }
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0) break;
        }
        if (!found) {
            start += static_cast<unsigned>(ext_len(nexthdr, hp));
            nexthdr = hp->nexthdr;
        }
    } while (!found);
    *offset = start;
    return nexthdr;
}

int ipv6_find_tlv(const skbuff* skb, int offset, int type) {
    const u8* nh = skb_network_header(skb);
    const int packet_len = static_cast<int>(skb->tail - skb->head) - skb->l3_hdr;
    if (offset + 2 > packet_len) return -1;
    const auto* hdr = reinterpret_cast<const opt_hdr*>(nh + offset);
    int len = (hdr->hdrlen + 1) << 3;
    if (offset + len > packet_len) return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        const int opttype = nh[offset];
        if (opttype == type) return offset;
        // An option's length byte must itself lie inside the header.
        if (opttype != IPV6_TLV_PAD1 && len < 2) return -1;
        int optlen = opttype == IPV6_TLV_PAD1 ? 1 : nh[offset + 1] + 2;
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

int ip6_find_1stfragopt(skbuff* skb, u8** nexthdr) {
    unsigned offset = sizeof(ipv6hdr);
    const unsigned packet_len = static_cast<unsigned>(skb->tail - skb_network_header(skb));
    bool found_rhdr = false;
    *nexthdr = &reinterpret_cast<ipv6hdr*>(skb_network_header(skb))->nexthdr;
    while (offset + 1 <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (ipv6_find_tlv(skb, static_cast<int>(offset), IPV6_TLV_HAO) >= 0) break;
            if (found_rhdr) return static_cast<int>(offset);
            break;
        default:
            return static_cast<int>(offset);
        }
        const auto* exthdr = reinterpret_cast<const opt_hdr*>(skb_network_header(skb) + offset);
        if (offset + 2 > packet_len) return static_cast<int>(offset);
        const unsigned len = static_cast<unsigned>((exthdr->hdrlen + 1) << 3);
        if (offset + len > packet_len) return static_cast<int>(offset);
        *nexthdr = const_cast<u8*>(&exthdr->nexthdr);
        offset += len;
    }
    return static_cast<int>(offset);
}

EXPORT_SYMBOL(ipv6_ext_hdr);
EXPORT_SYMBOL(ipv6_skip_exthdr);
EXPORT_SYMBOL(ipv6_find_hdr);
EXPORT_SYMBOL(ipv6_find_tlv);
EXPORT_SYMBOL(ip6_find_1stfragopt);
