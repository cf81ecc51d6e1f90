// What the TCP timers end, against a peer played by hand: an orphan
// left in FIN-WAIT-2 by a peer that never sends its FIN waits out its
// lifetime as a time-wait sock and is gone, so the half-open peer's next
// segment meets a reset; a connection that keeps timing out drops
// its cached route once its resends have lasted as long as
// "tcp_retries1" + 1 back-offs take, and looks it up again for the next
// one; a timeout reports ETIMEDOUT, not an ICMP error the
// connection survived earlier.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kUnacked = 100;

// A minute-long RTT (no timer fires unless the suite says) and kUnacked
// bytes sent that the peer has not acknowledged.
bool slow_and_unacked(const connection& c) {
    struct sock* sk = c.sock->sk;
    tcp_sk(sk)->srtt_us8 = 8 * 60000000u;
    inet_csk(sk)->rto = 60 * HZ;
    static char buf[kUnacked];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    return kernel_sendmsg(c.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf));
}

}  // namespace

KTEST_SUITE(tcp_orphan_fin_wait2_resets_peer) {
    connection conn;
    net_device* dev = up_connected("tfw2%d", &conn);
    KT_ASSERT(t, dev);
    inet_csk(conn.sock->sk)->rto = TCP_RTO_MIN;
    const int saved = sysctl_tcp_fin_timeout;
    sysctl_tcp_fin_timeout = HZ;
    sock_release(conn.sock);
    u32 fin_end = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags & TCPHDR_FIN) fin_end = ntohl(th->seq) + 1;
        kfree_skb(seg);
    }
    KT_ASSERT(t, fin_end == conn.snd + 1);
    // The peer takes the FIN and stays half-open: FIN-WAIT-2 here, for
    // the lifetime of a second.
    feed(dev, peer_segment(conn.lport, conn.rcv, fin_end, TCPHDR_ACK, 0));
    drain();
    const int tws = tcp_tw_count();
    KT_EXPECT(t, tws >= 1);
    msleep(3 * HZ / 2);
    KT_EXPECT(t, !pop(ETH_P_IP, false));
    KT_EXPECT_EQ(t, tcp_tw_count(), tws - 1);
    feed(dev, peer_segment(conn.lport, conn.rcv, fin_end, TCPHDR_ACK, 1));
    bool reset = false;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if ((th->flags & TCPHDR_RST) && ntohl(th->seq) == fin_end) reset = true;
        kfree_skb(seg);
    }
    KT_EXPECT(t, reset);
    sysctl_tcp_fin_timeout = saved;
    down(dev);
}

KTEST_SUITE(tcp_timeouts_renew_the_route) {
    connection conn;
    net_device* dev = up_connected("troute%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    inet_csk(sk)->rto = TCP_RTO_MIN;
    static char byte[100];
    kvec v = {byte, sizeof(byte)};
    msghdr m = {};
    KT_ASSERT(t,
              kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(byte)) == static_cast<int>(sizeof(byte)));
    u32 seqs[8];
    KT_ASSERT(t, sent_now(seqs, 8) == 1);
    KT_ASSERT(t, sk->sk_dst_cache != nullptr);
    // The peer has gone quiet: each timeout resends, 0.2, 0.6, 1.4, 3.0,
    // 6.2 and 12.6 s after the send. Once the resends have lasted as long
    // as tcp_retries1 + 1 (4) back-offs from the floor take (6.2 s from
    // the first), at the sixth, the route is dropped; the next resend
    // still goes out, on a route looked up afresh.
    const unsigned long start = jiffies;
    for (int k = 1; k <= 6; k++) {
        int n = 0;
        while (!n && jiffies - start < 15 * HZ) {
            msleep(10);
            n = sent_now(seqs, 8);
        }
        const bool dropped = sk->sk_dst_cache == nullptr;
        if (!KT_EXPECT_EQ(t, n, 1) || !KT_EXPECT_EQ(t, dropped, k == 6))
            pr_err("tcp_timeouts_renew_the_route: timeout %d\n", k);
    }
    expire_write_timer(sk, ICSK_TIME_RETRANS);
    KT_EXPECT_EQ(t, sent_now(seqs, 8), 1);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    abort_connection(&conn);
    down(dev);
}

