// The receive window a connection offers, against a peer played by hand:
// how much of the buffer becomes window ("tcp_adv_win_scale"), the cap
// for peers that read the window as signed, the receive-MSS estimate from
// short segments, and the clamps under memory pressure. Also which of the
// peer's segments may change the window it offers us.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kLockedRcvbuf = 8192;  // SO_RCVBUF asked for; the socket keeps twice that

// The shift of a SYN's or SYN-ACK's window-scale option; -1 without one.
int wscale_of(const tcphdr* th) {
    const u8* ws = find_option(th, TCPOPT_WINDOW);
    return ws ? ws[2] : -1;
}

// Connects with the receive buffer fixed by SO_RCVBUF, noting the SYN's
// window and window-scale shift, and answers with a SYN-ACK carrying only
// an MSS option.
bool open_locked(net_device* dev, connection* c, u32* syn_window, int* syn_wscale) {
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c->sock)) return false;
    if (sock_set_int(c->sock, SOL_SOCKET, SO_RCVBUF, kLockedRcvbuf)) return false;
    sockaddr_in to = peer_address();
    if (kernel_connect(c->sock, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) !=
        -EINPROGRESS)
        return false;
    skbuff* syn = pop();
    if (!syn) return false;
    const tcphdr* th = tcp_of(syn);
    c->lport = ntohs(th->source);
    c->snd = ntohl(th->seq) + 1;
    c->rcv = 5001;
    *syn_window = ntohs(th->window);
    *syn_wscale = wscale_of(th);
    kfree_skb(syn);
    feed(dev, peer_segment(c->lport, c->rcv - 1, c->snd, TCPHDR_SYN | TCPHDR_ACK, 0, true));
    drain();
    return c->sock->sk->sk_state == TCP_ESTABLISHED;
}

}  // namespace

// A 16384-byte buffer becomes window as the scale says: 1/4 of it at −2,
// all of it at 0 and 31, half at 1, 3/4 at 2. The SYN and the listener's
// SYN-ACK offer whole segments of that space; the window's ceiling keeps
// one segment back. A buffer the user fixed gets no window scaling.
KTEST_SUITE(tcp_adv_win_scale_windows) {
    const int saved = sysctl_tcp_adv_win_scale;
    const struct row {
        int scale;
        u32 window;  // the SYN's and the SYN-ACK's: whole segments of the space
        u32 clamp;   // the space less one segment, at least two
    } rows[] = {
        {-2, 2 * kPeerMss, 2 * kPeerMss},       // space 4096
        {0, 11 * kPeerMss, 16384 - kPeerMss},   // space 16384
        {1, 5 * kPeerMss, 8192 - kPeerMss},     // space 8192
        {2, 8 * kPeerMss, 12288 - kPeerMss},    // space 12288
        {31, 11 * kPeerMss, 16384 - kPeerMss},  // space 16384
    };
    constexpr u16 kListenPort = 9310, kSport = 9311;
    for (const row& r : rows) {
        sysctl_tcp_adv_win_scale = r.scale;
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("tawsc%d", peers, 1);
        KT_ASSERT(t, dev);
        connection c;
        u32 syn_window = 0;
        int syn_wscale = -2;
        KT_ASSERT(t, open_locked(dev, &c, &syn_window, &syn_wscale));
        tcp_sock* tp = tcp_sk(c.sock->sk);
        KT_EXPECT_EQ(t, c.sock->sk->sk_rcvbuf, 2 * kLockedRcvbuf);
        KT_EXPECT_EQ(t, syn_window, r.window);
        KT_EXPECT_EQ(t, syn_wscale, 0);
        KT_EXPECT_EQ(t, tp->recv_window_clamp, r.clamp);
        KT_EXPECT_EQ(t, tp->recv_window_thresh, r.clamp < r.window ? r.clamp : r.window);
        KT_EXPECT(t, abort_connection(&c));

        // The listener's side: a SYN offering window scaling.
        socket* l = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
        KT_EXPECT(t, sock_set_int(l, SOL_SOCKET, SO_RCVBUF, kLockedRcvbuf) == 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kListenPort);
        a.sin_addr.s_addr = net9(1);
        KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                         kernel_listen(l, 4) == 0);
        const u8 opts[8] = {
            TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_NOP, TCPOPT_WINDOW, 3, 2};
        feed(dev,
             peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN, 0, opts, sizeof(opts), kSport));
        u32 synack_window = 0;
        int synack_wscale = -2;
        KT_EXPECT(t, take_synack_to(kSport, [&](const tcphdr* th) {
                      synack_window = ntohs(th->window);
                      synack_wscale = wscale_of(th);
                  }));
        KT_EXPECT_EQ(t, synack_window, r.window);
        KT_EXPECT_EQ(t, synack_wscale, 0);
        sock_release(l);
        drain();
        down(dev);
    }
    sysctl_tcp_adv_win_scale = saved;
}

