// TCP's user side and lifecycle: start-up sizing of the tables and limits,
// socket initial values, send and receive calls, poll and ioctls, state
// changes with their counters, shutdown, close with orphans, disconnect
// and destruction.
#include <net/busy_poll.h>
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/rps.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/cred.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>
#include <ulvek/kstrtox.h>
#include <ulvek/cpumask.h>
#include <ulvek/percpu.h>
#include <ulvek/uio.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/socket.h>

inet_hashinfo tcp_hashinfo;
atomic_t tcp_orphan_count;
atomic_t tcp_sockets_allocated;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = {4096, 16384, 4194304};
int sysctl_tcp_rmem[3] = {4096, 87380, 6291456};
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
int sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
int sysctl_tcp_retries1 = TCP_RETR1;
int sysctl_tcp_retries2 = TCP_RETR2;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_invalid_ratelimit = HZ / 2;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_max_orphans;
int sysctl_tcp_max_tw_buckets;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_max_reordering = 300;
int sysctl_tcp_frto = 2;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_notsent_lowat = -1;
int sysctl_tcp_stdurg;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
int sysctl_tcp_no_metrics_save;
int sysctl_tcp_low_latency;

namespace {

atomic_t tcp_memory_allocated;
int tcp_memory_pressure;
unsigned thash_entries;

// Counters of /proc/net/snmp's Tcp line, per CPU.
struct tcp_mib {
    long mibs[TCP_MIB_MAX];
};
DEFINE_PER_CPU(tcp_mib, tcp_statistics);

constexpr int TCP_IOC_INQ = 0x467f;
constexpr int TCP_IOC_ATMARK = 0x40047307;
constexpr int TCP_IOC_OUTQ = 0x7472;
constexpr int TCP_IOC_OUTQ_UNSENT = 0x894b;

// TCP socket options (level 6).
constexpr int TCP_NODELAY = 1;
constexpr int TCP_MAXSEG = 2;
constexpr int TCP_CORK = 3;
constexpr int TCP_KEEPIDLE = 4;
constexpr int TCP_KEEPINTVL = 5;
constexpr int TCP_KEEPCNT = 6;
constexpr int TCP_SYNCNT = 7;
constexpr int TCP_LINGER2 = 8;
constexpr int TCP_DEFER_ACCEPT = 9;
constexpr int TCP_WINDOW_CLAMP = 10;
constexpr int TCP_INFO = 11;
constexpr int TCP_QUICKACK = 12;
constexpr int TCP_CONGESTION = 13;
constexpr int TCP_THIN_LINEAR_TIMEOUTS = 16;
constexpr int TCP_THIN_DUPACK = 17;
constexpr int TCP_USER_TIMEOUT = 18;
constexpr int TCP_REPAIR = 19;
constexpr int TCP_REPAIR_QUEUE = 20;
constexpr int TCP_QUEUE_SEQ = 21;
constexpr int TCP_REPAIR_OPTIONS = 22;
constexpr int TCP_FASTOPEN = 23;
constexpr int TCP_TIMESTAMP = 24;
constexpr int TCP_NOTSENT_LOWAT = 25;
constexpr int SOL_TCP = 6;

// Next state on close, with bit 0x10 meaning a FIN must be sent.
constexpr u8 TCP_ACTION_FIN = 0x10;
constexpr u8 new_state[TCP_STATE_COUNT] = {
    TCP_CLOSE,                          // unused
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // ESTABLISHED
    TCP_CLOSE,                          // SYN-SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // SYN-RECEIVED
    TCP_FIN_WAIT1,                      // FIN-WAIT-1
    TCP_FIN_WAIT2,                      // FIN-WAIT-2
    TCP_CLOSE,                          // TIME-WAIT
    TCP_CLOSE,                          // CLOSED
    TCP_LAST_ACK | TCP_ACTION_FIN,      // CLOSE-WAIT
    TCP_LAST_ACK,                       // LAST-ACK
    TCP_CLOSE,                          // LISTEN
    TCP_CLOSING,                        // CLOSING
};

int tcp_close_state(struct sock* sk) {
    int next = new_state[sk->sk_state];
    tcp_set_state(sk, next & 0x0f);
    return next & TCP_ACTION_FIN;
}

int set_thash_entries(char* str) {
    if (!str) return 0;
    unsigned long v;
    if (kstrtoul(str, 0, &v)) return 0;
    thash_entries = static_cast<unsigned>(v);
    return 1;
}
__setup("thash_entries=", set_thash_entries);

// A table of 2^k buckets, k as large as `*entries` asks (a power of two):
// halved until memory gives it, down to 16 buckets; null only when even
// those are not there.
void* tcp_alloc_table(unsigned* entries, size_t bucket) {
    for (;; *entries >>= 1) {
        if (void* t = kmalloc(*entries * bucket, GFP_KERNEL | (*entries > 16 ? __GFP_NOWARN : 0))) return t;
        if (*entries <= 16) return nullptr;
    }
}

// A segment buffer with room for `size` data bytes behind the largest header.
skbuff* sk_stream_alloc_skb(struct sock* sk, u32 size) {
    size = (size + 3) & ~3u;
    skbuff* skb = alloc_skb_fclone(size + static_cast<u32>(sk->sk_prot->max_header), sk->sk_allocation);
    if (!skb) {
        // Out of memory: a smaller send buffer holds less back.
        if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
            int half = sk->sk_wmem_queued / 2;
            sk->sk_sndbuf = half < sk->sk_sndbuf ? half : sk->sk_sndbuf;
            if (sk->sk_sndbuf < SOCK_MIN_SNDBUF) sk->sk_sndbuf = SOCK_MIN_SNDBUF;
        }
        sk->sk_prot->enter_memory_pressure(sk);
        return nullptr;
    }
    // Its memory must fit the socket's share of TCP's pool; the queue
    // charges it in skb_entail.
    if (!sk_wmem_schedule(sk, static_cast<int>(skb->mem_charge))) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_reserve(skb, static_cast<u32>(sk->sk_prot->max_header));
    return skb;
}

void skb_entail(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    memset(tcb, 0, sizeof(*tcb));
    tcb->seg_seq = tcb->seg_end_seq = tp->queued_end_seq;
    tcb->hdr_flags = TCPHDR_ACK;
    // Its clones write their headers in its header room.
    __skb_header_release(skb);
    tcp_add_write_queue_tail(sk, skb);
    tp->nagle_mode &= ~4;
}

// The peer's urgent byte, read apart from the stream; it never blocks.
int tcp_recv_urg(struct sock* sk, msghdr* m, int len, int flags) {
    tcp_sock* tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urgent_state || (tp->urgent_state & TCP_URG_READ)) return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE)) return -ENOTCONN;
    if (tp->urgent_state & TCP_URG_VALID) {
        u8 c = static_cast<u8>(tp->urgent_state);
        if (!(flags & MSG_PEEK)) tp->urgent_state = TCP_URG_READ;
        m->msg_flags |= MSG_OOB;
        if (len > 0) {
            if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &m->msg_iter) != 1) return -EFAULT;
            return 1;
        }
        m->msg_flags |= MSG_TRUNC;
        return len;
    }
    return sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ? 0 : -EAGAIN;
}

// An unread urgent byte waits at the read cursor.
bool tcp_urg_at_mark(const tcp_sock* tp) { return tp->urgent_state && tp->urgent_seq == tp->read_seq; }


// A deferred-accept time in seconds as the number of SYN-ACK time-outs
// (1 s doubling up to 120 s) whose waits first add up to it, and back.
u8 secs_to_synack_timeouts(int secs) {
    constexpr int first = TCP_TIMEOUT_INIT / HZ, most = TCP_RTO_MAX / HZ;
    u8 n = 0;
    if (secs <= 0) return 0;
    for (int wait = first, total = wait; total < secs && n < 255; total += wait) {
        n++;
        wait = wait * 2 > most ? most : wait * 2;
    }
    return static_cast<u8>(n + 1 > 255 ? 255 : n + 1);
}

int synack_timeouts_to_secs(u8 n) {
    constexpr int first = TCP_TIMEOUT_INIT / HZ, most = TCP_RTO_MAX / HZ;
    int total = 0;
    for (int i = 0, wait = first; i < n; i++) {
        total += wait;
        wait = wait * 2 > most ? most : wait * 2;
    }
    return total;
}
}  // namespace

