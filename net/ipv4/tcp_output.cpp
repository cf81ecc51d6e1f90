// TCP output: the header, options and advertised window of every segment,
// the transmit loop over the write queue under the congestion and send
// windows with Nagle, the MSS, splitting of queued segments, and the
// control segments (SYN, SYN-ACK, ACK, FIN, reset, window probes).
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/percpu.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

namespace {

void put_be32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// The SACK blocks an ACK reports: a pending duplicate first, then the
// out-of-order blocks, the one last changed first. At most `max` blocks.
int tcp_build_sack_blocks(const tcp_sock* tp, tcp_sack_block* blocks, int max) {
    int n = 0;
    if (tp->peer_opts.dsack_pending && n < max) blocks[n++] = tp->dsack_block;
    for (int i = 0; i < tp->peer_opts.sack_count && n < max; i++) blocks[n++] = tp->sack_blocks[i];
    return n;
}

}  // namespace

// Options are whole words: MSS; SACK permitted beside the timestamps (or
// behind two NOPs); window scale behind a NOP; SACK blocks behind two NOPs.
unsigned tcp_options_write(u8* p, const tcp_tx_options& o) {
    unsigned n = 0;
    if (o.mss_value) {
        p[n++] = TCPOPT_MSS;
        p[n++] = 4;
        p[n++] = static_cast<u8>(o.mss_value >> 8);
        p[n++] = static_cast<u8>(o.mss_value);
    }
    if (o.option_bits & OPTION_TS) {
        if (o.option_bits & OPTION_SACK_ADVERTISE) {
            p[n++] = TCPOPT_SACK_PERM;
            p[n++] = 2;
        } else {
            p[n++] = TCPOPT_NOP;
            p[n++] = TCPOPT_NOP;
        }
        p[n++] = TCPOPT_TIMESTAMP;
        p[n++] = 10;
        put_be32(p + n, o.tsval);
        put_be32(p + n + 4, o.tsecr);
        n += 8;
    } else if (o.option_bits & OPTION_SACK_ADVERTISE) {
        p[n++] = TCPOPT_NOP;
        p[n++] = TCPOPT_NOP;
        p[n++] = TCPOPT_SACK_PERM;
        p[n++] = 2;
    }
    if (o.option_bits & OPTION_WSCALE) {
        p[n++] = TCPOPT_NOP;
        p[n++] = TCPOPT_WINDOW;
        p[n++] = 3;
        p[n++] = o.wscale_shift;
    }
    if (o.sack_block_count) {
        p[n++] = TCPOPT_NOP;
        p[n++] = TCPOPT_NOP;
        p[n++] = TCPOPT_SACK;
        p[n++] = static_cast<u8>(2 + 8 * o.sack_block_count);
        for (int i = 0; i < o.sack_block_count; i++, n += 8) {
            put_be32(p + n, o.sack_blocks[i].start_seq);
            put_be32(p + n + 4, o.sack_blocks[i].end_seq);
        }
    }
    if (o.option_bits & OPTION_FAST_OPEN_COOKIE) {
        int len = o.cookie->len;
        p[n++] = TCPOPT_EXP;
        p[n++] = static_cast<u8>(4 + len);
        p[n++] = TCPOPT_FASTOPEN_MAGIC >> 8;
        p[n++] = TCPOPT_FASTOPEN_MAGIC & 0xff;
        memcpy(p + n, o.cookie->val, static_cast<size_t>(len));
        n += static_cast<unsigned>(len);
        if (len % 4 == 2) {
            p[n++] = TCPOPT_NOP;
            p[n++] = TCPOPT_NOP;
        }
    }
    return n;
}

// Adds a Fast Open cookie (or a request for one) to a SYN's options when
// it fits in what they leave of the 40 bytes; false when it does not.
bool tcp_options_add_cookie(tcp_tx_options* o, const fastopen_cookie* foc) {
    if (!foc || foc->len < 0) return false;
    unsigned used = (o->mss_value ? 4 : 0) + ((o->option_bits & OPTION_TS) ? 12 : 0) +
                    ((o->option_bits & OPTION_SACK_ADVERTISE) && !(o->option_bits & OPTION_TS) ? 4 : 0) +
                    ((o->option_bits & OPTION_WSCALE) ? 4 : 0);
    unsigned need = (4u + static_cast<unsigned>(foc->len) + 3) & ~3u;
    if (used + need > 40) return false;
    o->option_bits |= OPTION_FAST_OPEN_COOKIE;
    o->cookie = foc;
    return true;
}

// The MSS this side announces: the route's advertised-MSS metric (or its
// default), bounded by the user's limit.
u16 tcp_advertise_mss(struct sock* sk, dst* d) {
    tcp_sock* tp = tcp_sk(sk);
    unsigned mss = TCP_MSS_DEFAULT;
    if (d) {
        mss = dst_metric_raw(d, RTAX_ADVMSS);
        if (!mss) mss = d->ops->default_advmss ? d->ops->default_advmss(d) : dst_mtu(d) - sizeof(iphdr) - sizeof(tcphdr);
    }
    if (tp->peer_opts.user_mss_limit && tp->peer_opts.user_mss_limit < mss) mss = tp->peer_opts.user_mss_limit;
    return static_cast<u16>(mss);
}

namespace {

bool tcp_nagle_check(const tcp_sock* tp, const skbuff* skb, unsigned mss_now, int nonagle) {
    if (nonagle & 4) return false;
    if (skb->len >= mss_now) return false;
    if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) return false;
    if (nonagle & 2) return true;
    if (nonagle & 1) return false;
    // A small segment waits while an earlier small one is unacknowledged.
    return tp->segs_unacked && after(tp->small_end_seq, tp->send_unacked);
}

void tcp_event_new_data_sent(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    u32 prior = tp->segs_unacked;
    sk->sk_send_head = tcp_skb_is_last(sk, skb) ? nullptr : skb->q_next;
    tp->send_next = TCP_SKB_CB(skb)->seg_end_seq;
    tp->segs_unacked += tcp_skb_pcount(skb);
    // Not what goes again after a go-back.
    if (!(TCP_SKB_CB(skb)->sack_bits & TCPCB_EVER_RETRANS)) NET_ADD_STATS(NET_MIB_TCPORIGDATASENT, tcp_skb_pcount(skb));
    u8 pending = inet_csk(sk)->pending_event;
    // New data in flight take over from a probe or an early retransmit
    // waiting on the old tail: the timeout guards them all again.
    if (!prior || pending == ICSK_TIME_PROBE0 || pending == ICSK_TIME_EARLY_RETRANS || pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
}

}  // namespace


// ---- Buffers of several segments ----

namespace {

// A buffer whose data a clone in flight still shares gets its own copy
// before its length or segment size changes under that clone.
int tcp_skb_own(skbuff* skb) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0; }

}  // namespace

void tcp_set_skb_tso_segs(struct sock* sk, skbuff* skb, unsigned mss_now) {
    skbuff_shared* sh = skb_shinfo(skb);
    if (skb->len <= mss_now || !sk_can_gso(sk)) {
        TCP_SKB_CB(skb)->seg_count = 1;
        sh->gso_size = 0;
        sh->gso_count = 0;
        sh->gso_type = 0;
        return;
    }
    const u32 segs = (skb->len + mss_now - 1) / mss_now;
    TCP_SKB_CB(skb)->seg_count = segs;
    sh->gso_size = static_cast<u16>(mss_now);
    sh->gso_count = static_cast<u16>(segs);
    sh->gso_type = static_cast<u16>(sk->sk_gso_type);
}

void tcp_adjust_pcount(struct sock* sk, const skbuff* skb, int decr) {
    tcp_sock* tp = tcp_sk(sk);
    const u8 bits = TCP_SKB_CB(skb)->sack_bits;
    const u32 sacked = tp->segs_sacked;
    const u32 highest = tcp_highest_sack_seq(tp);
    tp->segs_unacked -= decr;
    if (bits & TCPCB_SACKED) tp->segs_sacked -= decr;
    if (bits & TCPCB_RETRANS) tp->segs_retrans -= decr;
    if (bits & TCPCB_LOST) tp->segs_lost -= decr;
    // Without SACK the duplicate ACKs stand for segments: never more of
    // them than are out.
    if (!tcp_is_sack(tp) && decr > 0) tp->segs_sacked -= min(tp->segs_sacked, static_cast<u32>(decr));
    // The SACK walks count the segments before their resume point.
    if (tcp_is_sack(tp) && sacked && before(TCP_SKB_CB(skb)->seg_seq, highest)) tp->segs_fack -= decr;
    // Loss marking counted this buffer's segments before its hint.
    if (tp->lost_hint && before(TCP_SKB_CB(skb)->seg_seq, TCP_SKB_CB(tp->lost_hint)->seg_seq) &&
        (tcp_is_fack(tp) || !tcp_is_sack(tp) || (bits & TCPCB_SACKED)))
        tp->lost_hint_count -= decr;
    WARN_ON_ONCE(tp->segs_sacked + tp->segs_lost > tp->segs_unacked);
}

// A linear tail is copied; page fragments move to the new buffer (one cut
// in two shared by both), which takes their share of the memory charge.
// Each part is counted afresh; for data already sent the connection's
// counters follow the change.
int tcp_fragment(struct sock* sk, skbuff* skb, u32 len, unsigned mss_now) {
    if (WARN_ON(len > skb->len)) return -EINVAL;
    if (tcp_skb_own(skb)) return -ENOMEM;
    tcp_sock* tp = tcp_sk(sk);
    const u32 nsize = skb->len - len;
    const bool paged = skb_is_nonlinear(skb);
    const u32 linear = paged ? (skb_headlen(skb) > len ? skb_headlen(skb) - len : 0) : nsize;
    skbuff* buff = alloc_skb_fclone(linear + static_cast<u32>(sk->sk_prot->max_header), GFP_ATOMIC);
    if (!buff) return -ENOMEM;
    skb_reserve(buff, static_cast<u32>(sk->sk_prot->max_header));
    __skb_header_release(buff);
    u32 share = 0;
    if (paged) {
        const u32 before_len = skb->data_len;
        skb_split(skb, buff, len);
        const u32 moved = before_len - skb->data_len;
        share = moved < skb->mem_charge ? moved : 0;
        skb->mem_charge -= share;
        buff->mem_charge += share;
    } else {
        memcpy(skb_put(buff, nsize), skb->data + len, nsize);
    }
    // Only the new buffer's own head is new to the queue.
    sk->sk_wmem_queued += static_cast<int>(buff->mem_charge - share);
    sk_mem_charge(sk, static_cast<int>(buff->mem_charge - share));
    tcp_seg_cb* old = TCP_SKB_CB(skb);
    tcp_seg_cb* nw = TCP_SKB_CB(buff);
    const int old_factor = static_cast<int>(old->seg_count);
    *nw = *old;  // flags, scoreboard marks and the send stamp
    nw->seg_seq = old->seg_seq + len;
    old->seg_end_seq = nw->seg_seq;
    // FIN and PSH belong to the last piece.
    old->hdr_flags &= ~(TCPHDR_FIN | TCPHDR_PSH);
    if (!paged) skb_trim(skb, len);
    tcp_set_skb_tso_segs(sk, skb, mss_now);
    tcp_set_skb_tso_segs(sk, buff, mss_now);
    if (!before(tp->send_next, nw->seg_end_seq) && old_factor) {
        const int diff = old_factor - static_cast<int>(old->seg_count + nw->seg_count);
        if (diff) tcp_adjust_pcount(sk, skb, diff);
    }
    tcp_fragment_tstamp(skb, buff);
    __skb_insert(buff, skb, skb->q_next, &sk->sk_write_queue);
    return 0;
}

