// Header prediction against a peer played by hand: in-order data and ACKs
// of an undisturbed connection take the fast path (counted as "TCPHPHits"
// and "TCPHPAcks"), and everything the slow path must check leaves it:
// other flags, a new window, data out of order, urgent data, a closed
// receive window, an old timestamp, SACK blocks. Whatever path a segment
// takes, the reader gets the peer's bytes once and in order.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

struct hp_counts {
    unsigned long hits, acks, pure;
    static hp_counts now() {
        return {net_stats_read(NET_MIB_TCPHPHITS), net_stats_read(NET_MIB_TCPHPACKS),
                net_stats_read(NET_MIB_TCPPUREACKS)};
    }
};

// Reads all the socket holds and checks it is the peer's stream from
// `*next` on, skipping the byte at `skip` (urgent, not inline); advances
// `*next` past what was read.
bool read_in_order(socket* s, u32* next, u32 skip = 0) {
    static u8 buf[8192];
    for (;;) {
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        const int n = kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n == -EAGAIN || n == 0) return true;
        if (n < 0) return false;
        for (int i = 0; i < n; i++) {
            if (skip && *next == skip) ++*next;
            if (buf[i] != peer_byte((*next)++)) return false;
        }
    }
}

// The room left in the window we last advertised.
u32 receive_window(const tcp_sock* tp) {
    const s32 win = static_cast<s32>(tp->window_update_seq + tp->recv_window - tp->recv_next);
    return win < 0 ? 0 : static_cast<u32>(win);
}

enum class act : u8 { feed, read };

// One segment of the peer's, relative to its next sequence number and to
// our SND.UNA, with the counters it must move.
struct step {
    const char* what;
    act action;
    s32 seq_off;  // from the peer's next in-order byte
    u32 len;
    u8 flags;
    u16 window;
    u32 acked;    // bytes of ours it newly acknowledges
    bool urgent;  // its first byte is urgent
    u32 hits, acks, pure;
    u32 delivered;  // in-order bytes RCV.NXT moves by
};

constexpr u8 A = TCPHDR_ACK;
constexpr step kSteps[] = {
    {"in-order data", act::feed, 0, 100, A, 65535, 0, false, 1, 0, 0, 100},
    {"data with PSH", act::feed, 0, 100, A | TCPHDR_PSH, 65535, 0, false, 1, 0, 0, 100},
    {"ACK of new data", act::feed, 0, 0, A, 65535, 100, false, 0, 1, 0, 0},
    {"data with an ACK of new data", act::feed, 0, 100, A, 65535, 100, false, 1, 1, 0, 100},
    {"duplicate ACK", act::feed, 0, 0, A, 65535, 0, false, 0, 0, 1, 0},
    {"ACK with a new window", act::feed, 0, 0, A, 30000, 100, false, 0, 0, 1, 0},
    {"ACK in that window", act::feed, 0, 0, A, 30000, 100, false, 0, 1, 0, 0},
    {"data with ECE", act::feed, 0, 100, A | TCPHDR_ECE, 30000, 0, false, 0, 0, 0, 100},
    {"data out of order", act::feed, 200, 100, A, 30000, 0, false, 0, 0, 0, 0},
    {"in order, a hole still open", act::feed, 0, 100, A, 30000, 0, false, 0, 0, 0, 100},
    {"the hole filled", act::feed, 0, 100, A, 30000, 0, false, 0, 0, 0, 200},
    {"in order again", act::feed, 0, 100, A, 30000, 0, false, 1, 0, 0, 100},
    {"urgent data", act::feed, 0, 100, A | TCPHDR_URG, 30000, 0, true, 0, 0, 0, 100},
    {"in order, urgent byte unread", act::feed, 0, 100, A, 30000, 0, false, 0, 0, 0, 100},
    {"reader passes the urgent byte", act::read, 0, 0, 0, 0, 0, false, 0, 0, 0, 0},
    {"in order after it", act::feed, 0, 100, A, 30000, 0, false, 1, 0, 0, 100},
    {"FIN", act::feed, 0, 100, A | TCPHDR_FIN, 30000, 0, false, 0, 0, 0, 101},
};

}  // namespace

KTEST_SUITE(tcp_header_prediction_paths) {
    connection conn;
    net_device* dev = up_connected("thp%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    tp->srtt_us8 = 8 * 60000000u;
    inet_csk(sk)->rto = 60 * HZ;
    // Data of ours for the peer's ACKs to take, 100 bytes at a time.
    static char out[1000];
    kvec v = {out, sizeof(out)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(out)) == static_cast<int>(sizeof(out)));
    drain();
    u32 una = conn.snd, read_next = conn.rcv, urgent_at = 0;
    for (const step& s : kSteps) {
        const hp_counts before = hp_counts::now();
        const u32 rcv_before = tp->recv_next;
        bool read_ok = true;
        if (s.action == act::read) {
            read_ok = read_in_order(conn.sock, &read_next, urgent_at);
            urgent_at = 0;
        } else {
            una += s.acked;
            const u32 seq = conn.rcv + s.seq_off;
            if (s.urgent) urgent_at = seq;
            feed(dev, patterned(with_window(peer_segment(conn.lport, seq, una, s.flags, s.len), s.window), s.urgent ? 1 : 0));
            drain();
        }
        const hp_counts after = hp_counts::now();
        conn.rcv = tp->recv_next;
        if (!KT_EXPECT_EQ(t, after.hits - before.hits, s.hits) || !KT_EXPECT_EQ(t, after.acks - before.acks, s.acks) ||
            !KT_EXPECT_EQ(t, after.pure - before.pure, s.pure) ||
            !KT_EXPECT_EQ(t, tp->recv_next - rcv_before, s.delivered) || !KT_EXPECT(t, read_ok) ||
            !KT_EXPECT_EQ(t, tp->send_unacked, una))
            pr_err("tcp_header_prediction_paths: %s\n", s.what);
    }
    // Every byte once, in order, the urgent one aside (the FIN's last).
    KT_EXPECT(t, read_in_order(conn.sock, &read_next));
    KT_EXPECT_EQ(t, read_next, conn.rcv - 1);
    abort_connection(&conn);
    down(dev);
}

