// The link-layer destination of an IPv4 frame whose header was built
// without one: resolved through the ARP cache, the packet waiting in the
// entry's queue while a request is out.
#include <net/arp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

int arp_find(u8* haddr, skbuff* skb) {
    net_device* dev = skb->dev;
    rtable* rt = skb_rtable(skb);
    if (!rt) {
        kfree_skb(skb);
        return 1;
    }
    const u32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    switch (inet_addr_type(dev_net(dev), nexthop)) {
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mc_map(nexthop, haddr, dev, 1);
        return 0;
    case RTN_LOCAL:
        memcpy(haddr, dev->dev_addr, dev->addr_len);
        return 0;
    default:
        break;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &nexthop, dev);
    if (!n) n = neigh_create(&arp_tbl, &nexthop, dev);
    if (IS_ERR(n)) {
        kfree_skb(skb);
        return 1;
    }
    n->used = jiffies;
    // The resolution machine owns the packet from here unless it could
    // answer at once.
    if (!(n->nud_state & NUD_VALID) && __neigh_event_send(n, skb)) {
        neigh_release(n);
        return 1;
    }
    neigh_ha_snapshot(haddr, n, dev);
    neigh_release(n);
    return 0;
}
