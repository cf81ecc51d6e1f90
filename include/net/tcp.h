// TCP: the socket record, the per-segment control block, the header and
// its options, the global tables and limits, and the entry points the
// parts of the protocol call on each other.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/tcp_cong.h>
#include <ulvek/byteorder.h>
#include <ulvek/jiffies.h>
#include <ulvek/math64.h>
#include <ulvek/skbuff.h>
#include <ulvek/timekeeping.h>
#include <ulvek/types.h>
#include <uapi/ulvek/socket.h>

constexpr u8 TCP_FIN_WAIT2 = 5;
constexpr int TCP_STATE_COUNT = 12;
static constexpr unsigned tcpf(u8 state) { return 1u << state; }

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 res1 : 4, doff : 4;
    u8 flags;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);

constexpr u8 TCPHDR_FIN = 0x01;
constexpr u8 TCPHDR_SYN = 0x02;
constexpr u8 TCPHDR_RST = 0x04;
constexpr u8 TCPHDR_PSH = 0x08;
constexpr u8 TCPHDR_ACK = 0x10;
constexpr u8 TCPHDR_URG = 0x20;
constexpr u8 TCPHDR_ECE = 0x40;
constexpr u8 TCPHDR_CWR = 0x80;

static inline tcphdr* tcp_hdr(const skbuff* skb) { return reinterpret_cast<tcphdr*>(skb_transport_header(skb)); }

// Option kinds and lengths.
constexpr u8 TCPOPT_EOL = 0;
constexpr u8 TCPOPT_NOP = 1;
constexpr u8 TCPOPT_MSS = 2;
constexpr u8 TCPOPT_WINDOW = 3;
constexpr u8 TCPOPT_SACK_PERM = 4;
constexpr u8 TCPOPT_SACK = 5;
constexpr u8 TCPOPT_TIMESTAMP = 8;
constexpr u8 TCPOPT_EXP = 254;  // experimental kind: Fast Open behind its magic
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr int TCP_MAX_WSCALE = 14;
constexpr unsigned TCPOLEN_TSTAMP_ALIGNED = 12;  // NOP, NOP, kind, length, two words
constexpr u8 TCPOLEN_TIMESTAMP = 10;              // kind, length, two words
constexpr int TCP_NUM_SACKS = 4;
// TS.Recent older than this no longer rejects segments (24 days, seconds).
constexpr u32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
constexpr u32 TCP_PAWS_MSL = 60;  // seconds after which a reset passes PAWS

constexpr u32 TCP_MSS_DEFAULT = 536;
constexpr u32 TCP_MIN_MSS = 88;
constexpr unsigned TCP_TIMEOUT_INIT = HZ;
// The first congestion window of a connection, in segments.
constexpr u32 TCP_INIT_CWND = 10;
constexpr unsigned TCP_RTO_MIN = HZ / 5;
constexpr unsigned TCP_RTO_MAX = 120 * HZ;
// The retry of a send our own queue refused.
constexpr unsigned TCP_RESOURCE_PROBE_INTERVAL = HZ / 2;
constexpr unsigned TCP_DELACK_MIN = HZ / 25;
constexpr unsigned TCP_DELACK_MAX = HZ / 5;
constexpr unsigned TCP_ATO_MIN = HZ / 25;
constexpr unsigned TCP_TIMEWAIT_LEN = 60 * HZ;
constexpr unsigned TCP_FIN_TIMEOUT = 60 * HZ;
constexpr unsigned TCP_KEEPALIVE_TIME = 7200 * HZ;
constexpr unsigned TCP_KEEPALIVE_INTVL = 75 * HZ;
constexpr int TCP_KEEPALIVE_PROBES = 9;
constexpr unsigned TCP_SYNQ_INTERVAL = HZ / 5;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
constexpr int TCP_RETR1 = 3;
constexpr int TCP_RETR2 = 15;
constexpr int TCP_SYN_RETRIES = 6;
constexpr int TCP_SYNACK_RETRIES = 5;

// The TCP view of a buffer's control area.
struct tcp_seg_cb {
    u32 seg_seq;
    u32 seg_end_seq;
    union {
        u32 timewait_isn;
        u32 seg_count;
    };
    u8 hdr_flags;
    u8 sack_bits;
    u8 tos_byte;
    u8 sack_off;  // offset of a received SACK option in the TCP header; 0: none
    u32 seg_ack;
    // When the segment was last sent, on both clocks: jiffies (the
    // timestamp option's clock) and TCP's microsecond clock (RTT samples).
    u32 when;
    u32 when_us;
};
// Behind the IPv4 control block: a listener still reads a SYN's IP
// options from it.
constexpr size_t TCP_SKB_CB_OFFSET = (sizeof(ip_control_block) + 3) & ~size_t{3};
static_assert(TCP_SKB_CB_OFFSET + sizeof(tcp_seg_cb) <= sizeof(skbuff::ctl_buf));
static inline tcp_seg_cb* TCP_SKB_CB(const skbuff* skb) {
    return reinterpret_cast<tcp_seg_cb*>(const_cast<char*>(skb->ctl_buf) + TCP_SKB_CB_OFFSET);
}
constexpr u8 TCPCB_SACKED = 0x01;
constexpr u8 TCPCB_RETRANS = 0x02;
constexpr u8 TCPCB_LOST = 0x04;
constexpr u8 TCPCB_EVER_RETRANS = 0x80;

// Options received.
struct tcp_options_received {
    u16 saw_ts : 1, ts_on : 1, dsack_pending : 1, wscale_on : 1, sack_mode : 4, send_wscale : 4, recv_wscale : 4;
    u8 sack_count;
    u16 user_mss_limit;
    u16 peer_mss_limit;
    u32 last_tsval;     // TSval and TSecr of the last segment that had them
    u32 last_tsecr;
    u32 ts_echo_value;  // TS.Recent
    u32 ts_recent_sec;  // seconds clock when TS.Recent was stored
};
// sack_mode bits.
constexpr u8 TCP_SACK_ON = 1;
constexpr u8 TCP_FACK_ON = 2;  // loss counted forward from the highest SACKed segment
constexpr u8 TCP_DSACK_SEEN = 4;

// A SACK block, host order.
struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

