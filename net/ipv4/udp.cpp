// UDP over IPv4 (and UDP-Lite, which shares the path): sending a datagram
// whole or corked over several calls, its header and checksum, receiving
// from the IPv4 layer with the length and checksum checks, delivery to one
// socket or to every socket of a broadcast or multicast group, ICMP errors
// to the socket that sent the offending datagram, and UDP's socket calls.
#include <asm/uaccess.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rps.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/slab.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/poll.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/xfrm.h>

namespace {

// The "Udp:" and "UdpLite:" counters.
struct udp_mib {
    unsigned long mibs[2][UDP_MIB_MAX];
};
per_cpu_var<udp_mib> udp_statistics;

// Set once for good by the first encapsulating socket.
bool udp_encap_needed;

constexpr int IOCTL_INQ = 0x467f;
constexpr int IOCTL_OUTQ = 0x7472;


}  // namespace

u16 udp_csum_finish(__wsum sum) {
    u16 c = csum_fold(sum);
    return c ? c : 0xffff;
}

namespace {

// `sum` plus the sums of the fragment buffers chained behind the head,
// each placed by its offset in the datagram.
__wsum udp_chain_sum(const skbuff* skb, __wsum sum) {
    const skbuff* frag = skb_shinfo(skb)->frag_chain;
    if (likely(!frag)) return sum;
    u32 at = skb_headlen(skb) - static_cast<u32>(skb_transport_header(skb) - skb->data);
    for (; frag; frag = frag->q_next) {
        sum = csum_block_add(sum, frag->csum, at);
        at += frag->len;
    }
    return sum;
}

}  // namespace

// The sum of the first `len` bytes from the transport header on, read
// through the chain of fragment buffers.
__wsum udp_bytes_sum(const skbuff* skb, u32 len) {
    const u8* from = skb_transport_header(skb);
    u32 n = skb_headlen(skb) - static_cast<u32>(from - skb->data);
    if (n > len) n = len;
    __wsum sum = csum_partial(from, static_cast<int>(n), 0);
    u32 at = n;
    for (const skbuff* frag = skb_shinfo(skb)->frag_chain; frag && at < len; frag = frag->q_next) {
        n = len - at < frag->len ? len - at : frag->len;
        sum = csum_block_add(sum, csum_partial(frag->data, static_cast<int>(n), 0), at);
        at += n;
    }
    return sum;
}

// Checks what is left of a datagram's checksum: 0 when it holds.
int udp_lib_checksum_complete(skbuff* skb) {
    if (skb_csum_unnecessary(skb)) return 0;
    const u8* uh = skb_transport_header(skb);
    unsigned cov = UDP_SKB_CB(skb)->cscov;
    __wsum sum = csum_partial(uh, static_cast<int>(cov), skb->csum);
    if (csum_fold(sum)) {
        skb->sum_failed = 1;
        return -1;
    }
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb->sum_ok = 1;  // verified here, not by the device
    return 0;
}

namespace {

// A datagram checked here against its pseudo-header sum: the full-packet
// sum that made the check hold is that sum's complement. One the device
// verified is left as it is (its sum was never seen).
void udp_checksum_convert(skbuff* skb, __wsum pseudo) {
    if (skb->ip_summed != CHECKSUM_UNNECESSARY || !skb->sum_ok) return;
    skb->csum = ~pseudo;
    skb->ip_summed = CHECKSUM_COMPLETE;
}


}  // namespace

void udp_stats_inc(bool lite, int field) {
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(udp_statistics).mibs[lite][field]++;
    local_irq_restore(flags);
}

unsigned long udp_stats_read(bool lite, int field) {
    unsigned long sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += per_cpu(udp_statistics, cpu).mibs[lite][field];
    return sum;
}

void udp_encap_enable() { write_once(udp_encap_needed, true); }

// ---- Sending ----

