// The in-kernel reader of a connection's receive queue, against a peer
// played by hand: what an actor takes moves the read cursor and frees
// the segments it finished, an actor that stops or a count that runs out
// ends the walk where it is, the end of the stream and the urgent mark
// end it too (the next walk goes on past the mark); a listener and a
// positioned splice are refused.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kLen = 100;  // bytes of each peer segment

skbuff* data_seg(const connection& c, u32 seq, u32 len, u8 flags = TCPHDR_ACK, u16 urg = 0) {
    return patterned(peer_segment(c.lport, seq, c.snd, flags, len), urg);
}

// Copies what it is offered into `buf`, at most `cap` bytes a call (0: stop).
struct collector {
    u8 buf[4 * kLen];
    u32 got;
    u32 cap;
    int calls;
};

int collect(read_descriptor* desc, skbuff* skb, unsigned offset, size_t len) {
    auto* col = static_cast<collector*>(desc->arg);
    col->calls++;
    if (len > col->cap) len = col->cap;
    if (len > desc->count) len = desc->count;
    if (!len || skb_copy_bits(skb, static_cast<int>(offset), col->buf + col->got, static_cast<int>(len))) return 0;
    col->got += static_cast<u32>(len);
    desc->count -= len;
    return static_cast<int>(len);
}

struct read_case {
    const char* name;  // for the reader of a failure
    u32 segs;    // of kLen bytes, the last with FIN when `fin`
    bool fin;
    u32 cap;     // per actor call
    u32 count;   // the descriptor's
    int result;  // of tcp_read_sock
    u32 left;    // segments left in the receive queue
    u32 cursor;  // read_seq past the peer's first byte
};

constexpr read_case kCases[] = {
    {"all of it", 3, false, 4 * kLen, 4 * kLen, 3 * kLen, 0, 3 * kLen},
    {"small bites", 3, false, 30, 4 * kLen, 3 * kLen, 0, 3 * kLen},
    {"count runs out mid-segment", 3, false, 4 * kLen, 250, 250, 1, 250},
    {"count runs out at a segment's end", 3, false, 4 * kLen, 200, 200, 1, 200},
    {"actor takes nothing", 2, false, 0, 4 * kLen, 0, 2, 0},
    {"end of stream", 2, true, 4 * kLen, 4 * kLen, 2 * kLen, 0, 2 * kLen + 1},
};

}  // namespace

KTEST_SUITE(tcp_read_sock_actor) {
    for (const read_case& rc : kCases) {
        connection c;
        net_device* dev = up_connected("trsk%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        for (u32 i = 0; i < rc.segs; i++) {
            const u8 flags = TCPHDR_ACK | ((rc.fin && i + 1 == rc.segs) ? TCPHDR_FIN : 0);
            feed(dev, data_seg(c, c.rcv + i * kLen, kLen, flags));
        }
        static collector col;
        col = {};
        col.cap = rc.cap;
        read_descriptor desc = {rc.count, &col, 0};
        lock_sock(sk);
        const int n = tcp_read_sock(sk, &desc, collect);
        release_sock(sk);
        KT_EXPECT_EQ(t, n, rc.result);
        KT_EXPECT_EQ(t, col.got, static_cast<u32>(rc.result));
        bool exact = true;
        for (u32 i = 0; i < col.got; i++) exact &= col.buf[i] == peer_byte(c.rcv + i);
        KT_EXPECT(t, exact);
        KT_EXPECT_EQ(t, tcp_sk(sk)->read_seq, c.rcv + rc.cursor);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), rc.left);
        // What is left reads on from the cursor.
        if (rc.left && rc.cap) {
            col = {};
            col.cap = 4 * kLen;
            desc = {4 * kLen, &col, 0};
            lock_sock(sk);
            KT_EXPECT_EQ(t, tcp_read_sock(sk, &desc, collect), static_cast<int>(rc.segs * kLen - rc.cursor));
            release_sock(sk);
            KT_EXPECT(t, col.got && col.buf[0] == peer_byte(c.rcv + rc.cursor));
            KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 0u);
        }
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
}

// Urgent data end the walk at the mark, and the next walk goes on past
// it; a listener has no stream; a splice with a position is refused
// before anything is read.
KTEST_SUITE(tcp_read_sock_limits) {
    connection c;
    net_device* dev = up_connected("trsl%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    feed(dev, data_seg(c, c.rcv, kLen, TCPHDR_ACK | TCPHDR_URG, 40));
    tcp_sock* tp = tcp_sk(sk);
    KT_ASSERT(t, tp->urgent_state != 0);
    const u32 mark = tp->urgent_seq - c.rcv;
    KT_EXPECT(t, mark > 0 && mark < kLen);
    static collector col;
    col = {};
    col.cap = 4 * kLen;
    read_descriptor desc = {4 * kLen, &col, 0};
    lock_sock(sk);
    KT_EXPECT_EQ(t, tcp_read_sock(sk, &desc, collect), static_cast<int>(mark));
    release_sock(sk);
    KT_EXPECT_EQ(t, tp->read_seq, tp->urgent_seq);
    loff_t pos = 1;
    KT_EXPECT_EQ(t, tcp_splice_read(c.sock, &pos, nullptr, 10, 0), static_cast<ssize_t>(-ESPIPE));
    KT_EXPECT_EQ(t, tp->read_seq, tp->urgent_seq);
    // From the mark the walk goes on without the out-of-line byte, as a
    // read does, and the urgent state ends behind it.
    col = {};
    col.cap = 4 * kLen;
    desc = {4 * kLen, &col, 0};
    lock_sock(sk);
    KT_EXPECT_EQ(t, tcp_read_sock(sk, &desc, collect), static_cast<int>(kLen - mark - 1));
    release_sock(sk);
    bool exact = col.got == kLen - mark - 1;
    for (u32 i = 0; i < col.got; i++) exact &= col.buf[i] == peer_byte(c.rcv + mark + 1 + i);
    KT_EXPECT(t, exact);
    KT_EXPECT_EQ(t, tp->read_seq, c.rcv + kLen);
    KT_EXPECT_EQ(t, tp->urgent_state, 0u);
    KT_EXPECT(t, abort_connection(&c));

    socket* l = listen_on(9181, 4);
    KT_EXPECT(t, l);
    if (l) {
        desc = {4 * kLen, &col, 0};
        lock_sock(l->sk);
        KT_EXPECT_EQ(t, tcp_read_sock(l->sk, &desc, collect), -ENOTCONN);
        release_sock(l->sk);
        sock_release(l);
    }
    down(dev);
}
