// Buffers of several segments on a connection to a peer played by hand:
// a write becomes one buffer counted as its segments, which the device's
// segmentation sends as MSS-sized segments; a partial ACK trims the
// buffer's head; a SACK that covers part of a buffer marks exactly the
// whole segments it covers; a resend goes one MSS at a time; and the
// connection's counters always equal the segments the queue's marks
// stand for. A buffer the room would send only a sliver of waits for
// more room, for two jiffies at most.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kMss = kFlightMss;

// The data segments the device sent: their sequence numbers and lengths.
int sent_segments(u32* seqs, u32* lens, int max) {
    int n = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        const u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4u - th->doff * 4u;
        if (len && n < max) {
            seqs[n] = ntohl(th->seq);
            lens[n++] = len;
        }
        kfree_skb(seg);
    }
    return n;
}

// The counters against the queue: every outstanding segment once, each
// mark as many times as the segments of the buffers that carry it.
bool counters_match(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    u32 out = 0, sacked = 0, lost = 0, retrans = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        const u32 n = tcp_skb_pcount(skb);
        const u8 bits = TCP_SKB_CB(skb)->sack_bits;
        // A buffer's count is its length in segments of its size.
        const u32 mss = n > 1 ? tcp_skb_mss(skb) : skb->len;
        if (!n || (mss && (skb->len + mss - 1) / mss != n)) return false;
        out += n;
        if (bits & TCPCB_SACKED) sacked += n;
        if (bits & TCPCB_LOST) lost += n;
        if (bits & TCPCB_RETRANS) retrans += n;
    }
    return out == tp->segs_unacked && sacked == tp->segs_sacked && lost == tp->segs_lost &&
           retrans == tp->segs_retrans;
}

// The marks of the buffer holding sequence number `seq`.
u8 bits_at(struct sock* sk, u32 seq) {
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        const tcp_seg_cb* cb = TCP_SKB_CB(skb);
        if (!before(seq, cb->seg_seq) && before(seq, cb->seg_end_seq)) return cb->sack_bits;
    }
    return 0xff;
}

// A flight whose writes go as buffers of up to ten segments.
struct multiseg_flight : flight {
    int saved_min_segs = sysctl_tcp_min_tso_segs;
    bool open_multiseg(const char* pattern) {
        sysctl_tcp_min_tso_segs = 10;
        return open(pattern, "reno");
    }
    ~multiseg_flight() { sysctl_tcp_min_tso_segs = saved_min_segs; }
};

}  // namespace

KTEST_SUITE(tcp_multiseg_send_ack_sack) {
    multiseg_flight f;
    KT_ASSERT(t, f.open_multiseg("tmseg%d"));
    KT_ASSERT(t, sk_can_gso(f.sk));
    f.tp->cwnd = 20;
    const long out_segs = tcp_stats_read(TCP_MIB_OUTSEGS);
    KT_ASSERT(t, f.send(10, false) == 10);

    // One buffer of ten segments, counted as ten; the wire sees ten
    // segments of one MSS each, in order.
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 1u);
    skbuff* head = skb_peek(&f.sk->sk_write_queue);
    KT_EXPECT_EQ(t, tcp_skb_pcount(head), 10u);
    KT_EXPECT_EQ(t, tcp_skb_mss(head), kMss);
    KT_EXPECT_EQ(t, f.tp->segs_unacked, 10u);
    KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_OUTSEGS), out_segs + 10);
    u32 seqs[16], lens[16];
    int n = sent_segments(seqs, lens, 16);
    KT_EXPECT_EQ(t, n, 10);
    for (int i = 0; i < n; i++) KT_EXPECT(t, seqs[i] == f.seg(i) && lens[i] == kMss);

    // A partial ACK trims the buffer's head: eight segments left.
    f.ack(f.seg(2));
    head = skb_peek(&f.sk->sk_write_queue);
    KT_EXPECT_EQ(t, TCP_SKB_CB(head)->seg_seq, f.seg(2));
    KT_EXPECT_EQ(t, tcp_skb_pcount(head), 8u);
    KT_EXPECT_EQ(t, f.tp->segs_unacked, 8u);
    KT_EXPECT(t, counters_match(f.sk));

    // SACK blocks over parts of the buffer, each with those before it:
    // whole segments 4-5; a block shorter than a segment at a piece's
    // start (nothing); one from inside segment 7 to 9 (only 8).
    const tcp_sack_block blocks[] = {
        {f.seg(4), f.seg(6)},
        {f.seg(7), f.seg(7) + 100},
        {f.seg(7) + 100, f.seg(9)},
    };
    const u32 sacked_after[] = {2, 2, 3};
    for (int i = 0; i < 3; i++) {
        tcp_sack_block b[2] = {blocks[i], blocks[0]};
        f.ack(f.seg(2), b, i ? 2 : 1);
        KT_EXPECT_EQ(t, f.tp->segs_sacked, sacked_after[i]);
        KT_EXPECT(t, counters_match(f.sk));
    }
    for (int i = 2; i < 10; i++) {
        const bool sacked = i == 4 || i == 5 || i == 8;
        KT_EXPECT_EQ(t, (bits_at(f.sk, f.seg(i)) & TCPCB_SACKED) != 0, sacked);
    }

    // Whatever recovery resent went one MSS at a time, below the highest
    // SACK and never over what the peer SACKed; the counters agree.
    n = sent_segments(seqs, lens, 16);
    KT_EXPECT(t, n >= 1 && static_cast<u32>(n) == f.tp->segs_retrans);
    for (int i = 0; i < n; i++) {
        KT_EXPECT_EQ(t, lens[i], kMss);
        KT_EXPECT(t, before(seqs[i], f.seg(8)) && !(bits_at(f.sk, seqs[i]) & TCPCB_SACKED));
    }
    KT_EXPECT(t, counters_match(f.sk));

    f.ack(f.seg(10));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    KT_EXPECT(t, !f.tp->segs_unacked && !f.tp->segs_sacked && !f.tp->segs_lost && !f.tp->segs_retrans);
    drain();
    f.close();
}

