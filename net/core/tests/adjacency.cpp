// Stacked devices: refusals, the transitive lists with their path counts,
// the master first among the uppers, private pointers, folded features,
// a slave's link message naming its master's kind, a port's master asked
// for the forwarding entries; and receive handlers with frames forwarded
// into a device.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/if_vlan.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/net.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "net/core/tests/netlink_request.h"

namespace {

netdev_tx_t drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops stack_ops = {.ndo_start_xmit = drop_xmit};

void stack_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &stack_ops;
}

net_device* stack_dev(const char* name) {
    net_device* dev = alloc_netdev(0, name, NET_NAME_USER, stack_setup);
    if (dev && register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// Names of the devices a walker yields, space-separated.
template <typename Next>
void names(net_device* dev, list_link* head, Next next, char* out, size_t len) {
    out[0] = 0;
    list_link* iter = head;
    while (net_device* d = next(dev, &iter)) {
        if (out[0]) strlcat(out, " ", len);
        strlcat(out, d->name, len);
    }
}

}  // namespace

KTEST_SUITE(adjacency_links) {
    net_device* a = stack_dev("adja");
    net_device* b1 = stack_dev("adjb1");
    net_device* b2 = stack_dev("adjb2");
    net_device* c = stack_dev("adjc");
    KT_ASSERT(t, a && b1 && b2 && c);
    char buf[64];
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, a), -EBUSY);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, b1), 0);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, b1), -EEXIST);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(b1, a), -EBUSY);  // a loop
    // A diamond: a below b1 and b2, both below c.
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, b2), 0);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(b1, c), 0);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(b2, c), 0);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(c, a), -EBUSY);  // a loop two levels down
    KT_EXPECT(t, netdev_has_upper_dev(a, c));
    names(a, &a->all_adj_list.upper, netdev_all_upper_get_next_dev_rcu, buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "adjb1 adjb2 adjc");  // c once, by two paths
    names(a, &a->adj_list.upper, netdev_upper_get_next_dev_rcu, buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "adjb1 adjb2");
    // One path gone: a stays below c by the other.
    netdev_upper_dev_unlink(b1, c);
    KT_EXPECT(t, netdev_has_upper_dev(a, c));
    KT_EXPECT(t, !netdev_has_upper_dev(b1, c));
    netdev_upper_dev_unlink(b2, c);
    KT_EXPECT(t, !netdev_has_upper_dev(a, c));
    names(c, &c->adj_list.lower, netdev_lower_get_next, buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "");
    netdev_upper_dev_unlink(a, b1);
    netdev_upper_dev_unlink(a, b2);
    KT_EXPECT(t, list_empty(&a->all_adj_list.upper) && list_empty(&b1->all_adj_list.lower));

    // The master comes first among the uppers whatever the order of linking,
    // and one device has one master.
    static int priv_b1;
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link_private(c, b1, &priv_b1), 0);
    KT_EXPECT(t, netdev_master_upper_dev_get(c) == b1);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(c, b2), -EBUSY);
    netdev_upper_dev_unlink(c, b1);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(c, b2), 0);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link_private(c, b1, &priv_b1), 0);
    names(c, &c->adj_list.upper, netdev_upper_get_next_dev_rcu, buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "adjb1 adjb2");
    KT_EXPECT(t, netdev_lower_dev_get_private(b1, c) == &priv_b1);
    KT_EXPECT(t, netdev_lower_dev_get_private(b1, a) == nullptr);
    KT_EXPECT(t, netdev_lower_get_first_private_rcu(b1) == &priv_b1);
    netdev_upper_dev_unlink(c, b1);
    netdev_upper_dev_unlink(c, b2);
    KT_EXPECT(t, list_empty(&c->all_adj_list.upper) && list_empty(&b2->all_adj_list.lower));
    rtnl_unlock();
    net_device* const all[] = {a, b1, b2, c};
    for (net_device* d : all) {
        unregister_netdev(d);
        free_netdev(d);
    }
}

