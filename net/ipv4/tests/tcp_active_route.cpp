// What the route and the socket decide about an active open and the
// segments of a connection, against a peer played by hand: the SYN's
// don't-fragment bit by the path-MTU mode and a locked MTU, its window
// from the route's initial-receive-window metric, ECN asked for on the
// route's say, the congestion control the route names (locked:
// TCP_CONGESTION refuses); and a congestion control that needs ECN
// marking the SYN and a listener's SYN-ACK ECN-capable.
#include <net/fib_rules.h>
#include <net/tcp_cong.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../ipv4_internal.h"
#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kTcpCongestion = 13;
constexpr u16 kListenPort = 8480;

struct syn_seen {
    bool seen = false;
    bool df = false;
    u8 tos = 0;
    u8 flags = 0;
    u16 window = 0;
};

// Connects `s` to the peer without waiting and reads its SYN.
syn_seen connect_syn(socket* s) {
    syn_seen r;
    sockaddr_in to = peer_address();
    if (kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK) != -EINPROGRESS) return r;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags & TCPHDR_SYN) {
            r.seen = true;
            r.df = ip_hdr(seg)->frag_off & htons(IP_DF);
            r.tos = ip_hdr(seg)->tos;
            r.flags = th->flags;
            r.window = ntohs(th->window);
        }
        kfree_skb(seg);
        if (r.seen) break;
    }
    return r;
}

socket* tcp_socket() {
    socket* s = nullptr;
    return sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) ? nullptr : s;
}

}  // namespace

// Don't-fragment on a connection's segments: "want" sets it unless the
// route's MTU is locked, "do" always, the others never.
KTEST_SUITE(tcp_active_dont_fragment) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tadf%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        int mode;
        bool locked, want_df;
    } const rows[] = {
        {IP_PMTUDISC_WANT, false, true},       {IP_PMTUDISC_WANT, true, false},
        {IP_PMTUDISC_DO, true, true},          {IP_PMTUDISC_DONT, false, false},
        {IP_PMTUDISC_PROBE, false, false},     {IP_PMTUDISC_INTERFACE, false, false},
        {IP_PMTUDISC_OMIT, false, false},
    };
    for (const row& r : rows) {
        metrics m;
        if (r.locked) m.add(RTAX_MTU, 1400).add(RTAX_LOCK, 1u << RTAX_MTU);
        if (m.len) KT_ASSERT(t, peer_route(dev, m, true) == 0);
        socket* s = tcp_socket();
        KT_ASSERT(t, s);
        KT_ASSERT(t, sock_set_int(s, IPPROTO_IP, IP_MTU_DISCOVER, r.mode) == 0);
        const syn_seen syn = connect_syn(s);
        KT_EXPECT(t, syn.seen);
        if (!KT_EXPECT_EQ(t, syn.df, r.want_df)) pr_err("tcp_active_dont_fragment: mode %d, locked %d\n", r.mode, r.locked);
        sock_release(s);
        if (m.len) KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        drain();
    }
    down(dev);
}

// The route's metrics on the SYN: the initial receive window (segments of
// the 1460-byte MSS, else 20 of them from the receive space), ECN asked
// for, and the congestion control it names.
KTEST_SUITE(tcp_active_route_metrics) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tarm%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        const char* what;
        int initrwnd;
        bool ecn_feature;
        const char* cc;
        bool cc_locked;
        u16 want_window;
        bool want_ecn;
    } const rows[] = {
        {"no metrics", 0, false, nullptr, false, 20 * 1460, false},
        {"initial receive window", 4, false, nullptr, false, 4 * 1460, false},
        {"ECN feature", 0, true, nullptr, false, 20 * 1460, true},
        {"congestion control", 0, false, "reno", false, 20 * 1460, false},
        {"locked congestion control", 0, false, "reno", true, 20 * 1460, false},
    };
    for (const row& r : rows) {
        metrics m;
        if (r.initrwnd) m.add(RTAX_INITRWND, static_cast<u32>(r.initrwnd));
        if (r.ecn_feature) m.add(RTAX_FEATURES, RTAX_FEATURE_ECN);
        if (r.cc) m.add_name(RTAX_CC_ALGO, r.cc);
        if (r.cc_locked) m.add(RTAX_LOCK, 1u << RTAX_CC_ALGO);
        if (m.len) KT_ASSERT(t, peer_route(dev, m, true) == 0);
        socket* s = tcp_socket();
        KT_ASSERT(t, s);
        const char* before = inet_csk(s->sk)->ca_ops->name;
        if (r.cc) KT_EXPECT(t, strcmp(before, r.cc) != 0);
        const syn_seen syn = connect_syn(s);
        KT_EXPECT(t, syn.seen);
        bool ok = KT_EXPECT_EQ(t, syn.window, r.want_window);
        ok &= KT_EXPECT_EQ(t, (syn.flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR), r.want_ecn);
        if (r.cc) {
            ok &= KT_EXPECT_EQ(t, strcmp(inet_csk(s->sk)->ca_ops->name, r.cc), 0);
            const char cubic[] = "cubic";
            const int err = kernel_setsockopt(s, IPPROTO_TCP, kTcpCongestion, const_cast<char*>(cubic), sizeof(cubic) - 1);
            ok &= KT_EXPECT_EQ(t, err, r.cc_locked ? -EPERM : 0);
        }
        if (!ok) pr_err("tcp_active_route_metrics: %s\n", r.what);
        sock_release(s);
        if (m.len) KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        drain();
    }
    down(dev);
}