void tcp_fragment_tstamp(skbuff* skb, skbuff* skb2) {
    skbuff_shared* sh = skb_shinfo(skb);
    if (!(sh->tx_bits & (SKBTX_HW_TSTAMP | SKBTX_ANY_SW_TSTAMP)) || before(sh->stamp_key, TCP_SKB_CB(skb2)->seg_seq))
        return;
    skbuff_shared* sh2 = skb_shinfo(skb2);
    const u8 moved = sh->tx_bits & (SKBTX_HW_TSTAMP | SKBTX_ANY_SW_TSTAMP);
    sh->tx_bits &= static_cast<u8>(~moved);
    sh2->tx_bits |= moved;
    const u32 key = sh->stamp_key;
    sh->stamp_key = sh2->stamp_key;
    sh2->stamp_key = key;
}


int tcp_trim_head(struct sock* sk, skbuff* skb, u32 len) {
    if (tcp_skb_own(skb)) return -ENOMEM;
    __pskb_trim_head(skb, len);
    TCP_SKB_CB(skb)->seg_seq += len;
    // The acknowledged bytes' memory goes back now, not with the buffer.
    const u32 freed = len < skb->mem_charge ? len : 0;
    skb->mem_charge -= freed;
    sk->sk_wmem_queued -= static_cast<int>(freed);
    sk_mem_uncharge(sk, static_cast<int>(freed));
    if (tcp_skb_pcount(skb) > 1) tcp_set_skb_tso_segs(sk, skb, tcp_skb_mss(skb));
    return 0;
}

namespace {

// Send buffers are linear: a goal beyond one 16 KiB allocation would cost
// twice its size in memory.
constexpr u32 TCP_LINEAR_GOAL_MAX = 16384 - 272 - SKB_SHARED_OVERHEAD;
// The most header a segment may carry below its data, and one byte.
constexpr u32 TCP_GSO_HEADROOM = 273;

// Bytes of a send bounded by half the peer's largest window, or all of a
// small one; never below a minimal segment.
u32 tcp_bound_to_half_wnd(const tcp_sock* tp, u32 pktsize) {
    u32 cutoff = tp->max_peer_window >= 512 ? tp->max_peer_window / 2 : tp->max_peer_window;
    if (cutoff && pktsize > cutoff) {
        const u32 floor = 68u - tp->tcp_hdr_bytes;
        return cutoff > floor ? cutoff : floor;
    }
    return pktsize;
}

// The segments one buffer may carry in this pass: about a millisecond at
// the pacing rate, at least two, within what the device takes.
u32 tcp_tso_segs(const struct sock* sk, unsigned mss_now) {
    u32 bytes = sk->sk_pacing_rate >> 10;
    const u32 most = sk->sk_gso_max_size > TCP_GSO_HEADROOM ? sk->sk_gso_max_size - TCP_GSO_HEADROOM : 0;
    if (bytes > most) bytes = most;
    u32 segs = bytes / mss_now;
    const u32 min_segs = sysctl_tcp_min_tso_segs > 0 ? static_cast<u32>(sysctl_tcp_min_tso_segs) : 1;
    if (segs < min_segs) segs = min_segs;
    return segs < sk->sk_gso_max_segs ? segs : sk->sk_gso_max_segs;
}

}  // namespace

unsigned tcp_send_mss(struct sock* sk, int* size_goal, int flags) {
    tcp_sock* tp = tcp_sk(sk);
    const unsigned mss = tcp_current_mss(sk);
    u32 goal = mss;
    if (!(flags & MSG_OOB) && sk_can_gso(sk) && sk->sk_gso_max_size > TCP_GSO_HEADROOM) {
        u32 x = tcp_bound_to_half_wnd(tp, sk->sk_gso_max_size - TCP_GSO_HEADROOM);
        if (x > TCP_LINEAR_GOAL_MAX) x = TCP_LINEAR_GOAL_MAX;
        // No larger than the transmit loop sends of a buffer at once: a
        // linear buffer split at send time is copied.
        const u32 per_send = tcp_tso_segs(sk, mss) * mss;
        if (x > per_send) x = per_send;
        const u32 old = tp->size_goal_segs * mss;
        if (old && old <= x && x < old + mss) {
            goal = old;
        } else {
            u32 segs = x / mss;
            if (segs > sk->sk_gso_max_segs) segs = sk->sk_gso_max_segs;
            tp->size_goal_segs = static_cast<u16>(segs);
            goal = segs * mss;
        }
        if (goal < mss) goal = mss;
    }
    *size_goal = static_cast<int>(goal);
    return mss;
}

// ECN on a segment of an ECN connection: new data go ECN-capable, the
// first of them after a reduction with CWR (a buffer the device cuts up
// keeps it on its first piece only); ACKs and resends, whose loss the
// peer could not tell from a mark, go not-ECT unless the algorithm needs
// marks on every segment. ECE echoes a CE mark until the peer's CWR.
// Returns the flags to add.
static u8 tcp_ecn_send(struct sock* sk, skbuff* skb, bool new_data) {
    tcp_sock* tp = tcp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    u8 flags = 0;
    if (new_data) {
        inet->tos = static_cast<u8>((inet->tos & ~IPTOS_ECN_MASK) | INET_ECN_ECT_0);
        if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
            tp->ecn_state &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
            flags |= TCPHDR_CWR;
            skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
        }
    } else if (!tcp_ca_needs_ecn(sk)) {
        inet->tos = static_cast<u8>(inet->tos & ~IPTOS_ECN_MASK);
    }
    if (tp->ecn_state & TCP_ECN_DEMAND_CWR) flags |= TCPHDR_ECE;
    return flags;
}

u32 __tcp_select_window(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    const int left = sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc);
    u32 free_space = left > 0 ? tcp_win_from_space(static_cast<u32>(left)) : 0;
    const u32 allowed = static_cast<u32>(tcp_full_space(sk));
    u32 full = tp->recv_window_clamp < allowed ? tp->recv_window_clamp : allowed;
    u32 mss = icsk->delack.rcv_mss < full ? icsk->delack.rcv_mss : full;
    if (!mss) mss = 1;
    u8 ws = tp->peer_opts.recv_wscale;
    if (free_space < full / 2) {
        // Short of room: no more quick ACKs, and under memory pressure the
        // window stops growing beyond a few segments.
        icsk->delack.quick = 0;
        if (tcp_under_memory_pressure(sk)) {
            const u32 amss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
            if (tp->recv_window_thresh > 4 * amss) tp->recv_window_thresh = 4 * amss;
        }
        free_space &= ~((1u << ws) - 1);
        if (free_space < allowed / 16 || free_space < mss) return 0;
    }
    if (tp->recv_window_thresh && free_space > tp->recv_window_thresh) free_space = tp->recv_window_thresh;
    if (ws) return (free_space + (1u << ws) - 1) & ~((1u << ws) - 1);
    // Keep the window when it is within a segment of the room, so that it
    // moves in whole segments (no silly-window growth).
    u32 window = tp->recv_window;
    if (window + mss <= free_space || window > free_space) window = (free_space / mss) * mss;
    else if (mss == full && free_space > window + full / 2) window = free_space;
    return window;
}

u16 tcp_select_window(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    u32 cur = tp->window_update_seq + tp->recv_window - tp->recv_next;
    if (static_cast<s32>(cur) < 0) cur = 0;
    u32 new_win = __tcp_select_window(sk);
    u8 ws = tp->peer_opts.recv_wscale;
    const u32 old_win = tp->recv_window;
    if (new_win < cur) {
        // The window never shrinks, even when the reader left no room.
        if (!new_win) NET_INC_STATS(NET_MIB_TCPWANTZEROWINDOWADV);
        new_win = (cur + (1u << ws) - 1) & ~((1u << ws) - 1);
    }
    tp->recv_window = new_win;
    tp->window_update_seq = tp->recv_next;
    // Peers that read the field as signed get at most 32767 unscaled.
    u32 cap = !ws && sysctl_tcp_workaround_signed_windows ? 32767u : 65535u << ws;
    if (new_win > cap) new_win = cap;
    const u16 field = static_cast<u16>(new_win >> ws);
    if (!field) {
        // In-order data into a closed window need the slow path's check.
        tp->fast_path_flags = 0;
        if (old_win) NET_INC_STATS(NET_MIB_TCPTOZEROWINDOWADV);
    } else if (!old_win) {
        NET_INC_STATS(NET_MIB_TCPFROMZEROWINDOWADV);
    }
    return field;
}

void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale,
                               u32 init_rcv_wnd) {
    if (!*window_clamp) *window_clamp = 65535u << 14;
    u32 s = space < 0 ? 0 : static_cast<u32>(space);
    if (s > *window_clamp) s = *window_clamp;
    if (s > mss) s = (s / mss) * mss;
    *rcv_wnd = !sysctl_tcp_workaround_signed_windows || s <= 32767 ? s : 32767;
    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 m = static_cast<u32>(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
        if (m > *window_clamp) m = *window_clamp;
        while (m > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            m >>= 1;
            (*rcv_wscale)++;
        }
    }
    if (mss > (1u << *rcv_wscale)) {
        u32 segs = init_rcv_wnd ? init_rcv_wnd : tcp_default_init_rwnd(mss);
        if (*rcv_wnd > segs * mss) *rcv_wnd = segs * mss;
    }
    u32 cap = 65535u << *rcv_wscale;
    if (*window_clamp > cap) *window_clamp = cap;
}

