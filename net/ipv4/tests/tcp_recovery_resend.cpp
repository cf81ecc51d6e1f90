// Resends in fast recovery beyond the segments marked lost. A resend that
// is lost itself goes again once the peer SACKs data sent after it; a hole
// below the highest SACK that too few SACKs mark lost goes when the window
// has room and no new data can use it. Both would otherwise wait for the
// retransmission timeout (a minute here).
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// How many of the `n` sequence numbers are `seq`; the highest end of a
// full segment among them in `*high`.
int resent(const u32* seqs, int n, u32 seq, u32* high = nullptr) {
    int k = 0;
    for (int i = 0; i < n; i++) {
        k += seqs[i] == seq;
        if (high && after(seqs[i] + kFlightMss, *high)) *high = seqs[i] + kFlightMss;
    }
    return k;
}

}  // namespace

KTEST_SUITE(tcp_lost_retransmit) {
    flight f;
    KT_ASSERT(t, f.open("tlrt%d", "reno"));
    KT_ASSERT(t, f.send(10) == 10);

    // Segment 2 is lost: three SACKs bring recovery and its resend.
    f.ack(f.seg(2));
    u32 seqs[48];
    int got = 0;
    for (int k = 4; k <= 6; k++) {
        tcp_sack_block b = {f.seg(3), f.seg(k)};
        f.ack(f.seg(2), &b, 1);
        msleep(5);
        got += resent(seqs, sent_now(seqs, 48), f.seg(2));
    }
    KT_ASSERT(t, got == 1);
    KT_ASSERT(t, inet_csk(f.sk)->ca_state == TCP_CA_RECOVERY);

    // New data go out behind the resend as the SACKs free room.
    KT_ASSERT(t, f.send(8, false) == 8);
    tcp_sack_block b = {f.seg(3), f.seg(10)};
    f.ack(f.seg(2), &b, 1);
    msleep(5);
    u32 high = f.seg(10);
    int n = sent_now(seqs, 48);
    KT_EXPECT_EQ(t, resent(seqs, n, f.seg(2), &high), 0);
    KT_ASSERT(t, after(high, f.seg(10)));

    // The peer SACKs that new data but still lacks segment 2: its resend
    // was lost, and it goes again now.
    const unsigned long lost = net_stats_read(NET_MIB_TCPLOSTRETRANSMIT);
    b = {f.seg(3), high};
    f.ack(f.seg(2), &b, 1);
    msleep(5);
    KT_EXPECT_EQ(t, resent(seqs, sent_now(seqs, 48), f.seg(2)), 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSTRETRANSMIT), lost + 1);
    KT_EXPECT_EQ(t, f.tp->segs_retrans, 1u);

    // Once the resend is answered nothing more is marked.
    f.ack(high);
    msleep(5);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSTRETRANSMIT), lost + 1);
    f.close();
}

// Without FACK a hole is marked lost only under three SACKed segments.
// Segment 0 has six above it, segment 5 only two: at the ACK that starts
// recovery 0 is resent as lost and 5 as a forward resend. With new data
// waiting in the peer's window, that data goes in place of the forward
// resend.
KTEST_SUITE(tcp_forward_retransmit) {
    struct restore {
        int fack = sysctl_tcp_fack;
        ~restore() { sysctl_tcp_fack = fack; }
    } r;
    sysctl_tcp_fack = 0;
    const struct {
        const char* what;
        int more;      // segments written behind the flight
        int forwards;  // forward resends of segment 5
    } cases[] = {{"nothing new to send", 0, 1}, {"new data wait", 4, 0}};
    for (const auto& c : cases) {
        const unsigned failures = t->failures;
        flight f;
        KT_ASSERT(t, f.open("tfwd%d", "reno"));
        KT_ASSERT(t, f.send(10) == 10);
        if (c.more) {
            KT_ASSERT(t, f.send(c.more, false) == c.more);
            KT_ASSERT(t, tcp_send_head(f.sk));
        }
        drain();
        KT_EXPECT(t, !tcp_is_fack(f.tp));
        const unsigned long forward = net_stats_read(NET_MIB_TCPFORWARDRETRANS);
        tcp_sack_block b[2] = {{f.seg(1), f.seg(5)}, {f.seg(6), f.seg(8)}};
        f.ack(f.seg(0), b, 2);
        msleep(5);
        u32 seqs[48];
        const int n = sent_now(seqs, 48);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
        KT_EXPECT_EQ(t, resent(seqs, n, f.seg(0)), 1);
        KT_EXPECT_EQ(t, resent(seqs, n, f.seg(5)), c.forwards);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFORWARDRETRANS), forward + static_cast<unsigned long>(c.forwards));
        if (c.more) KT_EXPECT(t, resent(seqs, n, f.seg(10)) == 1);
        if (t->failures != failures) printk("tcp_forward_retransmit: the row \"%s\" failed\n", c.what);
        f.close();
    }
}

// Peers list their newest SACK block first. One ACK with two new blocks,
// the higher one first, is walked in sequence order: nothing it newly
// SACKs lies below what it SACKs, so it shows no reordering.
KTEST_SUITE(tcp_sack_blocks_in_any_order) {
    flight f;
    KT_ASSERT(t, f.open("tsbo%d", "reno"));
    KT_ASSERT(t, f.send(10) == 10);
    const u32 metric = f.tp->reorder_metric;
    const unsigned long seen = net_stats_read(NET_MIB_TCPFACKREORDER) + net_stats_read(NET_MIB_TCPSACKREORDER);
    tcp_sack_block b[2] = {{f.seg(6), f.seg(8)}, {f.seg(2), f.seg(4)}};
    f.ack(f.seg(0), b, 2);
    msleep(5);
    KT_EXPECT_EQ(t, f.tp->segs_sacked, 4u);
    KT_EXPECT_EQ(t, f.tp->reorder_metric, metric);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFACKREORDER) + net_stats_read(NET_MIB_TCPSACKREORDER), seen);
    f.close();
}
