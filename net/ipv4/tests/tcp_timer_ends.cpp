// What the TCP timers end, against a peer played by hand: an orphan
// left in FIN-WAIT-2 by a peer that never sends its FIN resets the peer
// when its lifetime runs out; a connection that keeps timing out drops
// its cached route after "tcp_retries1" resends and looks it up again
// for the next one.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

}  // namespace

KTEST_SUITE(tcp_orphan_fin_wait2_resets_peer) {
    connection conn;
    net_device* dev = up_connected("tfw2%d", &conn);
    KT_ASSERT(t, dev);
    inet_csk(conn.sock->sk)->icsk_rto = TCP_RTO_MIN;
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
    // The peer takes the FIN and stays half-open: FIN-WAIT-2 here.
    feed(dev, peer_segment(conn.lport, conn.rcv, fin_end, TCPHDR_ACK, 0));
    drain();
    msleep(3 * HZ / 2);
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
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us8 = 8 * 60000000u;
    inet_csk(sk)->icsk_rto = 60 * HZ;
    static char byte[100];
    kvec v = {byte, sizeof(byte)};
    msghdr m = {};
    KT_ASSERT(t,
              kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(byte)) == static_cast<int>(sizeof(byte)));
    u32 seqs[8];
    KT_ASSERT(t, sent_seqs(seqs, 8) == 1);
    KT_ASSERT(t, sk->sk_dst_cache != nullptr);
    // The peer has gone quiet: each timeout resends; after the fourth
    // (tcp_retries1 is 3) the route is dropped, and the fifth resend
    // still goes out on a route looked up afresh.
    for (int k = 1; k <= 5; k++) {
        expire_write_timer(sk, ICSK_TIME_RETRANS);
        const bool dropped = sk->sk_dst_cache == nullptr;
        if (!KT_EXPECT_EQ(t, sent_seqs(seqs, 8), 1) ||
            !KT_EXPECT_EQ(t, dropped, k > sysctl_tcp_retries1))
            pr_err("tcp_timeouts_renew_the_route: timeout %d\n", k);
    }
    KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    abort_connection(&conn);
    down(dev);
}
