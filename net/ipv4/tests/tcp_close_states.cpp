// The end of a connection this host closes first, against a peer played
// by hand: FIN-WAIT-2 under a socket its owner still holds outlives
// "tcp_fin_timeout" and takes the peer's data; the peer's FIN moves it to
// TIME-WAIT, where a resent FIN is ACKed again and restarts the wait of a
// minute; when the wait ends the connection is gone (the peer then meets
// a reset) and the time-wait and orphan counts are back. A SYN from the
// same peer port for a listener's port in TIME-WAIT starts a new
// connection at once when its sequence or timestamp is past the old
// one's; a reset ends the time-wait unless "tcp_rfc1337" is on. The full
// socket is gone once the connection waits: a small time-wait sock keeps
// its place in the tables.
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

// The time-wait sock holding local port `lport` to the peer's `pport`,
// referenced for the caller; null when there is none.
inet_timewait_sock* find_tw(u16 lport, u16 pport = kPeerPort) {
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, net9(2), htons(pport), net9(1), lport, 0);
    if (sk && sk->sk_state == TCP_TIME_WAIT) return inet_twsk(sk);
    if (sk) sock_put(sk);
    return nullptr;
}

// Whether `tw` is still in the tables.
bool tw_alive(const inet_timewait_sock* tw) { return !hlist_unhashed(&tw->sk_node); }

// Ends the time-wait now, as the death row does when its time comes: due
// in the calendar's next slot.
void expire_time_wait(inet_timewait_sock* tw) {
    inet_twsk_schedule(tw, &tcp_death_row, 1, TCP_TIMEWAIT_LEN);
    msleep(2 << INET_TWDR_RECYCLE_TICK_LOG);
}

void end_row(inet_timewait_sock* tw);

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
        inet_timewait_sock* tw = nullptr;
        if (!orphan) {
            KT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT2);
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
        } else {
            // The orphan's wait is within the time-wait length: a
            // time-wait sock waits in FIN-WAIT-2 for the rest.
            KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
            tw = find_tw(c.lport);
            KT_ASSERT(t, tw);
            KT_EXPECT_EQ(t, tw->final_state, TCP_FIN_WAIT2);
            const long wait = static_cast<long>(tw->death_stamp - jiffies);
            KT_EXPECT(t, wait > 29 * HZ && wait <= 30 * HZ);
            KT_EXPECT_EQ(t, tcp_tw_count(), tw0 + 1);
        }
        drain();
        // The peer's FIN: ACKed, TIME-WAIT for a minute.
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_FIN | TCPHDR_ACK, 0));
        u32 acked = 0;
        KT_EXPECT_EQ(t, acks_sent(&acked), 1);
        KT_EXPECT_EQ(t, acked, c.rcv + 1);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        if (!tw) tw = find_tw(c.lport);
        KT_ASSERT(t, tw);
        KT_EXPECT_EQ(t, tw->final_state, TCP_TIME_WAIT);
        KT_EXPECT_EQ(t, tcp_tw_count(), tw0 + 1);
        const unsigned long first_end = tw->death_stamp;
        long left = static_cast<long>(first_end - jiffies);
        KT_EXPECT(t, left > 59 * HZ && left <= static_cast<long>(TCP_TIMEWAIT_LEN));
        // The peer missed our ACK and sends its FIN again: ACKed again,
        // and the minute starts anew.
        msleep(HZ);
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_FIN | TCPHDR_ACK, 0));
        KT_EXPECT_EQ(t, acks_sent(&acked), 1);
        KT_EXPECT_EQ(t, acked, c.rcv + 1);
        left = static_cast<long>(tw->death_stamp - jiffies);
        KT_EXPECT(t, tw_alive(tw) && left > 59 * HZ && left <= static_cast<long>(TCP_TIMEWAIT_LEN));
        KT_EXPECT(t, static_cast<long>(tw->death_stamp - first_end) >= HZ / 2);
        // The wait ends (brought forward rather than slept through).
        expire_time_wait(tw);
        KT_EXPECT(t, !tw_alive(tw));
        inet_twsk_put(tw);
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

