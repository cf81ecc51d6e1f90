// Loss marking resumes where it stopped: after every ACK of a recovery the
// hint must be a segment still on the write queue with the count of the
// segments before it, and the segments marked lost must be those a walk
// from the queue head marks: with FACK, every one not SACKed among the
// oldest (SACKed up to the highest - reordering) segments, resent or not,
// and none beyond. ACKs that free the hinted segment, splits that recount
// segments before it and resends that collapse it are among the steps.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// Whether the hint is sound and the lost marks are the walk's; `why`
// names the first fault. With FACK the walk counts every segment up to
// the highest SACKed one less the reordering; with SACK alone a segment
// not SACKed is lost below as many SACKed ones as reordering allows.
bool scoreboard_sound(struct sock* sk, const char** why) {
    const tcp_sock* tp = tcp_sk(sk);
    const bool fack = tcp_is_fack(tp);
    u32 idx = 0, sacked = 0, highest = 0;
    bool hint_found = !tp->lost_hint;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        if (skb == tp->lost_hint) {
            hint_found = true;
            if (tp->lost_hint_count != static_cast<s32>(fack ? idx : sacked)) {
                *why = "the hint's count";
                return false;
            }
        }
        idx += tcp_skb_pcount(skb);
        if (TCP_SKB_CB(skb)->sack_bits & TCPCB_SACKED) {
            sacked += tcp_skb_pcount(skb);
            highest = idx;
        }
    }
    if (!hint_found) {
        *why = "a hint off the queue";
        return false;
    }
    // The walk's reach, in the segments it counts.
    u32 bound;
    if (fack) {
        bound = highest > tp->reorder_metric ? highest - tp->reorder_metric : 0;
        if (!bound && highest && inet_csk(sk)->ca_state == TCP_CA_RECOVERY) bound = 1;
    } else {
        bound = sacked >= tp->reorder_metric ? sacked - tp->reorder_metric + 1 : 0;
    }
    idx = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        const u8 bits = TCP_SKB_CB(skb)->sack_bits;
        const u32 segs = tcp_skb_pcount(skb);
        // With SACK alone a segment not SACKed takes no room in the count.
        const u32 end = idx + (fack || (bits & TCPCB_SACKED) ? segs : 1);
        if (!(bits & TCPCB_SACKED)) {
            if (end <= bound && !(bits & TCPCB_LOST)) {
                *why = "a segment the walk marks left unmarked";
                return false;
            }
            // A resend's pieces keep the marks it had (a split copies them).
            if (idx >= bound && (bits & (TCPCB_LOST | TCPCB_RETRANS)) == TCPCB_LOST) {
                *why = "a segment beyond the walk's reach marked";
                return false;
            }
        }
        idx = fack || (bits & TCPCB_SACKED) ? idx + segs : idx;
    }
    return true;
}

// Runs `step` on the flight and checks the scoreboard after it.
template <typename F>
bool sound_after(ktest* t, flight& f, const char* what, F step) {
    step();
    const char* why = "";
    const bool ok = scoreboard_sound(f.sk, &why);
    if (!KT_EXPECT(t, ok)) pr_err("tcp_lost_hint: after %s: %s\n", what, why);
    return ok;
}

}  // namespace

