// A socket disconnected by a connect with AF_UNSPEC and then connected
// again, against a peer played by hand: the disconnect resets what the
// old connection learnt (window, back-off, congestion state, delayed ACK,
// route, the address it was given) and moves the sequence space on past
// the old peer's window; the next connect starts from there.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

int disconnect(socket* s) {
    sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    return kernel_connect(s, &unspec, sizeof(unspec), 0);
}

// Whether the next segments sent without waiting hold a reset.
bool reset_sent() {
    bool reset = false;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        reset |= (tcp_of(seg)->flags & TCPHDR_RST) != 0;
        kfree_skb(seg);
    }
    return reset;
}

}  // namespace

KTEST_SUITE(tcp_disconnect_reconnect) {
    connection c;
    net_device* dev = up_connected("tdisc%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // What a connection that lost and backed off leaves behind.
    tp->ssthresh = 5;
    tp->cwnd_count = 7;
    tp->recv_window_clamp = 3000;
    icsk->backoff = 3;
    icsk->probes_out = 2;
    icsk->ca_state = TCP_CA_LOSS;
    icsk->delack.delack_pending = 1;
    icsk->delack.pingpong = 1;
    tp->segs_retrans = 1;
    KT_EXPECT(t, sk->sk_dst_cache != nullptr);
    const u32 next_space = tp->queued_end_seq + tp->max_peer_window + 2;
    KT_EXPECT_EQ(t, tp->max_peer_window, 65535u);

    KT_ASSERT(t, disconnect(c.sock) == 0);
    KT_EXPECT(t, reset_sent());
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, tp->ssthresh, TCP_INFINITE_SSTHRESH);
    KT_EXPECT_EQ(t, tp->cwnd_count, 0u);
    KT_EXPECT_EQ(t, tp->recv_window_clamp, 0u);
    KT_EXPECT_EQ(t, icsk->backoff, 0);
    KT_EXPECT_EQ(t, icsk->probes_out, 0);
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
    KT_EXPECT_EQ(t, icsk->delack.delack_pending, 0);
    KT_EXPECT_EQ(t, icsk->delack.pingpong, 0);
    KT_EXPECT_EQ(t, tp->segs_retrans, 0u);
    KT_EXPECT(t, sk->sk_dst_cache == nullptr);
    KT_EXPECT_EQ(t, sk->sk_rcv_saddr, 0u);
    KT_EXPECT_EQ(t, inet_sk(sk)->inet_saddr, 0u);
    KT_EXPECT_EQ(t, tp->queued_end_seq, next_space);

    // Connected again to the same peer: the SYN opens the new space, and
    // the handshake completes on a freshly chosen window.
    KT_ASSERT(t, send_syn(&c));
    KT_EXPECT_EQ(t, c.snd - 1, next_space);
    KT_EXPECT_EQ(t, sk->sk_rcv_saddr, net9(1));
    c.rcv = 9001;
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(c.lport, c.rcv - 1, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, sizeof(mss)));
    drain();
    KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT(t, tp->recv_window_clamp > 3000u);

    // LAST-ACK with all sent but the FIN unanswered: nothing is left to
    // lose, so the disconnect sends no reset.
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_FIN, 0));
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE_WAIT);
    KT_EXPECT_EQ(t, kernel_sock_shutdown(c.sock, SHUT_WR), 0);
    KT_EXPECT_EQ(t, sk->sk_state, TCP_LAST_ACK);
    drain();
    KT_ASSERT(t, disconnect(c.sock) == 0);
    KT_EXPECT(t, !reset_sent());
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    sock_release(c.sock);
    drain();

    // A sequence space that wraps to 0 starts at 1 (0 asks for a fresh one).
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tcp_sk(s->sk)->queued_end_seq = ~0u - 1;
    KT_EXPECT_EQ(t, disconnect(s), 0);
    KT_EXPECT_EQ(t, tcp_sk(s->sk)->queued_end_seq, 1u);
    sock_release(s);
    down(dev);
}

// The window metric of the route to the peer clamps a new connection's
// receive window, on the first connect and on one after a disconnect.
KTEST_SUITE(tcp_connect_route_window_clamp) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tdwin%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, host_route_metric(net9(2), dev, RTAX_WINDOW, 20000, true) == 0);
    connection c;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
    for (int round = 0; round < 2; round++) {
        sockaddr_in to = peer_address();
        KT_ASSERT(t, kernel_connect(c.sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) == -EINPROGRESS);
        skbuff* syn = pop();
        KT_ASSERT(t, syn);
        KT_EXPECT(t, ntohs(tcp_of(syn)->window) <= 20000);
        kfree_skb(syn);
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->recv_window_clamp, 20000u);
        KT_EXPECT_EQ(t, disconnect(c.sock), 0);
        drain();
    }
    sock_release(c.sock);
    KT_EXPECT_EQ(t, host_route_metric(net9(2), dev, RTAX_WINDOW, 20000, false), 0);
    down(dev);
}