// An orphan waiting for its peer's FIN as a FIN-WAIT-2 time-wait sock,
// and what a segment from the peer does to it: data (or a FIN past what
// it took) draw a reset and end it, a reset ends it silently, a segment
// outside its window gets its ACK, and the FIN moves it to TIME-WAIT with
// an ACK that echoes the FIN's timestamp. With "tcp_max_tw_buckets" at 0
// no time-wait sock is made ("TCPTimeWaitOverflow") and late segments
// meet resets.
KTEST_SUITE(tcp_fin_wait2_time_wait_sock) {
    enum class then { data, late_fin, reset, outside, fin, overflow };
    const struct {
        then what;
        u8 answer;        // the flags of what the peer gets back
        u8 state;         // the time-wait sock's state after (0: gone)
    } rows[] = {
        {then::data, TCPHDR_RST, 0},           {then::late_fin, TCPHDR_RST, 0},
        {then::reset, 0, 0},                   {then::outside, TCPHDR_ACK, TCP_FIN_WAIT2},
        {then::fin, TCPHDR_ACK, TCP_TIME_WAIT}, {then::overflow, TCPHDR_RST, 0},
    };
    constexpr u32 kPeerStamp = 5000;
    const int saved_buckets = sysctl_tcp_max_tw_buckets, saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;
    for (const auto& row : rows) {
        connection c;
        net_device* dev = up_sack_connection("tcfw%d", &c);
        KT_ASSERT(t, dev);
        const unsigned long overflows = net_stats_read(NET_MIB_TCPTIMEWAITOVERFLOW);
        if (row.what == then::overflow) sysctl_tcp_max_tw_buckets = 0;
        sock_release(c.sock);
        drain();  // our FIN
        c.snd++;
        u8 o[12];
        const u32 olen = peer_options(o, kPeerStamp);
        feed(dev, peer_segment_opts(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0, o, olen));
        sysctl_tcp_max_tw_buckets = saved_buckets;
        inet_timewait_sock* tw = find_tw(c.lport);
        if (row.what == then::overflow) {
            KT_EXPECT(t, !tw);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPTIMEWAITOVERFLOW), overflows + 1);
        } else if (!KT_EXPECT(t, tw && tw->final_state == TCP_FIN_WAIT2)) {
            down(dev);
            break;
        }
        drain();
        u32 seq = c.rcv, len = 0;
        u8 flags = TCPHDR_ACK;
        switch (row.what) {
        case then::data: len = kData; break;
        case then::late_fin: seq = c.rcv + 10, flags |= TCPHDR_FIN; break;
        case then::reset: flags = TCPHDR_RST; break;
        case then::outside: seq = c.rcv - 1000; break;
        case then::fin: flags |= TCPHDR_FIN; break;
        case then::overflow: len = kData; break;
        }
        feed(dev, peer_segment_opts(c.lport, seq, c.snd, flags, len, o, peer_options(o, kPeerStamp + 1)));
        u8 got = 0;
        u32 got_ack = 0, echo = 0;
        while (skbuff* seg = pop()) {
            const tcphdr* th = tcp_of(seg);
            if (!got) {
                got = th->flags;
                got_ack = ntohl(th->ack_seq);
                if (const u8* ts = find_option(th, TCPOPT_TIMESTAMP)) echo = get32(ts + 6);
            }
            kfree_skb(seg);
        }
        if (row.answer == TCPHDR_RST)
            KT_EXPECT(t, got & TCPHDR_RST);
        else
            KT_EXPECT_EQ(t, got, row.answer);
        if (tw) {
            KT_EXPECT_EQ(t, tw_alive(tw), row.state != 0);
            if (row.state) KT_EXPECT_EQ(t, tw->final_state, row.state);
        }
        if (row.what == then::fin) {
            // The time-wait ACK carries the window and timestamps as the
            // connection did.
            KT_EXPECT_EQ(t, got_ack, c.rcv + 1);
            KT_EXPECT_EQ(t, echo, kPeerStamp + 1);
        } else if (row.what == then::outside) {
            KT_EXPECT_EQ(t, got_ack, c.rcv);
        }
        if (tw) end_row(tw);
        drain();
        down(dev);
    }
    sysctl_tcp_no_metrics_save = saved_metrics;
}

