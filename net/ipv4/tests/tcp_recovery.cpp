// Loss recovery on connections to a peer played by hand: in fast recovery
// proportional rate reduction lets one segment out for every two the peer
// takes in (no stall, no burst) and ends at ssthresh; F-RTO undoes a
// timeout when the next ACKs cover data sent before it and never again,
// and keeps it when the peer SACKs only what came after (or with F-RTO
// off); a tail-loss probe resends the last segment two round trips after
// the tail went unanswered, and the ACK beyond it costs a reduction unless
// the peer reports the probe a duplicate; with two segments out and the
// second SACKed, early retransmit resends the first a quarter round trip
// later. FACK counts every segment below the highest SACKed one as
// evidence of loss, until the path shows reordering. Without SACK the
// duplicate ACKs drive the same reduction.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {
using namespace tcp_peer_fixture;

// A round trip of `rtt_us` (its variance too small to matter), an RTO of
// 2 s and a window of `cwnd`: `segs` segments go out. False when they
// did not.
bool timed_flight(flight& f, const char* name, u32 rtt_us, u32 cwnd, int segs) {
    if (!f.open(name, "reno")) return false;
    f.tp->srtt_us8 = 8 * rtt_us;
    f.tp->rtt_dev_us4 = 4 * 2000000u;
    inet_csk(f.sk)->rto = 2 * HZ;
    if (cwnd) f.tp->cwnd = cwnd;
    u32 seqs[16];
    return f.send(segs, false) == segs && sent_now(seqs, 16) == segs;
}

}  // namespace

KTEST_SUITE(tcp_recovery_prr) {
    // Reno halves a window of 20: 20 segments out, 20 more queued, the
    // first lost. From the third SACK on, each segment the peer SACKs lets
    // half a segment out: the resend first, then new data, never two on
    // one ACK; at the end ssthresh (10) are out.
    flight f;
    KT_ASSERT(t, f.open("tprr%d", "reno"));
    f.tp->cwnd = 20;
    KT_ASSERT(t, f.send(40, false) == 40);
    u32 seqs[48];
    KT_EXPECT_EQ(t, sent_now(seqs, 48), 20);
    int sent_in_recovery = 0;
    bool burst = false;
    for (int k = 2; k <= 19; k++) {
        tcp_sack_block b = {f.seg(1), f.seg(k)};
        f.ack(f.seg(0), &b, 1);
        int n = sent_now(seqs, 48);
        if (k == 4) {
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
            KT_EXPECT_EQ(t, f.tp->ssthresh, 10u);
            KT_EXPECT(t, n == 1 && seqs[0] == f.seg(0));
        }
        if (n > 1) burst = true;
        if (k >= 4) sent_in_recovery += n;
    }
    // 16 delivered in recovery at a ratio of 10/20: 8 sent.
    KT_EXPECT_EQ(t, f.tp->prr_delivered_segs, 16u);
    KT_EXPECT_EQ(t, sent_in_recovery, 8);
    KT_EXPECT_EQ(t, f.tp->prr_sent_segs, 8u);
    KT_EXPECT(t, !burst);
    f.ack(f.tp->send_next);
    drain();
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
    KT_EXPECT_EQ(t, f.tp->cwnd, 10u);
    f.close();
}

