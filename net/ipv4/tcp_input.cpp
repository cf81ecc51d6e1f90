// TCP input: options, sequence validation with the RFC 5961 rules for
// resets and SYNs, acknowledgements with RTT estimation, the congestion
// window (slow start, congestion avoidance, fast retransmit and NewReno
// recovery), the receive queue with out-of-order data and its memory
// (coalescing, collapsing, pruning), FIN, ACK policy, and the state
// transitions of every state but LISTEN's SYNs.
#include <net/ip_fib.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/math64.h>
#include <ulvek/mm.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

// Answers to invalid segments without data (and to repeated SYNs) go at
// most once per tcp_invalid_ratelimit, so that a flood of them draws no
// flood back; `*stamp` is when the last one left, `counter` counts the
// ones held back.
bool tcp_oow_rate_limited(u32* stamp, const skbuff* skb, int counter) {
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->seg_seq != tcb->seg_end_seq && !(tcb->hdr_flags & TCPHDR_SYN)) return false;
    u32 now = tcp_time_stamp();
    if (*stamp && now - *stamp < static_cast<u32>(sysctl_tcp_invalid_ratelimit)) {
        NET_INC_STATS(counter);
        return true;
    }
    *stamp = now ? now : 1;
    return false;
}

void tcp_update_pacing_rate(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    // 2 x 8,000,000 x MSS per segment, against an RTT in eighths of a
    // microsecond; a window too large to count saturates, and so does a
    // rate beyond 32 bits, the most the socket holds.
    u64 per_seg = static_cast<u64>(tp->current_mss) * 2 * 8000000;
    u64 segs = max(tp->cwnd, tp->segs_unacked);
    u64 rate = segs && per_seg > ~0ull / segs ? ~0ull : per_seg * segs;
    const u32 srtt = tp->srtt_us8;
    if (srtt) rate = (rate >> 32) >= srtt ? ~0ull : div_u64(rate, srtt);
    // One store: the packet scheduler reads it without the socket lock.
    __atomic_store_n(&sk->sk_pacing_rate, static_cast<u32>(min(rate, static_cast<u64>(sk->sk_max_pacing_rate))),
                     __ATOMIC_RELAXED);
}

namespace {

u32 get_be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
u16 get_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// ---- Challenge ACKs ----

// The per-second budget of challenge ACKs, shared by all sockets. Its size
// is drawn anew each second between half and one and a half times the
// configured limit, so that an off-path sender cannot learn from the count
// which of its guesses hit a connection. A socket first answers at most
// once per tcp_invalid_ratelimit, as for any invalid segment: a flood
// into one connection spends nothing of the others' budget.
constinit spinlock challenge_lock = SPINLOCK_UNLOCKED;
unsigned long challenge_second;
u32 challenge_count;
u32 challenge_budget;

void tcp_send_challenge_ack(struct sock* sk, const skbuff* skb) {
    if (tcp_oow_rate_limited(&tcp_sk(sk)->oow_ack_stamp, skb, NET_MIB_TCPACKSKIPPEDCHALLENGE)) return;
    unsigned long now = jiffies / HZ;
    spin_lock(&challenge_lock);
    if (now != challenge_second || !challenge_budget) {
        u32 limit = static_cast<u32>(sysctl_tcp_challenge_ack_limit);
        challenge_second = now;
        challenge_count = 0;
        challenge_budget = limit / 2 + (limit ? prandom_u32() % (limit + 1) : 0);
    }
    bool send = ++challenge_count <= challenge_budget;
    spin_unlock(&challenge_lock);
    if (send) {
        NET_INC_STATS(NET_MIB_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

// ---- D-SACK blocks to send ----

// Records a range received twice, reported in the next ACK's first block.
void tcp_dsack_set(tcp_sock* tp, u32 seq, u32 end_seq) {
    if (!tcp_is_sack(tp) || !sysctl_tcp_dsack) return;
    NET_INC_STATS(before(seq, tp->recv_next) ? NET_MIB_TCPDSACKOLDSENT : NET_MIB_TCPDSACKOFOSENT);
    tp->peer_opts.dsack_pending = 1;
    tp->dsack_block = {seq, end_seq};
}

// More of the same duplicate: the pending block grows over a range that
// overlaps or touches it; one apart from it stays unreported (one block).
void tcp_dsack_extend(tcp_sock* tp, u32 seq, u32 end_seq) {
    if (!tp->peer_opts.dsack_pending) {
        tcp_dsack_set(tp, seq, end_seq);
        return;
    }
    if (after(seq, tp->dsack_block.end_seq) || after(tp->dsack_block.start_seq, end_seq)) return;
    if (before(seq, tp->dsack_block.start_seq)) tp->dsack_block.start_seq = seq;
    if (after(end_seq, tp->dsack_block.end_seq)) tp->dsack_block.end_seq = end_seq;
}

// Quick ACKs for about half a window of segments, so a sender in slow
// start is not held back by our delayed ACKs.
void tcp_incr_quickack(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    const u32 rcv_mss = icsk->delack.rcv_mss ? icsk->delack.rcv_mss : TCP_MSS_DEFAULT;
    u32 quickacks = tcp_sk(sk)->recv_window / (2 * rcv_mss);
    if (!quickacks) quickacks = 2;
    if (quickacks > icsk->delack.quick) icsk->delack.quick = static_cast<u8>(quickacks < 16 ? quickacks : 16);
}

void tcp_enter_quickack_mode(struct sock* sk) {
    tcp_incr_quickack(sk);
    inet_csk(sk)->delack.pingpong = 0;
    inet_csk(sk)->delack.ato = TCP_ATO_MIN;
}

// An ACK for a segment that brought nothing new: the peer resent what it
// thinks lost, so our ACK may have been lost too.
void tcp_send_dupack(struct sock* sk, const skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (tcb->seg_end_seq != tcb->seg_seq && before(tcb->seg_seq, tp->recv_next)) {
        NET_INC_STATS(NET_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        tcp_dsack_set(tp, tcb->seg_seq, before(tcb->seg_end_seq, tp->recv_next) ? tcb->seg_end_seq : tp->recv_next);
    }
    tcp_send_ack(sk);
}

// ---- RTT and RTO ----

}  // namespace

u32 tcp_rto_min_us(const struct sock* sk) {
    const dst* d = static_cast<const dst*>(sk->sk_dst_cache);
    if (d && (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_RTO_MIN)))
        return dst_metric_raw(d, RTAX_RTO_MIN) * 1000;
    return jiffies_to_usecs(TCP_RTO_MIN);
}

// Smoothed RTT and mean deviation (RFC 6298); the variance the RTO adds
// follows the largest deviation of each flight, rising at once and
// decaying by a quarter per flight, never below the RTO floor, so one
// fast flight does not shrink the RTO under a path that varies.
void tcp_rtt_estimator(struct sock* sk, long mrtt_us) {
    tcp_sock* tp = tcp_sk(sk);
    if (mrtt_us <= 0) mrtt_us = 1;
    long m = mrtt_us;
    if (tp->srtt_us8) {
        m -= tp->srtt_us8 >> 3;
        tp->srtt_us8 += static_cast<u32>(m);
        if (m < 0) {
            m = -m - static_cast<long>(tp->rtt_dev_us4 >> 2);
            // A sample below the mean moves the deviation less.
            if (m > 0) m >>= 3;
        } else {
            m -= tp->rtt_dev_us4 >> 2;
        }
        tp->rtt_dev_us4 += static_cast<u32>(m);
        if (tp->rtt_dev_us4 > tp->rtt_dev_max_us) {
            tp->rtt_dev_max_us = tp->rtt_dev_us4;
            if (tp->rtt_dev_max_us > tp->rtt_var_us4) tp->rtt_var_us4 = tp->rtt_dev_max_us;
        }
        if (after(tp->send_unacked, tp->rtt_round_seq)) {
            if (tp->rtt_dev_max_us < tp->rtt_var_us4) tp->rtt_var_us4 -= (tp->rtt_var_us4 - tp->rtt_dev_max_us) >> 2;
            tp->rtt_round_seq = tp->send_next;
            tp->rtt_dev_max_us = tcp_rto_min_us(sk);
        }
    } else {
        tp->srtt_us8 = static_cast<u32>(m << 3);
        tp->rtt_dev_us4 = static_cast<u32>(m << 1);
        const u32 floor = tcp_rto_min_us(sk);
        tp->rtt_var_us4 = tp->rtt_dev_us4 > floor ? tp->rtt_dev_us4 : floor;
        tp->rtt_dev_max_us = tp->rtt_var_us4;
        tp->rtt_round_seq = tp->send_next;
    }
    if (!tp->srtt_us8) tp->srtt_us8 = 1;
}

namespace {

void tcp_set_rto(struct sock* sk) { inet_csk(sk)->rto = tcp_rto_base(tcp_sk(sk)); }

// A round-trip sample: the estimator, the RTO from it, and no back-off.
void tcp_ack_update_rtt(struct sock* sk, long rtt_us) {
    tcp_rtt_estimator(sk, rtt_us);
    tcp_set_rto(sk);
    inet_csk(sk)->backoff = 0;
}

// ---- Congestion window ----

// Grows the window through the connection's algorithm, only while the
// window is what holds the sender back (as the sends validated it).
void tcp_cong_avoid(struct sock* sk, u32 ack, u32 acked, u32) {
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(tp)) return;
    inet_csk(sk)->ca_ops->cong_avoid(sk, ack, acked);
    tp->cwnd_stamp = tcp_time_stamp();
}

// The peer took in order, later than expected, `metric` segments past a
// hole: loss marking waits that much longer from now on.
void tcp_update_reordering(tcp_sock* tp, u32 metric, bool from_ts) {
    // A path that reorders makes a short flight's lone SACK no proof of loss.
    if (metric) tp->early_retrans_on = 0;
    if (metric <= tp->reorder_metric) return;
    u32 cap = static_cast<u32>(sysctl_tcp_max_reordering);
    tp->reorder_metric = metric < cap ? metric : cap;
    NET_INC_STATS(from_ts            ? NET_MIB_TCPTSREORDER
                  : !tcp_is_sack(tp) ? NET_MIB_TCPRENOREORDER
                  : tcp_is_fack(tp)  ? NET_MIB_TCPFACKREORDER
                                     : NET_MIB_TCPSACKREORDER);
    tcp_disable_fack(tp);
}

// ---- Undo of needless reductions ----

}  // namespace

// The ssthresh a reduction starting now may later be undone to.
u32 tcp_current_ssthresh(const struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    u8 state = inet_csk(sk)->ca_state;
    if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) return tp->ssthresh;
    u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
    return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

namespace {

void tcp_start_undo(tcp_sock* tp) {
    tp->undo_start_seq = tp->send_unacked;
    tp->undo_retrans_left = tp->segs_retrans ? static_cast<s32>(tp->segs_retrans) : -1;
}

// The original transmission, not the resend, reached the peer: no resend
// was made, or the peer echoes a timestamp older than the first resend.
bool tcp_packet_delayed(const tcp_sock* tp) {
    return !tp->first_retrans_stamp ||
           (tp->peer_opts.saw_ts && tp->peer_opts.last_tsecr && before(tp->peer_opts.last_tsecr, tp->first_retrans_stamp));
}

bool tcp_may_undo(const tcp_sock* tp) {
    return tp->undo_start_seq && (!tp->undo_retrans_left || tcp_packet_delayed(tp));
}

// Restores the window and ssthresh from before the reduction; with
// `unmark_loss` the segments marked lost are believed in flight again.
void tcp_undo_cwnd_reduction(struct sock* sk, bool unmark_loss) {
    tcp_sock* tp = tcp_sk(sk);
    if (unmark_loss) {
        for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
             skb = skb_peek_next(skb, &sk->sk_write_queue))
            TCP_SKB_CB(skb)->sack_bits &= static_cast<u8>(~TCPCB_LOST);
        tp->segs_lost = 0;
        tcp_clear_retrans_hints(tp);
    }
    if (tp->ssthresh_before_loss) {
        const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
        if (ca->undo_cwnd) {
            tp->cwnd = ca->undo_cwnd(sk);
        } else {
            u32 twice = tp->ssthresh < 0x40000000u ? 2 * tp->ssthresh : 0x7fffffffu;
            if (twice > tp->cwnd) tp->cwnd = twice;
        }
        if (tp->ssthresh_before_loss > tp->ssthresh) {
            tp->ssthresh = tp->ssthresh_before_loss;
            // No reduction to announce any more.
            tp->ecn_state &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
        }
    } else if (tp->ssthresh > tp->cwnd) {
        tp->cwnd = tp->ssthresh;
    }
    if (tp->cwnd > tp->cwnd_clamp) tp->cwnd = tp->cwnd_clamp;
    tp->cwnd_stamp = tcp_time_stamp();
    tp->undo_start_seq = 0;
}

// Whether anything was resent: a resend still out, or a queue head sent
// more than once (a go-back resends as new data, with no resend mark).
bool tcp_any_retrans_done(const struct sock* sk) {
    if (tcp_sk(sk)->segs_retrans) return true;
    const skbuff* head = skb_peek(&sk->sk_write_queue);
    return head && (TCP_SKB_CB(head)->sack_bits & TCPCB_EVER_RETRANS);
}

// The duplicate ACKs the scoreboard stands for: every segment up to the
// highest SACKed one with FACK, else the SACKed ones and the hole.
u32 tcp_dupack_count(const tcp_sock* tp) { return tcp_is_fack(tp) ? tp->segs_fack : tp->segs_sacked + 1; }

// After an undo in recovery: Disorder while the scoreboard still shows
// holes or resends, else Open.
void tcp_try_keep_open(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u8 state = (tp->segs_lost || tp->segs_sacked || tcp_any_retrans_done(sk)) ? TCP_CA_DISORDER : TCP_CA_OPEN;
    if (inet_csk(sk)->ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->recovery_high_seq = tp->send_next;
    }
}

// Every resend of the episode came back as a duplicate: none was needed.
bool tcp_try_undo_dsack(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->undo_start_seq || tp->undo_retrans_left) return false;
    tcp_undo_cwnd_reduction(sk, false);
    NET_INC_STATS(NET_MIB_TCPDSACKUNDO);
    return true;
}

// A window reduction ends: the window settles at ssthresh (unless the
// episode has no ssthresh of its own to settle at), and the congestion
// control hears of it.
void tcp_end_cwnd_reduction(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (inet_csk(sk)->ca_state == TCP_CA_CWR || (tp->undo_start_seq && tp->ssthresh < TCP_INFINITE_SSTHRESH)) {
        tp->cwnd = tp->ssthresh;
        tp->cwnd_stamp = tcp_time_stamp();
    }
    const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
    if (ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_COMPLETE_CWR);
}

// The episode ends (SND.UNA reached its high mark): undone when the peer
// showed it spurious, and Open either way. A recovery's reduction ends
// (the window settles at ssthresh unless undone) and the algorithm hears
// of it.
void tcp_end_episode(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u8 state = inet_csk(sk)->ca_state;
    if (tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, state == TCP_CA_LOSS);
        NET_INC_STATS(state == TCP_CA_LOSS ? NET_MIB_TCPLOSSUNDO : NET_MIB_TCPFULLUNDO);
    }
    tcp_set_ca_state(sk, TCP_CA_OPEN);
    if (state == TCP_CA_RECOVERY) tcp_end_cwnd_reduction(sk);
    tp->dupacks = 0;
}

// Without SACK an ACK up to the recovery point exactly leaves the
// duplicates of our resends still to come, which in Open would start a
// second, false recovery: stay in Recovery (or the loss state), the
// window bounded to what is in flight, until data above the point are
// acknowledged (RFC 2582).
void tcp_reno_hold_recovery(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, false);
        NET_INC_STATS(inet_csk(sk)->ca_state == TCP_CA_LOSS ? NET_MIB_TCPLOSSUNDO : NET_MIB_TCPFULLUNDO);
    }
    const u32 bound = tcp_packets_in_flight(tp) + tp->reorder_metric;
    if (tp->cwnd > bound) tp->cwnd = bound;
    tp->cwnd_stamp = tcp_time_stamp();
    if (!tcp_any_retrans_done(sk)) tp->first_retrans_stamp = 0;
}