namespace {

constexpr u16 kTwPort = 9600, kTwSport = 41000;
constexpr u32 kTwPeerIsn = 7000, kTwStamp = 50000;

// The peer's options: MSS (on a SYN) and, when `tsval`, timestamps.
u32 tw_options(u8* o, bool syn, u32 tsval, u32 tsecr) {
    u32 len = 0;
    if (syn) {
        const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
        memcpy(o, mss, 4);
        len = 4;
    }
    return tsval ? len + peer_options(o + len, tsval, nullptr, 0, tsecr) : len;
}

// A segment from the peer's port kTwSport to the listener's.
void tw_feed(net_device* dev, u32 seq, u32 ack, u8 flags, u32 tsval, u32 tsecr = 0) {
    u8 o[16];
    const u32 len = tw_options(o, flags == TCPHDR_SYN, tsval, tsecr);
    feed(dev, peer_segment_opts(kTwPort, seq, ack, flags, 0, o, len, kTwSport));
}

// A connection accepted on `l`, closed here first, the peer's FIN taken
// (with timestamps from kTwStamp on when `stamps`): its time-wait sock,
// referenced for the caller; *fin_end is our side's end of sequence space.
inet_timewait_sock* into_time_wait(net_device* dev, socket* l, bool stamps, u32* fin_end) {
    u32 isn = 0, ourts = 0;
    tw_feed(dev, kTwPeerIsn, 0, TCPHDR_SYN, stamps ? kTwStamp : 0);
    if (!take_synack_to(kTwSport, [&](const tcphdr* th) {
            isn = ntohl(th->seq);
            if (const u8* ts = find_option(th, TCPOPT_TIMESTAMP)) ourts = get32(ts + 2);
        }))
        return nullptr;
    tw_feed(dev, kTwPeerIsn + 1, isn + 1, TCPHDR_ACK, stamps ? kTwStamp + 1 : 0, ourts);
    socket* child = nullptr;
    if (kernel_accept(l, &child, O_NONBLOCK)) return nullptr;
    sock_release(child);
    drain();
    *fin_end = isn + 2;
    tw_feed(dev, kTwPeerIsn + 1, *fin_end, TCPHDR_FIN | TCPHDR_ACK, stamps ? kTwStamp + 2 : 0, ourts);
    drain();
    return find_tw(kTwPort, kTwSport);
}

// The first segment sent to the peer since the last look.
struct answer {
    u8 flags = 0;
    u32 seq = 0, ack = 0;
};
answer first_answer() {
    answer a;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (ntohs(th->dest) == kTwSport && !a.flags) a = {th->flags, ntohl(th->seq), ntohl(th->ack_seq)};
        kfree_skb(seg);
    }
    return a;
}

// The end of a row: its connection gone (the next row reuses the tuple)
// and the suite's reference dropped.
void end_row(inet_timewait_sock* tw) {
    if (tw_alive(tw)) expire_time_wait(tw);
    inet_twsk_put(tw);
    drain();
}

}  // namespace

