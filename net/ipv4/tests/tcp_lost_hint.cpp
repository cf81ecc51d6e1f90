// Loss marking resumes where it stopped: after every ACK of a recovery the
// hint must be a segment still on the write queue with the count of the
// segments before it, and the segments marked lost must be those a walk
// from the queue head marks: with FACK, every one not SACKed nor resent
// among the oldest (SACKed up to the highest - reordering) segments, and
// none beyond. ACKs that free the hinted segment, splits that recount
// segments before it and resends that collapse it are among the steps.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// Whether the hint is sound and the lost marks are the walk's; `why`
// names the first fault.
bool scoreboard_sound(struct sock* sk, const char** why) {
    const tcp_sock* tp = tcp_sk(sk);
    u32 idx = 0, fack = 0;
    bool hint_found = !tp->lost_hint;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        if (skb == tp->lost_hint) {
            hint_found = true;
            if (tp->lost_hint_count != static_cast<s32>(idx)) {
                *why = "the hint's count";
                return false;
            }
        }
        idx += tcp_skb_pcount(skb);
        if (TCP_SKB_CB(skb)->sack_bits & TCPCB_SACKED) fack = idx;
    }
    if (!hint_found) {
        *why = "a hint off the queue";
        return false;
    }
    u32 bound = fack > tp->reorder_metric ? fack - tp->reorder_metric : 0;
    if (!bound && fack && inet_csk(sk)->icsk_ca_state == TCP_CA_RECOVERY) bound = 1;
    idx = 0;
    for (skbuff* skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
         skb = skb_peek_next(skb, &sk->sk_write_queue)) {
        const u8 bits = TCP_SKB_CB(skb)->sack_bits;
        const u32 end = idx + tcp_skb_pcount(skb);
        if (!(bits & TCPCB_SACKED)) {
            if (end <= bound && !(bits & (TCPCB_LOST | TCPCB_RETRANS))) {
                *why = "a segment the walk marks left unmarked";
                return false;
            }
            // A resend's pieces keep the marks it had (a split copies them).
            if (idx >= bound && (bits & (TCPCB_LOST | TCPCB_RETRANS)) == TCPCB_LOST) {
                *why = "a segment beyond the walk's reach marked";
                return false;
            }
        }
        idx = end;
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
// then an ACK ending inside the marked region (freeing the hinted
// segment or those before it), resends at a smaller MSS (splits that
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
    KT_EXPECT_EQ(t, inet_csk(f.sk)->icsk_ca_state, TCP_CA_RECOVERY);
    KT_EXPECT(t, f.tp->lost_hint != nullptr);
    // The holes below the hint are filled: the ACK frees the hint's
    // segment or the segments it counted.
    const u32 hinted = f.tp->lost_hint ? TCP_SKB_CB(f.tp->lost_hint)->seg_end_seq : f.seg(kEvery);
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
    static char buf[kSmall];
    kvec v = {buf, sizeof(buf)};
    for (int i = 0; i < 6; i++) {
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(f.conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    }
    u32 seqs[8];
    KT_ASSERT(t, sent_seqs(seqs, 8) == 6);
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
