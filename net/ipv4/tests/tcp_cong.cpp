// Congestion control on connections to a peer played by hand: the
// registry refuses incomplete and duplicate algorithms; a loss costs a
// CUBIC connection 30 % of its window and a Reno one half, and right after
// it CUBIC holds its window where Reno climbs; HyStart leaves slow start
// on an ACK train; a reduction is undone (window and ssthresh restored)
// when D-SACKs show every resend needless or the peer's timestamp echo
// shows the first transmission arrived (at the end of recovery or on a
// partial ACK), but not for a forged D-SACK; a hole filled late by its
// first transmission raises the reordering metric.
#include <asm/processor.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// The exact integer cube root, for checking the fast one.
u32 exact_cbrt(u64 a) {
    u64 lo = 0, hi = 2642246;  // cbrt(2^64) < hi
    while (lo < hi) {
        u64 mid = (lo + hi + 1) / 2;
        if (mid * mid * mid <= a)
            lo = mid;
        else
            hi = mid - 1;
    }
    return static_cast<u32>(lo);
}

// Runs `acks` one-segment ACKs through the algorithm's window growth with
// a full window; the window after them.
u32 grow(struct sock* sk, u32 acks) {
    tcp_sock* tp = tcp_sk(sk);
    for (u32 i = 0; i < acks; i++) inet_csk(sk)->ca_ops->cong_avoid(sk, tp->send_unacked, 1);
    return tp->cwnd;
}

}  // namespace

KTEST_SUITE(tcp_cong_registry) {
    // Registration needs both required operations and a new name.
    tcp_cong_ops incomplete = tcp_reno;
    strlcpy(incomplete.name, "incomplete", sizeof(incomplete.name));
    incomplete.cong_avoid = nullptr;
    KT_EXPECT_EQ(t, tcp_register_congestion_control(&incomplete), -EINVAL);
    tcp_cong_ops twin = tcp_reno;
    KT_EXPECT_EQ(t, tcp_register_congestion_control(&twin), -EEXIST);
    KT_EXPECT(t, tcp_ca_find("reno") == &tcp_reno && !tcp_ca_find("incomplete"));
    KT_EXPECT(t, tcp_ca_find_key(tcp_reno.key) == &tcp_reno && tcp_reno.key != 0);
    char name[TCP_CA_NAME_MAX];
    tcp_get_default_congestion_control(name);
    KT_EXPECT_STREQ(t, name, "cubic");

    // The shared steps.
    tcp_sock tp = {};
    tp.cwnd = 8;
    tp.ssthresh = 10;
    tp.cwnd_clamp = ~0u;
    KT_EXPECT_EQ(t, tcp_slow_start(&tp, 5), 2u);
    KT_EXPECT_EQ(t, tp.cwnd, 11u);
    tp.cwnd = 10;
    tp.cwnd_count = 0;
    tcp_cong_avoid_ai(&tp, 10, 25);  // two and a half windows' worth
    KT_EXPECT(t, tp.cwnd == 12 && tp.cwnd_count == 5);

    // The cube root: the table alone below 64 (rounded to the nearest),
    // within 1 in 1,000 of the truth above, for values up to 2^64 - 1.
    const u64 roots[] = {0, 1, 7, 8, 26, 27, 63, 64, 1000, 1ull << 30, 999999999999ull, 1000000000000000000ull,
                         0x7fffffffffffffffull, ~0ull};
    for (u64 a : roots) {
        u32 got = cubic_root(a), want = exact_cbrt(a);
        u32 slack = a < 64 ? 1 : 1 + want / 1000;
        KT_EXPECT(t, got <= want + slack && got + slack >= want);
    }
}

