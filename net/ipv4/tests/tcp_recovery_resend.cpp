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

// Ten segments out, `more` written behind them, and FACK off: the ACK
// SACKing 1-4 and 6-7 starts recovery. What went out on it is in `seqs`
// (at most 48); their number, -1 when the flight did not start.
int forward_recovery(flight& f, const char* name, int more, u32* seqs) {
    if (!f.open(name, "reno") || f.send(10) != 10) return -1;
    if (more && (f.send(more, false) != more || !tcp_send_head(f.sk))) return -1;
    drain();
    if (tcp_is_fack(f.tp)) return -1;
    tcp_sack_block b[2] = {{f.seg(1), f.seg(5)}, {f.seg(6), f.seg(8)}};
    f.ack(f.seg(0), b, 2);
    msleep(5);
    return sent_now(seqs, 48);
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
        const unsigned long forward = net_stats_read(NET_MIB_TCPFORWARDRETRANS);
        u32 seqs[48];
        const int n = forward_recovery(f, "tfwd%d", c.more, seqs);
        KT_ASSERT(t, n >= 0);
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

// A resend not marked lost is believed in flight until a D-SACK or the
// cumulative ACK ends it, SACKed or not; once enough SACKs lie above it,
// loss marking counts it lost like any hole. The flight of
// tcp_forward_retransmit (segment 0 resent as lost, 5 as a forward
// resend, 8 and 9 unanswered), then the rows' ACKs.
KTEST_SUITE(tcp_forward_resend_in_flight) {
    struct restore {
        int fack = sysctl_tcp_fack;
        ~restore() { sysctl_tcp_fack = fack; }
    } r;
    sysctl_tcp_fack = 0;
    struct ack_blocks {
        int n;
        tcp_sack_block b[2];  // in segment numbers
    };
    const struct {
        const char* what;
        int acks;
        ack_blocks ack[2];
        u32 retrans, lost, in_flight;
    } cases[] = {
        // 0's resend, 5's resend (its first copy SACKed), 8, 9.
        {"the forward resend SACKed", 1, {{1, {{1, 8}}}}, 2, 1, 4},
        // The peer had 5 twice: only 0's resend, 8 and 9 are out.
        {"then D-SACKed", 2, {{1, {{1, 8}}}, {2, {{5, 6}, {1, 8}}}}, 1, 1, 3},
        // Five SACKed below 7 of 8: 5 is lost as well, its resend out.
        {"counted lost under more SACKs", 1, {{2, {{1, 5}, {6, 10}}}}, 2, 2, 2},
    };
    for (const auto& c : cases) {
        const unsigned failures = t->failures;
        flight f;
        u32 seqs[48];
        const int n = forward_recovery(f, "tfwif%d", 0, seqs);
        KT_ASSERT(t, n >= 0);
        KT_EXPECT_EQ(t, resent(seqs, n, f.seg(5)), 1);
        tcp_sack_block b[2];
        for (int i = 0; i < c.acks; i++) {
            const ack_blocks& a = c.ack[i];
            for (int j = 0; j < a.n; j++) b[j] = {f.seg(static_cast<int>(a.b[j].start_seq)),
                                                  f.seg(static_cast<int>(a.b[j].end_seq))};
            f.ack(f.seg(0), b, a.n);
            msleep(5);
        }
        KT_EXPECT_EQ(t, sent_now(seqs, 48), 0);
        KT_EXPECT_EQ(t, f.tp->segs_retrans, c.retrans);
        KT_EXPECT_EQ(t, f.tp->segs_lost, c.lost);
        KT_EXPECT_EQ(t, tcp_packets_in_flight(f.tp), c.in_flight);
        if (t->failures != failures) printk("tcp_forward_resend_in_flight: the row \"%s\" failed\n", c.what);
        f.close();
    }
}

// A D-SACK for a resent segment the peer had SACKed: both copies got
// there, so the first was late, not lost, and the path reorders as deep
// as the segments from it to the highest SACKed one. Segments 1 and 3
// are marked lost and resent; 3 is SACKed, then D-SACKed: 7 of the 9
// segments from the head (1) to the highest SACKed (9) are 3 and above.
KTEST_SUITE(tcp_dsack_shows_reordering) {
    flight f;
    KT_ASSERT(t, f.open("tdsro%d", "reno"));
    KT_ASSERT(t, f.send(10) == 10);
    KT_ASSERT(t, tcp_is_fack(f.tp));
    drain();
    f.ack(f.seg(1));
    tcp_sack_block b[2] = {{f.seg(2), f.seg(3)}, {f.seg(4), f.seg(10)}};
    f.ack(f.seg(1), b, 2);
    msleep(5);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT_EQ(t, f.tp->segs_retrans, 2u);
    b[0] = {f.seg(2), f.seg(10)};
    f.ack(f.seg(1), b, 1);
    msleep(5);
    KT_EXPECT_EQ(t, f.tp->reorder_metric, 3u);
    const unsigned long seen = net_stats_read(NET_MIB_TCPFACKREORDER);
    b[0] = {f.seg(3), f.seg(4)};
    b[1] = {f.seg(2), f.seg(10)};
    f.ack(f.seg(1), b, 2);
    msleep(5);
    KT_EXPECT_EQ(t, f.tp->reorder_metric, 7u);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFACKREORDER), seen + 1);
    KT_EXPECT(t, !tcp_is_fack(f.tp));
    drain();
    f.close();
}