// A scale that offers almost nothing of any buffer still lets the
// receive-buffer tuning finish: it takes the ceiling.
KTEST_SUITE(tcp_adv_win_scale_tuning_ends) {
    const int saved = sysctl_tcp_adv_win_scale;
    connection c;
    net_device* dev = up_connected("tawst%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    sysctl_tcp_adv_win_scale = -31;
    {
        // A reader that took 100000 bytes in the last receiver round trip.
        sock_owner_guard own(sk);
        tp->recv_rtt.rtt = 8;
        tp->recv_space.time = tcp_time_stamp() - 10;
        tp->recv_space.space = 1;
        tp->recv_space.seq = tp->read_seq - 100000;
        tcp_rcv_space_adjust(sk);
    }
    sysctl_tcp_adv_win_scale = saved;
    KT_EXPECT_EQ(t, sk->sk_rcvbuf, sysctl_tcp_rmem[2]);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

// Peers that take the window field as signed never see more than 32767,
// in the first window or later, when no window scale was agreed.
KTEST_SUITE(tcp_signed_window_workaround) {
    const int saved = sysctl_tcp_workaround_signed_windows;
    const struct row {
        int workaround;
        u32 initial;     // 100000 bytes of space in 20000-byte segments
        bool above_32k;  // the grown window of a connection without scaling
    } rows[] = {{0, 40000, true}, {1, 32767, false}};
    for (const row& r : rows) {
        sysctl_tcp_workaround_signed_windows = r.workaround;
        u32 wnd = 0, clamp = 0;
        u8 ws = 0;
        tcp_select_initial_window(100000, 20000, &wnd, &clamp, 1, &ws);
        KT_EXPECT_EQ(t, wnd, r.initial);

        connection c;
        net_device* dev = up_connected("tsgnw%d", &c);
        KT_ASSERT(t, dev);
        tcp_sock* tp = tcp_sk(c.sock->sk);
        KT_EXPECT_EQ(t, tp->peer_opts.recv_wscale, 0);
        {
            // As if the window had grown to its clamp with earlier data.
            sock_owner_guard own(c.sock->sk);
            tp->recv_window_thresh = tp->recv_window_clamp;
        }
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, 1000));
        KT_EXPECT_EQ(t, read_all(c.sock), 1000u);
        const u32 win = last_window(0);
        if (r.above_32k)
            KT_EXPECT(t, win > 32767);
        else
            KT_EXPECT_EQ(t, win, 32767u);
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
    sysctl_tcp_workaround_signed_windows = saved;
}

// Segments shorter than the receive-MSS estimate: two in a row of the
// same size become the estimate when they could be full segments (at
// least 536 bytes with the header, or 88 without a push, FIN, SYN or URG);
// pushed tails and tiny or differing sizes leave it alone.
KTEST_SUITE(tcp_rcv_mss_from_short_segments) {
    const struct row {
        u32 first, second;
        bool push;
        u32 estimate;
    } rows[] = {
        {300, 300, false, 300},
        {300, 300, true, TCP_MSS_DEFAULT},
        {530, 530, true, 530},  // 562 bytes with the timestamp header
        {60, 60, false, TCP_MSS_DEFAULT},
        {300, 310, false, TCP_MSS_DEFAULT},
    };
    for (const row& r : rows) {
        connection c;
        net_device* dev = up_sack_connection("trmss%d", &c);
        KT_ASSERT(t, dev);
        const inet_connection_sock* icsk = inet_csk(c.sock->sk);
        KT_EXPECT_EQ(t, icsk->delack.rcv_mss, TCP_MSS_DEFAULT);
        const u8 flags = TCPHDR_ACK | (r.push ? TCPHDR_PSH : 0);
        u8 o[12];
        feed(dev,
             peer_segment_opts(c.lport, c.rcv, c.snd, flags, r.first, o, peer_options(o, 300)));
        feed(dev, peer_segment_opts(c.lport, c.rcv + r.first, c.snd, flags, r.second, o,
                                    peer_options(o, 301)));
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->recv_next, c.rcv + r.first + r.second);
        if (!KT_EXPECT_EQ(t, icsk->delack.rcv_mss, r.estimate))
            pr_err("tcp_rcv_mss_from_short_segments: %u then %u%s\n", r.first, r.second,
                   r.push ? " pushed" : "");
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
}

// Under memory pressure a receive buffer more than half full caps the
// window's ceiling at four segments, and a writer short of room gets no
// larger send buffer; neither does one when TCP's memory has reached
// "tcp_mem"[0].
KTEST_SUITE(tcp_memory_pressure_clamps) {
    int* pressure = nullptr;
    const long saved_mem0 = sysctl_tcp_mem[0];
    const struct row {
        bool pressure;
        bool mem_low;
        bool ceiling_cut;
        bool sndbuf_grows;
    } rows[] = {
        {false, false, false, true}, {true, false, true, false}, {false, true, false, false}};
    for (const row& r : rows) {
        // The receive side: five full segments in driver buffers, unread.
        u32 peers[] = {net9(2)};
        net_device* dev = up_with("tmprs%d", peers, 1);
        KT_ASSERT(t, dev);
        connection c;
        u32 syn_window = 0;
        int syn_wscale = 0;
        KT_ASSERT(t, open_locked(dev, &c, &syn_window, &syn_wscale));
        struct sock* sk = c.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        pressure = sk->sk_prot->memory_pressure;
        const u32 ceiling = tp->recv_window_thresh;
        KT_EXPECT(t, ceiling > 4 * kPeerMss);
        *pressure = r.pressure;
        // Pressure lasts only while TCP's pool is above "tcp_mem"[0].
        if (r.mem_low || r.pressure) sysctl_tcp_mem[0] = 0;
        for (u32 i = 0; i < 5; i++)
            feed(dev, in_driver_buffer(peer_segment(c.lport, c.rcv + i * kPeerMss, c.snd,
                                                    TCPHDR_ACK, kPeerMss)));
        KT_EXPECT_EQ(t, tp->recv_next, c.rcv + 5 * kPeerMss);
        msleep(250);  // the delayed ACK for the last segment
        if (!KT_EXPECT_EQ(t, tp->recv_window_thresh, r.ceiling_cut ? 4 * kPeerMss : ceiling))
            pr_err("tcp_memory_pressure_clamps: %d of %d bytes of buffer in use\n",
                   atomic_read(&sk->sk_rmem_alloc), sk->sk_rcvbuf);
        *pressure = 0;
        KT_EXPECT(t, abort_connection(&c));

        // The send side: a writer fills a small send buffer, then the peer
        // ACKs it all.
        connection w;
        KT_ASSERT(t, open_connection(dev, &w));
        sk = w.sock->sk;
        tp = tcp_sk(sk);
        sk->sk_sndbuf = 4096;
        *pressure = r.pressure;
        static char buf[kPeerMss];
        int n;
        do {
            kvec v = {buf, sizeof(buf)};
            msghdr m = {};
            m.msg_flags = MSG_DONTWAIT;
            n = kernel_sendmsg(w.sock, &m, &v, 1, sizeof(buf));
        } while (n > 0);
        KT_EXPECT_EQ(t, n, -EAGAIN);
        KT_EXPECT(t, test_bit(SOCK_NOSPACE, &w.sock->flags));
        drain();
        plain_ack(dev, w, tp->send_next, 65535);
        KT_EXPECT_EQ(t, tp->send_unacked, tp->send_next);
        if (!KT_EXPECT_EQ(t, sk->sk_sndbuf > 4096, r.sndbuf_grows))
            pr_err("tcp_memory_pressure_clamps: send buffer %d\n", sk->sk_sndbuf);
        *pressure = 0;
        sysctl_tcp_mem[0] = saved_mem0;
        KT_EXPECT(t, abort_connection(&w));
        down(dev);
    }
    // Entering pressure is counted once, however often it is asked for.
    if (pressure) {
        const unsigned long entered = net_stats_read(NET_MIB_TCPMEMORYPRESSURES);
        tcp_prot.enter_memory_pressure(nullptr);
        tcp_prot.enter_memory_pressure(nullptr);
        KT_EXPECT_EQ(t, *pressure, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPMEMORYPRESSURES), entered + 1);
        *pressure = 0;
    }
}

