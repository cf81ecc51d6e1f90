// The transmit path: a frame picks a transmit queue and goes to the queue's
// qdisc, which runs it to the driver (or, for a device without a queue,
// straight to the driver with a recursion guard); the transmit soft
// interrupt frees frames released from interrupt context and reruns the
// qdiscs that asked for it.
#include <net/dst.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <asm/checksum.h>
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/export.h>
#include <ulvek/if_vlan.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "dev_internal.h"

DEFINE_PER_CPU(int, xmit_recursion);

namespace {

constexpr int XMIT_RECURSION_LIMIT = 10;

// The length a qdisc accounts: a segmentation frame counts the headers its
// segments will repeat.
void qdisc_pkt_len_init(skbuff* skb) {
    u32 len = skb->len;
    const skbuff_shared* sh = skb_shinfo(skb);
    if (sh->gso_size && skb->l4_hdr != SKB_HDR_UNSET && skb->l4_hdr > skb->l2_hdr) {
        u32 hdr_len = static_cast<u32>(skb->l4_hdr - skb->l2_hdr);
        if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
            const tcphdr* th = tcp_hdr(skb);
            hdr_len += skb->head + skb->l4_hdr + sizeof(*th) <= skb->tail ? th->doff * 4u : sizeof(*th);
        } else {
            hdr_len += 8u;
        }
        u32 segs = sh->gso_count;
        // An untrusted writer's count is not believed.
        if ((sh->gso_type & SKB_GSO_DODGY) && len > hdr_len) segs = (len - hdr_len + sh->gso_size - 1) / sh->gso_size;
        if (segs > 1) len += (segs - 1u) * hdr_len;
    }
    qdisc_cb(skb)->pkt_len = len;
}

int __dev_xmit_skb(skbuff* skb, qdisc* q, net_device* dev, netdev_queue* txq) {
    spinlock* root_lock = qdisc_lock(q);
    // Contending senders wait on the busy lock while one CPU runs the qdisc.
    bool contended = qdisc_is_running(q);
    if (unlikely(contended)) spin_lock(&q->busylock);
    spin_lock(root_lock);
    int rc;
    if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
        kfree_skb(skb);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        // An empty work-conserving qdisc: straight to the driver.
        const skbuff_shared* sh = skb_shinfo(skb);
        q->bstats.bytes += qdisc_pkt_len(skb);
        q->bstats.packets += sh->gso_size ? sh->gso_count : 1u;
        skb->q_next = nullptr;
        if (sch_direct_xmit(skb, q, dev, txq, root_lock, true)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        } else {
            qdisc_run_end(q);
        }
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = q->enqueue(skb, q) & NET_XMIT_MASK;
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        }
    }
    spin_unlock(root_lock);
    if (unlikely(contended)) spin_unlock(&q->busylock);
    return rc;
}

// A device without a queue (loopback, tunnels): the driver at once, under
// the queue's transmit lock; a device sending into itself on this CPU is a
// loop. The frame is always consumed.
int xmit_without_queue(skbuff* skb, net_device* dev, netdev_queue* txq) {
    int rc = -ENETDOWN;
    int cpu = static_cast<int>(smp_processor_id());
    if (!(dev->flags & IFF_UP)) {
        // dropped below
    } else if (txq->xmit_lock_owner == cpu || this_cpu(xmit_recursion) > XMIT_RECURSION_LIMIT) {
        if (net_ratelimit()) pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
    } else {
        skb = validate_xmit_skb_list(skb, dev);
        if (!skb) {
            atomic_inc(&dev->tx_dropped);
            return -ENOMEM;
        }
        bool lockless = dev->features & NETIF_F_LLTX;
        if (!lockless) {
            spin_lock(&txq->_xmit_lock);
            txq->xmit_lock_owner = cpu;
        }
        int code = NETDEV_TX_BUSY;
        if (!netif_xmit_frozen_or_stopped(txq)) {
            this_cpu(xmit_recursion)++;
            skb = dev_hard_start_xmit(skb, dev, txq, &code);
            this_cpu(xmit_recursion)--;
        }
        if (!lockless) {
            txq->xmit_lock_owner = -1;
            spin_unlock(&txq->_xmit_lock);
        }
        if (dev_xmit_complete(code)) return code;
        if (net_ratelimit()) pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
    }
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return rc;
}

}  // namespace

