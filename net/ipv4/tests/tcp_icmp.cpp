// ICMP errors about a TCP connection's segments, from a router on the
// path to a peer behind the capturing device: fragmentation needed that
// quotes a segment in flight shrinks the MSS to the new path MTU and sends
// what was in flight again in segments that fit; one quoting a sequence
// number outside the flight is counted and changes nothing; host
// unreachable after timeouts undoes a back-off step.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kPathMtu = 1000;

// Segments the device sent: how many fit the path MTU and how many not.
// The data of those in sequence from `*next` on move it forward.
void count_sent(int* fits, int* larger, u32* next) {
    *fits = *larger = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4 - th->doff * 4;
        if (len && ntohl(th->seq) == *next) *next += len;
        if (ntohs(ip_hdr(seg)->tot_len) <= kPathMtu)
            ++*fits;
        else
            ++*larger;
        kfree_skb(seg);
    }
}

}  // namespace

KTEST_SUITE(tcp_frag_needed) {
    connection conn;
    net_device* dev = up_connected("ticmp%d", &conn);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    KT_EXPECT_EQ(t, tp->current_mss, kPeerMss);

    // Four full segments in flight, none acknowledged; the retransmission
    // timer is kept out of the way.
    inet_csk(conn.sock->sk)->rto = 60 * HZ;
    static char buf[4 * kPeerMss];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    skbuff* first = pop();
    KT_ASSERT(t, first);
    KT_EXPECT_EQ(t, ntohl(tcp_of(first)->seq), conn.snd);
    int fits, larger;
    u32 next = conn.snd + kPeerMss;
    count_sent(&fits, &larger, &next);
    KT_EXPECT_EQ(t, larger, 3);

    unsigned long oow = net_stats_read(NET_MIB_OUTOFWINDOWICMPS);
    feed(dev, frag_needed(first, kPathMtu, conn.snd + 100000));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_OUTOFWINDOWICMPS), oow + 1);
    KT_EXPECT_EQ(t, tp->current_mss, kPeerMss);
    KT_EXPECT(t, !pop());

    feed(dev, frag_needed(first, kPathMtu, conn.snd + kPeerMss));
    kfree_skb(first);
    KT_EXPECT_EQ(t, tp->current_mss, kPathMtu - 40);
    // What was in flight goes again from the first unacknowledged byte, in
    // segments that fit.
    next = conn.snd;
    count_sent(&fits, &larger, &next);
    KT_EXPECT_EQ(t, larger, 0);
    KT_EXPECT(t, fits >= 6);
    KT_EXPECT_EQ(t, next, conn.snd + static_cast<u32>(sizeof(buf)));
    // The peer takes it all; later data go at the new size.
    feed(dev, peer_segment(conn.lport, conn.rcv, conn.snd + sizeof(buf), TCPHDR_ACK, 0));
    KT_EXPECT_EQ(t, tp->send_unacked, conn.snd + static_cast<u32>(sizeof(buf)));
    drain();
    v = {buf, 2 * kPeerMss};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, 2 * kPeerMss) == static_cast<int>(2 * kPeerMss));
    next = conn.snd + sizeof(buf);
    count_sent(&fits, &larger, &next);
    KT_EXPECT_EQ(t, larger, 0);
    KT_EXPECT(t, fits >= 3);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// Host unreachable quoting the oldest segment of a connection that has
// timed out twice: the host is reachable again, so one back-off step is
// undone and the timer waits only what is left of the shorter timeout;
// the error itself is only a soft one.
KTEST_SUITE(tcp_unreachable_undoes_backoff) {
    connection conn;
    net_device* dev = up_connected("tunr%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    inet_connection_sock* icsk = inet_csk(sk);
    // The handshake's round trip (a millisecond or so) plus the 200 ms floor.
    const u32 rto = icsk->rto;
    KT_EXPECT(t, rto > TCP_RTO_MIN && rto < TCP_RTO_MIN + 10);
    static char buf[100];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    skbuff* seg = pop();
    KT_ASSERT(t, seg);
    // Timeouts after about 200 and 600 ms; the next would come at 1,400.
    msleep(700);
    drain();
    KT_EXPECT_EQ(t, icsk->backoff, 2);
    u8 quote[28];
    memcpy(quote, seg->data, sizeof(quote));
    kfree_skb(seg);
    u8 msg[8 + sizeof(quote)];
    ip_spec s;
    feed(dev, make(s, msg, icmp_msg(msg, 3, 1, 0, quote, sizeof(quote))));
    KT_EXPECT_EQ(t, icsk->backoff, 1);
    KT_EXPECT_EQ(t, icsk->rto, 2 * rto);
    long left = static_cast<long>(icsk->event_time - jiffies);
    KT_EXPECT(t, icsk->pending_event == ICSK_TIME_RETRANS && left > 0 && left < static_cast<long>(2 * rto));
    KT_EXPECT_EQ(t, sk->sk_err_soft, EHOSTUNREACH);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// A redirect quoting a segment in flight, from the router the connection
// goes through: the peer moves to the new router and the connection keeps
// a valid route through it (IP_MTU answers, the next segment goes there).
// The same message from another host changes nothing.
KTEST_SUITE(tcp_redirect) {
    const u32 peers[] = {net9(2), net9(254), net9(253), net9(77)};
    net_device* dev = up_with("tredir%d", peers, 4);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(net9(2), 32, net9(254), dev, true) == 0);
    connection conn;
    KT_ASSERT(t, open_connection(dev, &conn));
    static char buf[100];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    skbuff* seg = pop();
    KT_ASSERT(t, seg);
    KT_EXPECT_EQ(t, mac_last_byte(seg), 254);
    u8 quoted[28];
    memcpy(quoted, seg->data, sizeof(quoted));
    kfree_skb(seg);

    feed(dev, redirect_quoting(quoted, net9(77), net9(253)));
    KT_EXPECT_EQ(t, gateway_to(net9(2)), net9(254));
    KT_EXPECT_EQ(t, ip_mtu_of(conn.sock), 1500);
    feed(dev, redirect_quoting(quoted, net9(254), net9(253)));
    KT_EXPECT_EQ(t, gateway_to(net9(2)), net9(253));
    KT_EXPECT_EQ(t, ip_mtu_of(conn.sock), 1500);
    drain();
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    seg = pop();
    KT_EXPECT(t, seg && mac_last_byte(seg) == 253);
    if (seg) kfree_skb(seg);
    KT_EXPECT(t, abort_connection(&conn));
    KT_EXPECT_EQ(t, add_route(net9(2), 32, net9(254), dev, false), 0);
    down(dev);
}