KTEST_SUITE(tcp_recovery_frto) {
    // Ten segments out and ten queued when the timeout resends the first.
    // The ACK for it sends two new segments, not the next resends; what
    // the peer says next decides. An ACK for it that echoes the first
    // transmission's timestamp shows at once the resend was needless.
    enum class peer { acks_original, sacks_new_only, frto_off, echoes_first_send };
    const peer cases[] = {peer::acks_original, peer::sacks_new_only, peer::frto_off, peer::echoes_first_send};
    int saved_frto = sysctl_tcp_frto;
    for (peer c : cases) {
        sysctl_tcp_frto = c == peer::frto_off ? 0 : 2;
        flight f;
        KT_ASSERT(t, f.open("tfrto%d", "reno"));
        f.tp->cwnd = 10;
        f.tp->ssthresh = 30;
        const u32 sent_at = tcp_time_stamp();
        KT_ASSERT(t, f.send(20, false) == 20);
        u32 seqs[48];
        KT_EXPECT_EQ(t, sent_now(seqs, 48), 10);
        unsigned long spurious = net_stats_read(NET_MIB_TCPSPURIOUSRTOS);
        const unsigned long undos = net_stats_read(NET_MIB_TCPLOSSUNDO);
        msleep(3);
        expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_LOSS);
        KT_EXPECT(t, sent_now(seqs, 48) == 1 && seqs[0] == f.seg(0));
        KT_EXPECT_EQ(t, f.tp->frto_on, c != peer::frto_off);
        if (c == peer::echoes_first_send) {
            f.ack(f.seg(1), nullptr, 0, sent_at);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSSUNDO), undos + 1);
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
            KT_EXPECT(t, f.tp->segs_lost == 0 && f.tp->ssthresh == 30);
        } else {
            f.ack(f.seg(1));
            int n = sent_now(seqs, 48);
            if (c == peer::frto_off) {
                // Slow start goes on resending the segments marked lost.
                KT_EXPECT(t, n == 2 && seqs[0] == f.seg(1) && seqs[1] == f.seg(2));
                f.ack(f.seg(2));
                KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_LOSS);
            } else {
                KT_EXPECT(t, n == 2 && seqs[0] == f.seg(10) && seqs[1] == f.seg(11));
                if (c == peer::acks_original) {
                    // Segment 1 was never sent again: the timeout was early.
                    f.ack(f.seg(2));
                    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSPURIOUSRTOS), spurious + 1);
                    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_OPEN);
                    KT_EXPECT_EQ(t, f.tp->segs_lost, 0u);
                    KT_EXPECT(t, f.tp->cwnd >= 10 && f.tp->ssthresh == 30);
                } else {
                    // Only the new data arrived: the loss was real, and the
                    // holes go again.
                    tcp_sack_block b = {f.seg(10), f.seg(11)};
                    f.ack(f.seg(1), &b, 1);
                    KT_EXPECT(t, !f.tp->frto_on);
                    KT_EXPECT(t, sent_now(seqs, 48) >= 1 && seqs[0] == f.seg(1));
                    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_LOSS);
                }
            }
        }
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSPURIOUSRTOS), spurious + (c == peer::acks_original ? 1 : 0));
        f.ack(f.tp->send_next);
        drain();
        f.close();
    }
    sysctl_tcp_frto = saved_frto;
}

KTEST_SUITE(tcp_recovery_tail_loss_probe) {
    // A round trip of 20 ms. The last of ten segments goes unanswered:
    // the probe timer (two round trips, not the RTO) resends it. The
    // answer up to the probe repairs the loss; the reduction it costs
    // comes with the next ACK beyond it, unless the peer reported the
    // probe a duplicate.
    const bool dsack_cases[] = {false, true};
    for (bool dsack : dsack_cases) {
        flight f;
        KT_ASSERT(t, timed_flight(f, "ttlp%d", 20000, 20, 10));
        u32 seqs[16];
        unsigned long probes = net_stats_read(NET_MIB_TCPLOSSPROBES);
        unsigned long repaired = net_stats_read(NET_MIB_TCPLOSSPROBERECOVERY);
        f.ack(f.seg(9));
        inet_connection_sock* icsk = inet_csk(f.sk);
        KT_EXPECT_EQ(t, icsk->pending_event, ICSK_TIME_LOSS_PROBE);
        // A lone segment out: 1.5 round trips plus the peer's longest
        // delayed ACK.
        long wait = static_cast<long>(icsk->event_time - jiffies);
        KT_EXPECT(t, wait >= 200 && wait <= 240);
        msleep(static_cast<unsigned>(wait) + 20);
        KT_EXPECT(t, sent_now(seqs, 16) == 1 && seqs[0] == f.seg(9));
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSSPROBES), probes + 1);
        KT_EXPECT_EQ(t, f.tp->probe_high_seq, f.seg(10));
        KT_EXPECT_EQ(t, icsk->pending_event, ICSK_TIME_RETRANS);
        if (dsack) {
            tcp_sack_block dup = {f.seg(9), f.seg(10)};
            f.ack(f.seg(10), &dup, 1);
            KT_EXPECT_EQ(t, f.tp->probe_high_seq, 0u);
        } else {
            f.ack(f.seg(10));
            KT_EXPECT_EQ(t, f.tp->probe_high_seq, f.seg(10));
        }
        u32 cwnd = f.tp->cwnd;
        KT_ASSERT(t, f.send(2, false) == 2);
        KT_EXPECT_EQ(t, sent_now(seqs, 16), 2);
        f.ack(f.seg(12));
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSSPROBERECOVERY), repaired + (dsack ? 0 : 1));
        KT_EXPECT_EQ(t, f.tp->probe_high_seq, 0u);
        if (dsack)
            KT_EXPECT(t, f.tp->cwnd >= cwnd);
        else
            KT_EXPECT(t, f.tp->cwnd < cwnd && f.tp->cwnd == f.tp->ssthresh);
        KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
        f.close();
    }
}

