// A peer that closes its window under data in flight, played by hand:
// the retransmission timeout hands over to window probes when going back
// leaves nothing it may send, resends the peer answers count against no
// retry limit, and segments without data carry a sequence number inside
// the peer's window. Also ACKs older than any window the peer offered,
// which RFC 5961 has dropped with a challenge ACK, the other segments it
// challenges (under each socket's limit on such answers), a window too
// small for the transmit loop, which the window probe fills, and the
// window probe of a connection leaving repair mode, ACKs for data never
// sent (dropped, challenged) beside ACKs for data sent before a go-back
// (taken), and the neighbour confirmation the peer's answers give.
#include <net/arp.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// A minute-long RTT: no timer fires while the suite plays.
void slow_timers(struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us8 = 8 * 60000000u;
    tp->rtt_dev_us4 = 4 * 1000000u;
    inet_csk(sk)->rto = 60 * HZ;
}

constexpr int kTcpRepair = 19;  // the TCP-level repair-mode option

bool write_bytes(const connection& c, u32 len) {
    static char buf[4 * kPeerMss];
    kvec v = {buf, len};
    msghdr m = {};
    return kernel_sendmsg(c.sock, &m, &v, 1, len) == static_cast<int>(len);
}

// What the device sent: data segments in order from `*next` advance it;
// bare segments at `probe_seq` are counted in `*probes`.
void take_sent(u32* next, u32 probe_seq = 0, int* probes = nullptr) {
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        const u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4 - th->doff * 4;
        const u32 seq = ntohl(th->seq);
        if (len && seq == *next) *next = seq + len;
        if (!len && probes && seq == probe_seq &&
            !(th->flags & (TCPHDR_SYN | TCPHDR_FIN | TCPHDR_RST)))
            (*probes)++;
        kfree_skb(seg);
    }
}

// Runs the retransmit timer's pending event now, if one is armed.
void expire_pending(struct sock* sk) {
    if (u8 ev = inet_csk(sk)->pending_event) expire_write_timer(sk, ev);
}

}  // namespace

// Without SACK a timeout goes back to the oldest segment and sends as new
// data; a closed window lets none of it go. A window probe must follow,
// or a lost window update would leave the connection with no timer.
KTEST_SUITE(tcp_zero_window_timeout_probes) {
    connection conn;
    net_device* dev = up_connected("tzwp%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    KT_EXPECT(t, !tcp_is_sack(tp));
    slow_timers(sk);
    const u32 end = conn.snd + 3 * kPeerMss;
    KT_ASSERT(t, write_bytes(conn, 3 * kPeerMss));
    u32 got = conn.snd;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, end);
    // The peer's buffer filled before they arrived: it drops them all.
    plain_ack(dev, conn, conn.snd, 0);
    KT_EXPECT_EQ(t, tp->send_window, 0u);
    int probes = 0;
    for (int i = 0; i < 3; i++) {
        expire_pending(sk);
        u32 none = conn.snd;
        take_sent(&none, conn.snd - 1, &probes);
        KT_EXPECT_EQ(t, none, conn.snd);
    }
    KT_EXPECT(t, probes >= 1);
    KT_EXPECT(t, inet_csk(sk)->pending_event != 0);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    KT_EXPECT(t, inet_csk(sk)->backoff > 0);
    // The answer to a probe opens the window: probing ends, its back-off
    // with it, and everything arrives.
    got = conn.snd;
    plain_ack(dev, conn, got, 65535);
    KT_EXPECT_EQ(t, inet_csk(sk)->backoff, 0);
    KT_EXPECT(t, inet_csk(sk)->pending_event != ICSK_TIME_PROBE0);
    for (int round = 0; round < 8 && got != end; round++) {
        take_sent(&got);
        plain_ack(dev, conn, got, 65535);
    }
    KT_EXPECT_EQ(t, got, end);
    KT_EXPECT_EQ(t, tp->send_unacked, end);
    abort_connection(&conn);
    down(dev);
}

// With SACK the timeout resends the head into the closed window. The
// peer answers each resend, so the connection lives past the retry
// limit; two minutes of silence end it.
KTEST_SUITE(tcp_zero_window_timeout_no_retry_limit) {
    flight f;
    KT_ASSERT(t, f.open("tzwl%d", "reno"));
    KT_ASSERT(t, f.send(3) == 3);
    auto closed_ack = [&]() {
        u8 o[40];
        const u32 len = peer_options(o, f.ts++);
        feed(f.dev,
             with_window(peer_segment_opts(f.conn.lport, f.conn.rcv, f.base, TCPHDR_ACK, 0, o, len),
                         0));
    };
    closed_ack();
    KT_EXPECT_EQ(t, f.tp->send_window, 0u);
    const int saved = sysctl_tcp_retries2;
    sysctl_tcp_retries2 = 2;
    int resends = 0;
    for (int i = 0; i < 5 && f.sk->sk_state == TCP_ESTABLISHED; i++) {
        expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        u32 next = f.base;
        take_sent(&next);
        if (next != f.base) resends++;
        closed_ack();
    }
    KT_EXPECT_EQ(t, resends, 5);
    KT_EXPECT_EQ(t, f.sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, f.sk->sk_err, 0);
    // The peer's last answer two minutes old: the next timeout ends it.
    f.tp->last_ack_recv_stamp -= TCP_RTO_MAX + 1;
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    KT_EXPECT_EQ(t, f.sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, f.sk->sk_err, ETIMEDOUT);
    sysctl_tcp_retries2 = saved;
    f.close();
}

