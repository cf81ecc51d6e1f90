// Congestion-window validation against a peer played by hand: a sender
// that keeps writing but uses only a sliver of its window loses half of
// the unused part for every RTO it goes on so, down to the initial
// window, and keeps ssthresh at three quarters of the window it had; with
// "tcp_slow_start_after_idle" off the window stays.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

using namespace tcp_peer_fixture;

KTEST_SUITE(tcp_cwnd_validation_app_limited) {
    struct row {
        int sysctl;
        u32 cwnd, ssthresh;  // after 3 s of two segments every 100 ms
    } rows[] = {{1, 10, 30}, {0, 40, 20}};
    const int saved = sysctl_tcp_slow_start_after_idle;
    for (const row& r : rows) {
        flight f;
        KT_ASSERT(t, f.open("tcwv%d", "reno"));
        sysctl_tcp_slow_start_after_idle = r.sysctl;
        f.tp->cwnd = 40;
        f.tp->ssthresh = 20;
        u32 una = f.base;
        for (int round = 0; round < 30; round++) {
            // Short enough for the spell to span many RTOs, long enough
            // over the pauses that no send restarts after idling.
            inet_csk(f.sk)->icsk_rto = 3 * HZ / 10;
            KT_ASSERT(t, f.send(2, false) == 2);
            una += 2 * kFlightMss;
            KT_ASSERT(t, f.tp->send_next == una);
            drain();
            f.ack(una);
            msleep(100);
        }
        if (!KT_EXPECT_EQ(t, f.tp->cwnd, r.cwnd) || !KT_EXPECT_EQ(t, f.tp->ssthresh, r.ssthresh))
            pr_err("tcp_cwnd_validation_app_limited: restart sysctl %d\n", r.sysctl);
        f.close();
    }
    sysctl_tcp_slow_start_after_idle = saved;
}
