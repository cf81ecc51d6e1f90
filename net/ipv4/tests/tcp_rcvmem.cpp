// Receive memory against what segments cost: a peer fills the window a
// connection offers with segments in buffers as large as the Ethernet
// driver's receive buffers (about three times their data) while nobody
// reads; every segment inside the window must still be taken, within the
// receive buffer, and read back whole.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

}  // namespace

KTEST_SUITE(tcp_receive_memory) {
    connection conn;
    net_device* dev = up_connected("trcv%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = conn.rcv;
    int segs = 0;
    for (; segs < 400; segs++) {
        s32 window = static_cast<s32>(tp->window_update_seq + tp->recv_window - seq);
        if (window < static_cast<s32>(kPeerMss)) break;
        feed(dev, in_driver_buffer(peer_segment(conn.lport, seq, conn.snd, TCPHDR_ACK, kPeerMss)));
        KT_EXPECT_EQ(t, tp->recv_next, seq + kPeerMss);
        if (tp->recv_next != seq + kPeerMss) break;
        seq += kPeerMss;
        drain();
    }
    KT_EXPECT(t, segs > 8);
    KT_EXPECT(t, atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf);
    static char buf[4096];
    u32 got = 0;
    bool whole = true;
    for (;;) {
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        int n = kernel_recvmsg(conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        for (int i = 0; i < n; i++) whole &= buf[i] == 0x5a;
        got += static_cast<u32>(n);
    }
    KT_EXPECT_EQ(t, got, seq - conn.rcv);
    KT_EXPECT(t, whole);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