struct tcp_sock {
    inet_connection_sock inet_conn;
    u16 tcp_hdr_bytes;
    u32 recv_next;
    u32 read_seq;
    u32 window_update_seq;
    u32 send_next;
    u32 send_unacked;
    u32 small_end_seq;
    u32 last_ack_recv_stamp;
    u32 last_data_send_stamp;
    u32 send_wl1;
    u32 send_window;
    // Header prediction: the data offset, flags and window word (PSH and
    // the reserved bits left out) of the next in-order segment on an
    // undisturbed connection; 0 turns the receive fast path off.
    u32 fast_path_flags;
    u32 max_peer_window;
    u32 current_mss;
    u16 size_goal_segs;  // the send-size goal in segments of current_mss
    // A buffer of several segments held back for more room: (jiffies << 1)
    // | 1 when the wait began; 0: none.
    u32 tso_defer_stamp;
    u32 recv_window_clamp;
    u32 recv_window_thresh;
    u16 advertised_mss;
    u8 nagle_mode;
    u8 keepalive_probe_limit;
    u32 srtt_us8;
    u32 rtt_dev_us4;
    u32 rtt_var_us4;
    u32 rtt_dev_max_us;  // the largest deviation (times 4) in this flight
    u32 rtt_round_seq;   // SND.NXT that ends this flight's variance round
    u32 synack_sent_us;  // SYN-RECEIVED: our SYN-ACK's send time on the microsecond clock
    u32 segs_unacked;
    u32 segs_retrans;
    u32 reorder_metric;
    tcp_options_received peer_opts;
    u32 ssthresh;
    u32 cwnd;
    u32 cwnd_count;
    u32 cwnd_clamp;
    u32 recv_window;
    u32 queued_end_seq;
    u32 dupacks;
    u32 recovery_high_seq;
    // SND.NXT before the last go-back, while the resends have not passed
    // it: an ACK up to it answers data sent before, not data never sent.
    u32 go_back_end_seq;
    u8 go_back_on : 1;
    u32 retrans_total;
    // A child made from a SYN cookie answered with timestamps: when its
    // SYN-ACK left is not known (the echoed timestamp holds options in its
    // low bits, and a stateless listener cannot tell whether the peer's
    // first answer was lost and this one came seconds later), so the
    // handshake gives no RTT sample; the first data acknowledged does.
    u8 synack_untimed : 1;
    u32 unsent_lowat;  // most unsent bytes a writer may leave queued; 0: "tcp_notsent_lowat"
    u32 last_push_seq;  // queued_end_seq when PSH was last marked
    u32 keepalive_idle;
    u32 keepalive_interval;
    s32 fin_wait2_timeout;
    u32 isn;
    u32 segs_in;
    u32 segs_out;
    skbuff_queue ooo_queue;
    // The receiver's RTT: in jiffies times 8, the sequence number that
    // ends the measurement, and its start.
    struct {
        u32 rtt;
        u32 seq;
        u32 time;
    } recv_rtt;
    // Receive-buffer tuning: bytes copied to the reader in the last
    // period, and where and when this one began.
    struct {
        u32 space;
        u32 seq;
        u32 time;
    } recv_space;
    u32 segs_sacked;     // segments in flight the peer SACKed
    u32 segs_lost;       // segments in flight marked lost, not yet sent again
    // Where the resend loop resumes (every buffer before it is SACKed,
    // resent or not marked lost; none: the queue head), and the end of
    // the highest segment marked lost, past which it has nothing to resend.
    skbuff* retrans_hint;
    u32 retrans_high;
    // Where loss marking resumes, and the segments before it that it
    // counts (every one with FACK or without SACK, else the SACKed ones);
    // none: the queue head. Whatever frees, splits or recounts a segment
    // before it keeps both true.
    skbuff* lost_hint;
    s32 lost_hint_count;
    u32 sack_high_seq;   // end of the highest SACKed segment
    // Where the SACK walks resume: the segment after the highest SACKed
    // one (none: the queue end), and the segments before it, those up to
    // and including the highest SACKed. Whatever frees, splits, collapses
    // or recounts a sent segment keeps both true while segments are
    // SACKed; with none SACKed the next walk sets them afresh.
    skbuff* highest_sacked;
    u32 segs_fack;
    // The blocks of the peer's previous SACK option, in sequence order at
    // the end (unused slots before them zero): their ranges are tagged
    // already, and a repeated block costs no walk.
    tcp_sack_block peer_sack_cache[TCP_NUM_SACKS];
    u32 lost_retrans_low_seq;  // lowest SND.NXT at which an outstanding resend went
    // The SACK blocks this side reports (peer_opts.sack_count of them),
    // the one last changed first.
    tcp_sack_block sack_blocks[TCP_NUM_SACKS];
    u32 oow_ack_stamp;   // when the last ACK answering an invalid segment left
    tcp_sack_block dsack_block;  // the duplicate range to report, with dsack_pending
    u32 icmp_mtu;            // MTU of the last fragmentation-needed error
    unsigned long tsq_bits;  // small-queue state and work deferred to the socket's release
    list_link tsq_link;      // on a CPU's small-queue transmit list while tsq_queued
    // A task asleep in a receive call on this socket: in-order segments
    // wait in pending_queue for it to process them in its own context,
    // and the input path running there copies data straight into its
    // message while it wants reader_len more bytes. Written only by the
    // socket's owner, or under its spinlock while no task owns it.
    struct {
        skbuff_queue pending_queue;
        struct task_struct* reader_task;
        msghdr* reader_msg;
        int pending_memory;  // truesize of pending_queue
        int reader_len;
    } reader;
    // Undo of a reduction the peer shows was needless: the ssthresh before
    // it (0: not to be restored), SND.UNA when it began (0: no undo), the
    // resends not yet D-SACKed (-1: none sent), the jiffies of the first
    // resend of the oldest segment (0: none).
    u32 ssthresh_before_loss;
    u32 undo_start_seq;
    s32 undo_retrans_left;
    u32 first_retrans_stamp;
    // Window validation: the most segments in flight in the last window
    // and that window's right edge; whether the window held the sender
    // back then; how much of it an application-limited sender used, and
    // when it was last grown or validated.
    u32 max_segs_out;
    u32 max_segs_out_seq;
    u8 cwnd_limited : 1;
    u32 cwnd_used;
    u32 cwnd_stamp;
    // Proportional rate reduction: the window when the reduction began and
    // the segments delivered to the peer and sent by us since.
    u32 cwnd_at_recovery;
    u32 prr_delivered_segs;
    u32 prr_sent_segs;
    u32 probe_high_seq;  // SND.NXT when a tail-loss probe went; 0: none out
    struct {
        u32 start;
        u32 end;
    } mtu_probe_seq;  // the MTU probe in flight
    // Thin streams (too few segments in flight for three duplicate ACKs):
    // linear timeouts, and recovery at the first duplicate.
    u8 frto_on : 1, early_retrans_on : 1, thin_linear_rto : 1, thin_dupack_on : 1;
    u8 ecn_state;  // TCP_ECN_* bits
    // Repair mode: the connection is being checkpointed or rebuilt, so no
    // segment leaves on connect, send or close; the queue the repair calls
    // fill or read (TCP_REPAIR_QUEUE_*).
    u8 repair_mode : 1;
    u8 repair_queue_id;
    // Added to our timestamp values and taken off the peer's echoes: a
    // connection rebuilt elsewhere keeps the clock its peer knows.
    u32 tstamp_offset;
    // Fast Open: what our SYN did; the data a connect sends in its SYN;
    // a child's request while it waits in SYN-RECEIVED for the handshake
    // (a listener's limit on such children is in its request queue).
    u8 syn_had_data : 1, syn_used_fastopen : 1, syn_data_was_acked : 1;
    struct tcp_fastopen_request* fastopen_request;
    request_sock* fastopen_child_req;
    // Urgent data: the peer's urgent byte (TCP_URG_* state, with the byte
    // in the low 8 bits while valid) at urgent_seq; our own SND.UP, equal
    // to SND.UNA while we send nothing urgent.
    u16 urgent_state;
    u32 urgent_seq;
    u32 send_urgent_ptr;
};
constexpr u16 TCP_URG_VALID = 0x100;
constexpr u16 TCP_URG_NOTYET = 0x200;
constexpr u16 TCP_URG_READ = 0x400;
constexpr u8 TCP_REPAIR_QUEUE_NONE = 0;
constexpr u8 TCP_REPAIR_QUEUE_RECV = 1;
constexpr u8 TCP_REPAIR_QUEUE_SEND = 2;
// ecn_state: ECN agreed; our next new data carry CWR; the peer's CE mark
// is echoed in ECE until its CWR; ECN-capable segments were received.
constexpr u8 TCP_ECN_OK = 1;
constexpr u8 TCP_ECN_QUEUE_CWR = 2;
constexpr u8 TCP_ECN_DEMAND_CWR = 4;
constexpr u8 TCP_ECN_SEEN = 8;
// The ECN field of the IP header.
constexpr u8 INET_ECN_NOT_ECT = 0;
constexpr u8 INET_ECN_ECT_0 = 2;
constexpr u8 INET_ECN_CE = 3;

