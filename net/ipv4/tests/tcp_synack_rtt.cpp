// Handshakes. The passive side's first RTT sample: the ACK that ends a
// handshake times the SYN-ACK sent once; after a resent SYN-ACK only a
// timestamp echo gives a sample, and without one the child starts with
// none, as does a child made from a SYN cookie. The SYN-ACK resend
// schedule, a simultaneous open, and the pacing rate that follows the RTT.
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kPort = 9400;
constexpr int kTcpInfo = 11;  // the TCP-level option number
// An unlimited rate as the connection information shows it (the socket's
// own is 32-bit all ones, the most a computed rate reaches).
constexpr u64 kUnlimited = ~0ull;
constexpr u64 kRateCap = 0xffffffffu;
// The time a segment spends in the stack on top of the peer's delay: the
// send stamp is taken before the headers are built, the sample once the
// ACK has been parsed.
constexpr unsigned kStackUs = 100;

// A round trip of `delay_us` spent in a busy wait, measured as `rtt_us`:
// the wait may run a few per cent long (interrupts), but never so long as
// to reach the next whole millisecond above it.
bool busy_wait_measured(u32 rtt_us, unsigned delay_us) {
    return rtt_us >= delay_us && rtt_us <= delay_us + kStackUs + delay_us / 32;
}

conn_info info_of(socket* s) {
    conn_info ci = {};
    int len = sizeof(ci);
    if (kernel_getsockopt(s, IPPROTO_TCP, kTcpInfo, reinterpret_cast<char*>(&ci), &len)) ci.ci_state = 0;
    return ci;
}

int set_max_pacing(socket* s, u32 rate) {
    int v = static_cast<int>(rate);
    return kernel_setsockopt(s, SOL_SOCKET, SO_MAX_PACING_RATE, reinterpret_cast<char*>(&v), sizeof(v));
}

// Twice a window of MSS-sized segments per smoothed RTT, as TCP_INFO shows
// them (its RTT in whole microseconds, so the rate lies between the values
// for `rtt` and `rtt` + 1), at most the all-ones of an unlimited rate.
bool paced_as_window_per_rtt(const conn_info& ci) {
    if (!ci.ci_rtt_us) return false;
    u64 bytes = 2ull * ci.ci_send_mss * max(ci.ci_send_cwnd, ci.ci_unacked) * 1000000;
    u64 hi = min(bytes / ci.ci_rtt_us, kRateCap), lo = min(bytes / (ci.ci_rtt_us + 1), kRateCap);
    const u64 rate = ci.ci_pacing_rate == kUnlimited ? kRateCap : ci.ci_pacing_rate;
    return rate >= lo && rate <= hi;
}

struct handshake {
    u32 isn = 0;    // the SYN-ACK's sequence
    u32 tsval = 0;  // its timestamp (0 without)
};

// The listener's next SYN-ACK to `sport`, its sequence and timestamp.
bool synack_to(u16 sport, handshake* h) {
    return take_synack_to(sport, [&](const tcphdr* th) {
        h->isn = ntohl(th->seq);
        const u8* ts = find_option(th, TCPOPT_TIMESTAMP);
        h->tsval = ts ? get32(ts + 2) : 0;
    });
}

// A SYN from port `sport` (with timestamps on request); its SYN-ACK, resent
// once by the listener's timer when `resend`; `wait_us` later the ACK
// (echoing the last SYN-ACK's timestamp); the accepted child's RTT state.
struct outcome {
    bool ok = false;
    u32 srtt_us = 0, rto = 0;
    bool paced = false;  // by the window per RTT, or unlimited without one
};
outcome handshake_rtt(net_device* dev, socket* l, u16 sport, bool stamps, bool resend, unsigned wait_us) {
    outcome r;
    u8 o[16] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    u32 optlen = 4;
    if (stamps) optlen += peer_options(o + 4, 500);
    feed(dev, peer_segment_opts(kPort, 1000, 0, TCPHDR_SYN, 0, o, optlen, sport));
    handshake h;
    if (!synack_to(sport, &h)) return r;
    if (resend) {
        // The first resend comes after 1 s, on the pass of the timer that
        // visits the request's chain (6 of 16 a pass: at most 600 ms on);
        // taken as it comes, so that the wait below times the answer.
        msleep(900);
        bool again = false;
        for (int i = 0; i < 5 && !again; i++) again = synack_to(sport, &h);
        if (!again) return r;
    }
    if (wait_us < 1000) udelay(wait_us);
    else msleep(wait_us / 1000);
    optlen = 0;
    if (stamps) optlen = peer_options(o, 501, nullptr, 0, h.tsval);
    feed(dev, peer_segment_opts(kPort, 1001, h.isn + 1, TCPHDR_ACK, 0, o, optlen, sport));
    socket* child = nullptr;
    if (kernel_accept(l, &child, O_NONBLOCK)) return r;
    r.ok = true;
    r.srtt_us = tcp_sk(child->sk)->srtt_us8 >> 3;
    r.rto = inet_csk(child->sk)->rto;
    conn_info ci = info_of(child);
    r.paced = r.srtt_us ? paced_as_window_per_rtt(ci) : ci.ci_pacing_rate == kUnlimited;
    connection c;
    c.sock = child;
    abort_connection(&c);
    return r;
}

}  // namespace