KTEST_SUITE(tcp_cong_loss_cubic_vs_reno) {
    // The same loss at a window of 100: CUBIC keeps 70, Reno 50.
    const struct {
        const char* algorithm;
        u32 ssthresh;
        u32 grown_min, grown_max;  // window after 60 one-segment ACKs right after the loss
    } cases[] = {{"cubic", 70, 71, 99}, {"reno", 50, 52, 52}};
    for (const auto& c : cases) {
        flight f;
        KT_ASSERT(t, f.open("tcc%d", c.algorithm));
        f.tp->cwnd = 100;
        f.tp->ssthresh = 60;
        KT_ASSERT(t, f.send(10) == 10);
        unsigned long recoveries = net_stats_read(NET_MIB_TCPSACKRECOVERY);
        f.lose_one_and_recover(10);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRECOVERY), recoveries + 1);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
        KT_EXPECT_EQ(t, f.tp->ssthresh, c.ssthresh);
        f.ack(f.seg(10));
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
        KT_EXPECT_EQ(t, f.tp->cwnd, c.ssthresh);
        // CUBIC aims one round trip ahead on its curve, still below the
        // old maximum; Reno climbs by one segment per window.
        f.tp->max_segs_out = f.tp->cwnd;
        u32 grown = grow(f.sk, 60);
        KT_EXPECT(t, grown >= c.grown_min && grown <= c.grown_max);
        f.close();
    }
    // Before any loss CUBIC grows at least 5 % per round trip.
    flight f;
    KT_ASSERT(t, f.open("tcc%d", "cubic"));
    f.tp->cwnd = 40;
    f.tp->ssthresh = 20;
    KT_EXPECT(t, grow(f.sk, 40) >= 42);
    f.close();
}

KTEST_SUITE(tcp_cong_hystart_train) {
    // Slow start at a window of 30 with 30 segments out; after a round
    // trip of 40 ms their ACKs come back 1 ms apart. Once the train spans
    // half the round trip, HyStart ends slow start at the window reached.
    flight f;
    KT_ASSERT(t, f.open("thys%d", "cubic"));
    f.tp->cwnd = 30;
    KT_ASSERT(t, f.send(30, false) == 30);
    f.tp->cwnd = 16;
    unsigned long detect = net_stats_read(NET_MIB_TCPHYSTARTTRAINDETECT);
    msleep(40);
    for (int i = 1; i <= 30 && f.tp->ssthresh == TCP_INFINITE_SSTHRESH; i++) {
        unsigned long j = jiffies;
        while (jiffies == j) cpu_relax();
        f.ack(f.seg(i));
    }
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPHYSTARTTRAINDETECT), detect + 1);
    KT_EXPECT(t, f.tp->ssthresh != TCP_INFINITE_SSTHRESH && f.tp->ssthresh >= 16 && f.tp->ssthresh <= 40);
    drain();
    f.ack(f.seg(30));
    f.close();
}