KTEST_SUITE(tcp_recovery_after_loss_probe) {
    // Five segments unanswered; the probe resends the last, and the
    // peer's SACK of it shows the first two lost: fast recovery repairs
    // them, and its reduction stands for the probe too. Data sent after
    // the episode and acknowledged cost no second reduction.
    flight f;
    KT_ASSERT(t, timed_flight(f, "ttlpr%d", 20000, 20, 10));
    u32 seqs[16];
    f.ack(f.seg(5));
    inet_connection_sock* icsk = inet_csk(f.sk);
    KT_ASSERT(t, icsk->pending_event == ICSK_TIME_LOSS_PROBE);
    msleep(static_cast<unsigned>(static_cast<long>(icsk->event_time - jiffies)) + 20);
    KT_EXPECT(t, sent_now(seqs, 16) >= 1 && f.tp->probe_high_seq == f.seg(10));
    const unsigned long repaired = net_stats_read(NET_MIB_TCPLOSSPROBERECOVERY);
    const tcp_sack_block b = {f.seg(9), f.seg(10)};
    f.ack(f.seg(5), &b, 1);
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT_EQ(t, f.tp->probe_high_seq, 0u);
    drain();
    f.ack(f.seg(10));
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
    const u32 ssthresh = f.tp->ssthresh;
    KT_ASSERT(t, f.send(2) >= 2 && f.tp->send_next == f.seg(12));
    f.ack(f.seg(12));
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
    KT_EXPECT_EQ(t, f.tp->ssthresh, ssthresh);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPLOSSPROBERECOVERY), repaired);
    f.close();
}

KTEST_SUITE(tcp_recovery_early_retransmit) {
    // Two segments out with a 40 ms round trip; the peer SACKs the second.
    // Too few for three duplicate ACKs: the first is resent 10 ms later
    // (early-retransmit event), not after the RTO.
    flight f;
    KT_ASSERT(t, timed_flight(f, "ter%d", 40000, 0, 2));
    u32 seqs[8];
    tcp_sack_block b = {f.seg(1), f.seg(2)};
    unsigned long recoveries = net_stats_read(NET_MIB_TCPSACKRECOVERY);
    f.ack(f.seg(0), &b, 1);
    inet_connection_sock* icsk = inet_csk(f.sk);
    KT_EXPECT_EQ(t, icsk->pending_event, ICSK_TIME_EARLY_RETRANS);
    long wait = static_cast<long>(icsk->event_time - jiffies);
    KT_EXPECT(t, wait >= 8 && wait <= 10);
    KT_EXPECT_EQ(t, sent_now(seqs, 8), 0);
    msleep(static_cast<unsigned>(wait) + 10);
    KT_EXPECT(t, sent_now(seqs, 8) == 1 && seqs[0] == f.seg(0));
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRECOVERY), recoveries + 1);
    f.ack(f.seg(2));
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
    f.close();
}

KTEST_SUITE(tcp_recovery_fack) {
    // Ten segments out and more queued; the peer SACKs only the fourth.
    // With FACK the three before it count as evidence: recovery starts and
    // exactly the head is resent (4 - 3 reordering). Counting SACKed
    // segments alone (FACK off) it is not yet a loss. A reordering seen on
    // the path turns FACK off for the connection.
    for (int fack = 1; fack >= 0; fack--) {
        int was = sysctl_tcp_fack;
        sysctl_tcp_fack = fack;
        flight f;
        bool opened = f.open("tfack%d", "reno");
        sysctl_tcp_fack = was;
        KT_ASSERT(t, opened);
        KT_EXPECT_EQ(t, tcp_is_fack(f.tp), fack == 1);
        f.tp->cwnd = 10;
        KT_ASSERT(t, f.send(14, false) == 14);
        u32 seqs[16];
        KT_EXPECT_EQ(t, sent_now(seqs, 16), 10);
        tcp_sack_block b = {f.seg(3), f.seg(4)};
        f.ack(f.seg(0), &b, 1);
        int n = sent_now(seqs, 16);
        if (fack) {
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
            KT_EXPECT(t, n == 1 && seqs[0] == f.seg(0));
            KT_EXPECT_EQ(t, f.tp->segs_lost, 1u);
        } else {
            // Only new data may go (limited transmit), not the head.
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_DISORDER);
            KT_EXPECT(t, n <= 1 && (!n || seqs[0] == f.seg(10)));
            KT_EXPECT_EQ(t, f.tp->segs_lost, 0u);
        }
        f.ack(f.seg(10));
        drain();
        f.close();
    }
    // The tenth segment SACKed (recovery resends the first two), then the
    // sixth, sent once: it came late.
    flight f;
    KT_ASSERT(t, f.open("tfack%d", "reno"));
    unsigned long fack_reorders = net_stats_read(NET_MIB_TCPFACKREORDER);
    f.tp->cwnd = 12;
    // One segment a buffer: a buffer of several would keep its last two
    // segments back for more room, and all twelve must be out.
    f.sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
    f.sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    KT_ASSERT(t, f.send(12) == 12);
    tcp_sack_block b[2] = {{f.seg(5), f.seg(6)}, {f.seg(9), f.seg(10)}};
    f.ack(f.seg(0), &b[1], 1);
    f.ack(f.seg(0), b, 2);
    KT_EXPECT(t, f.tp->reorder_metric > 3);
    f.ack(f.seg(12));
    drain();
    KT_EXPECT(t, !tcp_is_fack(f.tp));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFACKREORDER), fack_reorders + 1);
    f.close();
}

KTEST_SUITE(tcp_recovery_when_limited) {
    // A path known to reorder 10 deep, 8 segments out: no count of
    // duplicates can reach the reordering. When half of them or more are
    // SACKed and nothing new may go (the receiver or the application
    // holds the sender back), no more duplicates are coming: recovery
    // starts and resends from the head. With new data able to go, or fewer
    // SACKed, the sender waits.
    const struct {
        const char* what;
        int from;      // SACKed: segments from..7
        int more;      // segments queued behind the 8
        bool recover;
    } cases[] = {
        {"half SACKed, nothing more to send", 4, 0, true},
        {"half SACKed, new data may go", 4, 4, false},
        {"fewer than half SACKed", 5, 0, false},
    };
    for (const auto& c : cases) {
        const unsigned failures = t->failures;
        flight f;
        KT_ASSERT(t, f.open("tlim%d", "reno"));
        f.tp->reorder_metric = 10;
        f.tp->peer_opts.sack_mode &= static_cast<u8>(~TCP_FACK_ON);
        f.tp->cwnd = 8;
        KT_ASSERT(t, f.send(8 + c.more, false) == 8 + c.more);
        u32 seqs[16];
        KT_EXPECT_EQ(t, sent_now(seqs, 16), 8);
        tcp_sack_block b = {f.seg(c.from), f.seg(8)};
        f.ack(f.seg(0), &b, 1);
        const int n = sent_now(seqs, 16);
        if (c.recover) {
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
            KT_EXPECT(t, n >= 1 && seqs[0] == f.seg(0));
        } else {
            KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_DISORDER);
            KT_EXPECT(t, !n || seqs[0] == f.seg(8));
        }
        if (t->failures != failures) printk("tcp_recovery_when_limited: the row \"%s\" failed\n", c.what);
        f.ack(f.seg(8 + c.more));
        drain();
        f.close();
    }
}

