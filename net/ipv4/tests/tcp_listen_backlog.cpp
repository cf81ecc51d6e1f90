// Segments that wait on a busy listener's backlog behind the final ACK of a
// handshake: once that ACK has made the child, they belong to the child.
// Data reach its reader, a FIN ends its receiving side and a reset closes
// it; the listener answers none of them with a reset of its own (that
// reset used to kill the peer's side while the child waited for ever).
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8300;

// Whether the listener sent a reset to `sport` since the last look.
bool reset_to(u16 sport) {
    bool rst = false;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        rst |= ntohs(th->dest) == sport && (th->flags & TCPHDR_RST);
        kfree_skb(seg);
    }
    return rst;
}

}  // namespace

KTEST_SUITE(tcp_listen_backlog_to_child) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlbl%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kListenPort, 8);
    KT_ASSERT(t, lsock);

    const struct {
        u8 flags;
        u32 len;
        int state;
        int read;  // what the reader gets
    } cases[] = {
        {TCPHDR_ACK | TCPHDR_PSH, 1, TCP_ESTABLISHED, 1},
        {TCPHDR_ACK | TCPHDR_FIN, 0, TCP_CLOSE_WAIT, 0},
        {TCPHDR_ACK | TCPHDR_RST, 0, TCP_CLOSE, -ECONNRESET},
    };
    u16 sport = 31000;
    for (const auto& c : cases) {
        sport++;
        drain();
        u32 isn = 0;
        feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN, 0, nullptr, 0, sport));
        KT_ASSERT(t, take_synack_to(sport, [&](const tcphdr* th) { isn = ntohl(th->seq); }));

        // The listener is busy: the final ACK and the segment behind it
        // both wait on its backlog until the release.
        lock_sock(lsock->sk);
        feed(dev, peer_segment_opts(kListenPort, 1001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, sport));
        feed(dev, peer_segment_opts(kListenPort, 1001, isn + 1, c.flags, c.len, nullptr, 0, sport));
        release_sock(lsock->sk);

        KT_EXPECT(t, !reset_to(sport));
        socket* child = nullptr;
        KT_ASSERT(t, kernel_accept(lsock, &child, O_NONBLOCK) == 0);
        struct sock* sk = child->sk;
        KT_EXPECT_EQ(t, sk->sk_state, c.state);
        char b[4];
        kvec v = {b, sizeof(b)};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_recvmsg(child, &m, &v, 1, sizeof(b), MSG_DONTWAIT), c.read);
        connection cc;
        cc.sock = child;
        KT_EXPECT(t, abort_connection(&cc));
    }
    sock_release(lsock);
    drain();
    down(dev);
}
