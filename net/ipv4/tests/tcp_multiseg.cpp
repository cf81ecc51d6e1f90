// Buffers of several segments on a connection to a peer played by hand:
// a write becomes one buffer counted as its segments, which the device's
// segmentation sends as MSS-sized segments; a partial ACK trims the
// buffer's head; a SACK that covers part of a buffer marks exactly the
// whole segments it covers; a resend goes one MSS at a time; and the
// connection's counters always equal the segments the queue's marks
// stand for. A buffer the room would send only a sliver of waits for
// more room, for two jiffies at most.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kMss = kFlightMss;

// Stream byte `seq` of the patterned writes, so that bytes resent from the
// wrong place show.
u8 stream_byte(u32 seq) { return static_cast<u8>((seq * 2654435761u) >> 24); }

// The data segments the device sent: their sequence numbers and lengths;
// `intact` turns false when one carries other bytes than the pattern.
int sent_segments(u32* seqs, u32* lens, int max, bool* intact = nullptr, u16* ids = nullptr) {
    int n = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        const u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4u - th->doff * 4u;
        if (len && n < max) {
            if (ids) ids[n] = ntohs(ip_hdr(seg)->id);
            seqs[n] = ntohl(th->seq);
            lens[n++] = len;
        }
        const u8* data = reinterpret_cast<const u8*>(th) + th->doff * 4u;
        for (u32 i = 0; intact && i < len; i++)
            if (data[i] != stream_byte(ntohl(th->seq) + i)) *intact = false;
        kfree_skb(seg);
    }
    return n;
}

