// ARP: answers requests for local and proxied addresses, learns link
// addresses into the neighbour cache, sends the probes the neighbour state
// machine asks for, and serves the ARP ioctls and /proc/net/arp.
#include <asm/uaccess.h>
#include <net/arp.h>
#include <net/inet_device.h>
#include <net/ip.h>
#include <ulvek/bug.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/init.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

namespace {

constexpr u16 ARPHRD_NETROM = 0, ARPHRD_AX25 = 3, ARPHRD_IEEE802 = 6, ARPHRD_DLCI = 15,
              ARPHRD_INFINIBAND = 32, ARPHRD_IPGRE = 778, ARPHRD_FDDI = 774;

// ARP table request flags.
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;

u32 arp_hash(const void* pkey, const net_device* dev, const u32* rnd) {
    u32 key;
    memcpy(&key, pkey, 4);
    return arp_hashfn(key, dev, rnd[0]);
}

int arp_constructor(neighbour* n);
void arp_solicit(neighbour* n, skbuff* skb);
void arp_error_report(neighbour* n, skbuff* skb);
int arp_process(skbuff* skb);

void parp_redo(skbuff* skb) { arp_process(skb); }

const neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
const neigh_ops arp_hh_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
const neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

}  // namespace

neigh_table arp_tbl = {};

neighbour* __ipv4_neigh_lookup_noref(net_device* dev, u32 key) {
    neigh_hash_table* nht = rcu_dereference(arp_tbl.nht);
    u32 h = arp_hashfn(key, dev, nht->hash_rnd[0]) >> (32 - nht->hash_shift);
    for (neighbour* n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
        u32 k;
        memcpy(&k, n->primary_key, 4);
        if (n->dev == dev && k == key) return n;
    }
    return nullptr;
}

