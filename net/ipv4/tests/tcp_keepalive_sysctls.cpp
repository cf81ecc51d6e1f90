// Keepalive on the system's settings alone ("tcp_keepalive_time",
// "tcp_keepalive_intvl", "tcp_keepalive_probes"), against a peer that
// has fallen silent: an idle connection sends its probes (one below the
// next sequence number, no data) a probe interval apart after the idle
// time, and when the last goes unanswered resets the peer and reports
// ETIMEDOUT.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

KTEST_SUITE(tcp_keepalive_sysctls_end_silent_connection) {
    using namespace tcp_peer_fixture;
    connection c;
    net_device* dev = up_connected("tkal%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    const int saved[3] = {sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_intvl, sysctl_tcp_keepalive_probes};
    sysctl_tcp_keepalive_time = HZ;
    sysctl_tcp_keepalive_intvl = HZ / 2;
    sysctl_tcp_keepalive_probes = 3;
    int one = 1;
    tcp_sk(sk)->last_ack_recv_stamp = tcp_time_stamp();
    KT_ASSERT(t, kernel_setsockopt(c.sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one), sizeof(one)) == 0);
    const unsigned long start = jiffies;
    unsigned probe_ms[4] = {}, reset_ms = 0;
    unsigned probes = 0, others = 0;
    auto take = [&] {
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            const tcphdr* th = tcp_of(seg);
            const unsigned at = jiffies_to_msecs(jiffies - start);
            const bool bare = seg->len == ip_hdr(seg)->ihl * 4u + th->doff * 4u;
            if (th->flags == TCPHDR_ACK && bare && ntohl(th->seq) == c.snd - 1) {
                if (probes < 4) probe_ms[probes] = at;
                probes++;
            } else if ((th->flags & TCPHDR_RST) && ntohl(th->seq) == c.snd && !reset_ms) {
                reset_ms = at;
            } else {
                others++;
            }
            kfree_skb(seg);
        }
    };
    while (sk->sk_state == TCP_ESTABLISHED && jiffies - start < 6 * HZ) {
        msleep(10);
        take();
    }
    take();  // what went with the last state change
    // Probes at 1, 1.5 and 2 s; the end at 2.5 s.
    KT_EXPECT_EQ(t, probes, 3u);
    KT_EXPECT(t, probe_ms[0] >= 950 && probe_ms[0] <= 1100);
    for (unsigned i = 1; i < 3; i++) {
        const unsigned gap = probe_ms[i] - probe_ms[i - 1];
        KT_EXPECT(t, gap >= 450 && gap <= 600);
    }
    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, sk->sk_err, ETIMEDOUT);
    KT_EXPECT(t, reset_ms >= 2400 && reset_ms <= 2700);
    KT_EXPECT_EQ(t, others, 0u);
    sysctl_tcp_keepalive_time = saved[0];
    sysctl_tcp_keepalive_intvl = saved[1];
    sysctl_tcp_keepalive_probes = saved[2];
    sock_release(c.sock);
    drain();
    down(dev);
}