// The counters against the queue: every outstanding segment once, each
// mark as many times as the segments of the buffers that carry it. The
// buffers follow each other, each as long in sequence as its data.
bool counters_match(struct sock* sk) {
    const tcp_sock* tp = tcp_sk(sk);
    u32 out = 0, sacked = 0, lost = 0, retrans = 0;
    const skbuff* head = skb_peek(&sk->sk_write_queue);
    u32 seq = head ? TCP_SKB_CB(head)->seg_seq : 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        const tcp_seg_cb* cb = TCP_SKB_CB(skb);
        const u32 flags_len = (cb->hdr_flags & TCPHDR_SYN ? 1 : 0) + (cb->hdr_flags & TCPHDR_FIN ? 1 : 0);
        if (cb->seg_seq != seq || cb->seg_end_seq - cb->seg_seq != skb->len + flags_len) return false;
        seq = cb->seg_end_seq;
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

// The SACK shifting counters, and their growth since an earlier reading.
struct shift_counts {
    long shifted, merged, fallback;
    static shift_counts now() {
        return {static_cast<long>(net_stats_read(NET_MIB_TCPSACKSHIFTED)),
                static_cast<long>(net_stats_read(NET_MIB_TCPSACKMERGED)),
                static_cast<long>(net_stats_read(NET_MIB_TCPSACKSHIFTFALLBACK))};
    }
    shift_counts since(const shift_counts& then) const {
        return {shifted - then.shifted, merged - then.merged, fallback - then.fallback};
    }
};

// A flight whose writes go as buffers of up to ten segments.
struct multiseg_flight : flight {
    int saved_min_segs = sysctl_tcp_min_tso_segs;
    // linear: buffers of one linear area (a route without scatter-gather),
    // whose tail room decides what shifts and collapses.
    bool open_multiseg(const char* pattern, bool linear = true) {
        sysctl_tcp_min_tso_segs = 10;
        if (!open(pattern, "reno")) return false;
        if (linear) sk->sk_route_caps &= ~NETIF_F_SG;
        return true;
    }
    // Opened, with `segs` full segments of the pattern written and sent.
    bool open_sent(const char* pattern, int segs) {
        if (!open_multiseg(pattern)) return false;
        tp->cwnd = 20;
        u32 seqs[16], lens[16];
        return write_stream(static_cast<u32>(segs) * kMss) && sent_segments(seqs, lens, 16) == segs;
    }
    // Writes `len` bytes of the pattern.
    bool write_stream(u32 len) {
        static u8 buf[20 * kMss];
        if (len > sizeof(buf)) return false;
        for (u32 i = 0; i < len; i++) buf[i] = stream_byte(tp->queued_end_seq + i);
        kvec v = {buf, len};
        msghdr m = {};
        return kernel_sendmsg(conn.sock, &m, &v, 1, len) == static_cast<int>(len);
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

// The segments the device cuts from a buffer take the connection's next
// identifications one each, and the next buffer goes on after them.
KTEST_SUITE(tcp_multiseg_idents) {
    multiseg_flight f;
    KT_ASSERT(t, f.open_multiseg("tmsid%d", false));
    KT_ASSERT(t, sk_can_gso(f.sk));
    f.tp->cwnd = 20;
    u32 seqs[24], lens[24];
    u16 ids[24];
    KT_ASSERT(t, f.write_stream(10 * kMss) && f.write_stream(10 * kMss));
    const int n = sent_segments(seqs, lens, 24, nullptr, ids);
    KT_EXPECT_EQ(t, n, 20);
    int in_order = 0;
    for (int i = 1; i < n; i++) in_order += ids[i] == static_cast<u16>(ids[0] + i);
    KT_EXPECT_EQ(t, in_order, 19);
    KT_EXPECT_EQ(t, inet_sk(f.sk)->inet_id, static_cast<u16>(ids[0] + 20));
    f.ack(f.seg(20));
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
        // The peer's scaled window first: an MSS bound to the handshake's
        // smaller window would grow back with it.
        f.ack(f.seg(0));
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
    // third of the window as the share: a write of 9 segments (one buffer,
    // short of the size goal, so the write's own push is the transmit
    // loop's, not a lone send) fits the room of 9, which is below both, so
    // the buffer waits for more room; with 20 in flight (10 free) it goes. The other rows send at once: a FIN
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
        {"deferred until 20 in flight", 16, 3, 9, false, 0, nudge::ack_one, 9},
        {"FIN", 16, 3, 10, false, 0, nudge::fin, 9},
        {"not Open", 16, 3, 12, true, 9, nudge::none, 0},
        {"goal reached", 9, 3, 12, false, 9, nudge::none, 0},
        {"no share", 16, 0, 12, false, 9, nudge::none, 0},
        {"fits with more following", 16, 3, 5, false, 0, nudge::second_write, 5},
        {"two jiffies", 16, 3, 9, false, 0, nudge::wait, 9},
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
        if (r.cwr) inet_csk(f.sk)->ca_state = TCP_CA_CWR;
        KT_EXPECT(t, f.send(r.write_segs, false) == r.write_segs);
        inet_csk(f.sk)->ca_state = TCP_CA_OPEN;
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

KTEST_SUITE(tcp_multiseg_sack_shift) {
    // Ten segments in one buffer, segment 2 lost, and the peer SACKing a
    // little more above it each time (3, 3-4, 3-6, 3-9): the first SACK
    // splits the buffer; each later one moves its new segments into the
    // SACKed buffer before them, and the last merges what is left, so the
    // queue ends as the hole and one SACKed buffer.
    multiseg_flight f;
    KT_ASSERT(t, f.open_sent("tshift%d", 10));
    KT_ASSERT(t, skb_queue_len(&f.sk->sk_write_queue) == 1u);
    u32 seqs[16], lens[16];
    f.ack(f.seg(2));
    const shift_counts c0 = shift_counts::now();
    struct step {
        int sacked_to;
        u32 buffers;
        long shifted, merged;
    };
    const step steps[] = {{4, 3, 0, 0}, {5, 3, 1, 0}, {7, 3, 2, 0}, {10, 2, 2, 1}};
    for (const step& s : steps) {
        const tcp_sack_block b = {f.seg(3), f.seg(s.sacked_to)};
        f.ack(f.seg(2), &b, 1);
        const shift_counts c = shift_counts::now().since(c0);
        KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), s.buffers);
        KT_EXPECT_EQ(t, c.shifted, s.shifted);
        KT_EXPECT_EQ(t, c.merged, s.merged);
        KT_EXPECT_EQ(t, f.tp->segs_sacked, static_cast<u32>(s.sacked_to - 3));
        KT_EXPECT(t, counters_match(f.sk));
        for (int i = 2; i < 10; i++)
            KT_EXPECT_EQ(t, (bits_at(f.sk, f.seg(i)) & TCPCB_SACKED) != 0, i >= 3 && i < s.sacked_to);
    }
    const skbuff* merged = skb_peek_tail(&f.sk->sk_write_queue);
    KT_EXPECT(t, TCP_SKB_CB(merged)->seg_seq == f.seg(3) && TCP_SKB_CB(merged)->seg_end_seq == f.seg(10) &&
                     tcp_skb_pcount(merged) == 7 && tcp_skb_mss(merged) == kMss);
    // Recovery resent the hole, and only it.
    bool intact = true;
    const int n = sent_segments(seqs, lens, 16, &intact);
    KT_EXPECT(t, n >= 1 && intact);
    for (int i = 0; i < n; i++) KT_EXPECT(t, seqs[i] == f.seg(2) && lens[i] == kMss);

    // The peer then throws away what it SACKed (its ACK stops at the
    // merged buffer): the timeout resends that buffer an MSS at a time,
    // and every byte on the wire is the byte written there.
    f.ack(f.seg(3));
    drain();
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    u32 next = f.seg(3);
    for (int round = 0; round < 16 && before(next, f.seg(10)); round++) {
        const int got = sent_segments(seqs, lens, 16, &intact);
        for (int i = 0; i < got; i++)
            if (seqs[i] == next) next += lens[i];
        if (got)
            f.ack(next);
        else
            expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    }
    KT_EXPECT(t, intact);
    KT_EXPECT_EQ(t, next, f.seg(10));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    drain();
    f.close();
}

KTEST_SUITE(tcp_multiseg_sack_shift_fallback) {
    // Where SACKed data cannot move into the SACKed buffer before them,
    // the block splits its buffer as before: a full buffer has no room
    // for another segment (the SACKed head split off the next buffer then
    // takes the one after); a connection that cannot send buffers of
    // several segments keeps one segment a buffer; a short segment takes
    // no full ones. Writes and blocks in bytes from the first sequence
    // number; after each block the buffers on the queue, the segments
    // SACKed, the shifts, and whether a shift fell back (a block repeated
    // over buffers SACKed already counts no fallback).
    constexpr u32 M = kMss;
    struct step {
        u32 start, end, buffers, sacked;
        long shifted;
        bool fell_back;
    };
    struct row {
        const char* what;
        u32 writes[3];
        bool gso;
        int full_buffer;  // the write whose buffer must have less than M of room; -1: none
        step steps[3];
    };
    const row rows[] = {
        {"a full buffer has no room",
         {M, 10 * M, 10 * M},
         true,
         1,
         {{M, 11 * M, 3, 10, 0, true}, {M, 12 * M, 4, 11, 0, true}, {M, 13 * M, 4, 12, 1, false}}},
        {"no segmentation offload (and a repeated block)",
         {500, 500, 500},
         false,
         -1,
         {{500, 1000, 3, 1, 0, true}, {500, 1500, 3, 2, 0, true}, {500, 1500, 3, 2, 0, false}}},
        {"a short segment before",
         {M, 100, 5 * M},
         true,
         -1,
         {{M, M + 100, 3, 1, 0, true}, {M, 2 * M + 100, 4, 2, 0, true}, {M, 3 * M + 100, 4, 3, 1, false}}},
    };
    for (const row& r : rows) {
        const unsigned failures = t->failures;
        multiseg_flight f;
        KT_ASSERT(t, f.open_multiseg("tshfb%d"));
        if (!r.gso) {
            f.sk->sk_route_nocaps |= NETIF_F_GSO_MASK;
            f.sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
        }
        f.tp->cwnd = 30;
        int writes = 0;
        for (u32 w : r.writes) {
            if (!w) break;
            KT_ASSERT(t, f.write_stream(w));
            if (writes++ == r.full_buffer) KT_ASSERT(t, skb_tailroom(skb_peek_tail(&f.sk->sk_write_queue)) < M);
        }
        drain();
        const shift_counts c0 = shift_counts::now();
        for (const step& s : r.steps) {
            const shift_counts before_step = shift_counts::now();
            const tcp_sack_block b = {f.seg(0) + s.start, f.seg(0) + s.end};
            f.ack(f.seg(0), &b, 1);
            const shift_counts c = shift_counts::now().since(c0);
            KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), s.buffers);
            KT_EXPECT_EQ(t, f.tp->segs_sacked, s.sacked);
            KT_EXPECT_EQ(t, c.shifted, s.shifted);
            KT_EXPECT_EQ(t, c.merged, 0);
            KT_EXPECT_EQ(t, shift_counts::now().since(before_step).fallback > 0, s.fell_back);
            KT_EXPECT(t, counters_match(f.sk));
        }
        f.ack(f.tp->send_next);
        KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
        drain();
        f.close();
        if (t->failures != failures) printk("tcp_multiseg_sack_shift_fallback: the row \"%s\" failed\n", r.what);
    }
}