// In-order data into a receive window we closed are not taken, on any
// path: the window is the slow path's check.
KTEST_SUITE(tcp_header_prediction_closed_window) {
    connection conn;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("thpz%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &conn.sock) == 0);
    KT_ASSERT(t, sock_set_int(conn.sock, SOL_SOCKET, SO_RCVBUF, 4096) == 0);
    // The plain handshake of the fixture, on this small buffer.
    sockaddr_in to = peer_address();
    KT_ASSERT(t, kernel_connect(conn.sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) == -EINPROGRESS);
    skbuff* syn = pop();
    KT_ASSERT(t, syn);
    conn.lport = ntohs(tcp_of(syn)->source);
    conn.snd = ntohl(tcp_of(syn)->seq) + 1;
    conn.rcv = 5001;
    kfree_skb(syn);
    feed(dev, peer_segment(conn.lport, conn.rcv - 1, conn.snd, TCPHDR_SYN | TCPHDR_ACK, 0, true));
    drain();
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    KT_ASSERT(t, sk->sk_state == TCP_ESTABLISHED);
    // The peer fills the window it is offered, 500 bytes at a time.
    const u32 start = conn.rcv;
    int segs = 0;
    while (receive_window(tp) && segs < 64) {
        const u32 len = receive_window(tp) < 500 ? receive_window(tp) : 500;
        feed(dev, patterned(peer_segment(conn.lport, tp->recv_next, conn.snd, TCPHDR_ACK, len)));
        drain();
        segs++;
    }
    KT_ASSERT(t, receive_window(tp) == 0);
    const hp_counts before = hp_counts::now();
    const u32 held = tp->recv_next;
    feed(dev, patterned(peer_segment(conn.lport, held, conn.snd, TCPHDR_ACK, 500)));
    drain();
    KT_EXPECT_EQ(t, tp->recv_next, held);
    KT_EXPECT_EQ(t, hp_counts::now().hits, before.hits);
    // The reader takes everything; the peer's resend then goes in.
    u32 next = start;
    KT_EXPECT(t, read_in_order(conn.sock, &next));
    KT_EXPECT_EQ(t, next, held);
    feed(dev, patterned(peer_segment(conn.lport, held, conn.snd, TCPHDR_ACK, 500)));
    drain();
    KT_EXPECT_EQ(t, tp->recv_next, held + 500);
    KT_EXPECT(t, read_in_order(conn.sock, &next));
    KT_EXPECT_EQ(t, next, held + 500);
    abort_connection(&conn);
    down(dev);
}

// With timestamps the prediction holds the aligned option: a newer
// timestamp passes, an older one goes to the PAWS test and is dropped,
// SACK blocks go to the slow path. A scaled window is predicted only from
// the first window update on.
KTEST_SUITE(tcp_header_prediction_timestamps) {
    connection conn;
    net_device* dev = up_sack_connection("thpts%d", &conn);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    KT_ASSERT(t, tp->tcp_hdr_bytes == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED);
    const u32 start = conn.rcv;
    struct row {
        const char* what;
        u32 tsval;
        bool sack;
        u32 len;
        u32 hits, acks_or_pure, paws;
        u32 delivered;
    };
    // The SYN-ACK's window is unscaled: the first segment brings the
    // scaled one, a window update, and turns prediction on.
    const row rows[] = {
        {"first segment, scaled window", 200, false, 100, 0, 0, 0, 100},
        {"newer timestamp", 201, false, 100, 1, 0, 0, 100},
        {"same timestamp", 201, false, 100, 1, 0, 0, 100},
        {"older timestamp", 150, false, 100, 0, 0, 1, 0},
        {"pure ACK with SACK blocks", 202, true, 0, 0, 1, 0, 0},
        {"in order again", 203, false, 100, 1, 0, 0, 100},
    };
    for (const row& r : rows) {
        const hp_counts before = hp_counts::now();
        const unsigned long paws = net_stats_read(NET_MIB_PAWSESTABREJECTED);
        const u32 rcv_before = tp->recv_next;
        u8 o[40];
        const tcp_sack_block b = {conn.snd - 2000, conn.snd - 1000};
        const u32 optlen = peer_options(o, r.tsval, &b, r.sack ? 1 : 0);
        feed(dev, patterned(peer_segment_opts(conn.lport, tp->recv_next, conn.snd, TCPHDR_ACK, r.len, o, optlen)));
        drain();
        const hp_counts after = hp_counts::now();
        if (!KT_EXPECT_EQ(t, after.hits - before.hits, r.hits) ||
            !KT_EXPECT_EQ(t, after.pure - before.pure, r.acks_or_pure) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSESTABREJECTED) - paws, r.paws) ||
            !KT_EXPECT_EQ(t, tp->recv_next - rcv_before, r.delivered))
            pr_err("tcp_header_prediction_timestamps: %s\n", r.what);
    }
    u32 next = start;
    KT_EXPECT(t, read_in_order(conn.sock, &next));
    KT_EXPECT_EQ(t, next, tp->recv_next);
    abort_connection(&conn);
    down(dev);
}