// A window reduction starts: ssthresh from the algorithm, the window
// shrinks towards it as the peer takes segments in (see
// tcp_cwnd_reduction) until SND.NXT of now is acknowledged. It stands
// for any loss a probe in flight repairs: that costs no second one.
void tcp_init_cwnd_reduction(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    tp->recovery_high_seq = tp->send_next;
    tp->probe_high_seq = 0;
    tp->cwnd_count = 0;
    tp->cwnd_at_recovery = tp->cwnd;
    tp->prr_delivered_segs = 0;
    tp->prr_sent_segs = 0;
    tp->ssthresh = inet_csk(sk)->ca_ops->recalc_ssthresh(sk);
    if (tp->ecn_state & TCP_ECN_OK) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

// Proportional rate reduction: during a reduction the window follows the
// segments the peer takes in, at the ratio ssthresh / the window before,
// so the episode ends with ssthresh in flight without the burst or the
// stall of halving at once; below ssthresh it slow-starts back up to it.
// `prior_unsacked` is what was neither ACKed nor SACKed before this ACK.
void tcp_cwnd_reduction(struct sock* sk, u32 prior_unsacked, bool fast_rexmit) {
    tcp_sock* tp = tcp_sk(sk);
    u32 unsacked = tp->segs_unacked > tp->segs_sacked ? tp->segs_unacked - tp->segs_sacked : 0;
    u32 delivered = prior_unsacked > unsacked ? prior_unsacked - unsacked : 0;
    tp->prr_delivered_segs += delivered;
    u32 in_flight = tcp_packets_in_flight(tp);
    s64 sndcnt;
    if (in_flight > tp->ssthresh) {
        u32 before_cwnd = tp->cwnd_at_recovery ? tp->cwnd_at_recovery : 1;
        u64 share = div64_u64(static_cast<u64>(tp->ssthresh) * tp->prr_delivered_segs + before_cwnd - 1, before_cwnd);
        sndcnt = static_cast<s64>(share) - tp->prr_sent_segs;
    } else {
        s64 owed = static_cast<s64>(tp->prr_delivered_segs) - tp->prr_sent_segs;
        if (owed < delivered) owed = delivered;
        sndcnt = owed + 1;
        if (sndcnt > tp->ssthresh - in_flight) sndcnt = tp->ssthresh - in_flight;
    }
    s64 floor = fast_rexmit ? 1 : 0;
    if (sndcnt < floor) sndcnt = floor;
    tp->cwnd = in_flight + static_cast<u32>(sndcnt);
}

// A sample in microseconds from a difference of the jiffies clock; -1 for
// one longer than any RTO (a timestamp echoed from far away), which the
// estimator's scaled sums could not hold.
long tcp_rtt_sample_us(u32 ticks) {
    return ticks <= TCP_RTO_MAX ? static_cast<long>(jiffies_to_usecs(ticks)) : -1;
}

// The microsecond clock wraps after 2^32 us: an age of this many jiffies
// or more no longer shows in it.
constexpr u32 TCP_CLOCK_US_SPAN_JIFFIES = 0x7fffffffu / (USEC_PER_SEC / HZ);

// The clocks an ACK's samples are taken against, read once per ACK and
// only when a sample needs them.
struct tcp_ack_clock {
    bool read = false;
    u32 now = 0, now_us = 0;
    // The age in microseconds of something sent at `when` (jiffies) and
    // `when_us`: the microsecond difference, or the jiffies one when that
    // is not positive or too long for the 32-bit clock; -1 beyond any RTO.
    long age_us(u32 when, u32 when_us) {
        if (!read) {
            now = tcp_time_stamp();
            now_us = tcp_clock_us();
            read = true;
        }
        const u32 ticks = now - when;
        const s32 us = static_cast<s32>(now_us - when_us);
        if (us <= 0 || ticks >= TCP_CLOCK_US_SPAN_JIFFIES) return tcp_rtt_sample_us(ticks);
        return us <= static_cast<s32>(jiffies_to_usecs(TCP_RTO_MAX)) ? us : -1;
    }
    long age_us(const tcp_seg_cb* tcb) { return age_us(tcb->when, tcb->when_us); }
};

// The passive side's first round trip: from its SYN-ACK (sent at `sent`
// and `sent_us`, `sent` 0 when not known) to the ACK that ends the
// handshake, unless the SYN-ACK was sent again; else from the timestamp
// echo. A child made from a SYN cookie takes none: its SYN-ACK's time is
// not known.
void tcp_synack_rtt_sample(struct sock* sk, u32 sent, u32 sent_us) {
    tcp_sock* tp = tcp_sk(sk);
    if (tp->synack_untimed) return;
    tcp_ack_clock clock;
    long rtt_us = sent && !tp->retrans_total ? clock.age_us(sent, sent_us) : -1;
    if (rtt_us < 0 && tp->peer_opts.saw_ts && tp->peer_opts.last_tsecr)
        rtt_us = tcp_rtt_sample_us(tcp_time_stamp() - tp->peer_opts.last_tsecr);
    if (rtt_us < 0) return;
    tcp_rtt_estimator(sk, rtt_us);
    tcp_set_rto(sk);
}

void dec(u32* counter, u32 n = 1) { *counter = *counter > n ? *counter - n : 0; }

// Segments leave the queue: their scoreboard marks leave the counts.
void tcp_scoreboard_forget(tcp_sock* tp, u8 bits, u32 segs) {
    if (bits & TCPCB_SACKED) dec(&tp->segs_sacked, segs);
    if (bits & TCPCB_LOST) dec(&tp->segs_lost, segs);
    if (bits & TCPCB_RETRANS) dec(&tp->segs_retrans, segs);
}

// What an ACK tells of the round trip: the ages of the first and the last
// segment it acknowledges that were sent once and not SACKed before,
// whether it acknowledges resent data, and the age of the first segment it
// newly SACKs that was sent once (-1: none).
struct tcp_ack_rtt {
    tcp_ack_clock clock;
    long first_us = -1, last_us = -1, sack_us = -1;
    bool resent_acked = false;
};

// Frees what the ACK covers; the number of segments freed. Segments never
// retransmitted give RTT samples. A hole below SACKed segments filled by
// its first transmission shows reordering as deep as the SACKed segments
// above it.
u32 tcp_clean_rtx_queue(struct sock* sk, u32 ack, tcp_ack_rtt* rtt, bool* orig_acked) {
    tcp_sock* tp = tcp_sk(sk);
    u32 freed = 0;
    u32 reord = ~0u;  // index of the first such hole
    const u32 fack = tp->segs_sacked ? tp->segs_fack : 0;  // segments up to the highest SACKed one
    // What loss marking counted of the segments acknowledged: those before
    // its hint (not the hint's own trimmed front, which it never counted).
    const bool counts_all = tcp_is_fack(tp) || !tcp_is_sack(tp);
    u32 hint_counted = 0;
    skbuff* skb;
    while ((skb = skb_peek(&sk->sk_write_queue)) != nullptr && skb != sk->sk_send_head) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        u32 acked_segs = tcp_skb_pcount(skb);
        bool partial = false;
        if (after(tcb->seg_end_seq, ack)) {
            // Partly acknowledged: its front goes.
            if (!after(ack, tcb->seg_seq) || !skb->len) break;
            u32 cut = ack - tcb->seg_seq;
            if (tcb->hdr_flags & TCPHDR_SYN) cut--;
            if (!cut || cut >= skb->len) break;
            if (acked_segs <= 1) {
                if (skb_is_nonlinear(skb)) {
                    if (tcp_trim_head(sk, skb, cut)) break;
                } else {
                    __pskb_trim_head(skb, cut);
                    tcb->seg_seq += cut;
                }
                tcb->hdr_flags &= ~TCPHDR_SYN;
                break;
            }
            // A buffer of several segments: the whole ones acknowledged go.
            if (tcp_trim_head(sk, skb, cut)) break;
            tcb->hdr_flags &= ~TCPHDR_SYN;
            acked_segs -= tcp_skb_pcount(skb);
            if (!acked_segs) break;
            partial = true;
        }
        if (tcb->sack_bits & TCPCB_EVER_RETRANS) {
            rtt->resent_acked = true;
        } else if (!(tcb->sack_bits & TCPCB_SACKED)) {
            rtt->last_us = rtt->clock.age_us(tcb);
            if (rtt->first_us < 0) rtt->first_us = rtt->last_us;
            if (reord == ~0u) reord = freed;
            if (!after(tcb->seg_end_seq, tp->recovery_high_seq)) *orig_acked = true;
        }
        tcp_scoreboard_forget(tcp_sk(sk), tcb->sack_bits, acked_segs);
        freed += acked_segs;
        if (tp->lost_hint && skb != tp->lost_hint && (counts_all || (tcb->sack_bits & TCPCB_SACKED)))
            hint_counted += acked_segs;
        if (partial) break;
        // The whole buffer is acknowledged, its stamped last byte with it.
        if (skb_shinfo(skb)->tx_bits & SKBTX_ACK_TSTAMP) __skb_tstamp_tx(skb, nullptr, sk, SCM_TSTAMP_ACK);
        if (skb == tp->retrans_hint) tp->retrans_hint = nullptr;
        if (skb == tp->lost_hint) tp->lost_hint = nullptr;
        tcp_unlink_free_skb(sk, skb, skb_peek_next(skb, &sk->sk_write_queue));
    }
    tp->segs_fack -= min(freed, tp->segs_fack);
    if (tp->lost_hint) {
        const u32 left = tp->lost_hint_count > 0 ? static_cast<u32>(tp->lost_hint_count) : 0;
        tp->lost_hint_count = static_cast<s32>(left > hint_counted ? left - hint_counted : 0);
    }
    if (reord < fack) tcp_update_reordering(tp, fack - reord, false);
    return freed;
}

// Counts the segments between the queue head and the send head.
u32 tcp_count_in_flight(struct sock* sk) {
    u32 n = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue))
        n += tcp_skb_pcount(skb);
    return n;
}

// ---- SACK scoreboard ----

// A D-SACK shows one of our resends was a duplicate at the peer: the
// resends of the episode not yet shown needless drop by one (or by the
// resent segments it covers when they are still queued). Blocks outside
// what an undo may concern are counted and ignored. A resent segment it
// covers that the peer had SACKed reached it twice: the first copy was
// late, not lost, and `*late` falls to its index from the queue head.
void tcp_dsack_undo_count(struct sock* sk, u32 start, u32 end, u32* late) {
    tcp_sock* tp = tcp_sk(sk);
    const bool sane = !after(end, tp->send_next) && before(start, end) && before(start, tp->send_next);
    if (!sane || !after(start, tp->send_unacked)) {
        // At or below SND.UNA only data of this episode, acknowledged
        // already, may be reported.
        const bool in_episode = sane && tp->undo_start_seq && !after(end, tp->send_unacked) &&
                                (!before(start, tp->undo_start_seq) ||
                                 (after(end, tp->undo_start_seq) && !before(start, end - tp->max_peer_window)));
        if (!in_episode) {
            NET_INC_STATS(tp->undo_start_seq ? NET_MIB_TCPDSACKIGNOREDOLD : NET_MIB_TCPDSACKIGNOREDNOUNDO);
            return;
        }
        if (tp->undo_retrans_left > 0) tp->undo_retrans_left--;
        return;
    }
    u32 idx = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         idx += tcp_skb_pcount(skb), skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (!after(tcb->seg_end_seq, start)) continue;
        if (after(tcb->seg_end_seq, end)) {
            // A SACKed buffer that took in a resent segment holds it now.
            if (!before(start, tcb->seg_seq) && tcp_skb_pcount(skb) > 1 && (tcb->sack_bits & TCPCB_SACKED) &&
                (tcb->sack_bits & TCPCB_EVER_RETRANS)) {
                if (tp->undo_start_seq && tp->undo_retrans_left > 0 && after(end, tp->undo_start_seq))
                    tp->undo_retrans_left--;
                const u32 at = idx + (start - tcb->seg_seq) / tcp_skb_mss(skb);
                if (at < *late) *late = at;
            }
            break;
        }
        if (before(tcb->seg_seq, start) || !(tcb->sack_bits & (TCPCB_RETRANS | TCPCB_EVER_RETRANS))) continue;
        if (tp->undo_start_seq && tp->undo_retrans_left > 0 && after(tcb->seg_end_seq, tp->undo_start_seq))
            tp->undo_retrans_left--;
        if ((tcb->sack_bits & TCPCB_SACKED) && idx < *late) *late = idx;
        if (tcb->sack_bits & TCPCB_RETRANS) {
            tcb->sack_bits &= static_cast<u8>(~TCPCB_RETRANS);
            dec(&tp->segs_retrans, tcp_skb_pcount(skb));
            // Still lost and not SACKed: due for the resend loop again.
            if ((tcb->sack_bits & (TCPCB_LOST | TCPCB_SACKED)) == TCPCB_LOST) tcp_verify_retrans_hint(tp, skb);
        }
    }
}

// Whether the SACK block [start, end) covers the buffer. A buffer of
// several segments that the block covers only in part is first split at a
// segment boundary: at the block's start rounded up (the part below then
// stays unSACKed), or at its end rounded down (the part above). A block
// shorter than a segment at the buffer's start gives -EINVAL; a failed
// split its error.
int tcp_match_skb_to_sack(struct sock* sk, skbuff* skb, u32 start, u32 end) {
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    const bool covers_start = !after(start, tcb->seg_seq);
    if (covers_start && !before(end, tcb->seg_end_seq)) return 1;
    if (tcp_skb_pcount(skb) <= 1 || !after(tcb->seg_end_seq, start)) return 0;
    const u32 mss = tcp_skb_mss(skb);
    u32 len;
    if (!covers_start) {
        len = start - tcb->seg_seq;
        len = (len + mss - 1) / mss * mss;
        if (len >= skb->len) return 0;
    } else {
        len = end - tcb->seg_seq;
        if (len < mss) return -EINVAL;
        len = len / mss * mss;
    }
    int err = tcp_fragment(sk, skb, len, mss);
    if (err) return err;
    return covers_start ? 1 : 0;
}

// What one ACK's SACK walk gathers: the segments newly SACKed, the queue
// index of the lowest segment SACKed late, and the caller's out-values.
struct sacktag_state {
    u32 marked = 0;
    u32 late = ~0u;
    bool* orig_sacked;
    tcp_ack_rtt* rtt;
};

// SACKs the range of `segs` segments ending at `end`, marked `bits` so
// far, sent when `sent` says, `idx` segments from the queue head; returns
// its marks. A never-resent range SACKed below the highest SACKed one
// arrived late: reordering that deep. The first never-resent range newly
// SACKed gives the SACK RTT.
u8 tcp_sacktag_one(tcp_sock* tp, sacktag_state* st, const tcp_seg_cb* sent, u8 bits, u32 end, u32 segs, u32 idx) {
    if (bits & TCPCB_SACKED) return bits;
    if (bits & TCPCB_RETRANS) {
        // The SACK may be for the first copy: a resend not lost is still
        // in flight, until a D-SACK of it or the cumulative ACK.
        if (bits & TCPCB_LOST) {
            dec(&tp->segs_lost, segs);
            dec(&tp->segs_retrans, segs);
            bits &= static_cast<u8>(~(TCPCB_LOST | TCPCB_RETRANS));
        }
    } else {
        if (!(bits & TCPCB_EVER_RETRANS)) {
            if (st->rtt && st->rtt->sack_us < 0) st->rtt->sack_us = st->rtt->clock.age_us(sent);
            if (before(end, tp->sack_high_seq) && idx < st->late) st->late = idx;
            if (st->orig_sacked && !after(end, tp->recovery_high_seq)) *st->orig_sacked = true;
        }
        if (bits & TCPCB_LOST) dec(&tp->segs_lost, segs);
        bits &= static_cast<u8>(~TCPCB_LOST);
    }
    tp->segs_sacked += segs;
    st->marked += segs;
    if (!tcp_is_fack(tp) && tp->lost_hint && before(sent->seg_seq, TCP_SKB_CB(tp->lost_hint)->seg_seq))
        tp->lost_hint_count += static_cast<s32>(segs);
    if (after(end, tp->sack_high_seq)) tp->sack_high_seq = end;
    return static_cast<u8>(bits | TCPCB_SACKED);
}

constexpr u8 TCPCB_TAGBITS = TCPCB_SACKED | TCPCB_RETRANS | TCPCB_LOST;

// The size of a buffer's segments: its length when it is one.
u32 tcp_skb_seglen(const skbuff* skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : tcp_skb_mss(skb); }

// Whether the SACKed buffer `prev` can take more segments of `mss` bytes
// at its end: it is SACKed and nothing else, of that segment size, and
// its own segments are whole, so that its count stays its length in
// segments.
bool tcp_sack_shift_target(const skbuff* prev, u32 mss) {
    return (TCP_SKB_CB(prev)->sack_bits & TCPCB_TAGBITS) == TCPCB_SACKED && tcp_skb_seglen(prev) == mss &&
           prev->len % mss == 0;
}

// The first `len` bytes (`segs` segments of `mss`) of `skb`, `idx`
// segments from the queue head, went to the end of the SACKed `prev`:
// the range is SACKed there and the counts and marks follow it. True
// when nothing was left of `skb` and it was freed.
bool tcp_shifted_skb(struct sock* sk, skbuff* prev, skbuff* skb, sacktag_state* st, u32 segs, u32 len, u32 mss,
                     u32 idx) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* p = TCP_SKB_CB(prev);
    tcp_seg_cb* s = TCP_SKB_CB(skb);
    (void)tcp_sacktag_one(tp, st, s, s->sack_bits, s->seg_seq + len, segs, idx);
    // The pieces move in front of loss marking's hint.
    if (skb == tp->lost_hint) tp->lost_hint_count += static_cast<s32>(segs);
    p->seg_end_seq += len;
    s->seg_seq += len;
    p->seg_count += segs;
    s->seg_count -= segs;
    skbuff_shared* psh = skb_shinfo(prev);
    if (!psh->gso_size) {
        psh->gso_size = static_cast<u16>(mss);
        psh->gso_type = static_cast<u16>(sk->sk_gso_type);
    }
    psh->gso_count = static_cast<u16>(p->seg_count);
    skbuff_shared* ssh = skb_shinfo(skb);
    if (s->seg_count <= 1) {
        ssh->gso_size = 0;
        ssh->gso_type = 0;
        ssh->gso_count = 0;
    } else {
        ssh->gso_count = static_cast<u16>(s->seg_count);
    }
    p->sack_bits |= s->sack_bits & TCPCB_EVER_RETRANS;
    if (skb->len) {
        NET_INC_STATS(NET_MIB_TCPSACKSHIFTED);
        return false;
    }
    p->hdr_flags |= s->hdr_flags;
    if (s->hdr_flags & TCPHDR_FIN) p->seg_end_seq++;
    if (tp->retrans_hint == skb) tp->retrans_hint = prev;
    if (tp->lost_hint == skb) {
        tp->lost_hint = prev;
        tp->lost_hint_count -= static_cast<s32>(p->seg_count);
    }
    tcp_unlink_free_skb(sk, skb, skb_peek_next(skb, &sk->sk_write_queue));
    NET_INC_STATS(NET_MIB_TCPSACKMERGED);
    return true;
}

enum class sack_shift { fallback, no_match, done };

// SACKed data at the front of `skb` move into the SACKed buffer before it
// (`prev`), so that a peer SACKing a few segments at a time grows one
// buffer instead of cutting the queue into pieces; a buffer the block
// covers whole is merged. `fallback`: `skb` stays as it is (to be matched
// against the block unless SACKed already); `no_match`: `skb` holds
// nothing more of the block.
sack_shift tcp_shift_skb_data(struct sock* sk, skbuff* prev, skbuff* skb, sacktag_state* st, u32 start, u32 end,
                              u32 idx) {
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    const u32 mss = tcp_skb_seglen(skb);
    u32 len = 0, segs = 0;
    // A resend believed still in flight (not lost) stays apart.
    if (!prev || !sk_can_gso(sk) || (tcb->sack_bits & (TCPCB_RETRANS | TCPCB_LOST)) == TCPCB_RETRANS || !skb->len ||
        !mss || !after(tcb->seg_end_seq, tp->send_unacked) || !tcp_sack_shift_target(prev, mss))
        goto fallback;
    if (!after(start, tcb->seg_seq) && !before(end, tcb->seg_end_seq)) {
        len = skb->len;
        segs = tcp_skb_pcount(skb);
    } else {
        if (!after(tcb->seg_end_seq, start) || tcp_skb_pcount(skb) <= 1) return sack_shift::no_match;
        if (after(start, tcb->seg_seq)) goto fallback;
        segs = (end - tcb->seg_seq) / mss;
        if (!segs) return sack_shift::no_match;
        len = segs * mss;
        // All of the data but not a FIN behind them: a split leaves it.
        if (len >= skb->len) goto fallback;
    }
    if (!after(tcb->seg_seq + len, tp->send_unacked) || !skb_shift(prev, skb, static_cast<int>(len))) goto fallback;
    (void)tcp_shifted_skb(sk, prev, skb, st, segs, len, mss, idx);
    return sack_shift::done;
fallback:
    return sack_shift::fallback;
}

// A resend is outstanding while the peer SACKs data sent after it: the
// resend was lost as well, and goes again now instead of at the RTO.
void tcp_mark_lost_retrans(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u32 left = tp->segs_retrans;
    u32 low = tp->send_next;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); left && skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (!after(tcb->seg_end_seq, tp->send_unacked) || !(tcb->sack_bits & TCPCB_RETRANS)) continue;
        const u32 segs = tcp_skb_pcount(skb);
        left = left > segs ? left - segs : 0;
        if (after(tp->sack_high_seq, tcb->seg_ack)) {
            tcb->sack_bits &= static_cast<u8>(~TCPCB_RETRANS);
            dec(&tp->segs_retrans, segs);
            if (!(tcb->sack_bits & (TCPCB_LOST | TCPCB_SACKED)))
                tcp_skb_mark_lost(tp, skb);
            else
                tcp_verify_retrans_hint(tp, skb);
            NET_INC_STATS(NET_MIB_TCPLOSTRETRANSMIT);
        } else if (before(tcb->seg_ack, low)) {
            low = tcb->seg_ack;
        }
    }
    if (tp->segs_retrans) tp->lost_retrans_low_seq = low;
}

// Where a SACK walk stands: at `skb` with the segments before it, and
// after `prev` (the target of a shift) with the segments before that.
// Blocks are walked in sequence order, so one walk serves them all.
struct sack_walk {
    skbuff* skb;
    skbuff* prev;
    u32 idx;
    u32 prev_idx;
};

bool tcp_sack_walk_sent(const struct sock* sk, const sack_walk* w) { return w->skb && w->skb != sk->sk_send_head; }

void tcp_sack_walk_step(struct sock* sk, sack_walk* w) {
    w->prev = w->skb;
    w->prev_idx = w->idx;
    w->idx += tcp_skb_pcount(w->skb);
    w->skb = skb_peek_next(w->skb, &sk->sk_write_queue);
}

// `skb`, `idx` segments from the queue head, is SACKed now: when it
// reaches past the highest SACKed segment it is the highest.
void tcp_sack_advance_highest(struct sock* sk, skbuff* skb, u32 idx) {
    tcp_sock* tp = tcp_sk(sk);
    const u32 fack = idx + tcp_skb_pcount(skb);
    if (fack < tp->segs_fack) return;
    tp->segs_fack = fack;
    tp->highest_sacked = skb_peek_next(skb, &sk->sk_write_queue);
}

