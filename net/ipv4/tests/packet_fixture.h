// A capturing Ethernet device for the IPv4 packet suites: what IPv4 sends
// is kept for inspection; datagrams are built by hand and fed to ip_rcv as
// the receive soft interrupt would.
#pragma once

#include <net/arp.h>
#include <net/icmp.h>
#include <net/inet_device.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/delay.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../devinet_internal.h"
#include "ipv4_fixture.h"

namespace packet_fixture {

inline u32 be(u32 host) { return __builtin_bswap32(host); }
// 10.9.0.x, the test device's subnet.
inline u32 net9(u32 host_byte) { return be(0x0A090000 | host_byte); }
// 10.<net>.0.x, the subnet of a second device.
inline u32 net_at(u32 net, u32 host_byte) { return be(0x0A000000 | net << 16 | host_byte); }

inline constinit skbuff_queue sent = {};

// Captured frames are made linear, as if read back off the wire, unless
// a suite looks at the buffers as the driver got them.
inline constinit bool cap_keep_frags = false;
inline netdev_tx_t cap_xmit(skbuff* skb, net_device*) {
    if (!cap_keep_frags && skb_linearize(skb)) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    skb_queue_tail(&sent, skb);
    return NETDEV_TX_OK;
}
inline constexpr net_device_ops cap_ops = {.ndo_start_xmit = cap_xmit};
inline void cap_setup(net_device* dev) {
    ether_setup(dev);
    // Gathering, so segmentation stays on as on the box's own Ethernet.
    dev->features |= NETIF_F_SG;
    dev->netdev_ops = &cap_ops;
}

inline void drain() { skb_queue_purge(&sent); }

// The next frame the device sent, its data at the IP header (or ARP
// header); null when none. `wait` false: only what was sent already, for
// suites whose clock must not move on.
inline skbuff* pop(u16 ethertype = ETH_P_IP, bool wait = true) {
    // Transmission may finish in the transmit soft interrupt: give it a
    // moment before calling the queue empty.
    for (int i = 0; wait && i < 20 && skb_queue_empty(&sent); i++) msleep(10);
    while (skbuff* skb = skb_dequeue(&sent)) {
        u16 type = static_cast<u16>(skb->data[12] << 8 | skb->data[13]);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        if (type == ethertype) return skb;
        kfree_skb(skb);
    }
    return nullptr;
}

inline constinit bool sent_ready = false;

// Gives `dev` the address `local` (network order) on a /`plen`; under
// RTNL.
inline int add_ifaddr(net_device* dev, u32 local, int plen = 24) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return 0;
    auto* ifa = static_cast<ifaddr*>(kzalloc(sizeof(ifaddr), GFP_KERNEL));
    if (!ifa) return -ENOMEM;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = static_cast<u8>(plen);
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = local | ~ifa->ifa_mask;
    strlcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    return __inet_insert_ifa(ifa, nullptr, 0);
}

// Moves `dev` from its address `from` to `to` on a /`plen` (network
// order), as a link that came back with another address. The new one
// comes first (a device left with no address forgets its neighbours), so
// its prefix length must differ from the old one's, or it would be a
// secondary address that goes with the old.
inline int move_ifaddr(net_device* dev, u32 from, u32 to, int plen) {
    rtnl_lock();
    int err = add_ifaddr(dev, to, plen);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ifaddr** ifap = in_dev ? &in_dev->ifa_list : nullptr;
    while (!err && ifap && *ifap && (*ifap)->ifa_local != from) ifap = &(*ifap)->ifa_next;
    if (!err && (!ifap || !*ifap)) err = -EADDRNOTAVAIL;
    if (!err) __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
    rtnl_unlock();
    return err;
}

