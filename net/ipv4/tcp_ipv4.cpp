// IPv4 TCP: segment reception (checks, socket lookup, backlog), ICMP
// errors about our segments (unreachable, path MTU), the resets and ACKs
// that belong to no socket, active open, the checksum of outgoing
// segments, the initial sequence numbers, the protocol handler and
// /proc/net/tcp.
#include <net/icmp.h>
#include <net/busy_poll.h>
#include <net/inet_sock.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/rps.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <uapi/ulvek/in.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/netdevice.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/xfrm.h>

#include "ip_seq_walk.h"
#include "ipv4_internal.h"

namespace {

// A reset or ACK that no full socket sends, answering `skb`: the header
// `rep` (`len` bytes with its options), summed over the reply's
// pseudo-header and sent back along the segment's path from this CPU's
// control socket, with the segment's IP options reversed.
void tcp_v4_send_ctl(skbuff* skb, tcphdr* rep, unsigned len, ip_reply_arg* arg) {
    const iphdr* iph = ip_hdr(skb);
    rep->source = tcp_hdr(skb)->dest;
    rep->dest = tcp_hdr(skb)->source;
    rep->doff = static_cast<u8>(len / 4);
    arg->data = rep;
    arg->csum = tcp_v4_pseudo_sum(iph->daddr, iph->saddr, len, 0);
    arg->csumoffset = offsetof(tcphdr, check) / 2;
    // The control socket is this CPU's while its softirqs are off.
    local_bh_disable();
    ip_send_unicast_reply(init_net.ipv4.tcp_sk[smp_processor_id()], skb, iph->saddr, iph->daddr, arg, len);
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
    local_bh_enable();
}

void tcp_v4_fill_cb(skbuff* skb, const iphdr* iph, const tcphdr* th) {
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u32 seq = ntohl(th->seq);
    tcb->seg_seq = seq;
    tcb->seg_end_seq = seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                       th->doff * 4u;
    tcb->seg_ack = ntohl(th->ack_seq);
    tcb->timewait_isn = 0;
    tcb->hdr_flags = th->flags;
    tcb->sack_bits = 0;
    tcb->sack_off = 0;
    tcb->tos_byte = iph->tos;
}

bool tcp_checksum_ok(skbuff* skb, const iphdr* iph) {
    // A merged aggregate comes up partial: each segment was checked.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL) return true;
    __wsum sum = tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb->len, 0);
    return csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), sum)) == 0;
}

// The connection a segment for a listener belongs to when its request is
// gone because a child was made from it: referenced, or null.
struct sock* tcp_v4_listen_child(struct sock* sk, const skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    return __inet_lookup_established(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, sk->sk_num, skb->in_ifindex);
}

// The segment that made or found a child (whose spin lock the caller
// holds; released here), for the child: the listener learns of a child
// that left SYN-RECEIVED with it. Non-zero: the caller answers with a reset.
int tcp_child_process(struct sock* parent, struct sock* child, skbuff* skb) {
    int ret = 0;
    if (!sock_owned_by_user(child)) {
        const int was = child->sk_state;
        ret = tcp_rcv_state_process(child, skb);
        if (!ret && was == TCP_SYN_RECV && child->sk_state != TCP_SYN_RECV) parent->sk_data_ready(parent);
    } else if (sk_backlog_add(child, skb)) {
        kfree_skb(skb);
    }
    spin_unlock(&child->sk_lock.slock);
    return ret;
}

// A segment for a listener: the final ACK of a pending request (or of a
// cookie handshake) makes a child, which then takes the segment.
int tcp_v4_listen_rcv(struct sock* sk, skbuff* skb) {
    request_sock** prev = nullptr;
    request_sock* req = tcp_find_req(sk, skb, &prev);
    struct sock* child = sk;
    struct sock* found = nullptr;
    if (req) {
        child = tcp_check_req(sk, skb, req, prev);
    } else if ((found = tcp_v4_listen_child(sk, skb)) != nullptr) {
        // Segments queued on the busy listener behind the ACK that made
        // this child belong to the child, not to the listener, which would
        // answer them with a reset.
        if (found->sk_state == TCP_TIME_WAIT) {
            inet_twsk_put(inet_twsk(found));
            kfree_skb(skb);
            return 0;
        }
        child = found;
    } else if (!(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_SYN)) {
        child = cookie_v4_check(sk, skb);
    }
    if (!child) {
        kfree_skb(skb);
        return 0;
    }
    if (child == sk) {
        if (tcp_rcv_state_process(sk, skb)) {
            tcp_v4_send_reset(sk, skb);
            kfree_skb(skb);
        }
        return 0;
    }
    // A child just made comes locked; one found in the tables does not.
    if (found) spin_lock(&child->sk_lock.slock);
    if (tcp_child_process(sk, child, skb)) {
        tcp_v4_send_reset(child, skb);
        kfree_skb(skb);
    }
    if (found) sock_put(found);
    return 0;
}

}  // namespace

// A connect may take over the four-tuple of `tw` in TIME-WAIT only when
// the old connection ran timestamps (PAWS then sorts the incarnations'
// segments apart), and, unless the socket was bound to its port by the
// user, when "tcp_tw_reuse" allows it and the old one's last timestamp
// is more than a second old. The new connection starts past the old
// send space, with the old one's last timestamp.
bool tcp_twsk_unique(struct sock* sk, inet_timewait_sock* tw, bool bound) {
    const u32 stamp = tw->tw_ts_sec;
    if (!stamp || (!bound && !(sysctl_tcp_tw_reuse && tcp_seconds() - stamp > 1))) return false;
    tcp_sock* tp = tcp_sk(sk);
    const u32 seq = tw->tw_send_next + 65537;
    tp->queued_end_seq = seq ? seq : 1;
    tp->peer_opts.ts_echo_value = tw->tw_ts_echo;
    tp->peer_opts.ts_recent_sec = stamp;
    return true;
}