int tcp_transmit_skb(struct sock* sk, skbuff* skb, bool clone) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    // The sum the send loop took while copying holds when it still covers
    // the whole payload (the front never moves without resetting it).
    const bool summed = skb->len && skb->tx_sum_len == skb->len && !(tcb->hdr_flags & TCPHDR_SYN);
    const __wsum payload_sum = skb->csum;
    if (clone) {
        tcp_stamp_seg(tcb);
        // The queued buffer leaves its header room to one clone; while an
        // earlier clone still holds it (in a device queue, on loopback),
        // a copy of the linear part with the same headroom goes instead,
        // sharing the page fragments.
        skb = skb_cloned(skb) ? __pskb_copy_fclone(skb, static_cast<int>(skb_headroom(skb)), GFP_ATOMIC, true)
                              : skb_clone(skb, GFP_ATOMIC);
        if (!skb) return -ENOBUFS;
    }
    tcp_tx_options opts = {};
    tcp_sack_block blocks[TCP_NUM_SACKS];
    bool syn = tcb->hdr_flags & TCPHDR_SYN;
    if (syn) {
        opts.mss_value = tp->advertised_mss;
        if (sysctl_tcp_window_scaling) {
            opts.option_bits |= OPTION_WSCALE;
            opts.wscale_shift = tp->peer_opts.recv_wscale;
        }
        if (sysctl_tcp_timestamps) {
            opts.option_bits |= OPTION_TS;
            opts.tsval = tcp_time_stamp() + tp->tstamp_offset;
            opts.tsecr = tp->peer_opts.ts_echo_value;
        }
        if (sysctl_tcp_sack) opts.option_bits |= OPTION_SACK_ADVERTISE;
        if (tp->fastopen_request && tcp_options_add_cookie(&opts, &tp->fastopen_request->cookie))
            tp->syn_used_fastopen = 1;
    } else {
        int room = 40;
        if (tp->peer_opts.ts_on) {
            opts.option_bits |= OPTION_TS;
            opts.tsval = tcp_time_stamp() + tp->tstamp_offset;
            opts.tsecr = tp->peer_opts.ts_echo_value;
            room -= TCPOLEN_TSTAMP_ALIGNED;
        }
        if (tcp_is_sack(tp) && (tp->peer_opts.dsack_pending || tp->peer_opts.sack_count)) {
            // The blocks must not push a full segment past the path MTU.
            u32 pmtu = icsk->pmtu_cookie;
            if (pmtu) {
                int fit = static_cast<int>(pmtu) - icsk->af_ops->net_header_len -
                          static_cast<int>(sizeof(tcphdr) + skb->len) - (40 - room);
                if (fit < room) room = fit;
            }
            int max = room >= 12 ? (room - 4) / 8 : 0;
            if (max) {
                opts.sack_block_count = static_cast<u8>(tcp_build_sack_blocks(tp, blocks, max));
                opts.sack_blocks = blocks;
                if (tp->peer_opts.dsack_pending && opts.sack_block_count) tp->peer_opts.dsack_pending = 0;
            }
        }
    }
    // Sending starts again from an empty flight.
    if (!tcp_packets_in_flight(tp)) tcp_ca_event(sk, CA_EVENT_TX_START);
    u8 optbuf[40];
    unsigned optlen = tcp_options_write(optbuf, opts);
    unsigned hlen = sizeof(tcphdr) + optlen;
    auto* th = reinterpret_cast<tcphdr*>(skb_push(skb, hlen));
    skb_reset_transport_header(skb);
    skb_set_owner_w(skb, sk);
    // Every buffer charged to the socket goes through the small-queue
    // destructor, pure ACKs too: a throttled socket's completion that
    // leaves bytes below TCP counts on a later one to resume it, and that
    // later one may be an ACK's.
    skb->release_fn = tcp_wfree;
    th->source = inet_sk(sk)->inet_sport;
    th->dest = sk->sk_dport;
    th->seq = htonl(tcb->seg_seq);
    th->ack_seq = htonl(tp->recv_next);
    th->res1 = 0;
    th->doff = static_cast<u8>(hlen / 4);
    th->flags = tcb->hdr_flags;
    if (!syn && (tp->ecn_state & TCP_ECN_OK)) th->flags |= tcp_ecn_send(sk, skb, skb->len != hlen && !before(tcb->seg_seq, tp->send_next));
    th->check = 0;
    th->urg_ptr = 0;
    // Urgent mode: every segment before SND.UP points at it, or as far as
    // the 16-bit field reaches while more data are still to come.
    if (tp->send_urgent_ptr != tp->send_unacked && before(tcb->seg_seq, tp->send_urgent_ptr)) {
        if (before(tp->send_urgent_ptr, tcb->seg_seq + 0x10000)) {
            th->urg_ptr = htons(static_cast<u16>(tp->send_urgent_ptr - tcb->seg_seq));
            th->flags |= TCPHDR_URG;
        } else if (after(tcb->seg_seq + 0xffff, tp->send_next)) {
            th->urg_ptr = 0xffff;
            th->flags |= TCPHDR_URG;
        }
    }
    if (syn) {
        th->window = htons(static_cast<u16>(tp->recv_window < 65535 ? tp->recv_window : 65535));
    } else {
        th->window = htons(tcp_select_window(sk));
    }
    memcpy(th + 1, optbuf, optlen);
    if (summed && !skb_shinfo(skb)->gso_size && !(sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
        // The copy summed the payload: only the header and pseudo-header remain.
        th->check = 0;
        th->check = csum_fold(csum_partial(th, static_cast<int>(hlen),
                                           tcp_v4_pseudo_sum(sk->sk_rcv_saddr, sk->sk_daddr, skb->len, payload_sum)));
        skb->ip_summed = CHECKSUM_NONE;
    } else {
        icsk->af_ops->send_check(sk, skb);
    }
    if (tcb->hdr_flags & TCPHDR_ACK) {
        icsk->delack.delack_pending = 0;
        icsk->delack.delack_blocked = 0;
        // Each segment sent spends a quick ACK; the last one spent leaves
        // the timeout at its least.
        const u32 acks = tcb->seg_count ? tcb->seg_count : 1;
        if (icsk->delack.quick && acks >= icsk->delack.quick) {
            icsk->delack.quick = 0;
            icsk->delack.ato = TCP_ATO_MIN;
        } else if (icsk->delack.quick) {
            icsk->delack.quick = static_cast<u8>(icsk->delack.quick - acks);
        }
    }
    if (skb->len != hlen) {
        const u32 now = tcp_time_stamp();
        const u32 idle = now - tp->last_data_send_stamp;
        if (sysctl_tcp_slow_start_after_idle && !tp->segs_unacked && idle > icsk->rto) tcp_cwnd_restart(sk, idle);
        tp->last_data_send_stamp = now;
        // An answer soon after the peer's data: an interactive exchange,
        // where our ACKs wait to ride on the answers.
        if (now - icsk->delack.lrcvtime < icsk->delack.ato && !tcp_route_quickack(sk)) icsk->delack.pingpong = 1;
    }
    const u32 segs = tcb->seg_count ? tcb->seg_count : 1;
    if (after(tcb->seg_end_seq, tp->send_next) || tcb->seg_seq == tcb->seg_end_seq) TCP_ADD_STATS(TCP_MIB_OUTSEGS, segs);
    tp->segs_out += segs;
    int err = icsk->af_ops->queue_xmit(sk, skb);
    if (err <= 0) return err;
    // Our own qdisc or device dropped or marked it: local congestion.
    tcp_enter_cwr(sk);
    return err == NET_XMIT_CN ? 0 : err;
}

int tcp_mtu_to_mss(struct sock* sk, int pmtu) {
    const tcp_sock* tp = tcp_sk(sk);
    int mss = pmtu - inet_csk(sk)->af_ops->net_header_len - static_cast<int>(sizeof(tcphdr));
    if (tp->peer_opts.peer_mss_limit && mss > tp->peer_opts.peer_mss_limit) mss = tp->peer_opts.peer_mss_limit;
    // IP options ride in every segment's header.
    mss -= inet_csk(sk)->ext_hdr_len;
    if (mss < 48) mss = 48;
    return mss - (tp->tcp_hdr_bytes - static_cast<int>(sizeof(tcphdr)));
}

int tcp_mss_to_mtu(struct sock* sk, int mss) {
    const inet_connection_sock* icsk = inet_csk(sk);
    return mss + tcp_sk(sk)->tcp_hdr_bytes + icsk->ext_hdr_len + icsk->af_ops->net_header_len;
}

// Probing runs from the start with "tcp_mtu_probing" 2; with 1 it starts
// once the timer suspects a black hole. The search lies between the base
// MSS and what the peer takes.
void tcp_mtup_init(struct sock* sk) {
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->mtu_probe_enabled = init_net.ipv4.sysctl_tcp_mtu_probing > 1;
    icsk->mtu_search_high = tcp_sk(sk)->peer_opts.peer_mss_limit + static_cast<int>(sizeof(tcphdr)) +
                            icsk->af_ops->net_header_len;
    icsk->mtu_search_low = tcp_mss_to_mtu(sk, init_net.ipv4.sysctl_tcp_base_mss);
    icsk->mtu_probe_size = 0;
}

unsigned tcp_sync_mss(struct sock* sk, u32 pmtu) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->mtu_search_high > static_cast<int>(pmtu)) icsk->mtu_search_high = static_cast<int>(pmtu);
    // A peer that never offered more than a small window gets segments
    // that fit it at least twice.
    int mss = static_cast<int>(tcp_bound_to_half_wnd(tp, static_cast<u32>(tcp_mtu_to_mss(sk, static_cast<int>(pmtu)))));
    icsk->pmtu_cookie = pmtu;
    // While probing, segments stay at the size the path has proved.
    if (icsk->mtu_probe_enabled) {
        const int proved = tcp_mtu_to_mss(sk, icsk->mtu_search_low);
        if (mss > proved) mss = proved;
    }
    tp->current_mss = static_cast<u32>(mss);
    return tp->current_mss;
}

unsigned tcp_current_mss(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (dst* d = static_cast<dst*>(sk->sk_dst_cache)) {
        u32 mtu = dst_mtu(d);
        if (mtu != inet_csk(sk)->pmtu_cookie) tcp_sync_mss(sk, mtu);
    }
    return tp->current_mss;
}