// A long flight with one segment in eight lost, SACKed piece by piece;
// then ACKs ending inside the marked region (freeing the segments before
// the hint, then the hinted one), resends at a smaller MSS (splits that
// count more segments before the hint), and the rest.
KTEST_SUITE(tcp_lost_hint_follows_scoreboard) {
    const int saved_limit = sysctl_tcp_limit_output_bytes;
    sysctl_tcp_limit_output_bytes = 1 << 20;
    flight f;
    KT_ASSERT(t, f.open("tlhint%d", "reno"));
    KT_ASSERT(t, tcp_is_fack(f.tp));
    constexpr int kSegs = 120;
    constexpr int kEvery = 8;
    f.tp->cwnd = 2 * kSegs;
    f.ack(f.seg(0));  // the peer's scaled window
    for (int i = 0; i < kSegs; i += 20) KT_ASSERT(t, f.send(20, false) == 20);
    u32 seqs[kSegs];
    const int sent = sent_seqs(seqs, kSegs);
    KT_ASSERT(t, sent >= kSegs - 20);
    bool ok = true;
    int k = 1;
    for (; k < sent / 2 && ok; k++) {
        if (k % kEvery == 0) continue;
        const tcp_sack_block b = {f.seg(k / kEvery * kEvery + 1), f.seg(k + 1)};
        ok = sound_after(t, f, "a SACK", [&] { f.ack(f.seg(0), &b, 1); });
        drain();
    }
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_RECOVERY);
    KT_EXPECT(t, f.tp->lost_hint != nullptr);
    // The holes below the hint are filled: one ACK frees the segments it
    // counted, the next the hint's segment itself.
    const u32 front = f.tp->lost_hint ? TCP_SKB_CB(f.tp->lost_hint)->seg_seq : f.seg(kEvery);
    ok = ok && sound_after(t, f, "an ACK up to the hint", [&] { f.ack(front); });
    drain();
    const u32 hinted = f.tp->lost_hint ? TCP_SKB_CB(f.tp->lost_hint)->seg_end_seq : front + kFlightMss;
    ok = ok && sound_after(t, f, "an ACK freeing the hint", [&] { f.ack(hinted); });
    drain();
    // Segments resent from now on are cut at a smaller MSS, so each split
    // counts more segments in front of the hint than there were.
    f.tp->current_mss = kFlightMss / 2;
    for (; k < sent && ok; k++) {
        if (k % kEvery == 0) continue;
        const u32 start = f.seg(k / kEvery * kEvery + 1);
        const tcp_sack_block b = {after(start, hinted) ? start : hinted + 1, f.seg(k + 1)};
        ok = sound_after(t, f, "a SACK after the MSS fell", [&] { f.ack(hinted, &b, 1); });
        drain();
    }
    KT_EXPECT_EQ(t, f.tp->reorder_metric, 3u);
    f.ack(f.seg(sent));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue) && !f.tp->lost_hint);
    drain();
    f.close();
    sysctl_tcp_limit_output_bytes = saved_limit;
}

// Six small segments, the last SACKed: the first three are lost and the
// hint rests on the fourth, which the resend of the first collapses into
// itself with the fifth.
KTEST_SUITE(tcp_lost_hint_collapsed_resend) {
    flight f;
    KT_ASSERT(t, f.open("tlhcol%d", "reno"));
    f.tp->cwnd = 20;
    constexpr u32 kSmall = 200;
    KT_ASSERT(t, f.send_small(6, kSmall));
    const u32 base = f.base;
    const long collapsed = tcp_stats_read(TCP_MIB_RETRANSSEGS);
    const tcp_sack_block b = {base + 5 * kSmall, base + 6 * kSmall};
    sound_after(t, f, "the collapsed resend", [&] { f.ack(base, &b, 1); });
    KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_RETRANSSEGS), collapsed + 1);
    // The resend carried the five unSACKed segments in one.
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 2u);
    drain();
    f.ack(base + 6 * kSmall);
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    f.close();
}

// SACK without FACK: segment 2 lost, 3-5 SACKed, 6 lost, 7-9 SACKed;
// the hint rests on 7-9. The resend of 6 is SACKed: 6 moves into 3-5,
// and 7-9 whole after it: the hint moves with them.
KTEST_SUITE(tcp_lost_hint_shifted_away) {
    const int saved_min_segs = sysctl_tcp_min_tso_segs, saved_fack = sysctl_tcp_fack;
    sysctl_tcp_min_tso_segs = 10;
    sysctl_tcp_fack = 0;
    flight f;
    KT_ASSERT(t, f.open("tlhsh%d", "reno"));
    KT_EXPECT(t, tcp_is_sack(f.tp) && !tcp_is_fack(f.tp));
    f.tp->cwnd = 40;
    KT_ASSERT(t, f.send(20) == 20);
    f.ack(f.seg(2));
    for (int k = 4; k <= 6; k++) {
        const tcp_sack_block b = {f.seg(3), f.seg(k)};
        sound_after(t, f, "a SACK", [&] { f.ack(f.seg(2), &b, 1); });
    }
    for (int k = 8; k <= 10; k++) {
        const tcp_sack_block b[2] = {{f.seg(7), f.seg(k)}, {f.seg(3), f.seg(6)}};
        sound_after(t, f, "a SACK past the second hole", [&] { f.ack(f.seg(2), b, 2); });
    }
    KT_EXPECT(t, f.tp->lost_hint && TCP_SKB_CB(f.tp->lost_hint)->seg_seq == f.seg(7));
    drain();
    const u32 buffers = skb_queue_len(&f.sk->sk_write_queue);
    const tcp_sack_block all = {f.seg(3), f.seg(10)};
    sound_after(t, f, "the resent hole SACKed", [&] { f.ack(f.seg(2), &all, 1); });
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), buffers - 2);
    KT_EXPECT(t, f.tp->lost_hint && TCP_SKB_CB(f.tp->lost_hint)->seg_seq == f.seg(3));
    drain();
    f.ack(f.seg(20));
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_write_queue));
    drain();
    f.close();
    sysctl_tcp_min_tso_segs = saved_min_segs;
    sysctl_tcp_fack = saved_fack;
}
