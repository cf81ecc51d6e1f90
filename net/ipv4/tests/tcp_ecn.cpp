// ECN on connections to peers played by hand: it is asked for in the SYN
// only when "tcp_ecn" is 1 and agreed only by a SYN-ACK with ECE alone; a
// listener agrees (ECE in its SYN-ACK, also through a SYN cookie) to a SYN
// with ECE and CWR unless ECN is off or the SYN itself came ECN-capable.
// On the connection new data go ECT(0), resends and ACKs not-ECT; an ECE
// from the peer reduces the window once per round trip (CWR state, no
// undo) and the next new segment carries CWR; a CE mark received is
// ACKed at once and echoed with ECE until the peer's CWR. An algorithm
// that needs marks on every segment keeps resends and ACKs ECN-capable.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8100;
constexpr u8 kEceCwr = TCPHDR_ECE | TCPHDR_CWR;

u8 ecn_field(const skbuff* seg) { return ip_hdr(seg)->tos & IPTOS_ECN_MASK; }

// The next segment carrying data, or any when `data` is false; null when none.
skbuff* next_segment(bool data) {
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        u32 len = ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4 - th->doff * 4;
        if (!data || len) return seg;
        kfree_skb(seg);
    }
    return nullptr;
}

// A connection that agreed on ECN ("tcp_ecn" 1 for its SYN alone).
bool open_ecn(flight& f, const char* pattern) {
    int& sysctl = init_net.ipv4.sysctl_tcp_ecn;
    const int saved = sysctl;
    sysctl = 1;
    const bool opened = f.open(pattern, "reno", TCPHDR_ECE);
    sysctl = saved;
    return opened && f.tp->ecn_state == TCP_ECN_OK;
}

}  // namespace

KTEST_SUITE(tcp_ecn_negotiation) {
    int& sysctl = init_net.ipv4.sysctl_tcp_ecn;
    const int saved = sysctl;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tecn%d", peers, 1);
    KT_ASSERT(t, dev);

    // Active opens: what the SYN asks and what the SYN-ACK's flags make of it.
    const struct {
        int sysctl;
        u8 synack, syn;
        bool on;
    } active[] = {
        {1, TCPHDR_ECE, kEceCwr, true}, {1, kEceCwr, kEceCwr, false}, {1, 0, kEceCwr, false},
        {2, TCPHDR_ECE, 0, false},      {0, TCPHDR_ECE, 0, false},
    };
    for (const auto& c : active) {
        sysctl = c.sysctl;
        connection conn;
        u8 syn = 0xff;
        KT_ASSERT(t, open_connection(dev, &conn, nullptr, 0, c.synack, &syn));
        KT_EXPECT_EQ(t, syn, c.syn);
        KT_EXPECT_EQ(t, (tcp_sk(conn.sock->sk)->ecn_state & TCP_ECN_OK) != 0, c.on);
        KT_EXPECT(t, abort_connection(&conn));
    }

    // Passive opens: the SYN's flags and IP ECN field against the sysctl.
    socket* lsock = listen_on(kListenPort, 4);
    KT_ASSERT(t, lsock);
    const int saved_cookies = sysctl_tcp_syncookies;
    const struct {
        int sysctl;
        u8 syn, tos;
        bool cookie, on;
    } passive[] = {
        {2, kEceCwr, 0, false, true},          {1, kEceCwr, 0, false, true},
        {0, kEceCwr, 0, false, false},         {2, TCPHDR_ECE, 0, false, false},
        {2, kEceCwr, INET_ECN_ECT_0, false, false}, {2, kEceCwr, 0, true, true},
    };
    u16 sport = 30000;
    for (const auto& c : passive) {
        sysctl = c.sysctl;
        sysctl_tcp_syncookies = c.cookie ? 2 : 1;
        sport++;
        drain();
        u8 o[16] = {TCPOPT_MSS, 4, 1400 >> 8, 1400 & 0xff, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
        put32(o + 8, 7000);
        feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN | c.syn, 0, o, sizeof(o), sport, 1, c.tos));
        skbuff* sa = next_segment(false);
        KT_ASSERT(t, sa);
        const tcphdr* th = tcp_of(sa);
        KT_EXPECT_EQ(t, th->flags & (TCPHDR_SYN | TCPHDR_ACK), TCPHDR_SYN | TCPHDR_ACK);
        KT_EXPECT_EQ(t, (th->flags & kEceCwr) == TCPHDR_ECE, c.on);
        KT_EXPECT_EQ(t, ecn_field(sa), INET_ECN_NOT_ECT);
        u32 isn = ntohl(th->seq);
        u32 tsval = 0;
        for (const u8* q = reinterpret_cast<const u8*>(th + 1); q < reinterpret_cast<const u8*>(th) + th->doff * 4; q++)
            if (q[0] == TCPOPT_TIMESTAMP && q[1] == 10) tsval = get32(q + 2);
        kfree_skb(sa);
        u8 ack_opts[12];
        feed(dev, peer_segment_opts(kListenPort, 1001, isn + 1, TCPHDR_ACK, 0, ack_opts,
                                    peer_options(ack_opts, 7001, nullptr, 0, tsval), sport));
        socket* child = nullptr;
        KT_ASSERT(t, kernel_accept(lsock, &child, O_NONBLOCK) == 0);
        KT_EXPECT_EQ(t, (tcp_sk(child->sk)->ecn_state & TCP_ECN_OK) != 0, c.on);
        connection cc;
        cc.sock = child;
        KT_EXPECT(t, abort_connection(&cc));
    }
    sysctl_tcp_syncookies = saved_cookies;
    sysctl = saved;
    sock_release(lsock);
    drain();
    down(dev);
}