// A frame this host sent (a multicast or broadcast echo) comes back in as
// received, its checksum trusted, its route kept past the sender.
int dev_loopback_xmit(skbuff* skb) {
    skb_reset_mac_header(skb);
    skb_pull(skb, static_cast<u32>(skb_network_offset(skb)));
    skb->rx_kind = PACKET_LOOPBACK;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    WARN_ON(!skb_dst(skb));
    skb_dst_force(skb);
    netif_rx_ni(skb);
    return 0;
}

// Cuts a frame of several segments (a merged aggregate being forwarded)
// into frames the device can send, through the network protocol's offload;
// every segment gets its checksums in software.
namespace {

// A frame to cut whose checksum the stack did not leave for the device to
// fill: a protocol built it wrong.
void skb_warn_bad_offload(const skbuff* skb) {
    if (!net_ratelimit()) return;
    const net_device* dev = skb->dev;
    static const netdev_features_t none = 0;
    const netdev_features_t* caps = skb->owner ? &skb->owner->sk_route_caps : &none;
    const skbuff_shared* sh = skb_shinfo(skb);
    WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n",
         dev ? netdev_drivername(dev) : "", dev ? &dev->features : &none, caps, skb->len, skb->data_len, sh->gso_size,
         sh->gso_type, skb->ip_summed);
}

}  // namespace

skbuff* skb_gso_segment(skbuff* skb, netdev_features_t features) {
    if (unlikely(skb->ip_summed != CHECKSUM_PARTIAL)) {
        skb_warn_bad_offload(skb);
        if (skb_header_cloned(skb))
            if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return ERR_PTR<skbuff>(err);
    }
    skb_reset_mac_header(skb);
    const u32 mac_len = static_cast<u32>(skb->l3_hdr - skb->l2_hdr);
    // A frame carried whole in a tunnel names its network protocol in its
    // own Ethernet header.
    const u16 type = skb->l3_proto == htons(ETH_P_TEB) ? skb_network_protocol(skb, nullptr) : skb->l3_proto;
    rcu_read_lock();
    packet_offload* po = gso_find_segment_by_type(type);
    skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    if (po) {
        skb_pull(skb, mac_len);
        segs = po->gso_segment(skb, features);
        skb_push(skb, mac_len);
    }
    rcu_read_unlock();
    return segs;
}

