// IPsec for IPv4, the routing side: bundle entries over IPv4 routes, flow
// decoding of received packets and the family's start-up.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/xfrm.h>

void xfrm4_state_init();

namespace {

rtable* route_key(net* ns, int tos, u32 saddr, u32 daddr) {
    ipv4_flow_key fl = {};
    fl.daddr = daddr;
    fl.tos = static_cast<u8>(tos);
    fl.saddr = saddr;
    return __ip_route_output_key(ns, &fl);
}

dst* xfrm4_dst_lookup(net* ns, int tos, const xfrm_address* saddr, const xfrm_address* daddr) {
    rtable* rt = route_key(ns, tos, saddr ? saddr->a4 : 0, daddr->a4);
    if (IS_ERR(rt)) return reinterpret_cast<dst*>(rt);
    return &rt->d;
}

int xfrm4_get_saddr(net* ns, xfrm_address* saddr, const xfrm_address* daddr) {
    ipv4_flow_key fl = {};
    fl.daddr = daddr->a4;
    rtable* rt = __ip_route_output_key(ns, &fl);
    if (IS_ERR(rt)) return -EHOSTUNREACH;
    saddr->a4 = fl.saddr;
    ip_rt_put(rt);
    return 0;
}

int xfrm4_get_tos(const flow_desc* fl) { return fl->tos & 0x1C; }

int xfrm4_init_path(xfrm_dst*, dst*, int) { return 0; }

int xfrm4_fill_dst(xfrm_dst* xdst, net_device* dev, const flow_desc* fl) {
    auto* rt = reinterpret_cast<rtable*>(xdst->route);
    xdst->u.rt.rt_iif = fl->iif;
    xdst->u.d.dev = dev;
    dev_hold(dev);
    xdst->u.rt.rt_is_input = rt->rt_is_input;
    xdst->u.rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
    xdst->u.rt.rt_type = rt->rt_type;
    xdst->u.rt.rt_gateway = rt->rt_gateway;
    xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
    xdst->u.rt.rt_pmtu = rt->rt_pmtu;
    xdst->u.rt.rt_genid = rt->rt_genid;
    // A socket may hold the entry past its device: the departing device is
    // taken off it with the uncached routes.
    INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
    rt_add_uncached_list(&xdst->u.rt);
    return 0;
}

// Reads a header field of `len` bytes at `off` past the IP header, when
// the packet holds it: bytes in the fragments are pulled into the linear
// area first, unless `pull` is false or the field lies before the data.
bool transport_bytes(skbuff* skb, unsigned off, void* to, unsigned len, bool pull = true) {
    const u8* p = skb_network_header(skb) + off;
    if (p < skb->head) return false;
    if (p + len > skb->data + skb_headlen(skb)) {
        if (!pull || p < skb->data || !pskb_may_pull(skb, static_cast<u32>(p - skb->data) + len)) return false;
        p = skb_network_header(skb) + off;  // the head may have moved
    }
    memcpy(to, p, len);
    return true;
}

void _decode_session4(skbuff* skb, flow_desc* fl, int reverse) {
    const iphdr* iph = ip_hdr(skb);
    unsigned off = iph->ihl * 4u;
    const bool fragment = ip_is_fragment(iph);
    memset(fl, 0, sizeof(*fl));
    fl->mark = skb->fwmark;
    fl->oif = reverse ? skb->in_ifindex : (skb_dst(skb) && skb_dst(skb)->dev ? skb_dst(skb)->dev->ifindex : 0);
    if (!fragment) {
        switch (iph->protocol) {
        case 17: case 136: case 6: case 132: case 33: {
            u16 ports[2];
            if (transport_bytes(skb, off, ports, 4)) {
                fl->sport = reverse ? ports[1] : ports[0];
                fl->dport = reverse ? ports[0] : ports[1];
            }
            break;
        }
        case 1: {
            u8 icmp[2];
            if (transport_bytes(skb, off, icmp, 2)) {
                fl->icmp_type = icmp[0];
                fl->icmp_code = icmp[1];
            }
            break;
        }
        case IPPROTO_ESP_:
            transport_bytes(skb, off, &fl->spi, 4);
            break;
        case IPPROTO_AH_:
            transport_bytes(skb, off + 4, &fl->spi, 4);
            break;
        case IPPROTO_COMP_: {
            u16 cpi;
            if (transport_bytes(skb, off + 2, &cpi, 2)) fl->spi = htonl(ntohs(cpi));
            break;
        }
        case 47: {
            u16 gre[6];
            if (transport_bytes(skb, off, gre, 12) && (gre[0] & htons(0x2000))) {
                unsigned at = (gre[0] & htons(0x8000)) ? 2 : 1;
                memcpy(&fl->spi, &gre[at * 2], 4);
            }
            break;
        }
        default:
            fl->spi = 0;
            break;
        }
    }
    iph = ip_hdr(skb);  // a pull may have moved the header
    fl->proto = iph->protocol;
    fl->daddr.a4 = reverse ? iph->saddr : iph->daddr;
    fl->saddr.a4 = reverse ? iph->daddr : iph->saddr;
    fl->tos = iph->tos;
}

int xfrm4_garbage_collect(dst_ops* ops) {
    net* ns = &init_net;
    xfrm_garbage_collect_deferred(ns);
    return percpu_counter_read_positive(&ops->pcpuc_entries) > static_cast<s64>(ops->gc_thresh) * 2;
}

void xfrm4_update_pmtu(dst* d, sock* sk, skbuff* skb, u32 mtu) {
    dst* path = reinterpret_cast<xfrm_dst*>(d)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_redirect(dst* d, sock* sk, skbuff* skb) {
    dst* path = reinterpret_cast<xfrm_dst*>(d)->route;
    path->ops->redirect(path, sk, skb);
}

void xfrm4_dst_destroy(dst* d) {
    auto* xdst = reinterpret_cast<xfrm_dst*>(d);
    rt_del_uncached_list(&xdst->u.rt);
    if (!dst_metrics_read_only(d)) __dst_destroy_metrics_generic(d, d->_metrics);
    for (int i = 0; i < xdst->num_pols; i++) xfrm_pol_put(xdst->pols[i]);
    xdst->num_pols = 0;
    dst_release(xdst->route);
    if (d->xfrm) xfrm_state_put(static_cast<xfrm_state*>(d->xfrm));
}

void xfrm4_dst_ifdown(dst* d, net_device* dev, int unregister) {
    if (!unregister) return;
    net_device* loopback = dev_net(dev)->loopback_dev;
    for (dst* c = d->child; c && c->xfrm && c->dev == dev; c = c->child) {
        c->dev = loopback;
        dev_hold(loopback);
        dev_put(dev);
    }
}

dst_ops xfrm4_dst_ops_template = {
    .family = 2,
    .protocol = htons(0x0800),
    .gc_thresh = 32768,
    .gc = xfrm4_garbage_collect,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm4_dst_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm4_update_pmtu,
    .redirect = xfrm4_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .family = 2,
    .dst_ops_tmpl = &xfrm4_dst_ops_template,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .decode_session = _decode_session4,
    .get_tos = xfrm4_get_tos,
    .setup_dst = nullptr,
    .init_path = xfrm4_init_path,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

ctl_table xfrm4_policy_table[] = {
    {"xfrm4_gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

void xfrm4_init() {
    if (percpu_counter_init(&xfrm4_dst_ops_template.pcpuc_entries, 0, GFP_KERNEL))
        panic("xfrm4: cannot count bundle entries\n");
    xfrm4_state_init();
    if (xfrm_policy_register_afinfo(&xfrm4_policy_afinfo)) panic("xfrm4: cannot register the family\n");
    xfrm4_protocol_init();
    // The threshold lives in the namespace's copy of the operations.
    xfrm4_policy_table[0].data = &xfrm_net(&init_net)->xfrm4_dst_ops.gc_thresh;
    if (!register_net_sysctl(&init_net, "net/ipv4", xfrm4_policy_table))
        pr_err("xfrm4: the sysctl table could not be registered\n");
}
