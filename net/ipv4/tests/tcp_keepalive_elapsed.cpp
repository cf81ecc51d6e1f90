// The keepalive counts idle time from whatever the peer sent last, data
// or ACK: data that carry an old ACK still show the peer is alive, and a
// new idle time set on a connection already idle for a while is shortened
// by that while. A connection that ends (a reset, a disconnect) stops
// its keepalive timer.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kKeepIdle = 4;  // the TCP-level option number

}  // namespace

KTEST_SUITE(tcp_keepalive_elapsed_time) {
    struct row {
        unsigned idle_before_ms;  // silence before the 2 s idle time is set
        unsigned data_at_ms;      // 0: no data; else old-ACK data this long after
        unsigned probe_from, probe_to;
    } rows[] = {
        // Timer at 2 s finds data 0.5 s old: it waits 1.5 s more.
        {0, 1500, 3400, 3700},
        // Already a second idle: the probe comes a second after setting.
        {1000, 0, 950, 1150},
    };
    for (const row& r : rows) {
        connection c;
        net_device* dev = up_connected("tkae%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        tcp_sk(sk)->last_ack_recv_stamp = inet_csk(sk)->delack.lrcvtime = tcp_time_stamp();
        int one = 1;
        KT_ASSERT(t, kernel_setsockopt(c.sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&one), sizeof(one)) == 0);
        if (r.idle_before_ms) msleep(r.idle_before_ms);
        drain();
        const unsigned long start = jiffies;
        KT_ASSERT(t, tcp_set_int(c.sock, kKeepIdle, 2) == 0);
        unsigned probe_ms = 0;
        bool fed = false;
        while (!probe_ms && jiffies - start < 5 * HZ) {
            msleep(10);
            const unsigned at = jiffies_to_msecs(jiffies - start);
            if (r.data_at_ms && !fed && at >= r.data_at_ms) {
                // Data whose ACK is one behind what the peer acked before.
                feed(dev, peer_segment(c.lport, c.rcv, c.snd - 1, TCPHDR_ACK | TCPHDR_PSH, 10));
                fed = true;
            }
            while (skbuff* seg = pop(ETH_P_IP, false)) {
                const tcphdr* th = tcp_of(seg);
                const bool bare = seg->len == ip_hdr(seg)->ihl * 4u + th->doff * 4u;
                if (th->flags == TCPHDR_ACK && bare && ntohl(th->seq) == c.snd - 1 && !probe_ms) probe_ms = at;
                kfree_skb(seg);
            }
        }
        KT_EXPECT(t, probe_ms >= r.probe_from && probe_ms <= r.probe_to);
        if (r.data_at_ms) KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, c.rcv + 10);
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
}

KTEST_SUITE(tcp_keepalive_stops_with_connection) {
    constexpr bool kByReset[] = {true, false};
    for (const bool by_reset : kByReset) {
        connection c;
        net_device* dev = up_connected("tkast%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        KT_ASSERT(t, sock_set_int(c.sock, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
        KT_EXPECT(t, timer_pending(&sk->sk_timer));
        if (by_reset) {
            feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_RST, 0));
        } else {
            lock_sock(sk);
            (void)sk->sk_prot->disconnect(sk, 0);
            release_sock(sk);
        }
        KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        if (!KT_EXPECT(t, !timer_pending(&sk->sk_timer))) pr_err("tcp_keepalive_stops_with_connection: reset %d\n", by_reset);
        sock_release(c.sock);
        drain();
        down(dev);
    }
}