// An accepted connection that this host closed first waits in TIME-WAIT;
// the peer connects again from the same port. A SYN past the old
// sequence space, or (when the connection ran timestamps) with a newer
// timestamp, gets a SYN-ACK whose sequence lies 65,537 past the old send
// space, the time-wait ends, and the peer's ACK makes a child the
// listener hands out. Any other SYN gets the time-wait's ACK, and the
// time-wait stays.
KTEST_SUITE(tcp_time_wait_new_incarnation) {
    const struct {
        bool past;    // the new SYN's sequence past the old connection's
        bool stamps;  // the connection ran timestamps
        s32 ts_step;  // the new SYN's timestamp against the old last one
        bool taken;
    } rows[] = {
        {true, false, 0, true},  {false, false, 0, false}, {false, true, 100, true},
        {false, true, -100, false}, {true, true, -100, false},  // an old SYN, whatever its sequence
    };
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ttwi%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kTwPort, 4);
    KT_ASSERT(t, l);
    const int saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;  // later suites' connections to the peer start afresh
    for (const auto& row : rows) {
        u32 fin_end = 0;
        inet_timewait_sock* tw = into_time_wait(dev, l, row.stamps, &fin_end);
        if (!KT_EXPECT(t, tw)) break;
        const int tws = tcp_tw_count();
        // The peer's new SYN from the same port.
        const u32 new_isn = row.past ? kTwPeerIsn + 100000 : kTwPeerIsn;
        tw_feed(dev, new_isn, 0, TCPHDR_SYN, row.stamps ? kTwStamp + 2 + row.ts_step : 0);
        const answer a = first_answer();
        if (row.taken) {
            KT_EXPECT_EQ(t, a.flags, TCPHDR_SYN | TCPHDR_ACK);
            KT_EXPECT_EQ(t, a.seq, fin_end + 65537);
            KT_EXPECT_EQ(t, a.ack, new_isn + 1);
            KT_EXPECT(t, !tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws - 1);
            feed(dev, peer_segment_opts(kTwPort, new_isn + 1, a.seq + 1, TCPHDR_ACK, 0, nullptr, 0, kTwSport));
            socket* again = nullptr;
            KT_EXPECT_EQ(t, kernel_accept(l, &again, O_NONBLOCK), 0);
            if (again) {
                KT_EXPECT_EQ(t, again->sk->sk_state, TCP_ESTABLISHED);
                connection c;
                c.sock = again;
                abort_connection(&c);
            }
        } else {
            KT_EXPECT_EQ(t, a.flags, TCPHDR_ACK);
            KT_EXPECT_EQ(t, a.seq, fin_end);
            KT_EXPECT_EQ(t, a.ack, kTwPeerIsn + 2);
            KT_EXPECT(t, tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws);
            expire_time_wait(tw);
            KT_EXPECT(t, !tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws - 1);
        }
        end_row(tw);
    }
    sysctl_tcp_no_metrics_save = saved_metrics;
    sock_release(l);
    down(dev);
}

// A reset at the receive point ends a TIME-WAIT at once (the peer has
// forgotten the connection, and its port is free for a new one), unless
// "tcp_rfc1337" is on: then it is ignored and the minute starts again.
// A reset elsewhere, or one failing PAWS, changes nothing.
KTEST_SUITE(tcp_time_wait_reset) {
    const struct {
        int rfc1337;
        bool stamps;
        s32 seq_step;  // the reset's sequence against the receive point
        s32 ts_step;   // its timestamp against the last one taken
        bool ends;
    } rows[] = {
        {0, false, 0, 0, true},    {1, false, 0, 0, false}, {0, false, 1, 0, false},
        {0, true, 0, 1, true},     {0, true, 0, -1, false},  // PAWS: an old reset
    };
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ttwr%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kTwPort, 4);
    KT_ASSERT(t, l);
    const int saved_metrics = sysctl_tcp_no_metrics_save, saved_rfc = sysctl_tcp_rfc1337;
    sysctl_tcp_no_metrics_save = 1;
    for (const auto& row : rows) {
        sysctl_tcp_rfc1337 = row.rfc1337;
        u32 fin_end = 0;
        inet_timewait_sock* tw = into_time_wait(dev, l, row.stamps, &fin_end);
        if (!KT_EXPECT(t, tw)) break;
        const int tws = tcp_tw_count();
        const unsigned long first_end = tw->death_stamp;
        msleep(HZ);
        tw_feed(dev, kTwPeerIsn + 2 + row.seq_step, 0, TCPHDR_RST, row.stamps ? kTwStamp + 2 + row.ts_step : 0);
        KT_EXPECT_EQ(t, first_answer().flags, 0);
        if (row.ends) {
            KT_EXPECT(t, !tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws - 1);
        } else {
            KT_EXPECT(t, tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws);
            // Restarted only by the one taken and ignored.
            const long moved = static_cast<long>(tw->death_stamp - first_end);
            KT_EXPECT(t, row.rfc1337 ? moved >= HZ / 2 : moved < HZ / 2);
        }
        end_row(tw);
    }
    sysctl_tcp_no_metrics_save = saved_metrics;
    sysctl_tcp_rfc1337 = saved_rfc;
    sock_release(l);
    down(dev);
}

