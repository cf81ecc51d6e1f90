// Which connection attempts a listener takes, against peers played by
// hand: a listen backlog of N queues N + 1 children before a final ACK
// overflows; SYNs are then turned away only while more than one request
// is still young (no SYN-ACK time-out yet). A pending request answers a
// SYN inside its window (another attempt from the same port) with a
// reset and counts the failed attempt, a timestamp older than the SYN's
// is PAWS-rejected, and without SYN cookies the last quarter of the SYN
// table is kept for peers the metrics cache has seen before.
#include <net/tcp_metrics.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kBacklogPort = 8460;
constexpr u16 kRequestPort = 8461;
constexpr u16 kProvenPort = 8462;

void accept_all(socket* lsock) {
    connection c;
    while (kernel_accept(lsock, &c.sock, O_NONBLOCK) == 0) (void)abort_connection(&c);
}

struct counts {
    unsigned long overflows, drops;
    static counts now() { return {net_stats_read(NET_MIB_LISTENOVERFLOWS), net_stats_read(NET_MIB_LISTENDROPS)}; }
};

}  // namespace

// For each backlog: backlog + 1 handshakes make children; the next final
// ACK overflows (its request stays, young). One more SYN is still
// answered (one young request), the ones after are dropped (two) until a
// young request goes; once the requests have timed out, none is young
// and SYNs are answered again.
KTEST_SUITE(tcp_listen_admission_backlog) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlad%d", peers, 1);
    KT_ASSERT(t, dev);
    u16 sport = 34000;
    const int backlogs[] = {0, 1, 3};
    for (const int backlog : backlogs) {
        socket* lsock = listen_on(kBacklogPort, backlog);
        KT_ASSERT(t, lsock);
        struct sock* lsk = lsock->sk;
        const counts before = counts::now();
        for (int i = 0; i <= backlog; i++) {
            ++sport;
            listener_final_ack(dev, kBacklogPort, sport, listener_synack(dev, kBacklogPort, sport));
        }
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, backlog + 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows);

        // The final ACK that finds the queue over its limit.
        const u16 overflowed = ++sport;
        const u32 isn = listener_synack(dev, kBacklogPort, sport);
        KT_EXPECT(t, isn != 0);
        listener_final_ack(dev, kBacklogPort, sport, isn);
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, backlog + 1);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows + 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), before.drops + 1);

        const struct {
            bool answered;
            int overflows;  // counted so far, from the ACK above on
        } syns[] = {{true, 1}, {false, 2}, {false, 3}};
        for (const auto& s : syns) {
            ++sport;
            KT_EXPECT_EQ(t, listener_synack(dev, kBacklogPort, sport) != 0, s.answered);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENOVERFLOWS), before.overflows + s.overflows);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), before.drops + s.overflows);
        }
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), 2);
        // A young request that goes leaves room for one SYN more.
        feed(dev, peer_segment_opts(kBacklogPort, 1001, 0, TCPHDR_RST, 0, nullptr, 0, overflowed + 1));
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), 1);
        ++sport;
        KT_EXPECT(t, listener_synack(dev, kBacklogPort, sport) != 0);
        ++sport;
        KT_EXPECT(t, listener_synack(dev, kBacklogPort, sport) == 0);

        // After the first SYN-ACK time-out no request is young.
        msleep(1300);
        ++sport;
        KT_EXPECT(t, listener_synack(dev, kBacklogPort, sport) != 0);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsk), 3);

        // Room again: the overflowed request's next ACK makes its child.
        accept_all(lsock);
        listener_final_ack(dev, kBacklogPort, overflowed, isn);
        KT_EXPECT_EQ(t, lsk->sk_ack_backlog, 1);
        accept_all(lsock);
        sock_release(lsock);
        drain();
    }
    down(dev);
}

