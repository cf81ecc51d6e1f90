// The Ethernet link layer: device defaults and allocation, the receive
// classification of frames, building and parsing the header with the
// neighbour cache's ready-made copy, and MAC-address validation and change.
#include <net/arp.h>
#include <net/neighbour.h>
#include <ulvek/export.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

namespace {

constexpr u8 NET_ADDR_RANDOM = 1;

// Where the header sits in a neighbour's cache: ending on the first
// 16-byte boundary.
ethhdr* cached_eth(hh_cache* hh) {
    return reinterpret_cast<ethhdr*>(reinterpret_cast<u8*>(hh->hh_data) + HH_DATA_ALIGN(ETH_HLEN) - ETH_HLEN);
}

}  // namespace

int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len) {
    auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    eth->h_proto = (type != ETH_P_802_3 && type != ETH_P_802_2) ? htons(type) : htons(static_cast<u16>(len));
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}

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

int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type) {
    if (type == htons(ETH_P_802_3)) return -1;
    ethhdr* eth = cached_eth(hh);
    eth->h_proto = type;
    memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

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

net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs) {
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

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
    if (ntohs(eth->h_proto) >= 0x0600) return eth->h_proto;
    u16 magic;
    if (skb_copy_bits(skb, 0, &magic, 2) == 0 && magic == 0xFFFF) return htons(ETH_P_802_3);
    return htons(ETH_P_802_2);
}

int eth_mac_addr(net_device* dev, void* p) {
    auto* addr = static_cast<sockaddr_hw*>(p);
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev)) return -EBUSY;
    if (!is_valid_ether_addr(addr->sa_data)) return -EADDRNOTAVAIL;
    memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
    return 0;
}

int eth_validate_addr(net_device* dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

// Carrier as a link report: the generic ethtool get_link.
u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int eth_change_mtu(net_device* dev, int new_mtu) {
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN) return -EINVAL;
    dev->mtu = static_cast<unsigned>(new_mtu);
    return 0;
}

void eth_random_addr(u8* addr) {
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;  // not multicast
    addr[0] |= 0x02;  // locally administered
}

void eth_hw_addr_random(net_device* dev) {
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(dev->dev_addr);
}
EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(eth_hw_addr_random);