// Leaves the sum to whoever finishes the segment (the device, or
// segmentation): only the pseudo-header's sum goes in the header.
static void tcp_v4_partial_csum(skbuff* skb, u32 saddr, u32 daddr, u32 len) {
    tcp_hdr(skb)->check = static_cast<u16>(~csum_fold(tcp_v4_pseudo_sum(saddr, daddr, len, 0)));
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = skb->l4_hdr;
    skb->sum_offset = offsetof(tcphdr, check);
}

void __tcp_v4_send_check(skbuff* skb, u32 saddr, u32 daddr) {
    tcphdr* th = tcp_hdr(skb);
    const int off = static_cast<int>(skb_transport_header(skb) - skb->data);
    u32 len = skb->len - static_cast<u32>(off);
    th->check = 0;
    if (skb_shinfo(skb)->gso_size) {
        // Segmentation sums every segment it makes: only the pseudo-header
        // here, as a device that segments expects.
        tcp_v4_partial_csum(skb, saddr, daddr, len);
        return;
    }
    __wsum sum = tcp_v4_pseudo_sum(saddr, daddr, len, 0);
    // The payload may lie in page fragments.
    th->check = csum_fold(skb_is_nonlinear(skb) ? skb_checksum(skb, off, static_cast<int>(len), sum)
                                                : csum_partial(th, static_cast<int>(len), sum));
    skb->ip_summed = CHECKSUM_NONE;
}

void tcp_v4_send_check(struct sock* sk, skbuff* skb) {
    if (!skb_shinfo(skb)->gso_size && (sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
        // The device sums the segment over the pseudo-header's sum.
        tcp_v4_partial_csum(skb, sk->sk_rcv_saddr, sk->sk_daddr, skb->len);
        return;
    }
    __tcp_v4_send_check(skb, sk->sk_rcv_saddr, sk->sk_daddr);
}

constexpr inet_csk_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 16,  // an IPv6 fragment header, for a mapped address
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

void tcp_v4_send_reset(const struct sock* sk, skbuff* skb) {
    const tcphdr* th = tcp_hdr(skb);
    if (th->flags & TCPHDR_RST) return;
    if (skb_rtable(skb) && skb_rtable(skb)->rt_type != RTN_LOCAL) return;
    tcphdr rep = {};
    if (th->flags & TCPHDR_ACK) {
        rep.seq = th->ack_seq;
        rep.flags = TCPHDR_RST;
    } else {
        rep.ack_seq = htonl(TCP_SKB_CB(skb)->seg_end_seq);
        rep.flags = TCPHDR_RST | TCPHDR_ACK;
    }
    ip_reply_arg arg = {};
    arg.flags = sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0;
    arg.bound_dev_if = sk ? sk->sk_bound_dev_if : 0;
    arg.tos = ip_hdr(skb)->tos;
    tcp_v4_send_ctl(skb, &rep, sizeof(rep), &arg);
    TCP_INC_STATS(TCP_MIB_OUTRSTS);
}

void tcp_v4_send_ack(skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags, u8 tos) {
    struct {
        tcphdr th;
        u32 opt[TCPOLEN_TSTAMP_ALIGNED / 4];
    } rep = {};
    unsigned len = sizeof(rep.th);
    if (tsecr) {
        const u8 head[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
        memcpy(&rep.opt[0], head, sizeof(head));
        rep.opt[1] = htonl(tsval);
        rep.opt[2] = htonl(tsecr);
        len += TCPOLEN_TSTAMP_ALIGNED;
    }
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.flags = TCPHDR_ACK;
    rep.th.window = htons(static_cast<u16>(win > 65535 ? 65535 : win));
    ip_reply_arg arg = {};
    arg.flags = reply_flags;
    arg.bound_dev_if = oif;
    arg.tos = tos;
    tcp_v4_send_ctl(skb, &rep.th, len, &arg);
}

// A pending request answers a stray segment with where its handshake
// stands; a Fast Open child, still in its handshake, from where it is.
void tcp_v4_reqsk_send_ack(const struct sock* sk, skbuff* skb, const request_sock* req) {
    const u32 seq = sk->sk_state == TCP_LISTEN ? req->own_isn + 1 : tcp_sk(sk)->send_next;
    tcp_v4_send_ack(skb, seq, req->req_recv_next, req->req_recv_window, tcp_time_stamp(), req->req_ts_echo, 0,
                    inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}

int tcp_v4_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* inet = inet_sk(sk);
    tcp_sock* tp = tcp_sk(sk);
    if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    if (!usin->sin_port) return -ECONNREFUSED;
    u32 daddr = usin->sin_addr.s_addr;
    // A source route leaves through its first hop.
    const ip_options_data* opt = inet->inet_opt;
    u32 nexthop = daddr;
    if (opt && opt->opt.srr) {
        if (!daddr) return -EINVAL;
        nexthop = opt->opt.faddr;
    }
    ipv4_flow_key fl = {};
    fl.daddr = nexthop;
    fl.saddr = inet->inet_saddr;
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    fl.proto = IPPROTO_TCP;
    fl.tos = ip_sock_rt_tos(sk);
    fl.sport = inet->inet_sport;
    fl.dport = usin->sin_port;
    rtable* rt = ip_route_output_flow(&init_net, &fl, sk);
    if (IS_ERR(rt)) {
        int err = static_cast<int>(PTR_ERR(rt));
        if (err == -ENETUNREACH) IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }
    // The route completes the flow: a connect to 0.0.0.0 goes to this host.
    if (!opt || !opt->opt.srr) daddr = fl.daddr;
    if (!inet->inet_saddr) inet->inet_saddr = fl.saddr;
    sk->sk_rcv_saddr = inet->inet_saddr;
    // A timestamp kept from a connection to another peer says nothing of
    // this one. Without one, and with time-waits recycled, the peer's last
    // timestamp from the metrics cache stands in for the time-wait that
    // would have kept it.
    bool fetch_stamp = false;
    if (tp->peer_opts.ts_recent_sec && sk->sk_daddr != daddr) {
        tp->peer_opts.ts_echo_value = 0;
        tp->peer_opts.ts_recent_sec = 0;
        // Nor does the sequence space it left behind.
        if (!tp->repair_mode) tp->queued_end_seq = 0;
    } else {
        fetch_stamp = sysctl_tcp_tw_recycle && !tp->peer_opts.ts_recent_sec && fl.daddr == daddr;
    }
    sk->sk_dport = usin->sin_port;
    sk->sk_daddr = daddr;
    if (fetch_stamp) tcp_fetch_timewait_stamp(sk, &rt->d);
    inet_csk(sk)->ext_hdr_len = opt ? opt->opt.optlen : 0;
    // Until the SYN-ACK says otherwise, the peer takes the minimum.
    tp->peer_opts.peer_mss_limit = TCP_MSS_DEFAULT;
    ip_sk_dst_reset(sk);
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->d);  // the lookup's reference moves to the cache
    tcp_set_state(sk, TCP_SYN_SENT);
    // A disconnect leaves the next sequence space here; the hashing sets
    // it when it takes over a tuple in TIME-WAIT.
    int err = inet_hash_connect(&tcp_death_row, sk);
    if (!err)
        sk->sk_txhash = jhash_3words(sk->sk_rcv_saddr, sk->sk_daddr,
                                     (static_cast<u32>(inet->inet_sport) << 16) | sk->sk_dport, 0);
    if (!err && xfrm_output_policy_possible(sk)) {
        // IPsec selectors may name ports: route again now that the flow has
        // its source port.
        fl.sport = inet->inet_sport;
        fl.dport = sk->sk_dport;
        rt = ip_route_output_flow(&init_net, &fl, sk);
        if (IS_ERR(rt)) {
            err = static_cast<int>(PTR_ERR(rt));
        } else {
            ip_sk_dst_reset(sk);
            sk_setup_caps(sk, &rt->d);
        }
    }
    if (err) {
        tcp_set_state(sk, TCP_CLOSE);
        ip_sk_dst_reset(sk);
        sk->sk_dport = 0;
        return err;
    }
    // Under repair the send sequence was set by TCP_QUEUE_SEQ; a
    // connection after a time-wait it took over, or after a disconnect,
    // starts where it was told.
    tp->isn = tp->repair_mode || tp->queued_end_seq
                  ? tp->queued_end_seq
                  : secure_tcp_sequence_number(sk->sk_rcv_saddr, sk->sk_daddr, inet->inet_sport, sk->sk_dport);
    inet->inet_id = static_cast<u16>(tp->isn ^ jiffies);
    err = tcp_connect(sk);
    if (err) {
        tcp_set_state(sk, TCP_CLOSE);
        ip_sk_dst_reset(sk);
        sk->sk_dport = 0;
    }
    return err;
}

// Before the route lookup: a segment of an established or time-wait
// connection takes its socket, and the connection's input route when it
// was learnt on the interface the segment came in on.
void tcp_v4_early_demux(skbuff* skb) {
    if (skb->rx_kind != PACKET_HOST) return;
    if (skb_headlen(skb) < ip_hdrlen(skb) + sizeof(tcphdr)) return;
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    if (th->doff < sizeof(tcphdr) / 4) return;
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                                ntohs(th->dest), skb->in_ifindex);
    if (!sk) return;
    skb->owner = sk;
    skb->release_fn = sock_edemux;
    if (sk->sk_state != TCP_TIME_WAIT) inet_sk_rx_dst_attach(sk, skb, skb->in_ifindex);
}

