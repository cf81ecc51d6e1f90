// Generic receive offload: inside a NAPI poll, frames of one flow merge
// into a held frame (at most eight held per context) through the protocol
// offloads, and the held frames go up as one when a frame cannot merge,
// the list is full, the poll ends or they age a jiffy. Also the registry
// of protocol offloads that merging and segmentation use.
#include <asm/checksum.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/etherdevice.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <net/sock.h>
#include <ulvek/netdevice.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned MAX_GRO_SKBS = 8;

// guards: changes of offload_base (receive and segmentation walk it under RCU)
DEFINE_SPINLOCK(offload_lock);
constinit LIST_HEAD(offload_base);

// The frame's device layer checks: same device, VLAN tag and link header.
bool same_link(const skbuff* p, const skbuff* skb) {
    if (p->dev != skb->dev || p->vlan_tag != skb->vlan_tag || p->vlan_tpid != skb->vlan_tpid) return false;
    const unsigned len = skb->dev->hard_header_len;
    return !memcmp(p->head + p->l2_hdr, skb->head + skb->l2_hdr, len);
}

void gro_list_prepare(napi_struct* napi, skbuff* skb) {
    for (skbuff* p = napi->gro_list; p; p = p->q_next) {
        napi_gro_cb* cb = NAPI_GRO_CB(p);
        cb->flush = 0;
        cb->same_flow = p->flow_hash == skb->flow_hash && same_link(p, skb);
    }
}

packet_offload* find_offload(u16 type, bool complete) {
    packet_offload* po;
    list_for_each_entry_rcu(po, &offload_base, list) {
        if (po->type == type && (complete ? po->gro_complete != nullptr : po->gro_receive != nullptr)) return po;
    }
    return nullptr;
}

int napi_gro_complete(skbuff* skb) {
    skb->q_next = nullptr;
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
        return netif_receive_skb(skb);
    }
    rcu_read_lock();
    packet_offload* po = find_offload(skb->l3_proto, true);
    int err = po ? po->gro_complete(skb, 0) : -ENOENT;
    rcu_read_unlock();
    if (!po) WARN_ON_ONCE(true);
    if (err) {
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    return netif_receive_skb(skb);
}

// Unlinks and completes the oldest held frame.
void complete_oldest(napi_struct* napi) {
    skbuff** link = &napi->gro_list;
    while ((*link)->q_next) link = &(*link)->q_next;
    skbuff* oldest = *link;
    *link = nullptr;
    napi_gro_complete(oldest);
}

// A frame whose linear area is empty up to its link header has its
// headers read in place from its first page fragment.
void gro_reset_offset(skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const skbuff_shared* sh = skb_shinfo(skb);
    cb->data_offset = 0;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    if (skb->l2_hdr != SKB_HDR_UNSET && skb->head + skb->l2_hdr == skb->tail && sh->frag_count) {
        const skbuff_frag& f = sh->page_frags[0];
        cb->frag0 = static_cast<u8*>(page_address(f.frag_page)) + f.frag_off;
        cb->frag0_len = f.frag_len;
    }
}

// The headers parsed in place go into the linear area, where the
// protocols and the completion look for them.
void gro_pull_from_frag0(skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const u32 want = static_cast<u32>(cb->data_offset);
    if (want <= skb_headlen(skb)) return;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    // Failing, the headers stay in the pages, where every reader pulls
    // what it needs itself.
    ignore_result(pskb_may_pull(skb, want));
}

