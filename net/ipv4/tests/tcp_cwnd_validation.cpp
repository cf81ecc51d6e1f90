// Congestion-window validation against a peer played by hand: a sender
// that keeps writing but uses only a sliver of its window loses half of
// the unused part for every RTO it goes on so, down to the initial
// window, and keeps ssthresh at three quarters of the window it had; with
// "tcp_slow_start_after_idle" off the window stays. A sender that its
// send buffer held back is not such a sender.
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
            inet_csk(f.sk)->rto = 3 * HZ / 10;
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

// A writer whose send buffer fills uses little of its window, but not by
// choice: once the ACKs free room and the buffer grows to what the window
// needs, the window counts as just validated and does not shrink when
// the writer goes on.
KTEST_SUITE(tcp_cwnd_validation_sndbuf_limited) {
    flight f;
    KT_ASSERT(t, f.open("tcwb%d", "reno"));
    f.tp->cwnd = 40;
    f.tp->ssthresh = 20;
    // A few segments' worth, not locked by the user, so it may grow.
    f.sk->sk_sndbuf = 16384;
    static char buf[kFlightMss];
    int written = 0;
    for (; written < 40; written++) {
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        m.msg_flags = MSG_DONTWAIT;
        if (kernel_sendmsg(f.conn.sock, &m, &v, 1, sizeof(buf)) != static_cast<int>(sizeof(buf))) break;
    }
    KT_ASSERT(t, written > 0 && written < 40);
    KT_ASSERT(t, test_bit(SOCK_NOSPACE, &f.conn.sock->flags));
    u32 seqs[48];
    KT_ASSERT(t, sent_seqs(seqs, 48) == written);
    // The window was last validated longer ago than any RTO.
    f.tp->cwnd_stamp = tcp_time_stamp() - 4 * TCP_RTO_MAX;
    f.ack(f.seg(written));
    KT_EXPECT(t, f.sk->sk_sndbuf > 16384);
    KT_ASSERT(t, f.send(1) == 1);
    KT_EXPECT_EQ(t, f.tp->cwnd, 40u);
    f.close();
}
