// Packet socket ring transmit: the frames a process marked in its transmit
// ring leave in one send call and go back to the process when the device
// has freed their buffers.
#include <net/net_namespace.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>
#include <ulvek/string.h>

#include "packet_internal.h"

namespace {

constexpr int NET_XMIT_CN = 2;

u8*& frame_of(skbuff* skb) { return *reinterpret_cast<u8**>(&skb_shinfo(skb)->release_arg); }

void pending_inc(ring_state* r) {
    __atomic_fetch_add(per_cpu_ptr(r->pending, smp_processor_id()), 1u, __ATOMIC_RELAXED);
}

u32 frame_len(const pkt_sock* po, const u8* h) {
    return po->ring_version == TPACKET_V1 ? reinterpret_cast<const ring_frame_v1*>(h)->tp_len
                                          : reinterpret_cast<const ring_frame_v2*>(h)->tp_len;
}

// The frame's header offsets (link and network) as the process wrote them.
void frame_offsets(const pkt_sock* po, const u8* h, u32* mac, u32* net) {
    if (po->ring_version == TPACKET_V1) {
        *mac = reinterpret_cast<const ring_frame_v1*>(h)->tp_mac;
        *net = reinterpret_cast<const ring_frame_v1*>(h)->tp_net;
    } else {
        *mac = reinterpret_cast<const ring_frame_v2*>(h)->tp_mac;
        *net = reinterpret_cast<const ring_frame_v2*>(h)->tp_net;
    }
}

// Runs wherever the device frees the buffer, possibly while the ring is
// being removed on the other CPU: the ring is reached only through its
// published counter, inside a read-side section that its removal waits
// out before the pages go, and only when the frame is still in it.
void tpacket_destruct_skb(skbuff* skb) {
    pkt_sock* po = pkt_sk(skb->owner);
    const ring_state* r = &po->tx_ring;
    u8* h = frame_of(skb);
    {
        rcu_read_guard rcu;
        u32* pending = __atomic_load_n(&r->pending, __ATOMIC_ACQUIRE);
        if (pending && h >= r->view && h < r->view + r->nr_blocks * r->block_size) {
            __atomic_fetch_sub(per_cpu_ptr(pending, smp_processor_id()), 1u, __ATOMIC_RELAXED);
            timespec64 ts = {};
            const u32 status = TP_STATUS_AVAILABLE | packet_frame_stamp(po, skb, &ts);
            if (status != TP_STATUS_AVAILABLE) {
                if (po->ring_version == TPACKET_V1) {
                    reinterpret_cast<ring_frame_v1*>(h)->tp_sec = static_cast<u32>(ts.tv_sec);
                    reinterpret_cast<ring_frame_v1*>(h)->tp_usec = static_cast<u32>(ts.tv_nsec / 1000);
                } else {
                    reinterpret_cast<ring_frame_v2*>(h)->tp_sec = static_cast<u32>(ts.tv_sec);
                    reinterpret_cast<ring_frame_v2*>(h)->tp_nsec = static_cast<u32>(ts.tv_nsec);
                }
            }
            __packet_set_status(h, status);
        }
    }
    sock_wfree(skb);
}

// Fills the buffer for the frame at h, whose length was checked. Packet
// buffers here are linear (the stack's readers take no page fragments),
// so the frame is copied once into the buffer rather than attached. The
// frame's length, or an error that marks the frame as badly formed.
int tpacket_fill_skb(pkt_sock* po, skbuff* skb, u8* h, u32 tp_len, net_device* dev, u16 proto, const u8* addr,
                     u32 hlen) {
    struct sock* sk = &po->sk;
    const ring_state* r = &po->tx_ring;
    skb->l3_proto = proto;
    skb->dev = dev;
    skb->tx_priority = sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_bits);
    frame_of(skb) = h;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    const u32 base = po->ring_hdr_len - sizeof(sockaddr_ll);
    u32 off = base;
    if (po->tx_has_offset) {
        u32 mac, net;
        frame_offsets(po, h, &mac, &net);
        off = sk->sk_type == SOCK_DGRAM ? net : mac;
        // The data must lie inside the frame, behind its header.
        if (off < base || off > r->frame_size || tp_len > r->frame_size - off) return -EINVAL;
    }
    const u8* data = h + off;
    if (sk->sk_type == SOCK_DGRAM) {
        if (dev_hard_header(skb, dev, ntohs(proto), addr, nullptr, tp_len) < 0) return -EINVAL;
    } else if (tp_len <= dev->hard_header_len) {
        if (net_ratelimit())
            pr_warn("%s: packet size is too short (%d <= %d)\n", current->comm, static_cast<int>(tp_len),
                    dev->hard_header_len);
        return -EINVAL;
    }
    u8* to = skb_put(skb, tp_len);
    memcpy(to, data, tp_len);
    if (sk->sk_type != SOCK_DGRAM) skb->l3_hdr = static_cast<u16>(to - skb->head + dev->hard_header_len);
    if (tp_len > dev->mtu + dev->hard_header_len && !packet_is_vlan(skb)) return -EMSGSIZE;
    if (po->xmit_fn != packet_direct_xmit) packet_probe_transport_header(skb, 0);
    return static_cast<int>(tp_len);
}

}  // namespace