// `skb`, `idx` segments from the queue head, was newly SACKed: when that
// joined it to the SACKed buffers after it, they move into it whole, so
// that a filled hole lets the run become one buffer.
void tcp_sack_merge_run(struct sock* sk, skbuff* skb, sacktag_state* st, u32 idx) {
    if (!sk_can_gso(sk)) return;
    const u32 mss = tcp_skb_seglen(skb);
    for (;;) {
        skbuff* next = skb_peek_next(skb, &sk->sk_write_queue);
        if (!next || next == sk->sk_send_head || !mss || !tcp_sack_shift_target(next, mss) ||
            !tcp_sack_shift_target(skb, mss))
            return;
        const u32 len = next->len;
        if (!skb_shift(skb, next, static_cast<int>(len))) return;
        const u32 next_idx = idx + tcp_skb_pcount(skb);
        if (!tcp_shifted_skb(sk, skb, next, st, tcp_skb_pcount(next), len, mss, next_idx)) return;
    }
}

// Moves the walk past the buffers ending at or before `seq`; straight to
// the segment after the highest SACKed one when `seq` lies beyond it.
void tcp_sacktag_skip(struct sock* sk, sack_walk* w, u32 seq) {
    const tcp_sock* tp = tcp_sk(sk);
    skbuff* resume = tp->highest_sacked;
    if (tp->segs_sacked && resume && tp->segs_fack > w->idx && !before(seq, TCP_SKB_CB(resume)->seg_seq)) {
        skbuff* prev = resume->q_prev;
        w->skb = resume;
        w->idx = tp->segs_fack;
        w->prev = prev == reinterpret_cast<skbuff*>(&sk->sk_write_queue) ? nullptr : prev;
        w->prev_idx = w->prev ? w->idx - tcp_skb_pcount(w->prev) : 0;
    }
    while (tcp_sack_walk_sent(sk, w) && !after(TCP_SKB_CB(w->skb)->seg_end_seq, seq)) tcp_sack_walk_step(sk, w);
}

// Tags the buffers from the walk's place on that the block [start, end)
// covers, shifting them into a SACKed buffer before them where it can;
// stops at the first buffer starting at or after `end`, or on a failed
// split.
void tcp_sacktag_walk(struct sock* sk, sack_walk* w, sacktag_state* st, u32 start, u32 end) {
    tcp_sock* tp = tcp_sk(sk);
    while (tcp_sack_walk_sent(sk, w)) {
        skbuff* skb = w->skb;
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (!before(tcb->seg_seq, end)) break;
        // SACKed buffers inside the block may join a SACKed one before
        // them too: a filled hole lets the run become one.
        if (after(tcb->seg_end_seq, start)) {
            const sack_shift shift = tcp_shift_skb_data(sk, w->prev, skb, st, start, end, w->idx);
            if (shift == sack_shift::done) {
                // `prev` grew, and `skb` may be gone: go on after `prev`
                // (now SACKed up to `skb` or beyond).
                tcp_sack_merge_run(sk, w->prev, st, w->prev_idx);
                tcp_sack_advance_highest(sk, w->prev, w->prev_idx);
                w->idx = w->prev_idx + tcp_skb_pcount(w->prev);
                w->skb = skb_peek_next(w->prev, &sk->sk_write_queue);
                continue;
            }
            if (shift == sack_shift::fallback && !(tcb->sack_bits & TCPCB_SACKED)) {
                NET_INC_STATS(NET_MIB_TCPSACKSHIFTFALLBACK);
                const int in = tcp_match_skb_to_sack(sk, skb, start, end);
                if (in < 0) return;
                if (in) {
                    tcb->sack_bits = tcp_sacktag_one(tp, st, tcb, tcb->sack_bits, tcb->seg_end_seq,
                                                     tcp_skb_pcount(skb), w->idx);
                    tcp_sack_merge_run(sk, skb, st, w->idx);
                    tcp_sack_advance_highest(sk, skb, w->idx);
                }
            }
        }
        tcp_sack_walk_step(sk, w);
    }
}

// Tags what the block [start, end) covers beyond the previous option's
// blocks from `*c` on (those ranges are tagged already): the parts before,
// between and after them.
void tcp_sacktag_block(struct sock* sk, sack_walk* w, sacktag_state* st, int* c, u32 start, u32 end) {
    const tcp_sack_block* cache = tcp_sk(sk)->peer_sack_cache;
    u32 from = start;
    for (;;) {
        while (*c < TCP_NUM_SACKS && !after(cache[*c].end_seq, from)) ++*c;
        if (*c == TCP_NUM_SACKS || !before(cache[*c].start_seq, end)) break;
        if (before(from, cache[*c].start_seq)) {
            tcp_sacktag_skip(sk, w, from);
            tcp_sacktag_walk(sk, w, st, start, cache[*c].start_seq);
        }
        if (!after(end, cache[*c].end_seq)) return;
        from = cache[(*c)++].end_seq;
    }
    // A buffer across `from` that the block covers whole is still its to tag.
    tcp_sacktag_skip(sk, w, from);
    tcp_sacktag_walk(sk, w, st, start, end);
}

// Marks the segments wholly inside the peer's SACK blocks; returns how many
// were newly marked, and in `*dsacked` whether the first block reported a
// duplicate (D-SACK). Blocks beyond what was sent, empty or reversed ones
// and ones at or below SND.UNA are discarded.
__attribute__((noinline)) u32 tcp_sacktag_blocks(struct sock* sk, const skbuff* ack_skb, bool* dsacked,
                                                  bool* orig_sacked, tcp_ack_rtt* rtt) {
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* acb = TCP_SKB_CB(ack_skb);
    const u8* opt = reinterpret_cast<const u8*>(tcp_hdr(ack_skb)) + acb->sack_off;
    int count = (opt[1] - 2) / 8;
    if (count > TCP_NUM_SACKS) count = TCP_NUM_SACKS;
    if (count < 1) return 0;
    tcp_sack_block blocks[TCP_NUM_SACKS];
    for (int i = 0; i < count; i++)
        blocks[i] = {get_be32(opt + 2 + 8 * i), get_be32(opt + 6 + 8 * i)};
    int first = 0;
    if (before(blocks[0].start_seq, acb->seg_ack)) {
        NET_INC_STATS(NET_MIB_TCPDSACKRECV);
        first = 1;
    } else if (count > 1 && !after(blocks[0].end_seq, blocks[1].end_seq) &&
               !before(blocks[0].start_seq, blocks[1].start_seq)) {
        NET_INC_STATS(NET_MIB_TCPDSACKOFORECV);
        first = 1;
    }
    sacktag_state st;
    st.orig_sacked = orig_sacked;
    st.rtt = rtt;
    if (first) {
        tp->peer_opts.sack_mode |= TCP_DSACK_SEEN;
        *dsacked = true;
        tcp_dsack_undo_count(sk, blocks[0].start_seq, blocks[0].end_seq, &st.late);
    }
    // The highest SACKed mark restarts at SND.UNA: no fixed value lies
    // below every sequence number. With nothing SACKed (all of it ACKed,
    // or the peer reneged) the walks start at the head, and the previous
    // blocks tell nothing.
    int c = TCP_NUM_SACKS;
    if (!tp->segs_sacked) {
        tp->sack_high_seq = tp->send_unacked;
        WARN_ON_ONCE(tp->segs_fack);
        tp->segs_fack = 0;
        tp->highest_sacked = skb_peek(&sk->sk_write_queue);
    } else {
        c = 0;
        while (c < TCP_NUM_SACKS && !tp->peer_sack_cache[c].start_seq && !tp->peer_sack_cache[c].end_seq) c++;
    }
    // The valid blocks, walked in sequence order (a stable insertion sort
    // of at most four): a block met after a higher one of the same ACK
    // would look like reordering, and peers list their newest block first.
    int used = 0;
    // Nothing in flight: nothing to tag, and no block to judge.
    for (int i = tp->segs_unacked ? first : count; i < count; i++) {
        const u32 start = blocks[i].start_seq;
        const u32 end = blocks[i].end_seq;
        if (after(end, tp->send_next) || !before(start, end) || !after(start, tp->send_unacked)) {
            // Stale blocks of a reordered ACK are not worth a count.
            if (acb->seg_ack == tp->send_unacked || after(end, tp->send_unacked))
                NET_INC_STATS(NET_MIB_TCPSACKDISCARD);
            continue;
        }
        int j = used++;
        for (; j > 0 && after(blocks[j - 1].start_seq, start); j--) blocks[j] = blocks[j - 1];
        blocks[j] = {start, end};
    }
    sack_walk w = {skb_peek(&sk->sk_write_queue), nullptr, 0, 0};
    for (int i = 0; i < used; i++) tcp_sacktag_block(sk, &w, &st, &c, blocks[i].start_seq, blocks[i].end_seq);
    for (int i = 0; i < TCP_NUM_SACKS; i++)
        tp->peer_sack_cache[i] = i < TCP_NUM_SACKS - used ? tcp_sack_block{0, 0} : blocks[i - (TCP_NUM_SACKS - used)];
    if (tcp_is_fack(tp) && tp->segs_retrans && after(tp->sack_high_seq, tp->lost_retrans_low_seq) &&
        inet_csk(sk)->ca_state == TCP_CA_RECOVERY)
        tcp_mark_lost_retrans(sk);
    // In the loss state the order the peer SACKs in tells of the path only
    // while the timeout may still be undone.
    if (st.late < tp->segs_fack && (inet_csk(sk)->ca_state != TCP_CA_LOSS || tp->undo_start_seq))
        tcp_update_reordering(tp, tp->segs_fack - st.late, false);
    return st.marked;
}

// Most ACKs carry no SACK blocks: they leave before the walk's frame is
// built.
inline u32 tcp_sacktag_write_queue(struct sock* sk, const skbuff* ack_skb, bool* dsacked,
                                   bool* orig_sacked = nullptr, tcp_ack_rtt* rtt = nullptr) {
    *dsacked = false;
    if (!TCP_SKB_CB(ack_skb)->sack_off || !tcp_is_sack(tcp_sk(sk))) return 0;
    return tcp_sacktag_blocks(sk, ack_skb, dsacked, orig_sacked, rtt);
}

// Marks the oldest sent segments lost, up to `packets` of them as counted
// (every segment with FACK or without SACK; with SACK alone the SACKed
// ones, so that those not SACKed below the count's end are lost), none
// ending past SND.NXT (SACK) or the recovery point, and not those the peer
// has. A segment resent already is lost all the same: its first copy is,
// and the resend stays counted in flight. With `head_only` the queue head
// alone: the hole goes now. The walk resumes at the hint where the last
// one stopped.
void tcp_mark_head_lost(struct sock* sk, u32 packets, bool head_only) {
    tcp_sock* tp = tcp_sk(sk);
    const bool sack_only = tcp_is_sack(tp) && !tcp_is_fack(tp);
    const u32 bound = tcp_is_sack(tp) ? tp->send_next : tp->recovery_high_seq;
    constexpr u8 keep = TCPCB_SACKED | TCPCB_LOST;
    skbuff* skb = tp->lost_hint;
    u32 cnt = static_cast<u32>(tp->lost_hint_count > 0 ? tp->lost_hint_count : 0);
    if (skb) {
        if (head_only && skb != skb_peek(&sk->sk_write_queue)) return;
    } else {
        skb = skb_peek(&sk->sk_write_queue);
        cnt = 0;
    }
    for (; skb && skb != sk->sk_send_head; skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        tp->lost_hint = skb;
        tp->lost_hint_count = static_cast<s32>(cnt);
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->seg_end_seq, bound)) break;
        const u32 before_it = cnt;
        if (!sack_only || (tcb->sack_bits & TCPCB_SACKED)) cnt += tcp_skb_pcount(skb);
        if (cnt > packets) {
            // The loss ends inside the buffer: its first segments go. One
            // whose marks a split would not change (SACKed or lost) stays
            // whole, and is where the next walk resumes, its count exact.
            if ((sack_only && (tcb->sack_bits & TCPCB_SACKED)) || before_it >= packets || (tcb->sack_bits & keep))
                break;
            const u32 mss = tcp_skb_mss(skb);
            if (tcp_fragment(sk, skb, (packets - before_it) * mss, mss)) break;
            cnt = packets;
        }
        if (!(tcb->sack_bits & keep)) tcp_skb_mark_lost(tp, skb);
        if (head_only) break;
    }
}

// With FACK every segment below the highest SACKed one counts as evidence:
// once more than reordering may explain lie between the queue head and it,
// the oldest of them (all but that many, at least one in recovery) are
// lost, SACKed or not. With SACK alone a segment not SACKed is lost once
// the peer SACKed as many segments above it as reordering may explain.
// In recovery only an ACK that shows more loss (`more`: a duplicate, or
// duplicates past the reordering) marks: a partial ACK alone shows the
// resends arrived, not that the next hole is lost.
void tcp_sack_mark_lost(struct sock* sk, bool more) {
    tcp_sock* tp = tcp_sk(sk);
    const bool recovery = inet_csk(sk)->ca_state == TCP_CA_RECOVERY;
    if (recovery && !more) return;
    if (tcp_is_fack(tp)) {
        const u32 fack = tp->segs_fack;
        u32 marks = fack > tp->reorder_metric ? fack - tp->reorder_metric : 0;
        if (!marks && recovery) marks = 1;
        if (marks) tcp_mark_head_lost(sk, marks, false);
    } else if (tp->segs_sacked >= tp->reorder_metric) {
        tcp_mark_head_lost(sk, tp->segs_sacked - tp->reorder_metric, false);
    }
}

// Too few segments out for the duplicates to pass the reordering, half
// of them or more SACKed, and nothing new may go to draw more: the
// receiver or the application holds the sender back, and waiting would
// leave the hole to the timeout.
bool tcp_limited_recovery_due(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    const u32 least = max(tp->segs_unacked / 2, static_cast<u32>(sysctl_tcp_reordering));
    return tp->segs_unacked <= tp->reorder_metric && tp->segs_sacked >= least && !tcp_may_send_now(sk);
}

// A thin stream, with the thin rule on: the first duplicate ACK (a SACK
// above the head) shows the loss, when nothing new is waiting to draw
// more of them.
bool tcp_thin_dupack_due(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    if (!tp->thin_dupack_on && !sysctl_tcp_thin_dupack) return false;
    return tcp_stream_is_thin(tp) && tcp_dupack_count(tp) > 1 && tcp_is_sack(tp) && !tcp_send_head(sk);
}

// A flight too short for three duplicate ACKs (RFC 5827): with all but the
// head SACKed and nothing new to send, the head is lost. The resend waits
// a quarter round trip (an early-retransmit timer) for a late head.
bool tcp_early_retransmit_due(struct sock* sk, bool ece) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (!tp->early_retrans_on || tp->segs_retrans || !tp->segs_sacked) return false;
    if (tp->segs_unacked < tp->segs_sacked + 1 || tp->segs_unacked >= 4 || tcp_may_send_now(sk)) return false;
    if ((sysctl_tcp_early_retrans == 2 || sysctl_tcp_early_retrans == 3) && !ece && tp->srtt_us8) {
        unsigned long delay = usecs_to_jiffies(tp->srtt_us8 >> 5);
        if (delay < msecs_to_jiffies(2)) delay = msecs_to_jiffies(2);
        if (icsk->pending_event && time_after(icsk->event_time, jiffies + delay)) {
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay < TCP_RTO_MAX ? delay : TCP_RTO_MAX);
            return false;
        }
    }
    return true;
}

// Fast recovery with SACK begins: undo tracking from here; from Open or
// Disorder a reduction starts (a reduction for ECN already runs in CWR),
// which an undo may take back unless the peer echoed a mark.
void tcp_enter_recovery(struct sock* sk, bool ece) {
    tcp_sock* tp = tcp_sk(sk);
    NET_INC_STATS(tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERY : NET_MIB_TCPRENORECOVERY);
    tp->ssthresh_before_loss = 0;
    tcp_start_undo(tp);
    if (inet_csk(sk)->ca_state <= TCP_CA_DISORDER) {
        if (!ece) tp->ssthresh_before_loss = tcp_current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk);
    }
    tcp_set_ca_state(sk, TCP_CA_RECOVERY);
}

}  // namespace

// An echoed CE mark (or local congestion): the window is reduced as for a
// loss, but nothing is resent and no undo may take it back.
void tcp_enter_cwr(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    tp->ssthresh_before_loss = 0;
    if (inet_csk(sk)->ca_state > TCP_CA_DISORDER) return;
    tp->undo_start_seq = 0;
    tcp_init_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_CWR);
}

namespace {

// A reduction for ECN ends once all sent when it began is acknowledged.
void tcp_end_cwr(struct sock* sk) {
    tcp_end_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_OPEN);
}

// Not yet time to recover: an ECE starts a reduction, which each ACK then
// carries on; otherwise Open or Disorder as the scoreboard says.
void tcp_try_to_open(struct sock* sk, u32 prior_unsacked, bool ece) {
    if (!tcp_any_retrans_done(sk)) tcp_sk(sk)->first_retrans_stamp = 0;
    if (ece) tcp_enter_cwr(sk);
    if (inet_csk(sk)->ca_state == TCP_CA_CWR)
        tcp_cwnd_reduction(sk, prior_unsacked, false);
    else
        tcp_try_keep_open(sk);
}

// The MTU probe arrived: the path carries segments of its size. The
// window keeps its bytes at the larger MSS, and the search goes on from
// the probe's size.
void tcp_mtup_probe_success(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tp->ssthresh_before_loss = tcp_current_ssthresh(sk);
    const u32 cwnd = static_cast<u32>(static_cast<u64>(tp->cwnd) * static_cast<u32>(tcp_mss_to_mtu(sk, tp->current_mss)) /
                                      static_cast<u32>(icsk->mtu_probe_size));
    // A window cut by ECN meanwhile must not round down to nothing.
    tp->cwnd = cwnd ? cwnd : 1;
    tp->cwnd_count = 0;
    tp->cwnd_stamp = tcp_time_stamp();
    tp->ssthresh = tcp_current_ssthresh(sk);
    icsk->mtu_search_low = icsk->mtu_probe_size;
    icsk->mtu_probe_size = 0;
    tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// The peer's holes begin at the MTU probe: the path dropped a segment of
// its size, which is no sign of congestion. The search stays below it,
// the window gets back what the probe took of it, and the probe's data go
// again at the proved size. False when the loss is not the probe's.
bool tcp_mtup_probe_lost(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_state > TCP_CA_DISORDER || !icsk->mtu_probe_size ||
        tp->send_unacked != tp->mtu_probe_seq.start)
        return false;
    icsk->mtu_search_high = icsk->mtu_probe_size - 1;
    icsk->mtu_probe_size = 0;
    tp->cwnd++;
    tcp_simple_retransmit(sk);
    return true;
}

// Loss recovery with SACK: the holes the scoreboard shows are sent again as
// the segments the peer takes in leave room (proportional rate reduction).
// Entered when the oldest segment is found lost, or early when too few are
// out for the usual proof.
void tcp_sack_recovery(struct sock* sk, u32 prior_unsacked, bool ece, bool more_lost) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_state == TCP_CA_LOSS) {
        tcp_xmit_retransmit_queue(sk);
        return;
    }
    if (!tp->segs_sacked && icsk->ca_state != TCP_CA_RECOVERY) {
        if (ece || icsk->ca_state == TCP_CA_CWR) tcp_try_to_open(sk, prior_unsacked, ece);
        return;
    }
    tcp_sack_mark_lost(sk, more_lost);
    bool fast_rexmit = false;
    if (icsk->ca_state < TCP_CA_RECOVERY) {
        skbuff* head = skb_peek(&sk->sk_write_queue);
        if (!head || head == sk->sk_send_head) return;
        if (!(TCP_SKB_CB(head)->sack_bits & TCPCB_LOST)) {
            if (!tcp_limited_recovery_due(sk) && !tcp_thin_dupack_due(sk) && !tcp_early_retransmit_due(sk, ece)) {
                tcp_try_to_open(sk, prior_unsacked, ece);
                return;
            }
            tcp_mark_head_lost(sk, 1, true);
        }
        if (tcp_mtup_probe_lost(sk)) return;
        tcp_enter_recovery(sk, ece);
        // The first hole goes at once, whatever the window.
        fast_rexmit = true;
    }
    tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
    tcp_xmit_retransmit_queue(sk);
}

