// What a listener's route to its peer decides about a passive open,
// against a peer played by hand: the SYN-ACK's IP header (TTL from the
// socket or the route's hop limit, don't-fragment by the path-MTU mode),
// its MSS (the route's advertised MSS) and window (the route's window and
// initial-window metrics, counted in segments less the timestamps); ECN
// offered on the route's say; the child's congestion control named by the
// route and its mark; and a SYN cookie's child taking its window clamp and
// ECN from its route, with the window scale its SYN-ACK announced; and a
// request's ACK for a stray segment following the route, not the
// listener's bound device.
#include <net/netlink.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8700;
constexpr int kTcpCongestion = 13;

struct synack {
    bool seen = false;
    u8 ttl = 0;
    bool df = false;
    u8 flags = 0;
    u16 mss = 0;
    u16 window = 0;
    int wscale = -1;  // -1: no option
    u32 isn = 0;
    u32 tsval = 0;
};

// A SYN from `sport` with the TCP options `o` and the flags `extra`
// beside SYN, and the SYN-ACK it drew.
synack answer(net_device* dev, u16 lport, u16 sport, const u8* o, u32 n, u8 extra = 0, u32 fwmark = 0) {
    drain();
    skbuff* syn = peer_segment_opts(lport, 1000, 0, TCPHDR_SYN | extra, 0, o, n, sport);
    syn->fwmark = fwmark;
    feed(dev, syn);
    synack r;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK) && ntohs(th->dest) == sport) {
            r.seen = true;
            r.ttl = ip_hdr(seg)->ttl;
            r.df = ip_hdr(seg)->frag_off & htons(IP_DF);
            r.flags = th->flags;
            r.window = ntohs(th->window);
            r.isn = ntohl(th->seq);
            if (const u8* m = find_option(th, TCPOPT_MSS)) r.mss = static_cast<u16>(m[2] << 8 | m[3]);
            if (const u8* w = find_option(th, TCPOPT_WINDOW)) r.wscale = w[2];
            if (const u8* ts = find_option(th, TCPOPT_TIMESTAMP)) r.tsval = get32(ts + 2);
        }
        kfree_skb(seg);
        if (r.seen) break;
    }
    return r;
}

// The peer's options: MSS 1460 (and window scale 2), with a timestamp
// when `ts`; their length.
u32 syn_options(u8* o, bool ts) {
    const u8 base[8] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff, TCPOPT_NOP, TCPOPT_WINDOW, 3, 2};
    memcpy(o, base, sizeof(base));
    if (!ts) return sizeof(base);
    const u8 stamp[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
    memcpy(o + 8, stamp, 4);
    put32(o + 12, 5000);
    put32(o + 16, 0);
    return 20;
}

// The final ACK of the handshake `s` from `sport` (echoing its timestamp
// when it had one), and the child it made; null when none.
socket* finish(net_device* dev, socket* l, u16 lport, u16 sport, const synack& s) {
    u8 o[12];
    const u32 n = s.tsval ? peer_options(o, 5001, nullptr, 0, s.tsval) : 0;
    feed(dev, peer_segment_opts(lport, 1001, s.isn + 1, TCPHDR_ACK, 0, o, n, sport));
    socket* child = nullptr;
    return kernel_accept(l, &child, O_NONBLOCK) == 0 ? child : nullptr;
}

void release_child(socket* child) {
    connection cc;
    cc.sock = child;
    abort_connection(&cc);
}

socket* listener(u16 port, int ttl, int pmtudisc) {
    socket* l = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l)) return nullptr;
    if ((ttl && sock_set_int(l, IPPROTO_IP, IP_TTL, ttl)) ||
        (pmtudisc >= 0 && sock_set_int(l, IPPROTO_IP, IP_MTU_DISCOVER, pmtudisc))) {
        sock_release(l);
        return nullptr;
    }
    sockaddr_in a = inet_addr(net9(1), port);
    if (kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) || kernel_listen(l, 8)) {
        sock_release(l);
        return nullptr;
    }
    return l;
}

}  // namespace

