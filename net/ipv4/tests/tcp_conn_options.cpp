// Per-connection TCP options against a peer played by hand: the SYN
// retry count (TCP_SYNCNT) ends a connect after that many resends; the
// window clamp (TCP_WINDOW_CLAMP) bounds the window the SYN offers; a
// quick-ACK request (TCP_QUICKACK) sends an ACK the delayed-ACK timer
// was holding; the unsent low-water mark (TCP_NOTSENT_LOWAT) holds a
// writer back while that many bytes wait unsent; SO_INCOMING_CPU names
// the CPU the connection's last segment came in on.
#include <net/secure_seq.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>

#include "tcp_peer_fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpSynCnt = 7;
constexpr int kTcpWindowClamp = 10;
constexpr int kTcpQuickAck = 12;
constexpr int kTcpNotsentLowat = 25;

socket* new_socket() {
    socket* s = nullptr;
    return sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) ? nullptr : s;
}

// Starts a connect to the peer and takes its SYN from the device (the
// SYN's window field into `window`); false when no SYN went.
bool start_connect(socket* s, u16* window) {
    sockaddr_in to = peer_address();
    if (kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) != -EINPROGRESS) return false;
    skbuff* syn = pop();
    if (!syn) return false;
    const bool ok = tcp_of(syn)->flags == TCPHDR_SYN;
    if (window) *window = ntohs(tcp_of(syn)->window);
    kfree_skb(syn);
    return ok;
}

}  // namespace

KTEST_SUITE(tcp_syncnt_ends_connect) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsync%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = new_socket();
    KT_ASSERT(t, s);
    KT_EXPECT_EQ(t, tcp_get_int(s, kTcpSynCnt), sysctl_tcp_syn_retries);
    KT_EXPECT_EQ(t, tcp_set_int(s, kTcpSynCnt, 0), -EINVAL);
    KT_EXPECT_EQ(t, tcp_set_int(s, kTcpSynCnt, 128), -EINVAL);
    KT_ASSERT(t, tcp_set_int(s, kTcpSynCnt, 2) == 0);
    KT_EXPECT_EQ(t, tcp_get_int(s, kTcpSynCnt), 2);
    const unsigned long start = jiffies;
    KT_ASSERT(t, start_connect(s, nullptr));
    // The peer never answers: resends after 1 and 3 s, then the timeout
    // at 7 s (the time two retries take) gives up.
    int resent = 0;
    while (s->sk->sk_state == TCP_SYN_SENT && jiffies - start < 10 * HZ) {
        msleep(50);
        while (skbuff* seg = pop()) {
            if (tcp_of(seg)->flags == TCPHDR_SYN) resent++;
            kfree_skb(seg);
        }
    }
    KT_EXPECT_EQ(t, resent, 2);
    KT_EXPECT(t, jiffies - start >= 7 * HZ && jiffies - start < 7 * HZ + HZ / 10);
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, s->sk->sk_err, ETIMEDOUT);
    sock_release(s);
    drain();
    down(dev);
}

KTEST_SUITE(tcp_window_clamp_bounds_syn_window) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("twcl%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = new_socket();
    KT_ASSERT(t, s);
    // Too small a clamp is raised to half the smallest receive buffer.
    KT_ASSERT(t, tcp_set_int(s, kTcpWindowClamp, 100) == 0);
    KT_EXPECT_EQ(t, tcp_get_int(s, kTcpWindowClamp), SOCK_MIN_RCVBUF / 2);
    KT_ASSERT(t, tcp_set_int(s, kTcpWindowClamp, 3000) == 0);
    u16 window = 0;
    KT_ASSERT(t, start_connect(s, &window));
    KT_EXPECT(t, window > 0 && window <= 3000);
    connection c;
    c.sock = s;
    c.lport = ntohs(inet_sk(s->sk)->inet_sport);
    c.snd = tcp_sk(s->sk)->send_next;
    c.rcv = 5001;
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(c.lport, c.rcv - 1, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, sizeof(mss)));
    drain();
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_ESTABLISHED);
    // Removing the clamp is for a socket not yet connected.
    KT_EXPECT_EQ(t, tcp_set_int(s, kTcpWindowClamp, 0), -EINVAL);
    KT_EXPECT_EQ(t, tcp_get_int(s, kTcpWindowClamp), 3000);
    abort_connection(&c);
    down(dev);
}