// Segments for a pending request whose SYN carried timestamp 1000: the
// SYN again (same sequence) gets the SYN-ACK again; a SYN elsewhere in
// the window is another attempt and draws a reset, as a reset in the
// window ends the request silently; both count AttemptFails and
// EmbryonicRsts. Outside the window, or with a timestamp older than the
// SYN's, the request answers with an ACK and stays.
KTEST_SUITE(tcp_listen_admission_request_segments) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlrq%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kRequestPort, 8);
    KT_ASSERT(t, lsock);
    enum answer { NONE, SYNACK, ACK, RST };
    const struct {
        const char* what;
        u32 seq;  // from the SYN's
        u8 flags;
        u32 tsval;  // 0: no timestamp option
        answer ans;
        bool stays;
        int attempt_fails, paws;
    } cases[] = {
        {"the SYN again", 0, TCPHDR_SYN, 1000, SYNACK, true, 0, 0},
        {"a SYN in the window", 100, TCPHDR_SYN, 1000, RST, false, 1, 0},
        {"a SYN in the window, no timestamp", 100, TCPHDR_SYN, 0, RST, false, 1, 0},
        {"a reset in the window", 1, TCPHDR_RST, 0, NONE, false, 1, 0},
        {"a SYN beyond the window", 0x40000000, TCPHDR_SYN, 1000, ACK, true, 0, 0},
        {"a final ACK with an old timestamp", 1, TCPHDR_ACK, 999, ACK, true, 0, 1},
        {"a reset with an old timestamp", 1, TCPHDR_RST, 999, NONE, true, 0, 1},
    };
    u16 sport = 34100;
    for (const auto& c : cases) {
        const unsigned failures = t->failures;
        ++sport;
        u8 o[12];
        peer_options(o, 1000);
        const u32 isn = listener_synack(dev, kRequestPort, sport, o, sizeof(o));
        KT_ASSERT(t, isn != 0);
        const unsigned long fails = static_cast<unsigned long>(tcp_stats_read(TCP_MIB_ATTEMPTFAILS)),
                            embryonic = net_stats_read(NET_MIB_EMBRYONICRSTS),
                            paws = net_stats_read(NET_MIB_PAWSESTABREJECTED);
        const int pending = inet_csk_reqsk_queue_len(lsock->sk);
        const u32 optlen = c.tsval ? peer_options(o, c.tsval) : 0;
        feed(dev, peer_segment_opts(kRequestPort, 1000 + c.seq, c.flags & TCPHDR_ACK ? isn + 1 : 0, c.flags, 0, o,
                                    optlen, sport));
        answer got = NONE;
        u32 rst_ack = 0;
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            if (ntohs(th->dest) == sport) {
                if (th->flags & TCPHDR_RST) {
                    got = RST;
                    rst_ack = ntohl(th->ack_seq);
                } else {
                    got = th->flags & TCPHDR_SYN ? SYNACK : ACK;
                }
            }
            kfree_skb(seg);
        }
        KT_EXPECT_EQ(t, static_cast<int>(got), static_cast<int>(c.ans));
        if (c.ans == RST) KT_EXPECT_EQ(t, rst_ack, 1000 + c.seq + 1);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), c.stays ? pending : pending - 1);
        KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, 0);
        KT_EXPECT_EQ(t, static_cast<unsigned long>(tcp_stats_read(TCP_MIB_ATTEMPTFAILS)), fails + c.attempt_fails);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_EMBRYONICRSTS), embryonic + c.attempt_fails);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSESTABREJECTED), paws + c.paws);
        if (t->failures != failures) printk("tcp_listen_admission: %s failed\n", c.what);
    }
    sock_release(lsock);
    drain();
    down(dev);
}

namespace {

// A connection to the peer that leaves an entry in the metrics cache: with
// an RTT when `rtt`, with the peer's last timestamp when `stamp`.
bool seed_metrics(net_device* dev, bool rtt, bool stamp) {
    connection c;
    if (!open_sack_connection(dev, &c)) return false;
    struct sock* sk = c.sock->sk;
    if (rtt) {
        tcp_sk(sk)->srtt_us8 = 800000;
        tcp_update_metrics(sk);
    }
    const bool ok = !stamp || tcp_remember_stamp(sk);
    return abort_connection(&c) && ok;
}

}  // namespace

// A table of tcp_max_syn_backlog 8 holding 7 requests has less than a
// quarter left: without SYN cookies a SYN is taken only from a peer of
// which the cache keeps both an RTT and a timestamp.
KTEST_SUITE(tcp_listen_admission_proven_peers) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlpp%d", peers, 1);
    KT_ASSERT(t, dev);
    const int saved_max = sysctl_max_syn_backlog, saved_cookies = sysctl_tcp_syncookies;
    const struct {
        bool rtt, stamp;
        int cookies;
        bool answered;
    } rows[] = {
        {false, false, 0, false}, {true, false, 0, false}, {false, true, 0, false},
        {true, true, 0, true},    {false, false, 1, true},
    };
    u16 sport = 34200;
    for (const auto& row : rows) {
        tcp_metrics_flush_all();
        if (row.rtt || row.stamp) KT_EXPECT(t, seed_metrics(dev, row.rtt, row.stamp));
        sysctl_max_syn_backlog = 8;
        sysctl_tcp_syncookies = row.cookies;
        socket* lsock = listen_on(kProvenPort, 16);
        KT_ASSERT(t, lsock);
        // Six leave two slots, a quarter: the seventh is still taken.
        for (int i = 0; i < 7; i++) KT_EXPECT(t, listener_synack(dev, kProvenPort, ++sport) != 0);
        const unsigned long drops = net_stats_read(NET_MIB_LISTENDROPS),
                            paws = net_stats_read(NET_MIB_PAWSPASSIVEREJECTED);
        KT_EXPECT_EQ(t, listener_synack(dev, kProvenPort, ++sport) != 0, row.answered);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), row.answered ? 8 : 7);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), drops + (row.answered ? 0 : 1));
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSPASSIVEREJECTED), paws);
        sysctl_max_syn_backlog = saved_max;
        sysctl_tcp_syncookies = saved_cookies;
        sock_release(lsock);
        drain();
    }
    tcp_metrics_flush_all();
    down(dev);
}
