// The congestion window after the sender fell idle, against a peer played
// by hand: data written after more than an RTO of silence start from a
// window halved for each RTO of the silence, never below the restart
// window; a shorter pause, or "tcp_slow_start_after_idle" off, keeps it.
// The first window itself is the route's initial-window metric when the
// route to the peer has one.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// A host route to the peer (through itself, on the device) carrying the
// initial-window metric `initcwnd`; `add` false deletes it.
int peer_route(net_device* dev, u32 initcwnd, bool add) {
    return host_route_metric(net9(2), dev, RTAX_INITCWND, initcwnd, add);
}

}  // namespace

// A new connection's first flight: ten segments, or as many as the
// route's metric says; a connection resumed after idling restarts from
// no more than that either.
KTEST_SUITE(tcp_route_initial_window) {
    struct row {
        u32 metric;  // 0: no metric
        int first;   // segments of a 20-segment write that go at once
    } rows[] = {{0, 10}, {4, 4}, {16, 16}};
    for (const row& r : rows) {
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("tiwnd%d", peers, 1);
        KT_ASSERT(t, dev);
        KT_ASSERT(t, peer_route(dev, r.metric, true) == 0);
        connection conn;
        KT_ASSERT(t, open_connection(dev, &conn));
        drain();
        conn.sock->sk->sk_sndbuf = 1 << 20;
        // No loss probe while the device is read: a minute-long RTT.
        tcp_sk(conn.sock->sk)->srtt_us8 = 8 * 60000000u;
        inet_csk(conn.sock->sk)->rto = 60 * HZ;
        static char buf[20 * kPeerMss];
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
        u32 seqs[24];
        if (!KT_EXPECT_EQ(t, sent_seqs(seqs, 24), r.first)) pr_err("tcp_route_initial_window: metric %u\n", r.metric);
        abort_connection(&conn);
        KT_EXPECT_EQ(t, peer_route(dev, r.metric, false), 0);
        down(dev);
    }
}

KTEST_SUITE(tcp_idle_restart_window) {
    flight f;
    KT_ASSERT(t, f.open("tidle%d", "reno"));
    struct row {
        const char* what;
        int sysctl;
        unsigned idle_ms;
        u32 cwnd;  // after the pause
    } rows[] = {
        // RTO 1 s: 3.5 s of silence halve 100 three times.
        {"long pause", 1, 3500, 12},
        {"pause under the RTO", 1, 500, 100},
        {"restart off", 0, 3500, 100},
    };
    const int saved = sysctl_tcp_slow_start_after_idle;
    u32 una = f.base;
    for (const row& r : rows) {
        // Stamped as the stack stamps every change of the window, so that
        // window validation sees a fresh one.
        f.tp->cwnd = 100;
        f.tp->cwnd_stamp = tcp_time_stamp();
        KT_ASSERT(t, f.send(1) == 1);
        una += kFlightMss;
        f.ack(una);
        KT_ASSERT(t, !f.tp->segs_unacked);
        inet_csk(f.sk)->rto = HZ;
        sysctl_tcp_slow_start_after_idle = r.sysctl;
        msleep(r.idle_ms);
        const int sent = f.send(20);
        const u32 expect_sent = r.cwnd < 20 ? r.cwnd : 20;
        if (!KT_EXPECT_EQ(t, f.tp->cwnd, r.cwnd) ||
            !KT_EXPECT_EQ(t, static_cast<u32>(sent), expect_sent))
            pr_err("tcp_idle_restart_window: %s\n", r.what);
        // The peer takes all: the next row starts from nothing in flight.
        for (int round = 0; round < 8 && f.tp->send_unacked != f.tp->queued_end_seq; round++) {
            f.ack(f.tp->send_next);
            u32 seqs[48];
            sent_seqs(seqs, 48);
        }
        una = f.tp->send_unacked;
        KT_EXPECT_EQ(t, una, f.tp->queued_end_seq);
    }
    sysctl_tcp_slow_start_after_idle = saved;
    f.close();
}
