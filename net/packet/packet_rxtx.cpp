// Packet sockets without rings: frames from the device hook onto the
// receive queue and out through the receive call, with their link-level
// source address, auxiliary data and virtual-net header; single frames sent
// by the send call, through the queueing path or straight to the driver.
#include <net/dst.h>
#include <net/flow_keys.h>
#include <net/sch_generic.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "packet_internal.h"

namespace {

// Undoes what the hook did to a frame it does not keep: a shared frame
// goes back to its other users as it came.
void packet_drop(skbuff* skb, u8* data, u32 len) {
    if (skb_shared(skb) && skb->data != data) {
        skb->data = data;
        skb->len = len;
    }
    kfree_skb(skb);
}

}  // namespace

u32 run_filter(struct sock* sk, const skbuff* skb, u32 len) {
    rcu_read_guard rcu;
    struct sock_filter_ref* fp = rcu_dereference(sk->sk_filter);
    if (!fp) return len;
    return bpf_prog_run(fp->prog, skb);
}

void packet_rx_data_start(struct sock* sk, skbuff* skb) {
    // A received frame reaches the hooks with its data at the network
    // header; not every receive path has said so in the buffer yet.
    if (skb->rx_kind != PACKET_OUTGOING &&
        (skb->l3_hdr == SKB_HDR_UNSET || skb->head + skb->l3_hdr < skb->data))
        skb_reset_network_header(skb);
    if (!skb->dev->header_ops_) return;
    // Raw sockets see the link header; datagram sockets see what follows
    // it, also on outgoing frames, which start at the header.
    if (sk->sk_type != SOCK_DGRAM)
        skb_push(skb, static_cast<u32>(skb->data - (skb->head + skb->l2_hdr)));
    else if (skb->rx_kind == PACKET_OUTGOING)
        skb_pull(skb, static_cast<u32>(skb->head + skb->l3_hdr - skb->data));
}

int packet_send_target(pkt_sock* po, const msghdr* m, net_device** dev, u16* proto, const u8** daddr) {
    *daddr = nullptr;
    if (!m->msg_name) {
        *dev = packet_cached_dev_get(po);
        *proto = po->bound_proto;
    } else {
        auto* sll = static_cast<const sockaddr_ll*>(m->msg_name);
        if (m->msg_namelen < static_cast<int>(sizeof(sockaddr_ll)) ||
            m->msg_namelen < static_cast<int>(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen)
            return -EINVAL;
        *proto = sll->sll_protocol;
        *daddr = sll->sll_addr;
        *dev = dev_get_by_index(&init_net, sll->sll_ifindex);
    }
    if (!*dev) return -ENXIO;
    if (!((*dev)->flags & IFF_UP)) {
        dev_put(*dev);
        return -ENETDOWN;
    }
    return 0;
}

// Whether an oversized frame is a VLAN-tagged one (its 4 extra bytes are
// the tag).
bool packet_is_vlan(const skbuff* skb) {
    u16 type;
    if (skb_copy_bits(skb, 12, &type, 2)) return false;
    return type == htons(ETH_P_8021Q);
}

int packet_rcv(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
    if (skb->rx_kind == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
    pkt_sock* po = pkt_sk(sk);
    skb->dev = dev;
    u8* const data = skb->data;
    const u32 len = skb->len;
    packet_rx_data_start(sk, skb);
    const u32 snaplen = run_filter(sk, skb, skb->len);
    if (!snaplen) {
        packet_drop(skb, data, len);
        return 0;
    }
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) goto drop_n_count;
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) goto drop_n_count;
        if (skb->data != data) {
            skb->data = data;
            skb->len = len;
        }
        consume_skb(skb);
        skb = nskb;
    }
    {
        pkt_rx_cb* cb = PKT_CB(skb);
        memset(cb, 0, sizeof *cb);
        cb->orig_len = skb->len;
        sockaddr_ll* sll = &cb->ll;
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        sll->sll_protocol = skb->l3_proto;
        sll->sll_pkttype = skb->rx_kind;
        sll->sll_ifindex = test_bit(PKT_ORIGDEV, &po->flags) ? orig_dev->ifindex : dev->ifindex;
        sll->sll_halen = static_cast<u8>(dev_parse_header(skb, sll->sll_addr));
    }
    // Cut only now, on a buffer of this socket's own.
    if (snaplen < skb->len && pskb_trim(skb, snaplen)) goto drop_n_count;
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    // A frame may wait here long: it keeps no route or connection entry.
    skb_dst_drop(skb);
    nf_reset(skb);
    {
        unsigned long flags;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
        po->stat_packets++;
        skb->drops_seen = static_cast<u32>(atomic_read(&sk->sk_drops));
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    }
    sk->sk_data_ready(sk);
    return 0;