int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir) {
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802: {
        u32 h = ntohl(addr);
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = static_cast<u8>((h >> 16) & 0x7F);
        haddr[4] = static_cast<u8>(h >> 8);
        haddr[5] = static_cast<u8>(h);
        return 0;
    }
    case ARPHRD_INFINIBAND: {
        const u8* b = dev->broadcast;
        u8 a[20] = {0x00, 0xff, 0xff, 0xff, 0xff, static_cast<u8>(0x10 | (b[5] & 0xF)), 0x40, 0x1b, b[8], b[9]};
        u32 g = ntohl(addr) & 0x0FFFFFFF;
        a[16] = static_cast<u8>(g >> 24);
        a[17] = static_cast<u8>(g >> 16);
        a[18] = static_cast<u8>(g >> 8);
        a[19] = static_cast<u8>(g);
        memcpy(haddr, a, 20);
        return 0;
    }
    case ARPHRD_IPGRE: {
        u32 b;
        memcpy(&b, dev->broadcast, 4);
        if (b)
            memcpy(haddr, dev->broadcast, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

namespace {

int arp_constructor(neighbour* n) {
    u32 addr;
    memcpy(&addr, n->primary_key, 4);
    net_device* dev = n->dev;
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return -EINVAL;
    }
    n->type = static_cast<u8>(inet_addr_type(dev_net(dev), addr));
    neigh_parms* old = n->parms;
    n->parms = neigh_parms_clone(in_dev->arp_parms);
    neigh_parms_release(&arp_tbl, old);
    rcu_read_unlock();
    if (!dev->header_ops_) {
        n->nud_state = NUD_NOARP;
        n->ops = &arp_direct_ops;
        n->output = neigh_direct_output;
        return 0;
    }
    if (n->type == RTN_MULTICAST) {
        n->nud_state = NUD_NOARP;
        arp_mc_map(addr, n->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->dev_addr, dev->addr_len);
    } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        n->nud_state = NUD_NOARP;
        memcpy(n->ha, dev->broadcast, dev->addr_len);
    }
    n->ops = dev->header_ops_->cache ? &arp_hh_ops : &arp_generic_ops;
    n->output = (n->nud_state & 0xDE) ? n->ops->connected_output : n->ops->output;
    return 0;
}

void arp_error_report(neighbour*, skbuff* skb) {
    dst* d = skb_dst(skb);
    if (d && d->ops->link_failure) d->ops->link_failure(skb);
    kfree_skb(skb);
}

skbuff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                   const u8* src_hw, const u8* target_hw) {
    unsigned hlen = ip_ll_reserved_space(dev);
    unsigned tlen = dev->needed_tailroom;
    unsigned alen = sizeof(arphdr) + 2 * (dev->addr_len + 4);
    skbuff* skb = alloc_skb(alen + hlen + tlen, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    auto* arp = reinterpret_cast<arphdr*>(skb_put(skb, alen));
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_ARP);
    if (!src_hw) src_hw = dev->dev_addr;
    if (!dest_hw) dest_hw = dev->broadcast;
    if (dev_hard_header(skb, dev, static_cast<u16>(ptype), dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->ar_hrd = htons(dev->type);
    arp->ar_pro = htons(ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons(static_cast<u16>(type));
    u8* p = reinterpret_cast<u8*>(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (target_hw)
        memcpy(p, target_hw, dev->addr_len);
    else
        memset(p, 0, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &dest_ip, 4);
    return skb;
}

int arp_xmit_finish(skbuff* skb) { return dev_queue_xmit(skb); }

void arp_xmit(skbuff* skb) {
    (void)NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, arp_xmit_finish);
}

bool arp_ignore(in_device* in_dev, u32 sip, u32 tip) {
    net* ns = dev_net(in_dev->dev);
    int scope;
    switch (ipv4_devconf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
    case 0: return false;
    case 1:
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2: scope = RT_SCOPE_HOST; break;
    case 3:
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4: case 5: case 6: case 7: return false;
    case 8: return true;
    default: return false;
    }
    return !inet_confirm_addr(ns, in_dev, sip, tip, scope);
}

bool arp_filter(u32 sip, u32 tip, net_device* dev) {
    ipv4_flow_key fl = {};
    fl.daddr = sip;
    fl.saddr = tip;
    rtable* rt = ip_route_output_key(dev_net(dev), &fl);
    if (IS_ERR(rt)) return true;
    bool flag = false;
    if (rt->d.dev != dev) {
        net_stats_inc(NET_MIB_ARPFILTER);
        flag = true;
    }
    ip_rt_put(rt);
    return flag;
}

bool arp_fwd_proxy(in_device* in_dev, net_device* dev, rtable* rt) {
    if (rt->d.dev == dev) return false;
    if (!ipv4_devconf_any(in_dev, IPV4_DEVCONF_PROXY_ARP)) return false;
    int imi = ipv4_devconf_get(in_dev, IPV4_DEVCONF_MEDIUM_ID);
    if (imi == 0) return true;
    if (imi == -1) return false;
    in_device* out_dev = __in_dev_get_rcu(rt->d.dev);
    int omi = out_dev ? ipv4_devconf_get(out_dev, IPV4_DEVCONF_MEDIUM_ID) : 0;
    return out_dev && omi != imi && omi != -1;
}

bool arp_fwd_pvlan(in_device* in_dev, net_device* dev, rtable* rt, u32 sip, u32 tip) {
    if (rt->d.dev != dev) return false;
    if (sip == tip) return false;
    return ipv4_devconf_get(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN) != 0;
}

int arp_process(skbuff* skb) {
    net_device* dev = skb->dev;
    net* ns = dev_net(dev);
    auto* arp = reinterpret_cast<arphdr*>(skb_network_header(skb));
    in_device* in_dev = __in_dev_get_rcu(dev);
    u16 dev_type = dev->type;
    if (!in_dev) goto out;
    switch (dev_type) {
    case ARPHRD_AX25:
        if (arp->ar_pro != htons(0x00CC) || arp->ar_hrd != htons(ARPHRD_AX25)) goto out;
        break;
    case ARPHRD_NETROM:
        if (arp->ar_pro != htons(0x00CC) || arp->ar_hrd != htons(ARPHRD_NETROM)) goto out;
        break;
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
            arp->ar_pro != htons(ETH_P_IP))
            goto out;
        break;
    default:
        if (arp->ar_pro != htons(ETH_P_IP) || htons(dev_type) != arp->ar_hrd) goto out;
        break;
    }
    if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST)) goto out;
    {
        u8* arp_ptr = reinterpret_cast<u8*>(arp + 1);
        u8* sha = arp_ptr;
        arp_ptr += dev->addr_len;
        u32 sip, tip;
        memcpy(&sip, arp_ptr, 4);
        arp_ptr += 4 + dev->addr_len;
        memcpy(&tip, arp_ptr, 4);
        if (ipv4_is_multicast(tip) || (!ipv4_devconf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ipv4_is_loopback(tip)))
            goto out;
        if (dev_type == ARPHRD_DLCI) sha = dev->broadcast;
        // A probe for a duplicate address.
        if (sip == 0) {
            if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(ns, tip) == RTN_LOCAL &&
                !arp_ignore(in_dev, sip, tip))
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
            goto out;
        }
        if (arp->ar_op == htons(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
            rtable* rt = skb_rtable(skb);
            int addr_type = rt->rt_type;
            if (addr_type == RTN_LOCAL) {
                bool dont_send = arp_ignore(in_dev, sip, tip);
                if (!dont_send && ipv4_devconf_any(in_dev, IPV4_DEVCONF_ARPFILTER)) dont_send = arp_filter(sip, tip, dev);
                if (!dont_send) {
                    neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                    if (n) {
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                        neigh_release(n);
                    }
                }
                goto out;
            } else if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING) && addr_type == RTN_UNICAST &&
                       (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
                        (rt->d.dev != dev && pneigh_lookup(&arp_tbl, &tip, dev, 0)))) {
                neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n) neigh_release(n);
                if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->rx_kind == PACKET_HOST ||
                    neigh_var(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                } else {
                    skb_dst_drop(skb);
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    return 0;
                }
                goto out;
            }
        }
        // Learning from what the sender says about itself.
        neighbour* n = neigh_lookup(&arp_tbl, &sip, dev);
        bool is_garp = false;
        if (ipv4_devconf_any(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
            if (arp->ar_op == htons(ARPOP_REQUEST) && tip == sip && inet_addr_type(ns, sip) == RTN_UNICAST)
                is_garp = true;
            if (!n && (is_garp || (arp->ar_op == htons(ARPOP_REPLY) && inet_addr_type(ns, sip) == RTN_UNICAST)))
                n = neigh_create(&arp_tbl, &sip, dev);
            if (IS_ERR(n)) n = nullptr;
        }
        if (n) {
            u8 state = NUD_REACHABLE;
            bool override =
                is_garp || time_after(jiffies, n->updated + neigh_var(n->parms, NEIGH_VAR_LOCKTIME));
            if (arp->ar_op != htons(ARPOP_REPLY) || skb->rx_kind != PACKET_HOST) state = NUD_STALE;
            neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
            neigh_release(n);
        }
    }
