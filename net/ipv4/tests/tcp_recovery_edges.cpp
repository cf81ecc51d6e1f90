// The edges of a recovery episode, against a peer played by hand: without
// SACK an ACK up to the recovery point exactly holds Recovery (or the
// loss state after a timeout), so the
// duplicates that follow start no second, false recovery (fewer
// duplicates than a loss takes leave it in Disorder); with SACK a
// peer that drops data it SACKed is answered after half a round trip,
// not a full RTO.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

}  // namespace

// The episode starts with three duplicates (fast recovery) or a timeout
// (the loss state, going back over the flight): either way it is held
// at the recovery point.
KTEST_SUITE(tcp_reno_recovery_holds_at_recovery_point) {
    const struct {
        const char* what;
        bool timeout;
        u8 held;  // the state at the recovery point
    } cases[] = {{"fast recovery", false, TCP_CA_RECOVERY}, {"timeout", true, TCP_CA_LOSS}};
    for (const auto& r : cases) {
        const unsigned failures = t->failures;
        connection c;
        net_device* dev = up_connected("trhold%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        KT_EXPECT(t, !tcp_is_sack(tp));
        KT_EXPECT(t, slow_algorithm(c.sock, "reno"));
        tp->cwnd = 10;
        // Linear buffers: what the device queue holds decides the corking.
        sk->sk_route_caps &= ~NETIF_F_SG;
        const u32 mss = tp->current_mss;
        auto seg = [&](int i) { return c.snd + static_cast<u32>(i) * mss; };
        auto ack = [&](u32 a) { feed(dev, peer_segment(c.lport, c.rcv, a, TCPHDR_ACK, 0)); };
        static char buf[10 * kPeerMss];
        auto write = [&](int segs) {
            kvec v = {buf, static_cast<size_t>(segs) * mss};
            msghdr m = {};
            return kernel_sendmsg(c.sock, &m, &v, 1, v.iov_len) == static_cast<int>(v.iov_len);
        };
        KT_ASSERT(t, write(10));
        u32 seqs[16];
        KT_ASSERT(t, sent_now(seqs, 16) == 10);
        // The first segment is lost: it goes again.
        const unsigned long recoveries = net_stats_read(NET_MIB_TCPRENORECOVERY);
        if (r.timeout)
            expire_write_timer(sk, ICSK_TIME_RETRANS);
        else
            for (int k = 0; k < 3; k++) ack(seg(0));
        KT_EXPECT(t, sent_now(seqs, 16) == 1 && seqs[0] == seg(0));
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, r.held);
        const u32 ssthresh = tp->ssthresh;
        // The resend fills the hole: everything up to the recovery point.
        ack(seg(10));
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, r.held);
        KT_ASSERT(t, write(3));
        KT_EXPECT(t, sent_now(seqs, 16) >= 1 && seqs[0] == seg(10));
        // Duplicates of the segments the peer had twice: no new recovery,
        // no second cut, no resend.
        for (int k = 0; k < 3; k++) ack(seg(10));
        KT_EXPECT(t, !sent_now(seqs, 16) || seqs[0] != seg(10));
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPRENORECOVERY), recoveries + (r.timeout ? 0 : 1));
        KT_EXPECT_EQ(t, tp->ssthresh, ssthresh);
        // Data above the point acknowledged as they go (the loss state's
        // window may hold some back): the episode ends.
        for (int k = 0; k < 3 && tp->send_unacked != seg(13); k++) {
            ack(tp->send_next);
            drain();
        }
        KT_EXPECT_EQ(t, tp->send_unacked, seg(13));
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_OPEN);
        // Two duplicates are no loss yet: Disorder, until the data are
        // acknowledged.
        KT_ASSERT(t, write(3));
        KT_EXPECT_EQ(t, sent_now(seqs, 16), 3);
        for (int k = 0; k < 2; k++) ack(seg(13));
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_DISORDER);
        ack(seg(16));
        KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_OPEN);
        if (t->failures != failures) printk("tcp_reno_recovery_holds_at_recovery_point: the row \"%s\" failed\n", r.what);
        abort_connection(&c);
        down(dev);
    }
}

// Without SACK a duplicate stands for a segment the peer holds above the
// hole. Five out: the third duplicate resends the first; the fifth is
// one more than the peer can hold above the hole, so some came late,
// not lost: the path reorders as deep as the flight.
KTEST_SUITE(tcp_reno_more_duplicates_than_segments) {
    connection c;
    net_device* dev = up_connected("trdup%d", &c);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(c.sock->sk);
    KT_EXPECT(t, !tcp_is_sack(tp) && slow_algorithm(c.sock, "reno"));
    tp->cwnd = 10;
    static char buf[5 * kPeerMss];
    kvec v = {buf, 5 * tp->current_mss};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, v.iov_len), static_cast<int>(v.iov_len));
    u32 seqs[8];
    KT_EXPECT_EQ(t, sent_now(seqs, 8), 5);
    const unsigned long reorders = net_stats_read(NET_MIB_TCPRENOREORDER);
    for (int k = 1; k <= 5; k++) {
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
        if (k == 3) KT_EXPECT_EQ(t, inet_csk(c.sock->sk)->ca_state, TCP_CA_RECOVERY);
    }
    KT_EXPECT_EQ(t, tp->segs_sacked, 4u);
    KT_EXPECT_EQ(t, tp->reorder_metric, 5u);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPRENOREORDER), reorders + 1);
    drain();
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