namespace {

int udplite_getfrag(void* from, char* to, int, int len, int, skbuff*) {
    auto* m = static_cast<msghdr*>(from);
    return copy_from_iter(to, static_cast<u32>(len), &m->msg_iter) == static_cast<u32>(len) ? 0 : -EFAULT;
}

// The header and checksum of a built datagram, then IPv4 output.
int udp_send_skb(skbuff* skb, ipv4_flow_key* fl, u16 dport) {
    struct sock* sk = skb->owner;
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    bool is_lite = udp_is_lite(sk);
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    u32 len = skb->len - static_cast<u32>(skb_transport_header(skb) - skb->data);
    uh->source = inet->inet_sport;
    uh->dest = dport;
    uh->len = htons(static_cast<u16>(len));
    uh->check = 0;
    if (is_lite) {
        // The coverage replaces the length; its bytes are summed here,
        // never by the device.
        u32 cscov = len;
        if ((up->lite_flags & UDPLITE_SEND_CC) && up->send_coverage < len) {
            uh->len = htons(up->send_coverage);
            if (up->send_coverage) cscov = up->send_coverage;
        }
        __wsum sum = csum_partial(uh, static_cast<int>(cscov), 0);
        uh->check = udp_csum_finish(csum_add(udp_pseudo_sum(fl->saddr, fl->daddr, len, IPPROTO_UDPLITE), sum));
        skb->ip_summed = CHECKSUM_NONE;
    } else if (sk->sk_no_check_tx) {
        skb->ip_summed = CHECKSUM_NONE;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        udp4_hwcsum(skb, fl->saddr, fl->daddr);
    } else {
        __wsum sum = csum_partial(uh, sizeof(udphdr), udp_chain_sum(skb, skb->csum));
        uh->check = udp_csum_finish(csum_add(udp_pseudo_sum(fl->saddr, fl->daddr, len, IPPROTO_UDP), sum));
    }
    int err = ip_send_skb(&init_net, skb);
    if (err) {
        if (err == -ENOBUFS && !inet->recverr) {
            UDP_INC_STATS(is_lite, UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        UDP_INC_STATS(is_lite, UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}

}  // namespace

void udp4_hwcsum(skbuff* skb, u32 src, u32 dst) {
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const u32 offset = static_cast<u32>(skb_transport_header(skb) - skb->data);
    const u32 len = skb->len - offset;
    const skbuff* frags = skb_shinfo(skb)->frag_chain;
    if (!frags) {
        // The device sums from the header on, over the pseudo-header's sum.
        skb->sum_start = skb->l4_hdr;
        skb->sum_offset = offsetof(udphdr, check);
        uh->check = static_cast<u16>(~csum_fold(udp_pseudo_sum(src, dst, len, IPPROTO_UDP)));
        return;
    }
    // The device sees only the head: the fragments' sums, then the head's
    // own bytes here.
    uh->check = 0;
    const u32 head_len = skb_headlen(skb) - offset;
    const __wsum sum = csum_partial(uh, static_cast<int>(head_len), udp_chain_sum(skb, 0));
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = udp_csum_finish(csum_add(udp_pseudo_sum(src, dst, len, IPPROTO_UDP), sum));
}
EXPORT_SYMBOL(udp4_hwcsum);

void udp_finish_csum(skbuff* skb, udphdr* uh, __wsum pseudo, u32 len, bool device) {
    if (device) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->sum_start = skb->l4_hdr;
        skb->sum_offset = offsetof(udphdr, check);
        uh->check = static_cast<u16>(~csum_fold(pseudo));
    } else {
        uh->check = 0;
        uh->check = udp_csum_finish(csum_add(pseudo, udp_bytes_sum(skb, len)));
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
}

void udp_set_csum(bool nocheck, skbuff* skb, u32 saddr, u32 daddr, int len) {
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const __wsum pseudo = udp_pseudo_sum(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP);
    const dst* d = skb_dst(skb);
    if (nocheck) {
        uh->check = 0;
        return;
    }
    if (skb_shinfo(skb)->gso_size) {
        // The segmenter finishes it for each segment.
        uh->check = static_cast<u16>(~csum_fold(pseudo));
        return;
    }
    // One device request per packet: an inner packet's pending checksum is
    // finished first, so that the outer one covers final bytes.
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
        uh->check = 0;
        return;
    }
    const bool device = d && d->dev && (d->dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM));
    udp_finish_csum(skb, uh, pseudo, static_cast<u32>(len), device);
}
EXPORT_SYMBOL(udp_set_csum);

int udp_push_pending_frames(struct sock* sk) {
    udp_sock* up = udp_sk(sk);
    inet_cork_full* cork = &up->inet.cork;
    int err = 0;
    // The checksum covers the final destination, which a source route
    // keeps in its options while the header names the first hop.
    ipv4_flow_key fl = cork->fl;
    if ((cork->base.flags & IPCORK_OPT) && cork->base.opt->opt.srr) fl.daddr = cork->base.addr;
    skbuff* skb = __ip_make_skb(sk, &cork->fl, &sk->sk_write_queue, &cork->base);
    if (IS_ERR(skb))
        err = static_cast<int>(PTR_ERR(skb));
    else if (skb)
        err = udp_send_skb(skb, &fl, cork->fl_dport);
    up->pending_len = 0;
    up->pending = 0;
    return err;
}

void udp_flush_pending_frames(struct sock* sk) {
    udp_sock* up = udp_sk(sk);
    if (up->pending) {
        up->pending_len = 0;
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}

int udp_sendmsg(kiocb*, struct sock* sk, msghdr* m, size_t len) {
    inet_sock* inet = inet_sk(sk);
    udp_sock* up = udp_sk(sk);
    bool is_lite = udp_is_lite(sk);
    if (len > 0xFFFF) return -EMSGSIZE;
    if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    bool corkreq = up->cork_flag || (m->msg_flags & MSG_MORE);
    ip_getfrag_t getfrag = is_lite ? udplite_getfrag : ip_generic_getfrag;
    int ulen = static_cast<int>(len) + static_cast<int>(sizeof(udphdr));
    ipcm_cookie ipc = {};
    rtable* rt = nullptr;
    bool connected = false;
    u32 daddr, faddr;
    u16 dport;
    int err;
    ip_options_data opt_copy;
    // What the append adds: a new datagram starts with its header.
    int append_len = static_cast<int>(len), append_hdr = 0;
    if (up->pending) {
        // Appending to a corked datagram.
        lock_sock(sk);
        if (likely(up->pending)) {
            if (unlikely(up->pending != AF_INET)) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    if (m->msg_name) {
        auto* usin = static_cast<sockaddr_in*>(m->msg_name);
        if (m->msg_namelen < static_cast<int>(sizeof(*usin))) return -EINVAL;
        if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC) return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == 0) return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
        dport = sk->sk_dport;
        connected = true;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tos = -1;
    __sock_tx_timestamp(sk, &ipc.tx_flags);
    if (sock_flag(sk, SOCK_WIFI_STATUS)) ipc.tx_flags |= SKBTX_WIFI_STATUS;
    ipc.opt_space = &opt_copy;
    if (m->msg_controllen) {
        err = ip_cmsg_send(&init_net, m, &ipc);
        if (err) return err;
        connected = false;
    }
    if (!ipc.opt) {
        // The socket's options, as they stand at this send.
        rcu_read_lock();
        if (const ip_options_data* o = read_once(inet->inet_opt)) {
            opt_copy = *o;
            ipc.opt = &opt_copy;
        }
        rcu_read_unlock();
    }
    faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        // A source route goes to its first hop.
        if (!daddr) return -EINVAL;
        faddr = ipc.opt->opt.faddr;
        connected = false;
    }
    {
        u32 saddr = ipc.addr;
        ipc.addr = daddr;
        u8 tos = static_cast<u8>(ipc.tos >= 0 ? ipc.tos : inet->tos);
        tos &= IPTOS_TOS_MASK;
        // A strict source route starts at a neighbour.
        if (sock_flag(sk, SOCK_LOCALROUTE) || (m->msg_flags & MSG_DONTROUTE) ||
            (ipc.opt && ipc.opt->opt.is_strictroute)) {
            tos |= RTO_ONLINK;
            connected = false;
        }
        if (ipv4_is_multicast(daddr)) {
            if (!ipc.oif) ipc.oif = inet->mc_index;
            if (!saddr) saddr = inet->mc_addr;
            connected = false;
        } else if (!ipc.oif) {
            ipc.oif = inet->uc_index;
        }
        ipv4_flow_key fl4 = {};
        if (connected) rt = sk_dst_check_rt(sk);
        if (!rt) {
            fl4.oif = ipc.oif;
            fl4.mark = sk->sk_mark;
            fl4.tos = tos;
            fl4.proto = sk->sk_protocol;
            fl4.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
            fl4.daddr = faddr;
            fl4.saddr = saddr;
            fl4.sport = inet->inet_sport;
            fl4.dport = dport;
            rt = ip_route_output_flow(&init_net, &fl4, sk);
            if (IS_ERR(rt)) {
                err = static_cast<int>(PTR_ERR(rt));
                if (err == -ENETUNREACH) IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
                return err;
            }
            if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
                ip_rt_put(rt);
                return -EACCES;
            }
            if (connected) {
                dst_hold(&rt->d);
                sk_dst_set_rt(sk, rt);
            }
        } else {
            fl4.daddr = daddr;
            fl4.saddr = inet->inet_saddr ? inet->inet_saddr : sk->sk_rcv_saddr;
        }
        if (m->msg_flags & MSG_CONFIRM) {
            rt->d.pending_confirm = 1;
            if ((m->msg_flags & MSG_PROBE) && !len) {
                ip_rt_put(rt);
                return 0;
            }
        }
        if (!inet->inet_sport) {
            // Not bound yet: the first send picks a port.
            lock_sock(sk);
            int busy = sk->sk_num ? 0 : sk->sk_prot->get_port(sk, 0);
            if (!busy) inet->inet_sport = htons(sk->sk_num);
            release_sock(sk);
            if (busy) {
                ip_rt_put(rt);
                return -EAGAIN;
            }
        }
        if (!corkreq) {
            skbuff* skb = ip_make_skb(sk, &fl4, getfrag, m, ulen, sizeof(udphdr), &ipc, &rt, m->msg_flags);
            fl4.daddr = daddr;  // for the checksum
            err = static_cast<int>(PTR_ERR(skb));
            if (!IS_ERR_OR_NULL(skb)) err = udp_send_skb(skb, &fl4, dport);
            else if (!skb) err = 0;
            ip_rt_put(rt);
            goto out;
        }
        lock_sock(sk);
        if (unlikely(up->pending)) {
            // Corked by another call meanwhile.
            release_sock(sk);
            ip_rt_put(rt);
            return -EINVAL;
        }
        inet_cork_full* cork = &inet->cork;
        cork->fl = fl4;
        cork->fl.daddr = faddr;
        cork->fl.saddr = fl4.saddr;
        cork->fl_dport = dport;
        cork->fl_sport = inet->inet_sport;
        up->pending = AF_INET;
    }
    append_len = ulen;
    append_hdr = sizeof(udphdr);
do_append_data:
    up->pending_len = static_cast<u16>(up->pending_len + append_len);
    err = ip_append_data(sk, &inet->cork.fl, getfrag, m, append_len, append_hdr, &ipc, &rt,
                         corkreq ? m->msg_flags | MSG_MORE : m->msg_flags);
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
        up->pending = 0;
    release_sock(sk);
    ip_rt_put(rt);
out:
    if (!err) return static_cast<int>(len);
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
        UDP_INC_STATS(is_lite, UDP_MIB_SNDBUFERRORS);
    return err;
}

// ---- Receiving ----

int __udp_queue_rcv_skb(struct sock* sk, skbuff* skb) {
    if (sk->sk_state == TCP_ESTABLISHED) {
        sk->sk_rxhash = skb->flow_hash;
        sk->sk_incoming_cpu = static_cast<u16>(smp_processor_id());
    }
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        bool is_lite = udp_is_lite(sk);
        if (rc == -ENOMEM) UDP_INC_STATS(is_lite, UDP_MIB_RCVBUFERRORS);
        UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

int udp_queue_rcv_skb(struct sock* sk, skbuff* skb) {
    udp_sock* up = udp_sk(sk);
    bool is_lite = udp_is_lite(sk);
    // The socket's inbound policy sees the datagram before a decapsulator
    // may take it.
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) goto drop;
    nf_reset(skb);
    if (read_once(udp_encap_needed) && up->encap_type) {
        if (skb->len > sizeof(udphdr) && up->encap_rcv) {
            if (udp_lib_checksum_complete(skb)) goto csum_error;
            int ret = up->encap_rcv(sk, skb);
            if (ret <= 0) {
                UDP_INC_STATS(is_lite, UDP_MIB_INDATAGRAMS);
                return -ret;
            }
        }
    }
    // A UDP-Lite receiver may ask for a minimum coverage.
    if ((up->lite_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
        if (up->recv_coverage == 0 || UDP_SKB_CB(skb)->cscov < up->recv_coverage) goto drop;
    }
    if (sk->sk_filter && udp_lib_checksum_complete(skb)) goto csum_error;
    if (sk_rmem_alloc_get(sk) + sk->sk_backlog_len > sk->sk_rcvbuf) {
        UDP_INC_STATS(is_lite, UDP_MIB_RCVBUFERRORS);
        goto drop;
    }
    ipv4_pktinfo_prepare(sk, skb);
    {
        int rc = 0;
        spin_lock(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk)) {
            rc = __udp_queue_rcv_skb(sk, skb);
        } else if (sk_backlog_add(sk, skb)) {
            spin_unlock(&sk->sk_lock.slock);
            goto drop;
        }
        spin_unlock(&sk->sk_lock.slock);
        return rc;
    }
csum_error:
    UDP_INC_STATS(is_lite, UDP_MIB_CSUMERRORS);
drop:
    UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

namespace {

constexpr int MCAST_STACK = 64;

// Hands the datagram to each collected socket: clones for all but the
// final one, which gets the packet itself.
void flush_stack(struct sock** stack, int count, skbuff* skb, int final) {
    skbuff* skb1 = nullptr;
    for (int i = 0; i < count; i++) {
        struct sock* sk = stack[i];
        if (likely(!skb1)) skb1 = (i == final) ? skb : skb_clone(skb, GFP_ATOMIC);
        if (!skb1) {
            bool is_lite = udp_is_lite(sk);
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS(is_lite, UDP_MIB_RCVBUFERRORS);
            UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
        }
        if (skb1 && udp_queue_rcv_skb(sk, skb1) <= 0) skb1 = nullptr;
        sock_put(sk);
    }
    if (unlikely(skb1)) kfree_skb(skb1);
}

// Delivers a broadcast or multicast datagram to every socket that wants it.
int __udp4_lib_mcast_deliver(skbuff* skb, const udphdr* uh, u32 saddr, u32 daddr, struct udp_table* table,
                             int proto) {
    struct sock* stack[MCAST_STACK];
    u16 hnum = ntohs(uh->dest);
    udp_slot* slot = udp_primary_slot(table, hnum);
    int dif = skb->dev ? skb->dev->ifindex : 0;
    unsigned hash2 = 0, hash2_any = 0;
    bool use_hash2 = slot->count > 10;
    if (use_hash2) {
        hash2_any = (udp4_addr_hash(0) ^ hnum) & table->slot_mask;
        hash2 = (udp4_addr_hash(daddr) ^ hnum) & table->slot_mask;
        slot = udp_secondary_slot(table, hash2);
    }
    int count = 0;
    bool delivered = false;
    for (;;) {
        spin_lock(&slot->lock);
        for (hlist_nulls_node* n = slot->chain.first; !is_a_nulls(n); n = n->next) {
            struct sock* sk = use_hash2 ? hlist_nulls_entry(n, struct sock, addr_port_link)
                                        : hlist_nulls_entry(n, struct sock, sk_nulls_node);
            if (!__udp_is_mcast_sock(sk, uh->dest, daddr, uh->source, saddr, dif)) continue;
            if (unlikely(count == MCAST_STACK)) {
                flush_stack(stack, count, skb, -1);
                delivered = true;
                count = 0;
            }
            stack[count++] = sk;
            sock_hold(sk);
        }
        spin_unlock(&slot->lock);
        // Then the wildcard address's secondary slot, once.
        if (use_hash2 && hash2_any != hash2) {
            hash2 = hash2_any;
            slot = udp_secondary_slot(table, hash2_any);
            continue;
        }
        break;
    }
    if (count) {
        flush_stack(stack, count, skb, count - 1);
    } else {
        if (!delivered) UDP_INC_STATS(proto == IPPROTO_UDPLITE, UDP_MIB_IGNOREDMULTI);
        consume_skb(skb);
    }
    return 0;
}

}  // namespace

// UDP-Lite's coverage from the length field; 0 when acceptable.
int udplite_checksum_init(skbuff* skb, const udphdr* uh) {
    u16 cscov = ntohs(uh->len);
    if (cscov == 0) {
        UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);  // whole datagram
    } else if (cscov < 8) {
        return 1;
    } else if (cscov > skb->len) {
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

int __udp4_lib_rcv(skbuff* skb, struct udp_table* table, int proto) {
    bool is_lite = proto == IPPROTO_UDPLITE;
    rtable* rt = skb_rtable(skb);
    // The header is read in place: bring it into the linear area.
    if (!pskb_may_pull(skb, sizeof(udphdr))) goto drop;
    {
        auto* uh = reinterpret_cast<const udphdr*>(skb_transport_header(skb));
        u32 ulen = ntohs(uh->len);
        u32 saddr = ip_hdr(skb)->saddr;
        u32 daddr = ip_hdr(skb)->daddr;
        if (ulen > skb->len) goto short_packet;
        UDP_SKB_CB(skb)->partial_cov = 0;
        UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
        if (!is_lite) {
            if (ulen < sizeof(udphdr)) goto short_packet;
            if (ulen < skb->len) {
                if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
                skb_trim(skb, ulen);
                UDP_SKB_CB(skb)->cscov = static_cast<u16>(ulen);
            }
        } else {
            if (uh->check == 0 || udplite_checksum_init(skb, uh)) goto csum_error;
        }
        // The checksum: verified now, or left for the copy to the reader.
        // One still left to the device was never summed: this host sent
        // it to itself.
        if (skb->sum_failed) goto csum_error;
        if (skb->ip_summed == CHECKSUM_PARTIAL) skb->ip_summed = CHECKSUM_UNNECESSARY;
        if (skb->ip_summed != CHECKSUM_UNNECESSARY) {
            if (!is_lite && uh->check == 0) {
                skb->ip_summed = CHECKSUM_UNNECESSARY;
            } else {
                __wsum pseudo = udp_pseudo_sum(saddr, daddr, skb->len, static_cast<u8>(proto));
                if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
                    skb->ip_summed = CHECKSUM_UNNECESSARY;
                } else {
                    skb->ip_summed = CHECKSUM_NONE;
                    skb->csum = pseudo;
                    if (skb->len <= UDP_CSUM_EARLY_MAX && udp_lib_checksum_complete(skb)) goto csum_error;
                }
            }
        }
        struct sock* sk = skb_steal_sock(skb);
        if (!sk) {
            if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
                return __udp4_lib_mcast_deliver(skb, uh, saddr, daddr, table, proto);
            int dif = rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
            sk = __udp4_lib_lookup(saddr, uh->source, daddr, uh->dest, dif, table);
            // A reader of packet sums gets the full-packet sum of a datagram
            // whose check was already done here.
            if (sk && inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk))
                udp_checksum_convert(skb, udp_pseudo_sum(saddr, daddr, skb->len, static_cast<u8>(proto)));
        }
        if (sk) {
            // The route stays cached for the socket's next datagrams.
            if (unlikely(read_once(sk->sk_rx_dst) != &rt->d)) inet_sk_rx_dst_set(sk, skb);
            int ret = udp_queue_rcv_skb(sk, skb);
            sock_put(sk);
            return ret > 0 ? -ret : 0;
        }
        // Nobody listens: the sender hears of it, if the datagram is sound.
        if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop;
        nf_reset(skb);
        if (udp_lib_checksum_complete(skb)) goto csum_error;
        UDP_INC_STATS(is_lite, UDP_MIB_NOPORTS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
        kfree_skb(skb);
        return 0;
    }
short_packet:
    if (net_ratelimit()) {
        // Reached only with the header pulled.
        const auto* uh = reinterpret_cast<const udphdr*>(skb_transport_header(skb));
        pr_debug("UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n", is_lite ? "-Lite" : "",
                 &ip_hdr(skb)->saddr, ntohs(uh->source), ntohs(uh->len), skb->len, &ip_hdr(skb)->daddr,
                 ntohs(uh->dest));
    }
    goto drop;
csum_error:
    UDP_INC_STATS(is_lite, UDP_MIB_CSUMERRORS);
drop:
    UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

namespace {

int udp_rcv(skbuff* skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

}  // namespace

// An ICMP error about a datagram this host sent; skb->data is the quoted
// IP header, followed by at least 8 bytes of its UDP header.
void __udp4_lib_err(skbuff* skb, u32 info, struct udp_table* table) {
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    const auto* uh = reinterpret_cast<const udphdr*>(skb->data + iph->ihl * 4);
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(skb));
    int type = icmph->type, code = icmph->code;
    int dif = skb->dev ? skb->dev->ifindex : 0;
    struct sock* sk = __udp4_lib_lookup(iph->daddr, uh->dest, iph->saddr, uh->source, dif, table);
    if (!sk) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return;
    }
    inet_sock* inet = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
    case ICMP_SOURCE_QUENCH: goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno_;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    }
    if (!inet->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED) goto out;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest, info, const_cast<u8*>(reinterpret_cast<const u8*>(uh + 1)));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

namespace {

void udp_err(skbuff* skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }

// Takes bad datagrams off the head of the queue; the length of the first
// good one, or 0.
unsigned first_packet_length(struct sock* sk) {
    skbuff_queue* rcvq = &sk->sk_receive_queue;
    skbuff_queue list_kill;
    __skb_queue_head_init(&list_kill);
    unsigned long flags;
    spin_lock_irqsave(&rcvq->lock, flags);
    skbuff* skb;
    while ((skb = skb_peek(rcvq)) && udp_lib_checksum_complete(skb)) {
        bool is_lite = udp_is_lite(sk);
        UDP_INC_STATS(is_lite, UDP_MIB_CSUMERRORS);
        UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        __skb_queue_tail(&list_kill, skb);
    }
    unsigned res = skb ? skb->len : 0;
    spin_unlock_irqrestore(&rcvq->lock, flags);
    if (!skb_queue_empty(&list_kill)) {
        bool slow = lock_sock_fast(sk);
        while ((skb = __skb_dequeue(&list_kill))) kfree_skb(skb);
        sk_mem_reclaim_partial(sk);
        unlock_sock_fast(sk, slow);
    }
    return res;
}

}  // namespace

int udp_ioctl(struct sock* sk, int cmd, unsigned long arg) {
    int amount;
    switch (cmd) {
    case IOCTL_OUTQ: amount = sk_wmem_alloc_get(sk); break;
    case IOCTL_INQ: {
        unsigned first = first_packet_length(sk);
        amount = first ? static_cast<int>(first - sizeof(udphdr)) : 0;
        break;
    }
    default: return -ENOIOCTLCMD;
    }
    return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

int udp_recvmsg(kiocb*, struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
    if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
    bool is_lite = udp_is_lite(sk);
    int err;
try_again:
    int peeked, off = 0;
    skbuff* skb = __skb_recv_datagram(sk, static_cast<unsigned>(flags) | (noblock ? MSG_DONTWAIT : 0), &peeked,
                                      &off, &err);
    if (!skb) return err;
    u32 ulen = skb->len - sizeof(udphdr);
    u32 copied = len < ulen ? static_cast<u32>(len) : ulen;
    if (copied < ulen) m->msg_flags |= MSG_TRUNC;
    bool bad = false;
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb)) bad = true;
    }
    if (!bad) {
        if (skb_csum_unnecessary(skb)) {
            err = skb_copy_datagram_iter(skb, sizeof(udphdr), &m->msg_iter, static_cast<int>(copied));
        } else {
            // Summed while copied (all of it fits: a truncated one was
            // verified above).
            err = skb_copy_and_csum_datagram_msg(skb, sizeof(udphdr), m);
            if (err == -EINVAL) bad = true;
        }
    }
    if (bad) {
        // Counted once, by whoever takes it off the queue.
        bool slow = lock_sock_fast(sk);
        if (!skb_kill_datagram(sk, skb, static_cast<unsigned>(flags))) {
            UDP_INC_STATS(is_lite, UDP_MIB_CSUMERRORS);
            UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
        }
        unlock_sock_fast(sk, slow);
        if (noblock) return -EAGAIN;
        m->msg_flags &= ~MSG_TRUNC;
        goto try_again;
    }
    if (unlikely(err)) {
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            UDP_INC_STATS(is_lite, UDP_MIB_INERRORS);
        }
        skb_free_datagram_locked(sk, skb);
        return err;
    }
    if (!peeked) UDP_INC_STATS(is_lite, UDP_MIB_INDATAGRAMS);
    sock_recv_ts_and_drops(m, sk, skb);
    if (m->msg_name) {
        auto* sin = static_cast<sockaddr_in*>(m->msg_name);
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        sin->sin_port = reinterpret_cast<const udphdr*>(skb->data)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        *addr_len = sizeof(*sin);
    }
    if (inet_sk(sk)->cmsg_flags) ip_cmsg_recv_offset(m, skb, sizeof(udphdr));
    err = static_cast<int>((flags & MSG_TRUNC) ? ulen : copied);
    skb_free_datagram_locked(sk, skb);
    return err;
}