// Without SACK a duplicate ACK stands for a segment that left the
// network. More of them than the peer can hold above the holes (at least
// one) means some came late, not lost: the path reorders as deep as the
// flight.
void tcp_add_reno_sack(tcp_sock* tp) {
    tp->segs_sacked++;
    const u32 holes = min(max(tp->segs_lost, 1u), tp->segs_unacked);
    if (tp->segs_sacked + holes > tp->segs_unacked) {
        tp->segs_sacked = tp->segs_unacked - holes;
        tcp_update_reordering(tp, tp->segs_unacked, false);
    }
}

// Recovery without SACK (NewReno): the head, and after each partial ACK
// the new head, is the hole and goes at once; the window follows the
// segments the duplicate ACKs show delivered (proportional rate
// reduction), as with SACK.
void tcp_reno_recovery(struct sock* sk, u32 prior_unsacked) {
    tcp_mark_head_lost(sk, 1, true);
    tcp_cwnd_reduction(sk, prior_unsacked, true);
    tcp_xmit_retransmit_queue(sk);
}


// In recovery the peer's timestamp echo shows the hole was filled by its
// first transmission, delayed: the path reorders that deep. With no
// resend left in flight the reduction was needless.
void tcp_try_undo_partial(struct sock* sk, u32 acked) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_update_reordering(tp, tcp_dupack_count(tp) + acked, true);
    if (tp->segs_retrans) return;
    if (!tcp_any_retrans_done(sk)) tp->first_retrans_stamp = 0;
    tcp_undo_cwnd_reduction(sk, false);
    NET_INC_STATS(NET_MIB_TCPPARTIALUNDO);
    tcp_try_keep_open(sk);
}

// An ACK with a D-SACK may prove the whole episode's resends needless.
void tcp_dsack_undo(struct sock* sk) {
    u8 state = inet_csk(sk)->ca_state;
    if (state > TCP_CA_RECOVERY || state == TCP_CA_CWR) return;
    if (tcp_try_undo_dsack(sk) && state == TCP_CA_RECOVERY) tcp_try_keep_open(sk);
}

// A timeout's resend proved needless: by F-RTO (`frto`: data never sent
// again were acknowledged after it) or by the undo rules.
bool tcp_try_undo_loss(struct sock* sk, bool frto) {
    tcp_sock* tp = tcp_sk(sk);
    if (!frto && !tcp_may_undo(tp)) return false;
    tcp_undo_cwnd_reduction(sk, true);
    NET_INC_STATS(NET_MIB_TCPLOSSUNDO);
    if (frto) NET_INC_STATS(NET_MIB_TCPSPURIOUSRTOS);
    inet_csk(sk)->retransmits = 0;
    if (frto || tcp_is_sack(tp)) tcp_set_ca_state(sk, TCP_CA_OPEN);
    tp->dupacks = 0;
    return true;
}

// An ACK in the loss state of a SACK connection (F-RTO, RFC 5682 3.1 with
// SACK): after the resent head is acknowledged, new data go out instead
// of further resends; if the next ACK then covers data sent before the
// timeout and never again, the timeout was spurious and is undone. A
// SACK or duplicate for the new data shows the loss was real.
void tcp_process_loss(struct sock* sk, bool advanced, bool dup_or_sacked, bool orig_acked) {
    tcp_sock* tp = tcp_sk(sk);
    bool complete = !before(tp->send_unacked, tp->recovery_high_seq);
    if (tp->frto_on) {
        if (tcp_try_undo_loss(sk, orig_acked)) return;
        if (after(tp->send_next, tp->recovery_high_seq) && dup_or_sacked) {
            tp->frto_on = 0;
        } else if (advanced && !complete) {
            tp->recovery_high_seq = tp->send_next;
            __tcp_push_pending_frames(sk, tcp_current_mss(sk), 1);
            if (after(tp->send_next, tp->recovery_high_seq)) return;
            tp->frto_on = 0;
        }
    }
    if (complete) {
        tcp_end_episode(sk);
        return;
    }
    if (!tcp_try_undo_loss(sk, false)) tcp_xmit_retransmit_queue(sk);
}

// The answer to a tail-loss probe. A pure duplicate at its mark, or a
// D-SACK of it, shows the peer had the tail: no loss. An ACK beyond the
// mark otherwise shows the probe repaired a loss, which costs a window
// reduction, done at once.
void tcp_process_tlp_ack(struct sock* sk, u32 ack, bool pure_dup, bool dsacked) {
    tcp_sock* tp = tcp_sk(sk);
    if (before(ack, tp->probe_high_seq)) return;
    if (dsacked || (ack == tp->probe_high_seq && pure_dup)) {
        tp->probe_high_seq = 0;
        return;
    }
    if (!after(ack, tp->probe_high_seq)) return;
    tp->probe_high_seq = 0;
    tcp_init_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_CWR);
    tcp_end_cwnd_reduction(sk);
    tcp_try_keep_open(sk);
    NET_INC_STATS(NET_MIB_TCPLOSSPROBERECOVERY);
}

// An ACK with nothing in flight before it answers a window probe: a
// window that now takes the first unsent segment ends the probing (the
// send that follows guards it with the retransmission timer), else the
// next probe waits its backed-off time from this answer.
void tcp_ack_probe(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (!after(TCP_SKB_CB(tcp_send_head(sk))->seg_end_seq, tp->send_unacked + tp->send_window)) {
        icsk->backoff = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
        return;
    }
    const u64 when = static_cast<u64>(icsk->rto) << (icsk->backoff < 32 ? icsk->backoff : 32);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? static_cast<unsigned long>(when) : TCP_RTO_MAX);
}

// Forward progress or a duplicate ACK shows the peer reachable: the
// neighbour of the socket's route is confirmed with its next packet.
void tcp_confirm_route(struct sock* sk) {
    if (auto* d = static_cast<dst*>(sk->sk_dst_cache)) d->pending_confirm = 1;
}

enum : int { ACK_OK = 1, ACK_OLD = 0, ACK_INVALID = -1 };

// `slow` false: from the fast path, whose segment carries the window we
// hold (the prediction says so), so none of the window's rules apply.
int tcp_ack(struct sock* sk, skbuff* skb, bool slow = true) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u32 ack = tcb->seg_ack;
    u32 prior_una = tp->send_unacked;
    const u32 prior_out = tp->segs_unacked;
    u32 prior_unsacked = tp->segs_unacked > tp->segs_sacked ? tp->segs_unacked - tp->segs_sacked : 0;
    bool dsacked;
    if (before(ack, prior_una)) {
        // Older than any window the peer ever offered (RFC 5961 5.2): a
        // blind guess, not a late ACK. The segment and its data go, and
        // the peer, if real, learns where we are.
        if (before(ack, prior_una - tp->max_peer_window)) {
            tcp_send_challenge_ack(sk, skb);
            return ACK_INVALID;
        }
        // A reordered ACK still tells what the peer holds.
        if (tcp_sacktag_write_queue(sk, skb, &dsacked))
            tcp_sack_recovery(sk, prior_unsacked, false, tcp_dupack_count(tp) > tp->reorder_metric);
        if (dsacked) tcp_dsack_undo(sk);
        SOCK_DEBUG(sk, "Ack %u before %u:%u\n", ack, tp->send_unacked, tp->send_next);
        return ACK_OLD;
    }
    // An ACK for data never sent: the peer, if real, learns where we are.
    if (after(ack, tcp_sent_end_seq(tp))) {
        SOCK_DEBUG(sk, "Ack %u after %u:%u\n", ack, tp->send_unacked, tp->send_next);
        tcp_send_challenge_ack(sk, skb);
        return ACK_INVALID;
    }
    // The ACK clock runs: a pending early resend or probe waits again.
    if (icsk->pending_event == ICSK_TIME_EARLY_RETRANS ||
        icsk->pending_event == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    tp->last_ack_recv_stamp = tcp_time_stamp();
    icsk->probes_out = 0;
    // The peer answers: an ICMP error heard before is no longer news, and
    // must not be what a later timeout reports.
    sk->sk_err_soft = 0;
    if (icsk->ca_state <= TCP_CA_DISORDER && !tp->segs_retrans) tp->first_retrans_stamp = 0;
    u32 prior_in_flight = tcp_packets_in_flight(tp);
    bool window_changed = false;
    // What the algorithm hears of the ACK: the fast path's carries the
    // window we hold.
    u32 ack_event = CA_ACK_WIN_UPDATE;
    if (!slow && after(ack, prior_una)) {
        tp->send_wl1 = tcb->seg_seq;
        NET_INC_STATS(NET_MIB_TCPHPACKS);
    } else {
        ack_event = CA_ACK_SLOWPATH;
        if (tcb->seg_seq == tcb->seg_end_seq) NET_INC_STATS(NET_MIB_TCPPUREACKS);
        // The peer's window, taken from the newest segment.
        const tcphdr* th = tcp_hdr(skb);
        u32 nwin = ntohs(th->window);
        if (!(tcb->hdr_flags & TCPHDR_SYN)) nwin <<= tp->peer_opts.send_wscale;
        // A segment no newer than the last update may only open the window:
        // a reordered older one must not close it again (RFC 793 SND.WL1).
        if (after(ack, prior_una) || after(tcb->seg_seq, tp->send_wl1) ||
            (tcb->seg_seq == tp->send_wl1 && nwin > tp->send_window)) {
            ack_event |= CA_ACK_WIN_UPDATE;
            window_changed = nwin != tp->send_window;
            tp->send_wl1 = tcb->seg_seq;
            tp->send_window = nwin;
            // A window larger than any before: the MSS, bounded by half
            // the largest one, may grow with it.
            if (nwin > tp->max_peer_window) {
                tp->max_peer_window = nwin;
                if (icsk->pmtu_cookie) tcp_sync_mss(sk, icsk->pmtu_cookie);
            }
        }
        // The prediction carries the window: a new one makes a new word.
        if (window_changed) {
            tp->fast_path_flags = 0;
            tcp_fast_path_check(sk);
        }
    }
    bool orig_acked = false;
    tcp_ack_rtt rtt;
    u32 newly_sacked = tcp_sacktag_write_queue(sk, skb, &dsacked, &orig_acked, &rtt);
    // The peer echoes a CE mark: no undo may raise ssthresh past it.
    bool ece = (tp->ecn_state & TCP_ECN_OK) && (tcb->hdr_flags & (TCPHDR_ECE | TCPHDR_SYN)) == TCPHDR_ECE;
    if (ece) tp->ssthresh_before_loss = 0;
    if (icsk->ca_ops->in_ack_event) icsk->ca_ops->in_ack_event(sk, ack_event | (ece ? u32{CA_ACK_ECE} : 0u));
    bool sack_loss = tcp_is_sack(tp) && icsk->ca_state == TCP_CA_LOSS;
    if (ack == prior_una) {
        // A duplicate: no data, no window change, something outstanding.
        bool dup = tp->segs_unacked && tcb->seg_seq == tcb->seg_end_seq && !window_changed &&
                   !(tcb->hdr_flags & (TCPHDR_SYN | TCPHDR_FIN));
        // Nothing acknowledged: only what it SACKs can time the round trip.
        if (rtt.sack_us >= 0) tcp_ack_update_rtt(sk, rtt.sack_us);
        if (dsacked) tcp_dsack_undo(sk);
        if (sack_loss) {
            if (dup) tp->dupacks++;
            if (dup || newly_sacked) tcp_process_loss(sk, false, true, orig_acked);
        } else if (tcp_is_sack(tp)) {
            if (dup) tp->dupacks++;
            if (dup || newly_sacked || ece)
                tcp_sack_recovery(sk, prior_unsacked, ece,
                                  dup || (newly_sacked && tcp_dupack_count(tp) > tp->reorder_metric));
        } else {
            const u8 state = icsk->ca_state;
            if (dup) {
                tp->dupacks++;
                if (state != TCP_CA_LOSS) tcp_add_reno_sack(tp);
            }
            if (dup && state == TCP_CA_RECOVERY) {
                tcp_cwnd_reduction(sk, prior_unsacked, false);
                tcp_xmit_retransmit_queue(sk);
            } else if (dup && tp->dupacks == tp->reorder_metric && state < TCP_CA_RECOVERY) {
                if (!tcp_mtup_probe_lost(sk)) {
                    tcp_enter_recovery(sk, ece);
                    tcp_reno_recovery(sk, prior_unsacked);
                }
            } else if ((dup || ece) && state < TCP_CA_RECOVERY) {
                // Not yet a loss: out of order (Disorder), or a reduction
                // for the echoed mark.
                tcp_try_to_open(sk, prior_unsacked, ece);
            }
        }
        if (!prior_out && tcp_send_head(sk)) tcp_ack_probe(sk);
        if (tp->probe_high_seq) tcp_process_tlp_ack(sk, ack, dup && !newly_sacked, dsacked);
        // The peer is there: the path to it needs no neighbour probe.
        if (dup || newly_sacked) tcp_confirm_route(sk);
        if (icsk->pending_event == ICSK_TIME_RETRANS) (void)tcp_schedule_loss_probe(sk);
        if (tp->segs_unacked) tcp_update_pacing_rate(sk);
        return ACK_OK;
    }
    // New data acknowledged.
    bool beyond = after(ack, tp->send_next);
    u32 freed = tcp_clean_rtx_queue(sk, ack, &rtt, &orig_acked);
    // Urgent mode ends once the peer has everything up to SND.UP.
    if (between(tp->send_urgent_ptr, tp->send_unacked, ack)) tp->send_urgent_ptr = ack;
    tp->send_unacked = ack;
    // SND.UNA stopped on a segment the peer SACKed: it threw away data it
    // had reported held.
    skbuff* una_skb = skb_peek(&sk->sk_write_queue);
    const bool reneged = tcp_is_sack(tp) && !beyond && una_skb && una_skb != sk->sk_send_head &&
                         (TCP_SKB_CB(una_skb)->sack_bits & TCPCB_SACKED);
    if (beyond) {
        // An ACK for what was sent before a go-back: skip what it covers.
        tp->send_next = ack;
        while (skbuff* head = sk->sk_send_head) {
            if (after(TCP_SKB_CB(head)->seg_end_seq, ack)) break;
            sk->sk_send_head = tcp_skb_is_last(sk, head) ? nullptr : head->q_next;
            freed += tcp_clean_rtx_queue(sk, ack, &rtt, &orig_acked);
        }
        if (sk->sk_send_head && before(TCP_SKB_CB(sk->sk_send_head)->seg_seq, ack)) {
            skbuff* head = sk->sk_send_head;
            u32 cut = ack - TCP_SKB_CB(head)->seg_seq;
            if (cut < head->len && tcp_trim_head(sk, head, cut)) {
                // No memory for a private copy: the peer has those bytes
                // anyway, so they go once more.
            }
        }
        tp->segs_unacked = tcp_count_in_flight(sk);
        if (!after(tp->go_back_end_seq, ack)) tp->go_back_on = 0;
    } else {
        tp->segs_unacked = tp->segs_unacked > freed ? tp->segs_unacked - freed : tcp_count_in_flight(sk);
    }
    // An ACK for resent data may answer either copy, so none of its
    // segments times the round trip (Karn); what it SACKs may, and failing
    // that the timestamp echo.
    long rtt_us = rtt.resent_acked || rtt.first_us < 0 ? rtt.sack_us : rtt.first_us;
    if (rtt_us < 0 && freed && tp->peer_opts.saw_ts && tp->peer_opts.last_tsecr)
        rtt_us = tcp_rtt_sample_us(tcp_time_stamp() - tp->peer_opts.last_tsecr);
    if (rtt_us >= 0) tcp_ack_update_rtt(sk, rtt_us);
    if (icsk->mtu_probe_size && !after(tp->mtu_probe_seq.end, tp->send_unacked)) tcp_mtup_probe_success(sk);
    const tcp_cong_ops* ca = icsk->ca_ops;
    if (ca->pkts_acked && freed) {
        // The freshest sample: the last segment acknowledged or the SACK.
        const u32 ca_rtt = min(static_cast<u32>(rtt.last_us), static_cast<u32>(rtt.sack_us));
        ca->pkts_acked(sk, freed, static_cast<s32>(ca_rtt));
    }
    if (!tp->segs_unacked) tp->segs_sacked = tp->segs_lost = tp->segs_retrans = 0;
    icsk->retransmits = 0;
    icsk->backoff = 0;
    u32 acked = freed ? freed : 1;
    u8 state = icsk->ca_state;
    if (reneged) {
        // The scoreboard is not to be trusted: no recovery step on it;
        // the short timeout below starts over from the head.
    } else if (sack_loss) {
        // The window grows in slow start from the timeout's one segment.
        tcp_cong_avoid(sk, ack, acked, prior_in_flight);
        tcp_process_loss(sk, true, newly_sacked != 0, orig_acked);
    } else {
        bool ended = (state == TCP_CA_RECOVERY || state == TCP_CA_LOSS) && !before(ack, tp->recovery_high_seq);
        // Without SACK the duplicates counted so far were for segments now
        // acknowledged; in recovery all but the hole itself.
        if (!tcp_is_sack(tp)) {
            u32 gone = ended || state != TCP_CA_RECOVERY ? tp->segs_sacked : freed ? freed - 1 : 0;
            tp->segs_sacked -= gone < tp->segs_sacked ? gone : tp->segs_sacked;
        }
        if (ended && !tcp_is_sack(tp) && ack == tp->recovery_high_seq) {
            tcp_reno_hold_recovery(sk);
        } else if (ended) {
            tcp_end_episode(sk);
        } else if (state == TCP_CA_LOSS && tcp_may_undo(tp)) {
            // The peer had what the timeout sent again: the timeout was needless.
            (void)tcp_try_undo_loss(sk, false);
        } else if (state == TCP_CA_RECOVERY && tp->undo_start_seq && tcp_packet_delayed(tp)) {
            tcp_try_undo_partial(sk, freed);
        } else if (dsacked) {
            tcp_dsack_undo(sk);
        }
        state = icsk->ca_state;
        // The window does not grow on the ACK that ends a reduction.
        if (state == TCP_CA_CWR && after(ack, tp->recovery_high_seq)) tcp_end_cwr(sk);
        if (tcp_is_sack(tp)) {
            if (!ended && state != TCP_CA_RECOVERY && state != TCP_CA_CWR) {
                if (state == TCP_CA_OPEN) tp->dupacks = 0;
                tcp_cong_avoid(sk, ack, acked, prior_in_flight);
            }
            tcp_sack_recovery(sk, prior_unsacked, ece,
                              (state == TCP_CA_RECOVERY || newly_sacked) && tcp_dupack_count(tp) > tp->reorder_metric);
        } else if ((ece && state <= TCP_CA_DISORDER) || state == TCP_CA_CWR) {
            tcp_try_to_open(sk, prior_unsacked, ece);
        } else if (ended) {
        } else if (state == TCP_CA_RECOVERY) {
            // A partial ACK: the next hole goes at once.
            tcp_reno_recovery(sk, prior_unsacked);
        } else {
            if (state != TCP_CA_LOSS) tp->dupacks = 0;
            tcp_cong_avoid(sk, ack, acked, prior_in_flight);
            // The duplicates were for segments now acknowledged.
            if (state == TCP_CA_DISORDER) tcp_try_to_open(sk, prior_unsacked, false);
        }
    }
    if (tp->probe_high_seq) tcp_process_tlp_ack(sk, ack, false, dsacked);
    tcp_confirm_route(sk);
    tcp_rearm_rto(sk);
    if (reneged) {
        // Give a reordered ACK half a round trip to mend the view; then
        // the timeout clears the scoreboard and resends from the head.
        u32 wait = static_cast<u32>(usecs_to_jiffies(tp->srtt_us8 >> 4));
        const u32 least = static_cast<u32>(msecs_to_jiffies(10));
        if (wait < least) wait = least;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, wait < TCP_RTO_MAX ? wait : TCP_RTO_MAX);
    } else if (icsk->pending_event == ICSK_TIME_RETRANS) {
        (void)tcp_schedule_loss_probe(sk);
    }
    if (!tp->segs_unacked && tcp_send_head(sk) && !icsk->pending_event)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->rto);
    tcp_update_pacing_rate(sk);
    if (freed) tcp_check_space(sk);
    return ACK_OK;
}