// The peer SACKs the second and third segments, then acknowledges only
// the first: it has dropped them. Half a round trip later the timeout
// clears the scoreboard and resends from the new head.
KTEST_SUITE(tcp_sack_reneging_short_timeout) {
    flight f;
    KT_ASSERT(t, f.open("trng%d", "reno"));
    KT_ASSERT(t, f.send(4, false) == 4);
    msleep(5);
    drain();
    f.tp->srtt_us8 = 8 * 100000u;  // 100 ms; RTO (60 s) stays far off
    tcp_sack_block b = {f.seg(1), f.seg(3)};
    f.ack(f.seg(0), &b, 1);
    KT_EXPECT_EQ(t, f.tp->segs_sacked, 2u);
    const unsigned long reneging = net_stats_read(NET_MIB_TCPSACKRENEGING);
    f.ack(f.seg(1));
    KT_EXPECT_EQ(t, inet_csk(f.sk)->pending_event, ICSK_TIME_RETRANS);
    const long wait = static_cast<long>(inet_csk(f.sk)->event_time - jiffies);
    KT_EXPECT(t, wait >= static_cast<long>(msecs_to_jiffies(10)) && wait <= static_cast<long>(msecs_to_jiffies(60)));
    msleep(100);
    u32 seqs[8];
    KT_EXPECT(t, sent_now(seqs, 8) >= 1 && seqs[0] == f.seg(1));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRENEGING), reneging + 1);
    KT_EXPECT_EQ(t, f.tp->segs_sacked, 0u);
    f.close();
}

// A duplicate ACK while a loss probe is pending re-arms the timeout from
// the head's send, not from the ACK: else each ACK that brings nothing
// would push the timeout (and the probe capped by it) further out.
KTEST_SUITE(tcp_rearm_keeps_head_deadline) {
    flight f;
    KT_ASSERT(t, f.open("trarm%d", "reno"));
    f.tp->srtt_us8 = 8 * 600000u;  // a probe (two RTTs) would come after the RTO
    inet_csk(f.sk)->rto = HZ;
    KT_ASSERT(t, f.send(2, false) == 2);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->pending_event, ICSK_TIME_LOSS_PROBE);
    const u32 sent_at = TCP_SKB_CB(skb_peek(&f.sk->sk_write_queue))->when;
    msleep(100);
    f.ack(f.seg(0));
    KT_EXPECT_EQ(t, static_cast<long>(inet_csk(f.sk)->event_time - sent_at), static_cast<long>(HZ));
    drain();
    f.close();
}

// The path MTU drops under a SACK flight of two small and two full
// segments: only the full ones go again, cut to fit; the small ones the
// path still carries are not sent twice.
KTEST_SUITE(tcp_path_mtu_drop_resends_only_oversized) {
    flight f;
    KT_ASSERT(t, f.open("trpmtu%d", "reno"));
    static char buf[kFlightMss];
    const u32 lens[] = {400, 400, kFlightMss, kFlightMss};
    for (u32 len : lens) {
        kvec v = {buf, len};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(f.conn.sock, &m, &v, 1, len) == static_cast<int>(len));
    }
    skbuff* first = pop();
    KT_ASSERT(t, first);
    u32 seqs[16], seglens[16];
    KT_EXPECT_EQ(t, sent_seqs(seqs, 16), 3);
    constexpr u32 kMtu = 1000;
    feed(f.dev, frag_needed(first, kMtu, f.base));
    kfree_skb(first);
    KT_EXPECT_EQ(t, f.tp->current_mss, kMtu - 40 - TCPOLEN_TSTAMP_ALIGNED);
    msleep(20);
    const int n = sent_now(seqs, 16, seglens);
    // From the first full segment on, every byte once, nothing larger
    // than the path takes.
    u32 next = f.base + 800;
    bool fits = true;
    for (int i = 0; i < n; i++) {
        if (seqs[i] == next) next += seglens[i];
        fits &= seglens[i] <= f.tp->current_mss;
    }
    KT_EXPECT(t, n >= 1 && seqs[0] == f.base + 800);
    KT_EXPECT_EQ(t, next, f.base + 800 + 2 * kFlightMss);
    KT_EXPECT(t, fits);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_LOSS);
    // The peer takes it all: the episode ends with the window unchanged.
    const u32 cwnd = f.tp->cwnd;
    f.ack(f.base + 800 + 2 * kFlightMss);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
    KT_EXPECT(t, f.tp->cwnd >= cwnd);
    f.close();
}

// What the counters say of a flight with one loss: new data once each,
// the hole's resend as a fast retransmission, none as original data; a
// timeout's resends from the loss state as slow-start retransmissions.
KTEST_SUITE(tcp_send_counters) {
    flight f;
    KT_ASSERT(t, f.open("tcnt%d", "reno"));
    const unsigned long orig = net_stats_read(NET_MIB_TCPORIGDATASENT);
    const unsigned long fast = net_stats_read(NET_MIB_TCPFASTRETRANS);
    const unsigned long slow = net_stats_read(NET_MIB_TCPSLOWSTARTRETRANS);
    KT_ASSERT(t, f.send(8) == 8);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPORIGDATASENT), orig + 8);
    f.lose_one_and_recover(8);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTRETRANS), fast + 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPORIGDATASENT), orig + 8);
    f.ack(f.seg(8));
    // Three more, all lost: the timeout resends the head alone, then the
    // loss state resends the rest as the ACKs open the window.
    KT_ASSERT(t, f.send(3) == 3);
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    u32 seqs[8];
    KT_EXPECT(t, sent_now(seqs, 8) == 1 && seqs[0] == f.seg(8));
    f.ack(f.seg(9));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSLOWSTARTRETRANS), slow + 2);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPORIGDATASENT), orig + 11);
    drain();
    f.close();
}