namespace {

// Whether the bytes the socket has below TCP (in qdiscs and device
// queues) exceed what sending `skb` may add to: about two buffers, or a
// millisecond at the pacing rate, capped by the sysctl. A throttled
// socket resumes from tcp_wfree when enough of them are freed.
bool tcp_small_queue_check(struct sock* sk, const skbuff* skb) {
    u32 limit = 2 * skb->mem_charge;
    if (sk->sk_pacing_rate >> 10 > limit) limit = sk->sk_pacing_rate >> 10;
    if (limit > static_cast<u32>(sysctl_tcp_limit_output_bytes)) limit = static_cast<u32>(sysctl_tcp_limit_output_bytes);
    if (static_cast<u32>(atomic_read(&sk->sk_wmem_alloc)) <= limit) return false;
    set_bit(tsq_throttled, &tcp_sk(sk)->tsq_bits);
    // A transmit completion may have freed buffers before the bit was
    // seen; test again so that the socket is not left waiting for none.
    smp_mb__after_atomic();
    return static_cast<u32>(atomic_read(&sk->sk_wmem_alloc)) > limit;
}

// Whether the room for a buffer of several segments is worth using now:
// it reaches the per-send goal, the whole buffer (when more follow it) or
// a share of the window. A FIN, a state other than Open and a scoreboard
// with holes or duplicate ACKs (the Disorder this side does not enter for
// duplicates without SACK) send what the window allows at once, and so
// does a wait that has lasted two jiffies.
bool tcp_tso_room_worth_sending(struct sock* sk, const skbuff* skb, u32 max_segs) {
    const tcp_sock* tp = tcp_sk(sk);
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if ((tcb->hdr_flags & TCPHDR_FIN) || inet_csk(sk)->ca_state != TCP_CA_OPEN || tp->segs_sacked ||
        tp->segs_lost || tp->segs_retrans)
        return true;
    if (tp->tso_defer_stamp && ((static_cast<u32>(jiffies) << 1) >> 1) - (tp->tso_defer_stamp >> 1) > 1) return true;
    const u32 in_flight = tcp_packets_in_flight(tp);
    if (in_flight >= tp->cwnd) return true;
    const u32 mss = tp->current_mss;
    const u32 send_win = tp->send_unacked + tp->send_window - tcb->seg_seq;
    const u32 cong_win = (tp->cwnd - in_flight) * mss;
    const u32 limit = send_win < cong_win ? send_win : cong_win;
    if (limit >= max_segs * mss) return true;
    if (!tcp_skb_is_last(sk, skb) && limit >= skb->len) return true;
    const int d = sysctl_tcp_tso_win_divisor;
    if (d <= 0) return limit > 3 * mss;
    const u32 chunk = tp->send_window < tp->cwnd * mss ? tp->send_window : tp->cwnd * mss;
    return limit >= chunk / static_cast<u32>(d);
}

// Whether a buffer of several segments waits for more room: sending a
// sliver of it now would leave the rest to go as small buffers. The wait
// is stamped with (jiffies << 1) | 1 when it begins. A wait for room
// that only the congestion window denies marks the pass cwnd-limited.
bool tcp_tso_should_defer(struct sock* sk, const skbuff* skb, u32 max_segs, bool* is_cwnd_limited) {
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_tso_room_worth_sending(sk, skb, max_segs)) {
        tp->tso_defer_stamp = 0;
        return false;
    }
    if (!tp->tso_defer_stamp) tp->tso_defer_stamp = (static_cast<u32>(jiffies) << 1) | 1;
    const u32 send_win = tp->send_unacked + tp->send_window - TCP_SKB_CB(skb)->seg_seq;
    const u32 cong_win = (tp->cwnd - tcp_packets_in_flight(tp)) * tp->current_mss;
    if (cong_win < send_win && cong_win < skb->len) *is_cwnd_limited = true;
    return true;
}

// Congestion-window validation (RFC 7661 in spirit): the window grows only
// while it limits the sender, and a sender that leaves part of it unused
// for an RTO loses half of what it did not use.
void tcp_cwnd_validate(struct sock* sk, bool is_cwnd_limited) {
    tcp_sock* tp = tcp_sk(sk);
    if (!before(tp->send_unacked, tp->max_segs_out_seq) || tp->segs_unacked > tp->max_segs_out) {
        tp->max_segs_out = tp->segs_unacked;
        tp->max_segs_out_seq = tp->send_next;
        tp->cwnd_limited = is_cwnd_limited;
    }
    const u32 now = tcp_time_stamp();
    if (tcp_is_cwnd_limited(tp)) {
        tp->cwnd_used = 0;
        tp->cwnd_stamp = now;
        return;
    }
    if (tp->segs_unacked > tp->cwnd_used) tp->cwnd_used = tp->segs_unacked;
    if (!sysctl_tcp_slow_start_after_idle || now - tp->cwnd_stamp < inet_csk(sk)->rto) return;
    if (inet_csk(sk)->ca_state == TCP_CA_OPEN && sk->sk_socket &&
        !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        const u32 used = max(tp->cwnd_used, tcp_init_cwnd(tp, static_cast<const dst*>(sk->sk_dst_cache)));
        if (used < tp->cwnd) {
            tp->ssthresh = tcp_current_ssthresh(sk);
            tp->cwnd = (tp->cwnd + used) >> 1;
        }
        tp->cwnd_used = 0;
    }
    tp->cwnd_stamp = now;
}

enum class mtu_probe_result { none, wait, sent };

// Path MTU probing: two segments' worth of queued data go as one segment
// of twice the proved size. Its acknowledgement raises the proved size;
// its loss (the peer's holes start at it) lowers the bound of the search.
// A probe needs a window with room behind it, so that a loss shows by
// duplicate ACKs and not by a timeout.
mtu_probe_result tcp_mtu_probe(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (!icsk->mtu_probe_enabled || icsk->mtu_probe_size || icsk->ca_state != TCP_CA_OPEN || tp->cwnd < 11 ||
        (tcp_is_sack(tp) && (tp->peer_opts.dsack_pending || !skb_queue_empty(&tp->ooo_queue))))
        return mtu_probe_result::none;
    const u32 mss = tp->current_mss;
    const u32 probe_size = 2 * mss;
    const u32 needed = probe_size + (tp->reorder_metric + 1) * mss;
    if (static_cast<int>(probe_size) > tcp_mtu_to_mss(sk, icsk->mtu_search_high) ||
        tp->queued_end_seq - tp->send_next < needed || tp->send_window < needed)
        return mtu_probe_result::none;
    if (after(tp->send_next + needed, tp->send_unacked + tp->send_window)) return mtu_probe_result::wait;
    const u32 in_flight = tcp_packets_in_flight(tp);
    if (in_flight + 2 > tp->cwnd) return in_flight ? mtu_probe_result::wait : mtu_probe_result::none;

    skbuff* head = tcp_send_head(sk);
    if (!head) return mtu_probe_result::none;
    skbuff* probe = alloc_skb_fclone(probe_size + static_cast<u32>(sk->sk_prot->max_header), GFP_ATOMIC);
    if (!probe) return mtu_probe_result::none;
    skb_reserve(probe, static_cast<u32>(sk->sk_prot->max_header));
    sk_wmem_charge_skb(sk, probe);
    tcp_seg_cb* pcb = TCP_SKB_CB(probe);
    memset(pcb, 0, sizeof(*pcb));
    pcb->seg_seq = TCP_SKB_CB(head)->seg_seq;
    pcb->seg_end_seq = pcb->seg_seq + probe_size;
    pcb->hdr_flags = TCPHDR_ACK;
    __skb_insert(probe, head->q_prev, head, &sk->sk_write_queue);
    sk->sk_send_head = probe;
    // The probe takes its bytes from the buffers behind it: those it
    // empties go, the one it cuts keeps its tail with FIN and PSH.
    u32 len = 0;
    skbuff* skb = head;
    while (len < probe_size && skb) {
        skbuff* next = tcp_skb_is_last(sk, skb) ? nullptr : skb->q_next;
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        const u32 copy = skb->len < probe_size - len ? skb->len : probe_size - len;
        if (skb_copy_bits(skb, 0, skb_put(probe, copy), static_cast<int>(copy))) BUG();
        if (copy == skb->len) {
            pcb->hdr_flags |= tcb->hdr_flags;
            tcp_unlink_free_skb(sk, skb, probe);
        } else {
            pcb->hdr_flags |= tcb->hdr_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
            __pskb_trim_head(skb, copy);
            tcb->seg_seq += copy;
            tcp_set_skb_tso_segs(sk, skb, mss);
        }
        len += copy;
        skb = next;
    }
    tcp_set_skb_tso_segs(sk, probe, probe->len);
    if (tcp_transmit_skb(sk, probe, true)) return mtu_probe_result::none;
    // The probe stands for two segments of the window.
    tp->cwnd--;
    tcp_event_new_data_sent(sk, probe);
    icsk->mtu_probe_size = tcp_mss_to_mtu(sk, static_cast<int>(probe->len));
    tp->mtu_probe_seq.start = pcb->seg_seq;
    tp->mtu_probe_seq.end = pcb->seg_end_seq;
    return mtu_probe_result::sent;
}

}  // namespace

