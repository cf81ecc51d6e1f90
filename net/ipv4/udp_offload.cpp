// UDP's offloads under IPv4: a large datagram handed to a device that
// cannot fragment it is cut into IP fragments here, and received datagrams
// of a UDP-carried tunnel are merged by the tunnel's own receive merging,
// which a module registers for its port.
#include <net/protocol.h>
#include <net/udp.h>
#include <net/inet_common.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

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
    // Tunnel segmentation needs the tunnels' own segmenters; none is in
    // this kernel, so such a frame is refused rather than cut wrongly.
    if (skb->encap && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return ERR_PTR<skbuff>(-EPROTONOSUPPORT);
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
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const iphdr* iph = ip_hdr(skb);
    uh->check = 0;
    const u16 sum = csum_fold(csum_partial(uh, static_cast<int>(skb->len),
                                           udp_pseudo_sum(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP)));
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
        // Checked here, so the tunnel's layers see a known-good datagram.
        const iphdr* iph = ip_hdr(skb);
        const __wsum pseudo = udp_pseudo_sum(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP);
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
                return nullptr;
            }
            cb->csum = ~pseudo;
        }
    }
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

constinit net_offload udpv4_offload = {
    .gso_segment = udp4_ufo_fragment,
    .gro_receive = udp4_gro_receive,
    .gro_complete = udp4_gro_complete,
};

}  // namespace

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
    skbuff** pp = uo->gro_receive(head, skb, uo);
    rcu_read_unlock();
    return pp;
}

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

int udpv4_offload_init() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
