// The congestion window after the sender fell idle, against a peer played
// by hand: data written after more than an RTO of silence start from a
// window halved for each RTO of the silence, never below the restart
// window; a shorter pause, or "tcp_slow_start_after_idle" off, keeps it.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

}  // namespace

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
        f.tp->cwnd = 100;
        KT_ASSERT(t, f.send(1) == 1);
        una += kFlightMss;
        f.ack(una);
        KT_ASSERT(t, !f.tp->segs_unacked);
        inet_csk(f.sk)->icsk_rto = HZ;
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
