// Early demultiplexing: before the route lookup, a received datagram of a
// connected UDP socket (or the one socket of a short multicast chain) and
// a segment of an established TCP connection take their socket, and the
// socket's cached input route while it holds for the interface the packet
// came in on. What the packet is handed must be what the full lookup gives,
// and no reference or charge may be left behind.
#include <net/dst.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/printk.h>

#include "packet_fixture.h"

namespace {

using packet_fixture::ip_spec;
using packet_fixture::net9;

constexpr u16 kLocal = 7100;
constexpr u16 kRemote = 5100;

sockaddr_in addr_of(u32 addr, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return a;
}

// A UDP socket on 10.9.0.1:kLocal (or the wildcard address), connected to
// `peer`:kRemote when `peer` is non-zero.
socket* udp_socket(u32 local, u32 peer, bool reuse = false) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
    int on = 1;
    sockaddr_in a = addr_of(local, kLocal);
    sockaddr_in p = addr_of(peer, kRemote);
    if ((reuse && kernel_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on))) ||
        kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ||
        (peer && kernel_connect(s, reinterpret_cast<sockaddr*>(&p), sizeof(p), 0))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// A UDP datagram from `from`:kRemote to `to`:kLocal with `len` payload
// bytes (no checksum), as the device hands it up.
skbuff* udp_datagram(net_device* dev, u32 from, u32 to, u32 len = 32, const u8* options = nullptr, int optlen = 0) {
    u8 buf[64 + 8] = {};
    auto* uh = reinterpret_cast<udphdr*>(buf);
    uh->source = htons(kRemote);
    uh->dest = htons(kLocal);
    uh->len = htons(static_cast<u16>(8 + len));
    ip_spec s;
    s.saddr = from;
    s.daddr = to;
    s.protocol = IPPROTO_UDP;
    s.options = options;
    s.optlen = optlen;
    skbuff* skb = packet_fixture::make(s, buf, 8 + len);
    if (!skb) return nullptr;
    skb->dev = dev;
    skb->in_ifindex = dev->ifindex;
    if ((to & packet_fixture::be(0xf0000000)) == packet_fixture::be(0xe0000000)) skb->rx_kind = PACKET_MULTICAST;
    skb_set_transport_header(skb, ip_hdrlen(skb));
    return skb;
}

// What early demultiplexing makes of a packet: the socket and whether a
// route came with it; the packet is freed (which must drop the socket).
struct demuxed {
    struct sock* sk;
    dst* route;
};
demuxed demux(void (*early)(skbuff*), skbuff* skb) {
    rcu_read_lock();
    early(skb);
    demuxed d = {skb->owner, skb_dst(skb)};
    rcu_read_unlock();
    kfree_skb(skb);
    return d;
}

// A check of a table row, named in the log when it fails.
#define EXPECT_ROW(cond, what)                                   \
    do {                                                         \
        if (!KT_EXPECT(t, cond)) pr_info("ktest:   row: %s\n", what); \
    } while (0)

// Datagrams waiting on a socket.
u32 queued(socket* s) { return skb_queue_len(&s->sk->sk_receive_queue); }

}  // namespace