int tcp_v4_do_rcv(struct sock* sk, skbuff* skb) {
    // Segments held for a sleeping reader came before this one: a task
    // that took the socket first (a writer, say) processes them now, or
    // this one would be taken for out of order.
    if (sock_owned_by_user(sk) && !skb_queue_empty(&tcp_sk(sk)->reader.pending_queue)) tcp_pending_flush(sk);
    // Receive flow steering follows the connection's readers.
    if (sk->sk_state != TCP_LISTEN) sock_rps_save_rxhash(sk, skb);
    // Busy polling, likewise, polls where the segments come in.
    sk_mark_napi_id(sk, skb);
    if (sk->sk_state == TCP_ESTABLISHED) {
        // The input route is cached for early demultiplexing while it holds
        // for the interface the segments come in on.
        if (!inet_sk_rx_dst_check(sk, skb->in_ifindex)) inet_sk_rx_dst_set(sk, skb);
        tcp_rcv_established(sk, skb);
        return 0;
    }
    if (sk->sk_state == TCP_LISTEN) return tcp_v4_listen_rcv(sk, skb);
    if (tcp_rcv_state_process(sk, skb)) {
        tcp_v4_send_reset(sk, skb);
        kfree_skb(skb);
    }
    return 0;
}

namespace {

// The ACK a time-wait sock answers with: its sequence, the window it
// still offers and, when the connection ran them, its timestamps.
void tcp_v4_timewait_ack(const inet_timewait_sock* tw, skbuff* skb) {
    tcp_v4_send_ack(skb, tw->tw_send_next, tw->tw_recv_next, tw->tw_recv_window >> tw->tw_recv_scale,
                    tcp_time_stamp() + tw->tw_ts_shift, tw->tw_ts_echo, tw->sk_bound_dev_if,
                    tw->tw_was_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos_value);
}

// A segment for a time-wait sock, whose reference the caller passes: the
// listener (referenced) that takes a SYN starting a new incarnation, or
// null when the segment was answered here and freed.
struct sock* tcp_v4_timewait_rcv(inet_timewait_sock* tw, skbuff* skb, int dif) {
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(tw);
        kfree_skb(skb);
        return nullptr;
    }
    switch (tcp_timewait_state_process(tw, skb, tcp_hdr(skb))) {
    case TCP_TW_SYN: {
        const iphdr* iph = ip_hdr(skb);
        const tcphdr* th = tcp_hdr(skb);
        struct sock* l = __inet_lookup_listener(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest), dif);
        if (l) {
            inet_twsk_deschedule(tw, &tcp_death_row);
            inet_twsk_put(tw);
            return l;
        }
        // No listener: answered as any other segment would be.
        tcp_v4_timewait_ack(tw, skb);
        inet_twsk_put(tw);
        break;
    }
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(tw, skb);
        inet_twsk_put(tw);
        break;
    case TCP_TW_RST:
        tcp_v4_send_reset(nullptr, skb);
        break;
    case TCP_TW_SUCCESS:
        break;
    }
    kfree_skb(skb);
    return nullptr;
}

}  // namespace

