// The receive window a connection offers, against a peer played by hand:
// it starts small and grows with the data that arrive, to the buffer's
// limit while the reader keeps up; when the buffers of unread data cost
// more than the buffer holds, the buffer grows to take them while TCP
// has memory to give, and at its ceiling the window starts over from two
// segments.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

using namespace tcp_peer_fixture;

// Full segments read as they come: the window grows by about two
// segments per segment, from the initial 20 segments to the clamp the
// buffer sets.
KTEST_SUITE(tcp_window_grows_with_data) {
    connection conn;
    net_device* dev = up_sack_connection("twin%d", &conn);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(conn.sock->sk);
    const u8 ws = tp->peer_opts.recv_wscale;
    const u32 initial = tp->recv_window;
    const u32 clamp = tp->recv_window_clamp;
    KT_EXPECT(t, initial < 20 * kPeerMss + (1u << ws));
    KT_EXPECT(t, clamp > 4 * initial);
    u32 seq = conn.rcv;
    u32 tsval = 1000;
    u32 win = 0;
    int segs = 0;
    bool fits = true;
    for (; segs < 120 && win + (1u << ws) <= clamp; segs++) {
        // The peer never sends beyond what was offered.
        fits &= win == 0 || kFlightMss <= win;
        u8 o[12];
        const u32 olen = peer_options(o, tsval++);
        feed(dev, peer_segment_opts(conn.lport, seq, conn.snd, TCPHDR_ACK, kFlightMss, o, olen));
        seq += kFlightMss;
        KT_EXPECT_EQ(t, read_all(conn.sock), kFlightMss);
        win = last_window(win, ws);
    }
    KT_EXPECT(t, fits);
    // 2 × 1,460 a segment from 29,200 bytes.
    const int expect = static_cast<int>((clamp - initial) / (2 * kPeerMss)) + 2;
    if (!KT_EXPECT(t, win + (1u << ws) > clamp && segs <= expect))
        pr_err("tcp_window_grows_with_data: window %u of clamp %u after %d segments (initial %u)\n", win, clamp, segs,
               initial);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}

// Tiny segments in large driver buffers behind a hole (out of order and
// each arriving before the last queued one, so none is merged into
// another): their memory passes the buffer. Below
// "tcp_rmem"[2] the buffer grows to hold them; at it, the window's
// ceiling drops to two segments at each pruning (the segments after the
// last one grow it a little), so once the reader has taken everything
// the window offered is well below where it started.
KTEST_SUITE(tcp_prune_grows_buffer_or_clamps_window) {
    const int saved = sysctl_tcp_rmem[2];
    struct row {
        const char* what;
        bool at_ceiling;
    } rows[] = {{"below the ceiling", false}, {"at the ceiling", true}};
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_connected("tprune%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        const int rcvbuf = sk->sk_rcvbuf;
        if (r.at_ceiling) sysctl_tcp_rmem[2] = rcvbuf;
        constexpr u32 kTiny = 100;
        const u32 initial = tp->recv_window;
        const u32 edge = tp->window_update_seq + initial;
        const u32 first = conn.rcv + kTiny;
        const u32 seq = first + (edge - first) / kTiny * kTiny;
        const unsigned long prunes = net_stats_read(NET_MIB_PRUNECALLED);
        for (u32 s = seq - kTiny; !before(s, first); s -= kTiny) {
            feed(dev, in_driver_buffer(peer_segment(conn.lport, s, conn.snd, TCPHDR_ACK, kTiny)));
            drain();
        }
        feed(dev, in_driver_buffer(peer_segment(conn.lport, conn.rcv, conn.snd, TCPHDR_ACK, kTiny)));
        drain();
        // Pruning ran, and every byte inside the window was kept.
        KT_EXPECT(t, net_stats_read(NET_MIB_PRUNECALLED) > prunes);
        KT_EXPECT_EQ(t, tp->recv_next, seq);
        KT_EXPECT_EQ(t, read_all(conn.sock), seq - conn.rcv);
        if (r.at_ceiling) {
            KT_EXPECT_EQ(t, sk->sk_rcvbuf, rcvbuf);
            feed(dev, peer_segment(conn.lport, seq, conn.snd, TCPHDR_ACK, kTiny));
            read_all(conn.sock);
            const u32 win = last_window(~0u);
            if (!KT_EXPECT(t, win < initial / 2))
                pr_err("tcp_prune_grows_buffer_or_clamps_window: %s: window %u\n", r.what, win);
        } else if (!KT_EXPECT(t, sk->sk_rcvbuf > rcvbuf)) {
            pr_err("tcp_prune_grows_buffer_or_clamps_window: %s: buffer %d\n", r.what, sk->sk_rcvbuf);
        }
        sysctl_tcp_rmem[2] = saved;
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}