// The peer closed its window below SND.NXT: an ACK or reset at SND.NXT
// would lie outside it and be dropped, so both go at its right edge.
KTEST_SUITE(tcp_control_segments_at_window_edge) {
    connection conn;
    net_device* dev = up_connected("tedge%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    slow_timers(sk);
    KT_ASSERT(t, write_bytes(conn, 2 * kPeerMss));
    u32 got = conn.snd;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, conn.snd + 2 * kPeerMss);
    plain_ack(dev, conn, conn.snd, 0);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_window, 0u);
    // The peer's data draw an ACK...
    feed(dev, with_window(
                  peer_segment(conn.lport, conn.rcv, conn.snd, TCPHDR_ACK | TCPHDR_PSH, 100), 0));
    struct row {
        const char* what;
        u8 flags;
        u32 seq;
        bool seen;
    } rows[] = {{"ack", TCPHDR_ACK, 0, false}, {"reset", TCPHDR_ACK | TCPHDR_RST, 0, false}};
    auto take = [&](row& r) {
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            if ((th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN)) == r.flags &&
                !r.seen) {
                r.seen = true;
                r.seq = ntohl(th->seq);
            }
            kfree_skb(seg);
        }
    };
    take(rows[0]);
    // ...and an aborting close a reset.
    linger lg = {1, 0};
    KT_EXPECT_EQ(t,
                 kernel_setsockopt(conn.sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg),
                                   sizeof(lg)),
                 0);
    sock_release(conn.sock);
    take(rows[1]);
    for (const row& r : rows)
        if (!KT_EXPECT(t, r.seen) || !KT_EXPECT_EQ(t, r.seq, conn.snd))
            pr_err("tcp_control_segments_at_window_edge: the %s\n", r.what);
    down(dev);
}

// An ACK older than the peer's largest window is a guess: its data are
// dropped and a challenge ACK goes out. One just below SND.UNA is only
// late; its data are taken.
KTEST_SUITE(tcp_ack_below_window_challenged) {
    connection conn;
    net_device* dev = up_connected("tback%d", &conn);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    KT_EXPECT_EQ(t, tp->max_peer_window, 65535u);
    struct row {
        u32 ack;
        bool taken;
    } rows[] = {
        {conn.snd - 65535 - 1, false}, {conn.snd - 0x7fffffffu, false}, {conn.snd - 1000, true}};
    for (const row& r : rows) {
        const u32 rcv = tp->recv_next;
        const unsigned long challenges = net_stats_read(NET_MIB_TCPCHALLENGEACK);
        feed(dev, peer_segment(conn.lport, rcv, r.ack, TCPHDR_ACK | TCPHDR_PSH, 100));
        if (!KT_EXPECT_EQ(t, tp->recv_next, r.taken ? rcv + 100 : rcv) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPCHALLENGEACK),
                          challenges + (r.taken ? 0 : 1)))
            pr_err("tcp_ack_below_window_challenged: %u below SND.UNA\n", conn.snd - r.ack);
        drain();
    }
    abort_connection(&conn);
    down(dev);
}

// Urgent data written while the peer's window is closed: each window
// probe is preceded by one at SND.UNA, which the peer takes in sequence,
// carrying the urgent pointer (the usual probe below SND.UNA is dropped
// as old, its pointer unread).
KTEST_SUITE(tcp_window_probe_carries_urgent_pointer) {
    connection conn;
    net_device* dev = up_connected("tzwu%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    slow_timers(sk);
    plain_ack(dev, conn, conn.snd, 0);
    static char buf[100];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    m.msg_flags = MSG_OOB;
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    drain();
    expire_write_timer(sk, ICSK_TIME_PROBE0);
    bool urgent = false, old = false;
    int data = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        const u32 seq = ntohl(th->seq);
        if (ntohs(ip_hdr(seg)->tot_len) != ip_hdr(seg)->ihl * 4 + th->doff * 4) data++;
        else if (seq == conn.snd && (th->flags & TCPHDR_URG) && ntohs(th->urg_ptr) == sizeof(buf)) urgent = true;
        else if (seq == conn.snd - 1) old = true;
        kfree_skb(seg);
    }
    KT_EXPECT(t, urgent);
    KT_EXPECT(t, old);
    KT_EXPECT_EQ(t, data, 0);
    abort_connection(&conn);
    down(dev);
}