int tcp_pending_flush(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    skbuff_queue* q = &tp->reader.pending_queue;
    // Taken off the queue first: the processing looks at it again.
    skbuff* skb = q->q_next;
    skbuff* const end = reinterpret_cast<skbuff*>(q);
    __skb_queue_head_init(q);
    tp->reader.pending_memory = 0;
    int n = 0;
    while (skb != end) {
        skbuff* next = skb->q_next;
        skb->q_next = skb->q_prev = nullptr;
        sk->sk_backlog_rcv(sk, skb);
        skb = next;
        n++;
    }
    return n;
}

bool tcp_prequeue(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    if (sysctl_tcp_low_latency || !tp->reader.reader_task) return false;
    // A bare ACK is cheaper done here than a wake-up, unless data wait
    // before it (they must be processed first).
    if (skb->len <= tcp_hdr(skb)->doff * 4u && skb_queue_empty(&tp->reader.pending_queue)) return false;
    // The segment outlives the receive path's RCU section: its borrowed
    // route is dropped when the socket caches one, else held.
    if (read_once(sk->sk_rx_dst))
        skb_dst_drop(skb);
    else
        skb_dst_force(skb);
    __skb_queue_tail(&tp->reader.pending_queue, skb);
    tp->reader.pending_memory += static_cast<int>(skb->mem_charge);
    if (tp->reader.pending_memory > sk->sk_rcvbuf) {
        // The reader is not getting to run: process what it holds here.
        BUG_ON(sock_owned_by_user(sk));
        NET_ADD_STATS(NET_MIB_TCPPREQUEUEDROPPED, static_cast<unsigned long>(tcp_pending_flush(sk)));
    } else if (skb_queue_len(&tp->reader.pending_queue) == 1) {
        if (waitqueue_head* wq = sk_sleep(sk))
            __wake_up_sync_key(wq, TASK_INTERRUPTIBLE, 1,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(POLLIN | POLLRDNORM | POLLRDBAND)));
        // Should the reader not be scheduled in time, the delayed-ACK
        // timer processes the queue (and ACKs) well before an RTO.
        if (!(inet_csk(sk)->delack.delack_pending & ICSK_ACK_SCHED))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, 3 * usecs_to_jiffies(tcp_rto_min_us(sk)) / 4);
    }
    return true;
}

int tcp_v4_rcv(skbuff* skb) {
    if (skb->rx_kind != PACKET_HOST) goto discard;
    {
        const u16 segs = skb_shinfo(skb)->gso_count;
        TCP_ADD_STATS(TCP_MIB_INSEGS, segs ? segs : 1);
    }
    {
        // The header may arrive in a page fragment: it is made linear
        // before it is read. One too short for what it claims is no error.
        if (!pskb_may_pull(skb, sizeof(tcphdr))) goto discard;
        if (tcp_hdr(skb)->doff < sizeof(tcphdr) / 4) goto bad_packet;
        if (!pskb_may_pull(skb, tcp_hdr(skb)->doff * 4u)) goto discard;
        const tcphdr* th = tcp_hdr(skb);
        const iphdr* iph = ip_hdr(skb);
        if (!tcp_checksum_ok(skb, iph)) {
            TCP_INC_STATS(TCP_MIB_CSUMERRORS);
            goto bad_packet;
        }
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        tcp_v4_fill_cb(skb, iph, th);
        int dif = skb->dev ? skb->dev->ifindex : 0;
        u16 hnum = ntohs(th->dest);
        struct sock* sk = skb_steal_sock(skb);
        if (!sk) sk = __inet_lookup_established(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, hnum, dif);
        if (!sk) sk = __inet_lookup_listener(&tcp_hashinfo, iph->saddr, th->source, iph->daddr, hnum, dif);
        if (sk && sk->sk_state == TCP_TIME_WAIT) {
            // Answered here, unless a listener takes a new incarnation.
            sk = tcp_v4_timewait_rcv(inet_twsk(sk), skb, dif);
            if (!sk) return 0;
        }
        // A peer known to be close sends with a TTL only it can keep
        // high: lower ones come from further away (RFC 5082).
        if (sk && iph->ttl < inet_sk(sk)->min_ttl) {
            NET_INC_STATS(NET_MIB_TCPMINTTLDROP);
            sock_put(sk);
            goto discard;
        }
        if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
            if (sk) sock_put(sk);
            goto discard;
        }
        if (!sk) {
            tcp_v4_send_reset(nullptr, skb);
            goto discard;
        }
        // The socket's filter sees what a connection receives. A segment
        // it cuts short keeps only what is left of its data. Most sockets
        // have none: the look at the pointer spares them the call.
        if (sk->sk_filter) {
            const u32 len = skb->len;
            if (sk_filter(sk, skb) || skb->len < th->doff * 4u) {
                sock_put(sk);
                goto discard;
            }
            if (skb->len != len) tcp_v4_fill_cb(skb, iph, th);
        }
        // SO_INCOMING_CPU reports where the connection's segments come in.
        sk->sk_incoming_cpu = static_cast<u16>(smp_processor_id());
        skb->dev = nullptr;
        spin_lock(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk)) {
            // (Without a sleeping reader, no call to ask.)
            if (!tcp_sk(sk)->reader.reader_task || !tcp_prequeue(sk, skb)) tcp_v4_do_rcv(sk, skb);
        } else if (sk_backlog_add(sk, skb)) {
            spin_unlock(&sk->sk_lock.slock);
            NET_INC_STATS(NET_MIB_TCPBACKLOGDROP);
            sock_put(sk);
            goto discard;
        }
        spin_unlock(&sk->sk_lock.slock);
        sock_put(sk);
        return 0;
    }