// The connection-information record of TCP_INFO, as user space reads it.
struct conn_info {
    u8 ci_state;
    u8 ci_ca_state;
    u8 ci_retransmits;
    u8 ci_probes;
    u8 ci_backoff;
    u8 ci_options;
    u8 ci_wscales;
    u8 ci_pad;
    u32 ci_rto_us;
    u32 ci_ato_us;
    u32 ci_send_mss;
    u32 ci_recv_mss;
    u32 ci_unacked;
    u32 ci_sacked;
    u32 ci_lost;
    u32 ci_retrans;
    u32 ci_fackets;
    u32 ci_last_data_sent_ms;
    u32 ci_last_ack_sent_ms;
    u32 ci_last_data_recv_ms;
    u32 ci_last_ack_recv_ms;
    u32 ci_pmtu;
    u32 ci_recv_ssthresh;
    u32 ci_rtt_us;
    u32 ci_rttvar_us;
    u32 ci_send_ssthresh;
    u32 ci_send_cwnd;
    u32 ci_adv_mss;
    u32 ci_reorder;
    u32 ci_recv_rtt_us;
    u32 ci_recv_space;
    u32 ci_retrans_total;
    u64 ci_pacing_rate;
    u64 ci_max_pacing_rate;
};
static_assert(sizeof(conn_info) == 120 && offsetof(conn_info, ci_rto_us) == 8 &&
              offsetof(conn_info, ci_retrans_total) == 100 && offsetof(conn_info, ci_pacing_rate) == 104);
constexpr u8 TCPI_OPT_TIMESTAMPS = 0x01;
constexpr u8 TCPI_OPT_SACK = 0x02;
constexpr u8 TCPI_OPT_WSCALE = 0x04;
constexpr u8 TCPI_OPT_ECN = 0x08;
constexpr u8 TCPI_OPT_ECN_SEEN = 0x10;
constexpr u8 TCPI_OPT_SYN_DATA = 0x20;

// Fast Open. A cookie: length -1 none, 0 a request, else its bytes.
constexpr int TCP_FASTOPEN_COOKIE_MIN = 4;
constexpr int TCP_FASTOPEN_COOKIE_MAX = 16;
constexpr int TCP_FASTOPEN_COOKIE_SIZE = 8;
constexpr int TCP_FASTOPEN_KEY_LENGTH = 16;
struct fastopen_cookie {
    s8 len;
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
};
// "tcp_fastopen" bits.
constexpr int TFO_CLIENT_ENABLE = 1;
constexpr int TFO_SERVER_ENABLE = 2;
constexpr int TFO_CLIENT_NO_COOKIE = 4;
constexpr int TFO_SERVER_COOKIE_NOT_REQD = 0x200;
constexpr int TFO_SERVER_WO_SOCKOPT1 = 0x400;
constexpr int TFO_SERVER_WO_SOCKOPT2 = 0x800;
// A connect's data for its SYN.
struct tcp_fastopen_request {
    fastopen_cookie cookie;
    msghdr* data;  // null once all of it went
    size_t size;
    int copied;
};
// A listener's Fast Open children: those not yet out of SYN-RECEIVED, and
// requests whose child was reset, kept to bound spoofed resets.
struct fastopen_queue {
    request_sock* reset_head;
    request_sock* reset_tail;
    spinlock_t queue_lock;  // guards: the counts and the reset list
    int pending_children;
    int max_pending_children;  // 0: Fast Open off
};
extern int sysctl_tcp_fastopen;

// Bits of tsq_bits. The first two are the small-queue state: the socket
// stopped sending because too many of its bytes were below TCP, and it is
// on a CPU's list waiting for a transmit pass. The others are work a soft
// interrupt leaves for the task that owns the socket (each but the first
// holds a socket reference).
constexpr int tsq_throttled = 0;
constexpr int tsq_queued = 1;
constexpr int tsq_deferred = 2;
constexpr int write_timer_deferred = 3;
constexpr int delack_timer_deferred = 4;
constexpr int mtu_reduced_deferred = 5;

static inline tcp_sock* tcp_sk(const struct sock* sk) { return reinterpret_cast<tcp_sock*>(const_cast<struct sock*>(sk)); }

// Tells the connection's algorithm of a congestion event (CA_EVENT_*).
static inline void tcp_ca_event(struct sock* sk, int event) {
    const tcp_cong_ops* ca = inet_csk(sk)->ca_ops;
    if (ca && ca->cwnd_event) ca->cwnd_event(sk, event);
}

// Changes the congestion state, telling the algorithm first.
static inline void tcp_set_ca_state(struct sock* sk, u8 state) {
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->ca_ops && icsk->ca_ops->set_state) icsk->ca_ops->set_state(sk, state);
    icsk->ca_state = state;
}

static inline bool before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
static inline bool after(u32 a, u32 b) { return before(b, a); }
static inline bool between(u32 x, u32 lo, u32 hi) { return hi - lo >= x - lo; }

static inline u32 tcp_time_stamp() { return static_cast<u32>(jiffies); }
static inline u32 tcp_seconds() { return static_cast<u32>(jiffies / HZ); }
// PAWS for a request or a connection in TIME-WAIT, whose record `o`
// holds the received timestamp (last_tsval) beside the one kept: an older
// one is an old duplicate, unless none was kept or it is 24 days old; a
// reset is believed once the kept one is a minute old.
static inline bool tcp_paws_reject(const tcp_options_received& o, bool rst) {
    if (!o.ts_echo_value || static_cast<s32>(o.ts_echo_value - o.last_tsval) <= 0) return false;
    const u32 age = tcp_seconds() - o.ts_recent_sec;
    return age < TCP_PAWS_24DAYS && !(rst && age >= TCP_PAWS_MSL);
}
// TCP's microsecond clock, for send times and RTT samples. The scheduler's
// clock moves only with the tick here, so round trips under a millisecond
// would read as nothing; the monotonic clock has the wake-up timer's
// resolution. It is kept in 32 bits: ages are taken modulo 2^32, and one
// too long for that is taken from the jiffies stamp beside it.
static inline u32 tcp_clock_us() { return static_cast<u32>(div_u64(ktime_get_mono_fast_ns(), NSEC_PER_USEC)); }
// Stamps a segment that is being sent.
static inline void tcp_stamp_seg(tcp_seg_cb* tcb) {
    tcb->when = tcp_time_stamp();
    tcb->when_us = tcp_clock_us();
}
// The segments a queued buffer stands for once counted (0 while data are
// still being added to it).
static inline u32 tcp_skb_pcount(const skbuff* skb) { return TCP_SKB_CB(skb)->seg_count; }
// The size of the buffer's segments: its GSO size when it has several.
static inline u32 tcp_skb_mss(const skbuff* skb) { return skb_shinfo(skb)->gso_size; }
static inline bool tcp_is_sack(const tcp_sock* tp) { return tp->peer_opts.sack_mode & TCP_SACK_ON; }
static inline bool tcp_is_fack(const tcp_sock* tp) { return tp->peer_opts.sack_mode & TCP_FACK_ON; }
// The path reorders: counting every segment below the highest SACKed one
// as evidence of loss (FACK) would resend late ones. Loss marking's count
// was of every segment: it starts over.
static inline void tcp_disable_fack(tcp_sock* tp) {
    if (tcp_is_fack(tp)) tp->lost_hint = nullptr;
    tp->peer_opts.sack_mode &= static_cast<u8>(~TCP_FACK_ON);
}
// Too few segments in flight for three duplicate ACKs, past the first
// slow start (a stream the application keeps short).
static inline bool tcp_stream_is_thin(const tcp_sock* tp) {
    return tp->segs_unacked < 4 && tp->ssthresh < TCP_INFINITE_SSTHRESH;
}
static inline bool tcp_in_slow_start(const tcp_sock* tp) { return tp->cwnd <= tp->ssthresh; }
// The window holds the sender back: in slow start while it is below twice
// the last window's largest flight, else when that window's sends ran
// into it.
static inline bool tcp_is_cwnd_limited(const tcp_sock* tp) {
    return tcp_in_slow_start(tp) ? tp->cwnd < 2 * tp->max_segs_out : tp->cwnd_limited;
}