bool tcp_write_xmit(struct sock* sk, unsigned mss_now, int nonagle, tcp_push_mode push) {
    tcp_sock* tp = tcp_sk(sk);
    skbuff* skb;
    u32 sent = 0;
    if (push == tcp_push_mode::all) {
        const mtu_probe_result probe = tcp_mtu_probe(sk);
        if (probe == mtu_probe_result::wait) return false;
        if (probe == mtu_probe_result::sent) sent = 1;
    }
    const u32 max_segs = tcp_tso_segs(sk, mss_now);
    bool is_cwnd_limited = false;
    while ((skb = tcp_send_head(sk)) != nullptr) {
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        // Counted afresh when new, or when the MSS changed under it.
        if (!tcb->seg_count || (tcb->seg_count > 1 && tcp_skb_mss(skb) != mss_now)) {
            if (tcp_skb_own(skb)) break;
            tcp_set_skb_tso_segs(sk, skb, mss_now);
        }
        // The congestion window's quota: half a window at most per buffer;
        // a loss probe's one segment goes whatever the window.
        const u32 in_flight = tcp_packets_in_flight(tp);
        u32 quota = 0;
        if (in_flight < tp->cwnd) {
            quota = tp->cwnd / 2 ? tp->cwnd / 2 : 1;
            if (quota > tp->cwnd - in_flight) quota = tp->cwnd - in_flight;
        } else {
            is_cwnd_limited = true;
            if (push != tcp_push_mode::probe || sent) break;
            quota = 1;
        }
        const u32 wnd_end = tp->send_unacked + tp->send_window;
        const bool multi = tcb->seg_count > 1;
        if (!multi && after(tcb->seg_end_seq, wnd_end)) {
            // Send what the window allows when it holds a whole MSS or the
            // peer's window never will.
            u32 room = wnd_end - tcb->seg_seq;
            if (static_cast<s32>(room) <= 0 || !skb->len || room >= skb->len) break;
            if (room < mss_now && room < tp->max_peer_window / 2) break;
            if (tcp_fragment(sk, skb, room, mss_now)) break;
        } else if (multi) {
            // The first segment must fit the peer's window.
            if (after(tcb->seg_seq + mss_now, wnd_end)) break;
            if (push == tcp_push_mode::all && tcp_tso_should_defer(sk, skb, max_segs, &is_cwnd_limited)) break;
            // Split where the quota, the per-send goal or the window ends;
            // a partial last segment only where Nagle would send it.
            u32 limit = mss_now;
            if (tp->send_urgent_ptr == tp->send_unacked) {
                const u32 max_len = mss_now * (quota < max_segs ? quota : max_segs);
                const u32 window = wnd_end - tcb->seg_seq;
                if (max_len <= window && !tcp_skb_is_last(sk, skb)) {
                    limit = max_len;
                } else {
                    const u32 needed = skb->len < window ? skb->len : window;
                    limit = max_len;
                    if (needed < max_len) {
                        limit = needed;
                        const u32 partial = needed % mss_now;
                        if (partial && ((nonagle & 2) || (!nonagle && tp->segs_unacked &&
                                                          after(tp->small_end_seq, tp->send_unacked))))
                            limit = needed - partial;
                    }
                }
            }
            if (skb->len > limit && tcp_fragment(sk, skb, limit, mss_now)) break;
        } else if (skb->len > mss_now && tcp_fragment(sk, skb, mss_now, mss_now)) {
            break;
        }
        if (tcb->seg_count == 1 && tcp_nagle_check(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : 4)) break;
        if (tcp_small_queue_check(sk, skb)) break;
        if (tcp_transmit_skb(sk, skb, true)) break;
        if (skb->len < tcb->seg_count * mss_now) tp->small_end_seq = tcb->seg_end_seq;
        tcp_event_new_data_sent(sk, skb);
        sent += tcb->seg_count;
        if (push != tcp_push_mode::all) break;
    }
    if (sent) {
        u8 state = inet_csk(sk)->ca_state;
        if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) tp->prr_sent_segs += sent;
        if (push != tcp_push_mode::probe) tcp_schedule_loss_probe(sk);
        tcp_cwnd_validate(sk, is_cwnd_limited);
        return false;
    }
    // Data wait for the peer's window with nothing in flight: probe it.
    if (tcp_send_head(sk) && !tp->segs_unacked && !inet_csk(sk)->pending_event)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->rto);
    return true;
}

namespace {

// Automatic corking: a short tail behind data the device still holds
// waits for that data's transmit completion, which pushes it (the
// small-queue throttle), so that small writes in a row leave as one
// segment instead of one each.
bool tcp_should_autocork(struct sock* sk, const skbuff* tail, int size_goal) {
    if (!sysctl_tcp_autocorking || tail->len >= static_cast<u32>(size_goal) || tail == skb_peek(&sk->sk_write_queue) ||
        static_cast<u32>(atomic_read(&sk->sk_wmem_alloc)) <= tail->mem_charge)
        return false;
    if (!test_bit(tsq_throttled, &tcp_sk(sk)->tsq_bits)) {
        NET_INC_STATS(NET_MIB_TCPAUTOCORKING);
        set_bit(tsq_throttled, &tcp_sk(sk)->tsq_bits);
    }
    // A completion may have come before the bit was seen: test again so
    // that the tail is not left waiting for none.
    smp_mb__after_atomic();
    return static_cast<u32>(atomic_read(&sk->sk_wmem_alloc)) > tail->mem_charge;
}

}  // namespace

void tcp_push(struct sock* sk, int flags, unsigned mss_now, int nonagle, int size_goal) {
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_send_head(sk)) return;
    skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    if (!(flags & MSG_MORE) || tcp_forced_push(tp)) tcp_mark_push(tp, tail);
    if (flags & MSG_OOB) tp->send_urgent_ptr = tp->queued_end_seq;
    if (tcp_should_autocork(sk, tail, size_goal)) return;
    if (flags & MSG_MORE) nonagle = 2;
    // A connection under repair only fills its queue; it sends once repaired.
    if (sk->sk_state == TCP_CLOSE || tp->repair_mode) return;
    tcp_write_xmit(sk, mss_now, nonagle);
}

void __tcp_push_pending_frames(struct sock* sk, unsigned cur_mss, int nonagle) {
    // Nothing goes from a closed connection; a queue the windows hold back
    // with nothing in flight gets its window probe from the loop.
    if (sk->sk_state == TCP_CLOSE) return;
    tcp_write_xmit(sk, cur_mss, nonagle);
}

void tcp_push_one(struct sock* sk, unsigned mss_now) {
    // Only a full send head goes at once after a write.
    WARN_ON_ONCE(!tcp_send_head(sk) || tcp_send_head(sk)->len < mss_now);
    tcp_write_xmit(sk, mss_now, 4, tcp_push_mode::one);
}

void tcp_push_pending_frames(struct sock* sk) {
    if (tcp_send_head(sk) && !tcp_sk(sk)->repair_mode)
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nagle_mode);
}

namespace {

// The sequence number of a segment without data: SND.NXT, or the right
// edge of the peer's window when the peer shrank it below SND.NXT; the
// peer drops a segment outside its window, and with it the ACK or reset.
u32 tcp_acceptable_seq(const tcp_sock* tp) {
    const u32 edge = tp->send_unacked + tp->send_window;
    return before(edge, tp->send_next) ? edge : tp->send_next;
}

}  // namespace

// A bare ACK carries no data and is never queued.
void tcp_send_ack(struct sock* sk) {
    if (sk->sk_state == TCP_CLOSE) return;
    tcp_ca_event(sk, CA_EVENT_NON_DELAYED_ACK);
    skbuff* buff = alloc_skb(static_cast<u32>(sk->sk_prot->max_header), GFP_ATOMIC);
    if (!buff) {
        // No memory now: the delayed-ACK timer tries again in 200 ms. It
        // is armed here directly, since the delayed-ACK path may itself
        // decide to send at once and end up back here.
        inet_connection_sock* icsk = inet_csk(sk);
        icsk->delack.delack_pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
        icsk->delack.ato = TCP_ATO_MIN;
        icsk->delack.timeout = jiffies + TCP_DELACK_MAX;
        sk_reset_timer(sk, &icsk->delack_timer, icsk->delack.timeout);
        return;
    }
    skb_reserve(buff, static_cast<u32>(sk->sk_prot->max_header));
    tcp_seg_cb* tcb = TCP_SKB_CB(buff);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tcb->seg_end_seq = tcp_acceptable_seq(tcp_sk(sk));
    tcb->hdr_flags = TCPHDR_ACK;
    tcb->seg_count = 1;
    (void)tcp_transmit_skb(sk, buff, false);
}

void tcp_send_delayed_ack(struct sock* sk) {
    tcp_ca_event(sk, CA_EVENT_DELAYED_ACK);
    inet_connection_sock* icsk = inet_csk(sk);
    u32 ato = icsk->delack.ato ? icsk->delack.ato : TCP_DELACK_MIN;
    if (ato > TCP_DELACK_MIN) {
        // A grown timeout waits at most 500 ms, 200 ms for an interactive
        // or pushing peer, and no longer than a round trip.
        u32 max_ato = HZ / 2;
        if (icsk->delack.pingpong || (icsk->delack.delack_pending & ICSK_ACK_PUSHED)) max_ato = TCP_DELACK_MAX;
        if (const u32 srtt8 = tcp_sk(sk)->srtt_us8) {
            u32 rtt = static_cast<u32>(usecs_to_jiffies(srtt8 >> 3));
            if (rtt < TCP_DELACK_MIN) rtt = TCP_DELACK_MIN;
            if (rtt < max_ato) max_ato = rtt;
        }
        if (ato > max_ato) ato = max_ato;
    }
    unsigned long timeout = jiffies + ato;
    if (icsk->delack.delack_pending & ICSK_ACK_TIMER) {
        // Never later than a timer already armed.
        if (icsk->delack.delack_blocked || time_before_eq(icsk->delack.timeout, jiffies + (ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->delack.timeout)) timeout = icsk->delack.timeout;
    }
    icsk->delack.delack_pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->delack.timeout = timeout;
    sk_reset_timer(sk, &icsk->delack_timer, timeout);
}

namespace {

// A SYN with the connect's data behind the peer's cookie (or without one,
// when so configured): the data go in a buffer of their own after the bare
// SYN, sent once as SYN+data; a resend then sends the two apart. Without
// a cookie the SYN asks for one.
int tcp_send_syn_data(struct sock* sk, skbuff* syn) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_fastopen_request* fo = tp->fastopen_request;
    u16 mss = tp->advertised_mss;
    int syn_loss = 0;
    unsigned long last_syn_loss = 0;
    tcp_fastopen_cache_get(sk, &mss, &fo->cookie, &syn_loss, &last_syn_loss);
    // SYNs with data lost again and again: something on the path drops them.
    bool lossy = syn_loss > 1 && time_before(jiffies, last_syn_loss + ((60ul * HZ) << (syn_loss < 16 ? syn_loss : 16)));
    if (lossy) {
        fo->cookie.len = -1;
    } else if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE) {
        fo->cookie.len = -1;
    }
    if (!lossy && (fo->cookie.len > 0 || (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE)) && fo->data) {
        u32 limit = mss;
        if (tp->peer_opts.user_mss_limit && tp->peer_opts.user_mss_limit < limit) limit = tp->peer_opts.user_mss_limit;
        u32 pmtu = inet_csk(sk)->pmtu_cookie ? inet_csk(sk)->pmtu_cookie : 576;
        s32 space = static_cast<s32>(pmtu - inet_csk(sk)->af_ops->net_header_len - sizeof(tcphdr));
        if (space > static_cast<s32>(limit)) space = static_cast<s32>(limit);
        space -= 40;  // room for every option of a SYN
        if (static_cast<size_t>(space) > fo->size) space = static_cast<s32>(fo->size);
        if (space > 3632) space = 3632;
        skbuff* data = space > 0 ? alloc_skb_fclone(static_cast<u32>(sk->sk_prot->max_header + space), sk->sk_allocation)
                                 : nullptr;
        if (data) {
            skb_reserve(data, static_cast<u32>(sk->sk_prot->max_header));
            u8* dst = skb_put(data, static_cast<u32>(space));
            u32 copied = copy_from_iter(dst, static_cast<u32>(space), &fo->data->msg_iter);
            skb_trim(data, copied);
            if (copied) {
                if (copied == fo->size) fo->data = nullptr;
                fo->copied = static_cast<int>(copied);
                tcp_seg_cb* tcb = TCP_SKB_CB(data);
                *tcb = *TCP_SKB_CB(syn);
                tcb->seg_end_seq = tcb->seg_seq + 1 + copied;
                tcp_connect_queue_skb(sk, data);
                int err = tcp_transmit_skb(sk, data, true);
                if (!err) {
                    TCP_SKB_CB(syn)->when = tcb->when;
                    TCP_SKB_CB(syn)->when_us = tcb->when_us;
                    // What stays queued are the data alone, behind the SYN.
                    tcb->seg_seq++;
                    tcb->hdr_flags = TCPHDR_ACK | TCPHDR_PSH;
                    tp->syn_had_data = 1;
                    NET_INC_STATS(NET_MIB_TCPORIGDATASENT);
                    fo->cookie.len = -1;
                    return 0;
                }
                __skb_unlink(data, &sk->sk_write_queue);
                tp->queued_end_seq = TCP_SKB_CB(syn)->seg_end_seq;
                tp->segs_unacked -= tcp_skb_pcount(data);
                fo->copied = 0;
                sk_wmem_free_skb(sk, data);
                data = nullptr;
            }
            kfree_skb(data);
        }
    }
    // A plain SYN: a cookie we hold is left out, so the SYN asks for a new one.
    if (fo->cookie.len > 0) fo->cookie.len = 0;
    int err = tcp_transmit_skb(sk, syn, true);
    if (err) tp->syn_used_fastopen = 0;
    fo->cookie.len = -1;
    return err;
}

}  // namespace