unsigned udp_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    unsigned mask = datagram_poll(f, sock, wait);
    // Only bad datagrams queued: not readable after all.
    if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
        !first_packet_length(sk))
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}

int udp_disconnect(struct sock* sk, int) {
    inet_sock* inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk->sk_rxhash = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->sk_rcv_saddr = 0;
        if (sk->sk_family == AF_INET6) memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
        if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    sk_dst_reset(sk);
    return 0;
}

void udp_destroy_sock(struct sock* sk) {
    udp_sock* up = udp_sk(sk);
    bool slow = lock_sock_fast(sk);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    sk_dst_reset(sk);
    if (read_once(udp_encap_needed) && up->encap_type && up->encap_destroy) up->encap_destroy(sk);
}

void udp_lib_close(struct sock* sk, long) { sk_common_release(sk); }

int udp_lib_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen,
                       int (*push_pending_frames)(struct sock*)) {
    udp_sock* up = udp_sk(sk);
    bool is_udplite = udp_is_lite(sk);
    (void)level;
    if (optlen < sizeof(int)) return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int*>(optval))) return -EFAULT;
    switch (optname) {
    case UDP_CORK:
        if (val) {
            up->cork_flag = 1;
        } else {
            up->cork_flag = 0;
            lock_sock(sk);
            push_pending_frames(sk);
            release_sock(sk);
        }
        return 0;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            up->encap_rcv = val ? xfrm4_udp_encap_rcv : nullptr;
            [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
            up->encap_type = static_cast<u8>(val);
            udp_encap_enable();
            return 0;
        default: return -ENOPROTOOPT;
        }
    case UDP_NO_CHECK6_TX: up->no_check6_tx = val ? 1 : 0; return 0;
    case UDP_NO_CHECK6_RX: up->no_check6_rx = val ? 1 : 0; return 0;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
        if (!is_udplite) return -ENOPROTOOPT;
        if (val != 0 && val < 8) val = 8;
        else if (val > 0xFFFF) val = 0xFFFF;
        if (optname == UDPLITE_SEND_CSCOV) {
            up->send_coverage = static_cast<u16>(val);
            up->lite_flags |= UDPLITE_SEND_CC;
        } else {
            up->recv_coverage = static_cast<u16>(val);
            up->lite_flags |= UDPLITE_RECV_CC;
        }
        return 0;
    default: return -ENOPROTOOPT;
    }
}