// ---- Receive queue ----

u32 tcp_receive_window(const tcp_sock* tp) {
    s32 win = static_cast<s32>(tp->window_update_seq + tp->recv_window - tp->recv_next);
    return win < 0 ? 0 : static_cast<u32>(win);
}

bool tcp_sequence(const tcp_sock* tp, u32 seq, u32 end_seq) {
    return !before(end_seq, tp->window_update_seq) && !after(seq, tp->recv_next + tcp_receive_window(tp));
}

// The peer's segment size as seen; a shorter segment was pushed by its
// writer, and the reader then ACKs as soon as it has taken everything.
void tcp_measure_rcv_mss(struct sock* sk, const skbuff* skb) {
    inet_connection_sock* icsk = inet_csk(sk);
    const u16 last = icsk->delack.last_seg_size;
    icsk->delack.last_seg_size = 0;
    // An aggregate of merged segments counts by the size of its segments.
    const u16 gso = skb_shinfo(skb)->gso_size;
    u32 len = gso ? gso : skb->len;
    if (len >= icsk->delack.rcv_mss) {
        u32 adv = tcp_sk(sk)->advertised_mss ? tcp_sk(sk)->advertised_mss : 65535;
        icsk->delack.rcv_mss = static_cast<u16>(len < adv ? len : adv);
        return;
    }
    // A smaller segment that could still be a full one (at least the
    // default MSS, or at least the minimum and not the tail of a write):
    // two in a row of the same size show the peer's real segment size.
    len += tcp_hdr(skb)->doff * 4u;
    const bool remnant = TCP_SKB_CB(skb)->hdr_flags & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG);
    if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) || (len >= TCP_MIN_MSS + sizeof(tcphdr) && !remnant)) {
        len -= tcp_sk(sk)->tcp_hdr_bytes;
        icsk->delack.last_seg_size = static_cast<u16>(len);
        if (len == last) {
            icsk->delack.rcv_mss = static_cast<u16>(len);
            return;
        }
    }
    if (icsk->delack.delack_pending & ICSK_ACK_PUSHED) icsk->delack.delack_pending |= ICSK_ACK_PUSHED2;
    icsk->delack.delack_pending |= ICSK_ACK_PUSHED;
}

// The window the free receive memory allows.
u32 tcp_space(const struct sock* sk) {
    int space = sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc);
    return space > 0 ? tcp_win_from_space(static_cast<u32>(space)) : 0;
}

// Receive-side slow start: the window offered grows with the data that
// arrive, by what their buffers cost. Segments whose buffers waste most of
// their memory grow it little or not at all, so a peer sending tiny
// segments cannot make us promise more than the buffer holds.
void tcp_grow_window(struct sock* sk, const skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    // No ceiling is in force before the connection chose its window.
    if (!tp->recv_window_thresh || tp->recv_window_thresh >= tp->recv_window_clamp ||
        tp->recv_window_thresh >= tcp_space(sk) || tcp_under_memory_pressure(sk))
        return;
    u32 incr = 0;
    const u32 truesize = tcp_win_from_space(skb->mem_charge);
    if (truesize <= skb->len) {
        incr = 2u * tp->advertised_mss;
    } else {
        u32 t = truesize / 2;
        u32 w = tcp_win_from_space(static_cast<u32>(sysctl_tcp_rmem[2])) / 2;
        for (; tp->recv_window_thresh <= w; t >>= 1, w >>= 1) {
            if (t <= skb->len) {
                incr = 2u * inet_csk(sk)->delack.rcv_mss;
                break;
            }
        }
    }
    if (!incr) return;
    if (incr < 2 * skb->len) incr = 2 * skb->len;
    tp->recv_window_thresh = tp->recv_window_thresh + incr < tp->recv_window_clamp ? tp->recv_window_thresh + incr
                                                                                  : tp->recv_window_clamp;
    // ACK soon, so the sender sees the larger window.
    inet_csk(sk)->delack.quick |= 1;
}

// The receiver's round trip: the time the peer takes to send one window.
// That is at least a round trip, more while the sender is limited, so only
// a smaller sample is taken; timestamps give the average.
void tcp_rcv_rtt_measure(tcp_sock* tp) {
    if (tp->recv_rtt.time && before(tp->recv_next, tp->recv_rtt.seq)) return;
    if (tp->recv_rtt.time) {
        u32 sample = tcp_time_stamp() - tp->recv_rtt.time;
        if (!sample) sample = 1;
        if (!tp->recv_rtt.rtt || sample * 8 < tp->recv_rtt.rtt) tp->recv_rtt.rtt = sample * 8;
    }
    tp->recv_rtt.seq = tp->recv_next + tp->recv_window;
    tp->recv_rtt.time = tcp_time_stamp();
}

// The receiver's round trip from the echo of our timestamp in a full
// segment (a short one may have waited for the peer's writer).
void tcp_rcv_rtt_measure_ts(struct sock* sk, const skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (!tp->peer_opts.saw_ts || !tp->peer_opts.last_tsecr ||
        tcb->seg_end_seq - tcb->seg_seq < inet_csk(sk)->delack.rcv_mss)
        return;
    u32 sample = tcp_time_stamp() - tp->peer_opts.last_tsecr;
    // An echo from the future, or older than any round trip we would wait
    // for, is no sample (and would overflow the scaled estimate).
    if (static_cast<s32>(sample) < 0 || sample > TCP_RTO_MAX) return;
    if (!sample) sample = 1;
    if (!tp->recv_rtt.rtt) tp->recv_rtt.rtt = sample * 8;
    else tp->recv_rtt.rtt += sample - (tp->recv_rtt.rtt >> 3);
}

// Merges `from` into `to` when its bytes continue it: small data are
// copied into `to`'s tail room, data in page fragments move over, so a
// queue of frames from a gathering sender costs little more memory than
// its data. The charge that moved with the pages becomes `to`'s owner's.
// *fragstolen says whether `from`'s shell must be freed keeping its pages.
bool tcp_try_coalesce(struct sock* sk, skbuff* to, skbuff* from, bool* fragstolen) {
    *fragstolen = false;
    tcp_seg_cb* tcb = TCP_SKB_CB(to);
    const tcp_seg_cb* fcb = TCP_SKB_CB(from);
    if (fcb->seg_seq != tcb->seg_end_seq || (tcb->hdr_flags & (TCPHDR_SYN | TCPHDR_FIN))) return false;
    int delta = 0;
    const u32 from_charge = from->mem_charge;
    if (!skb_try_coalesce(to, from, fragstolen, &delta)) return false;
    // A buffer the socket holds already (from the out-of-order queue)
    // gives back less when freed by what it handed over.
    if (from->owner == sk) delta -= static_cast<int>(from_charge - from->mem_charge);
    if (delta) {
        atomic_add(delta, &sk->sk_rmem_alloc);
        if (sk_has_account(sk)) sk->sk_forward_alloc -= delta;
    }
    tcb->seg_end_seq = fcb->seg_end_seq;
    tcb->seg_ack = fcb->seg_ack;
    tcb->hdr_flags |= fcb->hdr_flags;
    NET_INC_STATS(NET_MIB_TCPRCVCOALESCE);
    return true;
}

// RCV.NXT moves past in-order data, which times the receiver's round trip:
// a window's measurement ends with the data that reach its end.
void tcp_rcv_nxt_update(tcp_sock* tp, u32 end_seq) {
    tp->recv_next = end_seq;
    tcp_rcv_rtt_measure(tp);
}

// Queues in-order data; the segment is consumed either way.
void tcp_queue_rcv(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_rcv_nxt_update(tp, TCP_SKB_CB(skb)->seg_end_seq);
    skbuff* tail = skb_peek_tail(&sk->sk_receive_queue);
    bool stolen;
    if (tail && tcp_try_coalesce(sk, tail, skb, &stolen)) {
        kfree_skb_partial(skb, stolen);
        return;
    }
    skb->dev = nullptr;
    skb_dst_drop(skb);
    skb_set_owner_r(skb, sk);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
}

// The largest data area of a buffer whose allocation is one page.
constexpr u32 TCP_COLLAPSE_MAX = static_cast<u32>(PAGE_SIZE) - SKB_SHARED_OVERHEAD;

// Copies the contiguous run of `queue` that begins at `skb` and covers
// [start, end) into buffers filled to the page, freeing the loose
// buffers it came from; bytes before `start` are dropped. A buffer with
// SYN or FIN ends the run.
// A buffer whose bytes the collapse holds elsewhere (or that held none
// past the start) goes; the next one.
skbuff* tcp_collapse_one(skbuff* skb, skbuff_queue* queue) {
    skbuff* next = skb_peek_next(skb, queue);
    __skb_unlink(skb, queue);
    kfree_skb(skb);
    NET_INC_STATS(NET_MIB_TCPRCVCOLLAPSED);
    return next;
}

void tcp_collapse(struct sock* sk, skbuff_queue* queue, skbuff* skb, u32 start, u32 end) {
    while (skb && before(start, end)) {
        const tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if ((cb->hdr_flags & (TCPHDR_SYN | TCPHDR_FIN)) || after(cb->seg_seq, start)) return;
        if (!after(cb->seg_end_seq, start)) {
            // Nothing new in it.
            skb = tcp_collapse_one(skb, queue);
            continue;
        }
        if (cb->seg_seq == start && tcp_win_from_space(skb->mem_charge) <= skb->len) {
            // Tight already.
            start = cb->seg_end_seq;
            skb = skb_peek_next(skb, queue);
            continue;
        }
        u32 size = end - start < TCP_COLLAPSE_MAX ? end - start : TCP_COLLAPSE_MAX;
        skbuff* nskb = alloc_skb(size, GFP_ATOMIC);
        if (!nskb) return;
        *TCP_SKB_CB(nskb) = *TCP_SKB_CB(skb);
        TCP_SKB_CB(nskb)->seg_seq = TCP_SKB_CB(nskb)->seg_end_seq = start;
        __skb_insert(nskb, skb->q_prev, skb, queue);
        skb_set_owner_r(nskb, sk);
        while (size) {
            u32 off = start - TCP_SKB_CB(skb)->seg_seq;
            u32 n = skb->len - off < size ? skb->len - off : size;
            if (skb_copy_bits(skb, static_cast<int>(off), skb_put(nskb, n), static_cast<int>(n))) return;
            TCP_SKB_CB(nskb)->seg_end_seq += n;
            size -= n;
            start += n;
            if (before(start, TCP_SKB_CB(skb)->seg_end_seq)) continue;
            skb = tcp_collapse_one(skb, queue);
            if (!skb || (TCP_SKB_CB(skb)->hdr_flags & (TCPHDR_SYN | TCPHDR_FIN)) ||
                after(TCP_SKB_CB(skb)->seg_seq, start))
                return;
        }
    }
}

// Collapses each run of touching segments of the out-of-order queue.
void tcp_collapse_ofo_queue(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    skbuff* head = skb_peek(&tp->ooo_queue);
    while (head) {
        u32 start = TCP_SKB_CB(head)->seg_seq;
        u32 end = TCP_SKB_CB(head)->seg_end_seq;
        skbuff* skb = head;
        skbuff* next;
        while ((next = skb_peek_next(skb, &tp->ooo_queue)) && !after(TCP_SKB_CB(next)->seg_seq, end)) {
            if (after(TCP_SKB_CB(next)->seg_end_seq, end)) end = TCP_SKB_CB(next)->seg_end_seq;
            skb = next;
        }
        tcp_collapse(sk, &tp->ooo_queue, head, start, end);
        head = next;
    }
}

// Drops every out-of-order segment, and with them the SACK and D-SACK
// blocks that reported them.
void tcp_ofo_purge(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    skb_queue_purge(&tp->ooo_queue);
    tp->peer_opts.dsack_pending = 0;
    tp->peer_opts.sack_count = 0;
    sk_mem_reclaim(sk);
}

bool tcp_prune_ofo_queue(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->ooo_queue)) return false;
    NET_INC_STATS(NET_MIB_OFOPRUNED);
    tcp_ofo_purge(sk);
    return true;
}

bool tcp_rmem_ok(const struct sock* sk) { return atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf; }

// Memory ran short: copy the queues into tight buffers, and drop the
// out-of-order data if that is not enough. False when the memory is
// still over the buffer.
bool tcp_prune_queue(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    SOCK_DEBUG(sk, "prune_queue: c=%x\n", tp->read_seq);
    NET_INC_STATS(NET_MIB_PRUNECALLED);
    const u32 amss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        // The buffers cost more than the window promised: take the memory
        // they need while TCP has it to give, else stop the window's growth.
        inet_csk(sk)->delack.quick = 0;
        const int in_use = atomic_read(&sk->sk_rmem_alloc);
        if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) &&
            !tcp_under_memory_pressure(sk) && sk_has_account(sk) &&
            atomic_read(sk->sk_prot->memory_allocated) < sysctl_tcp_mem[0])
            sk->sk_rcvbuf = in_use < sysctl_tcp_rmem[2] ? in_use : sysctl_tcp_rmem[2];
        if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf && tp->recv_window_thresh)
            tp->recv_window_thresh = tp->recv_window_clamp < 2 * amss ? tp->recv_window_clamp : 2 * amss;
    } else if (tcp_under_memory_pressure(sk) && tp->recv_window_thresh > 4 * amss) {
        tp->recv_window_thresh = 4 * amss;
    }
    tcp_collapse_ofo_queue(sk);
    if (skbuff* head = skb_peek(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, head, tp->read_seq, tp->recv_next);
    sk_mem_reclaim(sk);
    if (tcp_rmem_ok(sk)) return true;
    tcp_prune_ofo_queue(sk);
    if (tcp_rmem_ok(sk)) return true;
    NET_INC_STATS(NET_MIB_RCVPRUNED);
    tcp_sk(sk)->fast_path_flags = 0;
    return false;
}

// Room for one more segment of `size` bytes, within the receive buffer and
// TCP's pool: pruning first when either is short, then giving up the
// out-of-order data.
bool tcp_try_rmem_schedule(struct sock* sk, skbuff* skb, u32 size) {
    const int charge = static_cast<int>(size);
    if (tcp_rmem_ok(sk) && sk_rmem_schedule(sk, skb, charge)) return true;
    if (!tcp_prune_queue(sk)) return false;
    if (sk_rmem_schedule(sk, skb, charge)) return true;
    return tcp_prune_ofo_queue(sk) && sk_rmem_schedule(sk, skb, charge);
}

// Moves out-of-order segments that now continue the stream.
void tcp_ofo_queue(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    skbuff* skb;
    // What a queued segment repeats of the stream below RCV.NXT was
    // received twice: report it, up to where the first such repeat ends.
    u32 dsack_limit = tp->recv_next;
    while ((skb = skb_peek(&tp->ooo_queue)) != nullptr) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (after(tcb->seg_seq, tp->recv_next)) break;
        if (before(tcb->seg_seq, dsack_limit)) {
            tcp_dsack_extend(tp, tcb->seg_seq, dsack_limit);
            if (before(tcb->seg_end_seq, dsack_limit)) dsack_limit = tcb->seg_end_seq;
        }
        __skb_unlink(skb, &tp->ooo_queue);
        if (!after(tcb->seg_end_seq, tp->recv_next)) {
            SOCK_DEBUG(sk, "ofo packet was already received\n");
            kfree_skb(skb);
            continue;
        }
        SOCK_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->recv_next, tcb->seg_seq, tcb->seg_end_seq);
        u32 cut = tp->recv_next - tcb->seg_seq;
        if (cut && !pskb_pull(skb, cut)) {
            kfree_skb(skb);
            continue;
        }
        tcb->seg_seq += cut;
        bool fin = tcb->hdr_flags & TCPHDR_FIN;
        tcp_queue_rcv(sk, skb);
        if (fin) {
            tcp_fin(sk);
            break;
        }
    }
}