KTEST_SUITE(tcp_multiseg_timeout_resends_one_mss) {
    // A buffer of ten segments times out: all ten are lost, and the
    // resend is its first segment alone. When the MSS shrank meanwhile
    // (to 1,000 bytes), the rest is counted again at the new size: 15
    // segments out where there were 10.
    const u32 mss_rows[] = {kMss, 1000};
    for (u32 mss : mss_rows) {
        multiseg_flight f;
        KT_ASSERT(t, f.open_multiseg("tmsto%d"));
        f.tp->cwnd = 20;
        KT_ASSERT(t, f.send(10, true) == 10);
        KT_EXPECT_EQ(t, tcp_skb_pcount(skb_peek(&f.sk->sk_write_queue)), 10u);
        f.tp->current_mss = mss;
        const u32 out = mss == kMss ? 10 : 1 + (10 * kMss - mss + mss - 1) / mss;
        const long resent = tcp_stats_read(TCP_MIB_RETRANSSEGS);
        expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        u32 seqs[16], lens[16];
        KT_EXPECT(t, sent_segments(seqs, lens, 16) == 1 && seqs[0] == f.seg(0) && lens[0] == mss);
        KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_RETRANSSEGS), resent + 1);
        KT_EXPECT_EQ(t, f.tp->segs_unacked, out);
        KT_EXPECT_EQ(t, f.tp->segs_lost, out);
        KT_EXPECT_EQ(t, f.tp->segs_retrans, 1u);
        KT_EXPECT_EQ(t, tcp_packets_in_flight(f.tp), 1u);
        KT_EXPECT_EQ(t, tcp_skb_pcount(skb_peek(&f.sk->sk_write_queue)), 1u);
        KT_EXPECT(t, counters_match(f.sk));
        // The ACK of it lets slow start resend the next two, an MSS each.
        f.ack(f.seg(0) + mss);
        int n = sent_segments(seqs, lens, 16);
        KT_EXPECT(t, n == 2 && seqs[0] == f.seg(0) + mss && seqs[1] == f.seg(0) + 2 * mss && lens[0] == mss &&
                         lens[1] == mss);
        KT_EXPECT(t, counters_match(f.sk));
        f.ack(f.seg(10));
        KT_EXPECT(t, !f.tp->segs_unacked && !f.tp->segs_lost && !f.tp->segs_retrans);
        drain();
        f.close();
    }
}

