// Thin streams (fewer than four segments in flight, past the first slow
// start), against a peer played by hand: with linear timeouts the first
// six timeouts keep the RTO instead of doubling it (the first timeout
// ends the first slow start, so a stream that never left it still
// qualifies), on the real timers;
// with the thin duplicate-ACK rule the first SACK above a lost head
// starts recovery at once instead of waiting for the early-resend timer.
// Either is asked for by a socket option or for every socket by a sysctl.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpThinLinearTimeouts = 16;
constexpr int kTcpThinDupack = 17;
constexpr unsigned kRtoMs = 100;  // SRTT 80 ms + variance 20 ms

enum class thin_by { none, option, sysctl };

struct linear_case {
    const char* name;
    thin_by on;
    int segments;       // written (one segment each) and left unacknowledged
    unsigned gaps[10];  // ms between the head's sends; 0 ends the list
};

// Without SACK a timeout goes back N and resends only the head: the
// rest of a flight of four still counts against the rule.
constexpr linear_case linear_cases[] = {
    {"plain", thin_by::none, 1, {100, 200, 400, 800}},
    {"option", thin_by::option, 1, {100, 100, 100, 100, 100, 100, 100, 200, 400}},
    {"sysctl", thin_by::sysctl, 3, {100, 100, 100, 100, 100, 100, 100, 200, 400}},
    {"four in flight", thin_by::option, 4, {100, 200, 400, 800}},
};

}  // namespace

KTEST_SUITE(tcp_thin_stream_linear_timeouts) {
    for (const linear_case& c : linear_cases) {
        const int saved = sysctl_tcp_thin_linear_timeouts;
        sysctl_tcp_thin_linear_timeouts = c.on == thin_by::sysctl;
        connection conn;
        net_device* dev = up_connected("tthl%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        KT_EXPECT_EQ(t, tcp_set_int(conn.sock, kTcpThinLinearTimeouts, 2), -EINVAL);
        KT_EXPECT_EQ(t, tcp_set_int(conn.sock, kTcpThinLinearTimeouts, -1), -EINVAL);
        if (c.on == thin_by::option) KT_ASSERT(t, tcp_set_int(conn.sock, kTcpThinLinearTimeouts, 1) == 0);
        tp->srtt_us8 = 8 * 80000u;
        tp->rtt_var_us4 = 20000u;
        tp->rtt_dev_us4 = 20000u;
        inet_csk(sk)->rto = kRtoMs;
        static char buf[kPeerMss];
        for (int i = 0; i < c.segments; i++) {
            kvec v = {buf, sizeof(buf)};
            msghdr m = {};
            KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
        }
        // The peer is silent: each send of the head is a timeout's resend.
        int want = 0;
        while (c.gaps[want]) want++;
        unsigned long sends[12];
        int n = 0;
        const unsigned long start = jiffies;
        while (n <= want && jiffies - start < 4 * HZ) {
            u32 seqs[8];
            const int got = sent_now(seqs, 8);
            for (int i = 0; i < got && n < 12; i++)
                if (seqs[i] == conn.snd && (n == 0 || jiffies != sends[n - 1])) sends[n++] = jiffies;
            msleep(5);
        }
        KT_EXPECT_EQ(t, n, want + 1);
        for (int i = 0; i < want && i + 1 < n; i++) {
            const unsigned gap = jiffies_to_msecs(sends[i + 1] - sends[i]);
            if (!KT_EXPECT(t, gap + 10 >= c.gaps[i] && gap <= c.gaps[i] + 20))
                pr_err("tcp_thin_stream: %s: gap %d %u ms, expected %u\n", c.name, i, gap, c.gaps[i]);
        }
        sysctl_tcp_thin_linear_timeouts = saved;
        abort_connection(&conn);
        down(dev);
    }
}

namespace {

struct dupack_case {
    const char* name;
    thin_by on;
    bool slow_start;
    bool at_once;  // the head goes again on the SACK, in recovery
};

constexpr dupack_case dupack_cases[] = {
    {"plain", thin_by::none, false, false},
    {"option", thin_by::option, false, true},
    {"sysctl", thin_by::sysctl, false, true},
    {"first slow start", thin_by::option, true, false},
};

}  // namespace

// Three segments out with a minute-long RTT; the peer SACKs the second.
// Without the rule the head waits for the early-resend timer (a quarter
// of the RTT); with it the head goes at once.
KTEST_SUITE(tcp_thin_stream_dupack) {
    for (const dupack_case& c : dupack_cases) {
        const int saved = sysctl_tcp_thin_dupack;
        sysctl_tcp_thin_dupack = c.on == thin_by::sysctl;
        flight f;
        KT_ASSERT(t, f.open("tthd%d", "reno"));
        KT_EXPECT_EQ(t, tcp_set_int(f.conn.sock, kTcpThinDupack, 2), -EINVAL);
        if (c.on == thin_by::option) KT_ASSERT(t, tcp_set_int(f.conn.sock, kTcpThinDupack, 1) == 0);
        if (!c.slow_start) f.tp->ssthresh = 20;
        KT_ASSERT(t, f.send(3) == 3);
        const unsigned long recoveries = net_stats_read(NET_MIB_TCPSACKRECOVERY);
        tcp_sack_block b = {f.seg(1), f.seg(2)};
        f.ack(f.seg(0), &b, 1);
        u32 seqs[4];
        const int sent = sent_now(seqs, 4);
        inet_connection_sock* icsk = inet_csk(f.sk);
        if (c.at_once) {
            KT_EXPECT(t, sent == 1 && seqs[0] == f.seg(0));
            KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_RECOVERY);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSACKRECOVERY), recoveries + 1);
        } else if (!KT_EXPECT_EQ(t, sent, 0) || !KT_EXPECT(t, icsk->ca_state < TCP_CA_RECOVERY)) {
            pr_err("tcp_thin_stream: %s: resent at once\n", c.name);
        }
        sysctl_tcp_thin_dupack = saved;
        f.close();
    }
}

// A listener's thin-stream options pass to the connections it accepts.
KTEST_SUITE(tcp_thin_stream_options_inherited) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tthi%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(9310, 4);
    KT_ASSERT(t, l);
    KT_ASSERT(t, tcp_set_int(l, kTcpThinLinearTimeouts, 1) == 0 && tcp_set_int(l, kTcpThinDupack, 1) == 0);
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(9310, 7000, 0, TCPHDR_SYN, 0, mss, 4, 9311));
    u32 isn = 0;
    while (skbuff* seg = pop()) {
        if (tcp_of(seg)->flags == (TCPHDR_SYN | TCPHDR_ACK)) isn = ntohl(tcp_of(seg)->seq);
        kfree_skb(seg);
    }
    KT_ASSERT(t, isn);
    feed(dev, peer_segment_opts(9310, 7001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, 9311));
    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
    const int names[] = {kTcpThinLinearTimeouts, kTcpThinDupack};
    for (int name : names) {
        int val = 0, len = sizeof(val);
        KT_EXPECT(t, kernel_getsockopt(child, IPPROTO_TCP, name, reinterpret_cast<char*>(&val), &len) == 0 && val == 1);
    }
    connection cc;
    cc.sock = child;
    abort_connection(&cc);
    sock_release(l);
    drain();
    down(dev);
}