drop_n_count: {
    unsigned long flags;
    spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
    po->stat_drops++;
    spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
    atomic_inc(&sk->sk_drops);
}
    packet_drop(skb, data, len);
    return 0;
}

int packet_rcv_spkt(skbuff* skb, net_device* dev, packet_type* pt, net_device*) {
    struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
    if (skb->rx_kind == PACKET_LOOPBACK) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb) return 0;
        skb = nskb;
    }
    skb_dst_drop(skb);
    nf_reset(skb);
    skb_push(skb, static_cast<u32>(skb->data - (skb->head + skb->l2_hdr)));
    pkt_rx_cb* cb = PKT_CB(skb);
    memset(cb, 0, sizeof *cb);
    cb->pkt.spkt_family = dev->type;
    strlcpy(reinterpret_cast<char*>(cb->pkt.spkt_device), dev->name, sizeof cb->pkt.spkt_device);
    cb->pkt.spkt_protocol = skb->l3_proto;
    if (sock_queue_rcv_skb(sk, skb)) kfree_skb(skb);
    return 0;
}

int packet_recvmsg(kiocb*, socket* sock, msghdr* m, size_t len, int flags) {
    struct sock* sk = sock->sk;
    if (flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_ERRQUEUE)) return -EINVAL;
    if (flags & MSG_ERRQUEUE) return sock_recv_errqueue(sk, m, static_cast<int>(len), SOL_PACKET, PACKET_TX_TIMESTAMP);
    int err;
    const bool vnet = test_bit(PKT_VNET_HDR, &pkt_sk(sk)->flags);
    // Checked before a frame is taken, so that a read too short for the
    // header loses nothing.
    if (vnet && len < PACKET_VNET_HDR_LEN) return -EINVAL;
    skbuff* skb = skb_recv_datagram(sk, static_cast<unsigned>(flags), flags & MSG_DONTWAIT, &err);
    if (!skb) return err;
    size_t vnet_len = 0;
    if (vnet) {
        packet_vnet_hdr h;
        if ((err = packet_vnet_hdr_of(skb, &h))) {
            skb_free_datagram(sk, skb);
            return err;
        }
        if (copy_to_iter(&h, sizeof h, &m->msg_iter) != sizeof h) {
            skb_free_datagram(sk, skb);
            return -EFAULT;
        }
        vnet_len = sizeof h;
        len -= sizeof h;
    }
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        m->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &m->msg_iter, static_cast<int>(copied));
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    sock_recv_ts_and_drops(m, sk, skb);
    pkt_rx_cb* cb = PKT_CB(skb);
    if (m->msg_name) {
        if (sock->type == SOCK_PACKET) {
            memcpy(m->msg_name, &cb->pkt, sizeof cb->pkt);
            m->msg_namelen = sizeof cb->pkt;
        } else {
            const int n = static_cast<int>(offsetof(sockaddr_ll, sll_addr)) + cb->ll.sll_halen;
            memcpy(m->msg_name, &cb->ll, static_cast<size_t>(n));
            m->msg_namelen = n;
        }
    }
    if (test_bit(PKT_AUXDATA, &pkt_sk(sk)->flags)) {
        tpacket_auxdata aux = {};
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL) aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        aux.tp_len = cb->orig_len;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = skb->l3_hdr == SKB_HDR_UNSET || skb->head + skb->l3_hdr < skb->data
                         ? 0
                         : static_cast<u16>(skb->head + skb->l3_hdr - skb->data);
        const pkt_vlan_fields vlan = pkt_vlan_of(skb);
        aux.tp_vlan_tci = vlan.tci;
        aux.tp_vlan_tpid = vlan.tpid;
        aux.tp_status |= vlan.status;
        put_cmsg(m, SOL_PACKET, PACKET_AUXDATA, sizeof aux, &aux);
    }
    const int result = static_cast<int>(vnet_len + ((flags & MSG_TRUNC) ? skb->len : copied));
    skb_free_datagram(sk, skb);
    return result;
}