// What draws a challenge ACK: a SYN, outside the receive window as inside
// it (counted as TCPSYNChallenge and InErrs), and a reset in the window
// but off RCV.NXT. Before the budget shared by all sockets, a socket
// answers at most once per tcp_invalid_ratelimit unless the segment
// carries data and no SYN: two in a row draw one ACK (the second counted
// as TCPACKSkippedChallenge), two resets with data two. A SYN with RST
// outside the window is dropped without a word.
KTEST_SUITE(tcp_challenge_acks) {
    connection conn;
    net_device* dev = up_connected("tsynw%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    struct row {
        u32 offset;  // from RCV.NXT
        u8 flags;
        u32 len;
        int acks, syn_challenges, skipped;
    } rows[] = {
        {1000000, TCPHDR_SYN, 0, 1, 2, 1}, {1, TCPHDR_SYN, 0, 1, 2, 1},     {1000000, TCPHDR_SYN, 10, 1, 2, 1},
        {1, TCPHDR_RST, 0, 1, 0, 1},       {1, TCPHDR_RST, 1, 2, 0, 0},     {1000000, TCPHDR_SYN | TCPHDR_RST, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        // A socket whose last such answer went long ago.
        tcp_sk(sk)->oow_ack_stamp = 0;
        const unsigned long challenges = net_stats_read(NET_MIB_TCPSYNCHALLENGE);
        const unsigned long skipped = net_stats_read(NET_MIB_TCPACKSKIPPEDCHALLENGE);
        const long inerrs = tcp_stats_read(TCP_MIB_INERRS);
        for (int i = 0; i < 2; i++) feed(dev, peer_segment(conn.lport, conn.rcv + r.offset, conn.snd, r.flags, r.len));
        int acks = 0;
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            if (th->flags == TCPHDR_ACK && ntohl(th->ack_seq) == conn.rcv) acks++;
            kfree_skb(seg);
        }
        if (!KT_EXPECT_EQ(t, acks, r.acks) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPACKSKIPPEDCHALLENGE), skipped + r.skipped) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSYNCHALLENGE), challenges + r.syn_challenges) ||
            !KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_INERRS), inerrs + r.syn_challenges))
            pr_err("tcp_challenge_acks: flags %#x, %u bytes at RCV.NXT + %u\n", r.flags, r.len, r.offset);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    }
    abort_connection(&conn);
    down(dev);
}

// A peer offering less than an MSS, and under half its largest window,
// keeps the transmit loop waiting for more; the window probe then carries
// what fits, so the data still get through.
KTEST_SUITE(tcp_window_probe_fills_small_window) {
    connection conn;
    net_device* dev = up_connected("tsmall%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    slow_timers(sk);
    plain_ack(dev, conn, conn.snd, 500);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_window, 500u);
    const u32 end = conn.snd + 2000;
    KT_ASSERT(t, write_bytes(conn, 2000));
    u32 got = conn.snd;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, conn.snd);
    for (int i = 0; i < 6 && got != end; i++) {
        expire_pending(sk);
        take_sent(&got);
        plain_ack(dev, conn, got, 500);
    }
    KT_EXPECT_EQ(t, got, end);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_unacked, end);
    abort_connection(&conn);
    down(dev);
}

// Leaving repair mode asks the peer for its window, as the one the
// connection was saved with may be stale. The answer counts even when the
// window shrank meanwhile and the answer is no newer in sequence than the
// segment the old window came from.
KTEST_SUITE(tcp_repair_exit_probes_window) {
    connection conn;
    net_device* dev = up_connected("trpw%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    slow_timers(sk);
    plain_ack(dev, conn, conn.snd, 60000);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_window, 60000u);
    drain();
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpRepair, 1) == 0);
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpRepair, 0) == 0);
    // One bare segment below SND.UNA, which the peer must answer.
    int probes = 0;
    u32 next = conn.snd;
    take_sent(&next, conn.snd - 1, &probes);
    KT_EXPECT_EQ(t, probes, 1);
    plain_ack(dev, conn, conn.snd, 2 * kPeerMss);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_window, 2 * kPeerMss);
    KT_ASSERT(t, write_bytes(conn, 4 * kPeerMss));
    take_sent(&next);
    KT_EXPECT_EQ(t, next, conn.snd + 2 * kPeerMss);
    abort_connection(&conn);
    down(dev);
}