int udp_lib_getsockopt(struct sock* sk, int, int optname, char* optval, int* optlen) {
    udp_sock* up = udp_sk(sk);
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    // Taken as unsigned: a negative length reads the whole value.
    if (static_cast<unsigned>(len) > sizeof(int)) len = sizeof(int);
    int val;
    switch (optname) {
    case UDP_CORK: val = up->cork_flag; break;
    case UDP_ENCAP: val = up->encap_type; break;
    case UDP_NO_CHECK6_TX: val = up->no_check6_tx; break;
    case UDP_NO_CHECK6_RX: val = up->no_check6_rx; break;
    case UDPLITE_SEND_CSCOV: val = up->send_coverage; break;
    case UDPLITE_RECV_CSCOV: val = up->recv_coverage; break;
    default: return -ENOPROTOOPT;
    }
    if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<unsigned long>(len))) return -EFAULT;
    return 0;
}

int udp_sendpage(struct sock* sk, page* pg, int offset, size_t size, int flags) {
    udp_sock* up = udp_sk(sk);
    if (flags & MSG_SENDPAGE_NOTLAST) flags |= MSG_MORE;
    if (!up->pending) {
        // The destination comes from a connected socket: an empty corked
        // send opens the datagram.
        msghdr m = {};
        m.msg_flags = static_cast<unsigned>(flags | MSG_MORE);
        int ret = udp_sendmsg(nullptr, sk, &m, 0);
        if (ret < 0) return ret;
    }
    lock_sock(sk);
    if (unlikely(!up->pending)) {
        release_sock(sk);
        return -EINVAL;
    }
    int ret = ip_append_page(sk, &up->inet.cork.fl, pg, offset, size, static_cast<unsigned>(flags));
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        return static_cast<int>(sock_no_sendpage(sk->sk_socket, pg, offset, size, flags));
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
    } else {
        up->pending_len = static_cast<u16>(up->pending_len + size);
        if (!(up->cork_flag || (flags & MSG_MORE))) ret = udp_push_pending_frames(sk);
        if (!ret) ret = static_cast<int>(size);
    }
    release_sock(sk);
    return ret;
}