int packet_direct_xmit(skbuff* skb) {
    net_device* dev = skb->dev;
    if (!netif_running(dev) || !netif_carrier_ok(dev)) goto drop;
    // The driver gets the frame as it is: one it cannot gather is made
    // linear first.
    if ((skb_has_frag_chain(skb) && !(dev->features & NETIF_F_FRAGLIST)) ||
        (skb_shinfo(skb)->frag_count && !(dev->features & NETIF_F_SG))) {
        if (__skb_linearize(skb)) goto drop;
    }
    {
        netdev_queue* txq = netdev_get_tx_queue(dev, skb->tx_queue);
        int ret = NETDEV_TX_BUSY;
        local_bh_disable();
        const bool lockless = dev->features & NETIF_F_LLTX;
        if (!lockless) spin_lock(&txq->_xmit_lock);
        if (!netif_xmit_frozen_or_stopped(txq)) {
            ret = dev->netdev_ops->ndo_start_xmit(skb, dev);
            if (ret == NETDEV_TX_OK) txq->trans_start = jiffies;
        }
        if (!lockless) spin_unlock(&txq->_xmit_lock);
        local_bh_enable();
        // A completed code means the driver took the frame (sent or dropped).
        if (!dev_xmit_complete(ret)) kfree_skb(skb);
        return ret;
    }
drop:
    atomic_inc(&dev->tx_dropped);
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

// Queue choice without a driver's own: the sending CPU's queue.
u16 __packet_pick_tx_queue(net_device* dev, skbuff*) {
    return static_cast<u16>(smp_processor_id() % dev->real_num_tx_queues);
}

void packet_pick_tx_queue(net_device* dev, skbuff* skb) {
    const net_device_ops* ops = dev->netdev_ops;
    u16 index;
    if (ops->ndo_select_queue) {
        index = ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
        if (index >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                        dev->real_num_tx_queues);
            index = 0;
        }
    } else {
        index = __packet_pick_tx_queue(dev, skb);
    }
    skb->tx_queue = index;
}

void packet_probe_transport_header(skbuff* skb, u32 fallback) {
    if (skb->l4_hdr != SKB_HDR_UNSET) return;
    flow_keys keys;
    const u32 at = __skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0) ? keys.thoff : fallback;
    skb->l4_hdr = static_cast<u16>(skb->data - skb->head + at);
}

namespace {

// The largest frame a device takes (link header and the 4 bytes of a
// VLAN tag beyond its MTU allowed for).
u32 packet_max_len(const net_device* dev, u32 reserve) { return dev->mtu + reserve + VLAN_HLEN; }

// The 4 bytes a frame may grow by when the socket sends it without its
// check sequence (the user gives those bytes), which the device must
// support: 0 or 4, or -EPROTONOSUPPORT.
int packet_nofcs_extra(const struct sock* sk, const net_device* dev) {
    if (!sock_flag(sk, SOCK_NOFCS)) return 0;
    return (dev->priv_flags & IFF_SUPP_NOFCS) ? 4 : -EPROTONOSUPPORT;
}

}  // namespace

