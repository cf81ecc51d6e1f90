// What the receiving side reports back, against a peer played by hand:
// out-of-order data the peer sent twice (a segment covering queued ones,
// or overlapping one in part, or what the segment filling a hole repeats
// of a queued one) is reported in a D-SACK block and the queue keeps one
// copy of every byte; a SYN-ACK echoing a time before our
// SYN is an old answer and is reset.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// The first SACK block of the last ACK the device sent; {0, 0} when none.
// `acks` counts what it sent.
tcp_sack_block last_first_block(int* acks = nullptr) {
    tcp_sack_block b = {0, 0};
    int n = 0;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        if (const u8* o = find_option(tcp_of(seg), TCPOPT_SACK)) b = {get32(o + 2), get32(o + 6)};
        else b = {0, 0};
        n++;
        kfree_skb(seg);
    }
    if (acks) *acks = n;
    return b;
}

// The peer's segment of bytes [start, end) of its stream.
void feed_bytes(flight& f, u32 start, u32 end) {
    u8 o[12];
    feed(f.dev, peer_segment_opts(f.conn.lport, f.conn.rcv + start, f.base, TCPHDR_ACK, end - start, o,
                                  peer_options(o, f.ts++)));
}

// What the reader is given at once.
int read_all(flight& f) {
    static char buf[3000];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    return kernel_recvmsg(f.conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
}

}  // namespace

KTEST_SUITE(tcp_ofo_duplicates_dsacked) {
    flight f;
    KT_ASSERT(t, f.open("todsk%d", "reno"));
    const u32 r = f.conn.rcv;
    struct row {
        u32 start, end;          // the peer's segment, from its first byte
        u32 block_start, block_end;  // the first block of our answer
        int merged;              // queued (or arriving) segments found covered
    } rows[] = {
        {1000, 1500, 1000, 1500, 0},  // out of order: a plain SACK block
        {900, 2000, 1000, 1500, 1},   // covers the queued one: it was sent twice
        {1800, 2500, 1800, 2000, 0},  // overlaps the queued one's end
        {900, 2000, 900, 2000, 1},    // all of it queued already
        {3000, 3200, 3000, 3200, 0},
        {3400, 3600, 3400, 3600, 0},
        // Overlaps one and covers the next: the block reports the first
        // duplicate; the second, apart from it, does not replace it.
        {3100, 3700, 3100, 3200, 1},
    };
    for (const row& w : rows) {
        const unsigned long merges = net_stats_read(NET_MIB_TCPOFOMERGE);
        feed_bytes(f, w.start, w.end);
        const tcp_sack_block b = last_first_block();
        if (!KT_EXPECT(t, b.start_seq == r + w.block_start && b.end_seq == r + w.block_end) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPOFOMERGE), merges + static_cast<unsigned long>(w.merged)))
            pr_err("tcp_ofo_duplicates_dsacked: [%u, %u) answered with [%u, %u)\n", w.start, w.end, b.start_seq - r,
                   b.end_seq - r);
    }
    // The hole filled: every byte once, in order.
    feed_bytes(f, 0, 900);
    KT_EXPECT_EQ(t, f.tp->recv_next, r + 2500);
    KT_EXPECT_EQ(t, read_all(f), 2500);
    f.close();
}

// A D-SACK goes in the ACK for the segment that repeated data, and at
// once even when ACKs are being delayed: a segment repeating the bytes
// just below RCV.NXT, and a queued out-of-order one that the segment
// filling the hole overlaps. One the device could not send by the next
// segment is not reported with that one's ACK.
KTEST_SUITE(tcp_dsack_answers_its_own_segment) {
    flight f;
    KT_ASSERT(t, f.open("tdsown%d", "reno"));
    const u32 r = f.conn.rcv;
    // An interactive exchange: the answer would carry our ACK.
    inet_csk(f.sk)->delack.pingpong = 1;
    struct row {
        u32 start, end;              // the peer's segment, from its first byte
        bool stale;                  // a D-SACK left pending from before
        int acks;                    // ACKs sent at once
        u32 block_start, block_end;  // the first block of the last one
    } rows[] = {
        {0, 500, false, 0, 0, 0},
        {300, 800, false, 1, 300, 500},  // its head repeats received bytes
        {800, 1300, false, 1, 0, 0},     // quick ACKs after it
        {2000, 2500, false, 1, 2000, 2500},
        {1300, 1800, true, 1, 2000, 2500},   // the stale block is dropped
        {1800, 2200, false, 1, 2000, 2200},  // fills the hole, overlapping the queued one
    };
    for (const row& w : rows) {
        if (w.stale) {
            f.tp->peer_opts.dsack_pending = 1;
            f.tp->dsack_block = {r + 100, r + 200};
        }
        feed_bytes(f, w.start, w.end);
        int acks = 0;
        const tcp_sack_block b = last_first_block(&acks);
        const u32 bs = w.block_end ? r + w.block_start : 0, be = w.block_end ? r + w.block_end : 0;
        if (!KT_EXPECT_EQ(t, acks, w.acks) || !KT_EXPECT(t, b.start_seq == bs && b.end_seq == be))
            pr_err("tcp_dsack_answers_its_own_segment: [%u, %u): %d ACKs, first block [%u, %u)\n", w.start, w.end,
                   acks, b.start_seq ? b.start_seq - r : 0, b.end_seq ? b.end_seq - r : 0);
    }
    KT_EXPECT_EQ(t, f.tp->recv_next, r + 2500);
    KT_EXPECT_EQ(t, read_all(f), 2500);
    f.close();
}

// The SYN-ACK echoes a timestamp from before our SYN went: a reset, and
// the connect waits on; the true answer then completes it.
KTEST_SUITE(tcp_syn_ack_echoing_old_time_reset) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tpawsa%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    sockaddr_in to = peer_address();
    KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) == -EINPROGRESS);
    skbuff* syn = pop();
    KT_ASSERT(t, syn);
    const u16 lport = ntohs(tcp_of(syn)->source);
    const u32 snd = ntohl(tcp_of(syn)->seq) + 1;
    const u8* ts = find_option(tcp_of(syn), TCPOPT_TIMESTAMP);
    const u32 syn_tsval = ts ? get32(ts + 2) : 0;
    kfree_skb(syn);
    KT_ASSERT(t, syn_tsval);
    const unsigned long rejected = net_stats_read(NET_MIB_PAWSACTIVEREJECTED);
    const u32 echoes[] = {syn_tsval - 5000, syn_tsval};
    for (const u32 echo : echoes) {
        u8 o[20] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_SACK_PERM, 2, TCPOPT_TIMESTAMP, 10};
        put32(o + 8, 100);
        put32(o + 12, echo);
        o[16] = o[17] = o[18] = o[19] = TCPOPT_NOP;
        feed(dev, peer_segment_opts(lport, 5000, snd, TCPHDR_SYN | TCPHDR_ACK, 0, o, sizeof(o)));
        bool reset = false;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            if (tcp_of(seg)->flags & TCPHDR_RST) reset = true;
            kfree_skb(seg);
        }
        const bool old = echo != syn_tsval;
        KT_EXPECT_EQ(t, reset, old);
        KT_EXPECT_EQ(t, s->sk->sk_state, old ? TCP_SYN_SENT : TCP_ESTABLISHED);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSACTIVEREJECTED), rejected + 1);
    }
    connection c;
    c.sock = s;
    abort_connection(&c);
    down(dev);
}