bad_packet:
    TCP_INC_STATS(TCP_MIB_INERRS);
discard:
    kfree_skb(skb);
    return 0;
}

// Applies the MTU of the last fragmentation-needed error: the MSS follows
// the route's new MTU and what no longer fits is sent again.
void tcp_v4_mtu_reduced(struct sock* sk) {
    if ((1u << sk->sk_state) & (tcpf(TCP_LISTEN) | tcpf(TCP_CLOSE))) return;
    inet_sock* inet = inet_sk(sk);
    u32 mtu = tcp_sk(sk)->icmp_mtu;
    rtable* rt = inet_csk_update_pmtu(sk, mtu);
    if (!rt) return;
    u32 route_mtu = dst_mtu(&rt->d);
    bool locked = dst_metric_raw(&rt->d, 1) & (1u << RTAX_MTU);
    ip_rt_put(rt);
    if (mtu < route_mtu &&
        (inet->pmtudisc == IP_PMTUDISC_DO || (inet->pmtudisc == IP_PMTUDISC_WANT && !locked)))
        sk->sk_err_soft = EMSGSIZE;
    if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
        inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->pmtu_cookie > route_mtu) {
        tcp_sync_mss(sk, route_mtu);
        tcp_simple_retransmit(sk);
    }
}

namespace {

// An error about a segment we sent: `icmp_skb->data` is the quoted IP
// header with at least 8 bytes of our TCP header behind it (ports and
// sequence number); `info` is the MTU of a fragmentation-needed error.
void tcp_v4_err(skbuff* icmp_skb, u32 info) {
    const iphdr* iph = reinterpret_cast<const iphdr*>(icmp_skb->data);
    const tcphdr* th = reinterpret_cast<const tcphdr*>(icmp_skb->data + iph->ihl * 4);
    const icmphdr* icmph = reinterpret_cast<const icmphdr*>(skb_transport_header(icmp_skb));
    const int type = icmph->type, code = icmph->code;
    int dif = icmp_skb->dev ? icmp_skb->dev->ifindex : 0;
    u16 hnum = ntohs(th->source);
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, iph->daddr, th->dest, iph->saddr, hnum, dif);
    if (!sk) sk = __inet_lookup_listener(&tcp_hashinfo, iph->daddr, th->dest, iph->saddr, hnum, dif);
    if (!sk) {
        icmp_stats_inc(ICMP_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }
    const u32 seq = ntohl(th->seq);
    const bool frag_needed = type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED;
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    int err = 0;
    spin_lock(&sk->sk_lock.slock);
    const bool owned = sock_owned_by_user(sk);
    const request_sock* const fastopen = tp->fastopen_child_req;
    if (owned && !frag_needed) NET_INC_STATS(NET_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE) goto out;
    if (iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS(NET_MIB_TCPMINTTLDROP);
        goto out;
    }
    // Only a segment still in flight can have caused it: anything else is
    // forged or stale. A Fast Open child still in its handshake also has
    // its SYN-ACK, below SND.UNA, in flight.
    if (sk->sk_state != TCP_LISTEN && !between(seq, fastopen ? fastopen->own_isn : tp->send_unacked, tp->send_next)) {
        NET_INC_STATS(NET_MIB_OUTOFWINDOWICMPS);
        goto out;
    }
    switch (type) {
    case ICMP_REDIRECT:
        if (rtable* rt = sk_dst_check_rt(sk)) {
            rt->d.ops->redirect(&rt->d, sk, icmp_skb);
            ip_rt_put(rt);
            // The route just went stale: its successor now, so that IP_MTU
            // and the owner's next send see a route (the owner re-routes
            // by itself).
            if (!owned && !IS_ERR(rt = ip_sk_route(sk))) ip_rt_put(rt);
        }
        goto out;
    case ICMP_PARAMETERPROB: err = EPROTO; break;
    case ICMP_TIME_EXCEEDED: err = EHOSTUNREACH; break;
    case ICMP_DEST_UNREACH:
        if (code > NR_ICMP_UNREACH) goto out;
        if (code == ICMP_FRAG_NEEDED) {
            if (sk->sk_state == TCP_LISTEN) goto out;
            tp->icmp_mtu = info;
            if (!owned) {
                tcp_v4_mtu_reduced(sk);
            } else if (!test_and_set_bit(mtu_reduced_deferred, &tp->tsq_bits)) {
                sock_hold(sk);  // dropped by the release callback
            }
            goto out;
        }
        err = icmp_err_convert[code].errno_;
        // The host or network came back: a connection that timed out on
        // it goes again without waiting out its whole back-off.
        if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && !owned && !fastopen &&
            seq == tp->send_unacked && icsk->retransmits && icsk->backoff) {
            skbuff* head = skb_peek(&sk->sk_write_queue);
            if (!head || head == sk->sk_send_head) break;
            icsk->backoff--;
            u32 rto = tcp_rto_base(tp);
            for (unsigned i = 0; i < icsk->backoff && rto < TCP_RTO_MAX; i++) rto <<= 1;
            if (rto > TCP_RTO_MAX) rto = TCP_RTO_MAX;
            icsk->rto = rto;
            u32 elapsed = tcp_time_stamp() - TCP_SKB_CB(head)->when;
            u32 remaining = rto - (elapsed < rto ? elapsed : rto);
            if (remaining) {
                inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining);
            } else {
                icsk->pending_event = 0;
                tcp_retransmit_timer(sk);
            }
        }
        break;
    default:
        goto out;  // source quench and the rest
    }
    switch (sk->sk_state) {
    case TCP_LISTEN:
        if (!owned) tcp_req_err(sk, iph->daddr, th->dest, iph->saddr, seq);
        break;
    case TCP_SYN_SENT:
    case TCP_SYN_RECV:
        // A Fast Open child the user has accepted is as good as connected.
        if (!fastopen || !sk->sk_socket) {
            if (!owned) {
                sk->sk_err = err;
                sk->sk_error_report(sk);
                tcp_done(sk);
            } else {
                sk->sk_err_soft = err;
            }
            break;
        }
        [[fallthrough]];
    default:
        if (!owned && inet_sk(sk)->recverr) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        } else {
            sk->sk_err_soft = err;
        }
    }
out:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

const ip_proto_handler tcp_protocol = {
    .early_demux = tcp_v4_early_demux,
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK | INET_PROTO_ICMP_STRICT,
};

// ---- /proc/net/tcp ----

long ticks_left(unsigned long when) {
    long d = static_cast<long>(when - jiffies);
    return d > 0 ? d : 0;
}

// Lines are padded to 149 columns; copying the padding costs a fraction of
// formatting it with a field width.
void show_line(seq_file* seq, const char* line) {
    static constexpr char spaces[] =
        "                                                                                "
        "                                                                     ";
    static_assert(sizeof(spaces) == 150);
    const size_t len = strlen(line);
    ignore_result(seq_write(seq, line, len));
    if (len < 149) ignore_result(seq_write(seq, spaces, 149 - len));
    seq_putc(seq, '\n');
}

void show_sock(seq_file* seq, struct sock* sk, int i) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    char buf[200];
    int timer = 0;
    unsigned long when = 0;
    if (icsk->pending_event == ICSK_TIME_RETRANS || icsk->pending_event == ICSK_TIME_EARLY_RETRANS ||
        icsk->pending_event == ICSK_TIME_LOSS_PROBE) {
        timer = 1;
        when = icsk->event_time;
    } else if (icsk->pending_event == ICSK_TIME_PROBE0) {
        timer = 4;
        when = icsk->event_time;
    } else if (timer_pending(&sk->sk_timer)) {
        timer = 2;
        when = sk->sk_timer.expiry;
    }
    int rx = sk->sk_state == TCP_LISTEN ? sk->sk_ack_backlog : static_cast<int>(tp->recv_next - tp->read_seq);
    if (rx < 0) rx = 0;
    int last;
    const fastopen_queue* fq = inet_csk(sk)->accept_queue.fastopen_queue;
    if (sk->sk_state == TCP_LISTEN) last = fq ? fq->max_pending_children : 0;
    else last = tp->ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : static_cast<int>(tp->ssthresh);
    snprintf(buf, sizeof(buf),
             "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", i,
             sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, ntohs(sk->sk_dport), sk->sk_state,
             tp->queued_end_seq - tp->send_unacked, rx, timer, timer ? ticks_left(when) / 10 : 0ul,
             icsk->retransmits, sock_i_uid(sk), icsk->probes_out, sock_i_ino(sk),
             atomic_read(&sk->sk_refcnt), sk, icsk->rto / 10ul, icsk->delack.ato / 10ul,
             (icsk->delack.quick << 1) | icsk->delack.pingpong, tp->cwnd, last);
    show_line(seq, buf);
}

void show_req(seq_file* seq, struct sock* lsk, const request_sock* req, int i, u32 uid) {
    char buf[200];
    snprintf(buf, sizeof(buf), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i,
             req->ir_loc_addr, lsk->sk_num, req->ir_rmt_addr, ntohs(req->ir_rmt_port), TCP_SYN_RECV, 0, 0, 1,
             ticks_left(req->req_expires) / 10, req->req_timeouts, uid, 0, 0, atomic_read(&lsk->sk_refcnt), req);
    show_line(seq, buf);
}

void show_tw(seq_file* seq, const inet_timewait_sock* tw, int i) {
    char buf[200];
    snprintf(buf, sizeof(buf), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i,
             tw->sk_rcv_saddr, tw->sk_num, tw->sk_daddr, ntohs(tw->sk_dport), tw->final_state, 0, 0, 3,
             ticks_left(tw->death_stamp) / 10, 0, 0, 0, 0, atomic_read(&tw->sk_refcnt), tw);
    show_line(seq, buf);
}

// The file is walked a bucket at a time under that bucket's lock, and a
// read that goes on where the last one stopped resumes at the remembered
// bucket and offset: a reader with a small buffer neither holds a copy of
// the table nor re-walks it from the start on every call.
enum tcp_seq_stage { TCP_SEQ_LISTENING, TCP_SEQ_OPENREQ, TCP_SEQ_ESTABLISHED };

struct tcp_iter_state {
    u16 family;
    int state;                // a tcp_seq_stage
    struct sock* syn_wait_sk;  // the listener whose requests are listed (OPENREQ)
    int bucket;               // listening or established bucket
    int offset;               // lines already listed from that bucket
    int sbucket;              // request-table bucket
    int num;                  // line number
    u32 uid;                  // the listener's owner, for its request lines
    loff_t last_pos;
};