int packet_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    pkt_sock* po = pkt_sk(sk);
    if (__atomic_load_n(&po->tx_ring.blocks, __ATOMIC_RELAXED)) {
        const int sent = tpacket_snd(po, m);
        if (sent != TPACKET_SND_NO_RING) return sent;
    }
    net_device* dev;
    u16 proto;
    const u8* daddr;
    int err = packet_send_target(po, m, &dev, &proto, &daddr);
    skbuff* skb = nullptr;
    if (err) return err;
    {
        const u32 reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
        const bool vnet = test_bit(PKT_VNET_HDR, &po->flags);
        packet_vnet_hdr vh = {};
        if (vnet && (err = packet_vnet_hdr_take(m, &len, &vh))) goto out_unlock;
        const int extra = packet_nofcs_extra(sk, dev);
        if ((err = min(extra, 0))) goto out_unlock;
        // An aggregate is cut into segments on its way out.
        const bool gso = vh.gso_type != VNET_HDR_GSO_NONE;
        err = -EMSGSIZE;
        if (!gso && len > packet_max_len(dev, reserve) + extra) goto out_unlock;
        if (len > 65535) goto out_unlock;
        const u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        const u32 tlen = dev->needed_tailroom;
        // A large frame whose headers the writer named keeps only those (and
        // at least a raw frame's link header) linear, the rest in pages.
        u32 linear = static_cast<u32>(len);
        if (hlen + tlen + len >= PAGE_SIZE && vh.hdr_len)
            linear = min(static_cast<u32>(len), max<u32>(vh.hdr_len, reserve));
        skb = sock_alloc_send_pskb(sk, hlen + linear + tlen, static_cast<u32>(len) - linear,
                                   m->msg_flags & MSG_DONTWAIT, &err, 0);
        if (!skb) {
            if (!err) err = -ENOBUFS;
            goto out_unlock;
        }
        skb_reserve(skb, hlen);
        skb->l3_hdr = static_cast<u16>(skb->data - skb->head);
        err = -EINVAL;
        if (sock->type == SOCK_DGRAM) {
            if (dev_hard_header(skb, dev, ntohs(proto), daddr, nullptr, static_cast<unsigned>(len)) < 0) goto out_free;
        } else if (len <= dev->hard_header_len) {
            if (net_ratelimit())
                pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, static_cast<int>(len),
                        dev->hard_header_len);
            goto out_free;
        }
        const u32 at = skb->len;
        skb_put(skb, linear);
        skb->data_len = static_cast<u32>(len) - linear;
        skb->len += skb->data_len;
        err = skb_copy_datagram_from_iter(skb, static_cast<int>(at), &m->msg_iter, static_cast<int>(len));
        if (err) goto out_free;
        // Beyond MTU and link header only a VLAN tag may add bytes.
        err = -EMSGSIZE;
        if (!gso && len > dev->mtu + reserve + extra && !packet_is_vlan(skb)) goto out_free;
        if (sock->type == SOCK_RAW) skb->l3_hdr = static_cast<u16>(skb->data - skb->head + dev->hard_header_len);
        skb->l3_proto = proto;
        skb->dev = dev;
        skb->tx_priority = sk->sk_priority;
        skb->fwmark = sk->sk_mark;
        __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_bits);
        skb->fcs_absent = extra != 0;
        packet_pick_tx_queue(dev, skb);
        if (vnet && (err = packet_vnet_hdr_apply(skb, &vh))) goto out_free;
        if (po->xmit_fn != packet_direct_xmit) packet_probe_transport_header(skb, reserve);
        // The direct transmit hands the frame to the driver as it is: one
        // still to be cut or checksummed goes through the path that does
        // that for devices without those offloads.
        err = (gso || (vh.flags & VNET_HDR_F_NEEDS_CSUM) ? dev_queue_xmit : po->xmit_fn)(skb);
        skb = nullptr;
        if (err > 0 && err != NET_XMIT_CN) {
            err = -ENOBUFS;
            goto out_unlock;
        }
        dev_put(dev);
        return static_cast<int>(len + (vnet ? sizeof vh : 0));
    }
out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
    return err;
}

int packet_sendmsg_spkt(kiocb*, socket* sock, msghdr* m, size_t len) {
    struct sock* sk = sock->sk;
    auto* spkt = static_cast<sockaddr_pkt*>(m->msg_name);
    if (!spkt) return -ENOTCONN;
    if (m->msg_namelen < static_cast<int>(offsetof(sockaddr_pkt, spkt_protocol))) return -EINVAL;
    const u16 proto = m->msg_namelen == sizeof(sockaddr_pkt) ? spkt->spkt_protocol : 0;
    char name[14];
    memcpy(name, spkt->spkt_device, sizeof name);
    name[13] = '\0';

    skbuff* skb = nullptr;
    net_device* dev;
    int err;
    int extra = 0;
    for (;;) {
        dev = dev_get_by_name(&init_net, name);
        err = -ENODEV;
        if (!dev) goto out;
        err = -ENETDOWN;
        if (!(dev->flags & IFF_UP)) goto out_put;
        extra = packet_nofcs_extra(sk, dev);
        if ((err = min(extra, 0))) goto out_put;
        err = -EMSGSIZE;
        if (len > packet_max_len(dev, dev->hard_header_len) + extra) goto out_put;
        if (skb) break;
        // Allocation may sleep: the device is looked up again after it.
        const u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        const u32 tlen = dev->needed_tailroom;
        dev_put(dev);
        skb = sock_wmalloc(sk, static_cast<u32>(len) + hlen + tlen, 0, GFP_KERNEL);
        if (!skb) return -ENOBUFS;
        skb_reserve(skb, hlen);
        skb->l3_hdr = static_cast<u16>(skb->data - skb->head);
        skb_put(skb, static_cast<u32>(len));
        err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, static_cast<int>(len));
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + extra && !packet_is_vlan(skb)) goto out_put;
    // The user's bytes begin with the link header.
    if (len > dev->hard_header_len) skb->l3_hdr = static_cast<u16>(skb->data - skb->head + dev->hard_header_len);
    skb->l3_proto = proto;
    skb->dev = dev;
    skb->tx_priority = sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_bits);
    skb->fcs_absent = extra != 0;
    packet_probe_transport_header(skb, 0);
    dev_queue_xmit(skb);
    dev_put(dev);
    return static_cast<int>(len);

out_put:
    dev_put(dev);
out:
    kfree_skb(skb);
    return err;
}