void tcp_stats_add(int field, long val) {
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(tcp_statistics).mibs[field] += val;
    local_irq_restore(flags);
}

long tcp_stats_read(int field) {
    if (field == TCP_MIB_RTOALGORITHM) return 1;
    if (field == TCP_MIB_RTOMIN) return TCP_RTO_MIN * 1000 / HZ;
    if (field == TCP_MIB_RTOMAX) return TCP_RTO_MAX * 1000 / HZ;
    if (field == TCP_MIB_MAXCONN) return -1;
    long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu_possible(cpu)) sum += per_cpu(tcp_statistics, cpu).mibs[field];
    }
    return sum;
}

int tcp_tw_count() { return read_once(tcp_death_row.tw_total); }

void tcp_set_state(struct sock* sk, int state) {
    int oldstate = sk->sk_state;
    switch (state) {
    case TCP_ESTABLISHED:
        if (oldstate != TCP_ESTABLISHED) TCP_INC_STATS(TCP_MIB_CURRESTAB);
        break;
    case TCP_CLOSE:
        if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED) TCP_INC_STATS(TCP_MIB_ESTABRESETS);
        sk->sk_prot->unhash(sk);
        if (inet_csk(sk)->bind_bucket && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) inet_put_port(sk);
        [[fallthrough]];
    default:
        if (oldstate == TCP_ESTABLISHED) tcp_stats_add(TCP_MIB_CURRESTAB, -1);
    }
    sk->sk_state = static_cast<u8>(state);
}

// Whether an orphan costs more than the system can give: too many orphans
// (their count shifted by `shift`, so that a socket already idle long or
// failing gives way sooner), or TCP out of memory while this socket holds
// more than a minimal send buffer.
bool tcp_check_oom(struct sock* sk, int shift) {
    int orphans = atomic_read(&tcp_orphan_count);
    if (orphans < 0) orphans = 0;
    const bool too_many = (static_cast<long>(orphans) << shift) > sysctl_tcp_max_orphans;
    const bool no_memory =
        sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
    if (too_many && net_ratelimit()) pr_info("TCP: too many orphaned sockets\n");
    if (no_memory && net_ratelimit()) pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many || no_memory;
}

void tcp_done(struct sock* sk) {
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) TCP_INC_STATS(TCP_MIB_ATTEMPTFAILS);
    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    if (request_sock* req = tcp_sk(sk)->fastopen_child_req) reqsk_fastopen_remove(sk, req, false);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        inet_csk_destroy_sock(sk);
}

void tcp_init_sock(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    skb_queue_head_init(&tp->ooo_queue);
    skb_queue_head_init(&tp->reader.pending_queue);
    INIT_LIST_HEAD(&tp->tsq_link);
    tcp_init_xmit_timers(sk);
    icsk->rto = TCP_TIMEOUT_INIT;
    tp->rtt_dev_us4 = jiffies_to_msecs(TCP_TIMEOUT_INIT) * 1000;
    tp->cwnd = TCP_INIT_CWND;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    tp->cwnd_clamp = ~0u;
    tp->current_mss = TCP_MSS_DEFAULT;
    tp->reorder_metric = static_cast<u32>(sysctl_tcp_reordering);
    // Early retransmit assumes a path that does not reorder; the thin
    // rule recovers sooner still and replaces it.
    tp->early_retrans_on = sysctl_tcp_early_retrans >= 1 && sysctl_tcp_early_retrans <= 3 && !sysctl_tcp_thin_dupack &&
                           sysctl_tcp_reordering == 3;
    tp->undo_retrans_left = -1;
    tp->tcp_hdr_bytes = sizeof(tcphdr);
    // TCP_INFO reports the time since data last went and came; until then
    // it counts from here (a connection's child is made when it opens).
    tp->last_data_send_stamp = icsk->delack.lrcvtime = tcp_time_stamp();
    sk->sk_state = TCP_CLOSE;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    sk->sk_write_space = sk_stream_write_space;
    sk->sk_backlog_rcv = tcp_v4_do_rcv;
    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];
    tcp_assign_congestion_control(sk);
    atomic_inc(&tcp_sockets_allocated);
}

namespace {

// Everything queued for sending goes, each buffer's charge with it (the
// caller reclaims once it has emptied the other queues too).
void tcp_write_queue_purge(struct sock* sk) {
    skbuff* skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) sk_wmem_free_skb(sk, skb);
    sk->sk_wmem_queued = 0;
    sk->sk_send_head = nullptr;
    tcp_clear_retrans_hints(tcp_sk(sk));
}

int tcp_v4_init_sock(struct sock* sk) {
    tcp_init_sock(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    tcp_clear_xmit_timers(sk);
    tcp_write_queue_purge(sk);
    skb_queue_purge(&tp->ooo_queue);
    skb_queue_purge(&tp->reader.pending_queue);
    tp->reader.pending_memory = 0;
    sk_mem_reclaim(sk);
    if (inet_csk(sk)->bind_bucket) inet_put_port(sk);
    ip_sk_dst_reset(sk);
    if (tp->fastopen_child_req) reqsk_fastopen_remove(sk, tp->fastopen_child_req, false);
    tcp_free_fastopen_req(tp);
    tcp_cleanup_congestion_control(sk);
    atomic_dec(&tcp_sockets_allocated);
}

}  // namespace

void tcp_shutdown(struct sock* sk, int how) {
    if (!(how & SEND_SHUTDOWN)) return;
    if ((1u << sk->sk_state) &
        (tcpf(TCP_ESTABLISHED) | tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV) | tcpf(TCP_CLOSE_WAIT))) {
        if (tcp_close_state(sk)) tcp_send_fin(sk);
    }
}

void tcp_close(struct sock* sk, long timeout) {
    lock_sock(sk);
    sk->sk_shutdown = SHUTDOWN_MASK;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        goto adjudge_to_death;
    }
    {
        // Unread data: the peer learns by a reset that they were lost.
        u32 data_was_unread = 0;
        skbuff* skb;
        while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
            u32 len = TCP_SKB_CB(skb)->seg_end_seq - TCP_SKB_CB(skb)->seg_seq;
            if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) len--;
            data_was_unread += len;
            kfree_skb(skb);
        }
        sk_mem_reclaim(sk);
        if (sk->sk_state == TCP_CLOSE) {
            // nothing to tell the peer
        } else if (tcp_sk(sk)->repair_mode) {
            // The connection lives on elsewhere: the peer must learn nothing.
            sk->sk_prot->disconnect(sk, 0);
        } else if (data_was_unread) {
            NET_INC_STATS(NET_MIB_TCPABORTONCLOSE);
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk);
        } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
            sk->sk_prot->disconnect(sk, 0);
            NET_INC_STATS(NET_MIB_TCPABORTONDATA);
        } else if (tcp_close_state(sk)) {
            tcp_send_fin(sk);
        }
    }
    sk_stream_wait_close(sk, timeout);
adjudge_to_death:
    {
        int state = sk->sk_state;
        sock_hold(sk);
        sock_orphan(sk);
        atomic_inc(&tcp_orphan_count);
        release_sock(sk);
        local_bh_disable();
        spin_lock(&sk->sk_lock.slock);
        // Orphaned: nobody can own it any more.
        WARN_ON(sock_owned_by_user(sk));
        if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE) goto out;
        if (sk->sk_state == TCP_FIN_WAIT2) {
            if (tcp_sk(sk)->fin_wait2_timeout < 0) {
                tcp_set_state(sk, TCP_CLOSE);
                tcp_send_active_reset(sk);
                NET_INC_STATS(NET_MIB_TCPABORTONLINGER);
            } else {
                // A wait within the time-wait length goes to a time-wait
                // sock at once; a longer one first on the keepalive timer.
                const int tmo = tcp_fin_time(sk);
                if (tmo <= static_cast<int>(TCP_TIMEWAIT_LEN)) {
                    tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                    goto out;
                }
                tcp_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
            }
        }
        // An orphan the system cannot afford ends now, with a reset.
        if (sk->sk_state != TCP_CLOSE) sk_mem_reclaim(sk);
        if (sk->sk_state != TCP_CLOSE && tcp_check_oom(sk, 0)) {
            tcp_set_state(sk, TCP_CLOSE);
            tcp_send_active_reset(sk);
            NET_INC_STATS(NET_MIB_TCPABORTONMEMORY);
        }
        if (sk->sk_state == TCP_CLOSE) inet_csk_destroy_sock(sk);
    out:
        spin_unlock(&sk->sk_lock.slock);
        local_bh_enable();
        sock_put(sk);
    }
}