KTEST_SUITE(tcp_synack_route) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsar%d", peers, 1);
    KT_ASSERT(t, dev);
    // The device's MTU is 1500: MSS 1460 (a route's MTU metric leaves the
    // MSS to the device); the listener's receive space 43690 bytes, which
    // 20 segments bound.
    struct row {
        const char* what;
        int hoplimit, advmss, initrwnd, window, mtu_locked;
        int ttl, pmtudisc;  // listener options (0 / -1: left alone)
        bool ts;
        u8 want_ttl;
        bool want_df;
        u16 want_mss, want_window;
    } rows[] = {
        {"no metrics", 0, 0, 0, 0, 0, 0, -1, false, 64, true, 1460, 20 * 1460},
        {"hop limit", 7, 0, 0, 0, 0, 0, -1, false, 7, true, 1460, 20 * 1460},
        {"IP_TTL over hop limit", 7, 0, 0, 0, 0, 33, -1, false, 33, true, 1460, 20 * 1460},
        {"path MTU discovery off", 0, 0, 0, 0, 0, 0, IP_PMTUDISC_DONT, false, 64, false, 1460, 20 * 1460},
        {"locked MTU", 0, 0, 0, 0, 1400, 0, -1, false, 64, false, 1460, 20 * 1460},
        {"locked MTU, always DF", 0, 0, 0, 0, 1400, 0, IP_PMTUDISC_DO, false, 64, true, 1460, 20 * 1460},
        {"advertised MSS", 0, 1000, 0, 0, 0, 0, -1, false, 64, true, 1000, 20 * 1000},
        {"initial receive window", 0, 0, 4, 0, 0, 0, -1, false, 64, true, 1460, 4 * 1460},
        {"window clamp", 0, 0, 0, 10000, 0, 0, -1, false, 64, true, 1460, 6 * 1460},
        {"timestamps", 0, 0, 0, 0, 0, 0, -1, true, 64, true, 1460, 20 * 1448},
    };
    u16 sport = 41000;
    for (const row& r : rows) {
        metrics m;
        if (r.hoplimit) m.add(RTAX_HOPLIMIT, static_cast<u32>(r.hoplimit));
        if (r.advmss) m.add(RTAX_ADVMSS, static_cast<u32>(r.advmss));
        if (r.initrwnd) m.add(RTAX_INITRWND, static_cast<u32>(r.initrwnd));
        if (r.window) m.add(RTAX_WINDOW, static_cast<u32>(r.window));
        if (r.mtu_locked) m.add(RTAX_MTU, static_cast<u32>(r.mtu_locked)).add(RTAX_LOCK, 1u << RTAX_MTU);
        socket* l = listener(kListenPort, r.ttl, r.pmtudisc);
        KT_ASSERT(t, l);
        if (m.len) KT_ASSERT(t, peer_route(dev, m, true) == 0);
        u8 o[20];
        const synack s = answer(dev, kListenPort, ++sport, o, syn_options(o, r.ts));
        KT_EXPECT(t, s.seen);
        bool ok = KT_EXPECT_EQ(t, s.ttl, r.want_ttl);
        ok &= KT_EXPECT_EQ(t, s.df, r.want_df);
        ok &= KT_EXPECT_EQ(t, s.mss, r.want_mss);
        ok &= KT_EXPECT_EQ(t, s.window, r.want_window);
        if (!ok) pr_err("tcp_synack_route: %s\n", r.what);
        if (m.len) KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        sock_release(l);
        drain();
    }
    down(dev);
}

KTEST_SUITE(tcp_synack_route_ecn) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsae%d", peers, 1);
    KT_ASSERT(t, dev);
    const int saved = init_net.ipv4.sysctl_tcp_ecn;
    struct row {
        int sysctl;
        bool feature;
        bool want_ece;
    } rows[] = {{0, false, false}, {0, true, true}, {2, false, true}};
    u16 sport = 42000;
    for (const row& r : rows) {
        init_net.ipv4.sysctl_tcp_ecn = r.sysctl;
        metrics m;
        if (r.feature) m.add(RTAX_FEATURES, RTAX_FEATURE_ECN);
        socket* l = listen_on(kListenPort + 1, 8);
        KT_ASSERT(t, l);
        if (m.len) KT_ASSERT(t, peer_route(dev, m, true) == 0);
        u8 o[20];
        const synack s = answer(dev, kListenPort + 1, ++sport, o, syn_options(o, false), TCPHDR_ECE | TCPHDR_CWR);
        KT_EXPECT(t, s.seen);
        if (!KT_EXPECT_EQ(t, (s.flags & TCPHDR_ECE) != 0, r.want_ece))
            pr_err("tcp_synack_route_ecn: tcp_ecn %d, route feature %d\n", r.sysctl, r.feature);
        if (m.len) KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        sock_release(l);
        drain();
    }
    init_net.ipv4.sysctl_tcp_ecn = saved;
    down(dev);
}