// The FIN rides on the last unsent segment, or on a segment of its own.
void tcp_send_fin(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    if (tail && tcp_send_head(sk)) {
        TCP_SKB_CB(tail)->hdr_flags |= TCPHDR_FIN;
        TCP_SKB_CB(tail)->seg_end_seq++;
        tp->queued_end_seq++;
    } else {
        // The FIN must go, or the peer never learns of the close: the
        // closing task owns the socket and may wait for the memory.
        skbuff* skb;
        while (!(skb = alloc_skb_fclone(static_cast<u32>(sk->sk_prot->max_header), sk->sk_allocation))) yield();
        skb_reserve(skb, static_cast<u32>(sk->sk_prot->max_header));
        tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        memset(tcb, 0, sizeof(*tcb));
        tcb->seg_seq = tp->queued_end_seq;
        tcb->seg_end_seq = tcb->seg_seq + 1;
        tcb->hdr_flags = TCPHDR_ACK | TCPHDR_FIN;
        __skb_header_release(skb);
        tcp_add_write_queue_tail(sk, skb);
        tp->queued_end_seq++;
    }
    tcp_write_xmit(sk, tcp_current_mss(sk), 4);
}

void tcp_send_active_reset(struct sock* sk) {
    // A reset is never sent again: one that could not go is counted.
    skbuff* skb = alloc_skb(static_cast<u32>(sk->sk_prot->max_header), GFP_ATOMIC);
    if (!skb) {
        NET_INC_STATS(NET_MIB_TCPABORTFAILED);
        return;
    }
    skb_reserve(skb, static_cast<u32>(sk->sk_prot->max_header));
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tcb->seg_end_seq = tcp_acceptable_seq(tcp_sk(sk));
    tcb->hdr_flags = TCPHDR_ACK | TCPHDR_RST;
    tcb->seg_count = 1;
    if (tcp_transmit_skb(sk, skb, false)) NET_INC_STATS(NET_MIB_TCPABORTFAILED);
    TCP_INC_STATS(TCP_MIB_OUTRSTS);
}

// Active open: the connection's initial values and the SYN on the queue.
namespace {
int tcp_send_syn_data(struct sock* sk, skbuff* syn);
}  // namespace

skbuff* tcp_make_synack(struct sock* sk, dst* d, request_sock* req, const fastopen_cookie* foc) {
    const u32 reserve = static_cast<u32>(sk->sk_prot->max_header);
    // Charged to the listener even past its send buffer: a SYN-ACK is
    // small, and the request's timer would only send it again.
    skbuff* skb = sock_wmalloc(sk, reserve, 1, GFP_ATOMIC);
    if (!skb) {
        dst_release(d);
        return nullptr;
    }
    skb_reserve(skb, reserve);
    skb_dst_set(skb, d);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    // The jiffies stamp only: the request keeps the microsecond send time
    // its round-trip sample needs. A cookie's options ride in the low bits
    // of our timestamp.
    tcb->when = req->ts_cookie ? cookie_init_timestamp(req) : tcp_time_stamp();
    tcp_tx_options opts = {};
    opts.mss_value = tcp_advertise_mss(sk, d);
    if (req->req_wscale_on) {
        opts.option_bits |= OPTION_WSCALE;
        opts.wscale_shift = req->own_wscale;
    }
    if (req->req_ts_on) {
        opts.option_bits |= OPTION_TS;
        opts.tsval = tcb->when;
        opts.tsecr = req->req_ts_echo;
    }
    if (req->req_sack_on) opts.option_bits |= OPTION_SACK_ADVERTISE;
    (void)tcp_options_add_cookie(&opts, foc);
    u8 optbuf[40];
    const unsigned hlen = sizeof(tcphdr) + tcp_options_write(optbuf, opts);
    auto* th = reinterpret_cast<tcphdr*>(skb_push(skb, hlen));
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th));
    tcb->hdr_flags = TCPHDR_SYN | TCPHDR_ACK | (req->req_ecn_on ? TCPHDR_ECE : 0);
    // A congestion control that needs ECN marks even the handshake.
    if (req->req_ecn_on && tcp_ca_needs_ecn(sk)) inet_sk(sk)->tos |= INET_ECN_ECT_0;
    tcb->seg_seq = req->own_isn;
    tcb->seg_end_seq = req->own_isn + 1;
    tcb->seg_count = 1;
    th->source = htons(req->ir_num);
    th->dest = req->ir_rmt_port;
    th->seq = htonl(req->own_isn);
    th->ack_seq = htonl(req->req_recv_next);
    th->flags = tcb->hdr_flags;
    // A SYN-ACK's window is never scaled.
    th->window = htons(static_cast<u16>(req->req_recv_window < 65535 ? req->req_recv_window : 65535));
    memcpy(th + 1, optbuf, hlen - sizeof(tcphdr));
    th->doff = static_cast<u8>(hlen / 4);
    TCP_INC_STATS(TCP_MIB_OUTSEGS);
    return skb;
}

// A SYN, or the data a Fast Open SYN carries, joins the write queue as
// sent: the queue's end and the segments out count it.
void tcp_connect_queue_skb(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    __skb_header_release(skb);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk_wmem_charge_skb(sk, skb);
    tp->queued_end_seq = TCP_SKB_CB(skb)->seg_end_seq;
    tp->segs_unacked += tcp_skb_pcount(skb);
}

int tcp_connect(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    // Nothing of an earlier connection on this socket bounds the new one.
    tp->max_peer_window = 0;
    // The SYN's timestamp offer is counted in every segment until the
    // SYN-ACK settles it, and the user's limit stands for the peer's.
    tp->tcp_hdr_bytes = static_cast<u16>(sizeof(tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
    if (tp->peer_opts.user_mss_limit) tp->peer_opts.peer_mss_limit = tp->peer_opts.user_mss_limit;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, d ? dst_mtu(d) : 576);
    // The route may name the congestion control and lock that choice.
    tcp_ca_dst_init(sk, d);
    tp->advertised_mss = tcp_advertise_mss(sk, d);
    // A clamp the user set stands; else the route's window metric, if any.
    if (!tp->recv_window_clamp && d) tp->recv_window_clamp = dst_metric_raw(d, RTAX_WINDOW);
    tp->recv_window_clamp = tcp_initial_window_clamp(sk);
    if (!tp->recv_window_clamp) tp->recv_window_clamp = 65535u << 14;
    u8 ws = 0;
    // Counted in segments of what data leave beside the timestamps, when
    // the peer's are known to come; the route may set the first window.
    const u32 opts = tp->peer_opts.ts_recent_sec && sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0;
    tcp_select_initial_window(tcp_full_space(sk), tp->advertised_mss - opts, &tp->recv_window, &tp->recv_window_clamp,
                              sysctl_tcp_window_scaling, &ws, d ? dst_metric_raw(d, RTAX_INITRWND) : 0);
    tp->peer_opts.recv_wscale = ws;
    tp->recv_window_thresh = tp->recv_window;
    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->send_window = 0;
    tp->send_wl1 = 0;
    tp->small_end_seq = tp->isn;
    tp->send_unacked = tp->isn;
    tp->send_urgent_ptr = tp->isn;
    tp->send_next = tp->isn;
    tp->queued_end_seq = tp->isn;
    // A repaired connection resumes at the sequence numbers it was given.
    if (!tp->repair_mode) tp->recv_next = 0;
    tp->read_seq = tp->recv_next;
    tp->window_update_seq = tp->recv_next;
    inet_csk(sk)->rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->retransmits = 0;
    tcp_clear_retrans(tp);
    inet_csk(sk)->delack.rcv_mss = static_cast<u16>(tp->advertised_mss < TCP_MSS_DEFAULT ? tp->advertised_mss
                                                                                         : TCP_MSS_DEFAULT);
    if (tp->repair_mode) {
        // No handshake: the peer already knows this connection.
        tp->send_wl1 = tp->recv_next;
        tcp_finish_connect(sk, nullptr);
        return 0;
    }
    skbuff* skb = alloc_skb_fclone(static_cast<u32>(sk->sk_prot->max_header), sk->sk_allocation);
    if (!skb) return -ENOBUFS;
    skb_reserve(skb, static_cast<u32>(sk->sk_prot->max_header));
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tp->isn;
    tcb->seg_end_seq = tp->isn + 1;
    tcb->hdr_flags = TCPHDR_SYN;
    // ECN is asked for when configured to (1; the default 2 accepts it
    // from a peer that asks), when the route has it on, or when the
    // congestion control needs it, which marks even the SYN.
    tp->ecn_state = 0;
    const bool needs_ecn = tcp_ca_needs_ecn(sk);
    if (init_net.ipv4.sysctl_tcp_ecn == 1 || needs_ecn || (d && dst_feature(d, RTAX_FEATURE_ECN))) {
        tcb->hdr_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_state = TCP_ECN_OK;
        if (needs_ecn) inet_sk(sk)->tos |= INET_ECN_ECT_0;
    }
    tcb->seg_count = 1;
    // SYN timeouts count from here, and an answer must echo no older time.
    tp->first_retrans_stamp = tcp_time_stamp();
    tp->segs_unacked = 0;
    tcp_connect_queue_skb(sk, skb);
    int err = tp->fastopen_request ? tcp_send_syn_data(sk, skb) : tcp_transmit_skb(sk, skb, true);
    if (err == -ECONNREFUSED) return err;
    tp->send_next = tp->last_push_seq = tp->queued_end_seq;
    TCP_INC_STATS(TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto);
    return 0;
}

int sysctl_tcp_retrans_collapse = 1;

namespace {

// Whether `skb` may go in a collapsed resend: one segment, its data its
// own (no clone reads them), sent, and not SACKed.
bool tcp_can_collapse(const struct sock* sk, const skbuff* skb) {
    return tcp_skb_pcount(skb) == 1 && !skb_is_nonlinear(skb) && !skb_cloned(skb) && skb != sk->sk_send_head &&
           !(TCP_SKB_CB(skb)->sack_bits & TCPCB_SACKED);
}

// The buffer after `to` joins it: its bytes, end, flags and resent mark;
// the counters lose its segment.
void tcp_collapse_retrans(struct sock* sk, skbuff* to, skbuff* next) {
    tcp_seg_cb* tcb = TCP_SKB_CB(to);
    const tcp_seg_cb* ncb = TCP_SKB_CB(next);
    memcpy(skb_put(to, next->len), next->data, next->len);
    tcb->seg_end_seq = ncb->seg_end_seq;
    tcb->hdr_flags |= ncb->hdr_flags;
    tcb->sack_bits |= ncb->sack_bits & TCPCB_EVER_RETRANS;
    tcp_adjust_pcount(sk, next, static_cast<int>(tcp_skb_pcount(next)));
    tcp_sock* tp = tcp_sk(sk);
    if (tp->retrans_hint == next) tp->retrans_hint = to;
    // Loss marking may have stopped at either: it starts over.
    tp->lost_hint = nullptr;
    // Its successor keeps the count of segments before it.
    tcp_unlink_free_skb(sk, next, skb_peek_next(next, &sk->sk_write_queue));
}

// Small segments go again as one: those after `to` join it while they
// all fit in one segment of `space` bytes, in `to`'s tail room and in the
// peer's window. A SYN goes alone: its data, if any, follow apart.
void tcp_retrans_try_collapse(struct sock* sk, skbuff* to, int space) {
    const tcp_sock* tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->hdr_flags & TCPHDR_SYN) || !tcp_can_collapse(sk, to)) return;
    space -= static_cast<int>(to->len);
    const u32 wnd_end = tp->send_unacked + tp->send_window;
    for (skbuff* skb = skb_peek_next(to, &sk->sk_write_queue); skb && tcp_can_collapse(sk, skb);
         skb = skb_peek_next(to, &sk->sk_write_queue)) {
        space -= static_cast<int>(skb->len);
        if (space < 0 || skb->len > skb_tailroom(to) || after(TCP_SKB_CB(skb)->seg_end_seq, wnd_end)) break;
        tcp_collapse_retrans(sk, to, skb);
    }
}

}  // namespace