// The peer's window holds back all but the first segment: an ACK for
// queued data never sent is dropped with its data and challenged, and the
// queue still goes out whole. After a timeout goes back over a flight, an
// ACK for all of it answers what was sent before and is taken.
KTEST_SUITE(tcp_ack_beyond_sent) {
    connection conn;
    net_device* dev = up_connected("tbeyond%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    slow_timers(sk);
    plain_ack(dev, conn, conn.snd, kPeerMss);
    u32 end = conn.snd + 3 * kPeerMss;
    KT_ASSERT(t, write_bytes(conn, 3 * kPeerMss));
    u32 got = conn.snd;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, conn.snd + kPeerMss);
    const unsigned long challenges = net_stats_read(NET_MIB_TCPCHALLENGEACK);
    const u32 rcv = tp->recv_next;
    feed(dev, peer_segment(conn.lport, rcv, end, TCPHDR_ACK | TCPHDR_PSH, 100));
    KT_EXPECT_EQ(t, tp->recv_next, rcv);
    KT_EXPECT_EQ(t, tp->send_unacked, conn.snd);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPCHALLENGEACK), challenges + 1);
    drain();
    for (int round = 0; round < 4 && got != end; round++) {
        plain_ack(dev, conn, got, 65535);
        take_sent(&got);
    }
    KT_EXPECT_EQ(t, got, end);
    plain_ack(dev, conn, end, 65535);
    KT_EXPECT_EQ(t, tp->send_unacked, end);

    // A flight of three, a timeout, and the go-back's first resend.
    const u32 start = end;
    end = start + 3 * kPeerMss;
    KT_ASSERT(t, write_bytes(conn, 3 * kPeerMss));
    got = start;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, end);
    KT_EXPECT(t, !tcp_is_sack(tp));
    expire_write_timer(sk, ICSK_TIME_RETRANS);
    got = start;
    take_sent(&got);
    KT_EXPECT_EQ(t, got, start + kPeerMss);
    KT_EXPECT_EQ(t, tp->send_next, start + kPeerMss);
    plain_ack(dev, conn, end, 65535);
    KT_EXPECT_EQ(t, tp->send_unacked, end);
    KT_EXPECT_EQ(t, tp->send_next, end);
    KT_EXPECT_EQ(t, tp->segs_unacked, 0u);
    drain();
    abort_connection(&conn);
    down(dev);
}

// A send queue restored in repair mode was sent before the connection
// moved here: an ACK for all of it is taken, though none of it went from
// this socket yet.
KTEST_SUITE(tcp_ack_for_restored_queue) {
    connection conn;
    net_device* dev = up_connected("trestq%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    slow_timers(sk);
    constexpr int kTcpRepairQueue = 20;
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpRepair, 1) == 0);
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpRepairQueue, TCP_REPAIR_QUEUE_SEND) == 0);
    KT_ASSERT(t, write_bytes(conn, 2 * kPeerMss));
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpRepair, 0) == 0);
    drain();
    const u32 end = conn.snd + 2 * kPeerMss;
    plain_ack(dev, conn, end, 65535);
    KT_EXPECT_EQ(t, tp->send_unacked, end);
    KT_EXPECT(t, !tcp_send_head(sk));
    // Sent elsewhere, at no time known here: no round-trip sample.
    KT_EXPECT_EQ(t, tp->srtt_us8, 8 * 60000000u);
    drain();
    abort_connection(&conn);
    down(dev);
}

// An ACK for new data and a duplicate ACK each show the peer reachable:
// the next packet on the route confirms its neighbour, so a busy
// connection needs no reachability probes. An old ACK shows nothing.
KTEST_SUITE(tcp_ack_confirms_neighbour) {
    connection conn;
    net_device* dev = up_connected("tconf%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    slow_timers(sk);
    rcu_read_lock_bh();
    neighbour* n = __ipv4_neigh_lookup_noref(dev, net9(2));
    rcu_read_unlock_bh();
    KT_ASSERT(t, n);
    u32 end = conn.snd;
    // Data in flight for each ACK to answer.
    auto send = [&](u32 len) {
        KT_ASSERT(t, write_bytes(conn, len));
        take_sent(&end);
    };
    send(kPeerMss);
    struct row {
        const char* what;
        bool confirms;
    } rows[] = {{"new data", true}, {"duplicate", true}, {"old", false}};
    for (const row& r : rows) {
        const u32 una = tp->send_unacked;
        const u32 ack = r.what[0] == 'n' ? end : r.what[0] == 'd' ? una : una - 500;
        n->confirmed = jiffies - 100 * HZ;
        plain_ack(dev, conn, ack, 65535);
        // A packet to carry the confirmation.
        send(10);
        if (!KT_EXPECT_EQ(t, time_after(n->confirmed, jiffies - HZ), r.confirms))
            pr_err("tcp_ack_confirms_neighbour: %s ACK\n", r.what);
    }
    abort_connection(&conn);
    down(dev);
}