// The ECN field of a data segment received on an ECN connection. A CE
// mark is echoed (ECE on every segment until the peer's CWR) and ACKed at
// once; so is a not-ECT segment after ECT ones (likely a resend).
void tcp_ecn_check_ce(struct sock* sk, const skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    if (!(tp->ecn_state & TCP_ECN_OK)) return;
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_cong_ops* ca = icsk->ca_ops;
    bool events = ca->flags & TCP_CONG_NEEDS_ECN;
    switch (TCP_SKB_CB(skb)->tos_byte & IPTOS_ECN_MASK) {
    case INET_ECN_NOT_ECT:
        if (tp->ecn_state & TCP_ECN_SEEN) tcp_enter_quickack_mode(sk);
        break;
    case INET_ECN_CE:
        if (events && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_ECN_IS_CE);
        if (!(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
            tcp_enter_quickack_mode(sk);
            tp->ecn_state |= TCP_ECN_DEMAND_CWR;
        }
        tp->ecn_state |= TCP_ECN_SEEN;
        break;
    default:
        if (events && ca->cwnd_event) ca->cwnd_event(sk, CA_EVENT_ECN_NO_CE);
        tp->ecn_state |= TCP_ECN_SEEN;
    }
}

// Every in-order data segment accepted: the peer's segment size, the
// delayed-ACK timeout from the gaps between arrivals, ECN marks and the
// window's growth.
void tcp_event_data_recv(struct sock* sk, const skbuff* skb) {
    inet_connection_sock* icsk = inet_csk(sk);
    // The data are owed an ACK: now, later, or on what we send next.
    icsk->delack.delack_pending |= ICSK_ACK_SCHED;
    tcp_measure_rcv_mss(sk, skb);
    const u32 now = tcp_time_stamp();
    if (!icsk->delack.ato) {
        // The first data: ACK the start of the sender's slow start at once.
        tcp_incr_quickack(sk);
        icsk->delack.ato = TCP_ATO_MIN;
    } else {
        const u32 gap = now - icsk->delack.lrcvtime;
        if (gap <= TCP_ATO_MIN / 2) {
            icsk->delack.ato = (icsk->delack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (gap < icsk->delack.ato) {
            const u32 ato = (icsk->delack.ato >> 1) + gap;
            icsk->delack.ato = ato < icsk->rto ? ato : icsk->rto;
        } else if (gap > icsk->rto) {
            // After a silence longer than the RTO the sender starts over.
            tcp_incr_quickack(sk);
            sk_mem_reclaim(sk);
        }
    }
    icsk->delack.lrcvtime = now;
    tcp_ecn_check_ce(sk, skb);
    if (skb->len >= 128) tcp_grow_window(sk, skb);
}

// Whether this task is the reader asleep in a receive call on the socket,
// with the socket in its hands and every byte before RCV.NXT read: in-order
// data may then go straight into the reader's message.
bool tcp_reader_waits(const struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    return tp->reader.reader_task == current && tp->read_seq == tp->recv_next && sock_owned_by_user(sk);
}

// Copies `len` bytes of `skb` from `off` into the waiting reader's message
// and counts them read; false, with the message left as it was, when the
// user's memory faults (the segment is then queued for the reader instead).
// The reader's own backlog and held segments run with soft interrupts off
// and no lock held: they go back on for the copy, so that it may fault the
// user's pages in. Anywhere else a fault fails the copy.
bool tcp_copy_to_reader(struct sock* sk, const skbuff* skb, u32 off, u32 len) {
    tcp_sock* tp = tcp_sk(sk);
    iov_iter* to = &tp->reader.reader_msg->msg_iter;
    const iov_iter before_copy = *to;
    // The reader may have been about to sleep; it has data now.
    __set_current_state(TASK_RUNNING);
    const bool bh_once = preempt_count() == SOFTIRQ_DISABLE_OFFSET;
    if (bh_once) local_bh_enable();
    const int err = skb_copy_datagram_iter(skb, static_cast<int>(off), to, static_cast<int>(len));
    if (bh_once) local_bh_disable();
    if (err) {
        *to = before_copy;
        return false;
    }
    tp->reader.reader_len -= static_cast<int>(len);
    tp->read_seq += len;
    tcp_rcv_space_adjust(sk);
    return true;
}

// Whether two sequence ranges overlap or touch.
bool tcp_sack_touches(const tcp_sack_block& b, u32 start, u32 end) {
    return !after(start, b.end_seq) && !after(b.start_seq, end);
}

// The out-of-order range [start, end) arrived: the block it overlaps or
// touches grows over it and becomes the first (swallowing any others it
// now reaches), else it is a new first block, the oldest going when all
// are in use.
void tcp_sack_new_ofo(tcp_sock* tp, u32 start, u32 end) {
    tcp_sack_block* b = tp->sack_blocks;
    int n = tp->peer_opts.sack_count;
    int i = 0;
    while (i < n && !tcp_sack_touches(b[i], start, end)) i++;
    tcp_sack_block front = {start, end};
    if (i < n) {
        if (before(b[i].start_seq, start)) front.start_seq = b[i].start_seq;
        if (after(b[i].end_seq, end)) front.end_seq = b[i].end_seq;
        memmove(b + 1, b, static_cast<size_t>(i) * sizeof(*b));
        b[0] = front;
        for (int j = 1; j < n;) {
            if (!tcp_sack_touches(b[0], b[j].start_seq, b[j].end_seq)) {
                j++;
                continue;
            }
            if (before(b[j].start_seq, b[0].start_seq)) b[0].start_seq = b[j].start_seq;
            if (after(b[j].end_seq, b[0].end_seq)) b[0].end_seq = b[j].end_seq;
            memmove(b + j, b + j + 1, static_cast<size_t>(n - j - 1) * sizeof(*b));
            n--;
        }
    } else {
        if (n == TCP_NUM_SACKS) n--;
        memmove(b + 1, b, static_cast<size_t>(n) * sizeof(*b));
        b[0] = front;
        n++;
    }
    tp->peer_opts.sack_count = static_cast<u8>(n);
}

// Data moved into sequence: blocks at or below RCV.NXT are no news.
void tcp_sack_remove(tcp_sock* tp) {
    if (skb_queue_empty(&tp->ooo_queue)) {
        tp->peer_opts.sack_count = 0;
        return;
    }
    tcp_sack_block* b = tp->sack_blocks;
    int n = tp->peer_opts.sack_count;
    for (int i = 0; i < n;) {
        if (after(b[i].start_seq, tp->recv_next)) {
            i++;
            continue;
        }
        WARN_ON(after(b[i].end_seq, tp->recv_next));
        memmove(b + i, b + i + 1, static_cast<size_t>(n - i - 1) * sizeof(*b));
        n--;
    }
    tp->peer_opts.sack_count = static_cast<u8>(n);
}

// A segment the out-of-order queue keeps: it no longer needs its device or
// route, and the socket pays for it.
void tcp_ofo_take(struct sock* sk, skbuff* skb) {
    skb->dev = nullptr;
    skb_dst_drop(skb);
    skb_set_owner_r(skb, sk);
}

void tcp_data_queue_ofo(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    NET_INC_STATS(NET_MIB_TCPOFOQUEUE);
    const bool sack = tcp_is_sack(tp);
    const u32 start = tcb->seg_seq, end = tcb->seg_end_seq;
    SOCK_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->recv_next, start, end);
    // Data arriving in order after a hole continue the queue's last segment.
    skbuff* last = skb_peek_tail(&tp->ooo_queue);
    if (last && TCP_SKB_CB(last)->seg_end_seq == start) {
        tcp_grow_window(sk, skb);
        bool stolen;
        if (tcp_try_coalesce(sk, last, skb, &stolen)) {
            kfree_skb_partial(skb, stolen);
        } else {
            tcp_ofo_take(sk, skb);
            __skb_queue_tail(&tp->ooo_queue, skb);
        }
        if (sack) {
            // Most often the newest block simply grows.
            if (tp->peer_opts.sack_count && tp->sack_blocks[0].end_seq == start)
                tp->sack_blocks[0].end_seq = end;
            else
                tcp_sack_new_ofo(tp, start, end);
        }
        return;
    }
    // Sorted by start; a segment wholly covered by a queued one is dropped.
    skbuff* pos = nullptr;
    for (skbuff* s = skb_peek_tail(&tp->ooo_queue); s; s = s->q_prev == reinterpret_cast<skbuff*>(&tp->ooo_queue) ? nullptr : s->q_prev) {
        if (!after(TCP_SKB_CB(s)->seg_seq, tcb->seg_seq)) {
            pos = s;
            break;
        }
    }
    // What the peer sent twice is reported back (D-SACK).
    if (pos && !after(tcb->seg_end_seq, TCP_SKB_CB(pos)->seg_end_seq)) {
        NET_INC_STATS(NET_MIB_TCPOFOMERGE);
        tcp_dsack_set(tp, tcb->seg_seq, tcb->seg_end_seq);
        kfree_skb(skb);
        if (sack) tcp_sack_new_ofo(tp, start, end);
        return;
    }
    if (pos && after(TCP_SKB_CB(pos)->seg_end_seq, tcb->seg_seq)) {
        if (TCP_SKB_CB(pos)->seg_seq == tcb->seg_seq) {
            // The same start, and more: it goes before, to be replaced.
            pos = pos->q_prev == reinterpret_cast<skbuff*>(&tp->ooo_queue) ? nullptr : pos->q_prev;
        } else {
            tcp_dsack_set(tp, tcb->seg_seq, TCP_SKB_CB(pos)->seg_end_seq);
        }
    }
    tcp_grow_window(sk, skb);
    tcp_ofo_take(sk, skb);
    if (pos)
        __skb_insert(skb, pos, pos->q_next, &tp->ooo_queue);
    else
        __skb_queue_head(&tp->ooo_queue, skb);
    // Later segments it covers wholly go; one it covers in part stays.
    while (skb->q_next != reinterpret_cast<skbuff*>(&tp->ooo_queue)) {
        skbuff* next = skb->q_next;
        const tcp_seg_cb* ncb = TCP_SKB_CB(next);
        if (!after(tcb->seg_end_seq, ncb->seg_seq)) break;
        if (after(ncb->seg_end_seq, tcb->seg_end_seq)) {
            tcp_dsack_extend(tp, ncb->seg_seq, tcb->seg_end_seq);
            break;
        }
        NET_INC_STATS(NET_MIB_TCPOFOMERGE);
        tcp_dsack_extend(tp, ncb->seg_seq, ncb->seg_end_seq);
        __skb_unlink(next, &tp->ooo_queue);
        kfree_skb(next);
    }
    if (sack) tcp_sack_new_ofo(tp, start, end);
}

void tcp_data_queue(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    skb_pull(skb, tcp_hdr(skb)->doff * 4u);
    if (tcb->seg_seq == tcb->seg_end_seq) {
        kfree_skb(skb);
        return;
    }
    // The peer reduced its window for the marks we echoed.
    if (tcb->hdr_flags & TCPHDR_CWR) tp->ecn_state &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
    // A D-SACK reports a duplicate in the ACK for the segment that brought
    // it; one not sent by now is stale.
    tp->peer_opts.dsack_pending = 0;
    if (tcb->seg_seq != tp->recv_next) {
        if (!after(tcb->seg_end_seq, tp->recv_next)) {
            // A retransmission of what we have: our ACK was lost.
            tcp_send_dupack(sk, skb);
            goto drop;
        }
        if (!before(tcb->seg_seq, tp->recv_next + tcp_receive_window(tp))) goto out_of_window;
        // A hole or a repeat: the peer is helped by hearing of it at once.
        tcp_enter_quickack_mode(sk);
        if (after(tcb->seg_seq, tp->recv_next)) {
            // A CE mark counts even on a segment there is no room for.
            tcp_ecn_check_ce(sk, skb);
            if (!tcp_try_rmem_schedule(sk, skb, skb->mem_charge)) {
                NET_INC_STATS(NET_MIB_TCPOFODROP);
                goto drop;
            }
            tp->fast_path_flags = 0;
            tcp_data_queue_ofo(sk, skb);
            tcp_send_ack(sk);
            return;
        }
        // Partly new: the old front is cut and the rest is in order.
        SOCK_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->recv_next, tcb->seg_seq, tcb->seg_end_seq);
        tcp_dsack_set(tp, tcb->seg_seq, tp->recv_next);
        u32 cut = tp->recv_next - tcb->seg_seq;
        if (!pskb_pull(skb, cut)) {
            kfree_skb(skb);
            return;
        }
        tcb->seg_seq = tp->recv_next;
    }
    // A closed window takes nothing, a bare FIN included.
    if (!tcp_receive_window(tp)) goto out_of_window;
    {
        // A waiting reader takes what it wants at once. A segment with FIN
        // stays queued, so that the reader meets the end of the stream in
        // its queue.
        u32 to_reader = 0;
        if (skb->len && !tp->urgent_state && tp->reader.reader_len > 0 && tcp_reader_waits(sk)) {
            const u32 chunk = skb->len < static_cast<u32>(tp->reader.reader_len) ? skb->len
                                                                                : static_cast<u32>(tp->reader.reader_len);
            if (tcp_copy_to_reader(sk, skb, 0, chunk)) to_reader = chunk;
        }
        const bool fin = tcb->hdr_flags & TCPHDR_FIN;
        const bool eaten = to_reader == skb->len && !fin;
        // Data partly taken by the reader are queued even short of memory.
        if (!to_reader && !tcp_try_rmem_schedule(sk, skb, skb->mem_charge)) goto drop;
        if (skb->len) tcp_event_data_recv(sk, skb);
        if (eaten)
            tcp_rcv_nxt_update(tp, tcb->seg_end_seq);
        else
            tcp_queue_rcv(sk, skb);
        if (fin) tcp_fin(sk);
        if (!skb_queue_empty(&tp->ooo_queue)) {
            tcp_ofo_queue(sk);
            // The hole is filled: tell the peer at once.
            if (skb_queue_empty(&tp->ooo_queue)) {
                icsk->delack.quick = 2;
                icsk->delack.pingpong = 0;
            }
        }
        if (tp->peer_opts.sack_count) tcp_sack_remove(tp);
        tcp_fast_path_check(sk);
        if (eaten) kfree_skb(skb);
        if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    }
    return;
out_of_window:
    tcp_enter_quickack_mode(sk);
    tcp_send_ack(sk);
drop:
    kfree_skb(skb);
}

// ACK now when more than one full segment arrived since the last window
// update (and the window we would offer is no smaller), in quick-ACK mode,
// or with a hole where out-of-order data may have come; else within the
// delayed-ACK time.
void __tcp_ack_snd_check(struct sock* sk, bool ofo_possible) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // In an interactive exchange the answer carries the ACK.
    const bool quick = icsk->delack.quick && !icsk->delack.pingpong;
    if ((tp->recv_next - tp->window_update_seq > icsk->delack.rcv_mss && __tcp_select_window(sk) >= tp->recv_window) ||
        quick || (ofo_possible && !skb_queue_empty(&tp->ooo_queue))) {
        tcp_send_ack(sk);
        return;
    }
    tcp_send_delayed_ack(sk);
}

// Only what is owed an ACK gets one.
void tcp_ack_snd_check(struct sock* sk, bool ofo_possible = true) {
    if (inet_csk(sk)->delack.delack_pending & ICSK_ACK_SCHED) __tcp_ack_snd_check(sk, ofo_possible);
}

// PAWS: a segment whose timestamp is older than TS.Recent is an old
// duplicate, unless TS.Recent is unset or stale (24 days), or the segment
// is a pure ACK reordered on the way that changes nothing.
bool tcp_paws_discard(const struct sock* sk, const skbuff* skb) {
    const tcp_sock* tp = tcp_sk(sk);
    const tcp_options_received& o = tp->peer_opts;
    s32 age = static_cast<s32>(o.ts_echo_value - o.last_tsval);
    if (age <= 1 || !o.ts_echo_value || tcp_seconds() - o.ts_recent_sec >= TCP_PAWS_24DAYS) return false;
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u32 nwin = static_cast<u32>(ntohs(tcp_hdr(skb)->window)) << o.send_wscale;
    bool disordered_ack = (tcb->hdr_flags & TCPHDR_ACK) && tcb->seg_seq == tcb->seg_end_seq &&
                          tcb->seg_seq == tp->recv_next && tcb->seg_ack == tp->send_unacked &&
                          !after(tcb->seg_seq, tp->send_wl1) &&
                          !(tcb->seg_seq == tp->send_wl1 && nwin > tp->send_window) &&
                          static_cast<u32>(age) <= inet_csk(sk)->rto * 1024 / HZ;
    return !disordered_ack;
}

// TS.Recent follows the newest timestamp of a segment at the left edge of
// the window (RFC 7323).
void tcp_replace_ts_recent(tcp_sock* tp, u32 seq) {
    tcp_options_received& o = tp->peer_opts;
    if (!o.saw_ts || after(seq, tp->window_update_seq)) return;
    if (static_cast<s32>(o.last_tsval - o.ts_echo_value) >= 0 || !o.ts_echo_value ||
        tcp_seconds() - o.ts_recent_sec >= TCP_PAWS_24DAYS) {
        o.ts_echo_value = o.last_tsval;
        o.ts_recent_sec = tcp_seconds();
    }
}

// The timestamps alone, in the layout every peer sends them in (NOP, NOP,
// the option), read without the walk; false when the layout differs.
bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th) {
    const u8* p = reinterpret_cast<const u8*>(th + 1);
    if (p[0] != TCPOPT_NOP || p[1] != TCPOPT_NOP || p[2] != TCPOPT_TIMESTAMP || p[3] != TCPOLEN_TIMESTAMP) return false;
    tp->peer_opts.saw_ts = 1;
    tp->peer_opts.last_tsval = get_be32(p + 4);
    tp->peer_opts.last_tsecr = get_be32(p + 8);
    // Echoes are of our own clock, offset as we sent it.
    if (tp->peer_opts.last_tsecr) tp->peer_opts.last_tsecr -= tp->tstamp_offset;
    return true;
}

// The options of an established connection's segment: none, or the
// timestamps alone in the layout every peer sends them in, are read
// without the walk.
void tcp_fast_parse_options(struct sock* sk, const skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    if (th->doff == sizeof(tcphdr) / 4) {
        tp->peer_opts.saw_ts = 0;
        TCP_SKB_CB(skb)->sack_off = 0;
        return;
    }
    if (tp->peer_opts.ts_on && th->doff == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
        tcp_parse_aligned_timestamp(tp, th)) {
        TCP_SKB_CB(skb)->sack_off = 0;
        return;
    }
    u16 unused_mss = 0;
    tcp_parse_options(skb, &tp->peer_opts, &unused_mss, true);
    // Echoes are of our own clock, offset as we sent it.
    if (tp->peer_opts.saw_ts && tp->peer_opts.last_tsecr) tp->peer_opts.last_tsecr -= tp->tstamp_offset;
}

// RFC 5961: a reset in the window but not at RCV.NXT, and a SYN in a
// synchronised state, get a challenge ACK instead of acting. Segments
// failing PAWS are answered with a duplicate ACK and dropped.
bool tcp_validate_incoming(struct sock* sk, skbuff* skb, bool syn_inerr) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tcp_fast_parse_options(sk, skb);
    if (tp->peer_opts.saw_ts && tcp_paws_discard(sk, skb) && !(tcb->hdr_flags & TCPHDR_RST)) {
        NET_INC_STATS(NET_MIB_PAWSESTABREJECTED);
        if (!tcp_oow_rate_limited(&tp->oow_ack_stamp, skb, NET_MIB_TCPACKSKIPPEDPAWS)) tcp_send_dupack(sk, skb);
        return false;
    }
    if (!tcp_sequence(tp, tcb->seg_seq, tcb->seg_end_seq)) {
        if (tcb->hdr_flags & TCPHDR_RST) return false;
        // A SYN, in the window or not, draws the same challenge (RFC 5961
        // 4.2), under the challenge budget.
        if (!(tcb->hdr_flags & TCPHDR_SYN)) {
            if (!tcp_oow_rate_limited(&tp->oow_ack_stamp, skb, NET_MIB_TCPACKSKIPPEDSEQ)) tcp_send_dupack(sk, skb);
            return false;
        }
    } else if (tcb->hdr_flags & TCPHDR_RST) {
        if (tcb->seg_seq == tp->recv_next)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk, skb);
        return false;
    }
    if (tcb->hdr_flags & TCPHDR_SYN) {
        if (syn_inerr) TCP_INC_STATS(TCP_MIB_INERRS);
        NET_INC_STATS(NET_MIB_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk, skb);
        return false;
    }
    tcp_replace_ts_recent(tp, tcb->seg_seq);
    return true;
}

// The MSS we advertised leaves room for the timestamp option that every
// segment of the connection now carries.
void tcp_advertised_mss_less_timestamps(tcp_sock* tp) {
    if (tp->peer_opts.ts_on && tp->advertised_mss > TCPOLEN_TSTAMP_ALIGNED) tp->advertised_mss -= TCPOLEN_TSTAMP_ALIGNED;
}

// Timestamps and SACK are on when both SYNs offered them.
void tcp_take_syn_options(tcp_sock* tp, const tcp_options_received& opt) {
    tcp_options_received& o = tp->peer_opts;
    o.sack_mode = sysctl_tcp_sack && (opt.sack_mode & TCP_SACK_ON) ? tcp_sack_mode_on() : 0;
    o.ts_on = opt.saw_ts && sysctl_tcp_timestamps;
    o.saw_ts = 0;
    if (o.ts_on) {
        o.ts_echo_value = opt.last_tsval;
        o.ts_recent_sec = tcp_seconds();
    }
    tp->tcp_hdr_bytes = static_cast<u16>(sizeof(tcphdr) + (o.ts_on ? TCPOLEN_TSTAMP_ALIGNED : 0));
}

// The peer's SYN names its MSS (536 when it names none); the user's limit,
// when lower, bounds what we send as well.
void tcp_set_peer_mss(tcp_sock* tp, u16 mss) {
    tp->peer_opts.peer_mss_limit = mss ? mss : TCP_MSS_DEFAULT;
    if (tp->peer_opts.user_mss_limit && tp->peer_opts.user_mss_limit < tp->peer_opts.peer_mss_limit)
        tp->peer_opts.peer_mss_limit = tp->peer_opts.user_mss_limit;
}

