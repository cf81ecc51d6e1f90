// The Ethernet link layer: device defaults and allocation, the receive
// classification of frames, building and parsing the header with the
// neighbour cache's ready-made copy, MAC-address validation and change, and
// receive merging of Ethernet frames carried inside tunnels.
#include <net/arp.h>
#include <net/neighbour.h>
#include <asm/checksum.h>
#include <ulvek/init.h>
#include <ulvek/export.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <net/flow_keys.h>
#include <asm/page.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

namespace {

// Puts Ethernet headers on outgoing packets and takes them off incoming ones. Senders come in
// through eth_header_ops, which ether_setup hangs on the device: a header is built, completed
// later if its destination was unknown, or kept ready-made in the neighbour's hh_cache. Received
// frames go through eth_type_trans, which strips the header and returns the protocol. For
// tunnelled frames, the offload registered at start-up compares the inner headers and passes the
// packet on to the handler for the inner type.
constexpr u8 NET_ADDR_RANDOM = 1;

// Where the header sits in a neighbour's cache: ending on the first
// 16-byte boundary.
ethhdr* cached_eth(hh_cache* hh) {
    // With a 14-byte header the aligned length is 16, so the header starts at byte 2 and ends at
    // byte 16.
    return reinterpret_cast<ethhdr*>(reinterpret_cast<u8*>(hh->hh_data) + HH_DATA_ALIGN(ETH_HLEN) - ETH_HLEN);
}

}  // namespace

// Takes type in host order, unlike eth_header_cache, and needs ETH_HLEN bytes of headroom. A
// negative length means that the header was pushed but its destination is still unset;
// eth_rebuild_header can fill it in.
int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len) {
    auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    // For the two 802 types the field carries a length: len 100 is stored as 0x0064, which
    // eth_type_trans tells from a protocol by its being below 0x0600.
    eth->h_proto = (type != ETH_P_802_3 && type != ETH_P_802_2) ? htons(type) : htons(static_cast<u16>(len));
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // These devices resolve no addresses, so a zero destination counts as complete.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

// Reports the sender's address, not the destination; the MAC header offset must already be set, as
// eth_type_trans does.
int eth_header_parse(const skbuff* skb, u8* haddr) {
    memcpy(haddr, reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_source, ETH_ALEN);
    return ETH_ALEN;
}

// Completes a header left without a destination: IPv4 frames through
// ARP (which may keep the packet until the address is known), others by
// the device's own source address.
int eth_rebuild_header(skbuff* skb) {
    auto* eth = reinterpret_cast<ethhdr*>(skb->data);
    if (eth->h_proto == htons(ETH_P_IP)) return arp_find(eth->h_dest, skb);
    memcpy(eth->h_source, skb->dev->dev_addr, ETH_ALEN);
    return 0;
}

// Takes type in network order. An 802.3 header is refused because its length field differs from
// frame to frame, so no single copy would fit them.
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type) {
    if (type == htons(ETH_P_802_3)) return -1;
    ethhdr* eth = cached_eth(hh);
    eth->h_proto = type;
    memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

// Rewrites the destination alone; the type and source stay as eth_header_cache stored them.
void eth_header_cache_update(hh_cache* hh, const net_device*, const u8* haddr) {
    memcpy(cached_eth(hh)->h_dest, haddr, ETH_ALEN);
}

constinit const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

// Assigns flags outright but only adds to priv_flags, so a driver's own changes to these fields
// belong after this call.
void ether_setup(net_device* dev) {
    dev->header_ops_ = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ALEN);
}

