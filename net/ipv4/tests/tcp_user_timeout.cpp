// The user's time-out (TCP option 18) against a peer that falls silent,
// on the real timers: unanswered resends, unanswered window probes and
// unanswered keepalive probes each end the connection with ETIMEDOUT
// once the time-out has passed, long before the retry counts would.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpUserTimeout = 18;
constexpr int kTcpKeepIdle = 4;
constexpr int kTcpKeepIntvl = 5;

int set_int(socket* s, int level, int name, int val) {
    return kernel_setsockopt(s, level, name, reinterpret_cast<char*>(&val), sizeof(val));
}

bool write_bytes(const connection& c, u32 len) {
    static char buf[200];
    kvec v = {buf, len};
    msghdr m = {};
    return kernel_sendmsg(c.sock, &m, &v, 1, len) == static_cast<int>(len);
}

enum class silence { resends, window_probes, keepalive };

struct user_timeout_case {
    const char* name;
    silence kind;
    // When the connection must end, in ms after the peer fell silent: at
    // the first timer event past the 2 s time-out, before the next.
    unsigned earliest, latest;
};

constexpr user_timeout_case cases[] = {
    // Resends at 0.2, 0.6, 1.4, 3.0 s: the one at 3.0 s finds 2.8 s
    // passed since the first.
    {"resends", silence::resends, 2000, 3600},
    // Probes at 0.2, 0.6, 1.4, 3.0 s; the time-out counts from the first.
    {"window probes", silence::window_probes, 2000, 3600},
    // Probes each second after a second of idling; the third second's
    // expiry finds 3 s of silence and a probe unanswered.
    {"keepalive", silence::keepalive, 2000, 3600},
};

}  // namespace

KTEST_SUITE(tcp_user_timeout_ends_silent_connection) {
    for (const user_timeout_case& c : cases) {
        connection conn;
        net_device* dev = up_connected("tuto%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        KT_EXPECT_EQ(t, set_int(conn.sock, IPPROTO_TCP, kTcpUserTimeout, -1), -EINVAL);
        KT_ASSERT(t, set_int(conn.sock, IPPROTO_TCP, kTcpUserTimeout, 2000) == 0);
        int val = 0, len = sizeof(val);
        KT_EXPECT(t, kernel_getsockopt(conn.sock, IPPROTO_TCP, kTcpUserTimeout, reinterpret_cast<char*>(&val), &len) == 0 &&
                         val == 2000);
        inet_csk(sk)->rto = TCP_RTO_MIN;
        switch (c.kind) {
        case silence::resends:
            KT_ASSERT(t, write_bytes(conn, 100));
            break;
        case silence::window_probes:
            plain_ack(dev, conn, conn.snd, 0);
            KT_ASSERT(t, write_bytes(conn, 100));
            break;
        case silence::keepalive:
            KT_ASSERT(t, set_int(conn.sock, IPPROTO_TCP, kTcpKeepIdle, 1) == 0 &&
                             set_int(conn.sock, IPPROTO_TCP, kTcpKeepIntvl, 1) == 0 &&
                             set_int(conn.sock, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
            tcp_sk(sk)->last_ack_recv_stamp = tcp_time_stamp();
            break;
        }
        const unsigned long start = jiffies;
        while (sk->sk_state == TCP_ESTABLISHED && jiffies - start < 12 * HZ) {
            msleep(10);
            drain();
        }
        const unsigned elapsed = jiffies_to_msecs(jiffies - start);
        if (!KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE) || !KT_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT) ||
            !KT_EXPECT(t, elapsed >= c.earliest && elapsed <= c.latest))
            pr_err("tcp_user_timeout: %s ended after %u ms\n", c.name, elapsed);
        sock_release(conn.sock);
        drain();
        down(dev);
    }
}
