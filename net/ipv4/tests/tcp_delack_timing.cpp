// When a receiver ACKs, against a peer played by hand: the start of a
// transfer is ACKed segment by segment for half a window (at most 16);
// later the delayed-ACK timeout follows the gaps between the peer's
// segments, within its caps; an interactive exchange lets the answers
// carry the ACKs; full segments echoing our timestamps measure the
// receiver's round trip.
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kSmall = 100;  // below the size that grows the window

// The data length of a segment we sent.
u32 payload_of(const skbuff* seg) {
    const tcphdr* th = tcp_of(seg);
    return ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4u - th->doff * 4u;
}

// What the connection sent without the clock moving on: the highest ACK
// seen (0: none), whether any pure ACK went, the data bytes sent.
struct sent_now_summary {
    u32 ack = 0;
    bool pure_ack = false;
    u32 data = 0;
};
sent_now_summary take_sent() {
    sent_now_summary s;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags & TCPHDR_ACK) s.ack = ntohl(th->ack_seq);
        const u32 len = payload_of(seg);
        if (!len) s.pure_ack = true;
        s.data += len;
        kfree_skb(seg);
    }
    return s;
}

// A data segment of `len` bytes from the peer at `seq`, acknowledging
// `acked` bytes of ours. Pushed, as small writes are: short segments
// without PSH could be the peer's full size, and two alike would become
// the receive-MSS estimate.
void peer_data(net_device* dev, const connection& c, u32 seq, u32 len, u32 acked = 0) {
    feed(dev, peer_segment(c.lport, seq, c.snd + acked, TCPHDR_ACK | TCPHDR_PSH, len));
}

// Milliseconds until the connection ACKs `ack`, waiting up to a second
// (~0u: no ACK came).
u32 ack_delay_ms(u32 ack) {
    const unsigned long start = jiffies;
    for (int i = 0; i < 1000; i++) {
        if (take_sent().ack == ack) return jiffies_to_msecs(jiffies - start);
        msleep(1);
    }
    return ~0u;
}

}  // namespace