gro_result dev_gro_receive(napi_struct* napi, skbuff* skb) {
    const skbuff_shared* sh = skb_shinfo(skb);
    // A chained frame goes up alone; page fragments are merged or copied.
    if (!(skb->dev->features & NETIF_F_GRO) || sh->gso_size || sh->frag_chain || skb->sum_failed)
        return GRO_NORMAL;
    gro_list_prepare(napi, skb);
    rcu_read_lock();
    packet_offload* po = find_offload(skb->l3_proto, false);
    if (!po) {
        rcu_read_unlock();
        return GRO_NORMAL;
    }
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    skb->l3_hdr = static_cast<u16>(skb->data - skb->head + cb->data_offset);
    skb->l2_len = static_cast<u16>(skb->l3_hdr - skb->l2_hdr);
    cb->same_flow = 0;
    cb->udp_mark = 0;
    cb->is_ipv6 = 0;
    cb->free = 0;
    cb->flush = 0;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        cb->csum = skb->csum;
        cb->csum_valid = 1;
        cb->csum_cnt = 0;
    } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        cb->csum_cnt = static_cast<u8>(skb->sum_depth + 1);
        cb->csum_valid = 0;
    } else {
        cb->csum_cnt = 0;
        cb->csum_valid = 0;
    }
    skbuff** pp = po->gro_receive(&napi->gro_list, skb);
    rcu_read_unlock();

    if (pp) {
        skbuff* nskb = *pp;
        *pp = nskb->q_next;
        napi_gro_complete(nskb);
        napi->gro_count--;
    }
    if (cb->same_flow) return cb->free ? GRO_MERGED_FREE : GRO_MERGED;
    if (cb->flush) {
        gro_pull_from_frag0(skb);
        return GRO_NORMAL;
    }
    if (napi->gro_count >= MAX_GRO_SKBS)
        complete_oldest(napi);
    else
        napi->gro_count++;
    cb->count = 1;
    cb->age = jiffies;
    cb->last = skb;
    skb_shinfo(skb)->gso_size = static_cast<u16>(skb->len - static_cast<u32>(cb->data_offset));
    skb->q_next = napi->gro_list;
    napi->gro_list = skb;
    gro_pull_from_frag0(skb);
    return GRO_HELD;
}

// The largest data area a held frame grows to (a kmalloc size class).
constexpr u32 GRO_MAX_AREA = 65536;
// An aggregate's network packet stays within one IP length field.
constexpr u32 GRO_MAX_LEN = 65535;

// Gives a held frame's data area room for `more` bytes behind its tail,
// moving it to a larger area that keeps the headroom (so every header
// offset stays). Buffers are linear here, so merging copies the payload;
// the area grows fourfold, which moves a burst's bytes a quarter more
// times while a short aggregate's memory stays near its frames'.
int gro_grow_tail(skbuff* p, u32 more) {
    skbuff_shared* sh = skb_shinfo(p);
    if (p->shared_data || sh->frag_count || sh->frag_chain) return -E2BIG;
    const u32 used = static_cast<u32>(p->tail - p->head);
    const u32 size = static_cast<u32>(p->end - p->head);
    u32 area = size + SKB_SHARED_OVERHEAD;
    while (area < GRO_MAX_AREA && area - SKB_SHARED_OVERHEAD < used + more) area *= 4;
    if (area > GRO_MAX_AREA) area = GRO_MAX_AREA;
    if (area - SKB_SHARED_OVERHEAD < used + more) return -E2BIG;
    if (int err = pskb_expand_head(p, 0, area - SKB_SHARED_OVERHEAD - size, GFP_ATOMIC)) return err;
    p->mem_charge += static_cast<u32>(p->end - p->head) - size;
    return 0;
}

