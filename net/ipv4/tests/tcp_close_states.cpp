// The end of a connection this host closes first, against a peer played
// by hand: FIN-WAIT-2 under a socket its owner still holds outlives
// "tcp_fin_timeout" and takes the peer's data; the peer's FIN moves it to
// TIME-WAIT, where a resent FIN is ACKed again and restarts the wait of a
// minute; when the wait ends the connection is gone (the peer then meets
// a reset) and the time-wait and orphan counts are back. A SYN from the
// same peer port for a listener's port in TIME-WAIT starts a new
// connection at once when its sequence is past the old one's.
#include <net/tcp_metrics.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kData = 100;

// The ACKs sent since the last call: how many, and the last one's number.
int acks_sent(u32* last_ack) {
    int n = 0;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags == TCPHDR_ACK) {
            n++;
            *last_ack = ntohl(th->ack_seq);
        }
        kfree_skb(seg);
    }
    return n;
}

// Whether a reset came back for a segment the peer sends now.
bool peer_meets_reset(net_device* dev, const connection& c) {
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 1));
    bool reset = false;
    while (skbuff* seg = pop()) {
        reset |= (tcp_of(seg)->flags & TCPHDR_RST) != 0;
        kfree_skb(seg);
    }
    return reset;
}

}  // namespace

KTEST_SUITE(tcp_fin_wait2_and_time_wait) {
    // Held: the owner shuts its side down and reads the peer's last data.
    // Orphan: the owner closes; its FIN-WAIT-2 waits for the peer's FIN.
    constexpr bool kOrphan[] = {false, true};
    for (const bool orphan : kOrphan) {
        connection c;
        net_device* dev = up_connected("tcls%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        const int saved_fin_timeout = sysctl_tcp_fin_timeout, saved_metrics = sysctl_tcp_no_metrics_save;
        sysctl_tcp_fin_timeout = orphan ? 30 * HZ : HZ;
        sysctl_tcp_no_metrics_save = 1;  // later suites' connections to the peer start afresh
        const int tw0 = tcp_tw_count(), orphans0 = atomic_read(&tcp_orphan_count);
        sock_hold(sk);  // read after an orphan is gone; ours until the end
        if (orphan)
            sock_release(c.sock);
        else
            KT_EXPECT_EQ(t, kernel_sock_shutdown(c.sock, SHUT_WR), 0);
        skbuff* fin = pop();
        KT_ASSERT(t, fin);
        KT_EXPECT(t, (tcp_of(fin)->flags & TCPHDR_FIN) && ntohl(tcp_of(fin)->seq) == c.snd);
        kfree_skb(fin);
        c.snd++;
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
        KT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT2);
        if (!orphan) {
            // Past "tcp_fin_timeout": still there, nothing sent.
            msleep(2 * HZ);
            KT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT2);
            KT_EXPECT(t, !pop(ETH_P_IP, false));
            feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, kData));
            c.rcv += kData;
            char buf[2 * kData];
            kvec v = {buf, sizeof(buf)};
            msghdr m = {};
            KT_EXPECT_EQ(t, kernel_recvmsg(c.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), static_cast<int>(kData));
            KT_EXPECT(t, buf[0] == 0x5a && buf[kData - 1] == 0x5a);
        }
        drain();
        // The peer's FIN: ACKed, TIME-WAIT for a minute.
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_FIN | TCPHDR_ACK, 0));
        u32 acked = 0;
        KT_EXPECT_EQ(t, acks_sent(&acked), 1);
        KT_EXPECT_EQ(t, acked, c.rcv + 1);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_TIME_WAIT);
        KT_EXPECT_EQ(t, tcp_tw_count(), tw0 + 1);
        // (A timer this far out may run up to 1/256 of its time late.)
        constexpr long kLatest = 60 * HZ + 60 * HZ / 256 + 1;
        const unsigned long first_end = sk->sk_timer.expiry;
        long left = static_cast<long>(first_end - jiffies);
        KT_EXPECT(t, timer_pending(&sk->sk_timer) && left > 59 * HZ && left <= kLatest);
        // The peer missed our ACK and sends its FIN again: ACKed again,
        // and the minute starts anew.
        msleep(HZ);
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_FIN | TCPHDR_ACK, 0));
        KT_EXPECT_EQ(t, acks_sent(&acked), 1);
        KT_EXPECT_EQ(t, acked, c.rcv + 1);
        left = static_cast<long>(sk->sk_timer.expiry - jiffies);
        KT_EXPECT(t, sk->sk_state == TCP_TIME_WAIT && left > 59 * HZ && left <= kLatest);
        KT_EXPECT(t, static_cast<long>(sk->sk_timer.expiry - first_end) >= HZ / 2);
        // The wait ends (brought forward rather than slept through).
        sk_reset_timer(sk, &sk->sk_timer, jiffies + 1);
        msleep(50);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        KT_EXPECT_EQ(t, tcp_tw_count(), tw0);
        KT_EXPECT_EQ(t, atomic_read(&tcp_orphan_count), orphans0);
        KT_EXPECT(t, peer_meets_reset(dev, c));
        if (!orphan) sock_release(c.sock);
        sock_put(sk);
        sysctl_tcp_fin_timeout = saved_fin_timeout;
        sysctl_tcp_no_metrics_save = saved_metrics;
        drain();
        down(dev);
    }
}

