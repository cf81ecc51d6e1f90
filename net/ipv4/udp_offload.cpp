// UDP's offloads under IPv4: a large datagram handed to a device that
// cannot fragment it is cut into IP fragments here, an aggregate carried in
// a UDP tunnel is cut by its inner packet's segmenter with the outer
// headers repeated on every segment, and received datagrams of a
// UDP-carried tunnel are merged by the tunnel's own receive merging, which
// a module registers for its port.
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/inet_common.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

// The registered tunnels, newest first; walked under RCU on receive.
struct udp_offload_priv {
    udp_offload* offload;
    rcu_callback rcu;
    udp_offload_priv* next;
};
constinit udp_offload_priv* udp_offload_base = nullptr;
constinit spinlock udp_offload_lock = SPINLOCK_UNLOCKED;  // guards: the list's links

void udp_offload_free_routine(rcu_callback* head) { kfree(container_of(head, udp_offload_priv, rcu)); }

// The registered tunnel of a destination port that has the operation
// asked for; the caller is in an RCU section.
template <typename Op>
udp_offload* udp_offload_for(u16 port, Op has) {
    for (udp_offload_priv* p = rcu_dereference(udp_offload_base); p; p = rcu_dereference(p->next)) {
        if (p->offload->port == port && has(p->offload)) return p->offload;
    }
    return nullptr;
}

// Software fragmentation of one datagram: the checksum over all of it,
// then IP fragments of the segment size, the UDP header in the first.
skbuff* udp4_ufo_fragment(skbuff* skb, netdev_features_t features) {
    skbuff_shared* sh = skb_shinfo(skb);
    if (skb->encap && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, false);
    const u32 mss = sh->gso_size;
    if (skb_headlen(skb) < sizeof(udphdr) || skb->len <= mss) return ERR_PTR<skbuff>(-EINVAL);
    // Fragment offsets count in units of 8 bytes: any other segment size
    // (an untrusted writer's) would make fragments that reassemble wrong.
    if (mss % 8) return ERR_PTR<skbuff>(-EINVAL);
    constexpr u16 allowed = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                            SKB_GSO_IPIP | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_MPLS;
    const netdev_features_t need = static_cast<netdev_features_t>(sh->gso_type) << 16;
    if ((features & (need | NETIF_F_GSO_ROBUST)) == (need | NETIF_F_GSO_ROBUST) &&
        (!sh->frag_chain || (features & NETIF_F_FRAGLIST))) {
        // The device fragments it: only the count is owed.
        if (!(sh->gso_type & SKB_GSO_UDP) || (sh->gso_type & ~allowed)) return ERR_PTR<skbuff>(-EINVAL);
        sh->gso_count = static_cast<u16>((skb->len + mss - 1) / mss);
        return nullptr;
    }
    // Only a datagram is cut into IP fragments: another aggregate (a
    // tunnel's without its encapsulation mark) would leave in pieces that
    // no receiver can put together.
    if (!(sh->gso_type & SKB_GSO_UDP)) return ERR_PTR<skbuff>(-EINVAL);
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const iphdr* iph = ip_hdr(skb);
    uh->check = 0;
    // The sum runs over the whole datagram, its pages included.
    const __wsum pseudo = udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP);
    const u16 sum = csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), pseudo));
    uh->check = sum ? sum : 0xffff;
    skb->ip_summed = CHECKSUM_NONE;
    skbuff* segs = skb_segment(skb);
    if (IS_ERR(segs)) return segs;
    skb_gso_charge_segments(skb, segs);
    return segs;
}

skbuff** udp4_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    auto* uh = reinterpret_cast<udphdr*>(skb_gro_header(skb, sizeof(udphdr)));
    if (!uh) {
        cb->flush = 1;
        return nullptr;
    }
    if (!cb->flush && uh->check) {
        const iphdr* iph = ip_hdr(skb);
        if (!udp_gro_checksum_ok(skb, udp_pseudo_sum(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP)))
            return nullptr;
    }
    cb->is_ipv6 = 0;
    return udp_gro_receive(head, skb, uh);
}

