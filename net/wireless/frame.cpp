// 802.11 data frames for drivers: header lengths, conversion to and from
// 802.3 framing, A-MSDU splitting and the 802.1d priority of a packet.
#include "core.h"

#include <ulvek/bug.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/if_vlan.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

// Both six-byte prefixes sit in front of a two-byte type in an 802.11 payload. Received frames are
// matched against them to decide whether that type can stay as the 802.3 type field; transmitted
// frames get one of them put back in front of the type.
extern "C" const u8 rfc1042_header[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
EXPORT_SYMBOL(rfc1042_header);
extern "C" const u8 bridge_tunnel_header[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0xf8};
EXPORT_SYMBOL(bridge_tunnel_header);

namespace {

// Masks for the frame control field once it is read little-endian: 0x0100 is bit 0 of the second
// header byte, not of the first.
constexpr u16 FCTL_TODS = 0x0100, FCTL_FROMDS = 0x0200, FCTL_ORDER = 0x8000;
constexpr u16 ETHERTYPE_AARP = 0x80f3, ETHERTYPE_IPX = 0x8137;

// Frame control is little-endian while 802.3 type and length fields are big-endian, so the two
// readers are not interchangeable. Working byte by byte also leaves no alignment demand on the
// packet data.
u16 get_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u16 get_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void put_be16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

// Whether the 8 bytes after a header are an encapsulation whose type
// stays in the 802.3 frame (everything but AppleTalk ARP and IPX under
// RFC 1042, which go by the bridge tunnel).
bool keeps_type(const u8* payload) {
    // Reads bytes 6 and 7, so the caller must have 8 linear bytes at payload. Under RFC 1042, aa
    // aa 03 00 00 00 08 00 is kept, while the same prefix before 80 f3 is not; the bridge tunnel
    // prefix is accepted with whatever type follows.
    u16 type = get_be16(payload + 6);
    return (!memcmp(payload, rfc1042_header, 6) && type != ETHERTYPE_AARP && type != ETHERTYPE_IPX) ||
           !memcmp(payload, bridge_tunnel_header, 6);
}

}  // namespace

// Takes the frame control in host order and works from its bits alone, so the result may exceed
// the bytes the packet has; callers compare it with the length. For 0x0388, data with both DS bits
// and QoS, it gives 30 + 2 = 32, and with the order bit added (0x8388) 36.
extern "C" unsigned int ieee80211_hdrlen(u16 fc) {
    unsigned int type = fc & 0x000c;
    if (type == 0x0008) {  // data
        // With both DS bits set a fourth address of 6 bytes follows the usual 24.
        unsigned int len = (fc & (FCTL_TODS | FCTL_FROMDS)) == (FCTL_TODS | FCTL_FROMDS) ? 30 : 24;
        if (fc & 0x0080) {  // QoS data
            len += 2;
            // The order bit adds 4 bytes here only inside the QoS branch; plain data with that bit
            // set keeps its length.
            if (fc & FCTL_ORDER) len += 4;
        }
        return len;
    }
    if (type == 0x0000) return (fc & FCTL_ORDER) ? 28 : 24;
    // Masking with 0xe0 treats two control subtypes alike: 0x00c4 (CTS) and 0x00d4 (ACK) both give
    // 0xc0 and have the 10-byte header, with one address. Other control frames count as 16.
    if (type == 0x0004) return (fc & 0x00e0) == 0x00c0 ? 10 : 16;
    return 24;
}
EXPORT_SYMBOL(ieee80211_hdrlen);

// Returns 0 for a packet that cannot hold its own header, so callers must treat 0 as failure. Ten
// bytes is the smallest length ieee80211_hdrlen gives. The copy also works when the bytes lie in
// fragments, and does not move the head.
extern "C" unsigned int ieee80211_get_hdrlen_from_skb(const skbuff* skb) {
    if (skb->len < 10) return 0;
    u8 fc[2];
    if (skb_copy_bits(skb, 0, fc, 2)) return 0;
    unsigned int len = ieee80211_hdrlen(get_le16(fc));
    return len > skb->len ? 0 : len;
}
EXPORT_SYMBOL(ieee80211_get_hdrlen_from_skb);

// The low two bits of the first byte tell how many extra addresses follow the 6 fixed bytes: one
// makes 12, two make 18. The value 3 is counted as no extension, so it also gives 6.
extern "C" unsigned int ieee80211_get_mesh_hdrlen(const u8* meshhdr) {
    switch (meshhdr[0] & 3) {
    case 1:
        return 12;
    case 2:
        return 18;
    default:
        return 6;
    }
}
EXPORT_SYMBOL(ieee80211_get_mesh_hdrlen);

// Rewrites the packet in place from an 802.11 data frame to an 802.3 one, returning 0 or -1. On -1
// the caller still owns the packet and its 802.11 header has not been pulled. The address copies
// are taken before the pulls and pushes because the new header is written over the old bytes.
extern "C" int ieee80211_data_to_8023(skbuff* skb, const u8* addr, nl80211_iftype iftype) {
    // The pulls may move the head: nothing is read through it before.
    if (!pskb_may_pull(skb, 2)) return -1;
    u16 fc = get_le16(skb->data);
    // Besides the data type this tests bit 0x40, which marks subtypes without a payload: 0x0048, a
    // null frame, is refused here.
    if ((fc & 0x4c) != 0x08) return -1;
    unsigned int hdrlen = ieee80211_hdrlen(fc);
    if (skb->len < hdrlen + 8 || !pskb_may_pull(skb, hdrlen)) return -1;
    u8 dst[6], src[6];
    const u8* h = skb->data;
    const u8* a1 = h + 4;
    const u8* a2 = h + 10;
    const u8* a3 = h + 16;
    // Address 1 is the receiver on the air. With ToDS set that is a relay, and the final
    // destination is in address 3.
    memcpy(dst, (fc & FCTL_TODS) ? a3 : a1, 6);
    switch (fc & (FCTL_TODS | FCTL_FROMDS)) {
    case FCTL_TODS | FCTL_FROMDS:
        // The fourth address starts at byte 24, which the pull of hdrlen covers because
        // ieee80211_hdrlen gives at least 30 for this DS combination.
        memcpy(src, h + 24, 6);
        break;
    case FCTL_FROMDS:
        memcpy(src, a3, 6);
        break;
    default:
        memcpy(src, a2, 6);
        break;
    }
    // The DS bits must fit the role of the interface: frames towards the distribution system
    // belong at an access point, frames from it at a client or mesh point. A mismatch is dropped
    // before anything is rewritten.
    switch (fc & (FCTL_TODS | FCTL_FROMDS)) {
    case FCTL_TODS:
        if (iftype != NL80211_IFTYPE_AP && iftype != NL80211_IFTYPE_AP_VLAN && iftype != NL80211_IFTYPE_P2P_GO)
            return -1;
        break;
    case FCTL_TODS | FCTL_FROMDS:
        if (iftype != NL80211_IFTYPE_WDS && iftype != NL80211_IFTYPE_MESH_POINT &&
            iftype != NL80211_IFTYPE_AP_VLAN && iftype != NL80211_IFTYPE_STATION)
            return -1;
        if (iftype == NL80211_IFTYPE_MESH_POINT) {
            if (!pskb_may_pull(skb, hdrlen + 1)) return -1;
            const u8* mesh = skb->data + hdrlen;
            // In a four-address mesh frame one extra address is refused and two replace both ends:
            // bytes 6 to 11 of the mesh header are the destination, 12 to 17 the source.
            if ((mesh[0] & 3) == 1) return -1;
            if ((mesh[0] & 3) == 2) {
                u8 ext[18];
                if (skb_copy_bits(skb, static_cast<int>(hdrlen), ext, 18)) return -1;
                memcpy(dst, ext + 6, 6);
                memcpy(src, ext + 12, 6);
            }
            // The mesh header is removed together with the 802.11 header, so the payload test
            // below starts behind both.
            hdrlen += ieee80211_get_mesh_hdrlen(mesh);
        }
        break;
    case FCTL_FROMDS:
        if (iftype != NL80211_IFTYPE_STATION && iftype != NL80211_IFTYPE_P2P_CLIENT &&
            iftype != NL80211_IFTYPE_MESH_POINT)
            return -1;
        // Our own broadcast, repeated by the access point.
        if (is_multicast_ether_addr(dst) && ether_addr_equal(src, addr)) return -1;
        if (iftype == NL80211_IFTYPE_MESH_POINT) {
            if (!pskb_may_pull(skb, hdrlen + 1)) return -1;
            const u8* mesh = skb->data + hdrlen;
            if ((mesh[0] & 3) == 2) return -1;
            // In this three-address form a single extra address gives the true source; the
            // destination stays address 1.
            if ((mesh[0] & 3) == 1) {
                u8 ext[12];
                if (skb_copy_bits(skb, static_cast<int>(hdrlen), ext, 12)) return -1;
                memcpy(src, ext + 6, 6);
            }
            hdrlen += ieee80211_get_mesh_hdrlen(mesh);
        }
        break;
    default:
        if (iftype != NL80211_IFTYPE_ADHOC && iftype != NL80211_IFTYPE_STATION && iftype != NL80211_IFTYPE_OCB)
            return -1;
        break;
    }
    // Checked again because a mesh header may have enlarged hdrlen. keeps_type needs the 8 bytes
    // in the linear part, and payload is taken after the pull since that may move the head.
    if (skb->len < hdrlen + 8 || !pskb_may_pull(skb, hdrlen + 8)) return -1;
    const u8* payload = skb->data + hdrlen;
    if (keeps_type(payload)) {
        // Leaves the two type bytes in front, so pushing 12 bytes of addresses completes a 14-byte
        // header. With a 24-byte header 30 bytes go and 12 come back, 18 fewer in total.
        skb_pull(skb, hdrlen + 6);
        u8* eth = skb_push(skb, 12);
        memcpy(eth, dst, 6);
        memcpy(eth + 6, src, 6);
    } else {
        skb_pull(skb, hdrlen);
        // Taken before the push, so the length field counts the payload without the new header.
        u16 len = static_cast<u16>(skb->len);
        u8* eth = skb_push(skb, 14);
        memcpy(eth, dst, 6);
        memcpy(eth + 6, src, 6);
        put_be16(eth + 12, len);
    }
    return 0;
}
EXPORT_SYMBOL(ieee80211_data_to_8023);

// Builds the 802.11 header on the stack, drops the Ethernet header, makes room and pushes prefix
// and header. Access point types do not use bssid; station, P2P client and ad-hoc types copy 6
// bytes from it, so it must not be null for them.
extern "C" int ieee80211_data_from_8023(skbuff* skb, const u8* addr, nl80211_iftype iftype, const u8* bssid,
                                        bool qos) {
    if (skb->len < ETH_HLEN || skb_headlen(skb) < ETH_HLEN) return -EINVAL;
    if (static_cast<unsigned>(iftype) > NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    // Copies are needed: the new headers are pushed over the old Ethernet header, and expanding
    // the head may move it.
    u8 dst[6], src[6];
    memcpy(dst, skb->data, 6);
    memcpy(src, skb->data + 6, 6);
    u16 ethertype = get_be16(skb->data + 12);
    // Zeroed so that duration, sequence control and the QoS control bytes, which are not filled in
    // below, go out as 0.
    u8 hdr[26] = {};
    u16 fc = 0x0008;
    const u8* addrs[3];
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
        fc |= FCTL_FROMDS;
        addrs[0] = dst, addrs[1] = addr, addrs[2] = src;
        break;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        fc |= FCTL_TODS;
        addrs[0] = bssid, addrs[1] = src, addrs[2] = dst;
        break;
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_OCB:
        addrs[0] = dst, addrs[1] = src, addrs[2] = bssid;
        break;
    default:
        return -EOPNOTSUPP;
    }
    for (int i = 0; i < 3; i++) memcpy(hdr + 4 + 6 * i, addrs[i], 6);
    unsigned int hdrlen = 24;
    if (qos) {
        fc |= 0x0080;
        hdrlen = 26;
    }
    hdr[0] = static_cast<u8>(fc);
    hdr[1] = static_cast<u8>(fc >> 8);
    const u8* encaps = nullptr;
    // A value below 0x0600 is an 802.3 length, not a type: the payload then brings its own
    // encapsulation, so all 14 bytes go and no prefix is added. Otherwise skipping 12 keeps the
    // type bytes to follow the prefix.
    unsigned int skip = ETH_HLEN;
    if (ethertype == ETHERTYPE_AARP || ethertype == ETHERTYPE_IPX) {
        encaps = bridge_tunnel_header;
        skip = 12;
    } else if (ethertype >= 0x0600) {
        encaps = rfc1042_header;
        skip = 12;
    }
    unsigned int encaps_len = encaps ? 6 : 0;
    // Header offsets count from the buffer's head. Subtracting the headroom makes them relative to
    // the data, which stays valid if the buffer is reallocated.
    int nh_pos = static_cast<int>(skb->l3_hdr) - static_cast<int>(skb_headroom(skb));
    int th_pos = static_cast<int>(skb->l4_hdr) - static_cast<int>(skb_headroom(skb));
    skb_pull(skb, skip);
    u32 need = hdrlen + encaps_len;
    // Computed after the pull, which itself frees headroom. If 28 bytes are free and 24 + 6 = 30
    // are needed, 2 more are requested.
    u32 head_need = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
    // A clone shares its data with another packet, so it gets a private copy even when the
    // headroom suffices.
    if (head_need || skb_cloned(skb)) {
        if (head_need) skb_orphan(skb);
        if (pskb_expand_head(skb, head_need, 0, GFP_ATOMIC)) return -ENOMEM;
        skb->mem_charge += head_need;
    }
    if (encaps) memcpy(skb_push(skb, encaps_len), encaps, encaps_len);
    memcpy(skb_push(skb, hdrlen), hdr, hdrlen);
    // The network and transport headers stay where their bytes are.
    int moved = static_cast<int>(need) - static_cast<int>(skip);
    // For IPv4 without QoS moved is 24 + 6 - 12 = 18, so a network header at offset 14 ends at 32,
    // behind 24 header bytes and 8 of prefix and type.
    skb->l3_hdr = static_cast<u16>(static_cast<int>(skb_headroom(skb)) + nh_pos + moved);
    skb->l4_hdr = static_cast<u16>(static_cast<int>(skb_headroom(skb)) + th_pos + moved);
    skb_reset_mac_header(skb);
    return 0;
}
EXPORT_SYMBOL(ieee80211_data_from_8023);

namespace {

// One subframe of an A-MSDU as an 802.3 frame: the type kept when the
// payload carries it, else the length put back.
void subframe_to_8023(skbuff* frame, const u8* dst, const u8* src, u16 len) {
    // A payload under 8 bytes cannot hold prefix and type, so the length test must come before
    // keeps_type reads them.
    if (len >= 8 && keeps_type(frame->data)) {
        skb_pull(frame, 6);
        u8* eth = skb_push(frame, 12);
        memcpy(eth, dst, 6);
        memcpy(eth + 6, src, 6);
    } else {
        u8* eth = skb_push(frame, 14);
        memcpy(eth, dst, 6);
        memcpy(eth + 6, src, 6);
        put_be16(eth + 12, len);
    }
}

}  // namespace

// Consumes skb in every case: it is freed on failure or queued as the last subframe. The list
// should arrive empty, since a failure purges everything on it.
extern "C" void ieee80211_amsdu_to_8023s(skbuff* skb, skbuff_queue* list, const u8* addr, nl80211_iftype iftype,
                                         unsigned int extra_headroom, bool has_80211_header) {
    if (has_80211_header) {
        if (ieee80211_data_to_8023(skb, addr, iftype) < 0) {
            kfree_skb(skb);
            return;
        }
        skb_pull(skb, ETH_HLEN);
    }
    // The loop reads subframe headers and copies payloads straight through skb->data, which
    // requires the whole packet to be linear.
    if (skb_is_nonlinear(skb) && skb_linearize(skb)) {
        kfree_skb(skb);
        return;
    }
    for (;;) {
        if (skb->len < ETH_HLEN) break;
        u8 dst[6], src[6];
        memcpy(dst, skb->data, 6);
        memcpy(src, skb->data + 6, 6);
        u16 len = get_be16(skb->data + 12);
        unsigned int subframe_len = ETH_HLEN + len;
        unsigned int remaining = skb->len;
        if (subframe_len > remaining) break;
        // Subframes start on 4-byte boundaries: with len 61 the subframe is 75 bytes and the
        // padding (4 - 75) & 3 = 1. The last one may come without its padding, hence the <= below.
        unsigned int padding = (4 - subframe_len) & 3;
        bool last = remaining <= subframe_len + padding;
        skbuff* frame;
        if (last) {
            // The last subframe reuses the original buffer instead of copying. The 14 bytes pulled
            // are the headroom subframe_to_8023 may need, and the trim cuts trailing padding.
            frame = skb;
            skb_pull(frame, ETH_HLEN);
            if (frame->len > len) skb_trim(frame, len);
        } else {
            // subframe_to_8023 pushes at most 14 bytes net, so the 16 leave the requested headroom
            // intact. Rounding extra_headroom up to 4 keeps the payload on a 4-byte offset from
            // the buffer's start.
            unsigned int hlen = ((extra_headroom + 3) & ~3u) + 16;
            frame = alloc_skb(hlen + subframe_len, GFP_ATOMIC);
            if (!frame) break;
            skb_reserve(frame, hlen);
            memcpy(skb_put(frame, len), skb->data + ETH_HLEN, len);
            skb_pull(skb, subframe_len + padding);
        }
        frame->dev = skb->dev;
        frame->tx_priority = skb->tx_priority;
        skb_reset_network_header(frame);
        subframe_to_8023(frame, dst, src, len);
        skb_queue_tail(list, frame);
        if (last) return;
    }
    // A subframe past the data: nothing of the A-MSDU is delivered.
    skb_queue_purge(list);
    kfree_skb(skb);
}
EXPORT_SYMBOL(ieee80211_amsdu_to_8023s);

// Returns 0 to 7, from the first source that decides: a priority preset on the packet, the VLAN
// tag, then the protocol header. Presets 256 to 263 stand for 0 to 7 directly.
extern "C" unsigned int cfg80211_classify8021d(skbuff* skb, const cfg80211_qos_map* qos_map) {
    if (skb->tx_priority >= 256 && skb->tx_priority <= 263) return skb->tx_priority - 256;
    if (skb_vlan_tag_present(skb)) {
        unsigned int vlan_priority = (skb_vlan_tag_get(skb) & 0xe000) >> 13;
        // VLAN priority 0 is taken as no statement, so the protocol header is still consulted.
        if (vlan_priority > 0) return vlan_priority;
    }
    unsigned int dscp;
    switch (ntohs(skb->l3_proto)) {
    case 0x0800: {
        u8 tos;
        // An unreadable header counts as DSCP 0 and still goes through the QoS map. The mask drops
        // the two low bits, which are not part of the DSCP.
        dscp = skb_copy_bits(skb, skb_network_offset(skb) + 1, &tos, 1) ? 0 : tos & 0xfc;
        break;
    }
    case 0x86dd: {
        u8 b[2];
        // The IPv6 traffic class straddles two bytes. For 6b 80 the sum is 0x6b8, and the mask
        // removes the version digit as well, leaving 0xb8.
        dscp = skb_copy_bits(skb, skb_network_offset(skb), b, 2) ? 0 : ((b[0] << 4) | (b[1] >> 4)) & 0xfc;
        break;
    }
    case 0x8847:
    case 0x8848: {
        u8 label[4];
        // Read at a fixed offset, so skb->data must be at the Ethernet header here, unlike the IP
        // cases, which use the network offset.
        if (skb_copy_bits(skb, ETH_HLEN, label, 4)) return 0;
        // The traffic class of the first label, as a priority.
        return (label[2] >> 1) & 7;
    }
    case 0x8917:
        return 7;
    default:
        return 0;
    }
    if (qos_map) {
        // The map holds six-bit DSCP values: 0xb8 becomes 46. Exact exceptions win over ranges,
        // and the lowest priority whose range fits wins. A range starting above 63 can never
        // match.
        unsigned int d = dscp >> 2;
        for (int i = 0; i < qos_map->num_des; i++)
            if (d == qos_map->dscp_exception[i].dscp) return qos_map->dscp_exception[i].up;
        for (unsigned int up = 0; up < 8; up++)
            if (d >= qos_map->up[up].low && d <= qos_map->up[up].high) return up;
    }
    // Without a matching map entry the top three bits decide: 0xb8 >> 5 = 5.
    return dscp >> 5;
}
EXPORT_SYMBOL(cfg80211_classify8021d);