KTEST_SUITE(tcp_multiseg_defer) {
    // 21 segments in flight of a window of 30, a per-send goal of 16 and a
    // third of the window as the share: a write of 12 segments leaves room
    // for 9, which is below both, so the buffer waits for more room; with
    // 20 in flight (10 free) it goes. The other rows send at once: a FIN
    // on the waiting buffer, a state other than Open, a goal of 9, no
    // share (more than three segments suffice), a buffer that fits when
    // another follows it, and a wait of two jiffies.
    enum class nudge { none, ack_one, fin, second_write, wait };
    struct row {
        const char* what;
        int goal, divisor, write_segs;
        bool cwr;
        u32 at_write;  // segments sent by the write
        nudge then;
        u32 after;  // segments sent by the nudge
    };
    const row rows[] = {
        {"deferred until 20 in flight", 16, 3, 12, false, 0, nudge::ack_one, 10},
        {"FIN", 16, 3, 10, false, 0, nudge::fin, 9},
        {"not Open", 16, 3, 12, true, 9, nudge::none, 0},
        {"goal reached", 9, 3, 12, false, 9, nudge::none, 0},
        {"no share", 16, 0, 12, false, 9, nudge::none, 0},
        {"fits with more following", 16, 3, 5, false, 0, nudge::second_write, 5},
        {"two jiffies", 16, 3, 12, false, 0, nudge::wait, 9},
    };
    const int saved_divisor = sysctl_tcp_tso_win_divisor;
    for (const row& r : rows) {
        const unsigned failures = t->failures;
        multiseg_flight f;
        KT_ASSERT(t, f.open_multiseg("tdefer%d"));
        // 21 segments out under an ample window, then the window of 30.
        f.tp->cwnd = 40;
        KT_ASSERT(t, f.send(21, false) == 21);
        KT_ASSERT(t, f.tp->send_next == f.seg(21));
        // Freed, so that the small-queue limit holds nothing back.
        drain();
        // The per-send goal, from the pacing rate (a millisecond of it)
        // and from the floor an ACK's slower rate leaves.
        f.sk->sk_pacing_rate = r.goal * kMss * 1024;
        sysctl_tcp_min_tso_segs = r.goal;
        f.tp->cwnd = f.tp->ssthresh = 30;
        sysctl_tcp_tso_win_divisor = r.divisor;
        if (r.cwr) inet_csk(f.sk)->icsk_ca_state = TCP_CA_CWR;
        KT_EXPECT(t, f.send(r.write_segs, false) == r.write_segs);
        inet_csk(f.sk)->icsk_ca_state = TCP_CA_OPEN;
        KT_EXPECT_EQ(t, f.tp->send_next, f.seg(21 + static_cast<int>(r.at_write)));
        KT_EXPECT_EQ(t, f.tp->tso_defer_stamp != 0, r.at_write == 0);
        drain();
        const u32 before_nudge = f.tp->send_next;
        switch (r.then) {
        case nudge::none:
            break;
        case nudge::ack_one:
            f.ack(f.seg(1));
            break;
        case nudge::fin:
            KT_EXPECT_EQ(t, kernel_sock_shutdown(f.conn.sock, SHUT_WR), 0);
            break;
        case nudge::second_write:
            KT_EXPECT(t, f.send(5, false) == 5);
            break;
        case nudge::wait:
            // Within the two jiffies a pass still waits.
            lock_sock(f.sk);
            tcp_push_pending_frames(f.sk);
            release_sock(f.sk);
            KT_EXPECT_EQ(t, f.tp->send_next, before_nudge);
            msleep(3);
            lock_sock(f.sk);
            tcp_push_pending_frames(f.sk);
            release_sock(f.sk);
            break;
        }
        if (r.then == nudge::second_write) {
            // The first buffer went whole (its tail may hold a few bytes
            // of the second write); the last waits.
            skbuff* tail = skb_peek_tail(&f.sk->sk_write_queue);
            KT_EXPECT(t, tcp_send_head(f.sk) == tail && f.tp->send_next == TCP_SKB_CB(tail)->seg_seq);
            KT_EXPECT(t, f.tp->send_next - before_nudge >= r.after * kMss &&
                             f.tp->send_next - before_nudge < (r.after + 1) * kMss);
        } else {
            KT_EXPECT_EQ(t, f.tp->send_next - before_nudge, r.after * kMss);
        }
        sysctl_tcp_tso_win_divisor = saved_divisor;
        f.ack(f.tp->send_next);
        drain();
        f.close();
        if (t->failures != failures) printk("tcp_multiseg_defer: the row \"%s\" failed\n", r.what);
    }
}