// Software checksum of a frame whose checksum the device was to fill.
int skb_checksum_help(skbuff* skb) {
    if (skb->ip_summed != CHECKSUM_PARTIAL) return 0;
    if (WARN_ON_ONCE(skb_shinfo(skb)->gso_size)) return -EINVAL;
    const u32 start = skb->sum_start, offset = skb->sum_offset;
    // The field is a header's, in the linear area (a clone's own header
    // bytes, written in place as before); the summed bytes may run on into
    // the fragments.
    const int from = static_cast<int>(skb->head + start - skb->data);
    if (from < 0 || !pskb_may_pull(skb, static_cast<u32>(from) + offset + 2)) return -EINVAL;
    u8* field = skb->head + skb->sum_start + offset;
    // The field holds the pseudo-header sum; the rest is summed over it. A
    // result of 0 goes as 0xffff, its equal: to UDP over IPv4 a 0 says no
    // checksum was sent.
    u16 sum = csum_fold(skb_checksum(skb, from, static_cast<int>(skb->len) - from, 0));
    if (!sum) sum = 0xffff;
    memcpy(field, &sum, 2);
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

namespace {

constexpr u16 ETH_P_IPV6 = 0x86DD;
constexpr u16 ETH_P_FCOE = 0x8906;

// Both offsets are from the frame's data; false when the frame is shorter.
bool read_be16_at(const skbuff* skb, int offset, u16* type) {
    return !skb_copy_bits(skb, offset, type, 2);
}

// Generic checksumming covers the IPv4 and IPv6 bits on either side; when
// it survives it stands alone.
netdev_features_t intersect_features(netdev_features_t a, netdev_features_t b) {
    constexpr netdev_features_t ip_bits = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (a & NETIF_F_HW_CSUM) a |= ip_bits;
    if (b & NETIF_F_HW_CSUM) b |= ip_bits;
    netdev_features_t r = a & b;
    if (r & NETIF_F_HW_CSUM) r &= ~ip_bits;
    return r;
}

bool can_checksum_protocol(netdev_features_t features, u16 proto) {
    if (features & NETIF_F_HW_CSUM) return true;
    switch (ntohs(proto)) {
    case ETH_P_IP: return features & NETIF_F_IP_CSUM;
    case ETH_P_IPV6: return features & NETIF_F_IPV6_CSUM;
    case ETH_P_FCOE: return features & NETIF_F_FCOE_CRC;
    default: return false;
    }
}

}  // namespace

u16 skb_network_protocol(skbuff* skb, int* depth) {
    u16 type = skb->l3_proto;
    int at = skb->l2_len;
    if (type == htons(ETH_P_TEB)) {
        if (!read_be16_at(skb, ETH_HLEN - 2, &type)) return 0;
    }
    if (eth_type_vlan(type)) {
        // The first tag's control word sits where the MAC header would end
        // without it; with no MAC length recorded, behind a plain header.
        if (at) {
            if (at < static_cast<int>(VLAN_HLEN)) {
                WARN_ON_ONCE(true);
                return 0;
            }
            at -= VLAN_HLEN;
        } else {
            at = ETH_HLEN;
        }
        while (eth_type_vlan(type)) {
            if (!read_be16_at(skb, at + 2, &type)) return 0;
            at += VLAN_HLEN;
        }
    }
    if (depth) *depth = at;
    return type;
}

namespace {

// A tagged frame gets only what the device offers for tagged frames; a
// tag inside a tag narrows it to what needs no look at the headers.
[[gnu::noinline]] netdev_features_t tagged_features(const skbuff* skb, const net_device* dev,
                                                    netdev_features_t features) {
    u16 proto = skb->l3_proto;
    if (!skb_vlan_tag_present(skb)) {
        const int mac = static_cast<int>(skb->l2_hdr) - static_cast<int>(skb_headroom(skb));
        if (!read_be16_at(skb, mac + VLAN_ETH_HLEN - 2, &proto)) proto = 0;
    }
    constexpr netdev_features_t insert = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
    features = intersect_features(features, dev->vlan_features | insert);
    if (eth_type_vlan(proto))
        features =
            intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | insert);
    return features;
}

[[gnu::noinline]] netdev_features_t features_full(skbuff* skb, net_device* dev) {
    netdev_features_t features = dev->features;
    const skbuff_shared* sh = skb_shinfo(skb);
    if (unlikely(sh->gso_count > dev->gso_max_segs || sh->gso_count < dev->gso_min_segs))
        features &= ~NETIF_F_GSO_MASK;
    if (unlikely(skb->encap)) features &= dev->hw_enc_features;
    const u16 proto = skb->l3_proto;
    const bool in_band = eth_type_vlan(proto);
    if (unlikely(skb_vlan_tag_present(skb) || in_band)) features = tagged_features(skb, dev, features);
    const net_device_ops* ops = dev->netdev_ops;
    if (unlikely(ops && ops->ndo_features_check)) features &= ops->ndo_features_check(skb, dev, features);
    if (skb->ip_summed != CHECKSUM_NONE && !(features & NETIF_F_HW_CSUM)) {
        const u16 net_proto = in_band || proto == htons(ETH_P_TEB) ? skb_network_protocol(skb, nullptr) : proto;
        if (!can_checksum_protocol(features, net_proto)) features &= ~NETIF_F_CSUM_MASK;
    }
    return features;
}

// Every frame passes here on its way to a driver. The common one (no tag,
// no encapsulation, a segment count the device takes, no driver check,
// and no checksum or one the device computes) keeps the device's features
// without the full walk.
inline netdev_features_t features_for(skbuff* skb, net_device* dev) {
    const netdev_features_t features = dev->features;
    const skbuff_shared* sh = skb_shinfo(skb);
    const u16 proto = skb->l3_proto;
    const net_device_ops* ops = dev->netdev_ops;
    const bool plain = sh->gso_count <= dev->gso_max_segs && sh->gso_count >= dev->gso_min_segs && !skb->encap &&
                       !skb_vlan_tag_present(skb) && !eth_type_vlan(proto) && !(ops && ops->ndo_features_check);
    const bool summed = skb->ip_summed == CHECKSUM_NONE || (features & NETIF_F_HW_CSUM) ||
                        (proto == htons(ETH_P_IP) && (features & NETIF_F_IP_CSUM));
    return likely(plain && summed) ? features : features_full(skb, dev);
}

}  // namespace

netdev_features_t netif_skb_features(skbuff* skb) { return features_full(skb, skb->dev); }