KTEST_SUITE(tcp_passive_child_choices) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tspc%d", peers, 1);
    KT_ASSERT(t, dev);
    const u16 port = kListenPort + 2;
    u16 sport = 43000;
    // The route names the algorithm: the child runs it rather than the
    // listener's (the default); locked, TCP_CONGESTION cannot change it.
    constexpr bool kLocked[] = {false, true};
    for (const bool locked : kLocked) {
        metrics m;
        m.add_name(RTAX_CC_ALGO, "reno");
        if (locked) m.add(RTAX_LOCK, 1u << RTAX_CC_ALGO);
        socket* l = listen_on(port, 8);
        KT_ASSERT(t, l);
        KT_ASSERT(t, peer_route(dev, m, true) == 0);
        KT_EXPECT(t, strcmp(inet_csk(l->sk)->ca_ops->name, "reno") != 0);
        u8 o[20];
        const synack s = answer(dev, port, ++sport, o, syn_options(o, false));
        socket* child = s.seen ? finish(dev, l, port, sport, s) : nullptr;
        KT_ASSERT(t, child);
        KT_EXPECT_EQ(t, strcmp(inet_csk(child->sk)->ca_ops->name, "reno"), 0);
        const char cubic[] = "cubic";
        const int err = kernel_setsockopt(child, IPPROTO_TCP, kTcpCongestion, const_cast<char*>(cubic), sizeof(cubic) - 1);
        if (!KT_EXPECT_EQ(t, err, locked ? -EPERM : 0)) pr_err("tcp_passive_child_choices: locked %d\n", locked);
        release_child(child);
        KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        sock_release(l);
        drain();
    }
    // The child's mark: the listener's, else the SYN's when
    // "tcp_fwmark_accept" asks for it.
    const int saved = init_net.ipv4.sysctl_tcp_fwmark_accept;
    struct row {
        u32 listener_mark;
        int fwmark_accept;
        u32 want;
    } rows[] = {{0, 0, 0}, {0, 1, 0x55}, {7, 1, 7}};
    for (const row& r : rows) {
        init_net.ipv4.sysctl_tcp_fwmark_accept = r.fwmark_accept;
        socket* l = listen_on(port, 8);
        KT_ASSERT(t, l);
        if (r.listener_mark) KT_ASSERT(t, sock_set_int(l, SOL_SOCKET, SO_MARK, static_cast<int>(r.listener_mark)) == 0);
        u8 o[20];
        const synack s = answer(dev, port, ++sport, o, syn_options(o, false), 0, 0x55);
        socket* child = s.seen ? finish(dev, l, port, sport, s) : nullptr;
        KT_ASSERT(t, child);
        if (!KT_EXPECT_EQ(t, child->sk->sk_mark, r.want))
            pr_err("tcp_passive_child_choices: listener mark %u, tcp_fwmark_accept %d\n", r.listener_mark, r.fwmark_accept);
        release_child(child);
        sock_release(l);
        drain();
    }
    init_net.ipv4.sysctl_tcp_fwmark_accept = saved;
    down(dev);
}

KTEST_SUITE(tcp_syncookie_route) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tscr%d", peers, 1);
    KT_ASSERT(t, dev);
    const int saved_cookies = sysctl_tcp_syncookies;
    const int saved_ecn = init_net.ipv4.sysctl_tcp_ecn;
    sysctl_tcp_syncookies = 2;
    init_net.ipv4.sysctl_tcp_ecn = 0;
    const u16 port = kListenPort + 3;
    u16 sport = 44000;
    // The route's window clamp and ECN feature reach the cookie's child.
    {
        metrics m;
        m.add(RTAX_WINDOW, 10000).add(RTAX_FEATURES, RTAX_FEATURE_ECN);
        socket* l = listen_on(port, 8);
        KT_ASSERT(t, l);
        KT_ASSERT(t, peer_route(dev, m, true) == 0);
        u8 o[20];
        const synack s = answer(dev, port, ++sport, o, syn_options(o, true), TCPHDR_ECE | TCPHDR_CWR);
        KT_EXPECT(t, s.seen && (s.flags & TCPHDR_ECE));
        socket* child = s.seen ? finish(dev, l, port, sport, s) : nullptr;
        KT_ASSERT(t, child);
        const tcp_sock* tp = tcp_sk(child->sk);
        KT_EXPECT_EQ(t, tp->recv_window_clamp, 10000u);
        KT_EXPECT(t, tp->ecn_state & TCP_ECN_OK);
        release_child(child);
        KT_EXPECT_EQ(t, peer_route(dev, m, false), 0);
        sock_release(l);
        drain();
    }
    // A listener with a fixed small receive buffer: the child's window
    // scale is the one its SYN-ACK announced.
    {
        socket* l = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
        KT_EXPECT_EQ(t, sock_set_int(l, SOL_SOCKET, SO_RCVBUF, 8192), 0);
        sockaddr_in a = inet_addr(net9(1), port);
        KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && kernel_listen(l, 8) == 0);
        u8 o[20];
        const synack s = answer(dev, port, ++sport, o, syn_options(o, true));
        KT_EXPECT(t, s.seen);
        socket* child = s.seen ? finish(dev, l, port, sport, s) : nullptr;
        KT_ASSERT(t, child);
        KT_EXPECT_EQ(t, static_cast<int>(tcp_sk(child->sk)->peer_opts.recv_wscale), s.wscale);
        release_child(child);
        sock_release(l);
        drain();
    }
    init_net.ipv4.sysctl_tcp_ecn = saved_ecn;
    sysctl_tcp_syncookies = saved_cookies;
    down(dev);
}