// An algorithm that needs ECN asks for it on the SYN and marks the SYN
// ECT(0), with "tcp_ecn" off; a listener running it marks its SYN-ACK to
// a peer that asked for ECN.
KTEST_SUITE(tcp_ecn_needed_by_congestion_control) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tane%d", peers, 1);
    KT_ASSERT(t, dev);
    const int saved = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 0;
    tcp_cong_ops marking = tcp_reno;
    strlcpy(marking.name, "ecnneed", sizeof(marking.name));
    marking.flags |= TCP_CONG_NEEDS_ECN;
    KT_ASSERT(t, tcp_register_congestion_control(&marking) == 0);

    socket* s = tcp_socket();
    KT_ASSERT(t, s);
    KT_ASSERT(t, kernel_setsockopt(s, IPPROTO_TCP, kTcpCongestion, marking.name,
                                   static_cast<unsigned>(strlen(marking.name))) == 0);
    const syn_seen syn = connect_syn(s);
    KT_EXPECT(t, syn.seen);
    KT_EXPECT_EQ(t, syn.flags & (TCPHDR_ECE | TCPHDR_CWR), TCPHDR_ECE | TCPHDR_CWR);
    KT_EXPECT_EQ(t, syn.tos & IPTOS_ECN_MASK, INET_ECN_ECT_0);
    sock_release(s);
    drain();

    socket* l = listen_on(kListenPort, 8);
    KT_ASSERT(t, l);
    KT_ASSERT(t, kernel_setsockopt(l, IPPROTO_TCP, kTcpCongestion, marking.name,
                                   static_cast<unsigned>(strlen(marking.name))) == 0);
    drain();
    feed(dev, peer_segment_opts(kListenPort, 1000, 0, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 0, nullptr, 0, 9600));
    bool seen = false;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK)) {
            seen = true;
            KT_EXPECT(t, th->flags & TCPHDR_ECE);
            KT_EXPECT_EQ(t, ip_hdr(seg)->tos & IPTOS_ECN_MASK, INET_ECN_ECT_0);
        }
        kfree_skb(seg);
        if (seen) break;
    }
    KT_EXPECT(t, seen);
    sock_release(l);
    drain();
    tcp_unregister_congestion_control(&marking);
    init_net.ipv4.sysctl_tcp_ecn = saved;
    down(dev);
}

