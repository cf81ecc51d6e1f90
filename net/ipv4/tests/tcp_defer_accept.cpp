// Deferred accept: a listener told to wait for data makes no child on a
// bare final ACK. The child comes with the first data, or with the ACK
// that answers the one SYN-ACK sent at the end of the deferral; a peer
// that stays silent loses its request. A connecting socket with the
// option delays its final ACK so that it can ride on the first data.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8310;
constexpr int kDeferAccept = 9;  // the TCP-level option number
constexpr int kSynCount = 7;

struct peer {
    u16 port;
    u32 isn;  // the listener's
};

constexpr u16 kFirstPort = 32100;

// What the listener sent to each peer port since the last look, by port
// offset from kFirstPort.
struct tally {
    int synacks[4] = {};
    int resets[4] = {};
};

tally look() {
    tally n;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const tcphdr* th = tcp_of(seg);
        const unsigned i = ntohs(th->dest) - kFirstPort;
        if (i < 4) {
            n.synacks[i] += (th->flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK);
            n.resets[i] += !!(th->flags & TCPHDR_RST);
        }
        kfree_skb(seg);
    }
    return n;
}

// The peer's SYN, the listener's SYN-ACK and the peer's bare final ACK.
bool handshake(net_device* dev, peer* p) {
    feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN, 0, nullptr, 0, p->port));
    if (!take_synack_to(p->port, [&](const tcphdr* th) { p->isn = ntohl(th->seq); })) return false;
    feed(dev, peer_segment_opts(kListenPort, 1001, p->isn + 1, TCPHDR_ACK, 0, nullptr, 0, p->port));
    return true;
}

socket* accept_now(socket* lsock) {
    socket* child = nullptr;
    return kernel_accept(lsock, &child, O_NONBLOCK) == 0 ? child : nullptr;
}

void close_child(socket* child) {
    connection c;
    c.sock = child;
    (void)abort_connection(&c);
}

}  // namespace

// Seconds become a count of SYN-ACK time-outs (1 s doubling to 120 s)
// whose waits first cover them; reading back gives those waits' sum.
KTEST_SUITE(tcp_defer_accept_option) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    const struct {
        int set, count, get;
    } cases[] = {{0, 0, 0}, {-5, 0, 0}, {1, 1, 1}, {3, 2, 3}, {4, 3, 7}, {200, 8, 247}, {0x7fffffff, 255, 29887}};
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, tcp_set_int(s, kDeferAccept, c.set), 0);
        KT_EXPECT_EQ(t, inet_csk(s->sk)->accept_queue.defer_accept, c.count);
        KT_EXPECT_EQ(t, tcp_get_int(s, kDeferAccept), c.get);
    }
    sock_release(s);
}

KTEST_SUITE(tcp_defer_accept_listener) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tdfa%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kListenPort, 8);
    KT_ASSERT(t, lsock);
    // Three seconds: two time-outs. One SYN-ACK retry keeps the silent
    // peer's wait short.
    KT_ASSERT(t, tcp_set_int(lsock, kDeferAccept, 3) == 0);
    KT_ASSERT(t, tcp_set_int(lsock, kSynCount, 1) == 0);
    drain();

    // A bare ACK makes no child; the first data do.
    const unsigned long drops = net_stats_read(NET_MIB_TCPDEFERACCEPTDROP);
    peer data = {kFirstPort + 1, 0};
    KT_ASSERT(t, handshake(dev, &data));
    KT_EXPECT(t, !accept_now(lsock));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDEFERACCEPTDROP), drops + 1);
    feed(dev, peer_segment_opts(kListenPort, 1001, data.isn + 1, TCPHDR_ACK | TCPHDR_PSH, 5, nullptr, 0, data.port));
    socket* child = accept_now(lsock);
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
    char b[8];
    kvec v = {b, sizeof(b)};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_recvmsg(child, &m, &v, 1, sizeof(b), MSG_DONTWAIT), 5);
    close_child(child);

    // Two peers that only ACK: neither gets a SYN-ACK at the first
    // time-out (1 s), each gets one at the second (3 s). The peer that
    // answers it is accepted; the silent one's request goes at the third
    // time-out (7 s) and its late ACK is reset. Each time-out is seen on
    // the timer's pass over the request's chain, up to 600 ms late.
    peer answers = {kFirstPort + 2, 0}, silent = {kFirstPort + 3, 0};
    KT_ASSERT(t, handshake(dev, &answers));
    KT_ASSERT(t, handshake(dev, &silent));
    KT_EXPECT(t, !accept_now(lsock));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 2);
    drain();
    msleep(1500);
    tally n = look();
    KT_EXPECT_EQ(t, n.synacks[2] + n.synacks[3], 0);
    msleep(2700);
    n = look();
    KT_EXPECT_EQ(t, n.synacks[2], 1);
    KT_EXPECT_EQ(t, n.synacks[3], 1);
    feed(dev, peer_segment_opts(kListenPort, 1001, answers.isn + 1, TCPHDR_ACK, 0, nullptr, 0, answers.port));
    child = accept_now(lsock);
    KT_EXPECT(t, child);
    if (child) close_child(child);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 1);

    msleep(5000);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 0);
    drain();
    feed(dev, peer_segment_opts(kListenPort, 1001, silent.isn + 1, TCPHDR_ACK, 0, nullptr, 0, silent.port));
    msleep(20);
    KT_EXPECT_EQ(t, look().resets[3], 1);
    KT_EXPECT(t, !accept_now(lsock));

    sock_release(lsock);
    drain();
    down(dev);
}

// A connecting socket with the option answers the SYN-ACK with a delayed
// ACK, not at once.
KTEST_SUITE(tcp_defer_accept_connect_delays_ack) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tdfc%d", peers, 1);
    KT_ASSERT(t, dev);
    connection c;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
    KT_ASSERT(t, tcp_set_int(c.sock, kDeferAccept, 1) == 0);
    KT_ASSERT(t, send_syn(&c));
    feed(dev, peer_segment(c.lport, 5000, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, true));
    KT_EXPECT_EQ(t, c.sock->sk->sk_state, TCP_ESTABLISHED);
    msleep(50);
    skbuff* ack = pop(ETH_P_IP, false);
    KT_EXPECT(t, !ack);
    if (ack) kfree_skb(ack);
    msleep(200);
    ack = pop(ETH_P_IP, false);
    KT_EXPECT(t, ack && tcp_of(ack)->flags == TCPHDR_ACK && ntohl(tcp_of(ack)->ack_seq) == 5001);
    if (ack) kfree_skb(ack);
    KT_EXPECT(t, abort_connection(&c));
    drain();
    down(dev);
}
