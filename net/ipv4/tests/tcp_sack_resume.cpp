// The SACK walk resumes after the highest SACKed segment with the count of
// the segments up to it: after every ACK both must be what a walk from the
// queue head gives, through blocks in any order, D-SACKs, repeated and
// extended blocks, splits, a collapsed resend, ACKs that free counted
// segments, and a peer that reneges. The previous option's blocks are
// trusted to be tagged: a repeat walks nothing, an extension only its new
// part.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// Whether the resume point and its count are the head walk's; `why` names
// the first fault. With nothing SACKed the count is zero and the point, if
// any, still a buffer on the queue.
bool resume_point_sound(struct sock* sk, const char** why) {
    const tcp_sock* tp = tcp_sk(sk);
    bool on_queue = !tp->highest_sacked;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb; skb = skb_peek_next(skb, &sk->sk_write_queue))
        on_queue = on_queue || skb == tp->highest_sacked;
    if (!on_queue) {
        *why = "a resume point off the queue";
        return false;
    }
    u32 idx = 0, fack = 0;
    skbuff* after_highest = nullptr;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        idx += tcp_skb_pcount(skb);
        if (TCP_SKB_CB(skb)->sack_bits & TCPCB_SACKED) {
            fack = idx;
            after_highest = skb_peek_next(skb, &sk->sk_write_queue);
        }
    }
    if (tp->segs_fack != fack) {
        pr_err("tcp_sack_resume: segs_fack %u, the walk counts %u\n", tp->segs_fack, fack);
        *why = "the count up to the highest SACKed segment";
        return false;
    }
    if (fack && tp->highest_sacked != after_highest) {
        *why = "the segment after the highest SACKed one";
        return false;
    }
    return true;
}

// An ACK to segment `ack` with up to four blocks [from, to) in segments,
// in the order the peer lists them.
struct sack_step {
    const char* what;
    int ack;
    int blocks[4][2];
    int n;
    enum { plain, smaller_mss, timeout } twist;
};

}  // namespace

// Thirty segments in buffers of ten; the peer's options walk through the
// cases, each ACK checked.
KTEST_SUITE(tcp_sack_resume_point) {
    const int saved_min_segs = sysctl_tcp_min_tso_segs, saved_limit = sysctl_tcp_limit_output_bytes;
    sysctl_tcp_min_tso_segs = 10;
    sysctl_tcp_limit_output_bytes = 1 << 20;
    flight f;
    KT_ASSERT(t, f.open("tsres%d", "reno"));
    KT_ASSERT(t, sk_can_gso(f.sk) && tcp_is_fack(f.tp));
    f.tp->cwnd = 40;
    f.ack(f.seg(0));  // the peer's scaled window
    KT_ASSERT(t, f.send(30) == 30);
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 3u);
    constexpr sack_step steps[] = {
        {"an ACK trimming the head", 2, {}, 0, sack_step::plain},
        {"a block splitting a buffer", 2, {{6, 8}}, 1, sack_step::plain},
        {"blocks newest first", 2, {{12, 14}, {6, 8}, {3, 4}}, 3, sack_step::plain},
        {"the same option again", 2, {{12, 14}, {6, 8}, {3, 4}}, 3, sack_step::plain},
        {"a cached block extended at the highest", 2, {{12, 16}, {6, 8}, {3, 4}}, 3, sack_step::plain},
        {"a cached block extended below the highest", 2, {{6, 9}, {12, 16}, {3, 4}}, 3, sack_step::plain},
        {"a D-SACK below the ACK", 2, {{0, 1}, {12, 16}, {6, 9}, {3, 4}}, 4, sack_step::plain},
        {"a D-SACK inside a block", 2, {{7, 8}, {6, 9}, {12, 16}, {3, 4}}, 4, sack_step::plain},
        {"a block across buffers", 2, {{18, 22}, {12, 16}, {6, 9}, {3, 4}}, 4, sack_step::plain},
        {"resends split before the highest", 2, {{18, 24}, {12, 16}, {6, 9}, {3, 4}}, 4, sack_step::smaller_mss},
        {"an ACK freeing counted segments", 5, {{18, 25}, {12, 16}, {6, 9}}, 3, sack_step::plain},
        {"an ACK up to SACKed data, then the timeout", 6, {}, 0, sack_step::timeout},
        {"a SACK after reneging", 6, {{20, 24}}, 1, sack_step::plain},
        {"a SACK below it after reneging", 6, {{9, 11}, {20, 24}}, 2, sack_step::plain},
        {"all ACKed", 30, {}, 0, sack_step::plain},
    };
    const unsigned long reneged = net_stats_read(NET_MIB_TCPSACKRENEGING);
    for (const sack_step& s : steps) {
        if (s.twist == sack_step::smaller_mss) f.tp->current_mss = kFlightMss / 2;
        tcp_sack_block b[4];
        for (int i = 0; i < s.n; i++) b[i] = {f.seg(s.blocks[i][0]), f.seg(s.blocks[i][1])};
        f.ack(f.seg(s.ack), b, s.n);
        if (s.twist == sack_step::timeout) expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        drain();
        const char* why = "";
        if (!KT_EXPECT(t, resume_point_sound(f.sk, &why))) pr_err("tcp_sack_resume: after %s: %s\n", s.what, why);
    }
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRENEGING), reneged + 1);
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    f.close();
    sysctl_tcp_min_tso_segs = saved_min_segs;
    sysctl_tcp_limit_output_bytes = saved_limit;
}

