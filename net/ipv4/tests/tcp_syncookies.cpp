// SYN cookies on a listener whose peers are played by hand: a cookie
// encodes the MSS class and, in the SYN-ACK's timestamp, SACK and the
// window scale, which the child gets back from the final ACK; forged and
// expired cookies are refused, counted and reset; without the peer's
// timestamps the child runs without options; under a flood of SYNs from
// many ports the listener answers every one and a late-comer still gets
// in; an ACK long after the last cookie is not taken for one.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8000;

struct synack {
    u32 isn = 0;
    u32 tsval = 0;
    bool ok = false;
};

// The SYN-ACK the listener sent to `sport`, skipping anything else.
synack take_synack(u16 sport) {
    synack r;
    r.ok = take_synack_to(sport, [&](const tcphdr* th) {
        r.isn = ntohl(th->seq);
        if (const u8* ts = find_option(th, TCPOPT_TIMESTAMP)) r.tsval = get32(ts + 2);
    });
    return r;
}

// A SYN from `sport` (sequence 1000) with MSS 1400, SACK permitted and
// window scale 7, with a timestamp when `stamps`.
void syn(net_device* dev, u16 sport, bool stamps) {
    u8 o[24] = {TCPOPT_MSS, 4, 1400 >> 8, 1400 & 0xff, TCPOPT_NOP, TCPOPT_WINDOW, 3, 7,
                TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, 2, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
    put32(o + 16, 5000);
    put32(o + 20, 0);
    feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN, 0, o, stamps ? 24 : 12, sport));
}

// The final ACK from `sport` for the cookie `isn`, echoing `tsecr` when
// the peer runs timestamps.
void final_ack(net_device* dev, u16 sport, u32 isn, bool stamps, u32 tsecr) {
    u8 o[12];
    u32 len = stamps ? peer_options(o, 5001, nullptr, 0, tsecr) : 0;
    feed(dev, peer_segment_opts(kListenPort, 1001, isn + 1, TCPHDR_ACK, 0, o, len, sport));
}

bool got_reset(u16 sport) {
    bool rst = false;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        rst |= (th->flags & TCPHDR_RST) && ntohs(th->dest) == sport;
        kfree_skb(seg);
    }
    return rst;
}

// Takes the next child off the listener and aborts it; its TCP state
// first goes to `check`.
template <typename F>
bool accept_and_abort(socket* listener, F check) {
    socket* child = nullptr;
    if (kernel_accept(listener, &child, O_NONBLOCK)) return false;
    check(tcp_sk(child->sk));
    connection c;
    c.sock = child;
    return abort_connection(&c);
}

}  // namespace