// A route with the quick-ACK metric keeps its connections out of the
// interactive (ping-pong) mode in which ACKs wait for answers: neither an
// answer sent soon after the peer's data nor the peer's FIN turns it on.
KTEST_SUITE(tcp_route_quickack) {
    const u32 peers[] = {net9(2)};
    constexpr u32 kQuickAck[] = {0, 1};
    for (const u32 quickack : kQuickAck) {
        net_device* dev = up_with("tqak%d", peers, 1);
        KT_ASSERT(t, dev);
        metrics m;
        if (quickack) m.add(RTAX_QUICKACK, quickack);
        if (m.len) KT_ASSERT(t, peer_route(dev, m, true) == 0);
        connection c;
        KT_ASSERT(t, open_connection(dev, &c));
        struct sock* sk = c.sock->sk;
        inet_connection_sock* icsk = inet_csk(sk);
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, 10));
        c.rcv += 10;
        KT_EXPECT_EQ(t, read_all(c.sock), 10u);
        static char answer[10];
        kvec v = {answer, sizeof(answer)};
        msghdr msg = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &msg, &v, 1, sizeof(answer)), static_cast<int>(sizeof(answer)));
        c.snd += sizeof(answer);
        KT_EXPECT_EQ(t, icsk->delack.pingpong, quickack ? 0 : 1);
        spin_lock_bh(&sk->sk_lock.slock);
        icsk->delack.pingpong = 0;
        spin_unlock_bh(&sk->sk_lock.slock);
        feed(dev, peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_FIN, 0));
        KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE_WAIT);
        KT_EXPECT_EQ(t, icsk->delack.pingpong, quickack ? 0 : 1);
        KT_EXPECT(t, abort_connection(&c));
        if (m.len) KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        drain();
        down(dev);
    }
}

// A connection whose cached route went while its SYN was out routes again
// when the SYN-ACK comes, before it reads its first window from the route;
// one whose peer has become unreachable keeps that as its soft error (a
// later time-out reports it) and offloads nothing.
KTEST_SUITE(tcp_active_route_lost_before_synack) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tarl%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        const char* what;
        bool unreachable;  // else the socket's cached route is dropped
        u32 want_cwnd;
        int want_soft_err;
    } const rows[] = {
        {"cached route dropped", false, 4, 0},
        {"peer unreachable", true, 4, ENETUNREACH},
    };
    metrics m;
    m.add(RTAX_INITCWND, 4);
    KT_ASSERT(t, peer_route(dev, m, true) == 0);
    for (const row& r : rows) {
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        KT_ASSERT(t, send_syn(&c));
        struct sock* sk = c.sock->sk;
        if (r.unreachable) {
            KT_ASSERT(t, add_route(net9(2), 32, 0, nullptr, true, nullptr, 0, RTN_UNREACHABLE) == 0);
        } else {
            lock_sock(sk);
            sk_dst_reset(sk);
            release_sock(sk);
        }
        const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
        feed(dev, peer_segment_opts(c.lport, 5000, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, sizeof(mss)));
        drain();
        bool ok = KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
        ok &= KT_EXPECT_EQ(t, sk->sk_err_soft, r.want_soft_err);
        ok &= KT_EXPECT_EQ(t, sk->sk_dst_cache == nullptr, r.unreachable);
        ok &= KT_EXPECT_EQ(t, sk->sk_route_caps == 0, r.unreachable);
        if (!r.unreachable) ok &= KT_EXPECT_EQ(t, tcp_sk(sk)->cwnd, r.want_cwnd);
        if (!ok) pr_err("tcp_active_route_lost_before_synack: %s\n", r.what);
        if (r.unreachable) KT_EXPECT_EQ(t, add_route(net9(2), 32, 0, nullptr, false, nullptr, 0, RTN_UNREACHABLE), 0);
        KT_EXPECT(t, abort_connection(&c));
    }
    KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
    down(dev);
}

