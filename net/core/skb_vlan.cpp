// Moving a frame's VLAN tag between its data and its out-of-band fields:
// inserted on transmit for devices that cannot insert it themselves, taken
// out on receive so the protocols see the frame inside.
#include <asm/checksum.h>
#include <ulvek/errno.h>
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

// The protocol a tag encloses: an Ethernet type, or for an 802.3 length
// raw IPX (0xFFFF behind it, when there are bytes behind it) or LLC.
void set_enclosed_proto(skbuff* skb, u16 type, const u8* behind) {
    if (type >= 0x0600)
        skb->l3_proto = htons(type);
    else
        skb->l3_proto = htons(behind && get_be16(behind) == 0xFFFF ? 0x0001 : 0x0004);
}

__wsum csum_of(const u8* p, unsigned n) { return csum_partial(p, static_cast<int>(n), 0); }

bool in_frame_tag(const skbuff* skb) { return eth_type_vlan(skb->l3_proto) && skb->len >= VLAN_ETH_HLEN; }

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
    // The tag may start in the linear part and end in a fragment.
    if (!pskb_may_pull(skb, VLAN_HLEN)) {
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
    set_enclosed_proto(skb, inner, skb_headlen(skb) >= 2 ? skb->data : nullptr);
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

// The in-frame tag behind the link-layer addresses comes out; data stays
// where it was relative to the frame's payload.
int __skb_vlan_pop(skbuff* skb, u16* vlan_tci) {
    const u32 offset = static_cast<u32>(skb->data - skb_mac_header(skb));
    skb_push(skb, offset);
    if (int err = skb_ensure_writable(skb, VLAN_ETH_HLEN)) {
        skb_pull(skb, offset);
        return err;
    }
    u8* mac = skb_mac_header(skb);
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, ~csum_of(mac + ETH_ADDRS_LEN, VLAN_HLEN));
    *vlan_tci = get_be16(mac + ETH_ADDRS_LEN + 2);
    memmove(mac + VLAN_HLEN, mac, ETH_ADDRS_LEN);
    skb_pull(skb, VLAN_HLEN);
    set_enclosed_proto(skb, get_be16(skb->data + ETH_ADDRS_LEN),
                       skb_headlen(skb) >= ETH_ADDRS_LEN + 4 ? skb->data + ETH_ADDRS_LEN + 2 : nullptr);
    skb->l2_hdr = static_cast<u16>(skb->l2_hdr + VLAN_HLEN);
    if (skb_network_offset(skb) < 14) skb->l3_hdr = static_cast<u16>(skb->data - skb->head + 14);
    skb->l2_len = static_cast<u16>(skb->l3_hdr - skb->l2_hdr);
    skb_pull(skb, offset);
    return 0;
}
EXPORT_SYMBOL(__skb_vlan_pop);

int skb_vlan_pop(skbuff* skb) {
    if (skb_vlan_tag_present(skb)) {
        skb->vlan_tag = 0;
    } else {
        if (!in_frame_tag(skb)) return 0;
        u16 tci;
        if (int err = __skb_vlan_pop(skb, &tci)) return err;
    }
    // A second tag in the frame becomes the out-of-band one.
    if (!in_frame_tag(skb)) return 0;
    const u16 tpid = skb->l3_proto;
    u16 tci;
    if (int err = __skb_vlan_pop(skb, &tci)) return err;
    __vlan_hwaccel_put_tag(skb, tpid, tci);
    return 0;
}
EXPORT_SYMBOL(skb_vlan_pop);

int skb_vlan_push(skbuff* skb, u16 vlan_proto, u16 vlan_tci) {
    if (skb_vlan_tag_present(skb)) {
        // The present out-of-band tag goes into the frame first.
        const u32 offset = static_cast<u32>(skb->data - skb_mac_header(skb));
        skb_push(skb, offset);
        if (skb_headroom(skb) < VLAN_HLEN || skb_header_cloned(skb)) {
            const u32 missing = skb_headroom(skb) < VLAN_HLEN ? VLAN_HLEN - skb_headroom(skb) : 0;
            if (pskb_expand_head(skb, SKB_DATA_ALIGN(missing), 0, GFP_ATOMIC)) {
                skb_pull(skb, offset);
                return -ENOMEM;
            }
        }
        u8* p = skb_push(skb, VLAN_HLEN);
        memmove(p, p + VLAN_HLEN, ETH_ADDRS_LEN);
        skb->l2_hdr = static_cast<u16>(skb->l2_hdr - VLAN_HLEN);
        memcpy(p + ETH_ADDRS_LEN, &skb->vlan_tpid, 2);
        put_be16(p + ETH_ADDRS_LEN + 2, skb_vlan_tag_get(skb));
        skb->l3_proto = skb->vlan_tpid;
        skb->l2_len = static_cast<u16>(skb->l2_len + VLAN_HLEN);
        skb_pull(skb, offset);
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_of(p + ETH_ADDRS_LEN, VLAN_HLEN));
    }
    __vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}
EXPORT_SYMBOL(skb_vlan_push);