KTEST_SUITE(tcp_syncookies) {
    // The MSS classes and their round trip through the check.
    const struct {
        u16 mss, cls;
    } classes[] = {{536, 536}, {1299, 536}, {1400, 1300}, {1439, 1300}, {1440, 1440}, {1460, 1460}, {9000, 1460}};
    for (const auto& c : classes) {
        u8 hdr[40] = {};
        auto* iph = reinterpret_cast<iphdr*>(hdr);
        auto* th = reinterpret_cast<tcphdr*>(hdr + 20);
        iph->saddr = net9(2);
        iph->daddr = net9(1);
        th->source = htons(40000);
        th->dest = htons(kListenPort);
        th->seq = htonl(77);
        u16 mss = c.mss;
        u32 cookie = __cookie_v4_init_sequence(iph, th, &mss);
        KT_EXPECT_EQ(t, mss, c.cls);
        th->seq = htonl(78);  // the final ACK's sequence
        KT_EXPECT_EQ(t, __cookie_v4_check(iph, th, cookie), static_cast<int>(c.cls));
        // The same cookie from another port, or two minutes old, is refused.
        th->source = htons(40001);
        KT_EXPECT_EQ(t, __cookie_v4_check(iph, th, cookie), 0);
        th->source = htons(40000);
        KT_EXPECT_EQ(t, __cookie_v4_check(iph, th, cookie - (2u << 24)), 0);
    }

    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsyn%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* lsock = listen_on(kListenPort, 4);  // a SYN table of 16
    KT_ASSERT(t, lsock);
    const int saved = sysctl_tcp_syncookies;

    // Cookies always: nothing is kept for the SYN; its SYN-ACK's timestamp
    // says SACK and scale 7; the final ACK makes the child.
    sysctl_tcp_syncookies = 2;
    unsigned long sent = net_stats_read(NET_MIB_SYNCOOKIESSENT), drops = net_stats_read(NET_MIB_LISTENDROPS);
    unsigned long recv = net_stats_read(NET_MIB_SYNCOOKIESRECV), failed = net_stats_read(NET_MIB_SYNCOOKIESFAILED);
    syn(dev, 20000, true);
    synack sa = take_synack(20000);
    KT_ASSERT(t, sa.ok);
    KT_EXPECT_EQ(t, sa.tsval & 0x3f, 0x17u);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 0);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_SYNCOOKIESSENT), sent + 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), drops + 1);
    // Forged: hash bits changed, and the counter byte of a cookie two
    // minutes old.
    final_ack(dev, 20000, sa.isn ^ 0x00abc000u, true, sa.tsval);
    KT_EXPECT(t, got_reset(20000));
    final_ack(dev, 20000, sa.isn - (2u << 24), true, sa.tsval);
    KT_EXPECT(t, got_reset(20000));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_SYNCOOKIESFAILED), failed + 2);
    KT_EXPECT_EQ(t, lsock->sk->sk_ack_backlog, 0);
    final_ack(dev, 20000, sa.isn, true, sa.tsval);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_SYNCOOKIESRECV), recv + 1);
    KT_EXPECT(t, accept_and_abort(lsock, [&](tcp_sock* tp) {
        KT_EXPECT(t, tcp_is_sack(tp) && tp->peer_opts.wscale_on && tp->peer_opts.ts_on);
        KT_EXPECT_EQ(t, tp->peer_opts.send_wscale, 7);
        KT_EXPECT_EQ(t, tp->peer_opts.peer_mss_limit, 1300);
        KT_EXPECT_EQ(t, tp->send_unacked, sa.isn + 1);
    }));

    // The peer without timestamps: its SACK and scale cannot come back.
    syn(dev, 20001, false);
    sa = take_synack(20001);
    KT_ASSERT(t, sa.ok);
    final_ack(dev, 20001, sa.isn, false, 0);
    KT_EXPECT(t, accept_and_abort(lsock, [&](tcp_sock* tp) {
        KT_EXPECT(t, !tcp_is_sack(tp) && !tp->peer_opts.wscale_on && !tp->peer_opts.ts_on);
    }));

    // A flood from 48 ports with cookies on demand: the first 16 fill the
    // SYN table, the rest are answered with cookies; every SYN gets its
    // SYN-ACK, a stray forged ACK is refused, and a late-comer answering
    // its cookie is accepted.
    sysctl_tcp_syncookies = 1;
    sent = net_stats_read(NET_MIB_SYNCOOKIESSENT);
    recv = net_stats_read(NET_MIB_SYNCOOKIESRECV);
    failed = net_stats_read(NET_MIB_SYNCOOKIESFAILED);
    constexpr int kFlood = 48;
    int answered = 0;
    synack last;
    for (int i = 0; i < kFlood; i++) {
        syn(dev, static_cast<u16>(30000 + i), true);
        last = take_synack(static_cast<u16>(30000 + i));
        answered += last.ok;
    }
    KT_EXPECT_EQ(t, answered, kFlood);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(lsock->sk), 16);
    unsigned long flood_cookies = net_stats_read(NET_MIB_SYNCOOKIESSENT) - sent;
    KT_EXPECT_EQ(t, flood_cookies, static_cast<unsigned long>(kFlood - 16));
    final_ack(dev, 30000 + kFlood - 2, last.isn, true, last.tsval);  // another port's cookie
    KT_EXPECT(t, got_reset(30000 + kFlood - 2));
    final_ack(dev, 30000 + kFlood - 1, last.isn, true, last.tsval);
    KT_EXPECT(t, accept_and_abort(lsock, [](tcp_sock*) {}));
    unsigned long accepted = net_stats_read(NET_MIB_SYNCOOKIESRECV) - recv;
    unsigned long refused = net_stats_read(NET_MIB_SYNCOOKIESFAILED) - failed;
    KT_EXPECT(t, accepted == 1 && refused == 1);
    pr_info("bench: tcp syn flood of %d: %lu cookies sent, %lu accepted, %lu forged refused\n", kFlood,
            flood_cookies, accepted, refused);
    // An ACK more than 3 s after the last cookie went out is no cookie
    // answer, even a correct one: the listener resets it uncounted.
    syn(dev, 31000, true);
    sa = take_synack(31000);
    KT_ASSERT(t, sa.ok);
    msleep(3100);
    drain();
    recv = net_stats_read(NET_MIB_SYNCOOKIESRECV);
    failed = net_stats_read(NET_MIB_SYNCOOKIESFAILED);
    final_ack(dev, 31000, sa.isn, true, sa.tsval);
    KT_EXPECT(t, got_reset(31000));
    KT_EXPECT(t, net_stats_read(NET_MIB_SYNCOOKIESRECV) == recv && net_stats_read(NET_MIB_SYNCOOKIESFAILED) == failed);

    sysctl_tcp_syncookies = saved;
    sock_release(lsock);
    drain();
    down(dev);
}
