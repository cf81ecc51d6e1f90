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
        KT_EXPECT_EQ(t, inet_csk(c.sock->sk)->delack.rcv_mss, r.estimate);
        KT_EXPECT(t, abort_connection(&c));
        drain();
        down(dev);
    }
}

// With timestamps agreed the MSS this end advertised shrinks by the
// option's 12 bytes, at both ends of a handshake: the receive window's
// growth and the receive-MSS estimate count in the segments the peer can
// really send.
KTEST_SUITE(tcp_advertised_mss_timestamps) {
    using namespace tcp_peer_fixture;
    constexpr u16 kPort = 9207;
    constexpr bool kTimestamps[] = {false, true};
    for (const bool ts : kTimestamps) {
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("tams%d", peers, 1);
        KT_ASSERT(t, dev);
        const u32 want = dev->mtu - 40 - (ts ? TCPOLEN_TSTAMP_ALIGNED : 0);
        u8 o[16] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
        const u32 optlen = 4 + (ts ? peer_options(o + 4, 77) : 0);
        // Active open.
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        KT_ASSERT(t, send_syn(&c));
        feed(dev, peer_segment_opts(c.lport, 5000, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, o, optlen));
        KT_EXPECT_EQ(t, c.sock->sk->sk_state, TCP_ESTABLISHED);
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->peer_opts.ts_on, ts ? 1 : 0);
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->advertised_mss, want);
        KT_EXPECT(t, abort_connection(&c));
        // Passive open: the child once the handshake is done.
        socket* l = listen_on(kPort, 4);
        KT_ASSERT(t, l);
        u32 tsval = 0;
        u32 isn = 0;
        drain();
        feed(dev, peer_segment_opts(kPort, 1000, 0, TCPHDR_SYN, 0, o, optlen, kPeerPort + 1));
        KT_EXPECT(t, take_synack_to(kPeerPort + 1, [&](const tcphdr* th) {
            isn = ntohl(th->seq);
            if (const u8* tso = find_option(th, TCPOPT_TIMESTAMP)) tsval = get32(tso + 2);
        }));
        u8 ack_opts[12];
        const u32 ack_len = ts ? peer_options(ack_opts, 78, nullptr, 0, tsval) : 0;
        feed(dev, peer_segment_opts(kPort, 1001, isn + 1, TCPHDR_ACK, 0, ack_opts, ack_len, kPeerPort + 1));
        socket* child = nullptr;
        KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
        KT_EXPECT_EQ(t, tcp_sk(child->sk)->advertised_mss, want);
        connection accepted;
        accepted.sock = child;
        KT_EXPECT(t, abort_connection(&accepted));
        sock_release(l);
        drain();
        down(dev);
    }
}