KTEST_SUITE(tcp_synack_rtt) {
    const u32 peers[] = {net9(2)};
    net_device* dev = up_with("trtt%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kPort, 8);
    KT_ASSERT(t, l);
    const int saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;  // each child starts from its own handshake
    const int saved_cookies = sysctl_tcp_syncookies;
    struct row {
        bool cookie, stamps, resend;
        unsigned wait_us;
        bool sampled;
    } const rows[] = {
        // Timed from the SYN-ACK, to the microsecond.
        {false, false, false, 40000, true},
        {false, true, false, 60000, true},  // the same with timestamps
        {false, false, false, 300, true},
        {false, true, false, 700, true},
        {false, false, true, 40000, false},  // resent: no sample, the initial RTO
        {false, true, true, 30000, true},    // resent: the echo of the last one
        // A cookie's echoed timestamp is no send time: its low bits are
        // options, and a peer whose first ACK was lost echoes it again
        // seconds later (the listener kept nothing to tell).
        {true, true, false, 40000, false},
        {true, true, false, 2500000, false},
    };
    u16 sport = 9401;
    for (const row& w : rows) {
        sysctl_tcp_syncookies = w.cookie ? 2 : saved_cookies;
        outcome r = handshake_rtt(dev, l, sport++, w.stamps, w.resend, w.wait_us);
        KT_EXPECT(t, r.ok && r.paced);
        if (w.sampled && w.wait_us < 1000) {
            // A busy wait: the stack's own time on top.
            KT_EXPECT(t, busy_wait_measured(r.srtt_us, w.wait_us));
        } else if (w.sampled) {
            // A sleep, or the timestamp echo: milliseconds, give or take a
            // tick; a resend is caught up to one poll of 10 ms late.
            const unsigned slack = w.resend ? 12000 : 2000;
            KT_EXPECT(t, r.srtt_us >= w.wait_us - 1000 && r.srtt_us <= w.wait_us + slack);
        }
        if (w.sampled) {
            KT_EXPECT(t, r.rto >= TCP_RTO_MIN && r.rto < TCP_TIMEOUT_INIT);
        } else {
            KT_EXPECT_EQ(t, r.srtt_us, 0u);
            KT_EXPECT(t, r.rto >= TCP_TIMEOUT_INIT);
        }
    }
    sysctl_tcp_syncookies = saved_cookies;
    sysctl_tcp_no_metrics_save = saved_metrics;
    sock_release(l);
    down(dev);
}

// A listener resends an unanswered SYN-ACK after 1, 2 and 4 s (doubling,
// on its 200 ms timer, which visits 6 of the table's 16 chains a pass, so
// each time-out is seen up to 600 ms late), then gives the request up; a simultaneous open
// (the peer's SYN crossing ours) answers with a SYN-ACK of our own
// sequence and is established by the peer's ACK.
KTEST_SUITE(tcp_handshake_schedule_and_simultaneous_open) {
    const u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsyn%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kPort, 8);
    KT_ASSERT(t, l);
    const int saved_retries = sysctl_tcp_synack_retries;
    sysctl_tcp_synack_retries = 3;
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(kPort, 1000, 0, TCPHDR_SYN, 0, mss, 4, 9480));
    unsigned long sent_at[6];
    int n = 0;
    const unsigned long timeouts = net_stats_read(NET_MIB_TCPTIMEOUTS);
    const unsigned long start = jiffies;
    // 1 + 2 + 4 s of resends and the 8 s wait before the request goes.
    while (time_before(jiffies, start + 16 * HZ)) {
        while (skbuff* seg = skb_dequeue(&sent)) {
            if (n < 6) sent_at[n++] = jiffies;
            kfree_skb(seg);
        }
        msleep(20);
    }
    KT_EXPECT_EQ(t, n, 4);
    const unsigned long want[3] = {1000, 2000, 4000};
    for (int i = 1; i < n && i < 4; i++) {
        long gap = static_cast<long>(jiffies_to_msecs(sent_at[i] - sent_at[i - 1]));
        KT_EXPECT(t, gap >= static_cast<long>(want[i - 1]) - 60 && gap <= static_cast<long>(want[i - 1]) + 660);
    }
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l->sk), 0);
    // Each of the four SYN-ACK time-outs counts as a TCP time-out.
    KT_EXPECT(t, net_stats_read(NET_MIB_TCPTIMEOUTS) >= timeouts + 4);
    sysctl_tcp_synack_retries = saved_retries;
    sock_release(l);
    drain();

    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = net9(2);
    KT_EXPECT_EQ(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK), -EINPROGRESS);
    skbuff* syn = pop();
    KT_ASSERT(t, syn);
    const u16 lport = ntohs(tcp_of(syn)->source);
    const u32 isn = ntohl(tcp_of(syn)->seq);
    kfree_skb(syn);
    feed(dev, peer_segment_opts(lport, 9000, 0, TCPHDR_SYN, 0, mss, 4));
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_SYN_RECV);
    skbuff* synack = pop();
    KT_EXPECT(t, synack && tcp_of(synack)->flags == (TCPHDR_SYN | TCPHDR_ACK) && ntohl(tcp_of(synack)->seq) == isn &&
                     ntohl(tcp_of(synack)->ack_seq) == 9001);
    kfree_skb(synack);
    feed(dev, peer_segment_opts(lport, 9001, isn + 1, TCPHDR_ACK, 0, nullptr, 0));
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_ESTABLISHED);
    connection c;
    c.sock = s;
    abort_connection(&c);
    down(dev);
}