int tcp_disconnect(struct sock* sk, int) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    inet_sock* inet = inet_sk(sk);
    int old_state = sk->sk_state;
    if (old_state != TCP_CLOSE) tcp_set_state(sk, TCP_CLOSE);
    // A connection that is closing with nothing left unsent has said all
    // it had: only one with data outstanding is reset.
    const bool unsent_close = ((1u << old_state) & (tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK))) &&
                              tp->send_next != tp->queued_end_seq;
    if (old_state == TCP_LISTEN) {
        inet_csk_listen_stop(sk);
    } else if (tp->repair_mode) {
        sk->sk_err = ECONNABORTED;
    } else if (((1u << old_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_FIN_WAIT1) |
                                      tcpf(TCP_FIN_WAIT2) | tcpf(TCP_SYN_RECV))) ||
               unsent_close) {
        tcp_send_active_reset(sk);
        sk->sk_err = ECONNRESET;
    } else if (old_state == TCP_SYN_SENT) {
        sk->sk_err = ECONNRESET;
    }
    tcp_clear_xmit_timers(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    tcp_write_queue_purge(sk);
    skb_queue_purge(&tp->ooo_queue);
    sk_mem_reclaim(sk);
    sk->sk_dport = 0;
    sk->sk_daddr = 0;
    // An address the user did not bind was the route's choice for the
    // old peer.
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_saddr = 0;
        sk->sk_rcv_saddr = 0;
    }
    sk->sk_shutdown = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->srtt_us8 = 0;
    // The next connection's sequence space starts beyond anything the old
    // peer may still accept.
    tp->queued_end_seq += tp->max_peer_window + 2;
    if (!tp->queued_end_seq) tp->queued_end_seq = 1;
    icsk->backoff = 0;
    icsk->probes_out = 0;
    tp->cwnd = 2;
    tp->segs_unacked = 0;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    tp->cwnd_count = 0;
    tp->recv_window_clamp = 0;
    tcp_set_ca_state(sk, TCP_CA_OPEN);
    tcp_clear_retrans(tp);
    icsk->delack = {};
    tp->segs_fack = 0;
    tp->highest_sacked = nullptr;
    memset(tp->peer_sack_cache, 0, sizeof(tp->peer_sack_cache));
    tp->urgent_state = 0;
    tp->syn_had_data = tp->syn_used_fastopen = tp->syn_data_was_acked = 0;
    // A new connection negotiates its options afresh.
    u16 user_mss = tp->peer_opts.user_mss_limit;
    tp->peer_opts = {};
    tp->peer_opts.user_mss_limit = user_mss;
    tp->tcp_hdr_bytes = sizeof(tcphdr);
    ip_sk_dst_reset(sk);
    // A port kept without its bind bucket would never be released.
    WARN_ON(sk->sk_num && !icsk->bind_bucket);
    sk->sk_error_report(sk);
    return 0;
}

namespace {

// Repair: copies the unacknowledged and unsent data of the send queue,
// from SND.UNA on, without taking them off it.
int tcp_repair_peek_sndq(struct sock* sk, msghdr* m, size_t len) {
    tcp_sock* tp = tcp_sk(sk);
    size_t copied = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && copied < len;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        u32 off = before(TCP_SKB_CB(skb)->seg_seq, tp->send_unacked) ? tp->send_unacked - TCP_SKB_CB(skb)->seg_seq : 0;
        if (off >= skb->len) continue;
        u32 n = skb->len - off;
        if (n > len - copied) n = static_cast<u32>(len - copied);
        if (skb_copy_datagram_iter(skb, static_cast<int>(off), &m->msg_iter, static_cast<int>(n)))
            return copied ? static_cast<int>(copied) : -EFAULT;
        copied += n;
    }
    return static_cast<int>(copied);
}

// The options the peer's SYN would have carried, as (code, value) pairs.
int tcp_repair_set_options(tcp_sock* tp, const char* optval, unsigned optlen) {
    struct {
        u32 code;
        u32 value;
    } rec;
    for (; optlen >= sizeof(rec); optval += sizeof(rec), optlen -= sizeof(rec)) {
        if (copy_from_user(&rec, optval, sizeof(rec))) return -EFAULT;
        switch (rec.code) {
        case TCPOPT_MSS:
            tp->peer_opts.peer_mss_limit = static_cast<u16>(rec.value);
            break;
        case TCPOPT_WINDOW: {
            u32 snd = rec.value & 0xffff, rcv = rec.value >> 16;
            if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE) return -EFBIG;
            tp->peer_opts.send_wscale = snd & 0xf;
            tp->peer_opts.recv_wscale = rcv & 0xf;
            tp->peer_opts.wscale_on = 1;
            break;
        }
        case TCPOPT_SACK_PERM:
            if (rec.value) return -EINVAL;
            tp->peer_opts.sack_mode |= tcp_sack_mode_on();
            break;
        case TCPOPT_TIMESTAMP:
            if (rec.value) return -EINVAL;
            tp->peer_opts.ts_on = 1;
            tp->tcp_hdr_bytes = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
            break;
        default:
            break;
        }
    }
    return 0;
}

}  // namespace

// The socket's transmit-stamp requests go with the last segment of a send,
// keyed by the sequence number of its last byte.
void tcp_tx_timestamp(struct sock* sk, skbuff* skb) {
    if (!sk->sk_tsflags) return;
    skbuff_shared* sh = skb_shinfo(skb);
    __sock_tx_timestamp(sk, &sh->tx_bits);
    if (sh->tx_bits & (SKBTX_HW_TSTAMP | SKBTX_ANY_SW_TSTAMP)) sh->stamp_key = TCP_SKB_CB(skb)->seg_seq + skb->len - 1;
}

namespace {

// Appends len bytes at off in pg to the buffer, merged into the last
// fragment when they continue it, else in a slot of their own with a page
// reference; the bytes are charged to the send queue.
void tcp_add_frag(struct sock* sk, skbuff* skb, page* pg, u32 off, u32 len, bool own_page) {
    skbuff_shared* sh = skb_shinfo(skb);
    skbuff_frag* last = sh->frag_count ? &sh->page_frags[sh->frag_count - 1] : nullptr;
    if (last && last->frag_page == pg && last->frag_off + last->frag_len == off) {
        last->frag_len = static_cast<u16>(last->frag_len + len);
    } else {
        get_page(pg);
        skb_fill_page_desc(skb, sh->frag_count, pg, off, len);
    }
    if (!own_page) sh->tx_bits |= SKBTX_SHARED_FRAG;
    skb->len += len;
    skb->data_len += len;
    skb->mem_charge += len;
    sk->sk_wmem_queued += static_cast<int>(len);
    sk_mem_charge(sk, static_cast<int>(len));
}

// Copies len user bytes to dst, at payload offset off. Where the device
// does not sum, the copy sums as it goes and the transmit adds only the
// header's sum; the running sum goes on only while it covers every byte
// before off. False when the user's memory faults.
bool tcp_copy_summed(const struct sock* sk, skbuff* skb, u8* dst, u32 off, u32 len, iov_iter* from) {
    if ((sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) || skb->tx_sum_len != off || off + len > 0xffff)
        return copy_from_iter(dst, len, from) == len;
    __wsum sum = 0;
    if (csum_and_copy_from_iter(dst, len, &sum, from) != len) return false;
    skb->csum = off ? csum_block_add(skb->csum, sum, off) : sum;
    skb->tx_sum_len = static_cast<u16>(off + len);
    return true;
}

// A send that failed before any byte reached a new tail buffer takes the
// empty buffer off the queue again.
void tcp_drop_empty_tail(struct sock* sk, skbuff* skb) {
    if (!skb->len && skb == tcp_send_head(sk) && tcp_skb_is_last(sk, skb)) {
        sk->sk_send_head = nullptr;
        tcp_unlink_free_skb(sk, skb, nullptr);
    }
}

// The linear room of a new segment over a route that gathers: a small
// head for segments the device cuts, else one that keeps a segment's
// fragments to whole pages.
u32 tcp_sg_linear_size(const struct sock* sk, unsigned mss_now) {
    if (sk_can_gso(sk)) return 1584;
    return mss_now >= 3632 && mss_now <= 3632 + 65536 ? 3632 : mss_now;
}

// Page-backed data (a sendpage's) go in by reference; other data are
// copied into the socket's page fragment (the writing task's, as a rule). The bytes taken, 0 when no page
// could be had, or -EFAULT.
int tcp_fill_frag(struct sock* sk, skbuff* skb, iov_iter* from, u32 copy) {
    if (from->mode & ITER_BVEC) {
        const bio_segment* seg = from->bvec;
        if (copy > seg->len - from->skip) copy = seg->len - from->skip;
        if (!sk_wmem_schedule(sk, static_cast<int>(copy))) return 0;
        tcp_add_frag(sk, skb, seg->page, seg->offset + from->skip, copy, false);
        iov_iter_advance(from, copy);
        return static_cast<int>(copy);
    }
    page_frag* pfrag = sk_page_frag(sk);
    if (!sk_page_frag_refill(sk, pfrag)) return 0;
    if (copy > static_cast<u32>(pfrag->size - pfrag->offset)) copy = pfrag->size - pfrag->offset;
    if (!sk_wmem_schedule(sk, static_cast<int>(copy))) return 0;
    u8* dst = static_cast<u8*>(page_address(pfrag->frag_page)) + pfrag->offset;
    if (copy_from_iter(dst, copy, from) != copy) return -EFAULT;
    tcp_add_frag(sk, skb, pfrag->frag_page, pfrag->offset, copy, true);
    pfrag->offset = static_cast<u16>(pfrag->offset + copy);
    return static_cast<int>(copy);
}

}  // namespace