KTEST_SUITE(udp_early_demux) {
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("ued%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* conn = udp_socket(net9(1), net9(2), true);
    socket* wild = udp_socket(0, 0, true);
    KT_ASSERT(t, conn && wild);
    const int conn_refs = atomic_read(&conn->sk->sk_refcnt);

    // The first datagram takes the full path and leaves its route cached.
    KT_EXPECT(t, !conn->sk->sk_rx_dst);
    packet_fixture::feed(dev, udp_datagram(dev, net9(2), net9(1)));
    KT_EXPECT_EQ(t, queued(conn), 1u);
    dst* cached = conn->sk->sk_rx_dst;
    KT_EXPECT(t, cached);

    struct row {
        const char* what;
        u32 from;
        int ifindex_delta;  // the packet came in on another interface
        bool want_sock;
        bool want_route;
    };
    const row rows[] = {
        {"connected four-tuple", net9(2), 0, true, true},
        {"another interface: socket without the route", net9(2), 1, true, false},
        {"another peer: only the full lookup finds the wildcard socket", net9(3), 0, false, false},
    };
    for (const row& r : rows) {
        skbuff* skb = udp_datagram(dev, r.from, net9(1));
        KT_ASSERT(t, skb);
        skb->in_ifindex += r.ifindex_delta;
        demuxed d = demux(udp_v4_early_demux, skb);
        EXPECT_ROW((d.sk == conn->sk) == r.want_sock, r.what);
        EXPECT_ROW((d.route == cached) == r.want_route, r.what);
        EXPECT_ROW(atomic_read(&conn->sk->sk_refcnt) == conn_refs, r.what);
    }

    // Many datagrams by the short path: each delivered, nothing kept.
    for (int i = 0; i < 50; i++) packet_fixture::feed(dev, udp_datagram(dev, net9(2), net9(1)));
    KT_EXPECT_EQ(t, queued(conn), 51u);
    KT_EXPECT_EQ(t, atomic_read(&conn->sk->sk_refcnt), conn_refs);
    KT_EXPECT(t, conn->sk->sk_rx_dst == cached);

    // A datagram with IP options whose data another holder shares (as a
    // packet tap's clone does) is copied before its options are read: the
    // copy keeps the socket reference and charges nothing to its sends.
    const u8 nop_pad[4] = {1, 1, 1, 0};
    skbuff* shared = udp_datagram(dev, net9(2), net9(1), 32, nop_pad, 4);
    KT_ASSERT(t, shared);
    packet_fixture::feed(dev, skb_clone(shared, GFP_KERNEL));
    kfree_skb(shared);
    KT_EXPECT_EQ(t, queued(conn), 52u);
    KT_EXPECT_EQ(t, atomic_read(&conn->sk->sk_refcnt), conn_refs);
    KT_EXPECT_EQ(t, sk_wmem_alloc_get(conn->sk), 0);

    // A flushed routing cache retires the cached route: the socket still
    // takes the datagram, and the next route is cached in its place.
    rt_cache_flush(dev_net(dev));
    skbuff* skb = udp_datagram(dev, net9(2), net9(1));
    demuxed d = demux(udp_v4_early_demux, skb);
    KT_EXPECT(t, d.sk == conn->sk);
    KT_EXPECT(t, !d.route);
    packet_fixture::feed(dev, udp_datagram(dev, net9(2), net9(1)));
    KT_EXPECT_EQ(t, queued(conn), 53u);
    KT_EXPECT(t, conn->sk->sk_rx_dst && conn->sk->sk_rx_dst != cached);

    // Turned off, nothing is demultiplexed early and delivery is the same.
    const int saved = sysctl_ip_early_demux;
    sysctl_ip_early_demux = 0;
    packet_fixture::feed(dev, udp_datagram(dev, net9(2), net9(1)));
    sysctl_ip_early_demux = saved;
    KT_EXPECT_EQ(t, queued(conn), 54u);
    KT_EXPECT_EQ(t, atomic_read(&conn->sk->sk_refcnt), conn_refs);

    sock_release(conn);
    sock_release(wild);
    packet_fixture::down(dev);
}

KTEST_SUITE(udp_early_demux_multicast) {
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("uem%d", peers, 1);
    KT_ASSERT(t, dev);
    const u32 group = packet_fixture::be(0xe0010203);  // 224.1.2.3
    socket* socks[12] = {};
    struct sock* first = nullptr;
    // One socket on the port: it alone takes the group's datagrams early;
    // two share them through the full delivery; past ten the chain is too
    // long to walk before routing.
    const struct {
        const char* what;
        int sockets;
        bool want_early;
    } rows[] = {{"one socket", 1, true}, {"two sockets", 2, false}, {"eleven sockets", 11, false}};
    int have = 0;
    for (const auto& r : rows) {
        while (have < r.sockets) {
            socks[have] = udp_socket(0, 0, true);
            KT_ASSERT(t, socks[have]);
            have++;
        }
        first = socks[0]->sk;
        demuxed d = demux(udp_v4_early_demux, udp_datagram(dev, net9(2), group));
        EXPECT_ROW((d.sk == first) == r.want_early && (r.want_early || !d.sk), r.what);
    }
    for (int i = 0; i < have; i++) sock_release(socks[i]);
    packet_fixture::down(dev);
}

KTEST_SUITE(tcp_early_demux) {
    // A connection over loopback: both ends established.
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    const bool lo_was_up = lo->flags & IFF_UP;
    int err = lo_was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    KT_ASSERT(t, err == 0);
    socket* lst = nullptr;
    socket* cli = nullptr;
    socket* srv = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &lst) == 0);
    sockaddr_in a = addr_of(packet_fixture::be(0x7f000001), kLocal);
    KT_ASSERT(t, kernel_bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0);
    KT_ASSERT(t, kernel_listen(lst, 4) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &cli) == 0);
    KT_ASSERT(t, kernel_connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof(a), 0) == 0);
    KT_ASSERT(t, kernel_accept(lst, &srv, 0) == 0);
    // Data both ways: each end caches the route its segments came by.
    char buf[64] = "ping";
    kvec v = {buf, 4};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_sendmsg(cli, &m, &v, 1, 4), 4);
    KT_EXPECT_EQ(t, kernel_recvmsg(srv, &m, &v, 1, 4, 0), 4);
    KT_EXPECT_EQ(t, kernel_sendmsg(srv, &m, &v, 1, 4), 4);
    KT_EXPECT_EQ(t, kernel_recvmsg(cli, &m, &v, 1, 4, 0), 4);
    KT_EXPECT(t, srv->sk->sk_rx_dst);
    // The delayed acknowledgement's timer holds a reference while armed.
    msleep(300);
    const int refs = atomic_read(&srv->sk->sk_refcnt);

    // A segment to the accepted end's four-tuple, built by hand.
    auto segment = [&](u16 doff_words, int ifindex) {
        u8 hdr[20] = {};
        auto* th = reinterpret_cast<tcphdr*>(hdr);
        th->source = inet_sk(cli->sk)->inet_sport;
        th->dest = htons(kLocal);
        th->doff = doff_words;
        th->flags = TCPHDR_ACK;
        ip_spec s;
        s.saddr = s.daddr = packet_fixture::be(0x7f000001);
        s.protocol = IPPROTO_TCP;
        skbuff* skb = packet_fixture::make(s, hdr, sizeof(hdr));
        skb_set_transport_header(skb, ip_hdrlen(skb));
        skb->in_ifindex = ifindex;
        return skb;
    };
    const int lo_index = lo->ifindex;
    struct {
        const char* what;
        u16 doff;
        int ifindex;
        bool want_sock, want_route;
    } rows[] = {
        {"established", 5, lo_index, true, true},
        {"another interface", 5, lo_index + 100, true, false},
        {"data offset below five", 4, lo_index, false, false},
    };
    for (const auto& r : rows) {
        demuxed d = demux(tcp_v4_early_demux, segment(r.doff, r.ifindex));
        EXPECT_ROW((d.sk == srv->sk) == r.want_sock, r.what);
        EXPECT_ROW((d.route && d.route == srv->sk->sk_rx_dst) == r.want_route, r.what);
        EXPECT_ROW(atomic_read(&srv->sk->sk_refcnt) == refs, r.what);
    }
    // The listener is no early target: a SYN to it takes the full path.
    {
        skbuff* skb = segment(5, lo_index);
        tcp_hdr(skb)->source = htons(kRemote);
        demuxed d = demux(tcp_v4_early_demux, skb);
        KT_EXPECT(t, !d.sk);
    }
    // A bulk transfer by the short path arrives whole.
    static char big[64 * 1024];
    for (u32 i = 0; i < sizeof(big); i++) big[i] = static_cast<char>(i * 7);
    kvec bv = {big, sizeof(big)};
    KT_EXPECT_EQ(t, kernel_sendmsg(cli, &m, &bv, 1, sizeof(big)), static_cast<int>(sizeof(big)));
    static char got[64 * 1024];
    u32 have = 0;
    while (have < sizeof(got)) {
        kvec gv = {got + have, sizeof(got) - have};
        int n = kernel_recvmsg(srv, &m, &gv, 1, sizeof(got) - have, 0);
        if (n <= 0) break;
        have += static_cast<u32>(n);
    }
    KT_EXPECT_EQ(t, have, static_cast<u32>(sizeof(got)));
    KT_EXPECT(t, !memcmp(big, got, sizeof(big)));
    msleep(300);
    KT_EXPECT_EQ(t, atomic_read(&srv->sk->sk_refcnt), refs);
    sock_release(cli);
    sock_release(srv);
    sock_release(lst);
    if (!lo_was_up) {
        rtnl_lock();
        (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
        rtnl_unlock();
    }
}
