// Segments refused by this host's own queue, against a peer played by
// hand behind a capturing device whose queue is stopped and one packet
// long: a refused send is local congestion and reduces the window (CWR);
// a refused resend after a timeout is tried again within half a second
// and does not back the timer off; so is a refused keepalive probe,
// which is not counted as unanswered; a refused reset is counted as an
// abort that failed.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

}  // namespace

KTEST_SUITE(tcp_local_congestion) {
    flight f;
    KT_ASSERT(t, f.open("tlcon%d", "reno"));
    f.tp->cwnd = 20;
    // One segment a buffer: each is a send of its own.
    f.sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    const unsigned long queue_len = f.dev->tx_queue_len;
    // The first segment leaves (and is lost); of the next five the first
    // waits in the stopped queue, the rest find it full.
    KT_ASSERT(t, f.send(1) == 1);
    f.dev->tx_queue_len = 1;
    netif_tx_stop_all_queues(f.dev);
    KT_ASSERT(t, f.send(5, false) == 5);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->ca_state, TCP_CA_CWR);
    KT_EXPECT(t, f.tp->ssthresh < 20u);
    KT_EXPECT(t, tcp_send_head(f.sk) != nullptr);

    // A timeout whose resend of the first segment the full queue refuses.
    const u8 backoff = inet_csk(f.sk)->backoff;
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->backoff, backoff);
    KT_EXPECT_EQ(t, inet_csk(f.sk)->pending_event, ICSK_TIME_RETRANS);
    KT_EXPECT(t, !time_after(inet_csk(f.sk)->event_time, jiffies + TCP_RESOURCE_PROBE_INTERVAL));

    // The queue drains: everything reaches the peer.
    f.dev->tx_queue_len = queue_len;
    netif_tx_wake_all_queues(f.dev);
    for (int round = 0; round < 8 && f.tp->send_unacked != f.tp->queued_end_seq; round++) {
        u32 seqs[48];
        sent_seqs(seqs, 48);
        f.ack(f.tp->send_next);
    }
    KT_EXPECT_EQ(t, f.tp->send_unacked, f.tp->queued_end_seq);
    f.close();
}

// An idle connection with keepalive after 1 s, probes 5 s apart; the
// device queue is stopped and full (an ACK waits in it) when the first
// probe is due. The refused probe is tried again 0.5 s later, and goes
// out once the queue drains, not an interval later.
KTEST_SUITE(tcp_local_congestion_keepalive) {
    connection conn;
    net_device* dev = up_connected("tlcka%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    KT_ASSERT(t, sock_set_int(conn.sock, IPPROTO_TCP, 4, 1) == 0 && sock_set_int(conn.sock, IPPROTO_TCP, 5, 5) == 0 &&
                     sock_set_int(conn.sock, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
    const unsigned long queue_len = dev->tx_queue_len;
    dev->tx_queue_len = 1;
    netif_tx_stop_all_queues(dev);
    spin_lock_bh(&sk->sk_lock.slock);
    tcp_sk(sk)->last_ack_recv_stamp = tcp_time_stamp();
    tcp_send_ack(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
    const unsigned long start = jiffies;
    msleep(1200);
    KT_EXPECT_EQ(t, inet_csk(sk)->probes_out, 0);
    KT_EXPECT(t, timer_pending(&sk->sk_timer) && !time_after(sk->sk_timer.expiry, jiffies + TCP_RESOURCE_PROBE_INTERVAL));
    dev->tx_queue_len = queue_len;
    netif_tx_wake_all_queues(dev);
    // The waiting ACK, then the probe below SND.UNA.
    unsigned long probed = 0;
    while (!probed && jiffies - start < 8 * HZ) {
        while (skbuff* seg = skb_dequeue(&sent)) {
            skb_pull(seg, ETH_HLEN);
            skb_reset_network_header(seg);
            if (ntohl(tcp_of(seg)->seq) == conn.snd - 1) probed = jiffies;
            kfree_skb(seg);
        }
        msleep(10);
    }
    KT_EXPECT(t, probed && jiffies_to_msecs(probed - start) < 2000);
    KT_EXPECT_EQ(t, inet_csk(sk)->probes_out, 1);
    abort_connection(&conn);
    down(dev);
}

// An aborting close while the device queue is stopped and full: the
// reset cannot go, and is counted as failed (it is never sent again).
KTEST_SUITE(tcp_local_congestion_reset_counted) {
    connection conn;
    net_device* dev = up_connected("tlcrst%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    const unsigned long queue_len = dev->tx_queue_len;
    dev->tx_queue_len = 1;
    netif_tx_stop_all_queues(dev);
    spin_lock_bh(&sk->sk_lock.slock);
    tcp_send_ack(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
    const unsigned long failed = net_stats_read(NET_MIB_TCPABORTFAILED);
    const long resets = tcp_stats_read(TCP_MIB_OUTRSTS);
    KT_ASSERT(t, abort_connection(&conn));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTFAILED), failed + 1);
    KT_EXPECT_EQ(t, tcp_stats_read(TCP_MIB_OUTRSTS), resets + 1);
    dev->tx_queue_len = queue_len;
    netif_tx_wake_all_queues(dev);
    drain();
    down(dev);
}