KTEST_SUITE(tcp_recovery_fack_partial_ack) {
    // Twenty out and ten queued; 0 and 17 are lost, the rest SACKed:
    // recovery resends 0. The ACK up to 17 leaves only 17-19 from the
    // head to the highest SACKed segment, no more than reordering may
    // explain: 17 is not yet lost, and new data go. The next SACK, for
    // new data above it, makes it lost.
    flight f;
    KT_ASSERT(t, f.open("tfpa%d", "reno"));
    f.tp->cwnd = 20;
    // One segment a buffer, as the SACKs cut them anyway.
    f.sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
    f.sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    KT_ASSERT(t, f.send(30, false) == 30);
    u32 seqs[48];
    KT_EXPECT_EQ(t, sent_now(seqs, 48), 20);
    tcp_sack_block b[2] = {{f.seg(1), f.seg(17)}, {f.seg(18), f.seg(20)}};
    f.ack(f.seg(0), b, 2);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT(t, sent_now(seqs, 48) >= 1 && seqs[0] == f.seg(0));
    f.ack(f.seg(17), &b[1], 1);
    const int n = sent_now(seqs, 48);
    KT_EXPECT_EQ(t, f.tp->segs_lost, 0u);
    KT_EXPECT(t, n >= 1 && seqs[0] != f.seg(17));
    b[1].end_seq = f.seg(21);
    f.ack(f.seg(17), &b[1], 1);
    KT_EXPECT(t, TCP_SKB_CB(skb_peek(&f.sk->sk_write_queue))->sack_bits & TCPCB_LOST);
    f.ack(f.tp->send_next);
    drain();
    f.close();
}

KTEST_SUITE(tcp_recovery_reno_prr) {
    // Without SACK: 20 segments out, 20 more queued, the first lost. Each
    // duplicate ACK stands for a segment delivered: the first two let new
    // segments out, the third resends the head; from then the window
    // follows the duplicates at 10/20, never two segments on one ACK; the partial ACK resends the next hole at once;
    // the episode ends at ssthresh.
    connection c;
    const u32 peers[] = {net9(2)};
    net_device* dev = up_with("treno%d", peers, 1);
    KT_ASSERT(t, dev);
    if (!open_connection(dev, &c)) {
        down(dev);
        KT_ASSERT(t, false);
    }
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    KT_EXPECT(t, !tcp_is_sack(tp));
    KT_EXPECT(t, slow_algorithm(c.sock, "reno"));
    tp->cwnd = 20;
    const u32 mss = tp->current_mss;
    auto seg = [&](int i) { return c.snd + static_cast<u32>(i) * mss; };
    static char buf[40 * kPeerMss];
    kvec v = {buf, 40 * mss};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, v.iov_len), static_cast<int>(v.iov_len));
    u32 seqs[48];
    KT_EXPECT_EQ(t, sent_now(seqs, 48), 20);
    auto ack = [&](u32 a) { feed(dev, peer_segment(c.lport, c.rcv, a, TCPHDR_ACK, 0)); };
    int sent_in_recovery = 0;
    bool burst = false;
    for (int k = 1; k <= 19; k++) {
        ack(seg(0));
        int n = sent_now(seqs, 48);
        // The first two duplicates each let a new segment out; no loss
        // yet, but no longer in order.
        if (k < 3) {
            KT_EXPECT(t, n == 1 && seqs[0] == seg(19 + k));
            KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_DISORDER);
        }
        if (k == 3) {
            KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_RECOVERY);
            KT_EXPECT_EQ(t, tp->ssthresh, 10u);
            KT_EXPECT(t, n == 1 && seqs[0] == seg(0));
        }
        if (n > 1) burst = true;
        if (k >= 3) sent_in_recovery += n;
    }
    // 17 delivered in recovery at 10/20, but the two segments sent before
    // it fill the window one ACK early: 8 sent, ssthresh in flight.
    KT_EXPECT_EQ(t, tp->prr_delivered_segs, 17u);
    KT_EXPECT_EQ(t, sent_in_recovery, 8);
    KT_EXPECT_EQ(t, tp->prr_sent_segs, 8u);
    KT_EXPECT_EQ(t, tcp_packets_in_flight(tp), 10u);
    KT_EXPECT(t, !burst);
    // The peer lost the sixth too: a partial ACK up to it resends it now.
    ack(seg(5));
    int n = sent_now(seqs, 48);
    KT_EXPECT(t, n >= 1 && seqs[0] == seg(5));
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_RECOVERY);
    ack(tp->send_next);
    drain();
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, TCP_CA_OPEN);
    KT_EXPECT_EQ(t, tp->cwnd, 10u);
    abort_connection(&c);
    down(dev);
}