// A send that connects: the data go in the SYN as far as they fit.
int tcp_sendmsg_fastopen(struct sock* sk, msghdr* m, int* copied, size_t size) {
    tcp_sock* tp = tcp_sk(sk);
    if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE)) return -EOPNOTSUPP;
    if (tp->fastopen_request) return -EALREADY;
    if (!sk->sk_socket) return -EINVAL;
    tp->fastopen_request = static_cast<tcp_fastopen_request*>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
    if (!tp->fastopen_request) return -ENOBUFS;
    tp->fastopen_request->data = m;
    tp->fastopen_request->size = size;
    // The connect call takes the socket lock itself.
    release_sock(sk);
    int err = inet_stream_ops.connect(sk->sk_socket, static_cast<sockaddr*>(m->msg_name), m->msg_namelen,
                                      (m->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
    lock_sock(sk);
    *copied = tp->fastopen_request ? tp->fastopen_request->copied : 0;
    tcp_free_fastopen_req(tp);
    return err;
}

int tcp_sendmsg(kiocb*, struct sock* sk, msghdr* m, size_t size) {
    tcp_sock* tp = tcp_sk(sk);
    int flags = static_cast<int>(m->msg_flags);
    int copied = 0;
    int copied_syn = 0;
    int err = 0;
    int size_goal = 0;
    lock_sock(sk);
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    if (flags & MSG_FASTOPEN) {
        err = tcp_sendmsg_fastopen(sk, m, &copied_syn, size);
        if (err == -EINPROGRESS && copied_syn > 0) {
            release_sock(sk);
            return copied_syn;
        }
        if (err) goto out_err;
    }
    // A Fast Open child may send before its handshake ends.
    if (!((1u << sk->sk_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_child_req)) {
        err = sk_stream_wait_connect(sk, &timeo);
        if (err) goto out_err;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    if (tp->repair_mode) {
        if (tp->repair_queue_id == TCP_REPAIR_QUEUE_RECV) {
            copied = tcp_send_rcvq(sk, m, iov_iter_count(&m->msg_iter));
            release_sock(sk);
            return copied;
        }
        // The send queue fills as usual; tcp_push sends nothing meanwhile.
        err = -EINVAL;
        if (tp->repair_queue_id != TCP_REPAIR_QUEUE_SEND) goto out_err;
    }
    {
        unsigned mss_now = tcp_send_mss(sk, &size_goal, flags);
        err = -EPIPE;
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) goto out_err;
        // A route that gathers takes what the linear room leaves in page
        // fragments; a page send over one that also sums attaches its page.
        const bool sg = sk->sk_route_caps & NETIF_F_SG;
        const bool by_ref = sg && (m->msg_iter.mode & ITER_BVEC) &&
                            (sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM));
        while (iov_iter_count(&m->msg_iter)) {
            skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
            int copy = 0;
            if (skb && tcp_send_head(sk) && !before(TCP_SKB_CB(skb)->seg_seq, TCP_SKB_CB(tcp_send_head(sk))->seg_seq) &&
                !(TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN)) {
                copy = size_goal - static_cast<int>(skb->len);
                if (!sg && copy > static_cast<int>(skb_tailroom(skb)))
                    copy = static_cast<int>(skb_tailroom(skb));
                else if (sg && skb_shinfo(skb)->frag_count == MAX_SKB_FRAGS && (by_ref || !skb_tailroom(skb))) {
                    // Every fragment slot taken: pushed, and a new segment.
                    tcp_mark_push(tp, skb);
                    copy = 0;
                }
            }
            if (copy <= 0) {
                if (!sk_stream_memory_free(sk)) goto wait_for_sndbuf;
                // Linear buffers: sized to the data at hand, up to the goal.
                u32 want = iov_iter_count(&m->msg_iter);
                if (want < 2048) want = 2048;
                if (want > static_cast<u32>(size_goal)) want = static_cast<u32>(size_goal);
                skb = sk_stream_alloc_skb(sk, by_ref ? 0 : sg ? tcp_sg_linear_size(sk, mss_now) : want);
                if (!skb) goto wait_for_memory;
                skb_entail(sk, skb);
                copy = sg ? size_goal : static_cast<int>(want);
            }
            if (static_cast<u32>(copy) > iov_iter_count(&m->msg_iter)) copy = static_cast<int>(iov_iter_count(&m->msg_iter));
            if (sg && (by_ref || !skb_tailroom(skb))) {
                copy = tcp_fill_frag(sk, skb, &m->msg_iter, static_cast<u32>(copy));
                if (copy <= 0) {
                    tcp_drop_empty_tail(sk, skb);
                    if (!copy) goto wait_for_memory;
                    err = -EFAULT;
                    goto do_error;
                }
            } else {
                if (static_cast<u32>(copy) > skb_tailroom(skb)) copy = static_cast<int>(skb_tailroom(skb));
                u32 off = skb->len;
                u8* dst = skb_put(skb, static_cast<u32>(copy));
                if (!tcp_copy_summed(sk, skb, dst, off, static_cast<u32>(copy), &m->msg_iter)) {
                    skb_trim(skb, off);
                    tcp_drop_empty_tail(sk, skb);
                    err = -EFAULT;
                    goto do_error;
                }
            }
            if (!copied) TCP_SKB_CB(skb)->hdr_flags &= ~TCPHDR_PSH;
            tp->queued_end_seq += static_cast<u32>(copy);
            TCP_SKB_CB(skb)->seg_end_seq += static_cast<u32>(copy);
            TCP_SKB_CB(skb)->seg_count = 0;
            copied += copy;
            if (!iov_iter_count(&m->msg_iter)) {
                tcp_tx_timestamp(sk, skb);
                break;
            }
            // Urgent data go out whole, with the pointer set at their end;
            // a queue under repair fills without sending.
            if (skb->len < static_cast<u32>(size_goal) || (flags & MSG_OOB) || tp->repair_mode) continue;
            // A long write is pushed again each half of the peer's largest
            // window; short of that only a full send head leaves now.
            if (tcp_forced_push(tp)) {
                tcp_mark_push(tp, skb);
                __tcp_push_pending_frames(sk, mss_now, 4);
            } else if (skb == tcp_send_head(sk)) {
                tcp_push_one(sk, mss_now);
            }
            continue;
        wait_for_sndbuf:
            set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        wait_for_memory:
            if (copied) tcp_push(sk, flags & ~MSG_MORE, mss_now, 4, size_goal);
            err = sk_stream_wait_memory(sk, &timeo);
            if (err) goto do_error;
            mss_now = tcp_send_mss(sk, &size_goal, flags);
        }
        if (copied) tcp_push(sk, flags, mss_now, tp->nagle_mode, size_goal);
    }
    release_sock(sk);
    return copied + copied_syn;
do_error:
    if (copied + copied_syn) {
        if (copied) tcp_push(sk, flags, tcp_current_mss(sk), tp->nagle_mode, size_goal);
        release_sock(sk);
        return copied + copied_syn;
    }
out_err:
    err = sk_stream_error(sk, flags, err);
    release_sock(sk);
    return err;
}

void tcp_cleanup_rbuf(struct sock* sk, int copied) {
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    bool time_to_ack = false;
    if (skbuff* head = skb_peek(&sk->sk_receive_queue))
        WARN(!after(TCP_SKB_CB(head)->seg_end_seq, tp->read_seq), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
             tp->read_seq, TCP_SKB_CB(head)->seg_end_seq, tp->recv_next);
    if (icsk->delack.delack_pending & ICSK_ACK_SCHED) {
        if (icsk->delack.delack_blocked || tp->recv_next - tp->window_update_seq > icsk->delack.rcv_mss ||
            (copied > 0 &&
             ((icsk->delack.delack_pending & ICSK_ACK_PUSHED2) ||
              ((icsk->delack.delack_pending & ICSK_ACK_PUSHED) && !icsk->delack.pingpong)) &&
             !atomic_read(&sk->sk_rmem_alloc)))
            time_to_ack = true;
    }
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        s32 win = static_cast<s32>(tp->window_update_seq + tp->recv_window - tp->recv_next);
        if (win < 0) win = 0;
        if (2u * static_cast<u32>(win) <= tp->recv_window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2u * static_cast<u32>(win)) time_to_ack = true;
        }
    }
    if (time_to_ack) tcp_send_ack(sk);
}