int tpacket_snd(pkt_sock* po, msghdr* m) {
    struct sock* sk = &po->sk;
    ring_state* r = &po->tx_ring;
    mutex_guard g(&po->pg_vec_lock);
    if (!r->blocks) return TPACKET_SND_NO_RING;
    net_device* dev;
    u16 proto;
    const u8* addr;
    int err = packet_send_target(po, m, &dev, &proto, &addr);
    if (err) return err;
    int total = 0;
    {
        const u32 frame_room = r->frame_size - (po->ring_hdr_len - sizeof(sockaddr_ll));
        const u32 dev_room = dev->mtu + dev->hard_header_len + VLAN_HLEN;
        const u32 size_max = frame_room < dev_room ? frame_room : dev_room;
        const u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        const u32 tlen = dev->needed_tailroom;
        const bool dontwait = m->msg_flags & MSG_DONTWAIT;
        err = 0;
        for (;;) {
            u8* h = pkt_frame_at(r, r->head);
            if (__packet_get_status(h) != TP_STATUS_SEND_REQUEST) {
                if (dontwait || !packet_ring_pending(r)) break;
                cond_resched();
                continue;
            }
            int tp_len = static_cast<int>(frame_len(po, h));
            skbuff* skb = nullptr;
            if (static_cast<u32>(tp_len) > size_max) {
                pr_err("packet size is too long (%d > %d)\n", tp_len, static_cast<int>(size_max));
                tp_len = -EMSGSIZE;
            } else {
                skb = sock_alloc_send_skb(sk, hlen + tlen + static_cast<u32>(tp_len), dontwait, &err);
                if (!skb) break;
                tp_len = tpacket_fill_skb(po, skb, h, static_cast<u32>(tp_len), dev, proto, addr, hlen);
            }
            if (tp_len < 0) {
                kfree_skb(skb);
                if (po->tx_loss) {
                    __packet_set_status(h, TP_STATUS_AVAILABLE);
                    r->head = r->head == r->frame_max ? 0 : r->head + 1;
                    err = 0;
                    continue;
                }
                __packet_set_status(h, TP_STATUS_WRONG_FORMAT);
                err = tp_len;
                break;
            }
            packet_pick_tx_queue(dev, skb);
            skb->release_fn = tpacket_destruct_skb;
            __packet_set_status(h, TP_STATUS_SENDING);
            pending_inc(r);
            const int rc = po->xmit_fn(skb);
            if (rc > 0 && rc != NET_XMIT_CN) {
                err = -ENOBUFS;
                // Refused and already given back: the frame stays asked
                // for.
                if (__packet_get_status(h) == TP_STATUS_AVAILABLE) {
                    __packet_set_status(h, TP_STATUS_SEND_REQUEST);
                    break;
                }
            }
            err = 0;
            r->head = r->head == r->frame_max ? 0 : r->head + 1;
            total += tp_len;
        }
    }
    dev_put(dev);
    return err ? err : total;
}