extern int sysctl_tcp_adv_win_scale;
// The window `space` bytes of receive buffer may offer; the rest pays for
// the buffers' overhead. A positive scale s keeps 1/2^s of the space back,
// zero or below offers only 1/2^-s of it.
static inline u32 tcp_win_from_space(u32 space) {
    const int s = sysctl_tcp_adv_win_scale;
    return s <= 0 ? space >> -s : space - (space >> s);
}

// The receive space the window may offer: the whole buffer's share.
static inline int tcp_full_space(const struct sock* sk) {
    return static_cast<int>(tcp_win_from_space(static_cast<u32>(sk->sk_rcvbuf)));
}
// The window clamp a connection of `sk` starts from (0: none yet): the
// user's, else the route's window metric (of `d` when given), lowered to
// the full receive space when the user fixed the buffer's size, so that
// the window scale chosen fits that buffer.
static inline u32 tcp_initial_window_clamp(const struct sock* sk, const dst* d = nullptr) {
    u32 clamp = tcp_sk(sk)->recv_window_clamp;
    if (!clamp && d) clamp = dst_metric_raw(d, RTAX_WINDOW);
    const u32 full = static_cast<u32>(tcp_full_space(sk));
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (!clamp || clamp > full)) clamp = full;
    return clamp;
}

// The IPv4 pseudo-header sum of a segment of `len` bytes added to `sum`.
static inline __wsum tcp_v4_pseudo_sum(u32 saddr, u32 daddr, u32 len, __wsum sum) {
    u8 ph[12];
    __builtin_memcpy(ph, &saddr, 4);
    __builtin_memcpy(ph + 4, &daddr, 4);
    ph[8] = 0;
    ph[9] = 6;
    ph[10] = static_cast<u8>(len >> 8);
    ph[11] = static_cast<u8>(len);
    return csum_partial(ph, 12, sum);
}

// Segments believed in the network. With SACK: outstanding ones less those
// the peer SACKed and those lost, plus the lost ones sent again. Without,
// every outstanding segment (recovery inflates the window instead).
// Without SACK, `segs_sacked` counts the duplicate ACKs of the episode:
// each stands for a segment that left the network.
static inline u32 tcp_packets_in_flight(const tcp_sock* tp) {
    u32 out = tp->segs_sacked + tp->segs_lost;
    u32 left = tp->segs_unacked > out ? tp->segs_unacked - out : 0;
    return left + tp->segs_retrans;
}

// TCP counters of /proc/net/snmp, in its order.
enum : int {
    TCP_MIB_RTOALGORITHM = 1,
    TCP_MIB_RTOMIN,
    TCP_MIB_RTOMAX,
    TCP_MIB_MAXCONN,
    TCP_MIB_ACTIVEOPENS,
    TCP_MIB_PASSIVEOPENS,
    TCP_MIB_ATTEMPTFAILS,
    TCP_MIB_ESTABRESETS,
    TCP_MIB_CURRESTAB,
    TCP_MIB_INSEGS,
    TCP_MIB_OUTSEGS,
    TCP_MIB_RETRANSSEGS,
    TCP_MIB_INERRS,
    TCP_MIB_OUTRSTS,
    TCP_MIB_CSUMERRORS,
    TCP_MIB_MAX,
};

// The extended counters TCP counts, by their place in /proc/net/netstat.
enum : int {
    NET_MIB_SYNCOOKIESSENT = 1,
    NET_MIB_SYNCOOKIESRECV = 2,
    NET_MIB_SYNCOOKIESFAILED = 3,
    NET_MIB_EMBRYONICRSTS = 4,
    NET_MIB_PRUNECALLED = 5,
    NET_MIB_RCVPRUNED = 6,
    NET_MIB_OFOPRUNED = 7,
    NET_MIB_OUTOFWINDOWICMPS = 8,
    NET_MIB_LOCKDROPPEDICMPS = 9,
    NET_MIB_TW = 11,
    NET_MIB_TWRECYCLED = 12,
    NET_MIB_TWKILLED = 13,
    NET_MIB_PAWSPASSIVEREJECTED = 14,
    NET_MIB_PAWSACTIVEREJECTED = 15,
    NET_MIB_PAWSESTABREJECTED = 16,
    NET_MIB_DELAYEDACKS = 17,
    NET_MIB_DELAYEDACKLOCKED = 18,
    NET_MIB_DELAYEDACKLOST = 19,
    NET_MIB_LISTENOVERFLOWS = 20,
    NET_MIB_LISTENDROPS = 21,
    NET_MIB_TCPPREQUEUED = 22,
    NET_MIB_TCPDIRECTCOPYFROMBACKLOG = 23,
    NET_MIB_TCPDIRECTCOPYFROMPREQUEUE = 24,
    NET_MIB_TCPPREQUEUEDROPPED = 25,
    NET_MIB_TCPHPHITS = 26,
    NET_MIB_TCPHPHITSTOUSER = 27,
    NET_MIB_TCPPUREACKS = 28,
    NET_MIB_TCPHPACKS = 29,
    NET_MIB_TCPRENORECOVERY = 30,
    NET_MIB_TCPSACKRECOVERY = 31,
    NET_MIB_TCPSACKRENEGING = 32,
    NET_MIB_TCPFACKREORDER = 33,
    NET_MIB_TCPSACKREORDER = 34,
    NET_MIB_TCPRENOREORDER = 35,
    NET_MIB_TCPTSREORDER = 36,
    NET_MIB_TCPFULLUNDO = 37,
    NET_MIB_TCPPARTIALUNDO = 38,
    NET_MIB_TCPDSACKUNDO = 39,
    NET_MIB_TCPLOSSUNDO = 40,
    NET_MIB_TCPLOSTRETRANSMIT = 41,
    NET_MIB_TCPRENOFAILURES = 42,
    NET_MIB_TCPSACKFAILURES = 43,
    NET_MIB_TCPLOSSFAILURES = 44,
    NET_MIB_TCPFASTRETRANS = 45,
    NET_MIB_TCPFORWARDRETRANS = 46,
    NET_MIB_TCPSLOWSTARTRETRANS = 47,
    NET_MIB_TCPTIMEOUTS = 48,
    NET_MIB_TCPLOSSPROBES = 49,
    NET_MIB_TCPLOSSPROBERECOVERY = 50,
    NET_MIB_TCPRENORECOVERYFAIL = 51,
    NET_MIB_TCPSACKRECOVERYFAIL = 52,
    NET_MIB_TCPSCHEDULERFAILED = 53,
    NET_MIB_TCPRCVCOLLAPSED = 54,
    NET_MIB_TCPDSACKOLDSENT = 55,
    NET_MIB_TCPDSACKOFOSENT = 56,
    NET_MIB_TCPDSACKRECV = 57,
    NET_MIB_TCPDSACKOFORECV = 58,
    NET_MIB_TCPABORTONDATA = 59,
    NET_MIB_TCPABORTONCLOSE = 60,
    NET_MIB_TCPABORTONMEMORY = 61,
    NET_MIB_TCPABORTONTIMEOUT = 62,
    NET_MIB_TCPABORTONLINGER = 63,
    NET_MIB_TCPABORTFAILED = 64,
    NET_MIB_TCPMEMORYPRESSURES = 65,
    NET_MIB_TCPSACKDISCARD = 66,
    NET_MIB_TCPDSACKIGNOREDOLD = 67,
    NET_MIB_TCPDSACKIGNOREDNOUNDO = 68,
    NET_MIB_TCPSPURIOUSRTOS = 69,
    NET_MIB_TCPSACKSHIFTED = 72,
    NET_MIB_TCPSACKMERGED = 73,
    NET_MIB_TCPSACKSHIFTFALLBACK = 74,
    NET_MIB_TCPBACKLOGDROP = 75,
    NET_MIB_TCPMINTTLDROP = 76,
    NET_MIB_TCPDEFERACCEPTDROP = 77,
    NET_MIB_TCPTIMEWAITOVERFLOW = 79,
    NET_MIB_TCPRETRANSFAIL = 82,
    NET_MIB_TCPREQQFULLDOCOOKIES = 80,
    NET_MIB_TCPREQQFULLDROP = 81,
    NET_MIB_TCPRCVCOALESCE = 83,
    NET_MIB_TCPOFOQUEUE = 84,
    NET_MIB_TCPOFODROP = 85,
    NET_MIB_TCPOFOMERGE = 86,
    NET_MIB_TCPCHALLENGEACK = 87,
    NET_MIB_TCPSYNCHALLENGE = 88,
    NET_MIB_TCPFASTOPENACTIVE = 89,
    NET_MIB_TCPFASTOPENACTIVEFAIL = 90,
    NET_MIB_TCPFASTOPENPASSIVE = 91,
    NET_MIB_TCPFASTOPENPASSIVEFAIL = 92,
    NET_MIB_TCPFASTOPENLISTENOVERFLOW = 93,
    NET_MIB_TCPFASTOPENCOOKIEREQD = 94,
    NET_MIB_TCPSPURIOUSRTXHOSTQUEUES = 95,
    NET_MIB_BUSYPOLLRXPACKETS = 96,
    NET_MIB_TCPAUTOCORKING = 97,
    NET_MIB_TCPFROMZEROWINDOWADV = 98,
    NET_MIB_TCPTOZEROWINDOWADV = 99,
    NET_MIB_TCPWANTZEROWINDOWADV = 100,
    NET_MIB_TCPSYNRETRANS = 101,
    NET_MIB_TCPORIGDATASENT = 102,
    NET_MIB_TCPHYSTARTTRAINDETECT = 103,
    NET_MIB_TCPHYSTARTTRAINCWND = 104,
    NET_MIB_TCPHYSTARTDELAYDETECT = 105,
    NET_MIB_TCPHYSTARTDELAYCWND = 106,
    NET_MIB_TCPACKSKIPPEDSYNRECV = 107,
    NET_MIB_TCPACKSKIPPEDPAWS = 108,
    NET_MIB_TCPACKSKIPPEDSEQ = 109,
    NET_MIB_TCPACKSKIPPEDFINWAIT2 = 110,
    NET_MIB_TCPACKSKIPPEDTIMEWAIT = 111,
    NET_MIB_TCPACKSKIPPEDCHALLENGE = 112,
};