int udp4_gro_complete(skbuff* skb, int nhoff) {
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    const iphdr* iph = ip_hdr(skb);
    if (uh->check) {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
        const u32 len = skb->len - static_cast<u32>(nhoff);
        uh->check = static_cast<u16>(~csum_fold(udp_pseudo_sum(iph->saddr, iph->daddr, len, IPPROTO_UDP)));
    } else {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
    }
    return udp_gro_complete(skb, nhoff);
}

constinit ip_proto_offload udpv4_offload = {
    .gso_segment = udp4_ufo_fragment,
    .gro_receive = udp4_gro_receive,
    .gro_complete = udp4_gro_complete,
};

// The outer headers of a tunnel segment back in front of it, with its UDP
// length and, when the tunnel sums its datagrams, its checksum. `outer` is
// the aggregate's MAC header, `outer_hlen` the bytes from there to the
// inner headers, of which the last `tnl_hlen` from the UDP header on.
void udp_tunnel_restore_outer(skbuff* seg, const u8* outer, u32 outer_hlen, u32 tnl_hlen, u32 mac_len, u16 protocol,
                              u16 oldlen, bool need_csum, bool offload, bool remote) {
    const u32 udp_offset = outer_hlen - tnl_hlen;
    seg->l2_len = static_cast<u16>(mac_len);
    seg->l3_proto = protocol;
    memcpy(skb_push(seg, outer_hlen), outer, outer_hlen);
    skb_reset_mac_header(seg);
    seg->l3_hdr = static_cast<u16>(seg->l2_hdr + mac_len);
    seg->l4_hdr = static_cast<u16>(seg->l2_hdr + udp_offset);
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(seg));
    const u32 len = seg->len - udp_offset;
    uh->len = htons(static_cast<u16>(len));
    if (!need_csum) return;
    // The field holds the aggregate's pseudo-header sum: its length is
    // swapped for this segment's.
    uh->check = static_cast<u16>(
        ~csum_fold(csum_add(csum_add(uh->check, static_cast<u16>(~htons(oldlen))), uh->len)));
    if (offload) {
        seg->ip_summed = CHECKSUM_PARTIAL;
        seg->sum_start = seg->l4_hdr;
        seg->sum_offset = offsetof(udphdr, check);
        return;
    }
    u16 check;
    if (remote || seg->seg_sum_start < seg->l4_hdr || seg->seg_sum_start > seg->l4_hdr + len) {
        check = csum_fold(csum_partial(uh, static_cast<int>(len), 0));
    } else {
        // The headers up to where the segmenter's running sum starts, over
        // that sum; from here on the sum covers the whole datagram, as a
        // tunnel around this one needs it.
        const __wsum whole = static_cast<u16>(~uh->check);
        const int hlen = seg->seg_sum_start - seg->l4_hdr;
        check = csum_fold(csum_block_add(csum_partial(uh, hlen, 0), seg->csum, static_cast<unsigned>(hlen)));
        seg->csum = whole;
        seg->seg_sum_start = seg->l4_hdr;
    }
    uh->check = check ? check : 0xffff;
}

}  // namespace

bool udp_gro_checksum_ok(skbuff* skb, __wsum pseudo) {
    // Checked here, so the tunnel's layers see a known-good datagram.
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    if (cb->csum_cnt) {
        cb->csum_cnt--;
        // Known good: kept as a sum over the rest, as a device's complete
        // sum would be.
        cb->csum = ~pseudo;
        cb->csum_valid = 1;
    } else if (!(cb->csum_valid && !csum_fold(csum_add(cb->csum, pseudo)))) {
        cb->csum = pseudo;
        if (__skb_gro_checksum_complete(skb)) {
            cb->flush = 1;
            skb->sum_failed = 1;
            return false;
        }
        cb->csum = ~pseudo;
    }
    return true;
}

