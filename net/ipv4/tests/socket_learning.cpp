// What a socket's routes learn: ICMP redirects quoting a UDP, raw or echo
// socket's datagram move its destination to the new gateway only when the
// router in use sent them, and the socket keeps a valid route that already
// takes the new first hop; output code that learns a smaller path MTU with
// only the socket at hand records it for the socket's own destination.
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr u8 kRawProto = 253;

// 198.51.100.x, behind the router 10.9.0.254.
u32 far(u32 host_byte) { return be(0xC6336400 | host_byte); }

unsigned mtu_to(u32 dst) {
    ipv4_flow_key fl = {};
    fl.daddr = dst;
    rtable* rt = __ip_route_output_key(&init_net, &fl);
    if (IS_ERR(rt)) return 0;
    unsigned m = dst_mtu(&rt->d);
    ip_rt_put(rt);
    return m;
}

// The socket's cached route's gateway while that route is valid; 0 when
// it has none or it went stale.
u32 cached_gateway(socket* s) {
    rtable* rt = sk_dst_check_rt(s->sk);
    u32 gw = rt ? rt->rt_gateway : 0;
    ip_rt_put(rt);
    return gw;
}

socket* connected(int type, int proto, u32 dst) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, type, proto, &s)) return nullptr;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = dst;
    if (kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// The first 8 bytes after the IP header of a datagram the socket sends:
// ports for UDP, an echo request with its identifier for an echo socket.
void transport_start(socket* s, u8 proto, u8* out) {
    memset(out, 0, 8);
    const u16 sport = inet_sk(s->sk)->inet_sport, dport = htons(9);
    if (proto == IPPROTO_UDP) {
        memcpy(out, &sport, 2);
        memcpy(out + 2, &dport, 2);
    } else if (proto == IPPROTO_ICMP) {
        out[0] = ICMP_ECHO;
        memcpy(out + 4, &sport, 2);
    }
}

// A redirect from `router` naming `gw`, quoting the socket's datagram to dst.
skbuff* redirect_about(socket* s, u8 proto, u32 dst, u32 router, u32 gw) {
    u8 quoted[28] = {};
    auto* q = reinterpret_cast<iphdr*>(quoted);
    q->version = 4;
    q->ihl = 5;
    q->ttl = 64;
    q->protocol = proto;
    q->tot_len = htons(28);
    q->saddr = net9(1);
    q->daddr = dst;
    ip_send_check(q);
    transport_start(s, proto, quoted + 20);
    return redirect_quoting(quoted, router, gw);
}

// Sends one datagram on the connected socket; the last byte of the
// Ethernet destination it left for, or -1 when nothing left.
int sent_to_mac(socket* s, u8 proto) {
    drain();
    u8 data[16] = {};
    transport_start(s, proto, data);  // an echo socket sends a request
    kvec v = {data, sizeof(data)};
    msghdr m = {};
    if (kernel_sendmsg(s, &m, &v, 1, sizeof(data)) != static_cast<int>(sizeof(data))) return -1;
    skbuff* skb = pop();
    if (!skb) return -1;
    int last = mac_last_byte(skb);
    kfree_skb(skb);
    drain();
    return last;
}

}  // namespace

KTEST_SUITE(socket_redirects) {
    // 198.51.100.0/24 via 10.9.0.254; 10.9.0.253 is another router on the
    // link, 10.9.0.77 a host that is no router of ours.
    const u32 peers[] = {net9(254), net9(253), net9(77)};
    net_device* dev = up_with("sredir%d", peers, 3);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(far(0), 24, net9(254), dev, true) == 0);
    int saved[2] = {init_net.ipv4.ping_group_range[0], init_net.ipv4.ping_group_range[1]};
    init_net.ipv4.ping_group_range[0] = init_net.ipv4.ping_group_range[1] = 0;
    const struct {
        const char* what;
        int type, proto;
        u32 dst;
    } kinds[] = {
        {"udp", SOCK_DGRAM, IPPROTO_UDP, far(11)},
        {"raw", SOCK_RAW, kRawProto, far(12)},
        {"echo", SOCK_DGRAM, IPPROTO_ICMP, far(13)},
    };
    for (const auto& k : kinds) {
        const unsigned failures = t->failures;
        socket* s = connected(k.type, k.proto, k.dst);
        KT_ASSERT(t, s);
        const u8 proto = static_cast<u8>(k.proto);
        KT_EXPECT_EQ(t, sent_to_mac(s, proto), 254);
        KT_EXPECT_EQ(t, cached_gateway(s), net9(254));

        // Forged: from a host that is not the router in use. Nothing moves
        // and the socket's route stays the one it had.
        rtable* before = sk_dst_check_rt(s->sk);
        feed(dev, redirect_about(s, proto, k.dst, net9(77), net9(253)));
        rtable* after = sk_dst_check_rt(s->sk);
        KT_EXPECT(t, before && after == before);
        ip_rt_put(before);
        ip_rt_put(after);
        KT_EXPECT_EQ(t, gateway_to(k.dst), net9(254));
        KT_EXPECT_EQ(t, ip_mtu_of(s), 1500);

        // From the router in use: the destination moves to 10.9.0.253 and
        // the socket at once holds a valid route through it.
        feed(dev, redirect_about(s, proto, k.dst, net9(254), net9(253)));
        KT_EXPECT_EQ(t, gateway_to(k.dst), net9(253));
        KT_EXPECT_EQ(t, gateway_to(far(14)), net9(254));  // others behind the route stay
        KT_EXPECT_EQ(t, ip_mtu_of(s), 1500);
        KT_EXPECT_EQ(t, cached_gateway(s), net9(253));
        KT_EXPECT_EQ(t, sent_to_mac(s, proto), 253);
        if (t->failures != failures) printk("socket_redirects: the %s socket failed\n", k.what);
        sock_release(s);
    }
    init_net.ipv4.ping_group_range[0] = saved[0];
    init_net.ipv4.ping_group_range[1] = saved[1];
    KT_EXPECT_EQ(t, add_route(far(0), 24, net9(254), dev, false), 0);
    down(dev);
}