void tcp_stats_add(int field, long val);
static inline void TCP_INC_STATS(int field) { tcp_stats_add(field, 1); }
static inline void TCP_ADD_STATS(int field, long n) { tcp_stats_add(field, n); }
long tcp_stats_read(int field);
static inline void NET_INC_STATS(int field) { net_stats_inc(field); }
static inline void NET_ADD_STATS(int field, unsigned long n) { net_stats_add(field, n); }

extern inet_hashinfo tcp_hashinfo;
extern proto tcp_prot;
extern atomic_t tcp_orphan_count;
extern atomic_t tcp_sockets_allocated;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fack;
// SACK, with FACK when the administrator leaves it on.
static inline u8 tcp_sack_mode_on() { return sysctl_tcp_fack ? TCP_SACK_ON | TCP_FACK_ON : TCP_SACK_ON; }
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_invalid_ratelimit;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_max_tw_buckets;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_max_reordering;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_notsent_lowat;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_app_win;  // 1/2^n of the window's buffer kept for the application
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_tw_recycle;
extern int sysctl_tcp_abort_on_overflow;  // a full accept queue resets the final ACK
extern int sysctl_tcp_rfc1337;            // TIME-WAIT ignores resets
extern int sysctl_tcp_tw_reuse;           // connect may take over a TIME-WAIT four-tuple
extern int sysctl_tcp_low_latency;        // no copying to a sleeping reader from the input path
extern int sysctl_tcp_autocorking;

// tcp.cpp
void tcp_init_sock(struct sock* sk);
void tcp_set_state(struct sock* sk, int state);
// Connections in TIME-WAIT now.
int tcp_tw_count();
void tcp_done(struct sock* sk);
bool tcp_check_oom(struct sock* sk, int shift);
void tcp_close(struct sock* sk, long timeout);
void tcp_shutdown(struct sock* sk, int how);
unsigned tcp_poll(file* f, socket* sock, poll_wait_table* wait);
void tcp_cleanup_rbuf(struct sock* sk, int copied);
// An in-kernel reader of the stream: bytes it still wants and its own state.
struct read_descriptor {
    size_t count;
    void* arg;
    int error;
};
// Takes up to len bytes of the segment from offset; bytes taken, or <= 0 to stop.
using sk_read_actor_t = int (*)(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len);
int tcp_read_sock(struct sock* sk, read_descriptor* desc, sk_read_actor_t actor);
skbuff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off);
ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
int tcp_sendmsg(kiocb* iocb, struct sock* sk, msghdr* m, size_t size);
void tcp_tx_timestamp(struct sock* sk, skbuff* skb);
// Transmit-stamp requests follow the last byte when a buffer is split.
void tcp_fragment_tstamp(skbuff* skb, skbuff* skb2);
int tcp_sendpage(struct sock* sk, page* pg, int offset, size_t size, int flags);
void tcp_get_info(const struct sock* sk, conn_info* info);
int tcp_disconnect(struct sock* sk, int flags);
extern "C" void tcp_init();

// tcp_ipv4.cpp
int tcp_v4_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_rcv(skbuff* skb);
void tcp_v4_mtu_reduced(struct sock* sk);
int tcp_v4_do_rcv(struct sock* sk, skbuff* skb);
// Takes a segment for the reader asleep on the socket (no task owns it,
// its spinlock is held); false when it is to be processed at once.
bool tcp_prequeue(struct sock* sk, skbuff* skb);
// Processes the segments held for the reader through the socket's backlog
// operation; the number processed.
int tcp_pending_flush(struct sock* sk);
void tcp_v4_send_reset(const struct sock* sk, skbuff* skb);
// A bare ACK for `skb` that no full socket sends (`reply_flags`:
// IP_REPLY_ARG_*); the timestamp option goes when `tsecr` is not 0.
void tcp_v4_send_ack(skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags, u8 tos);
// The ACK of the pending request `req` of `sk` (a listener, or a Fast Open
// child) for the stray segment `skb`.
void tcp_v4_reqsk_send_ack(const struct sock* sk, skbuff* skb, const request_sock* req);
// The TCP checksum of `skb` between saddr and daddr (network order).
void __tcp_v4_send_check(skbuff* skb, u32 saddr, u32 daddr);
// The same for a segment of the connection `sk` (left to the device when
// its route sums).
void tcp_v4_send_check(struct sock* sk, skbuff* skb);
// The address-family operations of TCP over IPv4.
extern const inet_csk_af_ops ipv4_specific;
void tcp_v4_init();
// /proc/net/tcp, made with each namespace: the file's name and the family
// of the sockets it lists.
struct tcp_seq_afinfo {
    const char* name;
    u16 family;
};
int tcp_proc_register(net* ns, const tcp_seq_afinfo* afinfo);
void tcp_proc_unregister(net* ns, const tcp_seq_afinfo* afinfo);
int tcp4_proc_init();
void tcp4_proc_exit();
// The initial sequence number of a reply to `skb` (this side's address
// and port first).
u32 tcp_v4_init_sequence(const skbuff* skb);