// Hands the frame's page fragments, which hold all of its payload (behind
// `skip` bytes of headers at the start of the first), to the held
// aggregate (with page references when the frame shares them); the pages'
// charge goes with them.
int gro_move_frags(skbuff* p, skbuff* skb, u32 len, u32 skip) {
    skbuff_shared* ph = skb_shinfo(p);
    skbuff_shared* sh = skb_shinfo(skb);
    if (p->shared_data || ph->frag_chain || ph->frag_count + sh->frag_count > MAX_SKB_FRAGS) return -E2BIG;
    if (skip && (!sh->frag_count || skip >= sh->page_frags[0].frag_len)) return -E2BIG;
    const bool shared = skb_cloned(skb);
    for (unsigned i = 0; i < sh->frag_count; i++) {
        skbuff_frag& f = ph->page_frags[ph->frag_count++];
        f = sh->page_frags[i];
        if (i == 0) {
            f.frag_off = static_cast<u16>(f.frag_off + skip);
            f.frag_len = static_cast<u16>(f.frag_len - skip);
        }
        if (shared) get_page(sh->page_frags[i].frag_page);
    }
    const u32 head_charge = static_cast<u32>(skb->end - skb->head) + SKB_HEAD_OVERHEAD + SKB_SHARED_OVERHEAD;
    const u32 charge = skb->mem_charge > head_charge ? skb->mem_charge - head_charge : 0;
    if (!shared) {
        sh->frag_count = 0;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        skb->mem_charge -= charge;
    }
    p->mem_charge += charge;
    p->len += len;
    p->data_len += len;
    return 0;
}

}  // namespace

int skb_gro_receive(skbuff** head, skbuff* skb) {
    skbuff* p = *head;
    const u32 len = skb_gro_len(skb);
    const u32 off = static_cast<u32>(skb_gro_offset(skb));
    if (p->len + len > GRO_MAX_LEN) return -E2BIG;
    if (skb_headlen(skb) <= off && !skb_shinfo(skb)->frag_chain && (skb_is_nonlinear(p) || skb_tailroom(p) < len)) {
        // A payload all in pages joins by reference where copying would
        // grow (or could not extend) the aggregate's linear area.
        if (int err = gro_move_frags(p, skb, len, off - skb_headlen(skb))) return err;
    } else {
        if (skb_tailroom(p) < len) {
            int err = gro_grow_tail(p, len);
            if (err) return err;
        }
        // The payload may lie in page fragments: copied from wherever it is.
        if (skb_is_nonlinear(skb)) {
            if (skb_copy_bits(skb, static_cast<int>(off), p->tail, static_cast<int>(len))) return -E2BIG;
        } else {
            memcpy(p->tail, skb->data + off, len);
        }
        p->tail += len;
        p->len += len;
    }
    NAPI_GRO_CB(p)->count++;
    NAPI_GRO_CB(skb)->same_flow = 1;
    NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
    return 0;
}

u16 __skb_gro_checksum_complete(skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const int len = static_cast<int>(skb_gro_len(skb));
    __wsum wsum = skb_is_nonlinear(skb) ? skb_checksum(skb, cb->data_offset, len, 0)
                                        : csum_partial(skb->data + cb->data_offset, len, 0);
    u16 sum = csum_fold(csum_add(cb->csum, wsum));
    // The device's complete sum disagreed with the data: its fault.
    if (!sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->sum_sw_done) netdev_rx_csum_fault(skb->dev);
    cb->csum = wsum;
    cb->csum_valid = 1;
    return sum;
}

gro_result napi_gro_receive(napi_struct* napi, skbuff* skb) {
    gro_reset_offset(skb);
    gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb(skb)) ret = GRO_DROP;
        break;
    case GRO_MERGED_FREE:
        kfree_skb(skb);
        break;
    default:
        break;
    }
    return ret;
}

namespace {

constexpr unsigned GRO_MAX_HEAD = 272;  // linear area of a fragment frame

// The fragment frame goes back to its context for the next reception,
// empty; one from the emergency reserves, or still holding pages, is freed.
void napi_reuse_skb(napi_struct* napi, skbuff* skb) {
    skbuff_shared* sh = skb_shinfo(skb);
    if (skb->reserve_mem || sh->frag_count || sh->frag_chain || skb_cloned(skb)) {
        kfree_skb(skb);
        return;
    }
    skb->data = skb->tail = skb->head + NET_SKB_PAD + NET_IP_ALIGN;
    skb->len = skb->data_len = 0;
    skb->vlan_tag = skb->vlan_tpid = 0;
    skb->dev = napi->dev;
    skb->in_ifindex = 0;
    skb->encap = 0;
    sh->gso_type = 0;
    sh->gso_size = 0;
    skb->l2_hdr = skb->l3_hdr = skb->l4_hdr = SKB_HDR_UNSET;
    skb->mem_charge = SKB_TRUESIZE(static_cast<u32>(skb->end - skb->head));
    napi->skb = skb;
}

}  // namespace