namespace {

size_t slave_size(const net_device*, const net_device*) { return static_cast<size_t>(nla_total_size(4)); }
int fill_slave(skbuff* skb, const net_device*, const net_device* slave) {
    return nla_put_u32(skb, 1, static_cast<u32>(slave->ifindex));
}
rtnl_link_ops master_kind = {.kind = "adjkind", .get_slave_size = slave_size, .fill_slave_info = fill_slave};

// The kind nest of the device's link message, or null.
const nlattr* link_info(skbuff* skb) {
    return nlmsg_find_attr(reinterpret_cast<const nlmsghdr*>(skb->data), sizeof(ifinfomsg), IFLA_LINKINFO);
}

}  // namespace

// A device enslaved to a device of a link kind reports that kind and the
// kind's own data about it, though it has no kind itself; once released,
// no kind nest.
KTEST_SUITE(slave_link_info) {
    net_device* m = stack_dev("adjm");
    net_device* s = stack_dev("adjs");
    KT_ASSERT(t, m && s);
    m->rtnl_link_ops_ = &master_kind;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(s, m), 0);
    skbuff* skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, s, 0, GFP_KERNEL);
    KT_ASSERT(t, skb);
    const nlattr* li = link_info(skb);
    if (KT_EXPECT(t, li)) {
        KT_EXPECT(t, !nla_find(static_cast<const nlattr*>(nla_data(li)), nla_len(li), IFLA_INFO_KIND));
        const nlattr* kind = nla_find(static_cast<const nlattr*>(nla_data(li)), nla_len(li), IFLA_INFO_SLAVE_KIND);
        KT_EXPECT(t, kind && !strcmp(static_cast<const char*>(nla_data(kind)), "adjkind"));
        const nlattr* data = nla_find(static_cast<const nlattr*>(nla_data(li)), nla_len(li), IFLA_INFO_SLAVE_DATA);
        const nlattr* idx = data ? nla_find(static_cast<const nlattr*>(nla_data(data)), nla_len(data), 1) : nullptr;
        KT_EXPECT(t, idx && nla_get_u32(idx) == static_cast<u32>(s->ifindex));
    }
    kfree_skb(skb);
    netdev_upper_dev_unlink(s, m);
    skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, s, 0, GFP_KERNEL);
    KT_ASSERT(t, skb);
    KT_EXPECT(t, !link_info(skb));
    kfree_skb(skb);
    m->rtnl_link_ops_ = nullptr;
    rtnl_unlock();
    unregister_netdev(s);
    unregister_netdev(m);
    free_netdev(s);
    free_netdev(m);
}

namespace {

const nla_policy slave_policy[2] = {{}, {NLA_U32, 0}};
u32 slave_value_seen;
int slave_change(net_device*, net_device*, nlattr**, nlattr** data) {
    if (!data || !data[1]) return -EINVAL;
    slave_value_seen = nla_get_u32(data[1]);
    return 0;
}
rtnl_link_ops changing_master = {.kind = "adjchg", .slave_maxtype = 1, .slave_policy = slave_policy,
                                 .slave_changelink = slave_change};

// A new-link request for ifindex carrying slave data {1: value}; the
// acknowledgement's error.
int send_slave_data(int ifindex, u32 value) {
    socket* so = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &so)) return 1;
    struct {
        nlmsghdr h;
        ifinfomsg ifm;
        nlattr info;
        nlattr slave;
        nlattr val;
        u32 v;
    } req = {};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_NEWLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.h.nlmsg_seq = 7;
    req.ifm.ifi_index = ifindex;
    req.info = {static_cast<u16>(sizeof req - offsetof(decltype(req), info)), IFLA_LINKINFO | NLA_F_NESTED};
    req.slave = {static_cast<u16>(sizeof req - offsetof(decltype(req), slave)), IFLA_INFO_SLAVE_DATA | NLA_F_NESTED};
    req.val = {8, 1};
    req.v = value;
    int ret = 1;
    if (netlink_send_request(so, &req, sizeof req) == static_cast<int>(sizeof req)) {
        static u8 buf[512];
        kvec rv = {buf, sizeof buf};
        msghdr rm = {};
        if (kernel_recvmsg(so, &rm, &rv, 1, sizeof buf, 0) >= static_cast<int>(sizeof(nlmsghdr) + 4))
            ret = reinterpret_cast<nlmsgerr*>(buf + sizeof(nlmsghdr))->error;
    }
    sock_release(so);
    return ret;
}

}  // namespace

