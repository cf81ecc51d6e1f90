// The final ACK of a handshake when the listener cannot simply queue a
// child: with its accept queue full the ACK is dropped and the request
// kept for the peer's next try, or, with "tcp_abort_on_overflow", the
// peer gets a reset and the request goes. A SYN-cookie ACK keeps no
// request to mark, so under deferred accept it makes the child at once.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8320;
constexpr int kDeferAccept = 9;  // the TCP-level option number

u32 syn_to_listener(net_device* dev, u16 sport) { return listener_synack(dev, kListenPort, sport); }

void final_ack(net_device* dev, u16 sport, u32 isn) { listener_final_ack(dev, kListenPort, sport, isn); }

// The sequence number of a reset sent to `sport` since the last look;
// -1 when none.
long reset_seq_to(u16 sport) {
    long seq = -1;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (ntohs(th->dest) == sport && (th->flags & TCPHDR_RST)) seq = ntohl(th->seq);
        kfree_skb(seg);
    }
    return seq;
}

void accept_and_abort(socket* lsock) {
    connection c;
    if (kernel_accept(lsock, &c.sock, O_NONBLOCK) == 0) (void)abort_connection(&c);
}

}  // namespace

KTEST_SUITE(tcp_final_ack_full_accept_queue) {
    const struct {
        int abort;
        bool reset;  // the second peer is told, and its request is gone
    } rows[] = {{0, false}, {1, true}};
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tfaq%d", peers, 1);
    KT_ASSERT(t, dev);
    const int saved = sysctl_tcp_abort_on_overflow;
    u16 sport = 33000;
    for (const auto& row : rows) {
        // A backlog of 0 takes one child.
        socket* lsock = listen_on(kListenPort, 0);
        KT_ASSERT(t, lsock);
        sysctl_tcp_abort_on_overflow = row.abort;
        // Both SYNs are answered while the queue is empty; the first ACK
        // fills it.
        const u16 first = ++sport, second = ++sport;
        const u32 isn1 = syn_to_listener(dev, first), isn2 = syn_to_listener(dev, second);
        final_ack(dev, first, isn1);
        if (!KT_EXPECT(t, isn1 && isn2 && lsock->sk->sk_ack_backlog == 1)) {
            sock_release(lsock);
            break;
        }
        const unsigned long overflows = net_stats_read(NET_MIB_LISTENOVERFLOWS),
                            embryonic = net_stats_read(NET_MIB_EMBRYONICRSTS);
        drain();
        final_ack(dev, second, isn2);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), overflows + 1);
        KT_EXPECT_EQ(t, reset_seq_to(second), row.reset ? static_cast<long>(isn2 + 1) : -1L);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), row.reset ? 0 : 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_EMBRYONICRSTS), embryonic + (row.reset ? 1 : 0));
        KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, 1);
        // Once the first child is taken, the second peer's next ACK gets
        // in only where its request was kept.
        accept_and_abort(lsock);
        drain();
        final_ack(dev, second, isn2);
        KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, row.reset ? 0 : 1);
        KT_EXPECT_EQ(t, reset_seq_to(second), row.reset ? static_cast<long>(isn2 + 1) : -1L);
        accept_and_abort(lsock);
        sock_release(lsock);
        drain();
    }
    sysctl_tcp_abort_on_overflow = saved;
    down(dev);
}

KTEST_SUITE(tcp_final_ack_cookie_under_defer_accept) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tfac%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kListenPort, 8);
    KT_ASSERT(t, lsock);
    KT_ASSERT(t, tcp_set_int(lsock, kDeferAccept, 3) == 0);
    const int saved = sysctl_tcp_syncookies;
    sysctl_tcp_syncookies = 2;  // a cookie for every SYN
    const u16 sport = 33100;
    const u32 cookie = syn_to_listener(dev, sport);
    sysctl_tcp_syncookies = saved;
    KT_ASSERT(t, cookie);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 0);
    const unsigned long deferred = net_stats_read(NET_MIB_TCPDEFERACCEPTDROP);
    final_ack(dev, sport, cookie);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDEFERACCEPTDROP), deferred);
    socket* child = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(lsock, &child, O_NONBLOCK), 0);
    if (child) {
        KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
        connection c;
        c.sock = child;
        KT_EXPECT(t, abort_connection(&c));
    }
    sock_release(lsock);
    drain();
    down(dev);
}