namespace {

// Two full segments from the connection, ACKed by the peer `wait_ms` later.
bool round_trip(net_device* dev, connection* c, unsigned wait_ms) {
    static char buf[2 * kPeerMss];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    if (kernel_sendmsg(c->sock, &m, &v, 1, v.iov_len) != static_cast<int>(v.iov_len)) return false;
    u32 seqs[4];
    if (sent_now(seqs, 4) != 2) return false;
    msleep(wait_ms);
    c->snd += sizeof(buf);
    feed(dev, peer_segment(c->lport, c->rcv, c->snd, TCPHDR_ACK, 0));
    return tcp_sk(c->sock->sk)->segs_unacked == 0;
}

}  // namespace

// The pacing rate follows each ACK: twice the window per smoothed round
// trip, computed wide enough that a fast path's rate saturates at the
// unlimited value instead of wrapping; SO_MAX_PACING_RATE caps it at once
// and on every later ACK, and lifting the cap lets the next ACK raise it.
KTEST_SUITE(tcp_pacing_rate) {
    connection c;
    net_device* dev = up_connected("tpace%d", &c);
    KT_ASSERT(t, dev);
    socket* s = c.sock;
    tcp_sock* tp = tcp_sk(s->sk);
    // The handshake came back at once: an RTT of the stack's own time.
    conn_info ci = info_of(s);
    KT_EXPECT_EQ(t, ci.ci_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, ci.ci_max_pacing_rate, kUnlimited);
    KT_EXPECT(t, ci.ci_rtt_us > 0 && ci.ci_rtt_us <= kStackUs && paced_as_window_per_rtt(ci));

    // A first sample of 40 ms: 2 x 1460 x cwnd per 40 ms.
    tp->srtt_us8 = 0;
    KT_ASSERT(t, round_trip(dev, &c, 40));
    ci = info_of(s);
    KT_EXPECT(t, ci.ci_rtt_us >= 39000 && ci.ci_rtt_us <= 42000);
    KT_EXPECT_EQ(t, ci.ci_send_mss, kPeerMss);
    KT_EXPECT(t, paced_as_window_per_rtt(ci));
    KT_EXPECT(t, ci.ci_pacing_rate > 500000 && ci.ci_pacing_rate < 2000000);
    // A shorter round trip raises it.
    const u64 before = ci.ci_pacing_rate;
    KT_ASSERT(t, round_trip(dev, &c, 5));
    ci = info_of(s);
    KT_EXPECT(t, paced_as_window_per_rtt(ci) && ci.ci_pacing_rate > before);

    // The cap takes effect at once, shows in TCP_INFO and holds on ACKs.
    KT_EXPECT_EQ(t, set_max_pacing(s, 100000), 0);
    ci = info_of(s);
    KT_EXPECT(t, ci.ci_pacing_rate == 100000 && ci.ci_max_pacing_rate == 100000);
    KT_ASSERT(t, round_trip(dev, &c, 5));
    KT_EXPECT_EQ(t, info_of(s).ci_pacing_rate, 100000u);
    int got = 0, len = sizeof(got);
    KT_EXPECT(t, kernel_getsockopt(s, SOL_SOCKET, SO_MAX_PACING_RATE, reinterpret_cast<char*>(&got), &len) == 0 &&
                     got == 100000);
    // Lifted: the next ACK paces by the window again.
    KT_EXPECT_EQ(t, set_max_pacing(s, 0xffffffffu), 0);
    KT_ASSERT(t, round_trip(dev, &c, 5));
    ci = info_of(s);
    KT_EXPECT(t, ci.ci_max_pacing_rate == kUnlimited && paced_as_window_per_rtt(ci) && ci.ci_pacing_rate > 100000);
    abort_connection(&c);
    down(dev);
}