// The peer's first segments are each ACKed at once: RCV.WND / (2 × the
// peer's segment size) of them, at most 16; then one once more than the
// receive-MSS estimate (536 bytes) waits.
KTEST_SUITE(tcp_quick_acks_at_start) {
    connection conn;
    net_device* dev = up_connected("tqack%d", &conn);
    KT_ASSERT(t, dev);
    drain();
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    // 29,200 / (2 × 536) is 27: the cap holds.
    KT_EXPECT(t, tp->recv_window / (2 * inet_csk(conn.sock->sk)->delack.rcv_mss) > 16);
    u32 seq = conn.rcv;
    int at_once = 0;
    int first_delayed = -1;
    for (int i = 1; i <= 24; i++) {
        peer_data(dev, conn, seq, kSmall);
        seq += kSmall;
        const bool acked = take_sent().ack == seq;
        if (acked) at_once++;
        else if (first_delayed < 0) first_delayed = i;
    }
    // 16 quick ACKs, then the 22nd segment (600 bytes waiting).
    KT_EXPECT_EQ(t, first_delayed, 17);
    KT_EXPECT_EQ(t, at_once, 17);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// The delayed-ACK timeout grows while the peer's segments come further
// apart than it (each expiry doubles it), waits no longer than 200 ms
// for a pushing peer nor than the RTT, and shrinks back when segments
// come close together.
KTEST_SUITE(tcp_delayed_ack_follows_gaps) {
    connection conn;
    net_device* dev = up_connected("tdack%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = conn.rcv;
    // Use up the quick ACKs of the start (16), then six more: the last is
    // ACKed at once, so no delayed ACK is left to stretch the timeout.
    for (int i = 0; i < 22; i++, seq += kSmall) peer_data(dev, conn, seq, kSmall);
    msleep(300);
    drain();
    spin_lock_bh(&sk->sk_lock.slock);
    tp->srtt_us8 = 8 * 1000000u;
    inet_csk(sk)->rto = 3 * HZ;
    spin_unlock_bh(&sk->sk_lock.slock);
    struct row {
        unsigned gap_ms;  // after the previous segment
        u32 srtt_ms;
        int burst;        // segments just before, close together
        u32 delay_ms;     // until its ACK
    } rows[] = {
        {300, 1000, 0, 40},  // each expiry doubles the timeout
        {300, 1000, 0, 80},
        {300, 1000, 0, 160},
        {300, 1000, 0, 200},  // 460 ms: a pushing peer waits 200 ms at most
        {300, 50, 0, 50},     // and never longer than the RTT
        // 300 ms after the last: 1,060 ms; each close one halves it and
        // adds 20 ms: 550, 295, 167, 103, 71, 55 (the sixth of the burst
        // is ACKed at once: 600 bytes waited).
        {300, 1000, 6, 55},
    };
    for (const row& r : rows) {
        spin_lock_bh(&sk->sk_lock.slock);
        tp->srtt_us8 = 8 * 1000u * r.srtt_ms;
        spin_unlock_bh(&sk->sk_lock.slock);
        for (int i = 0; i < r.burst; i++, seq += kSmall) peer_data(dev, conn, seq, kSmall);
        take_sent();
        peer_data(dev, conn, seq, kSmall);
        seq += kSmall;
        const u32 delay = ack_delay_ms(seq);
        if (!KT_EXPECT(t, delay + 2 >= r.delay_ms && delay <= r.delay_ms + 2))
            pr_err("tcp_delayed_ack_follows_gaps: gap %u ms: ACK after %u ms, wanted %u (ATO %u)\n", r.gap_ms, delay,
                   r.delay_ms, inet_csk(sk)->delack.ato);
        // Wait out the rest of the next row's gap.
        if (r.gap_ms > delay) msleep(r.gap_ms - delay);
    }
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// Request and answer: once an answer follows a request within the
// delayed-ACK time, the requests are no longer ACKed alone: each answer
// carries the ACK of its request. An unanswered request then gets its
// ACK after the timeout and ends the interactive mode.
KTEST_SUITE(tcp_interactive_acks_ride_answers) {
    connection conn;
    net_device* dev = up_connected("tping%d", &conn);
    KT_ASSERT(t, dev);
    drain();
    static char buf[kSmall];
    u32 seq = conn.rcv;
    u32 answered = 0;
    int pure_acks = 0;
    for (int round = 0; round < 12; round++) {
        peer_data(dev, conn, seq, kSmall, answered);
        seq += kSmall;
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        if (!KT_EXPECT_EQ(t, kernel_recvmsg(conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), static_cast<int>(kSmall)))
            break;
        msghdr w = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(conn.sock, &w, &v, 1, sizeof(buf)), static_cast<int>(kSmall));
        const sent_now_summary s = take_sent();
        pure_acks += s.pure_ack;
        KT_EXPECT_EQ(t, s.ack, seq);
        answered += s.data;
        // The peer acknowledges the answer a little later.
        msleep(5);
        peer_data(dev, conn, seq, 0, answered);
    }
    KT_EXPECT_EQ(t, answered, 12 * kSmall);
    // Only the first request, before the exchange showed itself, was ACKed
    // on its own.
    KT_EXPECT_EQ(t, pure_acks, 1);
    KT_EXPECT(t, inet_csk(conn.sock->sk)->delack.pingpong);
    // No answer: the ACK goes after the timeout, and the mode ends.
    peer_data(dev, conn, seq, kSmall, answered);
    seq += kSmall;
    KT_EXPECT(t, !take_sent().pure_ack);
    KT_EXPECT(t, ack_delay_ms(seq) != ~0u);
    KT_EXPECT(t, !inet_csk(conn.sock->sk)->delack.pingpong);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// A full segment echoing a timestamp we sent 50 ms ago measures a 50 ms
// round trip; later echoes average in. A short segment or a bogus echo
// is no sample.
KTEST_SUITE(tcp_receiver_rtt_from_timestamps) {
    connection conn;
    net_device* dev = up_sack_connection("trtt%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    u32 seq = conn.rcv;
    u32 tsval = 1000;
    auto send = [&](u32 len, u32 echo) {
        u8 o[12];
        const u32 olen = peer_options(o, tsval++, nullptr, 0, echo);
        feed(dev, peer_segment_opts(conn.lport, seq, conn.snd, TCPHDR_ACK, len, o, olen));
        seq += len;
    };
    auto rtt_ms = [&] {
        conn_info info;
        tcp_get_info(sk, &info);
        return info.ci_recv_rtt_us / 1000;
    };
    struct row {
        u32 len;
        u32 age_ms;  // of the echoed timestamp (0: a bogus echo from the future)
        u32 rtt_ms;  // the estimate after it
    } rows[] = {
        {kFlightMss, 50, 50},
        {kFlightMss, 130, 60},  // 50 - 50/8 + 130/8
        {kSmall, 400, 60},      // short: the peer's writer may have held it
        {kFlightMss, 0, 60},
    };
    for (const row& r : rows) {
        const u32 now = tcp_time_stamp();
        send(r.len, r.age_ms ? now - r.age_ms : now + 5000);
        const u32 got = rtt_ms();
        if (!KT_EXPECT(t, got + 1 >= r.rtt_ms && got <= r.rtt_ms + 1))
            pr_err("tcp_receiver_rtt_from_timestamps: %u bytes, echo %u ms old: %u ms, wanted %u\n", r.len, r.age_ms,
                   got, r.rtt_ms);
    }
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