skbuff* skb_udp_tunnel_segment(skbuff* skb, netdev_features_t features, bool is_ipv6) {
    // The inner packet's own segmenter: a frame's by its Ethernet type, a
    // network packet's by its protocol in the outer family's table.
    skbuff* (*inner_segment)(skbuff*, netdev_features_t) = nullptr;
    if (!skb->inner_ip) {
        inner_segment = skb_gso_segment;
    } else if (skb->inner_proto < MAX_INET_PROTOS) {
        const ip_proto_offload* ops = read_once((is_ipv6 ? inet6_offloads : inet_offloads)[skb->inner_proto]);
        if (ops) inner_segment = ops->gso_segment;
    }
    if (!inner_segment) return ERR_PTR<skbuff>(-EINVAL);
    // Everything from the UDP header to the inner headers is the tunnel's,
    // and must be in the linear part with the inner headers' order intact.
    const u32 data_off = static_cast<u32>(skb->data - skb->head);
    if (skb->l4_hdr != data_off || skb->inner_l2 < data_off + sizeof(udphdr) || skb->inner_l3 < skb->inner_l2 ||
        skb->inner_l3 > data_off + skb_headlen(skb) || skb->l2_hdr > skb->l3_hdr)
        return ERR_PTR<skbuff>(-EINVAL);
    const u32 tnl_hlen = skb->inner_l2 - data_off;
    const u32 outer_hlen = skb->inner_l2 - skb->l2_hdr;
    const u32 mac_len = skb->l3_hdr - skb->l2_hdr;
    const u16 mac_off = skb->l2_hdr, net_off = skb->l3_hdr, saved_l2_len = skb->l2_len;
    const u16 protocol = skb->l3_proto;
    const u16 oldlen = static_cast<u16>(skb->len);
    const u16 gso_type = skb_shinfo(skb)->gso_type;
    const bool need_csum = gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
    const bool remote = gso_type & SKB_GSO_TUNNEL_REMCSUM;
    const bool no_encap = need_csum || remote;
    const netdev_features_t can_sum = is_ipv6 ? NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM : NETIF_F_IP_CSUM | NETIF_F_HW_CSUM;
    const bool offload = need_csum && (features & can_sum);

    // The inner packet becomes the packet.
    skb->encap = 0;
    skb_pull(skb, tnl_hlen);
    skb_reset_mac_header(skb);
    skb->l3_hdr = skb->inner_l3;
    skb->l4_hdr = skb->inner_l4;
    skb->l2_len = static_cast<u16>(skb->inner_l3 - skb->inner_l2);
    if (!skb->inner_ip) skb->l3_proto = skb->inner_proto;
    skb->encap_sum_hdr = need_csum;
    skb->remote_sum = remote;

    skbuff* segs = inner_segment(skb, features & (skb->dev ? skb->dev->hw_enc_features : 0));
    // Each segment was cut with the aggregate's headroom, in which its
    // outer headers go back; an outer checksum covers the inner packet,
    // whose own checksum must then be final.
    for (skbuff* seg = IS_ERR(segs) ? nullptr : segs; seg; seg = seg->q_next) {
        int err = skb_headroom(seg) < outer_hlen ? -EINVAL : 0;
        if (!err && no_encap && seg->ip_summed == CHECKSUM_PARTIAL) {
            err = skb_checksum_help(seg);
            seg->seg_sum_start = 0;  // no running sum left
        }
        if (err) {
            kfree_skb_list(segs);
            segs = ERR_PTR<skbuff>(err);
            break;
        }
    }
    // The aggregate as it came, whatever the outcome.
    skb->l3_proto = protocol;
    skb->encap = 1;
    skb_push(skb, tnl_hlen);
    skb_reset_transport_header(skb);
    skb->l2_hdr = mac_off;
    skb->l3_hdr = net_off;
    skb->l2_len = saved_l2_len;
    if (IS_ERR_OR_NULL(segs)) return segs;
    const u8* outer = skb->head + mac_off;
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        if (no_encap) {
            seg->encap = 0;
            seg->ip_summed = CHECKSUM_NONE;
        } else {
            // A device that sums inner packets finds them here.
            seg->encap = 1;
            seg->inner_l2 = seg->l2_hdr;
            seg->inner_l3 = seg->l3_hdr;
            seg->inner_l4 = seg->l4_hdr;
        }
        udp_tunnel_restore_outer(seg, outer, outer_hlen, tnl_hlen, mac_len, protocol, oldlen, need_csum, offload,
                                 remote);
    }
    return segs;
}
EXPORT_SYMBOL(skb_udp_tunnel_segment);