namespace {

// One round-trip sample of `delay_us` reads as that in the smoothed RTT.
bool measured(const connection& c, unsigned delay_us) {
    return busy_wait_measured(tcp_sk(c.sock->sk)->srtt_us8 >> 3, delay_us);
}

// Writes `segs` full segments at once; false unless all left.
bool write_segments(connection* c, int segs) {
    static char buf[2 * kFlightMss];
    kvec v = {buf, segs * kFlightMss};
    msghdr m = {};
    u32 seqs[4];
    return kernel_sendmsg(c->sock, &m, &v, 1, v.iov_len) == static_cast<int>(v.iov_len) && sent_now(seqs, 4) == segs;
}

}  // namespace

// Round trips shorter than a tick are timed in microseconds from the send
// time each segment carries, and longer ones to the microsecond too: the
// active side's handshake (its SYN), a data ACK, and a duplicate ACK whose
// SACK covers a segment sent once (with no timestamp echo to fall back on).
KTEST_SUITE(tcp_rtt_microseconds) {
    const u32 peers[] = {net9(2)};
    net_device* dev = up_with("tus%d", peers, 1);
    KT_ASSERT(t, dev);
    const unsigned delays_us[] = {40, 180, 450, 920, 2730};
    u32 ts = 1000;
    for (unsigned d : delays_us) {
        connection c;
        KT_ASSERT(t, open_sack_connection(dev, &c, 0, d));
        tcp_sock* tp = tcp_sk(c.sock->sk);
        KT_EXPECT(t, measured(c, d));

        KT_ASSERT(t, write_segments(&c, 1));
        tp->srtt_us8 = 0;
        udelay(d);
        c.snd += kFlightMss;
        peer_ack(dev, c, c.snd, ts++);
        KT_EXPECT(t, measured(c, d));

        // The first of two segments is missing at the peer: its duplicate
        // ACK SACKs the second.
        KT_ASSERT(t, write_segments(&c, 2));
        tp->srtt_us8 = 0;
        udelay(d);
        const tcp_sack_block second = {c.snd + kFlightMss, c.snd + 2 * kFlightMss};
        peer_ack(dev, c, c.snd, ts++, &second, 1);
        KT_EXPECT_EQ(t, tp->segs_sacked, 1u);
        KT_EXPECT(t, measured(c, d));
        abort_connection(&c);
    }
    down(dev);
}

// An ACK that covers a resent segment may answer either copy, so none of
// the segments it acknowledges times the round trip, not even one sent
// only once (here with no SACK and no timestamp echo to take instead):
// the estimate stays as it was.
KTEST_SUITE(tcp_rtt_not_from_resent_data) {
    const u32 peers[] = {net9(2)};
    net_device* dev = up_with("tkarn%d", peers, 1);
    KT_ASSERT(t, dev);
    connection c;
    KT_ASSERT(t, open_sack_connection(dev, &c));
    tcp_sock* tp = tcp_sk(c.sock->sk);
    KT_ASSERT(t, write_segments(&c, 2));
    expire_write_timer(c.sock->sk, ICSK_TIME_RETRANS);
    u32 seqs[4];
    KT_EXPECT(t, sent_now(seqs, 4) == 1 && seqs[0] == c.snd);
    const u32 srtt8 = tp->srtt_us8;
    udelay(3000);
    c.snd += 2 * kFlightMss;
    peer_ack(dev, c, c.snd, 2000);
    KT_EXPECT_EQ(t, tp->segs_unacked, 0u);
    KT_EXPECT(t, srtt8 && tp->srtt_us8 == srtt8);
    abort_connection(&c);
    down(dev);
}