// The peer's window is taken from a segment newer than the last one that
// set it (a later sequence number, or an ACK of new data); one no newer
// may only open it, so a reordered old ACK cannot close it again.
KTEST_SUITE(tcp_peer_window_update_rule) {
    connection c;
    net_device* dev = up_connected("tpwur%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    static char data[100];
    kvec v = {data, sizeof(data)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(c.sock, &m, &v, 1, sizeof(data)) == static_cast<int>(sizeof(data)));
    drain();
    const struct row {
        u32 seq_step;  // the peer's sequence number past the first
        u32 acked;     // bytes of ours it acknowledges
        u32 data;      // bytes it carries
        u16 window;
        u32 taken;  // our view of its window after it
    } rows[] = {
        {0, 0, 0, 20000, 20000},  // newer than the SYN-ACK
        {0, 0, 0, 10000, 20000},  // same segment, smaller: ignored
        {0, 0, 0, 30000, 30000},  // same segment, larger: taken
        {0, 0, 1, 10000, 30000},  // data at the same sequence: ignored
        {1, 0, 0, 10000, 10000},  // a later sequence number
        {1, 100, 0, 5000, 5000},  // new data acknowledged
    };
    for (const row& r : rows) {
        feed(dev, with_window(peer_segment(c.lport, c.rcv + r.seq_step, c.snd + r.acked, TCPHDR_ACK,
                                           r.data),
                              r.window));
        if (!KT_EXPECT_EQ(t, tp->send_window, r.taken))
            pr_err("tcp_peer_window_update_rule: window %u at +%u acking %u\n", r.window,
                   r.seq_step, r.acked);
    }
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

// A listener's window clamp holds for its connections: the SYN-ACK offers
// no more, with no window scaling it would not need, and the accepted
// child keeps the clamp.
KTEST_SUITE(tcp_listener_window_clamp_passes_to_child) {
    constexpr int kTcpWindowClamp = 10;  // the TCP-level option number
    constexpr u16 kListenPort = 9320, kSport = 9321;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tlwcl%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    KT_EXPECT(t, tcp_set_int(l, kTcpWindowClamp, 3000) == 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kListenPort);
    a.sin_addr.s_addr = net9(1);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                     kernel_listen(l, 4) == 0);
    const u8 opts[8] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_NOP, TCPOPT_WINDOW,
                        3,          2};
    feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN, 0, opts, sizeof(opts), kSport));
    u32 isn = 0, window = 0;
    int wscale = -2;
    KT_ASSERT(t, take_synack_to(kSport, [&](const tcphdr* th) {
                  isn = ntohl(th->seq);
                  window = ntohs(th->window);
                  wscale = wscale_of(th);
              }));
    KT_EXPECT_EQ(t, window, 2 * kPeerMss);
    KT_EXPECT_EQ(t, wscale, 0);
    feed(dev, peer_segment_opts(kListenPort, 1001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, kSport));
    socket* child = nullptr;
    KT_ASSERT(t, kernel_accept(l, &child, O_NONBLOCK) == 0);
    KT_EXPECT_EQ(t, tcp_get_int(child, kTcpWindowClamp), 3000);
    // Reset, so that no FIN is resent to a later suite's peer.
    connection accepted;
    accepted.sock = child;
    KT_EXPECT(t, abort_connection(&accepted));
    sock_release(l);
    drain();
    down(dev);
}