// A connect from a range of one port, whose four-tuple its own earlier
// connection (closed here first) holds in TIME-WAIT, takes the tuple
// over only when that connection ran timestamps, "tcp_tw_reuse" is on
// and its last timestamp is more than a second old; the new SYN starts
// 65,537 past the old send space and the time-wait ends.
KTEST_SUITE(tcp_time_wait_reuse_by_connect) {
    const struct {
        bool stamps;
        int reuse;
        int wait_ms;
        bool taken;
    } rows[] = {{true, 0, 2100, false}, {true, 1, 0, false}, {true, 1, 2100, true}, {false, 1, 2100, false}};
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ttwu%d", peers, 1);
    KT_ASSERT(t, dev);
    constexpr int kPort = 45000;
    int* range = init_net.ipv4.ip_local_ports;
    const int saved_range[2] = {range[0], range[1]};
    const int saved_reuse = sysctl_tcp_tw_reuse, saved_metrics = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;
    range[0] = range[1] = kPort;
    for (const auto& row : rows) {
        sysctl_tcp_tw_reuse = row.reuse;
        connection c;
        if (!KT_EXPECT(t, row.stamps ? open_sack_connection(dev, &c) : open_connection(dev, &c))) break;
        KT_EXPECT_EQ(t, c.lport, kPort);
        struct sock* old = c.sock->sk;
        sock_hold(old);
        sock_release(c.sock);
        drain();  // our FIN
        u8 o[12];
        const u32 optlen = row.stamps ? peer_options(o, 101) : 0;
        feed(dev, peer_segment_opts(c.lport, c.rcv, c.snd + 1, TCPHDR_FIN | TCPHDR_ACK, 0, o, optlen));
        drain();
        KT_EXPECT_EQ(t, old->sk_state, TCP_CLOSE);
        inet_timewait_sock* tw = find_tw(kPort);
        if (!KT_EXPECT(t, tw)) break;
        const u32 old_end = tw->tw_send_next;
        const int tws = tcp_tw_count();
        msleep(row.wait_ms);
        socket* s = nullptr;
        if (!KT_EXPECT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0)) break;
        sockaddr_in to = peer_address();
        const int err = kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK);
        if (row.taken) {
            KT_EXPECT_EQ(t, err, -EINPROGRESS);
            skbuff* syn = pop();
            KT_EXPECT(t, syn);
            if (syn) {
                KT_EXPECT_EQ(t, ntohs(tcp_of(syn)->source), kPort);
                KT_EXPECT_EQ(t, ntohl(tcp_of(syn)->seq), old_end + 65537);
                kfree_skb(syn);
            }
            KT_EXPECT(t, !tw_alive(tw));
            KT_EXPECT_EQ(t, tcp_tw_count(), tws - 1);
        } else {
            KT_EXPECT_EQ(t, err, -EADDRNOTAVAIL);
            KT_EXPECT(t, tw_alive(tw));
        }
        end_row(tw);  // frees the one port for the next row
        sock_release(s);
        sock_put(old);
        drain();
    }
    range[0] = saved_range[0];
    range[1] = saved_range[1];
    sysctl_tcp_tw_reuse = saved_reuse;
    sysctl_tcp_no_metrics_save = saved_metrics;
    down(dev);
}