// An accepted connection that this host closed first waits in TIME-WAIT;
// the peer connects again from the same port. A SYN past the old
// sequence space gets a SYN-ACK whose sequence lies 65,537 past the old
// send space, the time-wait ends, and the peer's ACK makes a child the
// listener hands out. A SYN inside the old space gets the time-wait's
// ACK, and the time-wait stays.
KTEST_SUITE(tcp_time_wait_new_incarnation) {
    constexpr u16 kPort = 9600, kSport = 41000;
    const struct {
        bool past;  // the new SYN's sequence past the old connection's
    } rows[] = {{true}, {false}};
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ttwi%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kPort, 4);
    KT_ASSERT(t, l);
    const int saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;  // later suites' connections to the peer start afresh
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    for (const auto& row : rows) {
        // The first incarnation: accepted, closed here first, the peer's
        // FIN taken: TIME-WAIT.
        const u32 peer_isn = 7000;
        feed(dev, peer_segment_opts(kPort, peer_isn, 0, TCPHDR_SYN, 0, mss, 4, kSport));
        u32 isn = 0;
        KT_ASSERT(t, take_synack_to(kSport, [&](const tcphdr* th) { isn = ntohl(th->seq); }));
        feed(dev, peer_segment_opts(kPort, peer_isn + 1, isn + 1, TCPHDR_ACK, 0, nullptr, 0, kSport));
        socket* child = nullptr;
        KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
        struct sock* sk = child->sk;
        sock_hold(sk);
        sock_release(child);
        drain();
        const u32 fin_end = isn + 2;
        feed(dev, peer_segment_opts(kPort, peer_isn + 1, fin_end, TCPHDR_FIN | TCPHDR_ACK, 0, nullptr, 0, kSport));
        drain();
        KT_ASSERT(t, sk->sk_state == TCP_TIME_WAIT);
        const int tw = tcp_tw_count();
        // The peer's new SYN from the same port.
        const u32 new_isn = row.past ? peer_isn + 100000 : peer_isn;
        feed(dev, peer_segment_opts(kPort, new_isn, 0, TCPHDR_SYN, 0, mss, 4, kSport));
        u8 flags = 0;
        u32 seq = 0, ack = 0;
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            if (ntohs(th->dest) == kSport && !flags) {
                flags = th->flags;
                seq = ntohl(th->seq);
                ack = ntohl(th->ack_seq);
            }
            kfree_skb(seg);
        }
        if (row.past) {
            KT_EXPECT_EQ(t, flags, TCPHDR_SYN | TCPHDR_ACK);
            KT_EXPECT_EQ(t, seq, fin_end + 65537);
            KT_EXPECT_EQ(t, ack, new_isn + 1);
            KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
            KT_EXPECT_EQ(t, tcp_tw_count(), tw - 1);
            feed(dev, peer_segment_opts(kPort, new_isn + 1, seq + 1, TCPHDR_ACK, 0, nullptr, 0, kSport));
            socket* again = nullptr;
            KT_EXPECT_EQ(t, kernel_accept(l, &again, O_NONBLOCK), 0);
            if (again) {
                KT_EXPECT_EQ(t, again->sk->sk_state, TCP_ESTABLISHED);
                connection c;
                c.sock = again;
                abort_connection(&c);
            }
        } else {
            KT_EXPECT_EQ(t, flags, TCPHDR_ACK);
            KT_EXPECT_EQ(t, seq, fin_end);
            KT_EXPECT_EQ(t, ack, peer_isn + 2);
            KT_EXPECT_EQ(t, sk->sk_state, TCP_TIME_WAIT);
            KT_EXPECT_EQ(t, tcp_tw_count(), tw);
            sk_reset_timer(sk, &sk->sk_timer, jiffies + 1);
            msleep(50);
            KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        }
        sock_put(sk);
        drain();
    }
    sysctl_tcp_no_metrics_save = saved_metrics;
    sock_release(l);
    down(dev);
}
