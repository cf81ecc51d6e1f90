// Passive open and the end of a connection: a listener's SYN table of
// connection requests with their SYN-ACKs and retransmissions, the child
// socket made by the final ACK, and TIME-WAIT.
#include <net/inet_common.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/ulvek/in.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/log2.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>

int sysctl_tcp_tw_recycle;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_rfc1337;
int sysctl_tcp_tw_reuse;

// The IP options of a connection request, reversed for the answers; none
// when it had none, when memory is short or they cannot be reversed.
ip_options_data* tcp_v4_save_options(skbuff* skb) {
    if (!IPCB(skb)->opt.optlen) return nullptr;
    auto* od = static_cast<ip_options_data*>(kmalloc(sizeof(ip_options_data), GFP_ATOMIC));
    if (od && ip_options_echo(&od->opt, skb)) {
        kfree(od);
        od = nullptr;
    }
    return od;
}

namespace {

// The child of a completed handshake: a copy of the listener's settings with
// the request's addresses, sequence numbers and negotiated options.
struct sock* tcp_create_openreq_child(struct sock* sk, request_sock* req, const skbuff* skb) {
    struct sock* newsk = sk_alloc(&init_net, AF_INET, GFP_ATOMIC, &tcp_prot);
    if (!newsk) return nullptr;
    // The listener's socket filter goes on filtering its connections (they
    // share it); a child it cannot be charged to is not made.
    if (struct sock_filter_ref* fp = rcu_dereference(sk->sk_filter)) {
        if (!sk_filter_charge(newsk, fp)) {
            sk_free(newsk);
            return nullptr;
        }
        newsk->sk_filter = fp;
    }
    // The connection keeps the listener's IPsec policies; a child that could
    // not get them is not made, since it would go unprotected.
    if (xfrm_sk_clone_policy(newsk, sk)) {
        sk_free(newsk);
        return nullptr;
    }
    sock_init_data(nullptr, newsk);
    newsk->sk_type = sk->sk_type;
    newsk->sk_protocol = IPPROTO_TCP;
    newsk->sk_backlog_rcv = sk->sk_backlog_rcv;
    tcp_init_sock(newsk);
    inet_csk(newsk)->af_ops = inet_csk(sk)->af_ops;
    tcp_copy_congestion_control(newsk, sk);
    tcp_sock* lp = tcp_sk(sk);
    tcp_sock* tp = tcp_sk(newsk);
    inet_sock* inet = inet_sk(newsk);
    inet_sock* linet = inet_sk(sk);
    newsk->sk_flags = sk->sk_flags & ~((1ul << SOCK_DEAD) | (1ul << SOCK_DONE));
    // The child is a user of receive stamps of its own, given back when it goes.
    if (newsk->sk_flags & SK_FLAGS_TIMESTAMP) net_enable_timestamp();
    newsk->sk_sndbuf = sk->sk_sndbuf;
    newsk->sk_rcvbuf = sk->sk_rcvbuf;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    newsk->sk_bound_dev_if = sk->sk_bound_dev_if;
    newsk->sk_reuse = sk->sk_reuse;
    newsk->sk_mark = req->req_mark;
    newsk->sk_priority = sk->sk_priority;
    newsk->sk_rcvlowat = sk->sk_rcvlowat;
    newsk->sk_rcvtimeo = sk->sk_rcvtimeo;
    newsk->sk_sndtimeo = sk->sk_sndtimeo;
    newsk->sk_lingertime = sk->sk_lingertime;
    inet->tos = linet->tos;
    inet->uc_ttl = linet->uc_ttl;
    inet->pmtudisc = linet->pmtudisc;
    inet->mc_loop = linet->mc_loop;
    // The listener's receive and address settings hold for its connections.
    inet->cmsg_flags = linet->cmsg_flags;
    inet->recverr = linet->recverr;
    inet->freebind = linet->freebind;
    inet->transparent = linet->transparent;
    inet->mc_all = linet->mc_all;
    inet->min_ttl = linet->min_ttl;
    inet->uc_index = linet->uc_index;
    inet->mc_addr = linet->mc_addr;
    newsk->sk_rcv_saddr = req->ir_loc_addr;
    inet->inet_saddr = req->ir_loc_addr;
    newsk->sk_daddr = req->ir_rmt_addr;
    newsk->sk_dport = req->ir_rmt_port;
    newsk->sk_num = req->ir_num;  // bound to it by __inet_inherit_port
    inet->inet_id = static_cast<u16>((req->own_isn + 1) ^ jiffies);
    tp->nagle_mode = lp->nagle_mode & 3;
    tp->keepalive_idle = lp->keepalive_idle;
    tp->keepalive_interval = lp->keepalive_interval;
    tp->keepalive_probe_limit = lp->keepalive_probe_limit;
    tp->fin_wait2_timeout = lp->fin_wait2_timeout;
    tp->thin_linear_rto = lp->thin_linear_rto;
    tp->thin_dupack_on = lp->thin_dupack_on;
    tp->peer_opts.user_mss_limit = lp->peer_opts.user_mss_limit;
    // The listener's retry limit and user time-out bound its connections.
    inet_csk(newsk)->syn_retries = inet_csk(sk)->syn_retries;
    inet_csk(newsk)->user_timeout = inet_csk(sk)->user_timeout;
    tp->isn = req->own_isn;
    tp->send_unacked = tp->send_next = tp->queued_end_seq = tp->last_push_seq = req->own_isn + 1;
    tp->send_urgent_ptr = tp->send_unacked;
    tp->small_end_seq = tp->send_next;
    tp->recv_next = tp->read_seq = tp->window_update_seq = req->peer_isn + 1;
    tp->send_wl1 = req->peer_isn;
    tp->recv_window = req->req_recv_window;
    tp->recv_window_clamp = req->req_window_clamp;
    tp->recv_window_thresh = req->req_recv_window;
    tp->peer_opts.wscale_on = req->req_wscale_on;
    tp->peer_opts.send_wscale = req->req_wscale_on ? req->peer_wscale : 0;
    tp->peer_opts.recv_wscale = req->req_wscale_on ? req->own_wscale : 0;
    tp->peer_opts.peer_mss_limit = req->req_mss ? req->req_mss : TCP_MSS_DEFAULT;
    if (tp->peer_opts.user_mss_limit && tp->peer_opts.user_mss_limit < tp->peer_opts.peer_mss_limit)
        tp->peer_opts.peer_mss_limit = tp->peer_opts.user_mss_limit;
    tp->peer_opts.sack_mode = req->req_sack_on ? tcp_sack_mode_on() : 0;
    tp->peer_opts.ts_on = req->req_ts_on;
    tp->ecn_state = req->req_ecn_on ? TCP_ECN_OK : 0;
    if (req->req_ts_on) {
        tp->peer_opts.ts_echo_value = req->req_ts_echo;
        tp->peer_opts.ts_recent_sec = tcp_seconds();
        tp->tcp_hdr_bytes = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    }
    tp->last_ack_recv_stamp = tcp_time_stamp();
    // The handshake's round trip is timed from the SYN-ACK, unless it
    // was sent again.
    tp->last_data_send_stamp = req->synack_stamp;
    tp->synack_sent_us = req->synack_stamp_us;
    tp->retrans_total = req->req_retrans;
    tp->synack_untimed = req->ts_cookie;
    inet_csk(newsk)->delack.rcv_mss = static_cast<u16>(req->req_mss && req->req_mss < TCP_MSS_DEFAULT ? req->req_mss : TCP_MSS_DEFAULT);
    // A full-sized first segment (data with the final ACK) is the first
    // sample of the peer's segment size.
    if (skb->len >= TCP_MSS_DEFAULT + tp->tcp_hdr_bytes)
        inet_csk(newsk)->delack.last_seg_size = static_cast<u16>(skb->len - tp->tcp_hdr_bytes);
    newsk->sk_state = TCP_SYN_RECV;
    if (sock_flag(newsk, SOCK_KEEPOPEN)) tcp_reset_keepalive_timer(newsk, keepalive_time_when(tp));
    return newsk;
}

}  // namespace

namespace {

bool tcp_synq_is_full(const struct sock* sk) { return inet_csk_reqsk_queue_is_full(sk); }

// Fewer than a quarter of tcp_max_syn_backlog's requests are left.
bool tcp_synq_nearly_full(const struct sock* sk) {
    const int most = sysctl_max_syn_backlog;
    return most - inet_csk_reqsk_queue_len(sk) < most / 4;
}

// Requests whose SYN-ACK has not timed out yet: peers likely to answer.
int tcp_synq_young(const struct sock* sk) { return inet_csk_reqsk_queue_young(sk); }

// The accept queue counts as over its limit only above the backlog: a
// listener takes one child more than it asked for (and one at backlog 0).
bool tcp_acceptq_over(const struct sock* sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }

// A full SYN table: answer with a cookie when they are on, else drop.
bool tcp_syn_flood_action(struct sock* sk, const skbuff* skb) {
    bool cookies = sysctl_tcp_syncookies != 0;
    NET_INC_STATS(cookies ? NET_MIB_TCPREQQFULLDOCOOKIES : NET_MIB_TCPREQQFULLDROP);
    listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    if (lt && !lt->synflood_warned && sysctl_tcp_syncookies != 2) {
        lt->synflood_warned = true;
        pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", sk->sk_prot->rsk_prot->slab_name,
                ntohs(tcp_hdr(skb)->dest), cookies ? "Sending cookies" : "Dropping request");
    }
    return cookies;
}

}  // namespace

void tcp_openreq_init_rwin(request_sock* req, const struct sock* sk, const dst* d) {
    u32 mss = tcp_advertise_mss(const_cast<struct sock*>(sk), const_cast<dst*>(d));
    u32 clamp = tcp_initial_window_clamp(sk, d);
    const u32 full = static_cast<u32>(tcp_full_space(sk));
    // The window is counted in segments of what data leave beside the
    // timestamps.
    if (req->req_ts_on) mss -= TCPOLEN_TSTAMP_ALIGNED;
    u32 rcv_wnd = 0;
    u8 ws = 0;
    tcp_select_initial_window(static_cast<int>(full), mss, &rcv_wnd, &clamp, req->req_wscale_on, &ws,
                              dst_metric_raw(d, RTAX_INITRWND));
    req->req_recv_window = rcv_wnd;
    req->req_window_clamp = clamp;
    req->own_wscale = ws;
}

int tcp_conn_request(request_sock_ops* rsk_ops, const tcp_request_sock_af_ops* af_ops, struct sock* sk, skbuff* skb) {
    const tcphdr* th = tcp_hdr(skb);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u32 isn = tcb->timewait_isn;
    bool want_cookie = false;
    request_sock* req = nullptr;
    dst* d = nullptr;
    ipv4_flow_key fl;
    tcp_options_received opt = {};
    u16 mss = 0;
    fastopen_cookie foc = {};
    foc.len = -1;
    // A new incarnation of a connection in TIME-WAIT is let through even
    // when the table is full: its SYN proved itself against the old one.
    if ((sysctl_tcp_syncookies == 2 || tcp_synq_is_full(sk)) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, skb);
        if (!want_cookie) goto drop;
    }
    // A full accept queue turns SYNs away only while requests that are
    // likely to complete wait: their children would overflow it anyway.
    if (tcp_acceptq_over(sk) && tcp_synq_young(sk) > 1) {
        NET_INC_STATS(NET_MIB_LISTENOVERFLOWS);
        goto drop;
    }
    req = reqsk_alloc(rsk_ops);
    if (!req) goto drop;
    req->req_af_ops = af_ops;
    // A SYN answered with a SYN cookie keeps no state: no Fast Open.
    tcp_parse_options(skb, &opt, &mss, false, want_cookie ? nullptr : &foc);
    if (want_cookie && !opt.saw_ts) opt = {};  // only the timestamp could carry them back
    req->ir_num = sk->sk_num;
    req->ir_rmt_port = th->source;
    req->ir_iif = skb->in_ifindex;
    req->peer_isn = tcb->seg_seq;
    req->req_recv_next = req->peer_isn + 1;
    req->req_mss = mss;
    req->req_wscale_on = opt.wscale_on && sysctl_tcp_window_scaling;
    req->peer_wscale = opt.send_wscale;
    req->req_sack_on = opt.sack_mode && sysctl_tcp_sack;
    req->req_ts_on = opt.saw_ts && sysctl_tcp_timestamps;
    req->req_ts_echo = opt.last_tsval;
    req->synack_stamp = tcp_time_stamp();
    req->synack_stamp_us = tcp_clock_us();
    // The child's mark: the listener's, or the SYN's when asked for.
    req->req_mark = sk->sk_mark ? sk->sk_mark : (init_net.ipv4.sysctl_tcp_fwmark_accept ? skb->fwmark : 0);
    af_ops->init_req(req, sk, skb);
    if (!want_cookie && !isn) {
        if (sysctl_tcp_tw_recycle) {
            // Recycled time-waits leave nothing to tell an old duplicate
            // SYN by, but the peer's last timestamp in the metrics cache.
            bool strict = false;
            d = af_ops->route_req(sk, &fl, req, &strict);
            if (d && strict && !tcp_peer_is_proven(req, d, true)) {
                NET_INC_STATS(NET_MIB_PAWSPASSIVEREJECTED);
                goto drop_and_release;
            }
        } else if (!sysctl_tcp_syncookies && tcp_synq_nearly_full(sk)) {
            // Without cookies the last quarter of the table is kept for
            // peers the metrics cache knows from earlier connections.
            d = af_ops->route_req(sk, &fl, req, nullptr);
            if (!d || !tcp_peer_is_proven(req, d, false)) goto drop_and_release;
        }
        isn = af_ops->init_seq(skb);
    }
    if (!d && !(d = af_ops->route_req(sk, &fl, req, nullptr))) goto drop_and_free;
    // ECN when the SYN asks with ECE and CWR and it is enabled here or on
    // the route, unless the SYN itself is ECN-capable (a broken
    // middlebox's mark); always when our congestion control needs it.
    if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR)) {
        req->req_ecn_on = ((init_net.ipv4.sysctl_tcp_ecn || dst_feature(d, RTAX_FEATURE_ECN)) &&
                       !(tcb->tos_byte & IPTOS_ECN_MASK)) ||
                      tcp_ca_needs_ecn(sk);
    }
    if (want_cookie) {
        u16 cmss = mss ? mss : af_ops->mss_clamp;
        isn = af_ops->cookie_init_seq(sk, skb, &cmss);
        req->req_mss = cmss;
        req->ts_cookie = req->req_ts_on;
        // Without the timestamp to carry it, a cookie cannot remember ECN.
        if (!req->req_ts_on) req->req_ecn_on = 0;
    }
    req->own_isn = isn;
    tcp_openreq_init_rwin(req, sk, d);
    // Fast Open makes the child now and puts it straight on the accept
    // queue; the SYN-ACK then acknowledges the data taken.
    if (!want_cookie && tcp_try_fastopen(sk, skb, req, &foc, d)) {
        (void)af_ops->send_synack(sk, d, &fl, req, nullptr);
        return 0;
    }
    {
        const int err = af_ops->send_synack(sk, d, &fl, req, &foc);
        d = nullptr;  // the SYN-ACK took it
        // A cookie keeps no state: the request goes with its SYN-ACK.
        if (err || want_cookie) goto drop_and_free;
    }
    af_ops->queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    return 0;
drop_and_release:
    if (d) dst_release(d);
drop_and_free:
    reqsk_free(req);
drop:
    NET_INC_STATS(NET_MIB_LISTENDROPS);
    return 0;
}

// An ICMP error about one of our SYN-ACKs: the request goes when the error
// quotes its sequence number.
void tcp_req_err(struct sock* sk, u32 rmt_addr, u16 rmt_port, u32 loc_addr, u32 seq) {
    request_sock** prev = nullptr;
    request_sock* req = inet_csk_search_req(sk, &prev, rmt_port, rmt_addr, loc_addr);
    if (!req) return;
    if (seq != req->own_isn) {
        NET_INC_STATS(NET_MIB_OUTOFWINDOWICMPS);
        return;
    }
    inet_csk_reqsk_queue_unlink(sk, req, prev);
    reqsk_free(req);
    NET_INC_STATS(NET_MIB_LISTENDROPS);
}

request_sock* tcp_find_req(struct sock* sk, const skbuff* skb, request_sock*** prev) {
    const iphdr* iph = ip_hdr(skb);
    const tcphdr* th = tcp_hdr(skb);
    return inet_csk_search_req(sk, prev, th->source, iph->saddr, iph->daddr);
}

int tcp_rtx_synack(struct sock* sk, request_sock* req) {
    ipv4_flow_key fl;
    const int err = req->req_af_ops->send_synack(sk, nullptr, &fl, req, nullptr);
    if (!err) {
        NET_INC_STATS(NET_MIB_TCPSYNRETRANS);
        TCP_INC_STATS(TCP_MIB_RETRANSSEGS);
    }
    return err;
}

namespace {

// The next SYN-ACK time-out: the initial one doubled per time-out so far.
void tcp_req_rearm(request_sock* req) {
    const unsigned long tmo = req->req_timeouts < 8 ? TCP_TIMEOUT_INIT << req->req_timeouts : TCP_RTO_MAX;
    req->req_expires = jiffies + (tmo < TCP_RTO_MAX ? tmo : TCP_RTO_MAX);
}

// PAWS for a segment of a pending request, its timestamp parsed into
// `opt`. The request keeps no time for the timestamp it took: a SYN-ACK
// goes out at each time-out, so it is taken as 2^timeouts seconds old.
bool tcp_req_paws_reject(const request_sock* req, tcp_options_received* opt, bool rst) {
    if (!opt->saw_ts) return false;
    opt->ts_echo_value = req->req_ts_echo;
    opt->ts_recent_sec = tcp_seconds() - (1u << (req->req_timeouts < 31 ? req->req_timeouts : 31));
    return tcp_paws_reject(*opt, rst);
}

// [seq, end) meets the window [left, right): it starts at its left edge,
// overlaps it, or is empty at its right edge.
bool tcp_in_window(u32 seq, u32 end, u32 left, u32 right) {
    return seq == left || (after(end, left) && before(seq, right)) || (seq == end && seq == right);
}

}  // namespace