KTEST_SUITE(tcp_ecn_connection) {
    flight f;
    KT_ASSERT(t, open_ecn(f, "tecnc%d"));
    f.tp->cwnd = 20;

    // New data go ECT(0).
    KT_ASSERT(t, f.send(10, false) == 10);
    int ect = 0;
    while (skbuff* seg = next_segment(true)) {
        ect += ecn_field(seg) == INET_ECN_ECT_0 && !(tcp_of(seg)->flags & kEceCwr);
        kfree_skb(seg);
    }
    KT_EXPECT_EQ(t, ect, 10);

    // An ECE: the CWR state, ssthresh halved, nothing resent; the next new
    // segment carries CWR, the one after it not.
    auto ece_ack = [&](u32 ack) {
        u8 o[12];
        feed(f.dev, peer_segment_opts(f.conn.lport, f.conn.rcv, ack, TCPHDR_ACK | TCPHDR_ECE, 0, o,
                                      peer_options(o, f.ts++)));
    };
    ece_ack(f.seg(2));
    inet_connection_sock* icsk = inet_csk(f.sk);
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_CWR);
    KT_EXPECT_EQ(t, f.tp->ssthresh, 10u);
    KT_EXPECT_EQ(t, f.tp->ssthresh_before_loss, 0u);
    KT_EXPECT_EQ(t, f.tp->recovery_high_seq, f.seg(10));
    KT_ASSERT(t, f.send(4, false) == 4);
    u8 cwr[4] = {};
    int n = 0;
    while (skbuff* seg = next_segment(true)) {
        if (n < 4) cwr[n] = tcp_of(seg)->flags & TCPHDR_CWR;
        KT_EXPECT_EQ(t, ntohl(tcp_of(seg)->seq), f.seg(10 + n));
        n++;
        kfree_skb(seg);
    }
    // Proportional reduction: 8 in flight below ssthresh 10, 2 delivered.
    KT_EXPECT_EQ(t, n, 2);
    KT_EXPECT(t, cwr[0] && !cwr[1]);
    // A second ECE in the same round trip reduces nothing more.
    ece_ack(f.seg(4));
    KT_EXPECT_EQ(t, f.tp->ssthresh, 10u);
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_CWR);
    // Past the mark the state is Open again at ssthresh.
    f.ack(f.seg(11));
    KT_EXPECT_EQ(t, icsk->ca_state, TCP_CA_OPEN);
    KT_EXPECT_EQ(t, f.tp->cwnd, 10u);
    drain();

    // A resend after a timeout goes not-ECT.
    expire_write_timer(f.sk, ICSK_TIME_RETRANS);
    skbuff* re = next_segment(true);
    KT_ASSERT(t, re);
    KT_EXPECT_EQ(t, ntohl(tcp_of(re)->seq), f.seg(11));
    KT_EXPECT_EQ(t, ecn_field(re), INET_ECN_NOT_ECT);
    kfree_skb(re);
    f.ack(f.tp->send_next);
    drain();

    // Receiving: a CE mark is ACKed at once with ECE, ECE stays on our ACKs
    // until the peer's CWR; TCP_INFO tells ECN and the marks seen.
    u32 r = f.conn.rcv;
    auto data = [&](u32 seq, u8 flags, u8 tos) {
        u8 o[12];
        feed(f.dev, peer_segment_opts(f.conn.lport, seq, f.tp->send_next, TCPHDR_ACK | flags, 100, o,
                                      peer_options(o, f.ts++), kPeerPort, 1, tos));
    };
    const struct {
        u8 flags, tos;
        bool ece;
    } rx[] = {
        {0, INET_ECN_CE, true}, {0, INET_ECN_ECT_0, true}, {TCPHDR_CWR, INET_ECN_ECT_0, false},
        {0, INET_ECN_ECT_0, false},
    };
    for (const auto& c : rx) {
        icsk->delack.quick = c.tos == INET_ECN_CE ? 0 : 16;
        data(r, c.flags, c.tos);
        r += 100;
        skbuff* ack = next_segment(false);
        KT_ASSERT(t, ack);
        KT_EXPECT_EQ(t, ntohl(tcp_of(ack)->ack_seq), r);
        KT_EXPECT_EQ(t, (tcp_of(ack)->flags & TCPHDR_ECE) != 0, c.ece);
        KT_EXPECT_EQ(t, ecn_field(ack), INET_ECN_NOT_ECT);
        kfree_skb(ack);
        drain();
    }
    conn_info info;
    tcp_get_info(f.sk, &info);
    KT_EXPECT_EQ(t, info.ci_options & (TCPI_OPT_ECN | TCPI_OPT_ECN_SEEN), TCPI_OPT_ECN | TCPI_OPT_ECN_SEEN);
    f.close();
}