// The answer to our Fast Open SYN: the cache learns the peer's cookie and
// MSS (and whether SYNs with data get lost on the way); data of the SYN
// that the peer did not take go again at once.
// The answer to a Fast Open SYN: what the server said goes to the cache
// (its own MSS, `synack_mss`, when ours was limited by the user); SYN
// data it did not take go again at once. True when they did.
bool tcp_rcv_fastopen_synack(struct sock* sk, fastopen_cookie* foc, u16 synack_mss) {
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->syn_used_fastopen) foc->len = -1;  // unsolicited
    bool syn_drop = foc->len <= 0 && tp->syn_had_data && tp->retrans_total;
    u16 mss = tp->peer_opts.peer_mss_limit;
    if (mss == tp->peer_opts.user_mss_limit && synack_mss) mss = synack_mss;
    tcp_fastopen_cache_set(sk, mss, foc, syn_drop);
    skbuff* head = skb_peek(&sk->sk_write_queue);
    if (tp->syn_had_data && head && before(tp->send_unacked, TCP_SKB_CB(head)->seg_end_seq)) {
        for (skbuff* s = head; s && s != tcp_send_head(sk); s = tcp_skb_is_last(sk, s) ? nullptr : s->q_next)
            if (tcp_retransmit_skb(sk, s)) break;
        tcp_rearm_rto(sk);
        NET_INC_STATS(NET_MIB_TCPFASTOPENACTIVEFAIL);
        return true;
    }
    tp->syn_data_was_acked = tp->syn_had_data;
    if (tp->syn_data_was_acked) NET_INC_STATS(NET_MIB_TCPFASTOPENACTIVE);
    return false;
}

// SYN-SENT: 1 asks the caller for a reset; 0 when the segment is done
// with (freed); -1 when the connection goes on with it (its urgent data,
// then what waits to be sent).
int tcp_rcv_synsent_state_process(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u8 fl = tcb->hdr_flags;
    tcp_options_received opt = {};
    u16 mss = 0;
    fastopen_cookie foc = {};
    foc.len = -1;
    tcp_parse_options(skb, &opt, &mss, false, &foc);
    if (opt.saw_ts && opt.last_tsecr) opt.last_tsecr -= tp->tstamp_offset;
    if (fl & TCPHDR_ACK) {
        if (!after(tcb->seg_ack, tp->isn) || after(tcb->seg_ack, tp->send_next)) return 1;
        // It echoes a time before our SYN: an old answer to another
        // connection's SYN (RFC 7323 PAWS on an active open).
        if (opt.saw_ts && opt.last_tsecr && !between(opt.last_tsecr, tp->first_retrans_stamp, tcp_time_stamp())) {
            NET_INC_STATS(NET_MIB_PAWSACTIVEREJECTED);
            return 1;
        }
        if (fl & TCPHDR_RST) {
            tcp_reset(sk);
            goto discard;
        }
        if (!(fl & TCPHDR_SYN)) goto discard;
        tp->recv_next = tcb->seg_seq + 1;
        tp->read_seq = tp->recv_next;
        tp->window_update_seq = tp->recv_next;
        tp->send_wl1 = tcb->seg_seq;
        if (opt.wscale_on && sysctl_tcp_window_scaling) {
            tp->peer_opts.wscale_on = 1;
            tp->peer_opts.send_wscale = opt.send_wscale;
        } else {
            tp->peer_opts.send_wscale = 0;
            tp->peer_opts.recv_wscale = 0;
            if (tp->recv_window_clamp > 65535) tp->recv_window_clamp = 65535;
            if (tp->recv_window > 65535) tp->recv_window = 65535;
        }
        tcp_take_syn_options(tp, opt);
        tcp_advertised_mss_less_timestamps(tp);
        // The peer agrees to ECN with ECE alone in its SYN-ACK.
        if ((fl & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE) tp->ecn_state = 0;
        tcp_set_peer_mss(tp, mss);
        // The SYN is acknowledged.
        (void)tcp_ack(sk, skb);
        tp->send_window = ntohs(tcp_hdr(skb)->window);
        tp->max_peer_window = tp->send_window;
        // The SYN-ACK's window is never scaled, the next segment's is: with
        // a scale, the first window update makes the prediction.
        if (tp->peer_opts.send_wscale)
            tp->fast_path_flags = 0;
        else
            tcp_fast_path_on(tp);
        tcp_finish_connect(sk, skb);
        // SYN data the server did not take go again now, and carry the ACK.
        if ((tp->syn_used_fastopen || tp->syn_had_data) && tcp_rcv_fastopen_synack(sk, &foc, mss)) return -1;
        inet_connection_sock* icsk = inet_csk(sk);
        if (sk->sk_write_pending || icsk->accept_queue.defer_accept || icsk->delack.pingpong) {
            // The final ACK waits a while to ride on the first data, which
            // a deferring listener wants before it wakes its application.
            icsk->delack.delack_pending |= ICSK_ACK_SCHED;
            icsk->delack.lrcvtime = tcp_time_stamp();
            tcp_enter_quickack_mode(sk);
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX);
            goto discard;
        }
        tcp_send_ack(sk);
        return -1;
    }
    if (fl & TCPHDR_RST) goto discard;
    // A timestamp older than one this socket took before (PAWS, no window).
    if (tp->peer_opts.ts_recent_sec && opt.saw_ts && tp->peer_opts.ts_echo_value &&
        static_cast<s32>(tp->peer_opts.ts_echo_value - opt.last_tsval) > 0 &&
        tcp_seconds() - tp->peer_opts.ts_recent_sec < TCP_PAWS_24DAYS)
        goto discard;
    if (fl & TCPHDR_SYN) {
        // Simultaneous open: answer with a SYN-ACK from SYN-RECEIVED. The
        // SYN's data are not taken.
        tcp_set_state(sk, TCP_SYN_RECV);
        tp->recv_next = tcb->seg_seq + 1;
        tp->read_seq = tp->recv_next;
        tp->window_update_seq = tp->recv_next;
        tp->send_wl1 = tcb->seg_seq;
        tp->send_window = ntohs(tcp_hdr(skb)->window);
        tp->max_peer_window = tp->send_window;
        if (opt.wscale_on && sysctl_tcp_window_scaling) {
            tp->peer_opts.wscale_on = 1;
            tp->peer_opts.send_wscale = opt.send_wscale;
        } else {
            tp->peer_opts.recv_wscale = 0;
        }
        tcp_take_syn_options(tp, opt);
        tcp_set_peer_mss(tp, mss);
        tcp_mtup_init(sk);
        if ((fl & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR)) tp->ecn_state = 0;
        skbuff* syn = skb_peek(&sk->sk_write_queue);
        if (syn) {
            // Our SYN-ACK agrees to ECN with ECE alone.
            u8& f = TCP_SKB_CB(syn)->hdr_flags;
            f = static_cast<u8>((f | TCPHDR_ACK) & ~TCPHDR_CWR);
            if (!(tp->ecn_state & TCP_ECN_OK)) f &= static_cast<u8>(~TCPHDR_ECE);
            (void)tcp_retransmit_skb(sk, syn);
        }
    }
discard:
    kfree_skb(skb);
    return 0;
}

}  // namespace

// Repair: the caller's bytes become received, unread data at RCV.NXT, as
// if the peer had sent them; nothing is acknowledged. More than the
// receive buffer holds at once is refused.
int tcp_send_rcvq(struct sock* sk, msghdr* m, size_t size) {
    tcp_sock* tp = tcp_sk(sk);
    if (!size) return 0;
    if (size > static_cast<u32>(sk->sk_rcvbuf)) return -ENOMEM;
    skbuff* skb = alloc_skb(static_cast<u32>(size), sk->sk_allocation);
    if (!skb) return -ENOMEM;
    if (!sk_rmem_schedule(sk, skb, static_cast<int>(skb->mem_charge)) ||
        copy_from_iter(skb_put(skb, static_cast<u32>(size)), size, &m->msg_iter) != size) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tp->recv_next;
    tcb->seg_end_seq = tp->recv_next + static_cast<u32>(size);
    tcb->seg_ack = tp->send_unacked - 1;
    tcp_queue_rcv(sk, skb);
    return static_cast<int>(size);
}

// The RTO without back-off: from the smoothed RTT and its variance, or
// the initial timeout before the first sample.
u32 tcp_rto_base(const tcp_sock* tp) {
    if (!tp->srtt_us8) return TCP_TIMEOUT_INIT;
    // The variance term holds the floor (tcp_rto_min_us).
    const u32 rto = static_cast<u32>(usecs_to_jiffies((tp->srtt_us8 >> 3) + tp->rtt_var_us4));
    return rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
}

// A retransmission timeout: go back to the oldest unacknowledged segment
// with a window of one. A new episode takes ssthresh from the algorithm
// and remembers what an undo would restore.
void tcp_enter_loss(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    u8 state = icsk->ca_state;
    bool new_episode = state <= TCP_CA_DISORDER || !after(tp->recovery_high_seq, tp->send_unacked) ||
                       (state == TCP_CA_LOSS && !icsk->retransmits);
    // F-RTO watches the ACKs that follow for proof the timeout was early;
    // it needs SACK here, as the loss state without it goes back N.
    // Not with an MTU probe in flight: its size may be what was lost.
    tp->frto_on = sysctl_tcp_frto && (new_episode || icsk->retransmits) && tcp_is_sack(tp) &&
                  !icsk->mtu_probe_size;
    if (new_episode) {
        tp->ssthresh_before_loss = tcp_current_ssthresh(sk);
        tp->ssthresh = icsk->ca_ops->recalc_ssthresh(sk);
        if (icsk->ca_ops->cwnd_event) icsk->ca_ops->cwnd_event(sk, CA_EVENT_LOSS);
        tcp_start_undo(tp);
    }
    // Reordering learnt in this episode may have held the loss back.
    if (state <= TCP_CA_DISORDER && tp->segs_sacked >= static_cast<u32>(sysctl_tcp_reordering) &&
        tp->reorder_metric > static_cast<u32>(sysctl_tcp_reordering))
        tp->reorder_metric = static_cast<u32>(sysctl_tcp_reordering);
    tp->cwnd = 1;
    tp->cwnd_count = 0;
    tp->cwnd_stamp = tcp_time_stamp();
    tp->dupacks = 0;
    tcp_set_ca_state(sk, TCP_CA_LOSS);
    tp->recovery_high_seq = tp->send_next;
    if (tp->ecn_state & TCP_ECN_OK) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
    skbuff* head = skb_peek(&sk->sk_write_queue);
    if (tcp_is_sack(tp)) {
        // What the peer SACKed stays marked unless the ACK stopped on it (the
        // peer threw it away); everything else is lost and goes again.
        bool reneged = head && (TCP_SKB_CB(head)->sack_bits & TCPCB_SACKED);
        if (reneged) NET_INC_STATS(NET_MIB_TCPSACKRENEGING);
        tp->segs_lost = tp->segs_retrans = 0;
        if (reneged) tp->segs_sacked = tp->segs_fack = 0;
        tcp_clear_retrans_hints(tp);
        for (skbuff* skb = head; skb && skb != sk->sk_send_head; skb = skb_peek_next(skb, &sk->sk_write_queue)) {
            tcp_seg_cb* tcb = TCP_SKB_CB(skb);
            tcb->sack_bits &= static_cast<u8>(~(TCPCB_RETRANS | TCPCB_LOST | (reneged ? TCPCB_SACKED : 0)));
            if (!(tcb->sack_bits & TCPCB_SACKED)) tcp_skb_mark_lost(tp, skb);
        }
        return;
    }
    tcp_rewind_send_head(sk);
}

// The path MTU went down: the segments too large for it go again at the
// new MSS. With SACK only they are marked lost and resent; without, the
// loss state goes back over the whole flight (go-back-N), as after a
// timeout. Only the window of the loss state is entered; the congestion
// window stays as it was.
void tcp_simple_retransmit(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    unsigned mss = tcp_current_mss(sk);
    const bool sack = tcp_is_sack(tp);
    bool oversized = false;
    skbuff* skb;
    for (skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        if ((tcp_skb_pcount(skb) > 1 ? tcp_skb_mss(skb) : skb->len) <= mss) continue;
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        if (tcb->sack_bits & TCPCB_SACKED) continue;
        oversized = true;
        if (!sack) continue;
        // A resend at the old size is lost too.
        if (tcb->sack_bits & TCPCB_RETRANS) {
            tcb->sack_bits &= static_cast<u8>(~TCPCB_RETRANS);
            dec(&tp->segs_retrans, tcp_skb_pcount(skb));
        }
        if (!(tcb->sack_bits & TCPCB_LOST)) tcp_skb_mark_lost(tp, skb);
    }
    // Marked lost already or not (the scoreboard may have marked a lost
    // probe first), each goes again at the new size.
    if (!oversized) return;
    tcp_clear_retrans_hints(tp);
    if (icsk->ca_state != TCP_CA_LOSS) {
        // Smaller segments are no sign of congestion: nothing to undo.
        tp->recovery_high_seq = tp->send_next;
        tp->ssthresh = tcp_current_ssthresh(sk);
        tp->ssthresh_before_loss = 0;
        tp->undo_start_seq = 0;
        tcp_set_ca_state(sk, TCP_CA_LOSS);
    }
    if (sack) {
        tcp_xmit_retransmit_queue(sk);
        return;
    }
    tcp_rewind_send_head(sk);
    tcp_write_xmit(sk, mss, 4);
}

// Everything in flight is sent again from the oldest segment on, as new
// data: the scoreboard starts empty.
void tcp_rewind_send_head(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        tcb->sack_bits = static_cast<u8>((tcb->sack_bits & ~(TCPCB_SACKED | TCPCB_LOST | TCPCB_RETRANS)) |
                                         TCPCB_EVER_RETRANS);
    }
    sk->sk_send_head = skb_peek(&sk->sk_write_queue);
    tcp_clear_retrans_hints(tp);
    // A go-back before the last one was passed keeps the higher mark.
    if (!tp->go_back_on || after(tp->send_next, tp->go_back_end_seq)) tp->go_back_end_seq = tp->send_next;
    tp->go_back_on = 1;
    tp->send_next = tp->send_unacked;
    tp->segs_unacked = tp->segs_sacked = tp->segs_lost = tp->segs_retrans = tp->segs_fack = 0;
    // What goes now is a resend: ACKs echoing older timestamps answer the
    // first transmissions.
    if (sk->sk_send_head && !tp->first_retrans_stamp) tp->first_retrans_stamp = tcp_time_stamp();
}

// Two windows' worth of segments at the larger of the MSSes, each with its
// buffer overhead.
void tcp_sndbuf_expand(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u32 mss = tp->peer_opts.peer_mss_limit > tp->current_mss ? tp->peer_opts.peer_mss_limit : tp->current_mss;
    u32 per_mss = 1;
    while (per_mss < mss + 463) per_mss <<= 1;
    per_mss += 192;
    u32 segs = tp->cwnd > 10 ? tp->cwnd : 10;
    if (tp->reorder_metric + 1 > segs) segs = tp->reorder_metric + 1;
    u32 sndmem = 2 * segs * per_mss;
    if (static_cast<u32>(sk->sk_sndbuf) < sndmem)
        sk->sk_sndbuf = static_cast<int>(sndmem < static_cast<u32>(sysctl_tcp_wmem[2]) ? sndmem : sysctl_tcp_wmem[2]);
}

// A writer found no room: a window that grew gets a send buffer to match.
void tcp_check_space(struct sock* sk) {
    if (!sk->sk_socket || !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) return;
    tcp_sock* tp = tcp_sk(sk);
    // Only while TCP has memory to spare and the window is what limits.
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure(sk) &&
        (!sk_has_account(sk) || atomic_read(sk->sk_prot->memory_allocated) < sysctl_tcp_mem[0]) &&
        tcp_packets_in_flight(tp) < tp->cwnd) {
        tcp_sndbuf_expand(sk);
        // The buffer held the sender back, not the sender itself: the
        // window it leaves unused is no cause for validation to shrink it.
        tp->cwnd_stamp = tcp_time_stamp();
    }
    sk->sk_write_space(sk);
}

void tcp_init_buffer_space(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u32 amss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
    if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
        u32 rcvmem = 2 * (amss + 656) * tcp_default_init_rwnd(amss);
        // Room for the window to grow before the tuning first measures.
        if (sysctl_tcp_moderate_rcvbuf) rcvmem *= 4;
        u32 cap = static_cast<u32>(sysctl_tcp_rmem[2]);
        if (rcvmem > cap) rcvmem = cap;
        if (static_cast<u32>(sk->sk_rcvbuf) < rcvmem) sk->sk_rcvbuf = static_cast<int>(rcvmem);
    }
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) tcp_sndbuf_expand(sk);
    tp->recv_space.space = tp->recv_window;
    tp->recv_space.seq = tp->read_seq;
    tp->recv_space.time = tcp_time_stamp();
    u32 maxwin = static_cast<u32>(tcp_full_space(sk));
    // Part of the buffer is kept for the application's own use, and one
    // segment always, so a full window still leaves room to take it.
    if (tp->recv_window_clamp >= maxwin) {
        tp->recv_window_clamp = maxwin;
        if (sysctl_tcp_app_win && maxwin > 4 * amss) {
            u32 keep = maxwin - (maxwin >> sysctl_tcp_app_win);
            tp->recv_window_clamp = keep > 4 * amss ? keep : 4 * amss;
        }
    }
    if (sysctl_tcp_app_win && tp->recv_window_clamp > 2 * amss && tp->recv_window_clamp + amss > maxwin)
        tp->recv_window_clamp = maxwin - amss > 2 * amss ? maxwin - amss : 2 * amss;
    if (tp->recv_window_thresh > tp->recv_window_clamp) tp->recv_window_thresh = tp->recv_window_clamp;
    tp->cwnd_stamp = tcp_time_stamp();
}

// Receive-buffer tuning: the buffer follows twice what the reader takes per
// receiver round trip, so the window never holds the sender back.
void tcp_rcv_space_adjust(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u32 rtt = tp->recv_rtt.rtt >> 3;
    if (!rtt || tcp_time_stamp() - tp->recv_space.time < rtt) return;
    u32 copied = tp->read_seq - tp->recv_space.seq;
    // A slower period keeps the best one's amount: the buffer follows
    // the reader's peak rate, not its latest.
    if (copied <= tp->recv_space.space) {
        tp->recv_space.seq = tp->read_seq;
        tp->recv_space.time = tcp_time_stamp();
        return;
    }
    if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
        u32 amss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
        u32 rcvwin = 2 * copied + 16 * amss;
        if (copied >= tp->recv_space.space + (tp->recv_space.space >> 1)) rcvwin *= 2;
        else if (copied >= tp->recv_space.space + (tp->recv_space.space >> 2)) rcvwin += rcvwin >> 1;
        const u32 cap = static_cast<u32>(sysctl_tcp_rmem[2]);
        // A segment's buffer must offer a segment of window; a scale that
        // offers almost nothing takes the ceiling rather than loop for ever.
        u32 rcvmem = amss + 656;
        while (tcp_win_from_space(rcvmem) < amss && rcvmem < cap) rcvmem += 128;
        u64 want = static_cast<u64>(rcvwin / amss) * rcvmem;
        u32 rcvbuf = want < cap ? static_cast<u32>(want) : cap;
        if (rcvbuf > static_cast<u32>(sk->sk_rcvbuf)) {
            sk->sk_rcvbuf = static_cast<int>(rcvbuf);
            // The window itself grows with the data that arrive.
            tp->recv_window_clamp = rcvwin;
        }
    }
    tp->recv_space.space = copied;
    tp->recv_space.seq = tp->read_seq;
    tp->recv_space.time = tcp_time_stamp();
}