tcp_iter_state* iter(seq_file* seq) { return static_cast<tcp_iter_state*>(seq->private_data); }

void* first_listener_from(tcp_iter_state* st, hlist_nulls_node* node) {
    inet_hashinfo* h = &tcp_hashinfo;
    for (;;) {
        for (; !is_a_nulls(node); node = node->next) {
            struct sock* sk = hlist_nulls_entry(node, struct sock, sk_nulls_node);
            if (sk->sk_family == st->family) return sk;
        }
        spin_unlock_bh(&h->listening_hash[st->bucket].lock);
        st->offset = 0;
        if (++st->bucket >= static_cast<int>(INET_LHTABLE_SIZE)) return nullptr;
        spin_lock_bh(&h->listening_hash[st->bucket].lock);
        node = h->listening_hash[st->bucket].head.first;
    }
}

// Lists the listener's requests after it when it has any (its lock then
// stays held until they are done); else goes on to the next listener.
void* listener_or_requests(tcp_iter_state* st, struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    read_lock(&icsk->accept_queue.syn_lock);
    if (const listen_table* lt = icsk->accept_queue.listen_table)
        for (u32 i = 0; i < lt->table_size; i++)
            if (request_sock* req = lt->syn_table[i]) {
                st->uid = sock_i_uid(sk);
                st->syn_wait_sk = sk;
                st->state = TCP_SEQ_OPENREQ;
                st->sbucket = static_cast<int>(i);
                return req;
            }
    read_unlock(&icsk->accept_queue.syn_lock);
    return first_listener_from(st, sk->sk_nulls_node.next);
}

// The line after `cur` in the listening stage, or the first one when `cur`
// is null (from the start of st->bucket).
void* listening_get_next(tcp_iter_state* st, void* cur) {
    inet_hashinfo* h = &tcp_hashinfo;
    if (!cur) {
        if (st->bucket >= static_cast<int>(INET_LHTABLE_SIZE)) return nullptr;
        spin_lock_bh(&h->listening_hash[st->bucket].lock);
        st->offset = 0;
        return first_listener_from(st, h->listening_hash[st->bucket].head.first);
    }
    ++st->num;
    ++st->offset;
    if (st->state == TCP_SEQ_OPENREQ) {
        if (request_sock* req = static_cast<request_sock*>(cur)->req_next) return req;
        struct sock* lsk = st->syn_wait_sk;
        const listen_table* lt = inet_csk(lsk)->accept_queue.listen_table;
        while (++st->sbucket < static_cast<int>(lt->table_size))
            if (request_sock* req = lt->syn_table[st->sbucket]) return req;
        read_unlock(&inet_csk(lsk)->accept_queue.syn_lock);
        st->state = TCP_SEQ_LISTENING;
        return first_listener_from(st, lsk->sk_nulls_node.next);
    }
    return listener_or_requests(st, static_cast<struct sock*>(cur));
}

void* established_get_first(tcp_iter_state* st) {
    inet_hashinfo* h = &tcp_hashinfo;
    st->offset = 0;
    for (; st->bucket <= static_cast<int>(h->established_mask); ++st->bucket) {
        if (hlist_nulls_empty(&h->established_hash[st->bucket].chain)) continue;  // empty buckets cost no lock
        spinlock* lock = inet_ehash_lockp(h, st->bucket);
        spin_lock_bh(lock);
        for (hlist_nulls_node* p = h->established_hash[st->bucket].chain.first; !is_a_nulls(p); p = p->next) {
            struct sock* sk = hlist_nulls_entry(p, struct sock, sk_nulls_node);
            if (sk->sk_family == st->family) return sk;
        }
        spin_unlock_bh(lock);
    }
    return nullptr;
}

void* established_get_next(tcp_iter_state* st, void* cur) {
    inet_hashinfo* h = &tcp_hashinfo;
    ++st->num;
    ++st->offset;
    for (hlist_nulls_node* p = static_cast<struct sock*>(cur)->sk_nulls_node.next; !is_a_nulls(p); p = p->next) {
        struct sock* sk = hlist_nulls_entry(p, struct sock, sk_nulls_node);
        if (sk->sk_family == st->family) return sk;
    }
    spin_unlock_bh(inet_ehash_lockp(h, st->bucket));
    ++st->bucket;
    return established_get_first(st);
}

// The line after `cur` across the stages.
void* tcp_get_next(tcp_iter_state* st, void* cur) {
    if (st->state == TCP_SEQ_ESTABLISHED) return established_get_next(st, cur);
    if (void* rc = listening_get_next(st, cur)) return rc;
    st->state = TCP_SEQ_ESTABLISHED;
    st->bucket = 0;
    return established_get_first(st);
}

// The socket line at index `pos` counted from the first listener.
void* tcp_get_idx(tcp_iter_state* st, loff_t pos) {
    st->state = TCP_SEQ_LISTENING;
    st->bucket = 0;
    st->num = 0;
    void* rc = listening_get_next(st, nullptr);
    if (!rc) {
        st->state = TCP_SEQ_ESTABLISHED;
        st->bucket = 0;
        rc = established_get_first(st);
    }
    while (rc && pos--) rc = tcp_get_next(st, rc);
    return rc;
}