out:
    consume_skb(skb);
    return 0;
}

int arp_rcv(skbuff* skb, net_device* dev, packet_type*, net_device*) {
    if ((dev->flags & IFF_NOARP) || skb->rx_kind == PACKET_OTHERHOST || skb->rx_kind == PACKET_LOOPBACK) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        skbuff* n = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!n) return 0;
        skb = n;
    }
    skb_reset_network_header(skb);
    // A receiver may hand the addresses over in a page fragment.
    if (!pskb_may_pull(skb, sizeof(arphdr) + 2 * (dev->addr_len + 4u))) goto freeskb;
    {
        const arphdr* arp = reinterpret_cast<const arphdr*>(skb->data);
        if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4) goto freeskb;
    }
    memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
    skb->dev = dev;
    rcu_read_lock();
    (void)NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
    rcu_read_unlock();
    return 0;
freeskb:
    kfree_skb(skb);
    return 0;
}

void arp_solicit(neighbour* n, skbuff* skb) {
    net_device* dev = n->dev;
    u32 target;
    memcpy(&target, n->primary_key, 4);
    u32 saddr = 0;
    rcu_read_lock();
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    net* ns = dev_net(dev);
    switch (ipv4_devconf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
    case 1:
        if (skb && inet_addr_type(ns, ip_hdr(skb)->saddr) == RTN_LOCAL &&
            inet_addr_onlink(in_dev, target, ip_hdr(skb)->saddr))
            saddr = ip_hdr(skb)->saddr;
        break;
    case 2: break;
    default:
        if (skb && inet_addr_type(ns, ip_hdr(skb)->saddr) == RTN_LOCAL) saddr = ip_hdr(skb)->saddr;
        break;
    }
    rcu_read_unlock();
    if (!saddr) saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    int probes = atomic_read(&n->probes) - neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES);
    u8 dst_ha[MAX_ADDR_LEN];
    const u8* dst_hw = nullptr;
    if (probes < 0) {
        if (!(n->nud_state & NUD_VALID)) pr_debug("ARP: trying to ucast probe in NUD_INVALID\n");
        neigh_ha_snapshot(dst_ha, n, dev);
        dst_hw = dst_ha;
    } else {
        probes -= neigh_var(n->parms, NEIGH_VAR_APP_PROBES);
        if (probes < 0) {
            neigh_app_ns(n);
            return;
        }
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr);
}

// ---- ioctls ----