// Delayed ACKs asked for (quick-ACK off): 100 pushed bytes from the peer,
// read at once, leave an ACK waiting for its timer; asking for quick
// ACKs sends it now.
KTEST_SUITE(tcp_quickack_sends_delayed_ack) {
    connection conn;
    net_device* dev = up_connected("tqack%d", &conn);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpQuickAck, 0) == 0);
    KT_EXPECT_EQ(t, tcp_get_int(conn.sock, kTcpQuickAck), 0);
    feed(dev, peer_segment(conn.lport, conn.rcv, conn.snd, TCPHDR_ACK | TCPHDR_PSH, 100));
    static char buf[100];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_recvmsg(conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) == 100);
    auto acks = [&] {
        int n = 0;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            if (ntohl(tcp_of(seg)->ack_seq) == conn.rcv + 100) n++;
            kfree_skb(seg);
        }
        return n;
    };
    KT_EXPECT_EQ(t, acks(), 0);
    KT_EXPECT(t, inet_csk(conn.sock->sk)->delack.delack_pending & ICSK_ACK_SCHED);
    KT_ASSERT(t, tcp_set_int(conn.sock, kTcpQuickAck, 1) == 0);
    KT_EXPECT_EQ(t, acks(), 1);
    KT_EXPECT_EQ(t, tcp_get_int(conn.sock, kTcpQuickAck), 1);
    abort_connection(&conn);
    down(dev);
}

// The peer's window takes two segments; 5,000 more bytes wait unsent.
// With the mark at 4,000 the socket is not writeable and a further write
// takes no more than fits the last queued segment, though the buffer has
// room; once the peer takes the data it is writeable again. Without a
// mark the same backlog keeps it writeable.
KTEST_SUITE(tcp_notsent_lowat_holds_writer) {
    struct row {
        int lowat;  // 0: none
        bool held;
    } rows[] = {{0, false}, {4000, true}};
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_connected("tnslw%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        tcp_sk(sk)->srtt_us8 = 8 * 60000000u;
        inet_csk(sk)->rto = 60 * HZ;
        sk->sk_sndbuf = 1 << 20;
        // Linear buffers: the last one's tail room is what a held writer fills.
        sk->sk_route_caps &= ~NETIF_F_SG;
        plain_ack(dev, conn, conn.snd, 2 * kPeerMss);
        static char buf[2 * kPeerMss + 5000];
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
        u32 seqs[8];
        KT_EXPECT_EQ(t, sent_seqs(seqs, 8), 2);
        // The mark comes once the backlog is queued: set before, it would
        // hold this blocking write itself once its unsent part passed it.
        if (r.lowat) KT_ASSERT(t, tcp_set_int(conn.sock, kTcpNotsentLowat, r.lowat) == 0);
        KT_EXPECT_EQ(t, tcp_get_int(conn.sock, kTcpNotsentLowat), r.lowat);
        const bool writeable = tcp_poll(nullptr, conn.sock, nullptr) & POLLOUT;
        kvec next = {buf, 3000};
        msghdr nb = {};
        nb.msg_flags = MSG_DONTWAIT;
        const int more = kernel_sendmsg(conn.sock, &nb, &next, 1, 3000);
        if (!KT_EXPECT_EQ(t, writeable, !r.held) || !KT_EXPECT(t, r.held ? more < 3000 : more == 3000))
            pr_err("tcp_notsent_lowat_holds_writer: mark %d\n", r.lowat);
        // The peer takes what came and opens its window: the rest goes.
        plain_ack(dev, conn, conn.snd + 2 * kPeerMss, 65535);
        sent_seqs(seqs, 8);
        KT_EXPECT(t, tcp_poll(nullptr, conn.sock, nullptr) & POLLOUT);
        abort_connection(&conn);
        down(dev);
    }
}

