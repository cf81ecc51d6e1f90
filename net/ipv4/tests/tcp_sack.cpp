// Timestamps and SACK on a connection to a peer played by hand: the
// sender's scoreboard resends exactly the hole the peer's SACK blocks show
// and nothing they cover; hostile SACK blocks are discarded without
// marking anything; the receiver reports its out-of-order data and
// duplicates in SACK and D-SACK blocks; PAWS drops an old duplicate while
// a timestamp that wrapped around 2^32 still counts as newer; invalid
// segments without data are answered at most twice a second.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kMss = kPeerMss - TCPOLEN_TSTAMP_ALIGNED;

}  // namespace

KTEST_SUITE(tcp_sack_scoreboard) {
    connection conn;
    net_device* dev = up_sack_connection("tsack%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    KT_EXPECT(t, tcp_is_sack(tp) && tp->peer_opts.ts_on);
    KT_EXPECT_EQ(t, tp->tcp_hdr_bytes, 32);
    KT_EXPECT_EQ(t, tp->current_mss, kMss);
    KT_EXPECT_EQ(t, tp->peer_opts.ts_echo_value, 100u);

    // Ten full segments in flight. A round trip of a minute keeps the
    // retransmission timer away however the peer's ACKs sample it.
    tp->srtt_us8 = 8 * 60000000u;
    tp->rtt_dev_us4 = 4 * 1000000u;
    inet_csk(sk)->rto = 60 * HZ;
    tp->cwnd = 20;
    constexpr int kSegs = 10;
    static char buf[kSegs * kMss];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    u32 seqs[16];
    KT_ASSERT(t, sent_seqs(seqs, 16) == kSegs);
    const u32 base = conn.snd;
    auto seg = [&](int i) { return base + static_cast<u32>(i) * kMss; };

    // Segment 2 is lost: the peer ACKs 0 and 1 and SACKs 3, 3-4, 3-5.
    u32 ts = 200;
    peer_ack(dev, conn, seg(2), ts++);
    for (int k = 4; k <= 6; k++) {
        tcp_sack_block b = {seg(3), seg(k)};
        peer_ack(dev, conn, seg(2), ts++, &b, 1);
    }
    KT_EXPECT_EQ(t, tp->segs_sacked, 3u);
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, 3);
    u32 re[16];
    int nre = sent_seqs(re, 16);
    KT_EXPECT_EQ(t, nre, 1);
    KT_EXPECT_EQ(t, re[0], seg(2));
    // The rest arrive too: nothing more goes again.
    tcp_sack_block all = {seg(3), seg(kSegs)};
    peer_ack(dev, conn, seg(2), ts++, &all, 1);
    KT_EXPECT_EQ(t, tp->segs_sacked, static_cast<u32>(kSegs - 3));
    KT_EXPECT_EQ(t, sent_seqs(re, 16), 0);
    // A D-SACK for the resent segment (below the ACK) marks nothing new.
    unsigned long dsack = net_stats_read(NET_MIB_TCPDSACKRECV);
    tcp_sack_block dup[2] = {{seg(2), seg(3)}, {seg(3), seg(kSegs)}};
    peer_ack(dev, conn, seg(kSegs), ts++, dup, 2);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDSACKRECV), dsack + 1);
    KT_EXPECT_EQ(t, tp->send_unacked, seg(kSegs));
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, 0);
    KT_EXPECT(t, !tp->segs_sacked && !tp->segs_lost && !tp->segs_retrans && !tp->segs_unacked);
    conn.snd = seg(kSegs);
    // With nothing in flight a block is not judged at all: no discard.
    {
        const unsigned long discard = net_stats_read(NET_MIB_TCPSACKDISCARD);
        const tcp_sack_block beyond = {seg(kSegs + 1), seg(kSegs + 2)};
        peer_ack(dev, conn, seg(kSegs), ts++, &beyond, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKDISCARD), discard);
    }

    // Hostile blocks on a new flight: beyond SND.NXT, empty, reversed,
    // at or below SND.UNA, wrapping the whole space. None marks anything.
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, 4 * kMss) == static_cast<int>(4 * kMss));
    KT_EXPECT_EQ(t, sent_seqs(re, 16), 4);
    const u32 una = conn.snd;
    const tcp_sack_block bad[][2] = {
        {{una + kMss, una + 9 * kMss}, {una + 5 * kMss, una + 6 * kMss}},
        {{una + kMss, una + kMss}, {una + 2 * kMss, una + kMss}},
        {{una - 5 * kMss, una}, {una - 0x7fffffff, una + kMss}},
        {{una + kMss, una + kMss - 1}, {una + 0x80000000u, una + 0x7fffffffu}},
    };
    unsigned long discard = net_stats_read(NET_MIB_TCPSACKDISCARD);
    for (const auto& b : bad) {
        peer_ack(dev, conn, una, ts++, b, 2);
        KT_EXPECT_EQ(t, tp->segs_sacked, 0u);
    }
    KT_EXPECT(t, net_stats_read(NET_MIB_TCPSACKDISCARD) > discard);
    // D-SACK blocks (below the ACK) that report no data sent twice: across
    // SND.UNA, beyond SND.NXT, reversed. Each is counted as ignored, with
    // no undo they could concern.
    const tcp_sack_block bad_dsack[] = {
        {una - kMss, una + kMss}, {una - kMss, una + 9 * kMss}, {una - kMss, una - 2 * kMss}};
    for (const auto& b : bad_dsack) {
        const unsigned long ignored = net_stats_read(NET_MIB_TCPDSACKIGNOREDNOUNDO);
        peer_ack(dev, conn, una, ts++, &b, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPDSACKIGNOREDNOUNDO), ignored + 1);
        KT_EXPECT_EQ(t, tp->segs_sacked, 0u);
    }
    // Malformed options: a SACK of 12 bytes, a length past the header,
    // five blocks claimed in room for four.
    const u8 malformed[][16] = {
        {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0},
        {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 42, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0},
        {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 255, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0},
    };
    for (const auto& o : malformed) {
        feed(dev, peer_segment_opts(conn.lport, conn.rcv, una, TCPHDR_ACK, 0, o, sizeof(o)));
        KT_EXPECT_EQ(t, tp->segs_sacked, 0u);
    }
    KT_EXPECT_EQ(t, inet_csk(sk)->ca_state, 0);
    KT_EXPECT_EQ(t, sent_seqs(re, 16), 0);
    peer_ack(dev, conn, una + 4 * kMss, ts++);
    KT_EXPECT_EQ(t, tp->send_unacked, una + 4 * kMss);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