struct arpreq {
    u16 pa_family;
    u16 pa_port;
    u32 pa_addr;
    u8 pa_zero[8];
    u16 ha_family;
    u8 ha_data[14];
    int arp_flags;
    u16 nm_family;
    u16 nm_port;
    u32 nm_addr;
    u8 nm_zero[8];
    char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);

int arp_req_set_proxy(net* ns, net_device* dev, bool on) {
    if (!dev) {
        ipv4_devconf_all.data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
        return 0;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -ENXIO;
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_PROXY_ARP, on);
    (void)ns;
    return 0;
}

net_device* arp_route_dev(net* ns, u32 ip, int* err) {
    ipv4_flow_key fl = {};
    fl.daddr = ip;
    fl.tos = RTO_ONLINK;
    rtable* rt = ip_route_output_key(ns, &fl);
    if (IS_ERR(rt)) {
        *err = static_cast<int>(PTR_ERR(rt));
        return nullptr;
    }
    net_device* dev = rt->d.dev;
    ip_rt_put(rt);
    if (!dev) *err = -EINVAL;
    return dev;
}

int arp_req_set(net* ns, arpreq* r, net_device* dev) {
    u32 ip = r->pa_addr;
    if (r->arp_flags & ATF_PUBL) {
        u32 mask = r->nm_addr;
        if (mask && mask != htonl(0xFFFFFFFF)) return -EINVAL;
        if (!dev && (r->arp_flags & ATF_COM)) {
            dev = dev_getbyhwaddr_rcu(ns, r->ha_family, reinterpret_cast<const char*>(r->ha_data));
            if (!dev) return -ENODEV;
        }
        if (mask) return pneigh_lookup(&arp_tbl, &ip, dev, 1) ? 0 : -ENOBUFS;
        return arp_req_set_proxy(ns, dev, true);
    }
    if (r->arp_flags & ATF_PERM) r->arp_flags |= ATF_COM;
    if (!dev) {
        int err = 0;
        dev = arp_route_dev(ns, ip, &err);
        if (!dev) return err;
    }
    if (r->ha_family != dev->type) return -EINVAL;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) n = neigh_create(&arp_tbl, &ip, dev);
    if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
    u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
    int err = neigh_update(n, (r->arp_flags & ATF_COM) ? r->ha_data : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

int arp_state_to_flags(const neighbour* n) {
    if (n->nud_state & NUD_PERMANENT) return ATF_PERM | ATF_COM;
    if (n->nud_state & 0xDE) return ATF_COM;
    return 0;
}

int arp_req_get(arpreq* r, net_device* dev) {
    u32 ip = r->pa_addr;
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) return -ENXIO;
    read_lock_bh(&n->lock);
    memcpy(r->ha_data, n->ha, dev->addr_len < sizeof(r->ha_data) ? dev->addr_len : sizeof(r->ha_data));
    r->arp_flags = arp_state_to_flags(n);
    read_unlock_bh(&n->lock);
    r->ha_family = dev->type;
    strncpy(r->arp_dev, dev->name, sizeof(r->arp_dev) - 1);
    r->arp_dev[sizeof(r->arp_dev) - 1] = 0;
    neigh_release(n);
    return 0;
}

int arp_req_delete(net* ns, arpreq* r, net_device* dev) {
    u32 ip = r->pa_addr;
    if (r->arp_flags & ATF_PUBL) {
        u32 mask = r->nm_addr;
        if (mask == htonl(0xFFFFFFFF)) return pneigh_delete(&arp_tbl, &ip, dev);
        if (mask == 0) return arp_req_set_proxy(ns, dev, false);
        return -EINVAL;
    }
    if (!dev) {
        int err = 0;
        dev = arp_route_dev(ns, ip, &err);
        if (!dev) return err;
    }
    neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
    if (!n) return -ENXIO;
    int err = -ENXIO;
    if (n->nud_state & ~NUD_NOARP)
        err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

}  // namespace

void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw) {
    if (dev->flags & IFF_NOARP) return;
    skbuff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (skb) arp_xmit(skb);
}

constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;

