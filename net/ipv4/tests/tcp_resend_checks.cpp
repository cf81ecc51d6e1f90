// What a resend refuses to send, against a peer played by hand: a
// segment whose first copy still waits in this host's device queue, a
// segment beyond the window the peer offers now (one at SND.UNA still
// goes, as a probe of the closed window), and any segment while copies
// of earlier sends hold more memory in this host than the queue itself;
// and a resend whose route went routes again first.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

int resend(struct sock* sk, skbuff* skb) {
    spin_lock_bh(&sk->sk_lock.slock);
    const int err = tcp_retransmit_skb(sk, skb);
    spin_unlock_bh(&sk->sk_lock.slock);
    return err;
}

}  // namespace

// The device has not sent the first copy yet (the capture queue holds
// it): the timeout sends no second one; once it has, the next does.
KTEST_SUITE(tcp_resend_waits_for_host_queue) {
    flight f;
    KT_ASSERT(t, f.open("trhq%d", "reno"));
    KT_ASSERT(t, f.send(1, false) == 1);
    msleep(20);  // the segment reaches the device, which keeps it
    const unsigned long spurious = net_stats_read(NET_MIB_TCPSPURIOUSRTXHOSTQUEUES);
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    u32 seqs[4];
    KT_EXPECT_EQ(t, sent_now(seqs, 4), 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSPURIOUSRTXHOSTQUEUES), spurious + 1);
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    KT_EXPECT(t, sent_now(seqs, 4) == 1 && seqs[0] == f.seg(0));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSPURIOUSRTXHOSTQUEUES), spurious + 1);
    f.close();
}

// The peer acknowledges the first of three segments and shrinks its
// window to one segment: the second (at SND.UNA) may go again, the
// third (at the window's edge) may not.
KTEST_SUITE(tcp_resend_beyond_window_refused) {
    connection conn;
    net_device* dev = up_connected("trbw%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sk(sk)->srtt_us8 = 8 * 60000000u;
    inet_csk(sk)->rto = 60 * HZ;
    static char buf[kPeerMss];
    for (int i = 0; i < 3; i++) {
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    }
    u32 seqs[4];
    KT_ASSERT(t, sent_seqs(seqs, 4) == 3);
    plain_ack(dev, conn, conn.snd + kPeerMss, kPeerMss);
    drain();
    skbuff* second = skb_peek(&sk->sk_write_queue);
    KT_ASSERT(t, second && TCP_SKB_CB(second)->seg_seq == conn.snd + kPeerMss);
    skbuff* third = skb_peek_next(second, &sk->sk_write_queue);
    KT_ASSERT(t, third && TCP_SKB_CB(third)->seg_seq == conn.snd + 2 * kPeerMss);
    KT_EXPECT_EQ(t, resend(sk, third), -EAGAIN);
    KT_EXPECT_EQ(t, sent_seqs(seqs, 4), 0);
    KT_EXPECT_EQ(t, resend(sk, second), 0);
    KT_EXPECT(t, sent_seqs(seqs, 4) == 1 && seqs[0] == conn.snd + kPeerMss);
    abort_connection(&conn);
    down(dev);
}

// Four segments sent; the device has finished with the last one only and
// still holds the first three when the peer acknowledges them (a late
// transmit completion). Their copies then outweigh the one segment
// queued: its resend waits until the device lets them go.
KTEST_SUITE(tcp_resend_waits_for_write_memory) {
    flight f;
    KT_ASSERT(t, f.open("trwm%d", "reno"));
    // One segment a buffer: each copy the device holds is its own.
    f.sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
    KT_ASSERT(t, f.send(4, false) == 4);
    msleep(20);
    skbuff* held[4];
    int n = 0;
    while (n < 4 && (held[n] = skb_dequeue(&sent))) n++;
    KT_ASSERT(t, n == 4);
    kfree_skb(held[3]);
    f.ack(f.seg(3));
    skbuff* last = skb_peek(&f.sk->sk_write_queue);
    KT_ASSERT(t, last && TCP_SKB_CB(last)->seg_seq == f.seg(3));
    const unsigned long fails = net_stats_read(NET_MIB_TCPRETRANSFAIL);
    KT_EXPECT_EQ(t, resend(f.sk, last), -EAGAIN);
    u32 seqs[4];
    KT_EXPECT_EQ(t, sent_now(seqs, 4), 0);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPRETRANSFAIL), fails + 1);
    for (int i = 0; i < 3; i++) kfree_skb(held[i]);
    KT_EXPECT_EQ(t, resend(f.sk, last), 0);
    KT_EXPECT(t, sent_seqs(seqs, 4) == 1 && seqs[0] == f.seg(3));
    f.close();
}

// The route a segment first left on is gone when it goes again: the
// resend routes first and is cut to the new path's MSS; with the peer
// unreachable nothing goes, the socket keeps the reason as its soft error
// and offloads nothing, and the failure counts.
KTEST_SUITE(tcp_resend_routes_again) {
    struct row {
        const char* what;
        bool unreachable;  // else a host route with a 1000-byte MTU
        int want_err;
        int want_soft_err;
        u32 want_len;  // of the segment sent again
    } const rows[] = {
        {"smaller MTU", false, 0, 0, 1000 - 40},
        {"peer unreachable", true, -EHOSTUNREACH, ENETUNREACH, 0},
    };
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_connected("trra%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        inet_csk(sk)->rto = 60 * HZ;
        static char buf[kPeerMss];
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        KT_ASSERT(t, kernel_sendmsg(conn.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
        u32 seqs[4], lens[4];
        KT_ASSERT(t, sent_seqs(seqs, 4) == 1);
        const int added = r.unreachable ? add_route(net9(2), 32, 0, nullptr, true, nullptr, 0, RTN_UNREACHABLE)
                                        : host_route_metric(net9(2), dev, RTAX_MTU, 1000, true);
        KT_ASSERT(t, added == 0);
        const unsigned long fails = net_stats_read(NET_MIB_TCPRETRANSFAIL);
        bool ok = KT_EXPECT_EQ(t, resend(sk, skb_peek(&sk->sk_write_queue)), r.want_err);
        msleep(20);
        const int n = sent_now(seqs, 4, lens);
        ok &= KT_EXPECT_EQ(t, n, r.want_len ? 1 : 0);
        if (n == 1) ok &= KT_EXPECT(t, seqs[0] == conn.snd && lens[0] == r.want_len);
        ok &= KT_EXPECT_EQ(t, sk->sk_err_soft, r.want_soft_err);
        ok &= KT_EXPECT_EQ(t, sk->sk_route_caps == 0, r.unreachable);
        ok &= KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPRETRANSFAIL), fails + (r.unreachable ? 1 : 0));
        if (!ok) pr_err("tcp_resend_routes_again: %s\n", r.what);
        if (r.unreachable)
            KT_EXPECT_EQ(t, add_route(net9(2), 32, 0, nullptr, false, nullptr, 0, RTN_UNREACHABLE), 0);
        else
            KT_EXPECT_EQ(t, host_route_metric(net9(2), dev, RTAX_MTU, 1000, false), 0);
        abort_connection(&conn);
        down(dev);
    }
}