// An ICMP error the connection survived is forgotten once the peer
// answers: a later timeout reports ETIMEDOUT, not that stale error.
KTEST_SUITE(tcp_timeout_reports_no_stale_icmp_error) {
    connection conn;
    net_device* dev = up_connected("tsoft%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sk(sk)->srtt_us8 = 8 * 60000000u;
    inet_csk(sk)->rto = 60 * HZ;
    static char buf[100];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t,
              kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    skbuff* seg = pop();
    KT_ASSERT(t, seg);
    u8 quote[28];
    memcpy(quote, seg->data, sizeof(quote));
    kfree_skb(seg);
    drain();
    // A router finds the host unreachable for a moment...
    u8 msg[8 + sizeof(quote)];
    ip_spec s;
    feed(dev, make(s, msg, icmp_msg(msg, 3, 1, 0, quote, sizeof(quote))));
    KT_EXPECT_EQ(t, sk->sk_err_soft, EHOSTUNREACH);
    // ...then the peer acknowledges the data.
    feed(dev, peer_segment(conn.lport, conn.rcv, conn.snd + sizeof(buf), TCPHDR_ACK, 0));
    KT_EXPECT_EQ(t, sk->sk_err_soft, 0);
    // Later the peer vanishes: the retries run out (one retry: the
    // timeout 1.2 s after the first resend, on an RTO of 200 ms).
    const int saved = sysctl_tcp_retries2;
    sysctl_tcp_retries2 = 1;
    tcp_sk(sk)->srtt_us8 = 8 * 160000u;
    tcp_sk(sk)->rtt_var_us4 = 40000u;
    inet_csk(sk)->rto = TCP_RTO_MIN;
    KT_ASSERT(t,
              kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    for (int k = 0; k < 150 && sk->sk_state == TCP_ESTABLISHED; k++) msleep(20);
    drain();
    sysctl_tcp_retries2 = saved;
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
    sock_release(conn.sock);
    drain();
    down(dev);
}

// An orphan whose timeout comes while there are more orphans than
// "tcp_max_orphans" allows ends at once with a reset, instead of
// resending for minutes on memory nobody waits for.
KTEST_SUITE(tcp_orphan_out_of_resources) {
    connection conn;
    net_device* dev = up_connected("toom%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    KT_ASSERT(t, slow_and_unacked(conn));
    sock_hold(sk);
    sock_release(conn.sock);  // the data and the FIN stay unacknowledged
    drain();
    KT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT1);
    const int saved = sysctl_tcp_max_orphans;
    sysctl_tcp_max_orphans = 0;
    const unsigned long aborts = net_stats_read(NET_MIB_TCPABORTONMEMORY);
    expire_write_timer(sk, ICSK_TIME_RETRANS);
    sysctl_tcp_max_orphans = saved;
    bool reset = false;
    int resent = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags & TCPHDR_RST) reset = ntohl(th->seq) == conn.snd + kUnacked + 1;
        else if (ntohs(ip_hdr(seg)->tot_len) > ip_hdr(seg)->ihl * 4 + th->doff * 4) resent++;
        kfree_skb(seg);
    }
    KT_EXPECT(t, reset);
    KT_EXPECT_EQ(t, resent, 0);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTONMEMORY), aborts + 1);
    sock_put(sk);
    down(dev);
}

// A close that leaves more orphans than "tcp_max_orphans" allows resets the
// connection at once rather than keeping its FIN and data for the timers.
KTEST_SUITE(tcp_close_orphan_out_of_resources) {
    connection conn;
    net_device* dev = up_connected("tcoom%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    KT_ASSERT(t, slow_and_unacked(conn));
    drain();
    const int saved = sysctl_tcp_max_orphans;
    sysctl_tcp_max_orphans = 0;
    const unsigned long aborts = net_stats_read(NET_MIB_TCPABORTONMEMORY);
    sock_hold(sk);
    sock_release(conn.sock);
    sysctl_tcp_max_orphans = saved;
    bool reset = false;
    while (skbuff* seg = pop()) {
        if (tcp_of(seg)->flags & TCPHDR_RST) reset = true;
        kfree_skb(seg);
    }
    KT_EXPECT(t, reset);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTONMEMORY), aborts + 1);
    sock_put(sk);
    down(dev);
}

namespace {

// The peer's acknowledgement of our data and FIN, fed from a timer while
// the closing task sleeps.
struct late_ack {
    timer_list timer;
    net_device* dev;
    connection* conn;
    u32 ack;
};

void send_late_ack(unsigned long data) {
    auto* a = reinterpret_cast<late_ack*>(data);
    feed(a->dev, peer_segment(a->conn->lport, a->conn->rcv, a->ack, TCPHDR_ACK, 0));
}

// Closes a connection with kUnacked bytes unacknowledged under SO_LINGER of
// `linger` jiffies; the peer acknowledges after `ack_after` jiffies (0:
// never). Gives the jiffies close took and, in state_after, the state it
// left.
unsigned long lingering_close(ktest* t, const char* pattern, unsigned long linger, unsigned long ack_after,
                              int* state_after) {
    connection conn;
    net_device* dev = up_connected(pattern, &conn);
    KT_EXPECT(t, dev);
    if (!dev) return 0;
    struct sock* sk = conn.sock->sk;
    KT_EXPECT(t, slow_and_unacked(conn));
    drain();
    sock_set_flag(sk, SOCK_LINGER);
    sk->sk_lingertime = linger;
    static late_ack a;
    a.dev = dev;
    a.conn = &conn;
    a.ack = conn.snd + kUnacked + 1;
    setup_timer(&a.timer, send_late_ack, reinterpret_cast<unsigned long>(&a));
    if (ack_after) mod_timer(&a.timer, jiffies + ack_after);
    sock_hold(sk);
    const unsigned long start = jiffies;
    sock_release(conn.sock);
    const unsigned long took = jiffies - start;
    del_timer_sync(&a.timer);
    *state_after = sk->sk_state;
    // The peer resets what is left of the orphan.
    feed(dev, peer_segment(conn.lport, conn.rcv, 0, TCPHDR_RST, 0));
    drain();
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    sock_put(sk);
    down(dev);
    return took;
}

}  // namespace

// SO_LINGER: close waits while its FIN is unanswered, at most the linger
// time, and returns once the peer has acknowledged everything.
KTEST_SUITE(tcp_lingering_close) {
    int state = 0;
    unsigned long took = lingering_close(t, "tlng%d", HZ / 2, 0, &state);
    KT_EXPECT(t, took >= HZ / 2 && took < HZ);
    KT_EXPECT_EQ(t, state, TCP_FIN_WAIT1);
    took = lingering_close(t, "tlng%d", 5 * HZ, HZ / 10, &state);
    KT_EXPECT(t, took >= HZ / 10 && took < HZ / 2);
    KT_EXPECT_EQ(t, state, TCP_FIN_WAIT2);
}