// A CE mark on an out-of-order segment dropped for want of memory is
// still heard: the congestion it reports happened all the same.
KTEST_SUITE(tcp_ecn_ce_heard_on_dropped_ofo) {
    flight f;
    KT_ASSERT(t, open_ecn(f, "tecnd%d"));
    const u32 r = f.conn.rcv;
    auto data = [&](u32 seq, u8 tos) {
        u8 o[12];
        feed(f.dev, peer_segment_opts(f.conn.lport, seq, f.tp->send_next, TCPHDR_ACK, 500, o,
                                      peer_options(o, f.ts++), kPeerPort, 1, tos));
    };
    data(r, INET_ECN_ECT_0);
    drain();
    // The unread data fill a receive buffer the user fixed this small.
    f.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    f.sk->sk_rcvbuf = 256;
    const unsigned long drops = net_stats_read(NET_MIB_TCPOFODROP);
    data(r + 1000, INET_ECN_CE);
    drain();
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPOFODROP), drops + 1);
    KT_EXPECT(t, f.tp->ecn_state & TCP_ECN_DEMAND_CWR);
    f.close();
}

// Under an algorithm that needs ECN (its marks are its signal), a resend
// and a pure ACK go ECT(0) as new data do.
KTEST_SUITE(tcp_ecn_algorithm_needs_marks) {
    tcp_cong_ops marking = tcp_reno;
    strlcpy(marking.name, "ecnall", sizeof(marking.name));
    marking.flags |= TCP_CONG_NEEDS_ECN;
    KT_ASSERT(t, tcp_register_congestion_control(&marking) == 0);
    flight f;
    if (KT_EXPECT(t, open_ecn(f, "tecna%d"))) {
        KT_EXPECT(t, slow_algorithm(f.conn.sock, marking.name));
        KT_ASSERT(t, f.send(2, false) == 2);
        drain();
        expire_write_timer(f.sk, ICSK_TIME_RETRANS);
        skbuff* re = next_segment(true);
        if (KT_EXPECT(t, re)) {
            KT_EXPECT_EQ(t, ntohl(tcp_of(re)->seq), f.seg(0));
            KT_EXPECT_EQ(t, ecn_field(re), INET_ECN_ECT_0);
            kfree_skb(re);
        }
        f.ack(f.tp->send_next);
        drain();
        inet_csk(f.sk)->delack.quick = 16;
        u8 o[12];
        feed(f.dev, peer_segment_opts(f.conn.lport, f.conn.rcv, f.tp->send_next, TCPHDR_ACK | TCPHDR_PSH, 100, o,
                                      peer_options(o, f.ts++)));
        skbuff* ack = next_segment(false);
        if (KT_EXPECT(t, ack)) {
            KT_EXPECT_EQ(t, ecn_field(ack), INET_ECN_ECT_0);
            kfree_skb(ack);
        }
        f.close();
    }
    tcp_unregister_congestion_control(&marking);
}