KTEST_SUITE(tcp_multiseg_sack_shift_dsack) {
    // Segments 2 and 4 of twelve are lost; the peer's SACKs for the rest
    // have both resent. The resent 4 arrives and the peer SACKs 3-11: 4
    // moves into the SACKed 3, and the SACKed buffers after it (5-9 and
    // 10-11) follow. When the first 4 arrives late too, the peer's D-SACK
    // for it (inside its SACK block) finds it in that merged buffer and
    // still counts as a needless resend.
    multiseg_flight f;
    KT_ASSERT(t, f.open_sent("tshds%d", 12));
    u32 seqs[16], lens[16];
    f.ack(f.seg(2));
    const tcp_sack_block three = {f.seg(3), f.seg(4)};
    f.ack(f.seg(2), &three, 1);
    const tcp_sack_block upto10[2] = {{f.seg(5), f.seg(10)}, three};
    f.ack(f.seg(2), upto10, 2);
    const tcp_sack_block upto12[2] = {{f.seg(5), f.seg(12)}, three};
    f.ack(f.seg(2), upto12, 2);
    bool intact = true;
    KT_EXPECT(t, sent_segments(seqs, lens, 16, &intact) == 2 && seqs[0] == f.seg(2) && seqs[1] == f.seg(4) && intact);
    KT_EXPECT_EQ(t, f.tp->undo_retrans_left, 2);
    const shift_counts c0 = shift_counts::now();
    const tcp_sack_block all = {f.seg(3), f.seg(12)};
    f.ack(f.seg(2), &all, 1);
    KT_EXPECT_EQ(t, shift_counts::now().since(c0).merged, 3);
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
    KT_EXPECT_EQ(t, f.tp->segs_sacked, 9u);
    KT_EXPECT_EQ(t, f.tp->segs_retrans, 1u);
    KT_EXPECT(t, counters_match(f.sk));
    const tcp_sack_block dup4[2] = {{f.seg(4), f.seg(5)}, all};
    f.ack(f.seg(2), dup4, 2);
    KT_EXPECT_EQ(t, f.tp->undo_retrans_left, 1);
    f.ack(f.seg(12));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    drain();
    f.close();
}