// A running capturing device with 10.<net>.0.1/24 and a permanent
// neighbour entry for each of the given addresses.
inline net_device* up_with(const char* pattern, const u32* peers, int npeers, u32 net = 9) {
    if (!sent_ready) {
        skb_queue_head_init(&sent);
        sent_ready = true;
    }
    net_device* dev = ipv4_fixture::up_dev(pattern, cap_setup);
    if (!dev) return nullptr;
    rtnl_lock();
    int err = add_ifaddr(dev, net_at(net, 1));
    rtnl_unlock();
    for (int i = 0; !err && i < npeers; i++) {
        u32 key = peers[i];
        neighbour* n = neigh_create(&arp_tbl, &key, dev);
        if (IS_ERR(n)) {
            err = static_cast<int>(PTR_ERR(n));
            break;
        }
        u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x09, static_cast<u8>(be(key) & 0xff)};
        err = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    }
    if (err) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    drain();
    return dev;
}

inline void down(net_device* dev) {
    ipv4_fixture::remove_dev(dev);
    drain();
}

struct ip_spec {
    u32 saddr = net9(2);
    u32 daddr = net9(1);
    u8 protocol = IPPROTO_ICMP_NUM;
    u8 ttl = 64;
    u8 tos = 0;
    u16 frag_off = 0;  // host order, with the flags
    u16 id = 1;
    const u8* options = nullptr;
    int optlen = 0;
    static constexpr u8 IPPROTO_ICMP_NUM = 1;
};

// A received datagram: IP header (checksum right) and `len` payload
// bytes (`fill` when no data given).
inline skbuff* make(const ip_spec& s, const void* data, u32 len, u8 fill = 0x5a) {
    u32 hl = 20 + static_cast<u32>(s.optlen);
    skbuff* skb = alloc_skb(128 + hl + len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 128);
    u8* p = skb_put(skb, hl + len);
    auto* iph = reinterpret_cast<iphdr*>(p);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = static_cast<u8>(hl / 4);
    iph->tos = s.tos;
    iph->tot_len = htons(static_cast<u16>(hl + len));
    iph->id = htons(s.id);
    iph->frag_off = htons(s.frag_off);
    iph->ttl = s.ttl;
    iph->protocol = s.protocol;
    iph->saddr = s.saddr;
    iph->daddr = s.daddr;
    if (s.optlen) memcpy(p + 20, s.options, s.optlen);
    if (data)
        memcpy(p + hl, data, len);
    else
        memset(p + hl, fill, len);
    ip_send_check(iph);
    skb_reset_network_header(skb);
    skb->l3_proto = htons(ETH_P_IP);
    skb->rx_kind = PACKET_HOST;
    return skb;
}

// An ICMP message (checksum right) as IP payload.
inline u32 icmp_msg(u8* buf, u8 type, u8 code, u32 rest, const void* data, u32 len) {
    buf[0] = type;
    buf[1] = code;
    buf[2] = buf[3] = 0;
    memcpy(buf + 4, &rest, 4);
    if (len) memcpy(buf + 8, data, len);
    u16 c = csum_fold(csum_partial(buf, static_cast<int>(8 + len), 0));
    memcpy(buf + 2, &c, 2);
    return 8 + len;
}

// Hands a datagram to IPv4 as the receive soft interrupt does.
// `skb` with its first `head` bytes (the headers) in a small linear area
// and the rest moved into a page of its own at `page_off`, as a page-based
// receive ring hands frames over; `skb` itself unchanged when memory is short.
inline skbuff* payload_in_page(skbuff* skb, u32 head, u32 page_off) {
    page* pg = alloc_page(GFP_KERNEL);
    skbuff* n = pg ? alloc_skb(128 + head, GFP_KERNEL) : nullptr;
    if (!n) {
        if (pg) put_page(pg);
        return skb;
    }
    skb_reserve(n, 128);
    memcpy(skb_put(n, head), skb->data, head);
    const u32 len = skb->len - head;
    memcpy(static_cast<u8*>(page_address(pg)) + page_off, skb->data + head, len);
    skb_fill_page_desc(n, 0, pg, page_off, len);
    n->len += len;
    n->data_len += len;
    n->mem_charge += static_cast<u32>(PAGE_SIZE);
    skb_reset_network_header(n);
    n->l3_proto = skb->l3_proto;
    n->rx_kind = skb->rx_kind;
    n->dev = skb->dev;
    kfree_skb(skb);
    return n;
}

inline int feed(net_device* dev, skbuff* skb) {
    skb->dev = dev;
    local_bh_disable();
    rcu_read_lock();
    int r = ip_rcv(skb, dev, nullptr, dev);
    rcu_read_unlock();
    local_bh_enable();
    return r;
}

// An ICMP redirect from `router` naming `gw`, quoting the first 28 bytes
// of a datagram this host sent.
inline skbuff* redirect_quoting(const u8* quoted, u32 router, u32 gw) {
    u8 buf[36];
    u32 n = icmp_msg(buf, ICMP_REDIRECT, ICMP_REDIR_HOST, gw, quoted, 28);
    ip_spec s;
    s.saddr = router;
    return make(s, buf, n);
}

// The first hop of this host's output route to dst; 0 when there is none.
inline u32 gateway_to(u32 dst) {
    ipv4_flow_key fl = {};
    fl.daddr = dst;
    rtable* rt = __ip_route_output_key(&init_net, &fl);
    if (IS_ERR(rt)) return 0;
    u32 gw = rt_nexthop(rt, dst);
    ip_rt_put(rt);
    return gw;
}

// The last byte of the Ethernet destination of a frame popped from the
// device (the neighbours' addresses end in their host byte).
inline int mac_last_byte(const skbuff* skb) { return (skb->data - ETH_HLEN)[5]; }

// A socket's IP_MTU, or the error reading it gives.
inline int ip_mtu_of(socket* s) {
    int val = 0, len = sizeof(val);
    int err = kernel_getsockopt(s, SOL_IP, IP_MTU, reinterpret_cast<char*>(&val), &len);
    return err ? err : val;
}

// Adds (or deletes) a route in the main table through a gateway on dev,
// with the metrics attributes `mx` (`mx_len` bytes) when given; an error
// route (`type` unreachable and the like) takes no device.
inline int add_route(u32 dst, int plen, u32 gw, net_device* dev, bool add, nlattr* mx = nullptr, int mx_len = 0,
                     u8 type = RTN_UNICAST) {
    fib_config cfg = {};
    cfg.fc_dst = dst;
    cfg.fc_dst_len = static_cast<u8>(plen);
    cfg.fc_gw = gw;
    cfg.fc_oif = dev ? dev->ifindex : 0;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_type = type;
    cfg.fc_nlnet = &init_net;
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_mx = mx;
    cfg.fc_mx_len = mx_len;
    rtnl_lock();
    fib_table* tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

// A host route to `dst` through itself on `dev` carrying the one metric
// `metric` = `val`; `add` false deletes it.
inline int host_route_metric(u32 dst, net_device* dev, int metric, u32 val, bool add) {
    struct {
        nlattr hdr;
        u32 val;
    } mx = {{sizeof(mx), static_cast<u16>(metric)}, val};
    return add_route(dst, 32, dst, dev, add, &mx.hdr, sizeof(mx));
}

// A socket address (address in network order, port in host order).
inline sockaddr_in inet_addr(u32 addr, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// A datagram socket of `proto` (UDP by default) bound to addr:port; null
// when it cannot be made or bound.
inline socket* dgram_bound(u32 addr, u16 port, int proto = 17) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, proto, &s)) return nullptr;
    sockaddr_in a = inet_addr(addr, port);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

inline u64 ipstat(int f) { return ip_stats_read(f); }
inline unsigned long icmp_out(u8 type) { return static_cast<unsigned long>(atomic_read(&icmpmsg_statistics[256 + type])); }
inline unsigned long icmp_in(u8 type) { return static_cast<unsigned long>(atomic_read(&icmpmsg_statistics[type])); }

}  // namespace packet_fixture