int udp_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen) {
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen) {
    if (level == SOL_UDP || level == SOL_UDPLITE) return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

namespace {

const ip_proto_handler udp_protocol = {
    .early_demux = udp_v4_early_demux,
    .handler = udp_rcv,
    .err_handler = udp_err,
    .flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

}  // namespace

atomic_t udp_memory_allocated;
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;

proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .accept = nullptr,
    .ioctl = udp_ioctl,
    .init = nullptr,
    .destroy = udp_destroy_sock,
    .shutdown = nullptr,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .bind = nullptr,
    .backlog_rcv = __udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_RCU_FREE,  // datagram lookups take no lock
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .name = "UDP",
};

void udp_init() {
    udp_table_init(&udp_table, "UDP");
    // An eighth of the buffer pages free now, at least 128.
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128) limit = 128;
    sysctl_udp_mem[0] = static_cast<long>(limit / 4 * 3);
    sysctl_udp_mem[1] = static_cast<long>(limit);
    sysctl_udp_mem[2] = static_cast<long>(limit / 4 * 6);
    sysctl_udp_rmem_min = 4096;
    sysctl_udp_wmem_min = 4096;
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0) pr_crit("IPv4: %s: Cannot add UDP protocol\n", "inet_init");
    if (udp4_proc_init()) pr_err("IPv4: /proc/net/udp not created\n");
}