// The line the last read stopped at: its bucket walked again and the
// lines listed from it skipped. A bucket that lost lines meanwhile gives
// the first line after it rather than skipping into the next one.
void* tcp_seek_last_pos(tcp_iter_state* st, bool* exact) {
    const int offset = st->offset;
    const int num = st->num;
    const int bucket = st->bucket;
    const bool established = st->state == TCP_SEQ_ESTABLISHED;
    void* rc = nullptr;
    if (!established) {
        if (st->bucket < static_cast<int>(INET_LHTABLE_SIZE)) {
            st->state = TCP_SEQ_LISTENING;
            rc = listening_get_next(st, nullptr);
            while (rc && st->bucket == bucket && st->offset < offset) rc = listening_get_next(st, rc);
        }
        if (!rc) {
            st->bucket = 0;
            st->state = TCP_SEQ_ESTABLISHED;
            rc = established_get_first(st);
        }
    } else if (st->bucket <= static_cast<int>(tcp_hashinfo.established_mask)) {
        rc = established_get_first(st);
        while (rc && st->bucket == bucket && st->offset < offset) rc = established_get_next(st, rc);
    }
    *exact = rc && (st->state == TCP_SEQ_ESTABLISHED) == established && st->bucket == bucket && st->offset == offset;
    st->num = num;
    return rc;
}

constexpr ip_seq_walk<tcp_iter_state> tcp_walk = {
    .seek_last = tcp_seek_last_pos,
    .get_next = tcp_get_next,
    .get_idx = tcp_get_idx,
};

void* tcp_seq_start(seq_file* seq, loff_t* pos) { return ip_seq_walk_start(iter(seq), pos, tcp_walk); }

void* tcp_seq_next(seq_file* seq, void* v, loff_t* pos) { return ip_seq_walk_next(iter(seq), v, pos, tcp_walk); }

void tcp_seq_stop(seq_file* seq, void* v) {
    tcp_iter_state* st = iter(seq);
    if (!v || v == SEQ_HEAD_TOKEN) return;  // the walk holds no lock
    switch (st->state) {
    case TCP_SEQ_OPENREQ:
        read_unlock(&inet_csk(st->syn_wait_sk)->accept_queue.syn_lock);
        [[fallthrough]];
    case TCP_SEQ_LISTENING:
        spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
        break;
    case TCP_SEQ_ESTABLISHED:
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
        break;
    }
}

int tcp4_seq_show(seq_file* seq, void* v) {
    tcp_iter_state* st = iter(seq);
    if (v == SEQ_HEAD_TOKEN) {
        show_line(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        return 0;
    }
    if (st->state == TCP_SEQ_OPENREQ) {
        show_req(seq, st->syn_wait_sk, static_cast<const request_sock*>(v), st->num, st->uid);
        return 0;
    }
    struct sock* sk = static_cast<struct sock*>(v);
    if (sk->sk_state == TCP_TIME_WAIT) show_tw(seq, inet_twsk(sk), st->num);
    else show_sock(seq, sk, st->num);
    return 0;
}

constexpr seq_operations tcp4_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp4_seq_show,
};

int tcp_seq_open(inode* i, file* f) {
    const auto* afinfo = static_cast<const tcp_seq_afinfo*>(PDE_DATA(i));
    auto* st = static_cast<tcp_iter_state*>(__seq_open_private(f, &tcp4_seq_ops, sizeof(tcp_iter_state)));
    if (!st) return -ENOMEM;
    st->family = afinfo->family;
    st->last_pos = 0;
    return 0;
}

constexpr file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_private,
};

constexpr tcp_seq_afinfo tcp4_seq_afinfo = {"tcp", AF_INET};

int tcp4_proc_init_net(net* ns) { return tcp_proc_register(ns, &tcp4_seq_afinfo); }
void tcp4_proc_exit_net(net* ns) { tcp_proc_unregister(ns, &tcp4_seq_afinfo); }

pernet_operations tcp4_net_ops = {.list = {}, .init = tcp4_proc_init_net, .exit = tcp4_proc_exit_net,
                                  .exit_batch = nullptr, .id = nullptr, .size = 0};

void tcp_sk_exit(net* ns) {
    if (!ns->ipv4.tcp_sk) return;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sk_release_kernel(ns->ipv4.tcp_sk[cpu]);
    kfree(ns->ipv4.tcp_sk);
    ns->ipv4.tcp_sk = nullptr;
}

// The namespace's control sockets, one per possible CPU: the resets and
// ACKs that belong to no full socket leave from them.
int tcp_sk_init(net* ns) {
    ns->ipv4.tcp_sk = static_cast<struct sock**>(kcalloc(NR_CPUS, sizeof(struct sock*), GFP_KERNEL));
    if (!ns->ipv4.tcp_sk) return -ENOMEM;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        int err = inet_ctl_sock_create(&ns->ipv4.tcp_sk[cpu], AF_INET, SOCK_RAW, IPPROTO_TCP, ns);
        if (err) {
            tcp_sk_exit(ns);
            return err;
        }
    }
    ns->ipv4.sysctl_tcp_ecn = 2;
    ns->ipv4.sysctl_tcp_base_mss = 512;
    return 0;
}

pernet_operations tcp_sk_ops = {.list = {}, .init = tcp_sk_init, .exit = tcp_sk_exit, .exit_batch = nullptr,
                                .id = nullptr, .size = 0};

}  // namespace

void tcp_v4_init() {
    inet_hashinfo_init(&tcp_hashinfo);
    if (register_pernet_subsys(&tcp_sk_ops)) panic("Failed to create the TCP control socket.\n");
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0) pr_crit("IPv4: %s: Cannot add TCP protocol\n", "inet_init");
    if (tcp4_proc_init()) pr_err("IPv4: /proc/net/tcp not created\n");
}

// The file of one family's sockets under a namespace's /proc/net; the
// record names the file and the family its lines list.
int tcp_proc_register(net* ns, const tcp_seq_afinfo* afinfo) {
    return proc_create_data(afinfo->name, 0444, ns->proc_net, &tcp_afinfo_seq_fops, const_cast<tcp_seq_afinfo*>(afinfo))
               ? 0
               : -ENOMEM;
}

void tcp_proc_unregister(net* ns, const tcp_seq_afinfo* afinfo) { remove_proc_entry(afinfo->name, ns->proc_net); }

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }
