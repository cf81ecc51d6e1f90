// TCP timers: retransmission with exponential back-off and retry limits,
// zero-window probes, delayed ACKs, keepalive, and the socket timer that
// also drives a listener's SYN table and the FIN-WAIT-2 and TIME-WAIT
// lifetimes. A timer that finds the socket owned by a task tries again
// shortly.
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/errno.h>

void tcp_write_err(struct sock* sk) {
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_done(sk);
    NET_INC_STATS(NET_MIB_TCPABORTONTIMEOUT);
}

namespace {

constexpr unsigned long OWNED_RETRY = HZ / 20;
// Timeouts of a thin stream that keep the RTO before it backs off.
constexpr unsigned TCP_THIN_LINEAR_RETRIES = 6;

// The most doublings of `base` before the RTO reaches its cap.
constexpr unsigned backoff_doublings(unsigned base) {
    unsigned n = 0;
    while ((base << (n + 1)) <= TCP_RTO_MAX) n++;
    return n;
}

// Whether the resends of this episode have lasted `timeout` jiffies or,
// when that is 0, as long as `boundary` back-offs from the initial RTO
// would take (1 s for a SYN, else the 200 ms floor; doublings up to the
// 120 s cap, then linear), counted from the first resend, or from the
// queue head's send when there was none. Time, not a count: a stream
// whose RTO stays low (thin linear timeouts) or was raised by its RTT
// ends after as long as any other.
bool retransmits_timed_out(struct sock* sk, int boundary, u32 timeout = 0, bool syn = false) {
    if (!inet_csk(sk)->retransmits) return false;
    u32 start = tcp_sk(sk)->first_retrans_stamp;
    if (!start) start = TCP_SKB_CB(skb_peek(&sk->sk_write_queue))->when;
    u64 limit = timeout;
    if (!timeout) {
        const u64 base = syn ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        const unsigned threshold = syn ? backoff_doublings(TCP_TIMEOUT_INIT) : backoff_doublings(TCP_RTO_MIN);
        const u64 n = boundary > 0 ? static_cast<u64>(boundary) : 0;
        limit = n <= threshold ? ((2ull << n) - 1) * base
                               : ((2ull << threshold) - 1) * base + (n - threshold) * TCP_RTO_MAX;
    }
    return tcp_time_stamp() - start >= limit;
}
static_assert(backoff_doublings(TCP_TIMEOUT_INIT) == 6 && backoff_doublings(TCP_RTO_MIN) == 9);

// The route gets a chance to be replaced (a redirected or expiring one
// is dropped); the next send looks it up again.
void tcp_dst_negative_advice(struct sock* sk) {
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    if (!d || !d->ops->negative_advice) return;
    // The advice releases the socket's reference on what it drops.
    sk->sk_dst_cache = d->ops->negative_advice(d);
}

// Retries for an orphan: "tcp_orphan_retries", or 8 (over 100 s at the
// 200 ms RTO floor) while its RTO is below the cap; none once it has
// backed off to the cap after an ICMP error.
int tcp_orphan_retries(struct sock* sk, bool alive) {
    int retries = sysctl_tcp_orphan_retries;
    if (sk->sk_err_soft && !alive) retries = 0;
    if (!retries && alive) retries = 8;
    return retries;
}

// An orphan costs memory nobody waits for: when there are too many of
// them, or TCP is out of memory, it ends now, with a reset when asked,
// when it sent data in the last minute, or when the peer's closed window
// holds back data nobody sent yet (the peer would wait for them).
bool tcp_out_of_resources(struct sock* sk, bool do_reset) {
    tcp_sock* tp = tcp_sk(sk);
    const u32 idle = tcp_time_stamp() - tp->last_data_send_stamp;
    int shift = 0;
    if (idle > 2 * TCP_RTO_MAX || !do_reset) shift++;
    if (sk->sk_err_soft) shift++;
    if (!tcp_check_oom(sk, shift)) return false;
    if (idle < TCP_TIMEWAIT_LEN || (!tp->send_window && !tp->segs_unacked)) do_reset = true;
    if (do_reset) tcp_send_active_reset(sk);
    tcp_done(sk);
    NET_INC_STATS(NET_MIB_TCPABORTONMEMORY);
    return true;
}

// Resends that go unanswered for long may be segments too large for a
// path that drops them without a word. With probing allowed, the first
// such episode starts probing (sending at the base MSS); each further one
// halves the size the path is taken to carry (never above the base MSS,
// never below a minimal segment).
void tcp_mtu_probing(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    if (!init_net.ipv4.sysctl_tcp_mtu_probing) return;
    if (!icsk->mtu_probe_enabled) {
        icsk->mtu_probe_enabled = 1;
    } else {
        int mss = tcp_mtu_to_mss(sk, icsk->mtu_search_low) >> 1;
        if (mss > init_net.ipv4.sysctl_tcp_base_mss) mss = init_net.ipv4.sysctl_tcp_base_mss;
        const int floor = 68 - tcp_sk(sk)->tcp_hdr_bytes;
        if (mss < floor) mss = floor;
        icsk->mtu_search_low = tcp_mss_to_mtu(sk, mss);
    }
    tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// Whether this timeout of an established thin stream keeps the RTO
// linear (asked for by the socket or the sysctl, for its first few
// timeouts). Going back N (no SACK) leaves the rest of the flight to be
// sent again: those segments still count as the peer's to acknowledge.
bool tcp_thin_linear_timeout(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    if (!tp->thin_linear_rto && !sysctl_tcp_thin_linear_timeouts) return false;
    if (sk->sk_state != TCP_ESTABLISHED || inet_csk(sk)->retransmits > TCP_THIN_LINEAR_RETRIES) return false;
    u32 segs = tp->segs_unacked;
    for (skbuff* skb = sk->sk_send_head; skb && segs < 4 && (TCP_SKB_CB(skb)->sack_bits & TCPCB_EVER_RETRANS);
         skb = skb_peek_next(skb, &sk->sk_write_queue))
        segs += tcp_skb_pcount(skb);
    return segs < 4 && tp->ssthresh < TCP_INFINITE_SSTHRESH;
}

}  // namespace

void tcp_retransmit_timer(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    skbuff* head = skb_peek(&sk->sk_write_queue);
    if (!head || head == sk->sk_send_head) return;
    // The peer closed its window under data in flight: it drops the
    // resends but answers them, so they count against no retry limit;
    // only its silence for the longest RTO ends the connection.
    const bool zero_window = !tp->send_window && !sock_flag(sk, SOCK_DEAD) &&
                             !((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)));
    if (zero_window) {
        if (tcp_time_stamp() - tp->last_ack_recv_stamp > TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
    } else {
        const bool syn = (1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV));
        int limit;
        u32 user_timeout = 0;
        if (syn) {
            limit = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
            // A SYN unanswered: another route may do better.
            if (icsk->retransmits) tcp_dst_negative_advice(sk);
            // The path may drop SYNs with data or the Fast Open option:
            // the cache remembers, and later connects send plain SYNs.
            if (tp->syn_used_fastopen || tp->syn_had_data) {
                tcp_fastopen_cache_set(sk, 0, nullptr, true);
                if (tp->syn_had_data) NET_INC_STATS(NET_MIB_TCPFASTOPENACTIVEFAIL);
            }
        } else {
            // Resends unanswered for long: the path may drop segments of
            // this size without a word, or the route may be stale.
            if (retransmits_timed_out(sk, sysctl_tcp_retries1)) {
                tcp_mtu_probing(sk);
                tcp_dst_negative_advice(sk);
            }
            limit = sysctl_tcp_retries2;
            if (sock_flag(sk, SOCK_DEAD)) {
                const bool alive = icsk->rto < TCP_RTO_MAX;
                limit = tcp_orphan_retries(sk, alive);
                if (tcp_out_of_resources(sk, alive || !retransmits_timed_out(sk, limit))) return;
            }
            // The user's time-out replaces the retry limit once connected.
            user_timeout = icsk->user_timeout;
        }
        if (retransmits_timed_out(sk, limit, user_timeout, syn)) {
            tcp_write_err(sk);
            return;
        }
        if (!icsk->retransmits) {
            // The first timeout of an episode, by what it cut short.
            int mib = NET_MIB_TCPTIMEOUTS;
            if (icsk->ca_state == TCP_CA_RECOVERY)
                mib = tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERYFAIL : NET_MIB_TCPRENORECOVERYFAIL;
            else if (icsk->ca_state == TCP_CA_LOSS)
                mib = NET_MIB_TCPLOSSFAILURES;
            else if (icsk->ca_state == TCP_CA_DISORDER || tp->segs_sacked)
                mib = tcp_is_sack(tp) ? NET_MIB_TCPSACKFAILURES : NET_MIB_TCPRENOFAILURES;
            NET_INC_STATS(mib);
        }
    }
    tp->probe_high_seq = 0;
    int err = 0;
    if (sk->sk_state == TCP_SYN_SENT) {
        err = tcp_retransmit_skb(sk, head);
    } else {
        tcp_enter_loss(sk);
        // With SACK the head is now the first segment marked lost, and
        // the window of one segment lets only it go.
        if (tcp_is_sack(tp))
            err = tcp_retransmit_skb(sk, head);
        else
            tcp_write_xmit(sk, tcp_current_mss(sk), 4);
    }
    if (err > 0 && !zero_window) {
        // Our own queue refused it: no sign of the path, so no back-off,
        // and another try soon.
        if (!icsk->retransmits) icsk->retransmits = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min(icsk->rto, TCP_RESOURCE_PROBE_INTERVAL));
        return;
    }
    if (zero_window) {
        // The route may be why nothing gets through: look it up afresh.
        ip_sk_dst_reset(sk);
    } else {
        icsk->retransmits++;
        icsk->backoff++;
        // Resent this often in vain: the next send looks the route up
        // again, in case a better one exists now.
        if (retransmits_timed_out(sk, sysctl_tcp_retries1 + 1)) ip_sk_dst_reset(sk);
    }
    if (tcp_thin_linear_timeout(sk)) {
        // A thin stream sends too little for duplicate ACKs to show a
        // loss: its first timeouts keep the unbacked RTO, or every loss
        // would cost it seconds.
        icsk->backoff = 0;
        icsk->rto = tcp_rto_base(tp);
    } else {
        const u32 rto = icsk->rto * 2;
        icsk->rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
    }
    if (tp->segs_unacked)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto);
    else if (tcp_send_head(sk))
        // Going back left nothing in flight (the peer's window holds it
        // all back): the window probes take over, or nothing would wake
        // the connection if the peer's window update were lost.
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->rto);
}

namespace {

void tcp_probe_timer(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (tp->segs_unacked || !tcp_send_head(sk)) {
        icsk->probes_out = 0;
        return;
    }
    // Probing starts with the send head's stamp; the user's time-out
    // counts from there.
    tcp_seg_cb* head = TCP_SKB_CB(tcp_send_head(sk));
    if (!head->when)
        head->when = tcp_time_stamp();
    else if (icsk->user_timeout && tcp_time_stamp() - head->when > icsk->user_timeout) {
        tcp_write_err(sk);
        return;
    }
    int max_probes = sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        const u64 backed_off = static_cast<u64>(icsk->rto) << (icsk->backoff < 32 ? icsk->backoff : 32);
        const bool alive = backed_off < TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (!alive && icsk->backoff >= static_cast<unsigned>(max_probes)) {
            tcp_write_err(sk);
            return;
        }
        if (tcp_out_of_resources(sk, true)) return;
    }
    if (icsk->probes_out > max_probes) {
        tcp_write_err(sk);
        return;
    }
    tcp_send_probe0(sk);
}

// A timer that finds a task owning the socket leaves its work to the
// task's release (tcp_release_cb), with a socket reference for it.
void defer_to_release(struct sock* sk, int bit) {
    if (!test_and_set_bit(bit, &tcp_sk(sk)->tsq_bits)) sock_hold(sk);
}

void tcp_write_timer(unsigned long data) {
    struct sock* sk = reinterpret_cast<struct sock*>(data);
    spin_lock(&sk->sk_lock.slock);
    if (sock_owned_by_user(sk))
        defer_to_release(sk, write_timer_deferred);
    else
        tcp_write_timer_handler(sk);
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

void tcp_delack_timer(unsigned long data) {
    struct sock* sk = reinterpret_cast<struct sock*>(data);
    spin_lock(&sk->sk_lock.slock);
    if (sock_owned_by_user(sk)) {
        // The reader will ACK as it consumes; ask it to do so at once.
        inet_csk(sk)->delack.delack_blocked = 1;
        NET_INC_STATS(NET_MIB_DELAYEDACKLOCKED);
        defer_to_release(sk, delack_timer_deferred);
    } else {
        tcp_delack_timer_handler(sk);
    }
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data) {
    struct sock* sk = reinterpret_cast<struct sock*>(data);
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    spin_lock(&sk->sk_lock.slock);
    if (sock_owned_by_user(sk)) {
        tcp_reset_keepalive_timer(sk, OWNED_RETRY);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        // It re-arms itself while requests are pending.
        tcp_synq_timer(sk);
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        // An orphan whose wait outlasts the time-wait length spends the
        // rest as a time-wait sock; one whose wait is over (or that may not
        // linger) tells its half-open peer with a reset that nobody is left.
        if (tp->fin_wait2_timeout >= 0) {
            const int rest = tcp_fin_time(sk) - static_cast<int>(TCP_TIMEWAIT_LEN);
            if (rest > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, rest);
                goto out;
            }
        }
        tcp_send_active_reset(sk);
        tcp_done(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT) goto out;
    {
        u32 when = keepalive_time_when(tp);
        // Keepalive probes only an idle connection.
        if (tp->segs_unacked || tcp_send_head(sk)) {
            tcp_reset_keepalive_timer(sk, when);
            goto out;
        }
        const u32 idle = keepalive_time_elapsed(tp);
        // An idle connection holds no spare pages while it waits.
        sk_mem_reclaim(sk);
        if (idle >= when) {
            const u32 user_timeout = icsk->user_timeout;
            if (user_timeout ? idle >= user_timeout && icsk->probes_out
                             : icsk->probes_out >= keepalive_probes(tp)) {
                tcp_send_active_reset(sk);
                tcp_write_err(sk);
                goto out;
            }
            if (tcp_write_wakeup(sk) <= 0) {
                icsk->probes_out++;
                tcp_reset_keepalive_timer(sk, keepalive_intvl_when(tp));
            } else {
                // Our own queue refused the probe: it tells nothing of
                // the peer; try again soon.
                tcp_reset_keepalive_timer(sk, TCP_RESOURCE_PROBE_INTERVAL);
            }
        } else {
            tcp_reset_keepalive_timer(sk, when - idle);
        }
    }
out:
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
}

}  // namespace

void tcp_delack_timer_handler(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    sk_mem_reclaim_partial(sk);
    if (sk->sk_state == TCP_CLOSE || !(icsk->delack.delack_pending & ICSK_ACK_TIMER)) goto out;
    if (time_after(icsk->delack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->delack_timer, icsk->delack.timeout);
        goto out;
    }
    icsk->delack.delack_pending &= ~ICSK_ACK_TIMER;
    // Segments still held for a reader that was not scheduled in time.
    if (!skb_queue_empty(&tcp_sk(sk)->reader.pending_queue)) {
        NET_INC_STATS(NET_MIB_TCPSCHEDULERFAILED);
        tcp_pending_flush(sk);
    }
    if (icsk->delack.delack_pending & ICSK_ACK_SCHED) {
        if (!icsk->delack.pingpong) {
            // The peer sends slower than we waited: wait longer next time.
            const u32 ato = icsk->delack.ato << 1;
            icsk->delack.ato = ato < icsk->rto ? ato : icsk->rto;
        } else {
            // No answer came to carry the ACK: not interactive after all.
            icsk->delack.pingpong = 0;
            icsk->delack.ato = TCP_ATO_MIN;
        }
        NET_INC_STATS(NET_MIB_DELAYEDACKS);
        tcp_send_ack(sk);
    }
out:
    // Under pressure even the last spare page goes back.
    if (tcp_under_memory_pressure(sk)) sk_mem_reclaim(sk);
}

void tcp_write_timer_handler(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    u8 event;
    if (sk->sk_state == TCP_CLOSE || !icsk->pending_event) goto out;
    if (time_after(icsk->event_time, jiffies)) {
        sk_reset_timer(sk, &icsk->retransmit_timer, icsk->event_time);
        goto out;
    }
    event = icsk->pending_event;
    icsk->pending_event = 0;
    if (tcp_sk(sk)->fastopen_child_req) {
        tcp_fastopen_synack_timer(sk);
        goto out;
    }
    switch (event) {
    case ICSK_TIME_PROBE0:
        tcp_probe_timer(sk);
        break;
    case ICSK_TIME_EARLY_RETRANS:
        tcp_resume_early_retransmit(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    default:
        tcp_retransmit_timer(sk);
    }
out:
    sk_mem_reclaim(sk);
}

void tcp_init_xmit_timers(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned long data = reinterpret_cast<unsigned long>(sk);
    setup_timer(&icsk->retransmit_timer, tcp_write_timer, data);
    setup_timer(&icsk->delack_timer, tcp_delack_timer, data);
    setup_timer(&sk->sk_timer, tcp_keepalive_timer, data);
    icsk->pending_event = 0;
    icsk->delack.delack_pending = 0;
}

void tcp_clear_xmit_timers(struct sock* sk) { inet_csk_clear_xmit_timers(sk); }

void tcp_reset_keepalive_timer(struct sock* sk, unsigned long len) { sk_reset_timer(sk, &sk->sk_timer, jiffies + len); }

void tcp_delete_keepalive_timer(struct sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

void tcp_set_keepalive(struct sock* sk, int val) {
    if ((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))) return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        tcp_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        tcp_delete_keepalive_timer(sk);
}

void tcp_rearm_rto(struct sock* sk) {
    // A Fast Open child's timer sends its SYN-ACK again until the
    // handshake ends.
    if (tcp_sk(sk)->fastopen_child_req) return;
    if (!tcp_sk(sk)->segs_unacked) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    inet_connection_sock* icsk = inet_csk(sk);
    u32 rto = icsk->rto;
    // An early resend or a loss probe was due before the timeout: the
    // timeout still counts from the head's last send, not from now, or
    // every ACK that re-arms it would push it further out.
    if (icsk->pending_event == ICSK_TIME_EARLY_RETRANS || icsk->pending_event == ICSK_TIME_LOSS_PROBE) {
        const s32 left = static_cast<s32>(TCP_SKB_CB(skb_peek(&sk->sk_write_queue))->when + rto - tcp_time_stamp());
        if (left > 0) rto = static_cast<u32>(left);
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
}