KTEST_SUITE(tcp_cong_undo) {
    // D-SACK: the resent segment was a duplicate at the peer. A forged
    // D-SACK far below the episode is ignored; the true one restores the
    // window (CUBIC: the window at the loss; Reno: twice ssthresh) and the
    // ssthresh from before (three quarters of the window).
    const char* const algorithms[] = {"cubic", "reno"};
    for (const char* algorithm : algorithms) {
        flight f;
        KT_ASSERT(t, f.open("tund%d", algorithm));
        f.tp->cwnd = 100;
        f.tp->ssthresh = 60;
        KT_ASSERT(t, f.send(10) == 10);
        f.lose_one_and_recover(10);
        KT_EXPECT_EQ(t, f.tp->undo_retrans_left, 1);
        f.ack(f.seg(10));
        KT_EXPECT(t, f.tp->cwnd < 100);
        unsigned long undos = net_stats_read(NET_MIB_TCPDSACKUNDO);
        unsigned long ignored = net_stats_read(NET_MIB_TCPDSACKIGNOREDOLD);
        tcp_sack_block forged = {f.seg(0) - 400000, f.seg(0) - 300000};
        f.ack(f.seg(10), &forged, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDSACKIGNOREDOLD), ignored + 1);
        KT_EXPECT(t, f.tp->cwnd < 100);
        tcp_sack_block dup = {f.seg(2), f.seg(3)};
        f.ack(f.seg(10), &dup, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDSACKUNDO), undos + 1);
        KT_EXPECT_EQ(t, f.tp->cwnd, 100u);
        KT_EXPECT_EQ(t, f.tp->ssthresh, 75u);
        KT_EXPECT_EQ(t, f.tp->undo_start_seq, 0u);
        f.close();
    }

    // Timestamps: the ACK that ends recovery echoes the first
    // transmission's timestamp, older than the resend's: a full undo.
    {
        flight f;
        KT_ASSERT(t, f.open("tund%d", "cubic"));
        f.tp->cwnd = 100;
        f.tp->ssthresh = 60;
        u32 sent_at = tcp_time_stamp();
        KT_ASSERT(t, f.send(10) == 10);
        msleep(3);
        unsigned long full = net_stats_read(NET_MIB_TCPFULLUNDO);
        f.lose_one_and_recover(10);
        KT_EXPECT(t, after(f.tp->first_retrans_stamp, sent_at));
        f.ack(f.seg(10), nullptr, 0, sent_at);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFULLUNDO), full + 1);
        KT_EXPECT_EQ(t, f.tp->cwnd, 100u);
        KT_EXPECT_EQ(t, f.tp->ssthresh, 75u);
        f.close();
    }

    // A partial ACK in recovery echoing the first transmissions' timestamp:
    // the hole was only late. Reordering is learnt from the timestamps (as
    // deep as the duplicates counted, none with FACK once the SACKed
    // segments are acknowledged, and the four segments acknowledged) and,
    // with no resend left in flight, the reduction is undone.
    {
        flight f;
        KT_ASSERT(t, f.open("tund%d", "cubic"));
        f.tp->cwnd = 100;
        f.tp->ssthresh = 60;
        u32 sent_at = tcp_time_stamp();
        KT_ASSERT(t, f.send(10) == 10);
        msleep(3);
        unsigned long partial = net_stats_read(NET_MIB_TCPPARTIALUNDO);
        unsigned long ts_reorder = net_stats_read(NET_MIB_TCPTSREORDER);
        f.ack(f.seg(2));
        for (int k = 4; k <= 6; k++) {
            tcp_sack_block b = {f.seg(3), f.seg(k)};
            f.ack(f.seg(2), &b, 1);
        }
        drain();
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
        f.ack(f.seg(6), nullptr, 0, sent_at);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPPARTIALUNDO), partial + 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPTSREORDER), ts_reorder + 1);
        KT_EXPECT_EQ(t, f.tp->reorder_metric, 4u);
        KT_EXPECT_EQ(t, f.tp->cwnd, 100u);
        KT_EXPECT(t, inet_csk(f.sk)->ca_state <= TCP_CA_DISORDER);
        f.ack(f.seg(10));
        f.close();
    }

    // Reordering: segments 2 to 5 arrive after 6 was SACKed; their first
    // transmissions fill the hole, so the metric becomes its depth, 5.
    // Counting SACKed segments only (FACK off): with FACK the four holes
    // below the SACK would already start recovery.
    {
        flight f;
        int fack = sysctl_tcp_fack;
        sysctl_tcp_fack = 0;
        bool opened = f.open("tund%d", "cubic");
        sysctl_tcp_fack = fack;
        KT_ASSERT(t, opened);
        f.tp->cwnd = 100;
        KT_ASSERT(t, f.send(10) == 10);
        unsigned long reorder = net_stats_read(NET_MIB_TCPSACKREORDER);
        f.ack(f.seg(2));
        tcp_sack_block b = {f.seg(6), f.seg(7)};
        f.ack(f.seg(2), &b, 1);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_DISORDER);
        f.ack(f.seg(7));
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKREORDER), reorder + 1);
        KT_EXPECT_EQ(t, f.tp->reorder_metric, 5u);
        KT_EXPECT_EQ(t, f.tp->segs_retrans, 0u);
        f.ack(f.seg(10));
        f.close();
    }
}

KTEST_SUITE(tcp_cong_cubic_reno_estimate) {
    // CUBIC's Reno estimate gains a segment only once more than a Reno
    // window's worth (cwnd x 15 / 8 = 18 at a window of 10) has been
    // acknowledged in the epoch: exactly 18 leaves CUBIC's own rate (one
    // segment per 20 before any loss), 19 lets the estimate (11 > 10)
    // take the window to 11.
    const struct {
        u32 acked, cwnd;
    } rows[] = {{18, 10}, {19, 11}};
    flight f;
    KT_ASSERT(t, f.open("tcre%d", "cubic"));
    for (const auto& r : rows) {
        inet_csk(f.sk)->ca_ops->set_state(f.sk, TCP_CA_LOSS);  // a fresh epoch
        f.tp->cwnd = 10;
        f.tp->ssthresh = 5;
        f.tp->cwnd_count = 0;
        inet_csk(f.sk)->ca_ops->cong_avoid(f.sk, f.tp->send_unacked, r.acked);
        KT_EXPECT_EQ(t, f.tp->cwnd, r.cwnd);
    }
    f.close();
}