skbuff* validate_xmit_skb_list(skbuff* skb, net_device* dev) {
    // A prepared list goes as it is.
    if (skb->q_next) return skb;
    const netdev_features_t features = features_for(skb, dev);
    // A tag the device cannot insert goes into the frame here.
    if (skb_vlan_tag_present(skb)) {
        const int insert_bit =
            skb->vlan_tpid == htons(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX_BIT : NETIF_F_HW_VLAN_CTAG_TX_BIT;
        if (!(features & feature_bit(insert_bit))) {
            skb = vlan_insert_tag(skb, skb->vlan_tpid, skb_vlan_tag_get(skb));
            if (!skb) return nullptr;
            skb->vlan_tag = 0;
        }
    }
    const skbuff_shared* sh = skb_shinfo(skb);
    if (sh->gso_size) {
        const netdev_features_t need = static_cast<netdev_features_t>(sh->gso_type) << 16;
        if ((features & need) != need || (sh->frag_chain && !(features & NETIF_F_FRAGLIST)) ||
            (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY)) {
            skbuff* segs = skb_gso_segment(skb, features);
            if (!segs) return skb;  // the device cuts it after all
            if (IS_ERR(segs)) {
                kfree_skb(skb);
                return nullptr;
            }
            consume_skb(skb);
            return segs;
        }
        return skb;
    }
    // A device that cannot gather (or follow a chain) takes one linear area.
    if ((skb_shinfo(skb)->frag_chain && !(features & NETIF_F_FRAGLIST)) ||
        (skb_shinfo(skb)->frag_count && !(features & NETIF_F_SG))) {
        if (skb_linearize(skb)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (skb->encap)
            skb->inner_l4 = skb->sum_start;
        else
            skb->l4_hdr = skb->sum_start;
        if (!(features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)) && skb_checksum_help(skb)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    return skb;
}

skbuff* dev_hard_start_xmit(skbuff* first, net_device* dev, netdev_queue* txq, int* ret) {
    skbuff* skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        skbuff* next = skb->q_next;
        skb->q_next = nullptr;
        if (dev_nit_active(dev)) dev_queue_xmit_nit(skb, dev);
        skb->more_coming = next != nullptr;
        rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
        if (rc == NETDEV_TX_OK && txq->xmit_lock_owner != -1) txq->trans_start = jiffies;
        if (!dev_xmit_complete(rc)) {
            skb->q_next = next;
            break;
        }
        skb = next;
        if (skb && netif_xmit_frozen_or_stopped(txq)) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
    *ret = rc;
    return skb;
}

namespace {

int __dev_queue_xmit(skbuff* skb, void* accel_priv) {
    net_device* dev = skb->dev;
    skb->l2_hdr = static_cast<u16>(skb->data - skb->head);
    if (unlikely(skb_shinfo(skb)->tx_bits & SKBTX_SCHED_TSTAMP)) __skb_tstamp_tx(skb, nullptr, skb->owner, SCM_TSTAMP_SCHED);
    local_bh_disable();
    // The route is not needed past here on most devices; a frame that
    // waits in a queue must not keep a borrowed one beyond this section.
    if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
        skb_dst_drop(skb);
    else
        skb_dst_force(skb);
    netdev_queue* txq = netdev_pick_tx(dev, skb, accel_priv);
    qdisc* q = rcu_dereference(txq->qdisc_);
    int rc;
    if (q->enqueue) {
        qdisc_pkt_len_init(skb);
        rc = __dev_xmit_skb(skb, q, dev, txq);
        local_bh_enable();
        return rc;
    }
    rc = xmit_without_queue(skb, dev, txq);
    local_bh_enable();
    return rc;
}

}  // namespace

int dev_queue_xmit(skbuff* skb) { return __dev_queue_xmit(skb, nullptr); }
int dev_queue_xmit_accel(skbuff* skb, void* accel_priv) { return __dev_queue_xmit(skb, accel_priv); }

void netif_wake_subqueue(net_device* dev, u16 queue_index) {
    netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index));
}

int netif_get_num_default_rss_queues() { return min(static_cast<int>(num_online_cpus()), 8); }

void dev_disable_lro(net_device* dev) {
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        pr_warn("netdevice: %s%s\nfailed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
    list_link* iter = &dev->adj_list.lower;
    while (net_device* lower = netdev_lower_get_next(dev, &iter)) dev_disable_lro(lower);
}

void netif_device_attach(net_device* dev) {
    if (test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) || !netif_running(dev)) return;
    netif_tx_wake_all_queues(dev);
    __netdev_watchdog_up(dev);
}

// --- The queues in use ------------------------------------------------------

int netif_set_real_num_tx_queues(net_device* dev, unsigned count) {
    if (count < 1 || count > dev->num_tx_queues) return -EINVAL;
    const bool live = dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING;
    if (live) ASSERT_RTNL();
    const unsigned old = dev->real_num_tx_queues;
    if (live && dev->queues_kset) {
        int err = netdev_queue_update_kobjects(dev, old, count);
        if (err) return err;
    }
    write_once(dev->real_num_tx_queues, count);
    if (live && count < old) {
        // Senders pick their queue with bottom halves off: once they are
        // all past the old count, what the dropped queues hold is let go.
        synchronize_net();
        for (unsigned i = count; i < old; i++) {
            qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            if (!q) continue;
            spin_lock_bh(qdisc_lock(q));
            qdisc_reset(q);
            spin_unlock_bh(qdisc_lock(q));
        }
        netif_reset_xps_queues_gt(dev, static_cast<u16>(count));
    }
    return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, unsigned count) {
    if (count < 1 || count > dev->num_rx_queues) return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        if (dev->queues_kset) {
            int err = net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, count);
            if (err) return err;
        }
    }
    write_once(dev->real_num_rx_queues, count);
    return 0;
}

