// IPsec for IPv4, the state side: temporary selectors for acquire states,
// the outer header as the modes see it, output and transport-mode finish.
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>
#include <ulvek/export.h>
#include <ulvek/xfrm.h>
#include <ulvek/xfrm4_protocol.h>

namespace {

constexpr u16 IPSKB_XFRM_TUNNEL_SIZE = 0x2;

int xfrm4_init_flags(xfrm_state* x) {
    if (x->ns->ipv4.sysctl_ip_no_pmtu_disc) x->props.flags |= XFRM_STATE_NOPMTUDISC;
    return 0;
}

void __xfrm4_init_tempsel(xfrm_selector* sel, const flow_desc* fl) {
    sel->daddr.a4 = fl->daddr.a4;
    sel->saddr.a4 = fl->saddr.a4;
    xfrm_flow_ports(fl, &sel->sport, &sel->dport);
    sel->dport_mask = sel->sport_mask = 0xFFFF;
    sel->family = 2;
    sel->prefixlen_d = sel->prefixlen_s = 32;
    sel->proto = fl->proto;
    sel->ifindex = fl->oif;
}

void xfrm4_init_temprop(xfrm_state* x, const policy_template* tmpl, const xfrm_address* daddr,
                        const xfrm_address* saddr) {
    x->id = tmpl->id;
    if (!x->id.daddr.a4) x->id.daddr.a4 = daddr->a4;
    x->props.saddr = tmpl->saddr;
    if (!x->props.saddr.a4) x->props.saddr.a4 = saddr->a4;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = 2;
}

void xfrm4_extract_header(skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
    cb->ihl = sizeof(iphdr);
    cb->id = iph->id;
    cb->frag_off = iph->frag_off;
    cb->tos = iph->tos;
    cb->ttl = iph->ttl;
    cb->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(iphdr));
    memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
}

int xfrm4_extract_input(xfrm_state*, skbuff* skb) {
    xfrm4_extract_header(skb);
    return 0;
}

void xfrm4_local_error(skbuff* skb, u32 mtu) {
    const iphdr* hdr = skb->encap ? reinterpret_cast<const iphdr*>(skb->head + skb->inner_l3) : ip_hdr(skb);
    sock* sk = skb->owner;
    if (!sk) return;
    ip_local_error(sk, EMSGSIZE, hdr->daddr, sk->sk_dport, mtu);
}

int tunnel_check_size(skbuff* skb) {
    if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE) return 0;
    if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->allow_frag) return 0;
    unsigned mtu = dst_mtu(skb_dst(skb));
    if (skb->len <= mtu) return 0;
    if (skb->owner)
        xfrm_local_error(skb, mtu);
    else
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
    return -EMSGSIZE;
}

int xfrm4_extract_output(xfrm_state*, skbuff* skb) {
    int err = tunnel_check_size(skb);
    if (err) return err;
    XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
    xfrm4_extract_header(skb);
    return 0;
}

int xfrm4_output_finish(sock* sk, skbuff* skb) {
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
    return xfrm_output(sk, skb);
}

int __xfrm4_output(skbuff* skb) {
    auto* x = static_cast<xfrm_state*>(skb_dst(skb)->xfrm);
    if (!x) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return skb_dst(skb)->output(skb->owner, skb);
    }
    return x->outer_mode->afinfo->output_finish(skb->owner, skb);
}

int xfrm4_output(sock*, skbuff* skb) {
    if (IPCB(skb)->flags & IPSKB_REROUTED) return __xfrm4_output(skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, skb_dst(skb)->dev, __xfrm4_output);
}

int xfrm4_rcv_encap_finish(skbuff* skb) {
    if (!skb_dst(skb)) {
        const iphdr* iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return NET_RX_DROP;
        }
    }
    return skb_dst(skb)->input(skb);
}

int xfrm4_transport_finish(skbuff* skb, int) {
    iphdr* iph = ip_hdr(skb);
    iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, static_cast<u32>(skb->data - skb_network_header(skb)));
    iph->tot_len = htons(static_cast<u16>(skb->len));
    ip_send_check(iph);
    NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_encap_finish);
    return 0;
}

xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = 2,
    .proto = 4,
    .eth_proto = htons(0x0800),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_init_flags,
    .init_tempsel = __xfrm4_init_tempsel,
    .init_temprop = xfrm4_init_temprop,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
    .local_error = xfrm4_local_error,
};

}  // namespace

int xfrm4_prepare_output(xfrm_state* x, skbuff* skb) {
    int err = xfrm_inner_extract_output(x, skb);
    if (err) return err;
    IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
    skb->l3_proto = htons(0x0800);
    return x->outer_mode->encap(x, skb);
}
EXPORT_SYMBOL(xfrm4_prepare_output);

void xfrm4_state_init() {
    if (xfrm_state_register_afinfo(&xfrm4_state_afinfo)) panic("xfrm4: cannot register the state operations\n");
}