// Slave data of a new-link request goes to the master's kind, parsed with
// its policy; without a master kind that takes it, -EOPNOTSUPP.
KTEST_SUITE(slave_data_to_master_kind) {
    net_device* m = stack_dev("adjcm");
    net_device* s = stack_dev("adjcs");
    KT_ASSERT(t, m && s);
    m->rtnl_link_ops_ = &changing_master;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(s, m), 0);
    rtnl_unlock();
    slave_value_seen = 0;
    KT_EXPECT_EQ(t, send_slave_data(s->ifindex, 0x5a5a), 0);
    KT_EXPECT_EQ(t, slave_value_seen, 0x5a5au);
    rtnl_lock();
    netdev_upper_dev_unlink(s, m);
    rtnl_unlock();
    KT_EXPECT_EQ(t, send_slave_data(s->ifindex, 1), -EOPNOTSUPP);
    m->rtnl_link_ops_ = nullptr;
    unregister_netdev(s);
    unregister_netdev(m);
    free_netdev(s);
    free_netdev(m);
}

namespace {

net_device* fdb_bridge_seen;
net_device* fdb_port_seen;
int record_fdb_dump(skbuff*, netlink_callback*, net_device* dev, net_device* filter_dev, int idx) {
    if (filter_dev) {
        fdb_bridge_seen = dev;
        fdb_port_seen = filter_dev;
    }
    return idx;
}
const net_device_ops fdb_master_ops = {.ndo_start_xmit = drop_xmit, .ndo_fdb_dump = record_fdb_dump};

// A whole forwarding-database dump of the bridge family, read to its end.
bool dump_fdb() {
    socket* so = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &so)) return false;
    struct {
        nlmsghdr h;
        ifinfomsg ifm;
    } req = {};
    req.h = {sizeof req, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 8, 0};
    req.ifm.ifi_family = 7;
    bool done = false;
    if (netlink_send_request(so, &req, sizeof req) == static_cast<int>(sizeof req)) {
        static u8 buf[4096];
        for (;;) {
            kvec rv = {buf, sizeof buf};
            msghdr rm = {};
            int n = kernel_recvmsg(so, &rm, &rv, 1, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            for (u32 off = 0; off + sizeof(nlmsghdr) <= static_cast<u32>(n);) {
                auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
                if (h->nlmsg_len < sizeof(nlmsghdr)) break;
                done |= h->nlmsg_type == NLMSG_DONE;
                off += NLMSG_ALIGN(h->nlmsg_len);
            }
            if (done) break;
        }
    }
    sock_release(so);
    return done;
}

}  // namespace

// A listing of every device asks each port's master about that port.
KTEST_SUITE(fdb_dump_asks_the_ports_master) {
    net_device* m = stack_dev("adjfm");
    net_device* s = stack_dev("adjfs");
    KT_ASSERT(t, m && s);
    m->netdev_ops = &fdb_master_ops;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(s, m), 0);
    s->priv_flags |= IFF_BRIDGE_PORT;
    rtnl_unlock();
    fdb_bridge_seen = fdb_port_seen = nullptr;
    KT_EXPECT(t, dump_fdb());
    KT_EXPECT(t, fdb_bridge_seen == m);
    KT_EXPECT(t, fdb_port_seen == s);
    rtnl_lock();
    s->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_upper_dev_unlink(s, m);
    rtnl_unlock();
    m->netdev_ops = &stack_ops;
    unregister_netdev(s);
    unregister_netdev(m);
    free_netdev(s);
    free_netdev(m);
}