// Output code tells the socket's route of a smaller path MTU without a
// packet: the socket's own flow names the destination, its peer or, with a
// source route, the route's first hop.
KTEST_SUITE(socket_pmtu_without_packet) {
    const u32 router[] = {net9(254)};
    net_device* dev = up_with("spmtu%d", router, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(far(0), 24, net9(254), dev, true) == 0);
    const struct {
        u32 peer, first_hop;  // first_hop 0: no source route
        u32 learnt_for;
    } rows[] = {
        {far(21), 0, far(21)},
        {far(22), far(23), far(23)},
    };
    for (const auto& r : rows) {
        socket* s = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
        if (r.first_hop) {
            // Loose source route: first hop, then the peer.
            u8 opt[12] = {IPOPT_NOOP, IPOPT_LSRR, 11, 4};
            memcpy(opt + 4, &r.first_hop, 4);
            memcpy(opt + 8, &r.peer, 4);
            KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, reinterpret_cast<char*>(opt), sizeof(opt)), 0);
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = r.peer;
        KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
        rtable* rt = sk_dst_check_rt(s->sk);
        KT_ASSERT(t, rt);
        rt->d.ops->update_pmtu(&rt->d, s->sk, nullptr, 1200);
        ip_rt_put(rt);
        KT_EXPECT_EQ(t, mtu_to(r.learnt_for), 1200u);
        if (r.first_hop) KT_EXPECT_EQ(t, mtu_to(r.peer), 1500u);
        sock_release(s);
    }
    KT_EXPECT_EQ(t, add_route(far(0), 24, net9(254), dev, false), 0);
    down(dev);
}

// A datagram socket whose route went stale routes again, when its owner
// releases it, in its own flow: with a source route, towards the first hop.
KTEST_SUITE(socket_reroutes_on_release) {
    const u32 near[] = {net9(254), net9(3)};
    net_device* dev = up_with("srel%d", near, 2);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(far(0), 24, net9(254), dev, true) == 0);
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    const u32 hop = net9(3), peer = far(31);
    u8 opt[12] = {IPOPT_NOOP, IPOPT_LSRR, 11, 4};
    memcpy(opt + 4, &hop, 4);
    memcpy(opt + 8, &peer, 4);
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, reinterpret_cast<char*>(opt), sizeof(opt)), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = peer;
    KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    rt_cache_flush(&init_net);
    ip4_datagram_release_cb(s->sk);
    rtable* rt = sk_dst_check_rt(s->sk);
    KT_ASSERT(t, rt);
    KT_EXPECT(t, !rt->rt_uses_gateway);
    ip_rt_put(rt);
    sock_release(s);
    KT_EXPECT_EQ(t, add_route(far(0), 24, net9(254), dev, false), 0);
    down(dev);
}

// A connected datagram socket gives its cached route back when it closes:
// a route kept would hold its device forever.
KTEST_SUITE(closed_datagram_sockets_release_their_route) {
    const u32 near[] = {net9(2)};
    net_device* dev = up_with("srelr%d", near, 1);
    KT_ASSERT(t, dev);
    int saved[2] = {init_net.ipv4.ping_group_range[0], init_net.ipv4.ping_group_range[1]};
    init_net.ipv4.ping_group_range[0] = init_net.ipv4.ping_group_range[1] = 0;
    const struct {
        const char* what;
        int type, proto;
    } kinds[] = {
        {"udp", SOCK_DGRAM, IPPROTO_UDP},
        {"raw", SOCK_RAW, kRawProto},
        {"echo", SOCK_DGRAM, IPPROTO_ICMP},
    };
    for (const auto& k : kinds) {
        socket* s = connected(k.type, k.proto, net9(2));
        KT_ASSERT(t, s);
        rtable* rt = sk_dst_check_rt(s->sk);  // a reference of the test's own
        KT_ASSERT(t, rt);
        const int held = atomic_read(&rt->d.__refcnt);
        sock_release(s);
        if (!KT_EXPECT_EQ(t, atomic_read(&rt->d.__refcnt), held - 1)) printk("closed socket: %s\n", k.what);
        ip_rt_put(rt);
    }
    init_net.ipv4.ping_group_range[0] = saved[0];
    init_net.ipv4.ping_group_range[1] = saved[1];
    down(dev);
}