KTEST_SUITE(tcp_retrans_collapse) {
    // Small segments lost together go again as one when they fit in one
    // MSS, none is SACKed, each lies in the peer's window and the sysctl
    // allows it: the timeout resends three one-byte segments as one of
    // three bytes. Three writes of `write` bytes each, a twist before the
    // timeout; its resend and the buffers left.
    enum class twist { none, sack_second, window_of_two };
    struct row {
        const char* what;
        u32 write;
        int collapse;
        twist tw;
        u32 resent, buffers;
    };
    const row rows[] = {
        {"three one-byte segments", 1, 1, twist::none, 3, 1},
        {"switched off", 1, 0, twist::none, 1, 3},
        {"the second SACKed", 1, 1, twist::sack_second, 1, 3},
        {"a window of two bytes", 1, 1, twist::window_of_two, 2, 2},
        {"three of 600 bytes: one MSS holds two", 600, 1, twist::none, 1200, 2},
    };
    const int saved = sysctl_tcp_retrans_collapse;
    for (const row& r : rows) {
        const unsigned failures = t->failures;
        multiseg_flight f;
        KT_ASSERT(t, f.open_multiseg("tcoll%d"));
        sysctl_tcp_retrans_collapse = r.collapse;
        for (int i = 0; i < 3; i++) KT_ASSERT(t, f.write_stream(r.write));
        u32 seqs[8], lens[8];
        KT_ASSERT(t, sent_segments(seqs, lens, 8) == 3);
        KT_ASSERT(t, skb_queue_len(&f.sk->sk_write_queue) == 3u);
        const u32 base = f.seg(0);
        if (r.tw == twist::sack_second) {
            const tcp_sack_block b = {base + r.write, base + 2 * r.write};
            f.ack(base, &b, 1);
            drain();
        }
        if (r.tw == twist::window_of_two) f.tp->send_window = 2;
        expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        bool intact = true;
        KT_EXPECT(t, sent_segments(seqs, lens, 8, &intact) == 1 && seqs[0] == base && lens[0] == r.resent && intact);
        KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), r.buffers);
        KT_EXPECT_EQ(t, f.tp->segs_unacked, r.buffers);
        KT_EXPECT(t, counters_match(f.sk));
        sysctl_tcp_retrans_collapse = saved;
        f.ack(f.tp->send_next);
        KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
        drain();
        f.close();
        if (t->failures != failures) printk("tcp_retrans_collapse: the row \"%s\" failed\n", r.what);
    }

    // A SYN goes again alone, even when the Fast Open data queued behind
    // it would fit in its room and the window took them (as a peer's SYN
    // in a simultaneous open would give).
    const int saved_fastopen = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tcolsyn%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    KT_EXPECT_EQ(t, fastopen_send(s), static_cast<int>(kFastOpenBytes));
    // The flags and data length of the one segment sent; false when not one.
    auto syn_sent = [](u8* flags, u32* len) {
        int n = 0;
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            *flags = th->flags;
            *len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4u - th->doff * 4u;
            n++;
            kfree_skb(seg);
        }
        return n == 1;
    };
    u8 flags = 0;
    u32 len = 0;
    KT_EXPECT(t, syn_sent(&flags, &len) && flags == TCPHDR_SYN && len == kFastOpenBytes);
    KT_ASSERT(t, skb_queue_len(&s->sk->sk_write_queue) == 2u);
    KT_ASSERT(t, skb_tailroom(skb_peek(&s->sk->sk_write_queue)) >= kFastOpenBytes);
    tcp_sk(s->sk)->send_window = 65535;
    expire_write_timer(s->sk, ICSK_TIME_RETRANS);
    KT_EXPECT(t, syn_sent(&flags, &len) && flags == TCPHDR_SYN && len == 0);
    KT_EXPECT_EQ(t, skb_queue_len(&s->sk->sk_write_queue), 2u);
    sock_release(s);
    drain();
    down(dev);
    sysctl_tcp_fastopen = saved_fastopen;
}