// tcp_input.cpp
int tcp_rcv_state_process(struct sock* sk, skbuff* skb);
void tcp_rcv_established(struct sock* sk, skbuff* skb);
// The resend loop and loss marking start from the queue head again (a
// buffer they may have skipped changed or the queue was rebuilt).
// `skb` leaves the write queue, `successor` taking its place: the SACK
// walks' resume point must not keep it.
inline void tcp_highest_sack_replace(tcp_sock* tp, const skbuff* skb, skbuff* successor) {
    if (tp->highest_sacked == skb) tp->highest_sacked = successor;
}
// The sequence number at which the SACK walks' resume point starts: SND.UNA
// with nothing SACKed, SND.NXT when the highest SACKed segment ends the
// queue.
inline u32 tcp_highest_sack_seq(const tcp_sock* tp) {
    if (!tp->segs_sacked) return tp->send_unacked;
    return tp->highest_sacked ? TCP_SKB_CB(tp->highest_sacked)->seg_seq : tp->send_next;
}
// A buffer joins the write queue: its bytes count as queued and its
// memory is charged to the socket (undone by sk_wmem_free_skb).
inline void sk_wmem_charge_skb(struct sock* sk, const skbuff* skb) {
    sk->sk_wmem_queued += static_cast<int>(skb->mem_charge);
    sk_mem_charge(sk, static_cast<int>(skb->mem_charge));
}
// A new buffer at the write queue's tail, charged to the socket; it is
// the first to send when nothing else waits, and the segment after the
// highest SACKed one when that one ended the queue.
inline void tcp_add_write_queue_tail(struct sock* sk, skbuff* skb) {
    tcp_sock* tp = tcp_sk(sk);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    if (!sk->sk_send_head) sk->sk_send_head = skb;
    sk_wmem_charge_skb(sk, skb);
    if (!tp->highest_sacked && tp->segs_sacked) tp->highest_sacked = skb;
}
// A buffer that was queued for sending is freed: its queued bytes and
// their charge return to the socket.
inline void sk_wmem_free_skb(struct sock* sk, skbuff* skb) {
    sk->sk_wmem_queued -= static_cast<int>(skb->mem_charge);
    sk_mem_uncharge(sk, static_cast<int>(skb->mem_charge));
    kfree_skb(skb);
}
// A buffer leaves the write queue for good, `successor` taking its place
// as the SACK walks' resume point: unlinked, its memory given back, freed.
inline void tcp_unlink_free_skb(struct sock* sk, skbuff* skb, skbuff* successor) {
    tcp_highest_sack_replace(tcp_sk(sk), skb, successor);
    __skb_unlink(skb, &sk->sk_write_queue);
    sk_wmem_free_skb(sk, skb);
}
inline void tcp_clear_retrans_hints(tcp_sock* tp) {
    tp->retrans_hint = nullptr;
    tp->lost_hint = nullptr;
}
// No segment is counted as resent, lost or SACKed, and nothing is to be
// undone: a connection's loss state starts over.
inline void tcp_clear_retrans(tcp_sock* tp) {
    tp->segs_retrans = 0;
    tp->segs_lost = 0;
    tp->segs_sacked = 0;
    tp->segs_fack = 0;
    tp->undo_start_seq = 0;
    tp->undo_retrans_left = -1;
    tp->go_back_on = 0;
}
// The end of what was ever sent: SND.NXT, or higher while a go-back
// resends what the peer may hold already.
inline u32 tcp_sent_end_seq(const tcp_sock* tp) {
    return tp->go_back_on && after(tp->go_back_end_seq, tp->send_next) ? tp->go_back_end_seq : tp->send_next;
}
// A sent segment is lost (again): the resend loop must come back to it,
// and its end bounds the lost ones.
inline void tcp_verify_retrans_hint(tcp_sock* tp, skbuff* skb) {
    const tcp_seg_cb* tcb = TCP_SKB_CB(skb);
    if (!tp->retrans_hint || before(tcb->seg_seq, TCP_SKB_CB(tp->retrans_hint)->seg_seq)) tp->retrans_hint = skb;
    if (!tp->segs_lost || after(tcb->seg_end_seq, tp->retrans_high)) tp->retrans_high = tcb->seg_end_seq;
}
// Marks a sent segment lost that was not.
inline void tcp_skb_mark_lost(tcp_sock* tp, skbuff* skb) {
    tcp_verify_retrans_hint(tp, skb);
    TCP_SKB_CB(skb)->sack_bits |= TCPCB_LOST;
    tp->segs_lost += tcp_skb_pcount(skb);
}
// Header prediction on: the word an in-order segment carries while the
// peer's window stays as it is (the ACK flag alone, our header length).
inline void tcp_fast_path_on(tcp_sock* tp) {
    tp->fast_path_flags = static_cast<u32>(tp->tcp_hdr_bytes / 4) << 28 | static_cast<u32>(TCPHDR_ACK) << 16 |
                          ((tp->send_window >> tp->peer_opts.send_wscale) & 0xffff);
}
// Header prediction back on unless something needs the slow path's
// checks: data out of order, a closed receive window, receive memory
// full, or urgent data.
void tcp_fast_path_check(struct sock* sk);
// Reads a segment's options into `opt`. On an established connection only
// the timestamps (when on) and the SACK option's place (when SACK is on).
// A SYN's Fast Open cookie goes to `foc` when given.
void tcp_parse_options(const skbuff* skb, tcp_options_received* opt, u16* mss, bool established = false,
                       fastopen_cookie* foc = nullptr);
void tcp_reset(struct sock* sk);
void tcp_fin(struct sock* sk);
// Retries exhausted: the connection ends with the error an ICMP left, or
// ETIMEDOUT.
void tcp_write_err(struct sock* sk);
int tcp_send_rcvq(struct sock* sk, msghdr* m, size_t size);
// The peer's urgent pointer and byte in a segment whose data are not yet
// queued (the data still begin with the TCP header).
void tcp_urg(struct sock* sk, skbuff* skb);
void tcp_init_buffer_space(struct sock* sk);
void tcp_rcv_space_adjust(struct sock* sk);
void tcp_sndbuf_expand(struct sock* sk);
void tcp_check_space(struct sock* sk);
void tcp_finish_connect(struct sock* sk, skbuff* skb);
void tcp_simple_retransmit(struct sock* sk);
void tcp_enter_loss(struct sock* sk);
void tcp_enter_cwr(struct sock* sk);
// The early-retransmit timer ran out: recover now unless reordering was
// seen meanwhile.
void tcp_resume_early_retransmit(struct sock* sk);
void tcp_rewind_send_head(struct sock* sk);
void tcp_cwnd_restart(struct sock* sk, u32 idle);
u32 tcp_current_ssthresh(const struct sock* sk);
u16 tcp_advertise_mss(struct sock* sk, dst* d);
u32 tcp_init_cwnd(const tcp_sock* tp, const dst* route);
// Whether the socket's route asks for quick ACKs: no ping-pong mode then.
static inline bool tcp_route_quickack(const struct sock* sk) {
    const dst* d = static_cast<const dst*>(sk->sk_dst_cache);
    return d && dst_metric_raw(d, RTAX_QUICKACK);
}
u32 tcp_rto_base(const tcp_sock* tp);
// The RTO floor: the route's locked minimum, else 200 ms.
u32 tcp_rto_min_us(const struct sock* sk);
// Takes a round-trip sample of `mrtt_us` into the smoothed RTT and variance.
void tcp_rtt_estimator(struct sock* sk, long mrtt_us);
// The socket's pacing rate from the window and the smoothed RTT: twice a
// window of current-MSS segments per round trip, in bytes per second, at
// most the socket's maximum.
void tcp_update_pacing_rate(struct sock* sk);

