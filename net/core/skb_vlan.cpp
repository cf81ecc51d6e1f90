// Moving a frame's VLAN tag between its data and its out-of-band fields:
// inserted on transmit for devices that cannot insert it themselves, taken
// out on receive so the protocols see the frame inside.
#include <asm/checksum.h>
#include <ulvek/export.h>
#include <ulvek/if_vlan.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned ETH_ADDRS_LEN = 12;  // destination and source

u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
void put_be16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

}  // namespace

skbuff* vlan_insert_tag(skbuff* skb, u16 vlan_proto, u16 vlan_tci) {
    // Four bytes of private headroom: a clone's shared header is copied.
    if (skb_headroom(skb) < VLAN_HLEN || skb_cloned(skb)) {
        const u32 grow = skb_headroom(skb) < VLAN_HLEN ? 64 : 0;
        if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    u8* p = skb_push(skb, VLAN_HLEN);
    memmove(p, p + VLAN_HLEN, ETH_ADDRS_LEN);
    memcpy(p + ETH_ADDRS_LEN, &vlan_proto, 2);
    put_be16(p + ETH_ADDRS_LEN + 2, vlan_tci);
    skb->l2_hdr = static_cast<u16>(skb->l2_hdr - VLAN_HLEN);
    skb->l3_proto = vlan_proto;
    return skb;
}
EXPORT_SYMBOL(vlan_insert_tag);

skbuff* skb_vlan_untag(skbuff* skb) {
    if (skb_vlan_tag_present(skb)) return skb;
    if (skb_shared(skb)) {
        skbuff* clone = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!clone) return nullptr;
        skb = clone;
    }
    if (skb_headlen(skb) < VLAN_HLEN) {
        kfree_skb(skb);
        return nullptr;
    }
    // The tag control information, then the protocol it encloses.
    const u8* tag = skb->data;
    skb->vlan_tpid = skb->l3_proto;
    skb->vlan_tag = VLAN_TAG_PRESENT | get_be16(tag);
    const u16 inner = get_be16(tag + 2);
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, ~csum_partial(tag, VLAN_HLEN, 0));
    skb_pull(skb, VLAN_HLEN);
    if (inner >= 0x0600)
        skb->l3_proto = htons(inner);
    else
        skb->l3_proto = htons(skb_headlen(skb) >= 2 && get_be16(skb->data) == 0xFFFF ? 0x0001 : 0x0004);
    // The addresses follow the data so the link-layer header stays whole.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return nullptr;
    }
    memmove(skb->data - ETH_ADDRS_LEN - 2, skb->data - VLAN_ETH_HLEN, ETH_ADDRS_LEN);
    skb->l2_hdr = static_cast<u16>(skb->l2_hdr + VLAN_HLEN);
    skb_reset_network_header(skb);
    skb->l4_hdr = skb->l3_hdr;
    skb->l2_len = static_cast<u16>(skb->l3_hdr - skb->l2_hdr);
    return skb;
}
EXPORT_SYMBOL(skb_vlan_untag);