// A segment for a pending request, found in the SYN table at the link
// `prev` (which stays valid under the listener's lock): the listener itself
// when it must answer with a reset, the new child on the final ACK, else
// null (consumed or dropped).
struct sock* tcp_check_req(struct sock* sk, skbuff* skb, request_sock* req, request_sock** prev) {
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u8 fl = tcb->hdr_flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
    tcp_options_received opt = {};
    if (tcp_hdr(skb)->doff > sizeof(tcphdr) / 4) {
        u16 unused_mss = 0;
        tcp_parse_options(skb, &opt, &unused_mss);
    }
    const bool paws_reject = tcp_req_paws_reject(req, &opt, fl & TCPHDR_RST);
    if (tcb->seg_seq == req->peer_isn && fl == TCPHDR_SYN && !paws_reject) {
        // The SYN again: our SYN-ACK was lost.
        if (!tcp_req_oow_rate_limited(req, skb) && !inet_rtx_syn_ack(sk, req)) tcp_req_rearm(req);
        return nullptr;
    }
    if ((fl & TCPHDR_ACK) && tcb->seg_ack != req->own_isn + 1) return sk;
    // Outside the window we offered: answer with an ACK, unless a reset.
    if (paws_reject || !tcp_in_window(tcb->seg_seq, tcb->seg_end_seq, req->req_recv_next, req->req_recv_next + req->req_recv_window)) {
        if (!(fl & TCPHDR_RST) && !tcp_req_oow_rate_limited(req, skb)) req->req_ops->send_ack(sk, skb, req);
        if (paws_reject) NET_INC_STATS(NET_MIB_PAWSESTABREJECTED);
        return nullptr;
    }
    if (opt.saw_ts && !after(tcb->seg_seq, req->req_recv_next)) req->req_ts_echo = opt.last_tsval;
    // The SYN itself lies before the window.
    if (tcb->seg_seq == req->peer_isn) fl &= static_cast<u8>(~TCPHDR_SYN);
    if (fl & (TCPHDR_RST | TCPHDR_SYN)) {
        // A reset, or a SYN of another connection attempt inside the
        // window: this attempt is over.
        TCP_INC_STATS(TCP_MIB_ATTEMPTFAILS);
        goto reset;
    }
    if (!(fl & TCPHDR_ACK)) return nullptr;
    // Deferred accept: a bare final ACK only marks the request; the child
    // comes with the first data, or the pruner settles it later.
    if (req->req_timeouts < inet_csk(sk)->accept_queue.defer_accept && tcb->seg_end_seq == req->peer_isn + 1) {
        req->req_acked = 1;
        NET_INC_STATS(NET_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }
    // On failure the request stays (the peer's next ACK tries again),
    // unless the administrator wants such peers told at once.
    if (struct sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr)) {
        // Unlinked at the link the lookup found: no second search.
        inet_csk_reqsk_queue_unlink(sk, req, prev);
        inet_csk_reqsk_queue_add(sk, req, child);
        return child;
    }
    if (!sysctl_tcp_abort_on_overflow) {
        req->req_acked = 1;
        return nullptr;
    }
reset:
    if (!(fl & TCPHDR_RST)) req->req_ops->send_reset(sk, skb);
    NET_INC_STATS(NET_MIB_EMBRYONICRSTS);
    inet_csk_reqsk_queue_unlink(sk, req, prev);
    reqsk_free(req);
    return nullptr;
}

void tcp_ca_openreq_child(struct sock* sk, const dst* d) {
    tcp_ca_dst_init(sk, d);
    tcp_set_ca_state(sk, TCP_CA_OPEN);
}

// The child comes back with its spin lock held, taken before it is hashed:
// a segment for it on the other CPU then waits until its maker is done
// with it (a Fast Open child is set up further after this).
struct sock* tcp_v4_syn_recv_sock(struct sock* sk, skbuff* skb, request_sock* req, dst* d) {
    if (tcp_acceptq_over(sk)) {
        NET_INC_STATS(NET_MIB_LISTENOVERFLOWS);
        if (d) dst_release(d);
        NET_INC_STATS(NET_MIB_LISTENDROPS);
        return nullptr;
    }
    struct sock* child = tcp_create_openreq_child(sk, req, skb);
    if (!child) {
        if (d) dst_release(d);
        NET_INC_STATS(NET_MIB_LISTENDROPS);
        return nullptr;
    }
    // The final ACK's input route serves the connection's early
    // demultiplexing; multicast settings and the transmit hash follow the
    // segment and the four-tuple.
    inet_sk_rx_dst_set(child, skb);
    inet_sock* newinet = inet_sk(child);
    newinet->mc_index = skb->in_ifindex;
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    child->sk_txhash = jhash_3words(child->sk_rcv_saddr, child->sk_daddr,
                                    (static_cast<u32>(htons(child->sk_num)) << 16) | child->sk_dport, 0);
    // Its route, and with it its MSS. A child that cannot send is not
    // made: nothing knows of it yet, so it ends as an orphan, and the
    // request stays for the peer's next ACK.
    if (!d && !(d = inet_csk_route_child_sock(sk, child, req))) {
        inet_csk_prepare_forced_close(child);
        tcp_done(child);
        NET_INC_STATS(NET_MIB_LISTENDROPS);
        return nullptr;
    }
    // The request's options go with every segment of the connection.
    if (req->req_ip_opts) {
        inet_sk(child)->inet_opt = req->req_ip_opts;
        inet_csk(child)->ext_hdr_len = req->req_ip_opts->opt.optlen;
        req->req_ip_opts = nullptr;
    }
    tcp_mtup_init(child);
    child->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(child, d);
    tcp_ca_openreq_child(child, d);
    tcp_sync_mss(child, dst_mtu(d));
    tcp_sk(child)->advertised_mss = tcp_advertise_mss(sk, d);
    tcp_initialize_rcv_mss(child);
    spin_lock(&child->sk_lock.slock);
    if (__inet_inherit_port(sk, child)) {
        // No bucket for its port: nothing was bound and nobody can find
        // it, so it just goes.
        spin_unlock(&child->sk_lock.slock);
        inet_csk_prepare_forced_close(child);
        tcp_done(child);
        NET_INC_STATS(NET_MIB_LISTENDROPS);
        return nullptr;
    }
    __inet_hash_nolisten(child);
    TCP_INC_STATS(TCP_MIB_PASSIVEOPENS);
    return child;
}

