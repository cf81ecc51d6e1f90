// An Ethernet header built without a destination completed through ARP:
// a known neighbour's address, the broadcast, multicast and own addresses
// without asking, and an unknown one waiting for its ARP reply before the
// frame leaves with the answered address.
#include "packet_fixture.h"

using namespace packet_fixture;

namespace {

// An IPv4 frame to `daddr` on `dev` whose Ethernet destination is still
// blank, routed by `rt` (null: no route); its data at the Ethernet header.
skbuff* blank_frame(net_device* dev, rtable* rt, u32 daddr) {
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->tot_len = htons(sizeof(iphdr));
    iph->saddr = net_at(47, 1);
    iph->daddr = daddr;
    ip_send_check(iph);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    if (rt) skb_dst_set(skb, &rt->d);
    if (dev_hard_header(skb, dev, ETH_P_IP, nullptr, nullptr, skb->len) != -ETH_HLEN) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_reset_mac_header(skb);
    return skb;
}

rtable* route_to(u32 daddr) {
    ipv4_flow_key fl = {};
    fl.daddr = daddr;
    rtable* rt = __ip_route_output_key(&init_net, &fl);
    return IS_ERR(rt) ? nullptr : rt;
}

}  // namespace

KTEST_SUITE(arp_find_rebuild) {
    const u32 peer = net_at(47, 2);
    net_device* dev = up_with("arpf%d", &peer, 1, 47);
    if (!KT_EXPECT(t, dev)) return;
    const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 mcast[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
    const u8 peer_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x09, 2};
    // The on-link route resolves each frame's own destination.
    static const struct {
        u32 host;  // 10.47.0.x, or a full address when above 255
        int which;  // 0 peer, 1 broadcast, 2 multicast, 3 own address
    } cases[] = {{2, 0}, {255, 1}, {0xe0000005, 2}, {1, 3}};
    for (const auto& c : cases) {
        const u32 daddr = c.host > 255 ? be(c.host) : net_at(47, c.host);
        skbuff* skb = blank_frame(dev, route_to(peer), daddr);
        if (!KT_EXPECT(t, skb && skb_dst(skb))) continue;
        KT_EXPECT_EQ(t, dev->header_ops_->rebuild(skb), 0);
        const u8* want = c.which == 0 ? peer_mac : c.which == 1 ? bcast : c.which == 2 ? mcast : dev->dev_addr;
        if (!KT_EXPECT(t, memcmp(reinterpret_cast<ethhdr*>(skb_mac_header(skb))->h_dest, want, ETH_ALEN) == 0))
            printk("  destination %pI4 got %pM\n", &daddr, reinterpret_cast<ethhdr*>(skb_mac_header(skb))->h_dest);
        kfree_skb(skb);
    }

    // Without a route the frame is dropped and reported taken.
    skbuff* skb = blank_frame(dev, nullptr, peer);
    if (KT_EXPECT(t, skb)) KT_EXPECT_EQ(t, dev->header_ops_->rebuild(skb), 1);

    // An unknown neighbour: the frame is kept, a request goes out, and the
    // reply sends the frame to the address it named.
    drain();
    const u32 stranger = net_at(47, 7);
    skb = blank_frame(dev, route_to(stranger), stranger);
    if (KT_EXPECT(t, skb)) KT_EXPECT_EQ(t, dev->header_ops_->rebuild(skb), 1);
    skbuff* req = pop(ETH_P_ARP);
    KT_EXPECT(t, req != nullptr);
    if (req) {
        u32 tip;
        memcpy(&tip, req->data + sizeof(arphdr) + 2 * ETH_ALEN + 4, 4);
        KT_EXPECT_EQ(t, tip, stranger);
        kfree_skb(req);
    }
    KT_EXPECT(t, pop(ETH_P_IP, false) == nullptr);
    neighbour* n = neigh_lookup(&arp_tbl, &stranger, dev);
    if (KT_EXPECT(t, n)) {
        u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x09, 7};
        KT_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
        neigh_release(n);
        skbuff* out = pop(ETH_P_IP);
        KT_EXPECT(t, out != nullptr);
        if (out) {
            KT_EXPECT_EQ(t, mac_last_byte(out), 7);
            KT_EXPECT_EQ(t, ip_hdr(out)->daddr, stranger);
            kfree_skb(out);
        }
    }
    down(dev);
}

// Gratuitous requests: a device's address announced with itself as sender
// and target, from the device's own hardware address; asked for by a
// driver's peer notice always, by a hardware-address change or the link
// coming up only when "arp_notify" is on.
KTEST_SUITE(gratuitous_arp) {
    net_device* dev = up_with("garp%d", nullptr, 0, 48);
    if (!KT_EXPECT(t, dev)) return;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    const u32 own = net_at(48, 1);
    static const struct {
        const char* what;
        unsigned long event;  // NETDEV_UP: the link taken down and up again
        int arp_notify;
        bool announced;
    } cases[] = {
        {"peer notice", NETDEV_NOTIFY_PEERS, 0, true},
        {"address change, notify off", NETDEV_CHANGEADDR, 0, false},
        {"link up, notify off", NETDEV_UP, 0, false},
        {"address change, notify on", NETDEV_CHANGEADDR, 1, true},
        {"link up, notify on", NETDEV_UP, 1, true},
    };
    for (const auto& c : cases) {
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_ARP_NOTIFY, c.arp_notify);
        drain();
        rtnl_lock();
        if (c.event == NETDEV_UP) {
            dev_close(dev);
            KT_EXPECT_EQ(t, dev_open(dev), 0);
        } else {
            call_netdevice_notifiers(c.event, dev);
        }
        rtnl_unlock();
        skbuff* req = pop(ETH_P_ARP);
        if (!KT_EXPECT_EQ(t, req != nullptr, c.announced)) printk("  case: %s\n", c.what);
        if (!req) continue;
        const auto* arp = reinterpret_cast<const arphdr*>(req->data);
        const u8* body = req->data + sizeof(arphdr);
        u32 sip, tip;
        memcpy(&sip, body + ETH_ALEN, 4);
        memcpy(&tip, body + 2 * ETH_ALEN + 4, 4);
        KT_EXPECT_EQ(t, ntohs(arp->ar_op), ARPOP_REQUEST);
        KT_EXPECT_EQ(t, sip, own);
        KT_EXPECT_EQ(t, tip, own);
        KT_EXPECT(t, memcmp(body, dev->dev_addr, ETH_ALEN) == 0);
        kfree_skb(req);
    }
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_ARP_NOTIFY, 0);
    down(dev);
}