// Over a route that gathers, a write goes into a small linear head and the
// socket's page fragment; a page send attaches the caller's page. The
// bytes on the wire are the stream's through sending, a partial ACK (the
// buffer's front trimmed off its fragments), SACKs and a resend that
// splits a buffer inside its fragments, and the page's references come
// back once everything is acknowledged.
KTEST_SUITE(tcp_paged_flight) {
    multiseg_flight f;
    KT_ASSERT(t, f.open_multiseg("tpaged%d", false));
    KT_ASSERT(t, (f.sk->sk_route_caps & NETIF_F_SG) && sk_can_gso(f.sk));
    f.tp->cwnd = 30;
    KT_ASSERT(t, f.write_stream(10 * kMss));
    const skbuff* first = skb_peek(&f.sk->sk_write_queue);
    KT_ASSERT(t, first);
    KT_EXPECT(t, skb_is_nonlinear(first) && skb_headlen(first) <= 1584 && skb_shinfo(first)->frag_count >= 1);
    u32 seqs[16], lens[16];
    bool intact = true;
    KT_EXPECT_EQ(t, sent_segments(seqs, lens, 16, &intact), 10);
    KT_EXPECT(t, intact);
    // A page of the stream's next bytes, sent by reference.
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    const u32 page_bytes = 2 * kMss;
    u8* va = static_cast<u8*>(page_address(pg));
    for (u32 i = 0; i < page_bytes; i++) va[100 + i] = stream_byte(f.tp->queued_end_seq + i);
    KT_EXPECT_EQ(t, tcp_sendpage(f.sk, pg, 100, page_bytes, 0), static_cast<int>(page_bytes));
    KT_EXPECT(t, atomic_read(&pg->_count) > 1);
    intact = true;
    KT_EXPECT_EQ(t, sent_segments(seqs, lens, 16, &intact), 2);
    KT_EXPECT(t, intact);
    // Half a segment acknowledged: the first buffer loses its head bytes.
    f.ack(f.seg(0) + kMss / 2);
    KT_EXPECT_EQ(t, TCP_SKB_CB(skb_peek(&f.sk->sk_write_queue))->seg_seq, f.seg(0) + kMss / 2);
    KT_EXPECT(t, counters_match(f.sk));
    // Segment 1 lost, the rest SACKed: its resend is cut out of the buffer.
    for (int k = 3; k <= 5; k++) {
        const tcp_sack_block b = {f.seg(2), f.seg(k)};
        f.ack(f.seg(1), &b, 1);
    }
    const tcp_sack_block b = {f.seg(2), f.seg(12)};
    f.ack(f.seg(1), &b, 1);
    intact = true;
    const int resent = sent_segments(seqs, lens, 16, &intact);
    KT_EXPECT(t, resent >= 1 && seqs[0] == f.seg(1) && lens[0] == kMss);
    KT_EXPECT(t, intact);
    KT_EXPECT(t, counters_match(f.sk));
    f.ack(f.seg(12));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue) || f.sk->sk_send_head == skb_peek(&f.sk->sk_write_queue));
    drain();
    f.close();
    KT_EXPECT_EQ(t, atomic_read(&pg->_count), 1);
    put_page(pg);
}

