// The retry limits are times, not counts: a connection whose peer went
// silent ends with ETIMEDOUT at the first timeout that comes as long after
// its first resend as the limit's back-offs from the 200 ms floor would
// take (from the SYN's send and the 1 s floor for an active open), on the
// real timers. A thin stream with linear timeouts resends more often in
// that time, and a count would have ended it early.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpThinLinearTimeouts = 16;
constexpr int kTcpSyncnt = 7;

// What a silent peer saw of a connection until it closed, on the virtual
// clock (jiffies): the start of its retry time (the first resend, or the
// SYN's send), its last resend and its close, each seen within 20 ms; the
// sends at sequence number `seq` after the first.
struct silent_run {
    unsigned long start = 0, last_resend = 0, closed = 0;
    int resends = -1;
};

bool wait_closed(struct sock* sk, u32 seq, unsigned limit_s, silent_run* r) {
    const unsigned long begin = jiffies;
    for (;;) {
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            if (ntohl(tcp_of(seg)->seq) == seq && !(tcp_of(seg)->flags & TCPHDR_RST)) {
                r->resends++;
                r->last_resend = jiffies;
            }
            kfree_skb(seg);
        }
        if (sk->sk_state == TCP_CLOSE) break;
        if (tcp_sk(sk)->first_retrans_stamp) r->start = tcp_sk(sk)->first_retrans_stamp;
        if (jiffies - begin > static_cast<unsigned long>(limit_s) * HZ) return false;
        msleep(20);
    }
    r->closed = jiffies;
    return true;
}

// The connection ended at the first timeout at least `limit_ms` after
// the start of its retry time, with ETIMEDOUT.
bool ended_at_limit(ktest* t, const char* suite, const char* name, struct sock* sk, const silent_run& r,
                    unsigned limit_ms, int resends) {
    const unsigned at = jiffies_to_msecs(r.closed - r.start);
    const unsigned last = jiffies_to_msecs(r.last_resend - r.start);
    if (KT_EXPECT(t, at >= limit_ms) && KT_EXPECT(t, last < limit_ms + 20) && KT_EXPECT_EQ(t, r.resends, resends) &&
        KT_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT))
        return true;
    pr_err("%s: %s: closed %u ms after the start, the last resend at %u ms, %d resends\n", suite, name, at, last,
           r.resends);
    return false;
}

struct data_case {
    const char* name;
    int retries2;
    bool thin;
    unsigned limit_ms;  // from the first resend
    int resends;        // a count of retries2 would stop at retries2
};

// RTO 200 ms, doubling to the 120 s cap: 3 retries mean 3.0 s, so the
// abort comes at the timeout 6.2 s after the send, after 4 resends; 15
// mean 924.6 s, which the 16th timeout (924.6 s after the send) reaches
// only as late as timers fire. Thin: seven resends 200 ms apart, then
// 400, 800 ms, and the abort 1600 ms later.
constexpr data_case data_cases[] = {
    {"retries2 3", 3, false, 3000, 4},
    {"retries2 3, thin linear timeouts", 3, true, 3000, 9},
    {"retries2 15", 15, false, 924600, 15},
};

}  // namespace

KTEST_LONG_SUITE(tcp_retry_limit_is_time) {
    const int saved = sysctl_tcp_retries2;
    for (const data_case& c : data_cases) {
        sysctl_tcp_retries2 = c.retries2;
        connection conn;
        net_device* dev = up_connected("tretry%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        if (c.thin) KT_ASSERT(t, tcp_set_int(conn.sock, kTcpThinLinearTimeouts, 1) == 0);
        // SRTT 160 ms and variance 40 ms: an RTO of 200 ms, linear or not.
        tp->srtt_us8 = 8 * 160000u;
        tp->rtt_var_us4 = 40000u;
        tp->rtt_dev_us4 = 40000u;
        inet_csk(sk)->rto = TCP_RTO_MIN;
        static char buf[100];
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
        silent_run r;
        KT_EXPECT(t, wait_closed(sk, conn.snd, c.limit_ms / 500 + 30, &r));
        ended_at_limit(t, "tcp_retry_limit_is_time", c.name, sk, r, c.limit_ms, c.resends);
        sock_release(conn.sock);
        drain();
        down(dev);
    }
    sysctl_tcp_retries2 = saved;
}

// An active open counts from its SYN's send on the 1 s floor: 3 retries
// end it at the timeout 15 s after (resends at 1, 3, 7 s), the default 6
// at 127 s.
KTEST_LONG_SUITE(tcp_syn_retry_limit_is_time) {
    struct syn_case {
        int syncnt;  // 0: the sysctl's default
        unsigned limit_ms;
        int resends;
    };
    constexpr syn_case cases[] = {{3, 15000, 3}, {0, 127000, 6}};
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsynrt%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, sysctl_tcp_syn_retries == 6);
    for (const syn_case& c : cases) {
        connection conn;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &conn.sock) == 0);
        if (c.syncnt) KT_ASSERT(t, tcp_set_int(conn.sock, kTcpSyncnt, c.syncnt) == 0);
        sockaddr_in to = peer_address();
        KT_ASSERT(t, kernel_connect(conn.sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) == -EINPROGRESS);
        struct sock* sk = conn.sock->sk;
        silent_run r;
        KT_EXPECT(t, wait_closed(sk, tcp_sk(sk)->send_unacked, c.limit_ms / 1000 + 10, &r));
        ended_at_limit(t, "tcp_syn_retry_limit_is_time", c.syncnt ? "syncnt 3" : "default", sk, r, c.limit_ms,
                       c.resends);
        sock_release(conn.sock);
        drain();
    }
    down(dev);
}