// The box's address changes while a SYN is out (a link that came back
// with another address): with "ip_dynaddr" the SYN sent again takes the
// new source, and the connection is found under it when the SYN-ACK
// comes; without it, or for a source the user bound, nothing is sent and
// the reason stays as the soft error.
KTEST_SUITE(tcp_syn_resend_takes_new_source) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tdyn%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        const char* what;
        int dynaddr;
        bool bound;
        bool want_new_source;
    } const rows[] = {
        {"off", 0, false, false},
        {"on", 1, false, true},
        {"on, logging", 2, false, true},
        {"on, source bound", 1, true, false},
    };
    const int saved = sysctl_ip_dynaddr;
    for (const row& r : rows) {
        sysctl_ip_dynaddr = r.dynaddr;
        connection c;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c.sock) == 0);
        if (r.bound) {
            sockaddr_in me = inet_addr(net9(1), 0);
            KT_ASSERT(t, kernel_bind(c.sock, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0);
        }
        KT_ASSERT(t, send_syn(&c));
        struct sock* sk = c.sock->sk;
        KT_ASSERT(t, move_ifaddr(dev, net9(1), net9(3), 25) == 0);
        expire_write_timer(sk, ICSK_TIME_RETRANS);
        u32 syn_from = 0;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            if (tcp_of(seg)->flags & TCPHDR_SYN) syn_from = ip_hdr(seg)->saddr;
            kfree_skb(seg);
        }
        const u32 want = r.want_new_source ? net9(3) : net9(1);
        bool ok = KT_EXPECT_EQ(t, syn_from, r.want_new_source ? net9(3) : 0);
        ok &= KT_EXPECT(t, inet_sk(sk)->inet_saddr == want && sk->sk_rcv_saddr == want);
        ok &= KT_EXPECT_EQ(t, sk->sk_err_soft, r.want_new_source ? 0 : EINVAL);
        if (r.want_new_source) {
            const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
            feed(dev, peer_segment_opts(c.lport, 5000, c.snd, TCPHDR_SYN | TCPHDR_ACK, 0, mss, sizeof(mss), kPeerPort,
                                        1, 0, nullptr, 0, net9(3)));
            ok &= KT_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
        }
        if (!ok) pr_err("tcp_syn_resend_takes_new_source: %s\n", r.what);
        KT_EXPECT(t, abort_connection(&c));
        KT_EXPECT_EQ(t, move_ifaddr(dev, net9(3), net9(1), 24), 0);
    }
    sysctl_ip_dynaddr = saved;
    down(dev);
}

namespace {

// A rule sending marked flows to `table`, added or deleted through a
// routing socket as "ip rule" would; the answer's error.
int mark_rule(u32 mark, u32 table, bool add) {
    struct {
        nlmsghdr h;
        fib_rule_hdr r;
        nlattr mark_a;
        u32 mark;
        nlattr pref_a;
        u32 pref;
    } m = {};
    m.h = {sizeof(m), static_cast<u16>(add ? RTM_NEWRULE : RTM_DELRULE),
           static_cast<u16>(NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0)), 1, 0};
    m.r.family = AF_INET;
    m.r.table = static_cast<u8>(table);
    m.r.action = FR_ACT_TO_TBL;
    m.mark_a = {8, FRA_FWMARK};
    m.mark = mark;
    m.pref_a = {8, FRA_PRIORITY};
    m.pref = 200;
    socket* s = nullptr;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return -ENOBUFS;
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    msghdr msg = {};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof(kernel);
    kvec v = {&m, sizeof(m)};
    int err = kernel_sendmsg(s, &msg, &v, 1, sizeof(m)) < 0 ? -EIO : 0;
    char buf[128];
    msghdr r = {};
    kvec rv = {buf, sizeof(buf)};
    if (!err && kernel_recvmsg(s, &r, &rv, 1, sizeof(buf), 0) >= static_cast<int>(sizeof(nlmsghdr) + 4))
        memcpy(&err, buf + sizeof(nlmsghdr), 4);
    sock_release(s);
    return err;
}

// A route of `table` through the fixture's peer 10.9.0.2.
int table_route(u32 table, u32 dst, int plen, net_device* dev, bool add) {
    fib_config cfg = {};
    cfg.fc_dst = htonl(dst);
    cfg.fc_dst_len = static_cast<u8>(plen);
    cfg.fc_oif = dev->ifindex;
    cfg.fc_gw = net9(2);
    cfg.fc_table = table;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_nlnet = &init_net;
    cfg.fc_nlflags = NLM_F_CREATE;
    rtnl_lock();
    fib_table* tb = fib_new_table(&init_net, table);
    int err = !tb ? -ENOBUFS : add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
    rtnl_unlock();
    return err;
}

}  // namespace