// Passes ether_setup as the setup callback, so the device already has the Ethernet defaults when
// the driver receives it.
net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs) {
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

// Returns the protocol in network order. The link header offset is recorded before the pull, so
// the header can still be found once data points at the payload. A frame to the device's own
// address keeps the rx_kind it came with.
u16 eth_type_trans(skbuff* skb, net_device* dev) {
    skb->dev = dev;
    skb->l2_hdr = static_cast<u16>(skb->data - skb->head);
    if (skb_headlen(skb) < ETH_HLEN) {
        // Too short for a header: nothing is read past the frame.
        skb->rx_kind = PACKET_OTHERHOST;
        return htons(ETH_P_802_2);
    }
    const auto* eth = reinterpret_cast<const ethhdr*>(skb->data);
    skb_pull(skb, ETH_HLEN);
    if (is_multicast_ether_addr(eth->h_dest)) {
        skb->rx_kind = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
        skb->rx_kind = PACKET_OTHERHOST;
    }
    // From 0x0600 up the field is a protocol, so 0x0800 is returned as it stands; below that it is
    // an 802.3 length.
    if (ntohs(eth->h_proto) >= 0x0600) return eth->h_proto;
    u16 magic;
    // The header is already pulled, so offset 0 is the payload. 0xFFFF reads the same in either
    // byte order and needs no conversion; a payload under two bytes fails the copy and falls to
    // 802.2.
    if (skb_copy_bits(skb, 0, &magic, 2) == 0 && magic == 0xFFFF) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

// A driver that must program its hardware between the check and the store
// calls the two steps itself.
int eth_prepare_mac_addr_change(net_device* dev, void* p) {
    auto* addr = static_cast<sockaddr_hw*>(p);
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
    if (!is_valid_ether_addr(addr->sa_data)) return -EADDRNOTAVAIL;
    return 0;
}

// Checks nothing itself: call it only after eth_prepare_mac_addr_change has returned 0 for the
// same address.
void eth_commit_mac_addr_change(net_device* dev, void* p) {
    memcpy(dev->dev_addr, static_cast<sockaddr_hw*>(p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device* dev, void* p) {
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0) return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }
EXPORT_SYMBOL(eth_validate_addr);

// Carrier as a link report: the generic ethtool get_link.
u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int eth_change_mtu(net_device* dev, int new_mtu) {
    // Both limits are accepted. Testing the signed value first keeps a negative size from turning
    // into a huge unsigned one.
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN) return -EINVAL;
    dev->mtu = static_cast<unsigned>(new_mtu);
    return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

// A random first byte of 0x01 becomes 0x00 and then 0x02. The bit set last also means the address
// can never be all zeros.
void eth_random_addr(u8* addr) {
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;  // not multicast
    addr[0] |= 0x02;  // locally administered
}
EXPORT_SYMBOL(eth_random_addr);

void eth_hw_addr_random(net_device* dev) {
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(dev->dev_addr);
}
// Whole Ethernet frames inside a tunnel (Ethernet over GRE): the inner
// header must match for frames to merge, and the inner type's offload
// does the rest.
skbuff** eth_gro_receive(skbuff** head, skbuff* skb) {
    skbuff** pp = nullptr;
    // Starts at 1 so that a packet whose inner header cannot be reached is not held for merging.
    u16 flush = 1;
    const unsigned off_eth = static_cast<unsigned>(skb_gro_offset(skb));
    const auto* eh = reinterpret_cast<const ethhdr*>(skb_gro_header(skb, ETH_HLEN));
    if (eh) {
        flush = 0;
        for (skbuff* p = *head; p; p = p->q_next) {
            if (!NAPI_GRO_CB(p)->same_flow) continue;
            // Held packets only ever lose same_flow here; one that an outer layer ruled out is
            // never brought back.
            if (memcmp(eh, p->data + off_eth, ETH_HLEN)) NAPI_GRO_CB(p)->same_flow = 0;
        }
        // Covers the handler call as well as the lookup, since the entry found may be used only
        // inside the read section.
        rcu_read_lock();
        packet_offload* ptype = gro_find_receive_by_type(eh->h_proto);
        if (ptype) {
            skb_gro_pull(skb, ETH_HLEN);
            napi_gro_cb* cb = NAPI_GRO_CB(skb);
            // The running checksum still counts the 14 bytes just pulled; adding the complement of
            // their sum takes them out.
            if (cb->csum_valid) cb->csum = csum_add(cb->csum, ~csum_partial(eh, ETH_HLEN, 0));
            pp = ptype->gro_receive(head, skb);
        } else {
            flush = 1;
        }
        rcu_read_unlock();
    }
    // Merged with OR so that a flush asked for by another layer is kept.
    NAPI_GRO_CB(skb)->flush |= flush;
    return pp;
}

// nhoff is the offset of the inner Ethernet header from skb->data: with nhoff 38, the inner
// handler gets 38 + 14 = 52. Without a handler for the inner type the result is -ENOSYS.
int eth_gro_complete(skbuff* skb, int nhoff) {
    const auto* eh = reinterpret_cast<const ethhdr*>(skb->data + nhoff);
    if (skb->encap) skb->inner_l2 = static_cast<u16>(skb->data - skb->head + nhoff);
    int err = -ENOSYS;
    rcu_read_lock();
    packet_offload* ptype = gro_find_complete_by_type(eh->h_proto);
    if (ptype) err = ptype->gro_complete(skb, nhoff + ETH_HLEN);
    rcu_read_unlock();
    return err;
}

namespace {

// Linked into the offload list by address, so it must stay in place for as long as it is
// registered.
packet_offload eth_packet_offload = {
    .type = htons(ETH_P_TEB),
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
    .list = {},
};

int __init eth_offload_init() {
    dev_add_offload(&eth_packet_offload);
    return 0;
}

}  // namespace

fs_initcall(eth_offload_init);

EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(eth_prepare_mac_addr_change);
EXPORT_SYMBOL(eth_commit_mac_addr_change);
EXPORT_SYMBOL(eth_mac_addr);
EXPORT_SYMBOL(eth_gro_receive);
EXPORT_SYMBOL(eth_gro_complete);
EXPORT_SYMBOL(eth_hw_addr_random);
EXPORT_SYMBOL(eth_type_trans);

// Measures how much of a raw buffer is headers, with no skbuff involved. A failed dissection gives
// at least ETH_HLEN, a successful one at most len, and a buffer too short for an Ethernet header
// counts whole.
u32 eth_get_headlen(const void* data, unsigned len) {
    if (len < ETH_HLEN) return len;
    const auto* eth = static_cast<const ethhdr*>(data);
    flow_keys keys;
    if (!__skb_flow_dissect(nullptr, &keys, data, eth->h_proto, ETH_HLEN, static_cast<int>(len)))
        return max<u32>(keys.thoff, ETH_HLEN);
    return min<u32>(__skb_get_poff(nullptr, data, &keys, static_cast<int>(len)), len);
}
EXPORT_SYMBOL(eth_get_headlen);

// buf must be a full page, as the space left is reckoned from PAGE_SIZE. The bytes 0a and ff give
// "0a:ff" and a newline, returning 6; a len of 0 gives just the newline.
long sysfs_format_mac(char* buf, const u8* addr, int len) {
    long n = 0;
    for (int i = 0; i < len; i++) n += snprintf(buf + n, PAGE_SIZE - n, "%02x%s", addr[i], i == len - 1 ? "" : ":");
    n += snprintf(buf + n, PAGE_SIZE - n, "\n");
    return n;
}
EXPORT_SYMBOL(sysfs_format_mac);