// --- Scheduling qdiscs and deferred frees ---------------------------------

void __netif_schedule(qdisc* q) {
    if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) return;
    unsigned long flags;
    local_irq_save(flags);
    softnet_data* sd = softnet_data_of(static_cast<int>(smp_processor_id()));
    q->next_sched = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void netif_schedule_queue(netdev_queue* txq) {
    rcu_read_lock();
    if (!netif_xmit_frozen_or_stopped(txq)) __netif_schedule(rcu_dereference(txq->qdisc_));
    rcu_read_unlock();
}

void netif_tx_wake_queue(netdev_queue* txq) {
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state)) {
        rcu_read_lock();
        __netif_schedule(rcu_dereference(txq->qdisc_));
        rcu_read_unlock();
    }
}

void __dev_kfree_skb_irq(skbuff* skb) {
    if (atomic_read(&skb->ref_count) == 1)
        atomic_set(&skb->ref_count, 0);
    else if (!atomic_dec_and_test(&skb->ref_count))
        return;
    unsigned long flags;
    local_irq_save(flags);
    softnet_data* sd = softnet_data_of(static_cast<int>(smp_processor_id()));
    skb->q_next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void dev_kfree_skb_any(skbuff* skb) {
    if (in_irq() || irqs_disabled())
        __dev_kfree_skb_irq(skb);
    else
        kfree_skb(skb);
}

namespace {

void net_tx_action(softirq_action*) {
    softnet_data* sd = softnet_data_of(static_cast<int>(smp_processor_id()));
    if (sd->completion_queue) {
        local_irq_disable();
        skbuff* clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            skbuff* skb = clist;
            clist = clist->q_next;
            // Its last user let it go before it was queued here.
            WARN_ON(atomic_read(&skb->ref_count));
            atomic_set(&skb->ref_count, 1);
            kfree_skb(skb);
        }
    }
    if (sd->output_queue) {
        local_irq_disable();
        qdisc* head = sd->output_queue;
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        local_irq_enable();
        while (head) {
            qdisc* q = head;
            head = head->next_sched;
            spinlock* root_lock = qdisc_lock(q);
            if (spin_trylock(root_lock)) {
                smp_mb__before_atomic();
                clear_bit(__QDISC_STATE_SCHED, &q->state);
                qdisc_run(q);
                spin_unlock(root_lock);
            } else if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
                // Whoever holds the lock runs it now; look again later.
                clear_bit(__QDISC_STATE_SCHED, &q->state);
                __netif_schedule(q);
            } else {
                smp_mb__before_atomic();
                clear_bit(__QDISC_STATE_SCHED, &q->state);
            }
        }
    }
}

}  // namespace

void net_dev_tx_init() {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        softnet_data* sd = softnet_data_of(cpu);
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        sd->completion_queue = nullptr;
    }
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
}
EXPORT_SYMBOL(dev_kfree_skb_any);
EXPORT_SYMBOL(dev_queue_xmit_accel);
EXPORT_SYMBOL(netif_wake_subqueue);
EXPORT_SYMBOL(netif_get_num_default_rss_queues);