// tcp_minisocks.cpp / passive open
// The address family's half of a TCP request: how it fills, routes,
// numbers and answers one.
struct tcp_request_sock_af_ops {
    u16 mss_clamp;  // the MSS assumed of a peer that sends no option
    void (*init_req)(request_sock* req, const struct sock* sk, skbuff* skb);
    u32 (*cookie_init_seq)(struct sock* sk, const skbuff* skb, u16* mss);
    // The request's route, its flow in `fl`; with `strict`, whether it
    // goes straight to the peer (no source route between). Null: none.
    dst* (*route_req)(struct sock* sk, ipv4_flow_key* fl, const request_sock* req, bool* strict);
    u32 (*init_seq)(const skbuff* skb);
    // Sends the SYN-ACK on `d` (consumed; null: routed here), offering the
    // Fast Open cookie `foc` when given; 0 when it left.
    int (*send_synack)(struct sock* sk, dst* d, ipv4_flow_key* fl, request_sock* req, const fastopen_cookie* foc);
    void (*queue_hash_add)(struct sock* sk, request_sock* req, unsigned long timeout);
};
extern request_sock_ops tcp_request_sock_ops;
extern const tcp_request_sock_af_ops tcp_request_sock_ipv4_ops;
extern timewait_sock_ops tcp_timewait_sock_ops;

// A SYN for the listener `sk`, whatever the family: answered with a
// SYN-ACK (and remembered, unless by cookie), or dropped; always 0.
int tcp_conn_request(request_sock_ops* rsk_ops, const tcp_request_sock_af_ops* af_ops, struct sock* sk, skbuff* skb);
int tcp_v4_conn_request(struct sock* sk, skbuff* skb);
// The request's receive window, its clamp and window scale, from the
// listener's buffer and the route's metrics.
void tcp_openreq_init_rwin(request_sock* req, const struct sock* sk, const dst* d);
// The child's congestion control: the route's when it names one, else
// the listener's.
void tcp_ca_openreq_child(struct sock* sk, const dst* d);
struct sock* tcp_check_req(struct sock* sk, skbuff* skb, request_sock* req, request_sock** prev);
request_sock* tcp_find_req(struct sock* sk, const skbuff* skb, request_sock*** prev);
void tcp_synq_timer(struct sock* sk);
// How long an orphan waits in FIN-WAIT-2 for its peer's FIN: its own
// linger time or "tcp_fin_timeout", and at least 3.5 RTO.
static inline int tcp_fin_time(const struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    const int fin_timeout = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
    const int rto = static_cast<int>(inet_csk(sk)->rto);
    const int least = (rto << 2) - (rto >> 1);
    return fin_timeout > least ? fin_timeout : least;
}
// Replaces `sk` by a time-wait sock in `state` (TCP_TIME_WAIT or
// TCP_FIN_WAIT2) for at least `timeo` jiffies and ends the full sock.
void tcp_time_wait(struct sock* sk, int state, int timeo);
// What a segment for a time-wait sock draws.
enum tcp_tw_status : int { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
tcp_tw_status tcp_timewait_state_process(inet_timewait_sock* tw, skbuff* skb, const tcphdr* th);
void tcp_req_err(struct sock* sk, u32 rmt_addr, u16 rmt_port, u32 loc_addr, u32 seq);

// Before the route lookup: the socket of an established or time-wait
// connection, with its cached input route, attached to a segment.
void tcp_v4_early_demux(skbuff* skb);
// The child of a completed handshake (from the SYN table, a cookie or a
// Fast Open SYN), hashed, on the route `d` (consumed; null: routed here),
// its spin lock held since before it was hashed; null when it cannot be
// made. The caller queues the request for accept and unlocks the child.
struct sock* tcp_v4_syn_recv_sock(struct sock* sk, skbuff* skb, request_sock* req, dst* d);
// The request's SYN-ACK again, on a fresh route (the request operations'
// time-out and repeated-SYN answer).
int tcp_rtx_synack(struct sock* sk, request_sock* req);
ip_options_data* tcp_v4_save_options(skbuff* skb);
bool tcp_oow_rate_limited(u32* stamp, const skbuff* skb, int counter);
// A pending connection's answers to repeated SYNs and stray segments.
static inline bool tcp_req_oow_rate_limited(request_sock* req, const skbuff* skb) {
    return tcp_oow_rate_limited(&req->req_oow_stamp, skb, NET_MIB_TCPACKSKIPPEDSYNRECV);
}

// syncookies.cpp
u32 cookie_v4_init_sequence(struct sock* sk, const skbuff* skb, u16* mssp);
u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp);
// The MSS a valid cookie encodes, else 0.
int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie);
u32 cookie_init_timestamp(const request_sock* req);
bool cookie_timestamp_decode(tcp_options_received* opt);
// ECN for a cookie's child: agreed in the echoed timestamp, and still
// allowed by the sysctl or the route.
bool cookie_ecn_ok(const tcp_options_received* opt, const dst* d);
// The final ACK of a cookie handshake: the listener when the segment is no
// cookie ACK (or a bad one), null to drop it, or the new child.
struct sock* cookie_v4_check(struct sock* sk, skbuff* skb);