int arp_ioctl(net* ns, unsigned cmd, void* arg) {
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        break;
    case SIOCGARP: break;
    default: return -EINVAL;
    }
    arpreq r;
    if (copy_from_user(&r, arg, sizeof(r))) return -EFAULT;
    if (r.pa_family != AF_INET) return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK)) r.nm_addr = htonl(0xFFFFFFFF);
    rtnl_lock();
    int err = 0;
    net_device* dev = nullptr;
    r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
    if (r.arp_dev[0]) {
        dev = __dev_get_by_name(ns, r.arp_dev);
        if (!dev) {
            err = -ENODEV;
            goto out;
        }
        if (!r.ha_family) r.ha_family = dev->type;
        if ((r.arp_flags & ATF_COM) && r.ha_family != dev->type) {
            err = -EINVAL;
            goto out;
        }
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP: err = arp_req_delete(ns, &r, dev); break;
    case SIOCSARP: err = arp_req_set(ns, &r, dev); break;
    case SIOCGARP: err = arp_req_get(&r, dev); break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r))) err = -EFAULT;
    return err;
}

void arp_ifdown(net_device* dev) { neigh_ifdown(&arp_tbl, dev); }

namespace {

int arp_netdev_event(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_CHANGE:
        // Entries made under the other setting carry the wrong address
        // (the device's own, or one ARP resolved): they go either way.
        if (static_cast<const netdev_notifier_change_info*>(ptr)->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        break;
    default: break;
    }
    return NOTIFY_DONE;
}

constinit notifier arp_netdev_notifier = {.notifier_call = arp_netdev_event, .next = nullptr, .priority = 0};

// ---- /proc/net/arp ----

void arp_format_neigh_entry(seq_file* seq, neighbour* n) {
    net_device* dev = n->dev;
    char hbuffer[3 * MAX_ADDR_LEN + 1];
    int k = 0;
    read_lock(&n->lock);
    for (int j = 0; j < dev->addr_len && j < 9; j++) {
        static constexpr char hex[] = "0123456789abcdef";
        hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
        hbuffer[k++] = hex[n->ha[j] & 15];
        hbuffer[k++] = ':';
    }
    if (k) k--;
    hbuffer[k] = 0;
    int flags = arp_state_to_flags(n);
    read_unlock(&n->lock);
    char tbuf[16];
    const u8* ip = n->primary_key;
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev->type, flags, hbuffer, dev->name);
}

void arp_format_pneigh_entry(seq_file* seq, pneigh_entry* n) {
    net_device* dev = n->dev;
    int hatype = dev ? dev->type : 0;
    char tbuf[16];
    const u8* ip = n->key;
    snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
    } else {
        auto* state = static_cast<neigh_seq_state*>(seq->private_data);
        if (state->flags & NEIGH_SEQ_IS_PNEIGH)
            arp_format_pneigh_entry(seq, static_cast<pneigh_entry*>(v));
        else
            arp_format_neigh_entry(seq, static_cast<neighbour*>(v));
    }
    return 0;
}

void* arp_seq_start(seq_file* seq, loff_t* pos) { return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

constexpr seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_seq_open(inode*, file* f) {
    return __seq_open_private(f, &arp_seq_ops, sizeof(neigh_seq_state)) ? 0 : -ENOMEM;
}

constexpr file_operations arp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = arp_seq_open,
    .release = seq_release_private,
};

packet_type arp_packet_type = {.type = htons(ETH_P_ARP), .dev = nullptr, .func = arp_rcv, .af_packet_priv = nullptr,
                               .list = {}};

}  // namespace

void arp_init() {
    arp_tbl.family = 2;
    arp_tbl.entry_size = 0;
    arp_tbl.key_len = 4;
    arp_tbl.hash = arp_hash;
    arp_tbl.constructor = arp_constructor;
    arp_tbl.proxy_redo = parp_redo;
    arp_tbl.id = "arp_cache";
    arp_tbl.parms.tbl = &arp_tbl;
    int* d = arp_tbl.parms.data;
    d[NEIGH_VAR_MCAST_PROBES] = 3;
    d[NEIGH_VAR_UCAST_PROBES] = 3;
    d[NEIGH_VAR_APP_PROBES] = 0;
    d[NEIGH_VAR_RETRANS_TIME] = 1 * HZ;
    d[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
    d[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
    d[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
    d[NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024;
    d[NEIGH_VAR_PROXY_QLEN] = 64;
    d[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ;
    d[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
    d[NEIGH_VAR_LOCKTIME] = 1 * HZ;
    arp_tbl.parms.reachable_time = 30 * HZ;
    arp_tbl.gc_interval = 30 * HZ;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    dev_add_pack(&arp_packet_type);
    if (!proc_create("net/arp", 0444, nullptr, &arp_seq_fops)) pr_err("ARP: /proc/net/arp not created\n");
    if (neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr)) pr_err("ARP: settings not registered\n");
    register_netdevice_notifier(&arp_netdev_notifier);
}