// Six small segments, the last SACKed: the resend of the first takes the
// four after it in, so the count up to the SACKed one drops by four. A
// segment written after the SACKed one, which ended the queue, is then
// the segment after the highest SACKed one.
KTEST_SUITE(tcp_sack_resume_collapsed) {
    flight f;
    KT_ASSERT(t, f.open("tsrcol%d", "reno"));
    f.tp->cwnd = 20;
    constexpr u32 kSmall = 200;
    KT_ASSERT(t, f.send_small(6, kSmall));
    const tcp_sack_block b = {f.base + 5 * kSmall, f.base + 6 * kSmall};
    f.ack(f.base, &b, 1);
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
    const char* why = "";
    if (!KT_EXPECT(t, resume_point_sound(f.sk, &why))) pr_err("tcp_sack_resume: after the collapse: %s\n", why);
    KT_EXPECT_EQ(t, f.tp->segs_fack, 2u);
    drain();
    KT_ASSERT(t, f.send_small(1, kSmall));
    drain();
    if (!KT_EXPECT(t, resume_point_sound(f.sk, &why))) pr_err("tcp_sack_resume: after a write: %s\n", why);
    KT_EXPECT(t, f.tp->highest_sacked && TCP_SKB_CB(f.tp->highest_sacked)->seg_seq == f.base + 6 * kSmall);
    f.ack(f.base + 7 * kSmall);
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    f.close();
}

// SACK alone (no recovery below three SACKed segments): a mark the suite
// takes off a segment inside a cached block stays off through a repeat of
// the option and through an extension of that block, as neither walks
// there.
KTEST_SUITE(tcp_sack_resume_cache_skips) {
    const int saved_fack = sysctl_tcp_fack;
    sysctl_tcp_fack = 0;
    flight f;
    KT_ASSERT(t, f.open("tsrcs%d", "reno"));
    KT_ASSERT(t, !tcp_is_fack(f.tp));
    f.tp->cwnd = 20;
    f.ack(f.seg(0));
    KT_ASSERT(t, f.send(10) == 10);
    const tcp_sack_block first[2] = {{f.seg(7), f.seg(8)}, {f.seg(5), f.seg(6)}};
    f.ack(f.seg(0), first, 2);
    KT_EXPECT_EQ(t, f.tp->segs_sacked, 2u);
    skbuff* five = nullptr;
    for (skbuff* skb = skb_peek(&f.sk->sk_write_queue); skb; skb = skb_peek_next(skb, &f.sk->sk_write_queue))
        if (TCP_SKB_CB(skb)->seg_seq == f.seg(5)) five = skb;
    KT_ASSERT(t, five && tcp_skb_pcount(five) == 1);
    KT_ASSERT(t, TCP_SKB_CB(five)->sack_bits & TCPCB_SACKED);
    TCP_SKB_CB(five)->sack_bits &= static_cast<u8>(~TCPCB_SACKED);
    f.tp->segs_sacked--;
    struct row {
        const char* what;
        tcp_sack_block blocks[2];
        bool five_sacked;
        u32 sacked;
    };
    const row rows[] = {
        {"the same option", {{f.seg(7), f.seg(8)}, {f.seg(5), f.seg(6)}}, false, 1},
        {"the block extended", {{f.seg(7), f.seg(8)}, {f.seg(5), f.seg(7)}}, false, 2},
    };
    for (const row& r : rows) {
        f.ack(f.seg(0), r.blocks, 2);
        KT_EXPECT_EQ(t, f.tp->segs_sacked, r.sacked);
        if (!KT_EXPECT_EQ(t, (TCP_SKB_CB(five)->sack_bits & TCPCB_SACKED) != 0, r.five_sacked))
            pr_err("tcp_sack_resume: after %s\n", r.what);
        const char* why = "";
        if (!KT_EXPECT(t, resume_point_sound(f.sk, &why))) pr_err("tcp_sack_resume: after %s: %s\n", r.what, why);
    }
    // The mark back, for the counters the final ACK checks.
    TCP_SKB_CB(five)->sack_bits |= TCPCB_SACKED;
    f.tp->segs_sacked++;
    drain();
    f.ack(f.seg(10));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue) && !f.tp->segs_sacked && !f.tp->segs_fack);
    drain();
    f.close();
    sysctl_tcp_fack = saved_fack;
}