// Every 200 ms while requests are pending.
void tcp_synq_timer(struct sock* sk) { inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX); }

namespace {

// A time-wait sock holds nothing but itself here.
void tcp_twsk_destructor(struct sock*) {}

}  // namespace

constinit timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = {},
    .twsk_obj_size = sizeof(inet_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// The end of a connection: a small time-wait sock takes the full one's
// place in the tables for its time, answering late segments and keeping
// the port, and the full sock goes. With "tcp_tw_recycle", a connection
// whose peer's last timestamp the metrics cache took waits only 3.5 RTO:
// that timestamp tells a new connection's SYN from an old duplicate
// instead. Past "tcp_max_tw_buckets" (or without memory) the connection
// just ends, and late segments meet resets.
void tcp_time_wait(struct sock* sk, int state, int timeo) {
    const tcp_sock* tp = tcp_sk(sk);
    const bool recyclable = sysctl_tcp_tw_recycle && tp->peer_opts.ts_recent_sec && tcp_remember_stamp(sk);
    inet_timewait_sock* tw = nullptr;
    if (tcp_death_row.tw_total < sysctl_tcp_max_tw_buckets) tw = inet_twsk_alloc(sk, state);
    if (tw) {
        tw->tw_recv_scale = tp->peer_opts.recv_wscale;
        tw->tw_recv_next = tp->recv_next;
        tw->tw_send_next = tp->send_next;
        const s32 window = static_cast<s32>(tp->window_update_seq + tp->recv_window - tp->recv_next);
        tw->tw_recv_window = window > 0 ? static_cast<u32>(window) : 0;
        tw->tw_ts_echo = tp->peer_opts.ts_echo_value;
        tw->tw_ts_sec = tp->peer_opts.ts_recent_sec;
        tw->tw_ts_shift = tp->tstamp_offset;
        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
        const u32 rto = inet_csk(sk)->rto;
        const unsigned long rto35 = 4ul * rto - rto / 2;
        unsigned long t = timeo > 0 ? static_cast<unsigned long>(timeo) : 0;
        if (t < rto35) t = rto35;
        if (recyclable) {
            tw->lifetime = rto35;
        } else {
            tw->lifetime = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT) t = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, &tcp_death_row, t, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    } else {
        NET_INC_STATS(NET_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_update_metrics(sk);
    tcp_done(sk);
}

namespace {

// An empty or SYN segment that would be answered with an ACK is answered
// at most once per "tcp_invalid_ratelimit"; held back, it is consumed.
tcp_tw_status tcp_timewait_check_oow_rate_limit(inet_timewait_sock* tw, const skbuff* skb, int counter) {
    if (!tcp_oow_rate_limited(&tw->tw_oow_stamp, skb, counter)) return TCP_TW_ACK;
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

// Takes `tw` off the death row and out of the tables, and drops the
// caller's reference.
tcp_tw_status tcp_timewait_end(inet_timewait_sock* tw, tcp_tw_status answer) {
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
    return answer;
}

}  // namespace

// What a segment for a time-wait sock draws. The caller's reference on
// `tw` is dropped here for TCP_TW_SUCCESS and TCP_TW_RST; for TCP_TW_ACK
// and TCP_TW_SYN the caller answers and drops it.
tcp_tw_status tcp_timewait_state_process(inet_timewait_sock* tw, skbuff* skb, const tcphdr* th) {
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    const u8 fl = tcb->hdr_flags;
    const bool rst = fl & TCPHDR_RST;
    tcp_options_received o = {};
    bool paws_reject = false;
    if (th->doff > sizeof(tcphdr) / 4 && tw->tw_ts_sec) {
        o.ts_on = 1;
        u16 unused_mss = 0;
        tcp_parse_options(skb, &o, &unused_mss, true);
        if (o.saw_ts) {
            o.ts_echo_value = tw->tw_ts_echo;
            o.ts_recent_sec = tw->tw_ts_sec;
            paws_reject = tcp_paws_reject(o, rst);
        }
    }
    if (tw->final_state == TCP_FIN_WAIT2) {
        if (paws_reject || !tcp_in_window(tcb->seg_seq, tcb->seg_end_seq, tw->tw_recv_next, tw->tw_recv_next + tw->tw_recv_window))
            return tcp_timewait_check_oow_rate_limit(tw, skb, NET_MIB_TCPACKSKIPPEDFINWAIT2);
        if (rst) return tcp_timewait_end(tw, TCP_TW_SUCCESS);
        if ((fl & TCPHDR_SYN) && !before(tcb->seg_seq, tw->tw_recv_next)) return tcp_timewait_end(tw, TCP_TW_RST);
        if (!(fl & TCPHDR_ACK) || !after(tcb->seg_end_seq, tw->tw_recv_next) || tcb->seg_end_seq == tcb->seg_seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // Data an orphan cannot take, or a FIN not at the receive point.
        if (!(fl & TCPHDR_FIN) || tcb->seg_end_seq != tw->tw_recv_next + 1) return tcp_timewait_end(tw, TCP_TW_RST);
        tw->final_state = TCP_TIME_WAIT;
        tw->tw_recv_next = tcb->seg_end_seq;
        if (o.saw_ts) {
            tw->tw_ts_sec = tcp_seconds();
            tw->tw_ts_echo = o.last_tsval;
        }
        const bool recycle = sysctl_tcp_tw_recycle && tw->tw_ts_sec && tcp_tw_remember_stamp(tw);
        inet_twsk_schedule(tw, &tcp_death_row, recycle ? tw->lifetime : TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    // TIME-WAIT. A segment at the receive point without data restarts the
    // wait, unless it is a reset, which ends the wait (the peer has
    // forgotten the connection) when "tcp_rfc1337" is off.
    if (!paws_reject && tcb->seg_seq == tw->tw_recv_next && (tcb->seg_seq == tcb->seg_end_seq || rst)) {
        if (rst && !sysctl_tcp_rfc1337) return tcp_timewait_end(tw, TCP_TW_SUCCESS);
        inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        if (o.saw_ts) {
            tw->tw_ts_echo = o.last_tsval;
            tw->tw_ts_sec = tcp_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }
    // A SYN past everything the old incarnation received, or with a newer
    // timestamp, may start a new one, with an initial sequence past the
    // old send space. Without this a peer that happened to reuse its port
    // could not connect until the minute's end.
    if ((fl & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST)) == TCPHDR_SYN && !paws_reject &&
        (after(tcb->seg_seq, tw->tw_recv_next) || (o.saw_ts && static_cast<s32>(tw->tw_ts_echo - o.last_tsval) < 0))) {
        const u32 isn = tw->tw_send_next + 65537;
        tcb->timewait_isn = isn ? isn : 1;
        return TCP_TW_SYN;
    }
    if (paws_reject) NET_INC_STATS(NET_MIB_PAWSESTABREJECTED);
    if (!rst) {
        if (paws_reject || (fl & TCPHDR_ACK)) inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return tcp_timewait_check_oow_rate_limit(tw, skb, NET_MIB_TCPACKSKIPPEDTIMEWAIT);
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}