// Written bytes go into the page of the writing task when the socket's
// allocations may sleep (all such sockets of a task share it); a socket
// that may not sleep keeps a page of its own.
KTEST_SUITE(tcp_write_page_owner) {
    struct row {
        const char* what;
        gfp_t allocation;
        bool want_task_page;
    } const rows[] = {
        {"may sleep", GFP_KERNEL, true},
        {"atomic", GFP_ATOMIC, false},
    };
    for (const row& r : rows) {
        multiseg_flight f;
        KT_ASSERT(t, f.open_multiseg("twpo%d", false));
        f.sk->sk_allocation = r.allocation;
        KT_ASSERT(t, f.write_stream(2 * kMss));
        const skbuff* queued = skb_peek(&f.sk->sk_write_queue);
        KT_ASSERT(t, queued && skb_shinfo(queued)->frag_count >= 1);
        const skbuff_frag* frag = &skb_shinfo(queued)->page_frags[0];
        const page_frag* task = &current->task_frag;
        const page_frag* own = &f.sk->sk_frag;
        bool ok = KT_EXPECT_EQ(t, frag->frag_page == task->frag_page, r.want_task_page);
        ok &= KT_EXPECT_EQ(t, frag->frag_page == own->frag_page, !r.want_task_page);
        ok &= KT_EXPECT_EQ(t, own->frag_page == nullptr, r.want_task_page);
        if (!ok) pr_err("tcp_write_page_owner: %s\n", r.what);
        drain();
        f.close();
    }
}