void tcp_parse_options(const skbuff* skb, tcp_options_received* opt, u16* mss, bool established, fastopen_cookie* foc) {
    const tcphdr* th = tcp_hdr(skb);
    const u8* start = reinterpret_cast<const u8*>(th);
    const u8* p = reinterpret_cast<const u8*>(th + 1);
    int length = th->doff * 4 - static_cast<int>(sizeof(tcphdr));
    bool syn = (th->flags & TCPHDR_SYN) && !established;
    opt->saw_ts = 0;
    TCP_SKB_CB(skb)->sack_off = 0;
    while (length > 0) {
        u8 kind = *p++;
        if (kind == TCPOPT_EOL) return;
        if (kind == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2) return;
        u8 size = *p++;
        if (size < 2 || size > length) return;
        if (kind == TCPOPT_MSS && size == 4 && syn) {
            u16 v = static_cast<u16>(p[0] << 8 | p[1]);
            if (v) *mss = v;
        } else if (kind == TCPOPT_WINDOW && size == 3 && syn) {
            opt->wscale_on = 1;
            u8 ws = p[0];
            if (ws > TCP_MAX_WSCALE) {
                if (net_ratelimit())
                    pr_info("TCP: %s: Illegal window scaling value %d >14 received\n", "tcp_parse_options", ws);
                ws = TCP_MAX_WSCALE;
            }
            opt->send_wscale = ws;
        } else if (kind == TCPOPT_SACK_PERM && size == 2 && syn && sysctl_tcp_sack) {
            opt->sack_mode = TCP_SACK_ON;
            opt->dsack_pending = 0;
        } else if (kind == TCPOPT_TIMESTAMP && size == 10 && (established ? opt->ts_on : sysctl_tcp_timestamps)) {
            opt->saw_ts = 1;
            opt->last_tsval = get_be32(p);
            opt->last_tsecr = get_be32(p + 4);
        } else if (kind == TCPOPT_SACK && size >= 10 && (size - 2) % 8 == 0 && opt->sack_mode) {
            TCP_SKB_CB(skb)->sack_off = static_cast<u8>(p - 2 - start);
        } else if (kind == TCPOPT_EXP && size >= 4 && get_be16(p) == TCPOPT_FASTOPEN_MAGIC && foc && syn &&
                   size % 2 == 0) {
            int len = size - 4;
            if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX) {
                foc->len = static_cast<s8>(len);
                memcpy(foc->val, p + 2, static_cast<size_t>(len));
            } else {
                foc->len = len ? -1 : 0;
            }
        }
        p += size - 2;
        length -= size;
    }
}

void tcp_reset(struct sock* sk) {
    // A Fast Open child reset in its handshake keeps its listener's place
    // for a while, so that forged resets cannot make room for more.
    if (request_sock* req = tcp_sk(sk)->fastopen_child_req) reqsk_fastopen_remove(sk, req, true);
    switch (sk->sk_state) {
    case TCP_SYN_SENT: sk->sk_err = ECONNREFUSED; break;
    case TCP_CLOSE_WAIT: sk->sk_err = EPIPE; break;
    case TCP_CLOSE: return;
    default: sk->sk_err = ECONNRESET;
    }
    // A lockless poll that sees the state change sees the error first.
    smp_wmb();
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
    tcp_done(sk);
}

// A connection just established may be written to: signal-driven
// writers hear it.
void tcp_wake_async_out(struct sock* sk) {
    if (sock_flag(sk, SOCK_FASYNC)) sock_wake_async(sk->sk_socket, SOCK_WAKE_IO, POLL_OUT);
}

void tcp_fin(struct sock* sk) {
    inet_csk(sk)->delack.delack_pending |= ICSK_ACK_SCHED;
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        if (!tcp_route_quickack(sk)) inet_csk(sk)->delack.pingpong = 1;
        break;
    case TCP_FIN_WAIT1:
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A FIN again: the peer's last one was already taken.
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
        break;
    }
    // Data beyond the FIN are not the peer's stream.
    tcp_ofo_purge(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        // Signal-driven readers learn of the end as of data: a hang-up
        // once nothing can pass either way.
        if (sock_flag(sk, SOCK_FASYNC))
            sock_wake_async(sk->sk_socket, SOCK_WAKE_WAITD,
                            sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE ? POLL_HUP : POLL_IN);
    }
}

namespace {

// A new urgent pointer from the peer: the owner learns of it at once, and
// an earlier urgent byte still unread at the cursor leaves the stream.
void tcp_check_urg(struct sock* sk, const tcphdr* th, u32 seg_seq) {
    tcp_sock* tp = tcp_sk(sk);
    u32 ptr = ntohs(th->urg_ptr);
    // The pointer names the byte after the urgent one unless told otherwise.
    if (ptr && !sysctl_tcp_stdurg) ptr--;
    ptr += seg_seq;
    if (before(ptr, tp->read_seq) || before(ptr, tp->recv_next)) return;
    if (tp->urgent_state && !after(ptr, tp->urgent_seq)) return;
    sk_send_sigurg(sk);
    if (tp->urgent_state && tp->urgent_seq == tp->read_seq && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->read_seq != tp->recv_next) {
        tp->read_seq++;
        skbuff* head = skb_peek(&sk->sk_receive_queue);
        if (head && !before(tp->read_seq, TCP_SKB_CB(head)->seg_end_seq)) {
            __skb_unlink(head, &sk->sk_receive_queue);
            kfree_skb(head);
        }
    }
    tp->urgent_state = TCP_URG_NOTYET;
    tp->urgent_seq = ptr;
    tp->fast_path_flags = 0;
}

}  // namespace

namespace {

__attribute__((noinline)) void tcp_urg_slow(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    const tcphdr* th = tcp_hdr(skb);
    if (th->flags & TCPHDR_URG) tcp_check_urg(sk, th, TCP_SKB_CB(skb)->seg_seq);
    if (tp->urgent_state != TCP_URG_NOTYET) return;
    u32 at = tp->urgent_seq - TCP_SKB_CB(skb)->seg_seq + th->doff * 4u - ((th->flags & TCPHDR_SYN) ? 1 : 0);
    if (at >= skb->len) return;
    u8 c;
    if (skb_copy_bits(skb, static_cast<int>(at), &c, 1)) return;
    tp->urgent_state = TCP_URG_VALID | c;
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
}

}  // namespace

// Every segment passes here: one without URG while no urgent byte is
// awaited leaves at once, before the slow part's frame is built.
void tcp_urg(struct sock* sk, skbuff* skb) {
    if ((tcp_hdr(skb)->flags & TCPHDR_URG) || tcp_sk(sk)->urgent_state == TCP_URG_NOTYET) tcp_urg_slow(sk, skb);
}

void tcp_finish_connect(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_set_state(sk, TCP_ESTABLISHED);
    // The SYN-ACK's input route serves the connection's next segments.
    if (skb) inet_csk(sk)->af_ops->sk_rx_dst_set(sk, skb);
    // The route the SYN left on may have gone meanwhile; the metrics and
    // the first window come from the one the connection goes on with.
    (void)inet_csk(sk)->af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie ? inet_csk(sk)->pmtu_cookie : 576);
    tcp_initialize_rcv_mss(sk);
    tcp_init_buffer_space(sk);
    tp->last_ack_recv_stamp = tp->last_data_send_stamp = inet_csk(sk)->delack.lrcvtime = tcp_time_stamp();
    if (sock_flag(sk, SOCK_KEEPOPEN)) tcp_reset_keepalive_timer(sk, keepalive_time_when(tp));
    inet_csk(sk)->delack.quick = 2;
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        tcp_wake_async_out(sk);
    }
}

void tcp_fast_path_check(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->ooo_queue) && tp->recv_window && tcp_rmem_ok(sk) && !tp->urgent_state)
        tcp_fast_path_on(tp);
}

namespace {

// Header prediction: an in-order segment with the ACK flag alone, the
// window we hold and no options but our aligned timestamps (not older
// than TS.Recent), acknowledging nothing unsent and nothing below SND.UNA,
// passes every check of the slow path; only its ACK and data need work.
bool tcp_header_predicted(tcp_sock* tp, skbuff* skb) {
    const tcphdr* th = tcp_hdr(skb);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    const u32 word = static_cast<u32>(th->doff) << 28 | static_cast<u32>(th->flags & ~TCPHDR_PSH) << 16 |
                     ntohs(th->window);
    if (word != tp->fast_path_flags || tcb->seg_seq != tp->recv_next || after(tcb->seg_ack, tp->send_next) ||
        before(tcb->seg_ack, tp->send_unacked))
        return false;
    tcb->sack_off = 0;
    if (tp->tcp_hdr_bytes == sizeof(tcphdr)) {
        tp->peer_opts.saw_ts = 0;
        return true;
    }
    // An older timestamp goes to the slow path's PAWS test.
    return tcp_parse_aligned_timestamp(tp, th) &&
           static_cast<s32>(tp->peer_opts.last_tsval - tp->peer_opts.ts_echo_value) >= 0;
}

}  // namespace

// An established connection's segment. The common ones, predicted, skip
// validation: a pure ACK is only an ACK, and in-order data while the
// receive window is open and memory holds them are queued at once.
void tcp_rcv_established(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    tp->segs_in++;
    if (tcp_header_predicted(tp, skb)) {
        const u32 hlen = tcp_hdr(skb)->doff * 4u;
        if (skb->len == hlen) {
            tcp_replace_ts_recent(tp, tcb->seg_seq);
            (void)tcp_ack(sk, skb, false);
            kfree_skb(skb);
            tcp_push_pending_frames(sk);
            return;
        }
        const u32 payload = skb->len - hlen;
        // In-order data for a reader waiting in this very task go straight
        // into its message, when they fit in what it still wants.
        const bool eaten = skb->len > hlen && tcp_receive_window(tp) && tcp_reader_waits(sk) &&
                           payload <= static_cast<u32>(tp->reader.reader_len) &&
                           tcp_copy_to_reader(sk, skb, hlen, payload);
        if (eaten || (skb->len > hlen && tcp_receive_window(tp) && tcp_rmem_ok(sk) &&
                      sk_rmem_schedule(sk, skb, static_cast<int>(skb->mem_charge)))) {
            tcp_replace_ts_recent(tp, tcb->seg_seq);
            tcp_rcv_rtt_measure_ts(sk, skb);
            NET_INC_STATS(eaten ? NET_MIB_TCPHPHITSTOUSER : NET_MIB_TCPHPHITS);
            const bool acks = tcb->seg_ack != tp->send_unacked;
            if (acks) (void)tcp_ack(sk, skb, false);
            skb_pull(skb, hlen);
            tcp_event_data_recv(sk, skb);
            if (eaten)
                tcp_rcv_nxt_update(tp, tcb->seg_end_seq);
            else
                tcp_queue_rcv(sk, skb);
            if (acks) tcp_push_pending_frames(sk);
            // In order and no hole: only the amount and quick-ACK mode decide.
            tcp_ack_snd_check(sk, false);
            if (eaten) kfree_skb(skb);
            if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
            return;
        }
        // Valid, but the queue needs room first: the slow path's
        // processing without its checks.
        tcp_replace_ts_recent(tp, tcb->seg_seq);
    } else {
        if (!tcp_validate_incoming(sk, skb, true)) {
            kfree_skb(skb);
            return;
        }
        if (!(tcb->hdr_flags & TCPHDR_ACK)) {
            kfree_skb(skb);
            return;
        }
    }
    if (tcp_ack(sk, skb) == ACK_INVALID) {
        kfree_skb(skb);
        return;
    }
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb);
    tcp_data_queue(sk, skb);
    tcp_push_pending_frames(sk);
    tcp_ack_snd_check(sk);
}

int tcp_rcv_state_process(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    u8 fl = tcb->hdr_flags;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        kfree_skb(skb);
        return 0;
    case TCP_LISTEN:
        if (fl & TCPHDR_ACK) return 1;
        if (fl & TCPHDR_RST) {
            kfree_skb(skb);
            return 0;
        }
        if (fl & TCPHDR_SYN) {
            if (fl & TCPHDR_FIN) {
                kfree_skb(skb);
                return 0;
            }
            if (inet_csk(sk)->af_ops->conn_request(sk, skb) < 0) return 1;
        }
        kfree_skb(skb);
        return 0;
    case TCP_SYN_SENT: {
        int r = tcp_rcv_synsent_state_process(sk, skb);
        if (r >= 0) return r;
        tcp_urg(sk, skb);
        kfree_skb(skb);
        tcp_push_pending_frames(sk);
        return 0;
    }
    }
    tp->segs_in++;
    if (tp->fastopen_child_req && tcp_fastopen_check_req(sk, skb)) {
        kfree_skb(skb);
        return 0;
    }
    if (!tcp_validate_incoming(sk, skb, false)) {
        kfree_skb(skb);
        return 0;
    }
    if (!(fl & TCPHDR_ACK)) {
        kfree_skb(skb);
        return 0;
    }
    bool acceptable = tcp_ack(sk, skb) > 0;
    switch (sk->sk_state) {
    case TCP_SYN_RECV:
        if (!acceptable) return 1;
        {
            // A Fast Open child was set up when its SYN came, and its
            // reader may have data of the SYN still to read.
            const bool fastopen = tp->fastopen_child_req;
            u32 synack_sent = tp->last_data_send_stamp;
            u32 synack_sent_us = tp->synack_sent_us;
            if (fastopen) {
                synack_sent = tp->fastopen_child_req->synack_stamp;
                synack_sent_us = tp->fastopen_child_req->synack_stamp_us;
                tp->retrans_total = tp->fastopen_child_req->req_retrans;
                reqsk_fastopen_remove(sk, tp->fastopen_child_req, false);
            }
            if (!fastopen) {
                (void)inet_csk(sk)->af_ops->rebuild_header(sk);
                tcp_init_congestion_control(sk);
                tp->read_seq = tp->recv_next;
                tcp_init_buffer_space(sk);
            }
            // A lockless poll that sees the connection established sees
            // where its reading starts.
            smp_mb();
            tcp_set_state(sk, TCP_ESTABLISHED);
            tp->send_window = static_cast<u32>(ntohs(tcp_hdr(skb)->window)) << tp->peer_opts.send_wscale;
            tp->max_peer_window = tp->send_window;
            tp->send_wl1 = tcb->seg_seq;
            tp->last_ack_recv_stamp = tcp_time_stamp();
            if (!tp->srtt_us8) tcp_synack_rtt_sample(sk, synack_sent, synack_sent_us);
            tcp_advertised_mss_less_timestamps(tp);
            if (fastopen)
                tcp_rearm_rto(sk);
            else
                tcp_init_metrics(sk);
            tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
            tcp_initialize_rcv_mss(sk);
            tcp_update_pacing_rate(sk);
            tp->last_data_send_stamp = tcp_time_stamp();
            tcp_fast_path_on(tp);
        }
        if (!sock_flag(sk, SOCK_DEAD)) sk->sk_state_change(sk);
        if (sk->sk_socket) tcp_wake_async_out(sk);
        break;
    case TCP_FIN_WAIT1:
        if (request_sock* req = tp->fastopen_child_req) {
            // Closed by its owner before its handshake ended.
            if (!acceptable) return 1;
            reqsk_fastopen_remove(sk, req, false);
            tcp_rearm_rto(sk);
        }
        if (tp->send_unacked == tp->queued_end_seq) {
            tcp_set_state(sk, TCP_FIN_WAIT2);
            sk->sk_shutdown |= SEND_SHUTDOWN;
            tcp_confirm_route(sk);
            if (!sock_flag(sk, SOCK_DEAD)) {
                sk->sk_state_change(sk);
            } else {
                if (tp->fin_wait2_timeout < 0 || (tcb->seg_end_seq != tcb->seg_seq && after(tcb->seg_end_seq - ((fl & TCPHDR_FIN) ? 1 : 0), tp->recv_next))) {
                    // An orphan that still gets data cannot deliver them.
                    tcp_done(sk);
                    NET_INC_STATS(NET_MIB_TCPABORTONDATA);
                    return 1;
                }
                // The wait for the peer's FIN: beyond the time-wait length on
                // the keepalive timer first; a FIN in this segment or an
                // owner still at work keep the full sock; else a time-wait
                // sock waits.
                const int tmo = tcp_fin_time(sk);
                if (tmo > static_cast<int>(TCP_TIMEWAIT_LEN)) {
                    tcp_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
                } else if ((fl & TCPHDR_FIN) || sock_owned_by_user(sk)) {
                    tcp_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo));
                } else {
                    tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                    kfree_skb(skb);
                    return 0;
                }
            }
        }
        break;
    case TCP_CLOSING:
        if (tp->send_unacked == tp->queued_end_seq) {
            tcp_time_wait(sk, TCP_TIME_WAIT, 0);
            kfree_skb(skb);
            return 0;
        }
        break;
    case TCP_LAST_ACK:
        if (tp->send_unacked == tp->queued_end_seq) {
            tcp_update_metrics(sk);
            tcp_done(sk);
            kfree_skb(skb);
            return 0;
        }
        break;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer's FIN came before: nothing new may follow it.
        if (!before(tcb->seg_seq, tp->recv_next)) {
            kfree_skb(skb);
            break;
        }
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && tcb->seg_end_seq != tcb->seg_seq &&
            after(tcb->seg_end_seq - ((fl & TCPHDR_FIN) ? 1 : 0), tp->recv_next)) {
            // Nobody will read them: the peer learns so at once.
            NET_INC_STATS(NET_MIB_TCPABORTONDATA);
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_urg(sk, skb);
        tcp_data_queue(sk, skb);
        break;
    default:
        kfree_skb(skb);
    }
    if (sk->sk_state != TCP_CLOSE) {
        tcp_push_pending_frames(sk);
        tcp_ack_snd_check(sk);
    }
    return 0;
}

void tcp_resume_early_retransmit(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_rearm_rto(sk);
    if (!tp->early_retrans_on || inet_csk(sk)->ca_state >= TCP_CA_RECOVERY) return;
    u32 prior_unsacked = tp->segs_unacked > tp->segs_sacked ? tp->segs_unacked - tp->segs_sacked : 0;
    tcp_mark_head_lost(sk, 1, true);
    tcp_enter_recovery(sk, false);
    tcp_cwnd_reduction(sk, prior_unsacked, true);
    tcp_xmit_retransmit_queue(sk);
}

// The first window: the route's, when the administrator set one, else
// ten segments; never above the clamp.
u32 tcp_init_cwnd(const tcp_sock* tp, const dst* route) {
    u32 cwnd = route ? dst_metric_raw(route, RTAX_INITCWND) : 0;
    if (!cwnd) cwnd = TCP_INIT_CWND;
    return min(cwnd, tp->cwnd_clamp);
}

// New data after an idle spell longer than the RTO: the window measured
// before no longer describes the path, so it halves for every RTO of the
// spell, down to the restart window (RFC 5681 4.1).
void tcp_cwnd_restart(struct sock* sk, u32 idle) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_ops->cwnd_event) icsk->ca_ops->cwnd_event(sk, CA_EVENT_CWND_RESTART);
    tp->ssthresh = tcp_current_ssthresh(sk);
    const u32 restart = min(tcp_init_cwnd(tp, static_cast<const dst*>(sk->sk_dst_cache)), tp->cwnd);
    u32 cwnd = tp->cwnd;
    while (idle > icsk->rto && cwnd > restart) {
        idle -= icsk->rto;
        cwnd >>= 1;
    }
    tp->cwnd = max(cwnd, restart);
    tp->cwnd_stamp = tcp_time_stamp();
    tp->cwnd_used = 0;
}

// The first receive-MSS estimate, before any data: no more than either
// side's MSS, half the window we offer, or the default, and never so small
// that every segment would count as full.
void tcp_initialize_rcv_mss(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    u32 hint = tp->current_mss < tp->advertised_mss ? tp->current_mss : tp->advertised_mss;
    if (hint > tp->recv_window / 2) hint = tp->recv_window / 2;
    if (hint > TCP_MSS_DEFAULT) hint = TCP_MSS_DEFAULT;
    if (hint < TCP_MIN_MSS) hint = TCP_MIN_MSS;
    inet_csk(sk)->delack.rcv_mss = static_cast<u16>(hint);
}