int udp_add_offload(udp_offload* uo) {
    auto* p = static_cast<udp_offload_priv*>(kzalloc(sizeof(udp_offload_priv), GFP_ATOMIC));
    if (!p) return -ENOMEM;
    p->offload = uo;
    spin_lock(&udp_offload_lock);
    p->next = udp_offload_base;
    rcu_assign_pointer(udp_offload_base, p);
    spin_unlock(&udp_offload_lock);
    return 0;
}
EXPORT_SYMBOL(udp_add_offload);

void udp_del_offload(udp_offload* uo) {
    udp_offload_priv* found = nullptr;
    spin_lock(&udp_offload_lock);
    for (udp_offload_priv** link = &udp_offload_base; *link; link = &(*link)->next) {
        if ((*link)->offload == uo) {
            found = *link;
            rcu_assign_pointer(*link, found->next);
            break;
        }
    }
    spin_unlock(&udp_offload_lock);
    if (found)
        call_rcu(&found->rcu, udp_offload_free_routine);
    else
        pr_warn("udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
}
EXPORT_SYMBOL(udp_del_offload);

skbuff** udp_gro_receive(skbuff** head, skbuff* skb, udphdr* uh) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    // Once per frame, and only with a checksum that is known or left to the
    // device: a tunnel must not merge what nobody has checked.
    const bool checked = skb->ip_summed == CHECKSUM_PARTIAL || cb->csum_cnt || cb->csum_valid || !uh->check;
    if (cb->udp_mark || !checked) {
        cb->flush = 1;
        return nullptr;
    }
    cb->udp_mark = 1;
    rcu_read_lock();
    udp_offload* uo = udp_offload_for(uh->dest, [](udp_offload* o) { return o->gro_receive != nullptr; });
    if (!uo) {
        rcu_read_unlock();
        cb->flush = 1;
        return nullptr;
    }
    for (skbuff* p = *head; p; p = p->q_next) {
        if (!NAPI_GRO_CB(p)->same_flow) continue;
        const auto* uh2 = reinterpret_cast<const udphdr*>(p->data + skb_gro_offset(p));
        // Ports differ, or one carries a checksum and the other not.
        if (uh->source != uh2->source || uh->dest != uh2->dest || !uh->check != !uh2->check)
            NAPI_GRO_CB(p)->same_flow = 0;
    }
    skb_gro_pull(skb, sizeof(udphdr));
    if (cb->csum_valid) cb->csum = csum_add(cb->csum, ~csum_partial(uh, sizeof(udphdr), 0));
    cb->proto = uo->ipproto;
    skbuff** pp = uo->gro_receive(head, skb, uo);
    rcu_read_unlock();
    return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

int udp_gro_complete(skbuff* skb, int nhoff) {
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    uh->len = htons(static_cast<u16>(skb->len - static_cast<u32>(nhoff)));
    int err = -ENOSYS;
    rcu_read_lock();
    udp_offload* uo = udp_offload_for(uh->dest, [](udp_offload* o) { return o->gro_complete != nullptr; });
    if (uo) err = uo->gro_complete(skb, nhoff + static_cast<int>(sizeof(udphdr)), uo);
    rcu_read_unlock();
    skb->encap = 1;
    skb->inner_l2 = static_cast<u16>(skb->data - skb->head + nhoff + static_cast<int>(sizeof(udphdr)));
    return err;
}
EXPORT_SYMBOL(udp_gro_complete);

int udpv4_offload_init() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