// A resend while an earlier clone of the buffer still holds its data (a
// tap's copy of the first frame, say): what goes out owns its headers but
// shares the buffer's page fragments, and the first frame wrote its
// headers in the buffer's own header room, which nobody else writes. Every
// page reference comes back at the end. (A buffer of one segment: a resend
// of a longer one cuts it, which makes it private first.)
KTEST_SUITE(tcp_resend_shares_pages) {
    multiseg_flight f;
    KT_ASSERT(t, f.open_multiseg("trsp%d", false));
    f.dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM;  // the device takes the fragments as they are
    struct keep_frags {
        keep_frags() { cap_keep_frags = true; }
        ~keep_frags() { cap_keep_frags = false; }
    } keep;
    f.tp->cwnd = 30;
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    const u32 bytes = kMss;
    u8* va = static_cast<u8*>(page_address(pg));
    for (u32 i = 0; i < bytes; i++) va[100 + i] = stream_byte(f.tp->queued_end_seq + i);
    KT_ASSERT(t, tcp_sendpage(f.sk, pg, 100, bytes, 0) == static_cast<int>(bytes));
    skbuff* queued = skb_peek(&f.sk->sk_write_queue);
    KT_ASSERT(t, queued && skb_shinfo(queued)->frag_count == 1);
    skbuff* first = pop();
    KT_ASSERT(t, first);
    KT_EXPECT(t, first->head == queued->head && !skb_header_cloned(first));
    skbuff* tap = skb_clone(first, GFP_KERNEL);
    KT_ASSERT(t, tap);
    kfree_skb(first);
    spin_lock_bh(&f.sk->sk_lock.slock);
    const int err = tcp_retransmit_skb(f.sk, queued);
    spin_unlock_bh(&f.sk->sk_lock.slock);
    KT_EXPECT_EQ(t, err, 0);
    skbuff* again = pop();
    KT_ASSERT(t, again);
    const skbuff_shared* sh = skb_shinfo(again);
    KT_EXPECT(t, again->head != queued->head && sh->frag_count == 1 && sh->page_frags[0].frag_page == pg);
    const tcphdr* th = tcp_of(again);
    const u32 off = ip_hdr(again)->ihl * 4u + th->doff * 4u;
    KT_EXPECT(t, ntohl(th->seq) == f.seg(0) && again->len == off + bytes);
    bool intact = true;
    for (u32 i = 0; i < bytes && intact; i++) {
        u8 c = 0;
        intact = !skb_copy_bits(again, static_cast<int>(off + i), &c, 1) && c == stream_byte(f.seg(0) + i);
    }
    KT_EXPECT(t, intact);
    kfree_skb(again);
    kfree_skb(tap);
    f.ack(f.seg(1));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    drain();
    f.close();
    KT_EXPECT_EQ(t, atomic_read(&pg->_count), 1);
    put_page(pg);
}

// PSH goes on the end of a write and, within a long one, once per half of
// the peer's largest window: a write of 30 segments into a window of
// 2^20 bytes carries it on its last segment only; buffers filled on the
// way leave without it.
KTEST_SUITE(tcp_push_marks_write_end) {
    multiseg_flight f;
    KT_ASSERT(t, f.open_multiseg("tpsh%d", false));
    f.tp->cwnd = 40;
    f.tp->max_peer_window = 1u << 20;
    KT_ASSERT(t, f.send(30, false) == 30);
    int data = 0, pushed = 0;
    bool last_pushed = false;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (ntohs(ip_hdr(seg)->tot_len) > ip_hdr(seg)->ihl * 4 + th->doff * 4) {
            data++;
            last_pushed = th->flags & TCPHDR_PSH;
            pushed += last_pushed;
        }
        kfree_skb(seg);
    }
    KT_EXPECT_EQ(t, data, 30);
    KT_EXPECT_EQ(t, pushed, 1);
    KT_EXPECT(t, last_pushed);
    f.ack(f.tp->send_next);
    drain();
    f.close();
}