namespace {

// The segments held for this reader, processed in its own context (and
// copied into its message where they can be). Soft interrupts are off, as
// for the backlog: the receive path runs as it does in them; the copies
// turn them back on (tcp_copy_to_reader).
void tcp_prequeue_process(struct sock* sk) {
    NET_INC_STATS(NET_MIB_TCPPREQUEUED);
    local_bh_disable();
    tcp_pending_flush(sk);
    local_bh_enable();
}

// What the input path copied into the reader's message since `*len` was
// handed to it as reader_len: counted under `counter` and taken off `*len`.
int tcp_reader_took(const tcp_sock* tp, size_t* len, int counter) {
    const int chunk = static_cast<int>(*len) - tp->reader.reader_len;
    if (chunk) {
        NET_ADD_STATS(counter, static_cast<unsigned long>(chunk));
        *len -= static_cast<size_t>(chunk);
    }
    return chunk;
}

int tcp_recvmsg(kiocb*, struct sock* sk, msghdr* m, size_t len, int nonblock, int flags, int* addr_len) {
    tcp_sock* tp = tcp_sk(sk);
    task_struct* reader = nullptr;  // this call, once registered as the socket's reader
    int copied = 0;
    int err = -ENOTCONN;
    if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
    // Before sleeping for data, poll the device they would come from.
    if (sk_can_busy_loop(sk) && skb_queue_empty(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
        (void)sk_busy_loop(sk, nonblock);
    lock_sock(sk);
    if (sk->sk_state == TCP_LISTEN) goto out;
    if (tp->repair_mode) {
        // A queue under repair is only looked at, never consumed.
        err = -EPERM;
        if (!(flags & MSG_PEEK)) goto out;
        if (tp->repair_queue_id == TCP_REPAIR_QUEUE_SEND) {
            err = tcp_repair_peek_sndq(sk, m, len);
            goto out;
        }
        err = -EINVAL;
        if (tp->repair_queue_id != TCP_REPAIR_QUEUE_RECV) goto out;
        nonblock = 1;
    }
    {
        long timeo = sock_rcvtimeo(sk, nonblock);
        if (flags & MSG_OOB) {
            err = tcp_recv_urg(sk, m, static_cast<int>(len), flags);
            goto out;
        }
        u32 peek_seq = tp->read_seq;
        u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_seq;
        int target = (flags & MSG_WAITALL) ? static_cast<int>(len)
                                           : (sk->sk_rcvlowat < static_cast<int>(len) ? sk->sk_rcvlowat : static_cast<int>(len));
        if (target < 1) target = 1;
        while (len > 0) {
            // The urgent mark ends a read that already has bytes, so that
            // the reader learns where the urgent data were.
            if (tp->urgent_state && tp->urgent_seq == *seq) {
                if (copied) break;
                if (signal_pending(current)) {
                    copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                    break;
                }
            }
            skbuff* skb = nullptr;
            u32 offset = 0;
            bool found_fin = false;
            for (skbuff* s = skb_peek(&sk->sk_receive_queue); s; s = skb_peek_next(s, &sk->sk_receive_queue)) {
                // Bytes before the cursor were read: a segment past it is a
                // hole that the queue never has.
                if (WARN(before(*seq, TCP_SKB_CB(s)->seg_seq), "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n",
                         *seq, TCP_SKB_CB(s)->seg_seq, tp->recv_next, flags))
                    break;
                offset = *seq - TCP_SKB_CB(s)->seg_seq;
                if (offset < s->len) {
                    skb = s;
                    break;
                }
                if (TCP_SKB_CB(s)->hdr_flags & TCPHDR_FIN) {
                    skb = s;
                    found_fin = true;
                    break;
                }
                // A segment read whole leaves the queue unless peeked at.
                WARN(!(flags & MSG_PEEK), "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
                     TCP_SKB_CB(s)->seg_seq, tp->recv_next, flags);
            }
            if (skb && !found_fin) {
                u32 used = skb->len - offset;
                if (len < used) used = static_cast<u32>(len);
                if (tp->urgent_state) {
                    u32 urg_offset = tp->urgent_seq - *seq;
                    if (urg_offset < used) {
                        if (urg_offset) {
                            used = urg_offset;
                        } else if (!sock_flag(sk, SOCK_URGINLINE)) {
                            // Out of line: the urgent byte is not part of the stream.
                            ++*seq;
                            offset++;
                            used--;
                        }
                    }
                }
                if (used && !(flags & MSG_TRUNC)) {
                    if (skb_copy_datagram_iter(skb, static_cast<int>(offset), &m->msg_iter, static_cast<int>(used))) {
                        if (!copied) copied = -EFAULT;
                        break;
                    }
                }
                *seq += used;
                copied += static_cast<int>(used);
                len -= used;
                tcp_rcv_space_adjust(sk);
                if (tp->urgent_state && after(tp->read_seq, tp->urgent_seq)) {
                    tp->urgent_state = 0;
                    tcp_fast_path_check(sk);
                }
                if (used + offset < skb->len) continue;
                if (TCP_SKB_CB(skb)->hdr_flags & TCPHDR_FIN) {
                    found_fin = true;
                } else {
                    if (!(flags & MSG_PEEK)) {
                        __skb_unlink(skb, &sk->sk_receive_queue);
                        kfree_skb(skb);
                    }
                    continue;
                }
            }
            if (found_fin) {
                ++*seq;
                if (!(flags & MSG_PEEK)) {
                    __skb_unlink(skb, &sk->sk_receive_queue);
                    kfree_skb(skb);
                }
                break;
            }
            // Nothing to copy now.
            if (copied >= target && !sk->sk_backlog_tail) break;
            if (copied) {
                if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                    signal_pending(current))
                    break;
            } else {
                if (sock_flag(sk, SOCK_DONE)) break;
                if (sk->sk_err) {
                    copied = sock_error(sk);
                    break;
                }
                if (sk->sk_shutdown & RCV_SHUTDOWN) break;
                if (sk->sk_state == TCP_CLOSE) {
                    if (!sock_flag(sk, SOCK_DONE)) copied = -ENOTCONN;
                    break;
                }
                if (!timeo) {
                    copied = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    copied = sock_intr_errno(timeo);
                    break;
                }
            }
            tcp_cleanup_rbuf(sk, copied);
            // While it sleeps, the call is the socket's reader: segments
            // wait for it in pending_queue, and what it processes in its
            // own context goes straight into its message. A peek or a
            // discarding read takes data only from the queue.
            bool pending_first = false;
            if (!sysctl_tcp_low_latency && tp->reader.reader_task == reader) {
                if (!reader && !(flags & (MSG_TRUNC | MSG_PEEK))) {
                    reader = current;
                    tp->reader.reader_task = current;
                    tp->reader.reader_msg = m;
                }
                tp->reader.reader_len = static_cast<int>(len);
                WARN_ON(tp->read_seq != tp->recv_next && !(flags & (MSG_PEEK | MSG_TRUNC)));
                pending_first = !skb_queue_empty(&tp->reader.pending_queue);
            }
            if (!pending_first) {
                if (copied >= target) {
                    release_sock(sk);
                    lock_sock(sk);
                } else {
                    sk_wait_data(sk, &timeo);
                }
                if (reader) copied += tcp_reader_took(tp, &len, NET_MIB_TCPDIRECTCOPYFROMBACKLOG);
            }
            if (pending_first ||
                (reader && tp->recv_next == tp->read_seq && !skb_queue_empty(&tp->reader.pending_queue))) {
                tcp_prequeue_process(sk);
                copied += tcp_reader_took(tp, &len, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
            }
            if ((flags & MSG_PEEK) && before(peek_seq, tp->read_seq)) peek_seq = tp->read_seq;
        }
        // Nothing may stay held for a reader that leaves: what is left is
        // processed now, into the message only when this call returns data
        // anyway.
        if (reader && !skb_queue_empty(&tp->reader.pending_queue)) {
            tp->reader.reader_len = copied > 0 ? static_cast<int>(len) : 0;
            tcp_prequeue_process(sk);
            if (copied > 0) copied += tcp_reader_took(tp, &len, NET_MIB_TCPDIRECTCOPYFROMPREQUEUE);
        }
        // Whatever this call set goes with it (a peek or a discarding read
        // sets the length without registering).
        if (tp->reader.reader_task == reader && (reader || tp->reader.reader_len)) {
            tp->reader.reader_task = nullptr;
            tp->reader.reader_len = 0;
        }
        tcp_cleanup_rbuf(sk, copied);
        release_sock(sk);
        return copied;
    }
out:
    release_sock(sk);
    return err;
}

int tcp_ioctl(struct sock* sk, int cmd, unsigned long arg) {
    tcp_sock* tp = tcp_sk(sk);
    int answ;
    switch (cmd) {
    case TCP_IOC_INQ: {
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        bool slow = lock_sock_fast(sk);
        if ((1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
            answ = 0;
        } else {
            answ = static_cast<int>(tp->recv_next - tp->read_seq);
            if (answ && sock_flag(sk, SOCK_DONE)) answ--;
            // Readable up to the urgent byte when it is read out of line.
            if (tp->urgent_state && !sock_flag(sk, SOCK_URGINLINE) && before(tp->urgent_seq, tp->recv_next) &&
                !before(tp->urgent_seq, tp->read_seq))
                answ = static_cast<int>(tp->urgent_seq - tp->read_seq);
        }
        unlock_sock_fast(sk, slow);
        break;
    }
    case TCP_IOC_ATMARK:
        answ = tcp_urg_at_mark(tp);
        break;
    case TCP_IOC_OUTQ:
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        answ = (1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))
                   ? 0
                   : static_cast<int>(tp->queued_end_seq - tp->send_unacked);
        break;
    case TCP_IOC_OUTQ_UNSENT:
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        answ = (1u << sk->sk_state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))
                   ? 0
                   : static_cast<int>(tp->queued_end_seq - tp->send_next);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(answ, reinterpret_cast<int*>(arg));
}

int tcp_setsockopt(struct sock* sk, int level, int optname, char* optval, unsigned optlen) {
    if (level != SOL_TCP) return inet_csk(sk)->af_ops->setsockopt(sk, level, optname, optval, optlen);
    if (optname == TCP_CONGESTION) {
        // A name of at most 15 bytes; a longer one is cut and then not found.
        char name[TCP_CA_NAME_MAX] = {};
        if (static_cast<int>(optlen) < 1) return -EINVAL;
        unsigned n = optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1;
        if (strncpy_from_user(name, optval, n) < 0) return -EFAULT;
        lock_sock(sk);
        int err = tcp_set_congestion_control(sk, name);
        release_sock(sk);
        return err;
    }
    if (optlen < sizeof(int)) return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int*>(optval))) return -EFAULT;
    tcp_sock* tp = tcp_sk(sk);
    int err = 0;
    lock_sock(sk);
    switch (optname) {
    case TCP_NODELAY:
        if (val) {
            tp->nagle_mode |= 1 | 4;
            tcp_push_pending_frames(sk);
        } else {
            tp->nagle_mode &= ~1;
        }
        break;
    case TCP_CORK:
        if (val) {
            tp->nagle_mode |= 2;
        } else {
            tp->nagle_mode &= ~2;
            if (tp->nagle_mode & 1) tp->nagle_mode |= 4;
            tcp_push_pending_frames(sk);
        }
        break;
    case TCP_MAXSEG:
        if (val && (val < static_cast<int>(TCP_MIN_MSS) || val > 32767)) err = -EINVAL;
        else tp->peer_opts.user_mss_limit = static_cast<u16>(val);
        break;
    case TCP_KEEPIDLE:
        if (val < 1 || val > 32767) {
            err = -EINVAL;
        } else {
            tp->keepalive_idle = static_cast<u32>(val) * HZ;
            if (sock_flag(sk, SOCK_KEEPOPEN) && !((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))))
            {
                const u32 elapsed = keepalive_time_elapsed(tp);
                tcp_reset_keepalive_timer(sk, elapsed < tp->keepalive_idle ? tp->keepalive_idle - elapsed : 0);
            }
        }
        break;
    case TCP_KEEPINTVL:
        if (val < 1 || val > 32767) err = -EINVAL;
        else tp->keepalive_interval = static_cast<u32>(val) * HZ;
        break;
    case TCP_KEEPCNT:
        if (val < 1 || val > 127) err = -EINVAL;
        else tp->keepalive_probe_limit = static_cast<u8>(val);
        break;
    case TCP_SYNCNT:
        if (val < 1 || val > 127) err = -EINVAL;
        else inet_csk(sk)->syn_retries = static_cast<u8>(val);
        break;
    case TCP_WINDOW_CLAMP:
        if (val) {
            const u32 clamp = static_cast<u32>(val);
            tp->recv_window_clamp = clamp < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : clamp;
        } else if (sk->sk_state == TCP_CLOSE) {
            tp->recv_window_clamp = 0;
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_QUICKACK: {
        inet_connection_sock* icsk = inet_csk(sk);
        if (!val) {
            icsk->delack.pingpong = 1;
        } else {
            icsk->delack.pingpong = 0;
            // An ACK waiting for the delayed-ACK timer goes now, if the
            // reader has taken the data.
            if (((1u << sk->sk_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) &&
                (icsk->delack.delack_pending & ICSK_ACK_SCHED)) {
                icsk->delack.delack_pending |= ICSK_ACK_PUSHED;
                tcp_cleanup_rbuf(sk, 1);
                if (!(val & 1)) icsk->delack.pingpong = 1;
            }
        }
        break;
    }
    case TCP_LINGER2:
        if (val < 0) tp->fin_wait2_timeout = -1;
        else if (val > sysctl_tcp_fin_timeout / HZ) tp->fin_wait2_timeout = 0;
        else tp->fin_wait2_timeout = val * HZ;
        break;
    case TCP_DEFER_ACCEPT:
        inet_csk(sk)->accept_queue.defer_accept = secs_to_synack_timeouts(val);
        break;
    case TCP_THIN_LINEAR_TIMEOUTS:
        if (val < 0 || val > 1) err = -EINVAL;
        else tp->thin_linear_rto = val;
        break;
    case TCP_THIN_DUPACK:
        if (val < 0 || val > 1) {
            err = -EINVAL;
        } else {
            tp->thin_dupack_on = val;
            if (val) tp->early_retrans_on = 0;
        }
        break;
    case TCP_USER_TIMEOUT:
        if (val < 0) err = -EINVAL;
        else inet_csk(sk)->user_timeout = static_cast<u32>(msecs_to_jiffies(static_cast<unsigned>(val)));
        break;
    case TCP_REPAIR:
        if (!capable(CAP_NET_ADMIN) || !((1u << sk->sk_state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE)))) {
            err = -EPERM;
        } else if (val == 1) {
            tp->repair_mode = 1;
            // A restored socket takes its port back though another still holds it.
            sk_set_reuse_mode(sk, SK_FORCE_REUSE);
            tp->repair_queue_id = TCP_REPAIR_QUEUE_NONE;
        } else if (val == 0) {
            // A queue chosen in repair mode must not outlive it.
            tp->repair_mode = 0;
            sk_set_reuse_mode(sk, SK_NO_REUSE);
            tp->repair_queue_id = TCP_REPAIR_QUEUE_NONE;
            // The restored send queue was sent by the connection's former
            // self: the peer may acknowledge it before it goes again here.
            // Its segments have no send time here: none times the round trip.
            if (after(tp->queued_end_seq, tcp_sent_end_seq(tp))) {
                tp->go_back_end_seq = tp->queued_end_seq;
                tp->go_back_on = 1;
                for (skbuff* skb = tcp_send_head(sk); skb; skb = tcp_skb_is_last(sk, skb) ? nullptr : skb->q_next)
                    TCP_SKB_CB(skb)->sack_bits |= TCPCB_EVER_RETRANS;
            }
            // The window the connection was saved with may be stale: the
            // peer's answer brings its own, and its ACK sends what waits.
            tcp_send_window_probe(sk);
        } else {
            err = -EINVAL;
        }
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair_mode) err = -EPERM;
        else if (val < TCP_REPAIR_QUEUE_NONE || val > TCP_REPAIR_QUEUE_SEND) err = -EINVAL;
        else tp->repair_queue_id = static_cast<u8>(val);
        break;
    case TCP_QUEUE_SEQ:
        // Only a connection being rebuilt may choose its sequence numbers.
        if (!tp->repair_mode || sk->sk_state != TCP_CLOSE) err = -EPERM;
        else if (tp->repair_queue_id == TCP_REPAIR_QUEUE_SEND) tp->queued_end_seq = static_cast<u32>(val);
        else if (tp->repair_queue_id == TCP_REPAIR_QUEUE_RECV) tp->recv_next = static_cast<u32>(val);
        else err = -EINVAL;
        break;
    case TCP_NOTSENT_LOWAT:
        tp->unsent_lowat = static_cast<u32>(val);
        sk->sk_write_space(sk);
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair_mode) err = -EPERM;
        else tp->tstamp_offset = static_cast<u32>(val) - tcp_time_stamp();
        break;
    case TCP_FASTOPEN:
        if (val >= 0 && ((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))))
            err = fastopen_init_queue(sk, val);
        else
            err = -EINVAL;
        break;
    case TCP_REPAIR_OPTIONS:
        if (!tp->repair_mode) {
            err = -EINVAL;
        } else if (sk->sk_state != TCP_ESTABLISHED) {
            err = -EPERM;
        } else {
            err = tcp_repair_set_options(tp, optval, optlen);
            if (inet_csk(sk)->pmtu_cookie) tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
        }
        break;
    default:
        err = -ENOPROTOOPT;
    }
    release_sock(sk);
    return err;
}

