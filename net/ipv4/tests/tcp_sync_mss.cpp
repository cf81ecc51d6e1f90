// The MSS for a path MTU is bounded by half the largest window the peer
// ever offered (all of it below 512 bytes), never below a minimal
// segment: a peer with a tiny window still gets two segments into it.
#include <ulvek/ktest.h>

#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>

#include "tcp_peer_fixture.h"

namespace {

struct mss_case {
    u32 max_peer_window;
    u32 mss;
};

constexpr mss_case cases[] = {
    {0, 1460},      // no window seen yet: the path decides
    {65535, 1460},  // half the window is larger than the path's MSS
    {600, 300},
    {400, 400},     // below 512 bytes the window itself
    {30, 48},       // never below 68 bytes of headers and data
};

}  // namespace

KTEST_SUITE(tcp_sync_mss_half_window) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tcp_sock* tp = tcp_sk(s->sk);
    tp->tcp_hdr_bytes = sizeof(tcphdr);
    for (const mss_case& c : cases) {
        tp->max_peer_window = c.max_peer_window;
        const unsigned mss = tcp_sync_mss(s->sk, 1500);
        if (!KT_EXPECT_EQ(t, mss, c.mss)) pr_err("tcp_sync_mss: window %u\n", c.max_peer_window);
    }
    sock_release(s);
}

// A peer whose first window was small opens a larger one: the MSS bound
// to half the first window grows with the window, so later writes go in
// full segments instead of the handshake's small ones.
KTEST_SUITE(tcp_mss_follows_larger_peer_window) {
    using namespace tcp_peer_fixture;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tmssw%d", peers, 1);
    KT_ASSERT(t, dev);
    connection c;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
    KT_ASSERT(t, tcp_set_int(c.sock, kTcpNoDelay, 1) == 0);
    KT_ASSERT(t, send_syn(&c));
    c.rcv = 5001;
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, with_window(peer_segment_opts(c.lport, c.rcv - 1, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, 4), 1000));
    drain();
    KT_ASSERT(t, c.sock->sk->sk_state == TCP_ESTABLISHED);
    static char buf[3000];
    auto write = [&](size_t len) {
        kvec v = {buf, len};
        msghdr m = {};
        return kernel_sendmsg(c.sock, &m, &v, 1, len) == static_cast<int>(len);
    };
    u32 seqs[8], lens[8];
    KT_ASSERT(t, write(1000));
    int n = sent_now(seqs, 8, lens);
    KT_EXPECT(t, n == 2 && lens[0] == 500 && lens[1] == 500);
    plain_ack(dev, c, c.snd + 1000, 65535);
    KT_ASSERT(t, write(3000));
    n = sent_now(seqs, 8, lens);
    if (!KT_EXPECT(t, n == 3 && lens[0] == kPeerMss && lens[1] == kPeerMss))
        pr_err("tcp_mss_follows_larger_peer_window: %d segments, first %u bytes\n", n, n ? lens[0] : 0);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
