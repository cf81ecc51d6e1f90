// The RTO from round-trip samples: the first adds the 200 ms floor to
// the RTT (not the floor alone); a spike keeps the variance up for the
// rest of its flight, and it decays by a quarter per flight after.
#include <ulvek/ktest.h>

#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>

namespace {

struct rtt_step {
    u32 sample_ms;
    u32 flights_ended;  // flights acknowledged before the sample
    u32 rto_ms;         // the RTO after it
};

struct rtt_case {
    const char* name;
    rtt_step steps[8];
    int n;
};

constexpr rtt_case cases[] = {
    {"first sample", {{10, 0, 210}}, 1},
    {"first sample above the floor", {{300, 0, 900}}, 1},
    // 100 ms, a 400 ms spike, then 100 ms again in the same flight: the
    // variance stays at the spike's (a plain mean deviation would give
    // 309 ms after the five).
    {"spike within a flight",
     {{100, 0, 300}, {400, 0, 588}, {100, 0, 583}, {100, 0, 579}, {100, 0, 576}, {100, 0, 572}, {100, 0, 570}},
     7},
    // Flights of steady samples after the spike: the first ends the
    // spike's round, the next decays the variance by a quarter.
    {"decay per flight", {{100, 0, 300}, {400, 0, 588}, {100, 1, 583}, {100, 1, 545}, {100, 1, 504}}, 5},
};

}  // namespace

KTEST_SUITE(tcp_rto_estimator_variance) {
    for (const rtt_case& c : cases) {
        socket* s = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
        struct sock* sk = s->sk;
        tcp_sock* tp = tcp_sk(sk);
        tp->send_unacked = 1000;
        tp->send_next = 2000;
        for (int i = 0; i < c.n; i++) {
            const rtt_step& st = c.steps[i];
            for (u32 f = 0; f < st.flights_ended; f++) {
                tp->send_unacked = tp->send_next + 1;
                tp->send_next += 1000;
            }
            tcp_rtt_estimator(sk, static_cast<long>(st.sample_ms) * 1000);
            const u32 rto = jiffies_to_msecs(tcp_rto_base(tp));
            if (!KT_EXPECT_EQ(t, rto, st.rto_ms)) pr_err("tcp_rto_estimator: %s, sample %d\n", c.name, i + 1);
        }
        sock_release(s);
    }
}