// Segments outside the window the box offers are dropped with an ACK at
// once and put the connection in quick-ACK mode: in-sequence data or a
// bare FIN while the window is zero, and data at the window's edge.
KTEST_SUITE(tcp_out_of_window_segments) {
    struct row {
        const char* what;
        bool zero_window;
        bool at_edge;
        u8 flags;
        u32 len;
    } rows[] = {
        {"data at a zero window", true, false, TCPHDR_ACK, 100},
        {"a FIN at a zero window", true, false, TCPHDR_ACK | TCPHDR_FIN, 0},
        {"data at the window's edge", false, true, TCPHDR_ACK, 100},
    };
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_connected("toow%d", &conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        inet_connection_sock* icsk = inet_csk(sk);
        drain();
        if (r.zero_window) {
            tp->recv_window = 0;
            tp->window_update_seq = tp->recv_next;
        }
        const u32 next = tp->recv_next;
        const s32 win = static_cast<s32>(tp->window_update_seq + tp->recv_window - next);
        const u32 seq = r.at_edge ? next + static_cast<u32>(win > 0 ? win : 0) : next;
        icsk->delack.pingpong = 1;
        icsk->delack.ato = TCP_ATO_MIN * 4;
        feed(dev, peer_segment(conn.lport, seq, conn.snd, r.flags, r.len));
        // An ACK of what the box had, before any timer could send one.
        skbuff* ack = pop();
        const bool acked = ack && ntohl(tcp_of(ack)->ack_seq) == next;
        if (ack) kfree_skb(ack);
        drain();
        const bool ok = tp->recv_next == next && sk->sk_state == TCP_ESTABLISHED && acked &&
                        icsk->delack.pingpong == 0 && icsk->delack.ato == TCP_ATO_MIN;
        if (!KT_EXPECT(t, ok))
            pr_err("tcp_out_of_window_segments: %s: rcv_next +%u state %d acked %d pingpong %d ato %u\n", r.what,
                   tp->recv_next - next, sk->sk_state, acked, icsk->delack.pingpong, icsk->delack.ato);
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}

// The receive buffer follows the reader's best period: a slower one keeps
// the best amount as the mark, so a later period below it grows nothing.
KTEST_SUITE(tcp_rcv_space_keeps_peak) {
    const int saved = sysctl_tcp_rmem[2];
    sysctl_tcp_rmem[2] = 4 << 20;
    connection c;
    net_device* dev = up_connected("trspk%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    // A period of `copied` bytes, one receiver round trip long.
    auto period = [&](u32 copied) {
        sock_owner_guard own(sk);
        tp->recv_rtt.rtt = 8;
        tp->recv_space.time = tcp_time_stamp() - 10;
        tp->recv_space.seq = tp->read_seq - copied;
        tcp_rcv_space_adjust(sk);
    };
    {
        sock_owner_guard own(sk);
        tp->recv_space.space = 90000;
    }
    period(100000);
    KT_EXPECT_EQ(t, tp->recv_space.space, 100000u);
    const int rcvbuf = sk->sk_rcvbuf;
    period(10000);
    KT_EXPECT_EQ(t, tp->recv_space.space, 100000u);
    period(95000);
    KT_EXPECT_EQ(t, sk->sk_rcvbuf, rcvbuf);
    KT_EXPECT_EQ(t, tp->recv_space.space, 100000u);
    sysctl_tcp_rmem[2] = saved;
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

// The receiver's per-window round trip ends with the segment that brings
// RCV.NXT to the measured window's end: a measurement begun 50 ms ago for
// the next 100 bytes gives its sample on those 100 bytes, and the next
// one ends a window past the new RCV.NXT.
KTEST_SUITE(tcp_rcv_rtt_ends_with_window) {
    connection c;
    net_device* dev = up_connected("trrtt%d", &c);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(c.sock->sk);
    tp->recv_rtt.rtt = 0;
    tp->recv_rtt.seq = c.rcv + 100;
    tp->recv_rtt.time = tcp_time_stamp() - 50;
    feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, 100));
    KT_EXPECT_EQ(t, tp->recv_next, c.rcv + 100);
    KT_EXPECT(t, tp->recv_rtt.rtt >= 8 * 50 && tp->recv_rtt.rtt < 8 * 60);
    KT_EXPECT_EQ(t, tp->recv_rtt.seq, tp->recv_next + tp->recv_window);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