// Sends a queued segment again, cut to what the peer lacks; the scoreboard
// is the caller's.
static int __tcp_retransmit_skb(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    // A probe sent again would prove nothing about the path.
    inet_csk(sk)->mtu_probe_size = 0;
    // Earlier copies still fill this host's queues beyond what the queued
    // data account for (a quarter more, for the copies themselves) or the
    // send buffer: another would only wait behind them.
    const u32 queued = static_cast<u32>(sk->sk_wmem_queued);
    const u32 wmem_limit = queued + (queued >> 2) < static_cast<u32>(sk->sk_sndbuf) ? queued + (queued >> 2)
                                                                                   : static_cast<u32>(sk->sk_sndbuf);
    if (static_cast<u32>(atomic_read(&sk->sk_wmem_alloc)) > wmem_limit) return -EAGAIN;
    // The first copy has not even left this host (it waits in a queue or
    // the device): another would only add to the queue.
    if (skb_fclone_busy(sk, skb)) {
        NET_INC_STATS(NET_MIB_TCPSPURIOUSRTXHOSTQUEUES);
        return -EBUSY;
    }
    // Data the peer already has are cut off the front.
    if (before(TCP_SKB_CB(skb)->seg_seq, tp->send_unacked)) {
        u32 acked = tp->send_unacked - TCP_SKB_CB(skb)->seg_seq;
        if (acked >= skb->len) {
            if (!(TCP_SKB_CB(skb)->hdr_flags & (TCPHDR_SYN | TCPHDR_FIN))) return -EINVAL;
        } else {
            const u32 prior = tcp_skb_pcount(skb);
            if (tcp_trim_head(sk, skb, acked)) return -ENOMEM;
            if (prior > tcp_skb_pcount(skb)) tcp_adjust_pcount(sk, skb, static_cast<int>(prior - tcp_skb_pcount(skb)));
        }
    }
    // The route the first copy took may be gone: route again before the
    // MSS is taken from it, so the resend fits the path it will go on.
    if (inet_csk(sk)->af_ops->rebuild_header(sk)) return -EHOSTUNREACH;
    const unsigned mss = tcp_current_mss(sk);
    // Beyond the window the peer offers now the resend would be dropped;
    // one at SND.UNA still goes, as a probe of a closed window.
    if (!before(TCP_SKB_CB(skb)->seg_seq, tp->send_unacked + tp->send_window) &&
        TCP_SKB_CB(skb)->seg_seq != tp->send_unacked)
        return -EAGAIN;
    // One segment goes again at a time.
    if (skb->len > mss) {
        if (tcp_fragment(sk, skb, mss, mss)) return -ENOMEM;
    } else if (tcp_skb_pcount(skb) > 1) {
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
        const u32 prior = tcp_skb_pcount(skb);
        tcp_set_skb_tso_segs(sk, skb, mss);
        tcp_adjust_pcount(sk, skb, static_cast<int>(prior - tcp_skb_pcount(skb)));
    }
    if (!tcp_skb_pcount(skb)) tcp_set_skb_tso_segs(sk, skb, mss);
    tcp_retrans_try_collapse(sk, skb, static_cast<int>(mss));
    int err = tcp_transmit_skb(sk, skb, true);
    if (!err) {
        TCP_SKB_CB(skb)->sack_bits |= TCPCB_EVER_RETRANS;
        TCP_ADD_STATS(TCP_MIB_RETRANSSEGS, tcp_skb_pcount(skb));
        if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_SYN) NET_INC_STATS(NET_MIB_TCPSYNRETRANS);
        tp->retrans_total += tcp_skb_pcount(skb);
    }
    return err;
}

int tcp_retransmit_skb(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb);
    if (!err) {
        // What was sent by now: SACKs beyond it while this resend is
        // unanswered say the resend was lost too.
        if (!tp->segs_retrans) tp->lost_retrans_low_seq = tp->send_next;
        TCP_SKB_CB(skb)->seg_ack = tp->send_next;
        if (!(TCP_SKB_CB(skb)->sack_bits & TCPCB_RETRANS)) tp->segs_retrans += tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sack_bits |= TCPCB_RETRANS;
        // More resends an undo must see proven needless.
        if (tp->undo_retrans_left < 0) tp->undo_retrans_left = 0;
        tp->undo_retrans_left += static_cast<s32>(tcp_skb_pcount(skb));
        if (!tp->first_retrans_stamp) tp->first_retrans_stamp = tcp_time_stamp();
    } else if (err != -EBUSY) {
        NET_INC_STATS(NET_MIB_TCPRETRANSFAIL);
    }
    return err;
}

// A window probe: an old sequence number the peer must answer with an ACK
// carrying its current window.
void tcp_send_probe0(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (!tcp_send_head(sk) || tp->segs_unacked) {
        icsk->probes_out = 0;
        icsk->backoff = 0;
        return;
    }
    const int err = tcp_write_wakeup(sk);
    // The probe carried data, now in flight under the retransmission timer.
    if (!tcp_send_head(sk) || tp->segs_unacked) {
        icsk->probes_out = 0;
        icsk->backoff = 0;
        return;
    }
    unsigned long most = TCP_RTO_MAX;
    if (err <= 0) {
        if (icsk->backoff < sysctl_tcp_retries2) icsk->backoff++;
        icsk->probes_out++;
    } else {
        // Our own queue refused the probe: no back-off, another try soon.
        if (!icsk->probes_out) icsk->probes_out = 1;
        most = TCP_RESOURCE_PROBE_INTERVAL;
    }
    const u64 when = static_cast<u64>(icsk->rto) << (icsk->backoff < 32 ? icsk->backoff : 32);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < most ? static_cast<unsigned long>(when) : most);
}

namespace {

// A bare ACK the peer must answer with its window: below SND.UNA, or at
// it when urgent (so that the urgent pointer it carries is taken).
int tcp_xmit_probe_skb(struct sock* sk, bool urgent) {
    skbuff* skb = alloc_skb(static_cast<u32>(sk->sk_prot->max_header), GFP_ATOMIC);
    if (!skb) return -1;
    skb_reserve(skb, static_cast<u32>(sk->sk_prot->max_header));
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tcb->seg_end_seq = tcp_sk(sk)->send_unacked - (urgent ? 0 : 1);
    tcb->hdr_flags = TCPHDR_ACK;
    tcb->seg_count = 1;
    return tcp_transmit_skb(sk, skb, false);
}

}  // namespace

// Asks the peer for its window. The answer is newer than any segment the
// window was last taken from, so it counts even when the window shrank.
void tcp_send_window_probe(struct sock* sk) {
    if (sk->sk_state != TCP_ESTABLISHED) return;
    tcp_sock* tp = tcp_sk(sk);
    tp->send_wl1 = tp->recv_next - 1;
    (void)tcp_xmit_probe_skb(sk, false);
}

int tcp_write_wakeup(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_CLOSE) return -1;
    // The window is open, if only by less than the transmit loop waits
    // for: the probe carries as much new data as fits, so a peer that
    // never offers more still gets them.
    skbuff* head = tcp_send_head(sk);
    const u32 edge = tp->send_unacked + tp->send_window;
    if (head && before(TCP_SKB_CB(head)->seg_seq, edge)) {
        tcp_seg_cb* hcb = TCP_SKB_CB(head);
        const unsigned mss = tcp_current_mss(sk);
        const u32 room = edge - hcb->seg_seq;
        if (before(tp->last_push_seq, hcb->seg_end_seq)) tp->last_push_seq = hcb->seg_end_seq;
        if (room < hcb->seg_end_seq - hcb->seg_seq || head->len > mss) {
            hcb->hdr_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, head, room < mss ? room : mss, mss)) return -1;
        } else if (!tcp_skb_pcount(head)) {
            tcp_set_skb_tso_segs(sk, head, mss);
        }
        hcb->hdr_flags |= TCPHDR_PSH;
        const int err = tcp_transmit_skb(sk, head, true);
        if (!err) tcp_event_new_data_sent(sk, head);
        return err;
    }
    // Urgent data wait behind the closed window: a probe at SND.UNA, which
    // the peer takes as in sequence, carries the urgent pointer to it.
    if (between(tp->send_urgent_ptr, tp->send_unacked + 1, tp->send_unacked + 0xFFFF)) (void)tcp_xmit_probe_skb(sk, true);
    return tcp_xmit_probe_skb(sk, false);
}

