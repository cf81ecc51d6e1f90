// What IPv4 tunnel devices (modules) share: the outer header put on and
// taken off, a packet made ready for the offloads of its tunnel, and the
// device statistics with the per-CPU traffic counters folded in.
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/if_vlan.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>

#include <net/sch_generic.h>
#include <net/ip_tunnels.h>

int iptunnel_xmit(sock* sk, rtable* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos, u8 ttl, u16 df, bool xnet) {
    int pkt_len = static_cast<int>(skb->len);
    skb_scrub_packet(skb, xnet);
    skb->flow_hash = 0;
    skb->hash_l4 = 0;
    skb->hash_sw = 0;
    skb_dst_set(skb, &rt->d);
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = sizeof(iphdr) >> 2;
    iph->frag_off = df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    const u16 gso_segs = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_count : 1;
    __ip_select_ident(iph, gso_segs ? gso_segs : 1);
    skb->owner = skb->owner ? skb->owner : sk;
    int err = ip_local_out_sk(skb->owner, skb);
    // Congestion is news, not failure.
    if (unlikely(err && err != NET_XMIT_CN)) pkt_len = 0;
    return pkt_len;
}
EXPORT_SYMBOL(iptunnel_xmit);

int iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto) {
    if (unlikely(!pskb_may_pull(skb, static_cast<u32>(hdr_len)))) return -ENOMEM;
    skb_pull_rcsum(skb, static_cast<u32>(hdr_len));
    if (inner_proto == htons(ETH_P_TEB)) {
        if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) return -ENOMEM;
        const auto* eh = reinterpret_cast<const ethhdr*>(skb->data);
        // A length field in place of a type: an 802.2 frame.
        skb->l3_proto = ntohs(eh->h_proto) >= 0x0600 ? eh->h_proto : htons(ETH_P_802_2);
    } else {
        skb->l3_proto = inner_proto;
    }
    nf_reset(skb);
    secpath_put(skb_secpath(skb));
    skb->secpath = nullptr;
    if (!skb->hash_l4) {
        skb->flow_hash = 0;
        skb->hash_sw = 0;
    }
    skb_dst_drop(skb);
    skb->vlan_tag = 0;
    skb->tx_queue = 0;
    skb->rx_kind = PACKET_HOST;
    return 0;
}
EXPORT_SYMBOL(iptunnel_pull_header);

skbuff* iptunnel_handle_offloads(skbuff* skb, bool csum_help, int gso_type_mask) {
    if (!skb->encap) {
        skb->encap = 1;
        skb->inner_l2 = skb->l2_hdr;
        skb->inner_l3 = skb->l3_hdr;
        skb->inner_l4 = skb->l4_hdr;
    }
    int err;
    if (skb_shinfo(skb)->gso_size) {
        // The tunnel writes the outer headers: its own copy of the data.
        err = skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;
        if (unlikely(err)) goto error;
        skb_shinfo(skb)->gso_type |= static_cast<u16>(gso_type_mask);
        return skb;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL && csum_help) {
        // The device will not see the inner packet: sum it now.
        skb->encap = 0;
        err = skb_checksum_help(skb);
        if (unlikely(err)) goto error;
    } else if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
    }
    return skb;
error:
    kfree_skb(skb);
    return ERR_PTR<skbuff>(err);
}
EXPORT_SYMBOL(iptunnel_handle_offloads);

rtnl_link_stats64* ip_tunnel_get_stats64(net_device* dev, rtnl_link_stats64* tot) {
    for (int cpu = 0; dev->tstats && cpu < NR_CPUS; cpu++) {
        const pcpu_sw_netstats* tstats = &dev->tstats[cpu];
        u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
        unsigned start;
        do {
            start = read_seqcount_begin(&tstats->syncp);
            rx_packets = tstats->rx_packets;
            tx_packets = tstats->tx_packets;
            rx_bytes = tstats->rx_bytes;
            tx_bytes = tstats->tx_bytes;
        } while (read_seqcount_retry(&tstats->syncp, start));
        tot->rx_packets += rx_packets;
        tot->tx_packets += tx_packets;
        tot->rx_bytes += rx_bytes;
        tot->tx_bytes += tx_bytes;
    }
    const net_device_stats& s = dev->stats;
    tot->multicast = s.multicast;
    tot->rx_crc_errors = s.rx_crc_errors;
    tot->rx_fifo_errors = s.rx_fifo_errors;
    tot->rx_length_errors = s.rx_length_errors;
    tot->rx_frame_errors = s.rx_frame_errors;
    tot->rx_errors = s.rx_errors;
    tot->tx_fifo_errors = s.tx_fifo_errors;
    tot->tx_carrier_errors = s.tx_carrier_errors;
    tot->tx_dropped = s.tx_dropped;
    tot->tx_aborted_errors = s.tx_aborted_errors;
    tot->tx_errors = s.tx_errors;
    tot->collisions = s.collisions;
    return tot;
}
EXPORT_SYMBOL(ip_tunnel_get_stats64);
