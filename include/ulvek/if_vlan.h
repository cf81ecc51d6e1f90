// 802.1Q and 802.1ad tags. A frame's tag may travel out of band in its
// VLAN fields (vlan_tpid in network order, vlan_tag with bit 12 marking a
// tag as present) or in the frame behind the two link-layer addresses.
#pragma once

#include <ulvek/byteorder.h>
#include <ulvek/skbuff.h>

constexpr u16 ETH_P_8021Q = 0x8100;
constexpr u16 ETH_P_8021AD = 0x88A8;
constexpr unsigned VLAN_HLEN = 4;
constexpr unsigned VLAN_ETH_HLEN = 18;
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr u16 VLAN_VID_MASK = 0x0fff;

// proto in network order.
static inline bool eth_type_vlan(u16 proto) { return proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD); }
static inline bool skb_vlan_tag_present(const skbuff* skb) { return skb->vlan_tag & VLAN_TAG_PRESENT; }
static inline u16 skb_vlan_tag_get(const skbuff* skb) { return skb->vlan_tag & ~VLAN_TAG_PRESENT; }

// The frame leaves with this tag: inserted by the device when it can, in
// software otherwise.
static inline void __vlan_hwaccel_put_tag(skbuff* skb, u16 vlan_proto, u16 vlan_tci) {
    skb->vlan_tpid = vlan_proto;
    skb->vlan_tag = VLAN_TAG_PRESENT | vlan_tci;
}

extern "C" {
// Writes the tag into a frame whose data starts at its link-layer header;
// the frame (possibly moved to a new data area), or null after freeing it.
skbuff* vlan_insert_tag(skbuff* skb, u16 vlan_proto, u16 vlan_tci);
// A received frame's tag at its data moves out of band; the frame (a new
// one when it was shared), or null after freeing it.
skbuff* skb_vlan_untag(skbuff* skb);
// For a frame whose mac header is set: the in-frame tag behind the
// addresses removed, its control information in *vlan_tci.
int __skb_vlan_pop(skbuff* skb, u16* vlan_tci);
// The outermost tag (out-of-band, else in-frame) removed and a next
// in-frame one moved out of band; 0 or -ENOMEM.
int skb_vlan_pop(skbuff* skb);
// The tag becomes the out-of-band one, a present one written into the
// frame first; 0 or -ENOMEM.
int skb_vlan_push(skbuff* skb, u16 vlan_proto, u16 vlan_tci);
}