// The initial sequence number of either end is the keyed hash of the
// connection's tuple (this side's address and port first) plus a clock
// that steps every 64 ns: read back just after, only the clock has moved.
KTEST_SUITE(tcp_isn_keyed_by_tuple) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tisn%d", peers, 1);
    KT_ASSERT(t, dev);
    constexpr u32 kMaxSteps = 1000000 / 64;  // a millisecond
    // Active: our SYN.
    connection c;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
    KT_ASSERT(t, send_syn(&c));
    const u32 active = secure_tcp_sequence_number(net9(1), net9(2), htons(c.lport), htons(kPeerPort)) - (c.snd - 1);
    KT_EXPECT(t, active < kMaxSteps);
    KT_EXPECT(t, abort_connection(&c));
    // Passive: a listener's SYN-ACK.
    constexpr u16 kPort = 9211;
    socket* l = listen_on(kPort, 4);
    KT_ASSERT(t, l);
    const u32 isn = listener_synack(dev, kPort, kPeerPort + 3);
    const u32 passive = secure_tcp_sequence_number(net9(1), net9(2), htons(kPort), htons(kPeerPort + 3)) - isn;
    KT_EXPECT(t, isn && passive < kMaxSteps);
    sock_release(l);
    drain();
    down(dev);
}

// A segment taken in on CPU 1, then one on CPU 0: the socket names each.
KTEST_SUITE(tcp_incoming_cpu_follows_input) {
    if (!cpu_online(1)) return;
    connection conn;
    net_device* dev = up_connected("tincpu%d", &conn);
    KT_ASSERT(t, dev);
    cpu_pin pin;
    constexpr unsigned cpus[] = {1, 0};
    for (unsigned cpu : cpus) {
        KT_ASSERT(t, pin.pin(cpu));
        feed(dev, peer_segment(conn.lport, conn.rcv, conn.snd, TCPHDR_ACK | TCPHDR_PSH, 10));
        conn.rcv += 10;
        int got = -1, len = sizeof(got);
        KT_ASSERT(t, kernel_getsockopt(conn.sock, SOL_SOCKET, SO_INCOMING_CPU, reinterpret_cast<char*>(&got), &len) == 0);
        KT_EXPECT_EQ(t, got, static_cast<int>(cpu));
    }
    pin.unpin();
    drain();
    abort_connection(&conn);
    down(dev);
}

// A simultaneous open (the peer's SYN crossing ours): TCP_MAXSEG bounds
// the segments we send as it does after a SYN-ACK.
KTEST_SUITE(tcp_maxseg_bounds_simultaneous_open) {
    constexpr int kTcpMaxseg = 2;
    constexpr int kUserMss = 600;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsmss%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = new_socket();
    KT_ASSERT(t, s);
    KT_ASSERT(t, tcp_set_int(s, kTcpMaxseg, kUserMss) == 0);
    sockaddr_in to = peer_address();
    KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) == -EINPROGRESS);
    skbuff* syn = pop();
    KT_ASSERT(t, syn);
    connection c;
    c.sock = s;
    c.lport = ntohs(tcp_of(syn)->source);
    c.snd = ntohl(tcp_of(syn)->seq) + 1;
    c.rcv = 9001;
    kfree_skb(syn);
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(c.lport, c.rcv - 1, 0, TCPHDR_SYN, 0, mss, sizeof(mss)));
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_SYN_RECV);
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
    KT_EXPECT_EQ(t, s->sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, tcp_sk(s->sk)->peer_opts.peer_mss_limit, kUserMss);
    KT_EXPECT(t, tcp_current_mss(s->sk) <= static_cast<unsigned>(kUserMss));
    drain();
    abort_connection(&c);
    down(dev);
}