int tcp_getsockopt(struct sock* sk, int level, int optname, char* optval, int* optlen) {
    if (level != SOL_TCP) return inet_csk(sk)->af_ops->getsockopt(sk, level, optname, optval, optlen);
    int len;
    if (get_user(len, optlen)) return -EFAULT;
    if (len < 0) return -EINVAL;
    if (optname == TCP_INFO) {
        conn_info info;
        tcp_get_info(sk, &info);
        if (len > static_cast<int>(sizeof(info))) len = sizeof(info);
        if (put_user(len, optlen) || copy_to_user(optval, &info, static_cast<unsigned>(len))) return -EFAULT;
        return 0;
    }
    if (optname == TCP_CONGESTION) {
        const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
        if (len > TCP_CA_NAME_MAX) len = TCP_CA_NAME_MAX;
        if (put_user(len, optlen)) return -EFAULT;
        if (ca && copy_to_user(optval, ca->name, static_cast<unsigned>(len))) return -EFAULT;
        return 0;
    }
    tcp_sock* tp = tcp_sk(sk);
    int val;
    switch (optname) {
    case TCP_NODELAY: val = (tp->nagle_mode & 1) ? 1 : 0; break;
    case TCP_CORK: val = (tp->nagle_mode & 2) ? 1 : 0; break;
    case TCP_MAXSEG:
        val = static_cast<int>(tp->current_mss);
        if (!val && ((1u << sk->sk_state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))) val = tp->peer_opts.user_mss_limit;
        if (tp->repair_mode) val = tp->peer_opts.peer_mss_limit;
        break;
    case TCP_THIN_LINEAR_TIMEOUTS: val = tp->thin_linear_rto; break;
    case TCP_THIN_DUPACK: val = tp->thin_dupack_on; break;
    case TCP_USER_TIMEOUT: val = static_cast<int>(jiffies_to_msecs(inet_csk(sk)->user_timeout)); break;
    case TCP_REPAIR: val = tp->repair_mode; break;
    case TCP_NOTSENT_LOWAT: val = static_cast<int>(tp->unsent_lowat); break;
    case TCP_TIMESTAMP: val = static_cast<int>(tcp_time_stamp() + tp->tstamp_offset); break;
    case TCP_FASTOPEN: {
        const fastopen_queue* fq = inet_csk(sk)->accept_queue.fastopen_queue;
        val = fq ? fq->max_pending_children : 0;
        break;
    }
    case TCP_REPAIR_QUEUE:
        if (!tp->repair_mode) return -EINVAL;
        val = tp->repair_queue_id;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue_id == TCP_REPAIR_QUEUE_SEND) val = static_cast<int>(tp->queued_end_seq);
        else if (tp->repair_queue_id == TCP_REPAIR_QUEUE_RECV) val = static_cast<int>(tp->recv_next);
        else return -EINVAL;
        break;
    case TCP_KEEPIDLE: val = static_cast<int>(keepalive_time_when(tp) / HZ); break;
    case TCP_KEEPINTVL: val = static_cast<int>(keepalive_intvl_when(tp) / HZ); break;
    case TCP_KEEPCNT: val = keepalive_probes(tp); break;
    case TCP_SYNCNT:
        val = inet_csk(sk)->syn_retries ? inet_csk(sk)->syn_retries : sysctl_tcp_syn_retries;
        break;
    case TCP_WINDOW_CLAMP: val = static_cast<int>(tp->recv_window_clamp); break;
    case TCP_QUICKACK: val = !inet_csk(sk)->delack.pingpong; break;
    case TCP_DEFER_ACCEPT: val = synack_timeouts_to_secs(inet_csk(sk)->accept_queue.defer_accept); break;
    case TCP_LINGER2:
        val = tp->fin_wait2_timeout;
        if (val >= 0) val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
        break;
    default: return -ENOPROTOOPT;
    }
    if (len > static_cast<int>(sizeof(int))) len = sizeof(int);
    if (put_user(len, optlen)) return -EFAULT;
    if (copy_to_user(optval, &val, static_cast<unsigned>(len))) return -EFAULT;
    return 0;
}