skbuff* napi_get_frags(napi_struct* napi) {
    if (!napi->skb) napi->skb = __napi_alloc_skb(napi, GRO_MAX_HEAD, GFP_ATOMIC);
    return napi->skb;
}

gro_result napi_gro_frags(napi_struct* napi) {
    skbuff* skb = napi->skb;
    if (!skb) return GRO_DROP;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    gro_reset_offset(skb);
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    // The Ethernet header into the linear area: copied off the first page
    // when it lies there whole.
    if (cb->frag0 && cb->frag0_len >= ETH_HLEN && pskb_may_pull(skb, ETH_HLEN)) {
        cb->frag0 = static_cast<u8*>(cb->frag0) + ETH_HLEN;
        cb->frag0_len -= ETH_HLEN;
    } else {
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
        if (!pskb_may_pull(skb, ETH_HLEN)) {
            napi_reuse_skb(napi, skb);
            return GRO_DROP;
        }
    }
    const auto* eth = reinterpret_cast<const ethhdr*>(skb->data);
    skb->l3_proto = eth->h_proto;
    skb_pull(skb, ETH_HLEN);
    gro_result ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        skb_push(skb, ETH_HLEN);
        skb->l3_proto = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL && netif_receive_skb(skb)) ret = GRO_DROP;
        break;
    case GRO_MERGED_FREE:
        napi_reuse_skb(napi, skb);
        break;
    default:
        break;
    }
    return ret;
}

void napi_gro_flush(napi_struct* napi, bool flush_old) {
    skbuff* held[MAX_GRO_SKBS];
    unsigned n = 0;
    for (skbuff* p = napi->gro_list; p && n < MAX_GRO_SKBS; p = p->q_next) held[n++] = p;
    // Oldest first; with flush_old the frames of this jiffy and newer stay.
    int i = static_cast<int>(n) - 1;
    for (; i >= 0; i--) {
        if (flush_old && NAPI_GRO_CB(held[i])->age == jiffies) break;
        held[i]->q_next = nullptr;
        napi_gro_complete(held[i]);
        napi->gro_count--;
    }
    if (i < 0)
        napi->gro_list = nullptr;
    else
        held[i]->q_next = nullptr;
}

void dev_add_offload(packet_offload* po) {
    spin_lock_bh(&offload_lock);
    list_add_rcu(&po->list, &offload_base);
    spin_unlock_bh(&offload_lock);
}

void dev_remove_offload(packet_offload* po) {
    spin_lock_bh(&offload_lock);
    bool found = false;
    packet_offload* p;
    list_for_each_entry(p, &offload_base, list) {
        if (p == po) {
            list_del_rcu(&po->list);
            found = true;
            break;
        }
    }
    spin_unlock_bh(&offload_lock);
    if (!found) pr_warn("dev_remove_offload: %p not found\n", static_cast<void*>(po));
    synchronize_net();
}

// The finders run under RCU (the offload stays until a grace period
// after its removal).
packet_offload* gro_find_receive_by_type(u16 type) { return find_offload(type, false); }

packet_offload* gso_find_segment_by_type(u16 type) {
    packet_offload* po;
    list_for_each_entry_rcu(po, &offload_base, list) {
        if (po->type == type && po->gso_segment) return po;
    }
    return nullptr;
}

packet_offload* gro_find_complete_by_type(u16 type) { return find_offload(type, true); }

EXPORT_SYMBOL(napi_get_frags);
EXPORT_SYMBOL(napi_gro_frags);