KTEST_SUITE(increment_features) {
    // A generic checksum on one lower device covers the protocol ones.
    netdev_features_t all = netdev_increment_features(0, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM,
                                                      NETIF_F_SG | NETIF_F_HW_CSUM);
    KT_EXPECT_EQ(t, all, NETIF_F_SG | NETIF_F_HW_CSUM);
    // ... but not the SCTP checksum, which it does not compute.
    all = netdev_increment_features(0, NETIF_F_HW_CSUM | NETIF_F_SCTP_CSUM | NETIF_F_IPV6_CSUM, NETIF_F_HW_CSUM);
    KT_EXPECT_EQ(t, all, NETIF_F_HW_CSUM | NETIF_F_SCTP_CSUM);
    // No-cache copy stays only while every lower device has it.
    all = netdev_increment_features(NETIF_F_NOCACHE_COPY, NETIF_F_SG, NETIF_F_SG);
    KT_EXPECT_EQ(t, all, NETIF_F_SG);
    // Outside the mask nothing is gained, except being vlan-challenged.
    all = netdev_increment_features(0, NETIF_F_SG | NETIF_F_VLAN_CHALLENGED, 0);
    KT_EXPECT_EQ(t, all, NETIF_F_VLAN_CHALLENGED);
}

namespace {

int handled;
void* data_seen;
rx_handler_result_t result_wanted;

rx_handler_result_t counting_handler(skbuff** pskb) {
    handled++;
    data_seen = (*pskb)->dev->rx_handler_data;
    return result_wanted;
}

// A broadcast ARP-typed frame of len bytes (header included).
skbuff* frame(unsigned len) {
    skbuff* skb = alloc_skb(len + 2, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 2);
    u8* p = static_cast<u8*>(skb_put(skb, len));
    memset(p, 0, len);
    memset(p, 0xff, ETH_ALEN);
    p[12] = 0x08;
    p[13] = 0x06;
    return skb;
}

bool wait_handled(int n) {
    for (int i = 0; i < 100 && handled < n; i++) msleep(1);
    return handled == n;
}

}  // namespace

KTEST_SUITE(rx_handler_and_forward) {
    net_device* dev = stack_dev("fwd0");
    KT_ASSERT(t, dev);
    static int data = 7;
    handled = 0;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_rx_handler_register(dev, counting_handler, &data), 0);
    KT_EXPECT_EQ(t, netdev_rx_handler_register(dev, counting_handler, &data), -EBUSY);
    rtnl_unlock();
    // A device that is down takes nothing.
    int dropped = atomic_read(&dev->rx_dropped);
    KT_EXPECT_EQ(t, dev_forward_skb(dev, frame(60)), NET_RX_DROP);
    KT_EXPECT_EQ(t, atomic_read(&dev->rx_dropped), dropped + 1);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    // Up to the MTU plus the header and a VLAN tag fits; a byte more does not.
    const unsigned most = dev->mtu + ETH_HLEN + VLAN_HLEN;
    result_wanted = RX_HANDLER_CONSUMED;
    KT_EXPECT_EQ(t, dev_forward_skb(dev, frame(most)), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_handled(1));
    KT_EXPECT(t, data_seen == &data);
    KT_EXPECT_EQ(t, dev_forward_skb(dev, frame(most + 1)), NET_RX_DROP);
    KT_EXPECT_EQ(t, atomic_read(&dev->rx_dropped), dropped + 2);
    // A handler that lets delivery go on: no protocol of this type is bound
    // to the device, but ARP takes it (and drops a frame this short).
    result_wanted = RX_HANDLER_PASS;
    KT_EXPECT_EQ(t, dev_forward_skb(dev, frame(60)), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_handled(2));
    rtnl_lock();
    netdev_rx_handler_unregister(dev);
    KT_EXPECT(t, !dev->rx_handler && !dev->rx_handler_data);
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev_forward_skb(dev, frame(60)), NET_RX_SUCCESS);
    msleep(5);
    KT_EXPECT_EQ(t, handled, 2);
    unregister_netdev(dev);
    free_netdev(dev);
}