// "tcp_tw_recycle": a connection whose peer ran timestamps waits in
// TIME-WAIT for 3.5 RTO instead of a minute, its peer's last timestamp
// kept in the metrics cache; for a minute after, a SYN from that peer
// whose timestamp falls behind it is dropped (PAWSPassive) and one past
// it is answered. Without recycling the minute stays and the cache
// judges no SYN.
KTEST_SUITE(tcp_time_wait_recycle) {
    const struct {
        int recycle;
        s32 ts_step;  // the next SYN's timestamp against the old last one
        bool answered;
    } rows[] = {{1, -50, false}, {1, 50, true}, {0, -50, true}};
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ttwc%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kTwPort, 4);
    KT_ASSERT(t, l);
    const int saved_metrics = sysctl_tcp_no_metrics_save, saved_recycle = sysctl_tcp_tw_recycle;
    sysctl_tcp_no_metrics_save = 0;
    for (const auto& row : rows) {
        tcp_metrics_flush_all();
        sysctl_tcp_tw_recycle = row.recycle;
        u32 fin_end = 0;
        inet_timewait_sock* tw = into_time_wait(dev, l, true, &fin_end);
        if (!KT_EXPECT(t, tw)) break;
        // 3.5 RTO, and the RTO here is at most its initial second.
        const long left = static_cast<long>(tw->death_stamp - jiffies);
        KT_EXPECT(t, row.recycle ? left <= 4 * static_cast<long>(TCP_TIMEOUT_INIT) : left > 59 * HZ);
        end_row(tw);
        const unsigned long passive = net_stats_read(NET_MIB_PAWSPASSIVEREJECTED);
        tw_feed(dev, kTwPeerIsn + 5000, 0, TCPHDR_SYN, kTwStamp + 2 + row.ts_step);
        const answer a = first_answer();
        KT_EXPECT_EQ(t, a.flags, row.answered ? TCPHDR_SYN | TCPHDR_ACK : 0);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_PAWSPASSIVEREJECTED), passive + (row.answered ? 0 : 1));
        // The peer gives up; its request goes.
        if (a.flags) tw_feed(dev, kTwPeerIsn + 5001, 0, TCPHDR_RST, 0);
        drain();
    }
    tcp_metrics_flush_all();
    sysctl_tcp_tw_recycle = saved_recycle;
    sysctl_tcp_no_metrics_save = saved_metrics;
    sock_release(l);
    down(dev);
}

// Data arriving after our FIN: taken while the owner may still read them
// (only the send side shut), answered with a reset once the receive side
// is shut too, whether our FIN was acknowledged yet or not.
KTEST_SUITE(tcp_data_after_receive_shutdown) {
    const struct {
        int how;
        bool fin_acked;
        bool reset;
    } rows[] = {
        {SHUT_WR, false, false},
        {SHUT_WR, true, false},
        {SHUT_RDWR, false, true},
        {SHUT_RDWR, true, true},
    };
    for (const auto& r : rows) {
        connection c;
        net_device* dev = up_connected("tsrd%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        KT_EXPECT_EQ(t, kernel_sock_shutdown(c.sock, r.how), 0);
        skbuff* fin = pop();
        KT_ASSERT(t, fin);
        KT_EXPECT(t, tcp_of(fin)->flags & TCPHDR_FIN);
        kfree_skb(fin);
        c.snd++;
        if (r.fin_acked) feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK, 0));
        KT_EXPECT_EQ(t, sk->sk_state, r.fin_acked ? static_cast<int>(TCP_FIN_WAIT2) : static_cast<int>(TCP_FIN_WAIT1));
        const unsigned long aborts = net_stats_read(NET_MIB_TCPABORTONDATA);
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, kData));
        bool reset = false;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            reset |= (tcp_of(seg)->flags & TCPHDR_RST) != 0;
            kfree_skb(seg);
        }
        if (reset != r.reset) pr_err("tcp_data_after_receive_shutdown: how %d, FIN acked %d\n", r.how, r.fin_acked);
        KT_EXPECT_EQ(t, reset, r.reset);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTONDATA), aborts + (r.reset ? 1 : 0));
        if (r.reset) {
            KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        } else {
            KT_EXPECT_EQ(t, read_all(c.sock), kData);
        }
        KT_EXPECT(t, abort_connection(&c));
        drain();
        down(dev);
    }
}
