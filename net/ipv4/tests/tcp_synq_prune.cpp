// The listener's SYN-table pruner against peers played by hand: a table
// at least half full of requests that have already timed out gives them
// fewer SYN-ACK retries; a request whose SYN-ACK cannot be resent goes,
// unless its peer has already acked.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kHalfPort = 8420;   // a table of 16 with 8 requests
constexpr u16 kBelowPort = 8421;  // the same table with 7
constexpr u16 kFailPort = 8422;
constexpr u16 kFirstPeer = 33000;

// SYN-ACKs sent since the last look, by listener port and peer port
// offset from kFirstPeer.
struct tally {
    int half[8] = {};
    int below[8] = {};
};

tally look() {
    tally n;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const tcphdr* th = tcp_of(seg);
        const unsigned i = ntohs(th->dest) - kFirstPeer;
        if (i < 8 && th->flags == (TCPHDR_SYN | TCPHDR_ACK)) {
            if (ntohs(th->source) == kHalfPort) n.half[i]++;
            if (ntohs(th->source) == kBelowPort) n.below[i]++;
        }
        kfree_skb(seg);
    }
    return n;
}

void syn(net_device* dev, u16 lport, u16 sport) {
    feed(dev, peer_segment_opts(lport, 1000, 0, TCPHDR_SYN, 0, nullptr, 0, sport));
}

// An unreachable host route to the peer (or its removal).
int peer_unreachable(bool add) { return add_route(net9(2), 32, 0, nullptr, add, nullptr, 0, RTN_UNREACHABLE); }

}  // namespace

// Two listeners with tables of 16; neither's peers ever answer. Eight
// requests fill one to half: once all have timed out none is young, so
// they get two resends (1 s, 3 s) and go at their third time-out (7 s),
// until the table is below half full again and the rest keep the full
// five retries. Seven in the other keep them from the start and are all
// still there, resent three times (the fourth is due at 15 s). A pass of
// the timer visits 6 of the 16 chains, so each time-out is seen up to
// 600 ms late.
KTEST_SUITE(tcp_synq_prune_half_full_table) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsqp%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* half = listen_on(kHalfPort, 4);
    socket* below = listen_on(kBelowPort, 4);
    KT_ASSERT(t, half && below);
    // The burst starts on a fresh tick, so that every request falls due in
    // the same tick and the 200 ms pruner never finds some old and some young.
    const unsigned long start = jiffies;
    while (jiffies == start) cpu_relax();
    for (u16 i = 0; i < 8; i++) {
        syn(dev, kHalfPort, static_cast<u16>(kFirstPeer + i));
        if (i < 7) syn(dev, kBelowPort, static_cast<u16>(kFirstPeer + i));
    }
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(half->sk), 8);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(below->sk), 7);
    drain();
    msleep(9500);
    bool stayed[8] = {};
    const listen_table* lt = inet_csk(half->sk)->accept_queue.listen_table;
    for (u32 b = 0; b < lt->table_size; b++)
        for (const request_sock* req = lt->syn_table[b]; req; req = req->req_next) stayed[ntohs(req->ir_rmt_port) - kFirstPeer] = true;
    const int left = inet_csk_reqsk_queue_len(half->sk);
    KT_EXPECT(t, left < 8);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(below->sk), 7);
    tally n = look();
    for (int i = 0; i < 8; i++) {
        KT_EXPECT_EQ(t, n.half[i], stayed[i] ? 3 : 2);
        if (i < 7) KT_EXPECT_EQ(t, n.below[i], 3);
    }
    sock_release(half);
    sock_release(below);
    drain();
    down(dev);
}

// With no route back to the peers, the request whose SYN alone came is
// dropped at its first time-out; the one whose final ACK found the accept
// queue full stays for its peer's next ACK.
KTEST_SUITE(tcp_synq_prune_failed_resend) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsqf%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kFailPort, 0);  // one child fills its queue
    KT_ASSERT(t, lsock);
    const u16 acked = kFirstPeer, first = kFirstPeer + 2;  // the silent one is kFirstPeer + 1
    u32 isn[3] = {};
    for (u16 i = 0; i < 3; i++) {
        syn(dev, kFailPort, static_cast<u16>(kFirstPeer + i));
        KT_EXPECT(t, take_synack_to(static_cast<u16>(kFirstPeer + i), [&](const tcphdr* th) { isn[i] = ntohl(th->seq); }));
    }
    // The first peer's child fills the accept queue; the next final ACK
    // overflows it and leaves its request acked.
    feed(dev, peer_segment_opts(kFailPort, 1001, isn[2] + 1, TCPHDR_ACK, 0, nullptr, 0, first));
    feed(dev, peer_segment_opts(kFailPort, 1001, isn[0] + 1, TCPHDR_ACK, 0, nullptr, 0, acked));
    KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, 1);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 2);
    const int routed = peer_unreachable(true);
    KT_EXPECT_EQ(t, routed, 0);
    drain();
    msleep(2000);
    int left = 0;
    const listen_table* lt = inet_csk(lsock->sk)->accept_queue.listen_table;
    for (u32 i = 0; i < lt->table_size; i++) {
        for (const request_sock* req = lt->syn_table[i]; req; req = req->req_next) {
            left++;
            KT_EXPECT_EQ(t, ntohs(req->ir_rmt_port), acked);
        }
    }
    KT_EXPECT_EQ(t, left, 1);
    tally n = look();
    KT_EXPECT_EQ(t, n.half[0] + n.half[1], 0);
    if (routed == 0) KT_EXPECT_EQ(t, peer_unreachable(false), 0);
    sock_release(lsock);
    drain();
    down(dev);
}