// Writers stop while as many bytes as the low-water mark wait unsent
// (the mark, or the sysctl when none is set; -1 there: no limit), so
// that they write late rather than queue data that would go stale.
bool tcp_stream_memory_free(const struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    const u32 lowat = tp->unsent_lowat ? tp->unsent_lowat : static_cast<u32>(sysctl_tcp_notsent_lowat);
    return tp->queued_end_seq - tp->send_next < lowat;
}

void tcp_enter_memory_pressure(struct sock*) {
    if (tcp_memory_pressure) return;
    NET_INC_STATS(NET_MIB_TCPMEMORYPRESSURES);
    tcp_memory_pressure = 1;
}

}  // namespace

void tcp_get_info(const struct sock* sk, conn_info* info) {
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    const u32 now = tcp_time_stamp();
    *info = {};
    info->ci_state = sk->sk_state;
    info->ci_ca_state = icsk->ca_state & 0x7f;
    info->ci_retransmits = icsk->retransmits;
    info->ci_probes = icsk->probes_out;
    info->ci_backoff = icsk->backoff;
    if (tp->peer_opts.ts_on) info->ci_options |= TCPI_OPT_TIMESTAMPS;
    if (tcp_is_sack(tp)) info->ci_options |= TCPI_OPT_SACK;
    if (tp->ecn_state & TCP_ECN_OK) info->ci_options |= TCPI_OPT_ECN;
    if (tp->ecn_state & TCP_ECN_SEEN) info->ci_options |= TCPI_OPT_ECN_SEEN;
    if (tp->syn_data_was_acked) info->ci_options |= TCPI_OPT_SYN_DATA;
    if (tp->peer_opts.wscale_on) {
        info->ci_options |= TCPI_OPT_WSCALE;
        info->ci_wscales = static_cast<u8>(tp->peer_opts.send_wscale | tp->peer_opts.recv_wscale << 4);
    }
    info->ci_rto_us = jiffies_to_usecs(icsk->rto);
    info->ci_ato_us = jiffies_to_usecs(icsk->delack.ato);
    info->ci_send_mss = tp->current_mss;
    info->ci_recv_mss = icsk->delack.rcv_mss;
    if (sk->sk_state == TCP_LISTEN) {
        info->ci_unacked = sk->sk_ack_backlog;
        info->ci_sacked = sk->sk_max_ack_backlog;
    } else {
        info->ci_unacked = tp->segs_unacked;
        info->ci_sacked = tp->segs_sacked;
    }
    info->ci_lost = tp->segs_lost;
    info->ci_fackets = tp->segs_fack;
    info->ci_retrans = tp->segs_retrans;
    info->ci_last_data_sent_ms = jiffies_to_msecs(now - tp->last_data_send_stamp);
    info->ci_last_data_recv_ms = jiffies_to_msecs(now - icsk->delack.lrcvtime);
    info->ci_last_ack_recv_ms = jiffies_to_msecs(now - tp->last_ack_recv_stamp);
    info->ci_pmtu = icsk->pmtu_cookie;
    info->ci_recv_ssthresh = tp->recv_window_thresh;
    info->ci_rtt_us = tp->srtt_us8 >> 3;
    info->ci_rttvar_us = tp->rtt_dev_us4 >> 2;
    info->ci_send_ssthresh = tp->ssthresh;
    info->ci_send_cwnd = tp->cwnd;
    info->ci_adv_mss = tp->advertised_mss;
    info->ci_reorder = tp->reorder_metric;
    info->ci_recv_rtt_us = jiffies_to_usecs(tp->recv_rtt.rtt) >> 3;
    info->ci_recv_space = tp->recv_space.space;
    info->ci_retrans_total = tp->retrans_total;
    // An unlimited rate (32-bit all ones) reads as all ones in 64 bits.
    info->ci_pacing_rate = sk->sk_pacing_rate != ~0u ? sk->sk_pacing_rate : ~0ull;
    info->ci_max_pacing_rate = sk->sk_max_pacing_rate != ~0u ? sk->sk_max_pacing_rate : ~0ull;
}