KTEST_SUITE(tcp_sack_receiver_and_paws) {
    connection conn;
    net_device* dev = up_sack_connection("tsrcv%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    u8 o[40];
    const u32 r = conn.rcv;
    auto data = [&](u32 seq, u32 tsval) {
        // Each segment ACKed at once, so TS.Recent follows every one.
        inet_csk(sk)->delack.quick = 16;
        feed(dev, peer_segment_opts(conn.lport, seq, conn.snd, TCPHDR_ACK, kMss, o, peer_options(o, tsval)));
    };
    // Our ACK after the segment behind a hole SACKs it; every segment we
    // send carries our timestamp and echoes the peer's last one at the
    // window's left edge (the SYN-ACK's here).
    drain();
    data(r + kMss, 300);
    skbuff* ack = pop();
    KT_ASSERT(t, ack);
    const tcphdr* th = tcp_of(ack);
    KT_EXPECT_EQ(t, ntohl(th->ack_seq), r);
    const u8* ts = find_option(th, TCPOPT_TIMESTAMP);
    KT_EXPECT(t, ts && get32(ts + 6) == 100);
    const u8* sack = find_option(th, TCPOPT_SACK);
    KT_EXPECT(t, sack && sack[1] == 10 && get32(sack + 2) == r + kMss && get32(sack + 6) == r + 2 * kMss);
    kfree_skb(ack);
    drain();
    // The hole is filled; a copy of the first segment then brings a D-SACK.
    data(r, 301);
    drain();
    KT_EXPECT_EQ(t, tp->recv_next, r + 2 * kMss);
    data(r, 302);
    ack = pop();
    KT_ASSERT(t, ack);
    sack = find_option(tcp_of(ack), TCPOPT_SACK);
    KT_EXPECT(t, sack && get32(sack + 2) == r && get32(sack + 6) == r + kMss);
    kfree_skb(ack);
    drain();

    // PAWS: a segment whose timestamp is older than TS.Recent is dropped
    // and answered; the connection takes the next good one.
    unsigned long paws = net_stats_read(NET_MIB_PAWSESTABREJECTED);
    data(r + 2 * kMss, 250);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSESTABREJECTED), paws + 1);
    KT_EXPECT_EQ(t, tp->recv_next, r + 2 * kMss);
    ack = pop();
    KT_EXPECT(t, ack && ntohl(tcp_of(ack)->ack_seq) == r + 2 * kMss);
    kfree_skb(ack);
    // Timestamps that wrap: nearly half the space on, then 2^32 - 256,
    // then 16 are each newer than the one before.
    data(r + 2 * kMss, 0x7ffffff0u);
    data(r + 3 * kMss, 0xffffff00u);
    KT_EXPECT_EQ(t, tp->peer_opts.ts_echo_value, 0xffffff00u);
    data(r + 4 * kMss, 16);
    KT_EXPECT_EQ(t, tp->recv_next, r + 5 * kMss);
    KT_EXPECT_EQ(t, tp->peer_opts.ts_echo_value, 16u);
    // The value before the wrap is now the old one.
    data(r + 5 * kMss, 0xfffffff8u);
    KT_EXPECT_EQ(t, tp->recv_next, r + 5 * kMss);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSESTABREJECTED), paws + 2);
    drain();

    // Invalid segments without data draw one ACK per half second; with
    // data each is answered (the peer may have lost our ACK).
    auto old_ack = [&]() {
        feed(dev, peer_segment_opts(conn.lport, r - 70000, conn.snd, TCPHDR_ACK, 0, o, peer_options(o, 40)));
    };
    auto answers = [&]() {
        int n = 0;
        while (skbuff* a = pop()) {
            n++;
            kfree_skb(a);
        }
        return n;
    };
    msleep(600);
    unsigned long skipped = net_stats_read(NET_MIB_TCPACKSKIPPEDSEQ);
    old_ack();
    msleep(100);
    old_ack();
    KT_EXPECT_EQ(t, answers(), 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPACKSKIPPEDSEQ), skipped + 1);
    data(r, 40);
    data(r, 40);
    KT_EXPECT_EQ(t, answers(), 2);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// The receiver's SACK blocks come newest first: the block a segment joins