// tcp_output.cpp
int tcp_transmit_skb(struct sock* sk, skbuff* skb, bool clone);
// Push-one modes of the transmit loop: all the window allows, at most one
// segment, or one segment even beyond the window (a loss probe).
enum class tcp_push_mode : u8 { all, one, probe };
// Sends queued data as the windows allow; true when nothing could go.
bool tcp_write_xmit(struct sock* sk, unsigned mss_now, int nonagle, tcp_push_mode push = tcp_push_mode::all);
// What waits goes as the windows allow (with Nagle mode `nonagle`),
// unless the connection is closed.
void __tcp_push_pending_frames(struct sock* sk, unsigned cur_mss, int nonagle);
// A full send head goes at once, alone, after a write.
void tcp_push_one(struct sock* sk, unsigned mss_now);
// Small queues: the bytes a socket may have below TCP before it waits for
// transmit completions.
extern int sysctl_tcp_limit_output_bytes;
// Buffers of several segments: the fewest segments one carries, and the
// share of the window (1/n; 0 or less: more than three segments) worth
// sending at once rather than waiting for more room.
extern int sysctl_tcp_min_tso_segs;
extern int sysctl_tcp_tso_win_divisor;
void tcp_wfree(skbuff* skb);
void tcp_tasklet_init();
void tcp_release_cb(struct sock* sk);
// Whether a connect of `sk` may take over the four-tuple of `tw` in
// TIME-WAIT (`bound`: its port was bound by the user); when it may, `sk`
// takes its sequence and timestamp state from `tw`.
bool tcp_twsk_unique(struct sock* sk, inet_timewait_sock* tw, bool bound);
void tcp_push(struct sock* sk, int flags, unsigned mss_now, int nonagle, int size_goal);
// PSH on a queued segment, remembered so that a long write pushes again
// only after half the peer's largest window.
inline void tcp_mark_push(tcp_sock* tp, skbuff* skb) {
    TCP_SKB_CB(skb)->hdr_flags |= TCPHDR_PSH;
    tp->last_push_seq = tp->queued_end_seq;
}
inline bool tcp_forced_push(const tcp_sock* tp) {
    return after(tp->queued_end_seq, tp->last_push_seq + (tp->max_peer_window >> 1));
}
void tcp_push_pending_frames(struct sock* sk);
unsigned tcp_current_mss(struct sock* sk);
void tcp_initialize_rcv_mss(struct sock* sk);
unsigned tcp_sync_mss(struct sock* sk, u32 pmtu);
int tcp_mtu_to_mss(struct sock* sk, int pmtu);
int tcp_mss_to_mtu(struct sock* sk, int mss);
void tcp_mtup_init(struct sock* sk);
void tcp_send_ack(struct sock* sk);
void tcp_send_delayed_ack(struct sock* sk);
void tcp_send_fin(struct sock* sk);
void tcp_send_active_reset(struct sock* sk);
int tcp_connect(struct sock* sk);
void tcp_connect_queue_skb(struct sock* sk, skbuff* skb);
int tcp_send_synack(struct sock* sk, request_sock* req);
// The SYN-ACK of a request on the route `d` (attached to it), its TCP
// header built and not yet summed; null when no buffer could be had (the
// route is then released).
skbuff* tcp_make_synack(struct sock* sk, dst* d, request_sock* req, const fastopen_cookie* foc);
int tcp_retransmit_skb(struct sock* sk, skbuff* skb);
// Small segments resent together as one.
extern int sysctl_tcp_retrans_collapse;
// Buffer surgery on the write queue, every counter kept in segments.
// Counts the segments `skb` becomes at `mss_now`.
void tcp_set_skb_tso_segs(struct sock* sk, skbuff* skb, unsigned mss_now);
// The buffer's count went down by `decr`: the connection's counters follow.
void tcp_adjust_pcount(struct sock* sk, const skbuff* skb, int decr);
// Splits `skb` at `len` bytes; the tail becomes a buffer right behind it.
__must_check int tcp_fragment(struct sock* sk, skbuff* skb, u32 len, unsigned mss_now);
// Drops `len` acknowledged bytes from the front of a sent buffer.
__must_check int tcp_trim_head(struct sock* sk, skbuff* skb, u32 len);
// The MSS now, and in `size_goal` the bytes to gather in one buffer.
unsigned tcp_send_mss(struct sock* sk, int* size_goal, int flags);
void tcp_send_probe0(struct sock* sk);
int tcp_write_wakeup(struct sock* sk);
void tcp_send_window_probe(struct sock* sk);
u16 tcp_select_window(struct sock* sk);
// `init_rcv_wnd`: the route's initial-receive-window metric, in segments
// (0: the stock one).
// The initial receive window in segments of `mss`: about 20 full-sized
// Ethernet segments' worth.
inline u32 tcp_default_init_rwnd(u32 mss) { return mss <= 1460 ? 20 : max(29200 / mss, 2u); }
void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale,
                               u32 init_rcv_wnd = 0);
// The window this side would offer now; short of room it also ends quick
// ACKs and, under memory pressure, lowers the window's ceiling.
u32 __tcp_select_window(struct sock* sk);
static inline bool tcp_under_memory_pressure(const struct sock* sk) {
    return sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure;
}
static inline skbuff* tcp_send_head(const struct sock* sk) { return sk->sk_send_head; }
static inline bool tcp_skb_is_last(const struct sock* sk, const skbuff* skb) {
    return skb->q_next == reinterpret_cast<const skbuff*>(&sk->sk_write_queue);
}

// The options of one outgoing segment.
constexpr u16 OPTION_SACK_ADVERTISE = 1 << 0;
constexpr u16 OPTION_TS = 1 << 1;
constexpr u16 OPTION_WSCALE = 1 << 3;
constexpr u16 OPTION_FAST_OPEN_COOKIE = 1 << 8;
struct tcp_tx_options {
    u16 option_bits;
    const fastopen_cookie* cookie;
    u16 mss_value;
    u8 wscale_shift;
    u8 sack_block_count;
    u32 tsval;
    u32 tsecr;
    const tcp_sack_block* sack_blocks;
};
// Writes the options in whole words; returns their length.
unsigned tcp_options_write(u8* p, const tcp_tx_options& o);
bool tcp_options_add_cookie(tcp_tx_options* o, const fastopen_cookie* foc);
// Sends again the segments marked lost, as far as the window allows; in
// fast recovery also the holes below the highest SACKed segment.
void tcp_xmit_retransmit_queue(struct sock* sk);
// Whether the next unsent segment could go now: the congestion window and
// the peer's window have room for it.
bool tcp_may_send_now(struct sock* sk);
// Arms the tail-loss probe in place of the retransmission timeout; false
// when no probe is due.
bool tcp_schedule_loss_probe(struct sock* sk);
void tcp_send_loss_probe(struct sock* sk);

// tcp_fastopen.cpp
// Whether a SYN makes a child at once; `foc` holds the client's cookie and
// leaves with the one the SYN-ACK offers (length -1: none).
extern "C" bool tcp_try_fastopen(struct sock* sk, skbuff* skb, request_sock* req, fastopen_cookie* foc, dst* d);
// The child's handshake ended (or it was reset): its listener forgets it.
void reqsk_fastopen_remove(struct sock* sk, request_sock* req, bool reset);
// TCP_FASTOPEN and listen: a listener's limit of pending children.
__must_check int fastopen_init_queue(struct sock* sk, int backlog);
void tcp_fastopen_destroy_queue(struct sock* sk);
// A listener that stops listening lets go of the requests whose children
// were reset (and of the places they held).
void tcp_fastopen_drop_resets(struct sock* sk);
// The SYN-ACK of a child waiting in SYN-RECEIVED is sent again.
void tcp_fastopen_synack_timer(struct sock* sk);
// A segment for such a child: true when it was answered here (the SYN
// again) and is to be dropped.
bool tcp_fastopen_check_req(struct sock* sk, const skbuff* skb);
__must_check int tcp_fastopen_reset_cipher(const void* key, unsigned len);
void tcp_fastopen_init_key_once(bool publish);
void tcp_free_fastopen_req(tcp_sock* tp);
// The current key as four words (zero before there is one).
void tcp_fastopen_get_key(u32 key[4]);

// tcp_timer.cpp
void tcp_init_xmit_timers(struct sock* sk);
void tcp_clear_xmit_timers(struct sock* sk);
void tcp_reset_keepalive_timer(struct sock* sk, unsigned long len);
void tcp_delete_keepalive_timer(struct sock* sk);
void tcp_set_keepalive(struct sock* sk, int val);
void tcp_rearm_rto(struct sock* sk);
void tcp_retransmit_timer(struct sock* sk);
// The retransmit timer's expiry under the socket's lock: the timeout, a
// window probe, an early retransmit or a loss probe.
void tcp_write_timer_handler(struct sock* sk);
void tcp_delack_timer_handler(struct sock* sk);

static inline u32 keepalive_time_when(const tcp_sock* tp) {
    return tp->keepalive_idle ? tp->keepalive_idle : static_cast<u32>(sysctl_tcp_keepalive_time);
}
static inline u32 keepalive_intvl_when(const tcp_sock* tp) {
    return tp->keepalive_interval ? tp->keepalive_interval : static_cast<u32>(sysctl_tcp_keepalive_intvl);
}
// Idle time as the keepalive sees it: since the last data or the last
// ACK from the peer, whichever came later.
static inline u32 keepalive_time_elapsed(const tcp_sock* tp) {
    const u32 now = tcp_time_stamp();
    const u32 data = now - tp->inet_conn.delack.lrcvtime;
    const u32 ack = now - tp->last_ack_recv_stamp;
    return data < ack ? data : ack;
}
static inline int keepalive_probes(const tcp_sock* tp) {
    return tp->keepalive_probe_limit ? tp->keepalive_probe_limit : sysctl_tcp_keepalive_probes;
}

// The stream socket calls of the IPv4 family.
extern "C" {
extern const socket_ops inet_stream_ops;
}