unsigned tcp_poll(file* f, socket* sock, poll_wait_table* wait) {
    struct sock* sk = sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    sock_rps_record_flow(sk);
    poll_wait(f, sk_sleep(sk), wait);
    if (sk->sk_state == TCP_LISTEN) return inet_csk(sk)->accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;
    unsigned mask = 0;
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    if (sk->sk_state != TCP_SYN_SENT && (sk->sk_state != TCP_SYN_RECV || tp->fastopen_child_req)) {
        int target = sk->sk_rcvlowat > 1 ? sk->sk_rcvlowat : 1;
        // An out-of-line urgent byte at the cursor is not normal data.
        if (tcp_urg_at_mark(tp) && !sock_flag(sk, SOCK_URGINLINE)) target++;
        if (static_cast<s32>(tp->recv_next - tp->read_seq) >= target) mask |= POLLIN | POLLRDNORM;
        if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
            if (sk_stream_is_writeable(sk)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
                set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
                smp_mb();
                if (sk_stream_is_writeable(sk)) mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            mask |= POLLOUT | POLLWRNORM;
        }
    }
    if (tp->urgent_state & TCP_URG_VALID) mask |= POLLPRI;
    if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
    return mask;
}

proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .bind = nullptr,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .stream_memory_free = tcp_stream_memory_free,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = 272,
    .obj_size = sizeof(tcp_sock),
    .slab_flags = SLAB_RCU_FREE,  // established and listener lookups take no lock
    .rsk_prot = &tcp_request_sock_ops,
    .twsk_prot = &tcp_timewait_sock_ops,
    .name = "TCP",
};

void __init tcp_init() {
    inet_hashinfo* h = &tcp_hashinfo;
    h->bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0, SLAB_HWCACHE_ALIGN,
                                              inet_bind_bucket_ctor);
    if (!h->bind_bucket_cache) panic("tcp_init: Cannot alloc tcp_bind_bucket cache.\n");
    inet_twdr_init(&tcp_death_row, h);
    unsigned long pages = nr_free_buffer_pages();
    unsigned long want = thash_entries;
    if (!want) {
        unsigned long bytes = pages * PAGE_SIZE;
        want = bytes >> 17;
        if (want > 524288) want = 524288;
    }
    // Whatever the boot option asks, the table takes at most a sixteenth
    // of memory.
    const unsigned long most = (nr_all_pages << PAGE_SHIFT) / 16 / sizeof(inet_ehash_bucket);
    if (want > most) want = rounddown_pow_of_two(static_cast<u32>(most));
    if (want < 16) want = 16;
    unsigned entries = roundup_pow_of_two(static_cast<u32>(want));
    h->established_hash = static_cast<inet_ehash_bucket*>(tcp_alloc_table(&entries, sizeof(inet_ehash_bucket)));
    if (!h->established_hash) panic("TCP: failed to alloc established table\n");
    for (unsigned i = 0; i < entries; i++) INIT_HLIST_NULLS_HEAD(&h->established_hash[i].chain, i);
    h->established_mask = entries - 1;
    const unsigned cpus = num_possible_cpus();
    unsigned nlocks = cpus < 4 ? 256 : cpus < 8 ? 512 : cpus < 16 ? 1024 : cpus < 32 ? 2048 : 4096;
    // A bucket's lock is found from its hash: never more locks than buckets.
    if (nlocks > entries) nlocks = entries;
    h->established_locks = static_cast<spinlock*>(kmalloc(nlocks * sizeof(spinlock), GFP_KERNEL));
    if (!h->established_locks) panic("TCP: failed to alloc ehash_locks");
    for (unsigned i = 0; i < nlocks; i++) spin_lock_init(&h->established_locks[i]);
    h->established_lock_mask = nlocks - 1;
    unsigned bsize = entries > 65536 ? 65536 : entries;
    h->bind_hash = static_cast<inet_bind_hashbucket*>(tcp_alloc_table(&bsize, sizeof(inet_bind_hashbucket)));
    if (!h->bind_hash) panic("TCP: failed to alloc bind table\n");
    for (unsigned i = 0; i < bsize; i++) {
        spin_lock_init(&h->bind_hash[i].lock);
        h->bind_hash[i].chain.first = nullptr;
    }
    h->bind_hash_size = bsize;
    sysctl_max_syn_backlog = entries / 256 > 128 ? static_cast<int>(entries / 256) : 128;
    sysctl_tcp_max_tw_buckets = static_cast<int>(entries / 2);
    sysctl_tcp_max_orphans = static_cast<int>(entries / 2);
    long limit = pages < 1024 ? 128 : static_cast<long>(pages / 8);
    long q = limit / 4;
    sysctl_tcp_mem[0] = 3 * q;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = 6 * q;
    long m = static_cast<long>(pages) * 32;
    sysctl_tcp_wmem[2] = static_cast<int>(m < 4194304 ? (m > 65536 ? m : 65536) : 4194304);
    sysctl_tcp_rmem[2] = static_cast<int>(m < 6291456 ? (m > 87380 ? m : 87380) : 6291456);
    pr_info("TCP: Hash tables configured (established %u bind %u)\n", entries, bsize);
    tcp_cong_init();
    tcp_metrics_init();
    tcp_tasklet_init();
}
