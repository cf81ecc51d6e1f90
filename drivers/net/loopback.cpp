// The loopback interface "lo": every frame it transmits is received again
// on the same CPU through the backlog. Registered first, so its index is 1.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/seqlock.h>
#include <ulvek/slab.h>

#include "../../net/core/dev_internal.h"

namespace {

// One CPU's receive counters. loopback_xmit writes the slot of the CPU it runs on, and
// loopback_get_stats64 reads every slot without a lock, so both counts change only inside a syncp
// write section.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    seqcount syncp;  // a 32-bit reader takes both counts as one pair
};

struct loopback_priv {
    pcpu_lstats stats[NR_CPUS];  // each CPU counts its own frames with interrupts off
};

netdev_tx_t loopback_xmit(skbuff* skb, net_device* dev) {
    auto* lp = static_cast<loopback_priv*>(netdev_priv(dev));
    skb_tx_timestamp(skb);
    // Ends the sending socket's claim on the buffer, since the same skb now climbs the receive
    // path, where another socket may own it.
    skb_orphan(skb);
    // The frame is received later, outside the sender's RCU section.
    skb_dst_force(skb);
    // Taken before eth_type_trans pulls the Ethernet header, so the byte count includes those 14
    // octets, and before netif_rx, after which the skb may already be freed.
    u32 len = skb->len;
    skb->l3_proto = eth_type_trans(skb, dev);
    unsigned long flags;
    // NETIF_F_LLTX means the core takes no transmit lock here. With interrupts off the CPU number
    // stays valid and no second writer can nest on this CPU: a nested begin would move syncp from
    // 5 to 6, and an even value tells readers the pair is stable.
    local_irq_save(flags);
    pcpu_lstats& s = lp->stats[smp_processor_id()];
    // A frame the backlog refuses is freed by netif_rx and stays out of the counts. The result is
    // still NETDEV_TX_OK, as no buffer is left to requeue.
    if (netif_rx(skb) == NET_RX_SUCCESS) {
        write_seqcount_begin(&s.syncp);
        s.packets++;
        s.bytes += len;
        write_seqcount_end(&s.syncp);
    }
    local_irq_restore(flags);
    return NETDEV_TX_OK;
}

// Adds to the caller's structure, so it must come in zeroed. Each CPU's pair is consistent in
// itself, but the sum is not a snapshot of one instant.
rtnl_link_stats64* loopback_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
    auto* lp = static_cast<loopback_priv*>(netdev_priv(dev));
    for (const pcpu_lstats& s : lp->stats) {
        u64 packets, bytes;
        unsigned start;
        do {
            start = read_seqcount_begin(&s.syncp);
            packets = s.packets;
            bytes = s.bytes;
        } while (read_seqcount_retry(&s.syncp, start));
        stats->rx_packets += packets;
        stats->rx_bytes += bytes;
    }
    stats->tx_packets = stats->rx_packets;
    stats->tx_bytes = stats->rx_bytes;
    return stats;
}

const net_device_ops loopback_ops = {
    .ndo_init = nullptr,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = loopback_xmit,
    .ndo_select_queue = nullptr,
    .ndo_change_rx_flags = nullptr,
    .ndo_set_rx_mode = nullptr,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = nullptr,
    .ndo_do_ioctl = nullptr,
    .ndo_set_config = nullptr,
    .ndo_change_mtu = nullptr,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats64 = loopback_get_stats64,
    .ndo_get_stats = nullptr,
    .ndo_vlan_rx_add_vid = nullptr,
    .ndo_vlan_rx_kill_vid = nullptr,
    .ndo_fix_features = nullptr,
    .ndo_set_features = nullptr,
};

u32 always_on(net_device*) { return 1; }

const ethtool_ops loopback_ethtool_ops = {.get_link = always_on};

// Called as the device's destructor after it is unregistered; the namespace's pointer is cleared
// first so that it does not outlive the memory.
void loopback_dev_free(net_device* dev) {
    dev_net(dev)->loopback_dev = nullptr;
    free_netdev(dev);
}

void loopback_setup(net_device* dev) {
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = ARPHRD_LOOPBACK;
    dev->header_ops_ = &eth_header_ops;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    // Frames keep their route: the receive side reuses it.
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->hw_features = NETIF_F_GSO;
    dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO | NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_HIGHDMA |
                    NETIF_F_SCTP_CSUM | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
    dev->ethtool_ops_ = &loopback_ethtool_ops;
    dev->netdev_ops = &loopback_ops;
    dev->destructor = loopback_dev_free;
}

// Either failure ends in panic, which does not return, so nothing follows it. err is still -ENOMEM
// when the allocation fails and otherwise holds the code from register_netdev.
int loopback_net_init(net* ns) {
    int err = -ENOMEM;
    net_device* dev = alloc_netdev(sizeof(loopback_priv), "lo", NET_NAME_UNKNOWN, loopback_setup);
    if (!dev) goto out;
    dev->nd_net = ns;
    err = register_netdev(dev);
    if (err) goto out_free;
    // Routes and sockets take index 1 to be the loopback device.
    BUG_ON(dev->ifindex != 1);
    ns->loopback_dev = dev;
    return 0;
out_free:
    free_netdev(dev);
out:
    panic("loopback: Failed to register netdevice: %d\n", err);
}

}  // namespace

pernet_operations loopback_net_ops = {
    .list = LIST_HEAD_INIT(loopback_net_ops.list),
    .init = loopback_net_init,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};
