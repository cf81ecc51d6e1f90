// TCP costs in simulator instructions per full segment (1,460 data bytes)
// on a connection to a peer behind a capturing device: a segment written
// by the user and sent to the device, the peer's ACK for it taken in, and
// a segment from the peer delivered to the connection and read by the
// user. The best and the mean of the rounds (the receiver ACKs every
// second segment at once, which the mean carries). Prints figures; never
// fails on speed.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kRounds = 16;
constexpr u32 kSeg = kPeerMss;

struct figure {
    unsigned best = ~0u;
    unsigned long total = 0;
    void add(u32 cycles) {
        unsigned insns = 2 * cycles;  // the counter runs at half the CPU clock
        if (insns < best) best = insns;
        total += insns;
    }
    unsigned mean() const { return static_cast<unsigned>(total / kRounds); }
};

}  // namespace

KTEST_LONG_SUITE(bench_tcp) {
    connection conn;
    net_device* dev = up_connected("btcp%d", &conn);
    KT_ASSERT(t, dev);
    socket* c = conn.sock;
    u16 lport = conn.lport;
    u32 snd = conn.snd, rcv = conn.rcv;

    static char buf[kSeg];
    kvec v = {buf, kSeg};
    figure send, ack_in, deliver, read;
    for (int r = 0; r < kRounds; r++) {
        msghdr m = {};
        u32 a = get_cycles();
        int n = kernel_sendmsg(c, &m, &v, 1, kSeg);
        u32 b = get_cycles();
        KT_EXPECT(t, n == static_cast<int>(kSeg));
        skbuff* seg = pop();
        KT_EXPECT(t, seg && seg->len == 20 + 20 + kSeg);
        kfree_skb(seg);
        snd += kSeg;
        skbuff* ack = peer_segment(lport, rcv, snd, TCPHDR_ACK, 0, false);
        u32 d = get_cycles();
        feed(dev, ack);
        u32 e = get_cycles();
        send.add(b - a);
        ack_in.add(e - d);
    }
    for (int r = 0; r < kRounds; r++) {
        skbuff* in = peer_segment(lport, rcv, snd, TCPHDR_ACK | TCPHDR_PSH, kSeg, false);
        rcv += kSeg;
        msghdr m = {};
        u32 a = get_cycles();
        feed(dev, in);
        u32 b = get_cycles();
        int got = kernel_recvmsg(c, &m, &v, 1, kSeg, MSG_DONTWAIT);
        u32 d = get_cycles();
        KT_EXPECT(t, got == static_cast<int>(kSeg));
        deliver.add(b - a);
        read.add(d - b);
        drain();
    }
    KT_EXPECT_EQ(t, tcp_sk(c->sk)->recv_next, rcv);
    pr_info("bench: tcp to the wire, %u-byte segments: %u instructions sent (mean %u), %u per ACK taken in (mean "
            "%u)\n",
            kSeg, send.best, send.mean(), ack_in.best, ack_in.mean());
    pr_info("bench: tcp from the wire, %u-byte segments: %u instructions delivered to the socket (mean %u), %u "
            "read (mean %u)\n",
            kSeg, deliver.best, deliver.mean(), read.best, read.mean());

    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