bool tcp_may_send_now(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    const skbuff* skb = tcp_send_head(sk);
    if (!skb || tcp_packets_in_flight(tp) >= tp->cwnd) return false;
    // The first segment of a buffer of several is what would go.
    const u32 end = tcp_skb_pcount(skb) > 1 ? TCP_SKB_CB(skb)->seg_seq + tcp_skb_mss(skb) : TCP_SKB_CB(skb)->seg_end_seq;
    return !after(end, tp->send_unacked + tp->send_window);
}

namespace {

// Resends `skb` as the retransmission loop does, counted in `mib`; false
// when the send failed.
bool tcp_retransmit_counted(struct sock* sk, skbuff* skb, int mib) {
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_retransmit_skb(sk, skb)) return false;
    NET_INC_STATS(mib);
    const u8 state = inet_csk(sk)->ca_state;
    if (state == TCP_CA_CWR || state == TCP_CA_RECOVERY) tp->prr_sent_segs += tcp_skb_pcount(skb);
    if (skb == skb_peek(&sk->sk_write_queue)) tcp_rearm_rto(sk);
    return true;
}

}  // namespace

// Resends the segments marked lost as far as the congestion window lets,
// from where the last call stopped (the hint). In fast recovery, with room
// left and no new data able to go, the holes below the highest SACKed
// segment that are not yet marked lost go too: the SACKs above them make
// their loss likely, and the window would otherwise stay unused.
void tcp_xmit_retransmit_queue(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    const u8 state = inet_csk(sk)->ca_state;
    if (!tp->segs_unacked) return;
    if (!tp->segs_lost) tp->retrans_high = tp->send_unacked;
    skbuff* skb = tp->retrans_hint;
    u32 last_lost = tp->send_unacked;  // end of the last lost segment met
    if (skb) {
        last_lost = TCP_SKB_CB(skb)->seg_end_seq;
        if (after(last_lost, tp->retrans_high)) last_lost = tp->retrans_high;
    } else {
        skb = skb_peek(&sk->sk_write_queue);
    }
    skbuff* hole = nullptr;
    bool forward = false;
    for (; skb && skb != sk->sk_send_head; skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        // Everything before the first hole is done with: resume here.
        if (!hole) tp->retrans_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->cwnd) return;
        const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
        int mib;
        if (!forward && !before(tcb->seg_seq, tp->retrans_high)) {
            // No lost segment beyond here.
            tp->retrans_high = last_lost;
            if (state != TCP_CA_RECOVERY || !tcp_is_sack(tp) || !tp->segs_sacked || tcp_may_send_now(sk)) return;
            if (hole) {
                skb = hole;
                hole = nullptr;
                tcb = TCP_SKB_CB(skb);
            }
            forward = true;
        }
        if (forward) {
            if (!before(tcb->seg_seq, tp->sack_high_seq)) return;
            mib = NET_MIB_TCPFORWARDRETRANS;
        } else if (!(tcb->sack_bits & TCPCB_LOST)) {
            if (!hole && !(tcb->sack_bits & (TCPCB_RETRANS | TCPCB_SACKED))) hole = skb;
            continue;
        } else {
            last_lost = tcb->seg_end_seq;
            mib = state == TCP_CA_LOSS ? NET_MIB_TCPSLOWSTARTRETRANS : NET_MIB_TCPFASTRETRANS;
        }
        if (tcb->sack_bits & (TCPCB_RETRANS | TCPCB_SACKED)) continue;
        if (!tcp_retransmit_counted(sk, skb, mib)) return;
    }
}

bool tcp_schedule_loss_probe(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->pending_event != ICSK_TIME_RETRANS || sk->sk_state == TCP_SYN_RECV ||
        tp->fastopen_child_req)
        return false;
    if (sysctl_tcp_early_retrans < 3 || !tp->srtt_us8 || !tp->segs_unacked || !tcp_is_sack(tp) ||
        icsk->ca_state != TCP_CA_OPEN)
        return false;
    // The loop will send more itself.
    if (tp->cwnd > tcp_packets_in_flight(tp) && tcp_send_head(sk)) return false;
    // Two round trips; a lone segment also waits out the peer's longest
    // delayed ACK.
    u32 rtt = static_cast<u32>(usecs_to_jiffies(tp->srtt_us8 >> 3));
    u32 timeout = 2 * rtt;
    if (tp->segs_unacked == 1) {
        u32 lone = rtt + (rtt >> 1) + TCP_DELACK_MAX;
        if (timeout < lone) timeout = lone;
    }
    if (timeout < msecs_to_jiffies(10)) timeout = static_cast<u32>(msecs_to_jiffies(10));
    long left = static_cast<long>(icsk->event_time - jiffies);
    if (time_after(jiffies + timeout, icsk->event_time) && left > 0) timeout = static_cast<u32>(left);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout < TCP_RTO_MAX ? timeout : TCP_RTO_MAX);
    return true;
}

// The tail went unanswered for two round trips: send one segment, new if
// there is one, else the last one again, so that the peer's answer (its
// SACK) starts fast recovery instead of waiting for the timeout.
void tcp_send_loss_probe(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    bool sent = false;
    if (tcp_send_head(sk)) {
        sent = !tcp_write_xmit(sk, tcp_current_mss(sk), 1, tcp_push_mode::probe);
    } else if (!tp->probe_high_seq) {
        skbuff* last = skb_peek_tail(&sk->sk_write_queue);
        // Only the last segment of a buffer of several is probed.
        const unsigned mss = tcp_current_mss(sk);
        if (last && tcp_skb_pcount(last) > 1 && last->len > (tcp_skb_pcount(last) - 1) * mss &&
            tcp_fragment(sk, last, (tcp_skb_pcount(last) - 1) * mss, mss))
            last = nullptr;
        else if (last)
            last = skb_peek_tail(&sk->sk_write_queue);
        if (last && !__tcp_retransmit_skb(sk, last)) {
            tp->probe_high_seq = tp->send_next;
            sent = true;
        }
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto < TCP_RTO_MAX ? icsk->rto : TCP_RTO_MAX);
    if (sent) NET_INC_STATS(NET_MIB_TCPLOSSPROBES);
}

// Small queues: a socket with too many bytes below TCP stops sending
// (tsq_throttled); the destructor of its transmitted buffers puts it on
// this CPU's list, and a tasklet runs its transmit pass, or leaves the
// pass to the owner's release when a task holds the socket.
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_autocorking = 1;

namespace {

struct tsq_tasklet {
    tasklet_struct tasklet;
    list_link head;  // sockets waiting for a transmit pass; local interrupts off
};
DEFINE_PER_CPU(tsq_tasklet, tsq_tasklets);

constexpr u32 TCPF_TSQ_STATES =
    tcpf(TCP_ESTABLISHED) | tcpf(TCP_FIN_WAIT1) | tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_LAST_ACK) | tcpf(TCP_CLOSING);

void tcp_tsq_handler(struct sock* sk) {
    if ((1u << sk->sk_state) & TCPF_TSQ_STATES)
        tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nagle_mode);
}

void tcp_tasklet_func(unsigned long data) {
    auto* tsq = reinterpret_cast<tsq_tasklet*>(data);
    list_link list;
    INIT_LIST_HEAD(&list);
    unsigned long flags;
    local_irq_save(flags);
    list_splice_init(&tsq->head, &list);
    local_irq_restore(flags);
    while (!list_empty(&list)) {
        list_link* e = list.next;
        tcp_sock* tp = container_of(e, tcp_sock, tsq_link);
        struct sock* sk = reinterpret_cast<struct sock*>(tp);
        list_del(e);
        spin_lock(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            tcp_tsq_handler(sk);
        else
            set_bit(tsq_deferred, &tp->tsq_bits);  // the owner's release runs the pass
        spin_unlock(&sk->sk_lock.slock);
        clear_bit(tsq_queued, &tp->tsq_bits);
        sk_free(sk);  // the reference the list entry held
    }
}

}  // namespace

void tcp_tasklet_init() {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        tsq_tasklet* tsq = &per_cpu(tsq_tasklets, cpu);
        INIT_LIST_HEAD(&tsq->head);
        tasklet_init(&tsq->tasklet, tcp_tasklet_func, reinterpret_cast<unsigned long>(tsq));
    }
}

void tcp_wfree(skbuff* skb) {
    struct sock* sk = skb->owner;
    tcp_sock* tp = tcp_sk(sk);
    // One unit stays as a socket reference until it is passed on or dropped.
    int wmem = atomic_sub_return(static_cast<int>(skb->mem_charge) - 1, &sk->sk_wmem_alloc);
    // Under load (in this CPU's soft-interrupt daemon) a socket with
    // buffers still below TCP is resumed by their completions instead.
    if (wmem >= static_cast<int>(SKB_TRUESIZE(1)) && current == this_cpu(ksoftirqd)) {
        sk_free(sk);
        return;
    }
    if (test_and_clear_bit(tsq_throttled, &tp->tsq_bits) && !test_and_set_bit(tsq_queued, &tp->tsq_bits)) {
        unsigned long flags;
        local_irq_save(flags);
        tsq_tasklet* tsq = &this_cpu(tsq_tasklets);
        list_add(&tp->tsq_link, &tsq->head);  // the reference travels with the entry
        tasklet_schedule(&tsq->tasklet);
        local_irq_restore(flags);
        return;
    }
    sk_free(sk);
}

// Work that arrived while a task owned the socket, run as the task
// releases it (the socket's spinlock held, soft interrupts off).
void tcp_release_cb(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    constexpr unsigned long deferred = (1ul << tsq_deferred) | (1ul << write_timer_deferred) |
                                       (1ul << delack_timer_deferred) | (1ul << mtu_reduced_deferred);
    unsigned long flags, nflags;
    do {
        flags = tp->tsq_bits;
        if (!(flags & deferred)) return;
        nflags = flags & ~deferred;
    } while (cmpxchg(&tp->tsq_bits, flags, nflags) != flags);
    if (flags & (1ul << tsq_deferred)) tcp_tsq_handler(sk);
    // The handlers below may take segments from the backlog's path; the
    // socket is no longer the task's for them.
    sk->sk_lock.owned = 0;
    if (flags & (1ul << write_timer_deferred)) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << delack_timer_deferred)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1ul << mtu_reduced_deferred)) {
        inet_csk(sk)->af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
}