// (growing over any others it now touches) moves to the front, a new
// range is a new front block, a fifth pushes the oldest out, and blocks
// the filled hole brought into sequence go. With timestamps three fit.
KTEST_SUITE(tcp_sack_blocks_by_recency) {
    connection conn;
    net_device* dev = up_sack_connection("tsrec%d", &conn);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    const u32 r = conn.rcv;
    auto seg = [&](u32 i) { return r + i * kMss; };
    u8 o[40];
    // Feeds the segments [from, to) and returns the last ACK's blocks as
    // segment indices, newest first, two per block; -1 past the last.
    auto blocks_after = [&](u32 from, u32 to, int* out) {
        for (int i = 0; i < 8; i++) out[i] = -1;
        for (u32 i = from; i < to; i++) {
            inet_csk(conn.sock->sk)->delack.quick = 16;
            feed(dev, peer_segment_opts(conn.lport, seg(i), conn.snd, TCPHDR_ACK, kMss, o, peer_options(o, 300 + i)));
        }
        while (skbuff* a = pop(ETH_P_IP, false)) {
            for (int i = 0; i < 8; i++) out[i] = -1;
            if (const u8* s = find_option(tcp_of(a), TCPOPT_SACK))
                for (int b = 0; b < (s[1] - 2) / 8; b++) {
                    out[2 * b] = static_cast<int>((get32(s + 2 + 8 * b) - r) / kMss);
                    out[2 * b + 1] = static_cast<int>((get32(s + 6 + 8 * b) - r) / kMss);
                }
            kfree_skb(a);
        }
    };
    const struct {
        u32 from, to;
        int want[6];
    } steps[] = {
        {2, 3, {2, 3, -1, -1, -1, -1}},
        {4, 5, {4, 5, 2, 3, -1, -1}},
        {6, 7, {6, 7, 4, 5, 2, 3}},
        {3, 4, {2, 5, 6, 7, -1, -1}},    // joins two blocks into one
        {8, 9, {8, 9, 2, 5, 6, 7}},      // not by height: by age
        {10, 11, {10, 11, 8, 9, 2, 5}},  // four kept, three fit
        {12, 13, {12, 13, 10, 11, 8, 9}},
        {0, 2, {12, 13, 10, 11, 8, 9}},  // the hole filled up to 5
    };
    drain();
    for (const auto& s : steps) {
        int got[8];
        blocks_after(s.from, s.to, got);
        bool same = true;
        for (int i = 0; i < 6; i++) same &= got[i] == s.want[i];
        if (!same)
            pr_err("tcp_sack_blocks_by_recency: after %u-%u: %d-%d %d-%d %d-%d\n", s.from, s.to, got[0], got[1], got[2],
                   got[3], got[4], got[5]);
        KT_EXPECT(t, same);
    }
    // The fifth range pushed the oldest (6-7) out; the filled hole took
    // 2-5 away.
    KT_EXPECT_EQ(t, tp->recv_next, seg(5));
    KT_EXPECT_EQ(t, tp->peer_opts.sack_count, 3);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