// The active open routes the socket's flow with its mark, so a rule on
// the mark chooses the table; until the SYN-ACK the peer's MSS is taken
// as 536 (or the user's limit), and the connection has a transmit hash.
KTEST_SUITE(tcp_active_open_flow) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("taof%d", peers, 1);
    KT_ASSERT(t, dev);
    constexpr u32 kFar = 0xCB007105;  // 203.0.113.5: only table 101 has it
    KT_ASSERT(t, table_route(101, 0xCB007100, 24, dev, true) == 0);
    KT_ASSERT(t, mark_rule(0x10, 101, true) == 0);
    sockaddr_in to = inet_addr(htonl(kFar), kListenPort);
    constexpr bool kMarked[] = {false, true};
    for (const bool marked : kMarked) {
        socket* s = tcp_socket();
        KT_ASSERT(t, s);
        if (marked) KT_EXPECT_EQ(t, sock_set_int(s, SOL_SOCKET, SO_MARK, 0x10), 0);
        const int err = kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK);
        KT_EXPECT_EQ(t, err, marked ? -EINPROGRESS : -ENETUNREACH);
        if (marked) {
            KT_EXPECT_EQ(t, s->sk->sk_state, TCP_SYN_SENT);
            KT_EXPECT(t, s->sk->sk_txhash != 0);
            // A SYN resent counts as one only when it went: with the rule
            // gone there is no route, and nothing is counted.
            drain();  // the first SYN has left this host
            const unsigned long syn_rtx = net_stats_read(NET_MIB_TCPSYNRETRANS);
            KT_EXPECT_EQ(t, mark_rule(0x10, 101, false), 0);
            expire_write_timer(s->sk, ICSK_TIME_RETRANS);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSYNRETRANS), syn_rtx);
            KT_EXPECT_EQ(t, mark_rule(0x10, 101, true), 0);
            expire_write_timer(s->sk, ICSK_TIME_RETRANS);
            KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPSYNRETRANS), syn_rtx + 1);
        }
        sock_release(s);
        drain();
    }
    // To the peer on the link (MTU 1500), while the SYN waits: the peer's
    // MSS taken as 536, or the user's limit, less the timestamp option
    // the SYN offers.
    const struct {
        int user_mss, want;
    } rows[] = {{0, 536 - 12}, {1000, 1000 - 12}};
    for (const auto& r : rows) {
        socket* s = tcp_socket();
        KT_ASSERT(t, s);
        if (r.user_mss) KT_EXPECT_EQ(t, tcp_set_int(s, 2, r.user_mss), 0);
        KT_ASSERT(t, connect_syn(s).seen);
        int mss = 0, len = sizeof(mss);
        KT_EXPECT_EQ(t, kernel_getsockopt(s, IPPROTO_TCP, 2, reinterpret_cast<char*>(&mss), &len), 0);
        KT_EXPECT_EQ(t, mss, r.want);
        sock_release(s);
        drain();
    }
    KT_EXPECT_EQ(t, mark_rule(0x10, 101, false), 0);
    KT_EXPECT_EQ(t, table_route(101, 0xCB007100, 24, dev, false), 0);
    down(dev);
}

// A connection's route looked up again keeps what the socket asked of it:
// a transparent socket's foreign source stays allowed, and SO_DONTROUTE
// keeps it to destinations on a directly connected network.
KTEST_SUITE(tcp_route_again_keeps_socket_flags) {
    u32 peers[] = {net9(2), net9(254)};
    net_device* dev = up_with("tark%d", peers, 2);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(be(0xC6336600), 24, net9(254), dev, true) == 0);  // 198.51.102.0/24 via 10.9.0.254
    socket* s = tcp_socket();
    KT_ASSERT(t, s);
    sock* sk = s->sk;
    inet_sock* inet = inet_sk(sk);
    lock_sock(sk);
    inet->transparent = 1;
    inet->inet_saddr = sk->sk_rcv_saddr = be(0xC0000201);  // 192.0.2.1, no address of the box
    sk->sk_daddr = net9(2);
    rtable* rt = ip_sk_route(sk);
    KT_EXPECT(t, !IS_ERR(rt));
    if (!IS_ERR(rt)) ip_rt_put(rt);
    ip_sk_dst_reset(sk);
    inet->transparent = 0;
    inet->inet_saddr = sk->sk_rcv_saddr = 0;
    sk->sk_daddr = be(0xC6336609);
    rt = ip_sk_route(sk);
    KT_EXPECT(t, !IS_ERR(rt) && rt->rt_uses_gateway);
    if (!IS_ERR(rt)) ip_rt_put(rt);
    ip_sk_dst_reset(sk);
    sock_set_flag(sk, SOCK_LOCALROUTE);
    rt = ip_sk_route(sk);
    KT_EXPECT(t, IS_ERR(rt) || !rt->rt_uses_gateway);
    if (!IS_ERR(rt)) ip_rt_put(rt);
    ip_sk_dst_reset(sk);
    sk->sk_daddr = 0;
    release_sock(sk);
    sock_release(s);
    KT_EXPECT_EQ(t, add_route(be(0xC6336600), 24, net9(254), dev, false), 0);
    down(dev);
}