// The ACK a pending request sends for an out-of-window segment goes
// where the route to the peer leads, whatever device the listener is
// bound to; its SYN-ACK left on the listener's device.
KTEST_SUITE(tcp_request_ack_interface) {
    u32 peers[] = {net9(2)};
    net_device* bound = up_with("tsia%d", peers, 1);
    KT_ASSERT(t, bound);
    net_device* other = up_with("tsib%d", peers, 1, 10);
    KT_ASSERT(t, other);
    KT_ASSERT(t, add_route(net9(2), 32, 0, other, true) == 0);
    const u16 port = kListenPort + 4;
    socket* l = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    KT_EXPECT_EQ(t, kernel_setsockopt(l, SOL_SOCKET, SO_BINDTODEVICE, bound->name, strlen(bound->name) + 1), 0);
    sockaddr_in a = inet_addr(net9(1), port);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && kernel_listen(l, 8) == 0);
    drain();
    const u16 sport = 45000;
    feed(bound, peer_segment_opts(port, 1000, 0, TCPHDR_SYN, 0, nullptr, 0, sport));
    skbuff* synack = pop();
    KT_ASSERT(t, synack);
    const u32 isn = ntohl(tcp_of(synack)->seq);
    KT_EXPECT_EQ(t, tcp_of(synack)->flags, TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT(t, synack->dev == bound);
    kfree_skb(synack);
    feed(bound, peer_segment_opts(port, 1001 + 100000, isn + 1, TCPHDR_ACK, 0, nullptr, 0, sport));
    skbuff* ack = pop();
    KT_ASSERT(t, ack);
    KT_EXPECT_EQ(t, tcp_of(ack)->flags, TCPHDR_ACK);
    KT_EXPECT(t, ack->dev == other);
    kfree_skb(ack);
    sock_release(l);
    KT_EXPECT_EQ(t, add_route(net9(2), 32, 0, other, false), 0);
    down(other);
    down(bound);
}

// The route back to a SYN's sender: none (an unreachable route to it)
// drops the SYN unanswered, counting OutNoRoutes and ListenDrops; a
// listener with SO_DONTROUTE looks its requests' and children's routes up
// on the link only.
KTEST_SUITE(tcp_request_route_flow) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tsrf%d", peers, 1);
    KT_ASSERT(t, dev);
    const u16 port = kListenPort + 5;
    socket* l = listen_on(port, 8);
    KT_ASSERT(t, l);
    KT_ASSERT(t, add_route(net9(2), 32, 0, nullptr, true, nullptr, 0, RTN_UNREACHABLE) == 0);
    const unsigned long noroutes = ip_stats_read(IPSTATS_MIB_OUTNOROUTES);
    const unsigned long drops = net_stats_read(NET_MIB_LISTENDROPS);
    u8 o[20];
    KT_EXPECT(t, !answer(dev, port, 44001, o, syn_options(o, false)).seen);
    KT_EXPECT_EQ(t, ip_stats_read(IPSTATS_MIB_OUTNOROUTES), noroutes + 1);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), drops + 1);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l->sk), 0);
    KT_EXPECT_EQ(t, add_route(net9(2), 32, 0, nullptr, false, nullptr, 0, RTN_UNREACHABLE), 0);
    KT_ASSERT(t, sock_set_int(l, SOL_SOCKET, SO_DONTROUTE, 1) == 0);
    const synack s = answer(dev, port, 44002, o, syn_options(o, false));
    socket* child = s.seen ? finish(dev, l, port, 44002, s) : nullptr;
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, inet_sk(child->sk)->cork.fl.scope, RT_SCOPE_LINK);
    release_child(child);
    sock_release(l);
    drain();
    down(dev);
}
