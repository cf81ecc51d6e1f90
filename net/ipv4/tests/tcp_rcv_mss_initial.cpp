// The first receive-MSS estimate of an active open is the default size,
// or the peer's MSS when that is smaller: a peer that sends 200-byte
// segments must not look like one sending small pushes, which would keep
// every ACK delayed.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

KTEST_SUITE(tcp_rcv_mss_initial_estimate) {
    using namespace tcp_peer_fixture;
    const struct {
        u16 peer_mss;
        u32 estimate;
    } rows[] = {{1460, TCP_MSS_DEFAULT}, {200, 200}};
    for (const auto& r : rows) {
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("trms%d", peers, 1);
        KT_ASSERT(t, dev);
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        KT_ASSERT(t, send_syn(&c));
        const u8 mss[4] = {TCPOPT_MSS, 4, static_cast<u8>(r.peer_mss >> 8), static_cast<u8>(r.peer_mss & 0xff)};
        feed(dev, peer_segment_opts(c.lport, 5000, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, 4));
        KT_EXPECT_EQ(t, c.sock->sk->sk_state, TCP_ESTABLISHED);
        KT_EXPECT_EQ(t, inet_csk(c.sock->sk)->icsk_ack.rcv_mss, r.estimate);
        KT_EXPECT(t, abort_connection(&c));
        drain();
        down(dev);
    }
}
