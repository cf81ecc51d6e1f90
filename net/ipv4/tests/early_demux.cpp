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
#include <ulvek/printk.h>

#include "packet_fixture.h"
#include "tcp_peer_fixture.h"

namespace {

using packet_fixture::ip_spec;
using packet_fixture::net9;

constexpr u16 kLocal = 7100;
constexpr u16 kRemote = 5100;

// A UDP socket on 10.9.0.1:kLocal (or the wildcard address), connected to
// `peer`:kRemote when `peer` is non-zero.
socket* udp_socket(u32 local, u32 peer, bool reuse = false) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
    int on = 1;
    sockaddr_in a = packet_fixture::inet_addr(local, kLocal);
    sockaddr_in p = packet_fixture::inet_addr(peer, kRemote);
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
    using namespace tcp_peer_fixture;
    connection c;
    net_device* dev = up_connected("ted%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    // The SYN-ACK left the route it came by. The fixture fed it without
    // an input interface, so the first data segment, which names one,
    // caches its own.
    KT_EXPECT(t, sk->sk_rx_dst);
    u32 seq = c.rcv;
    auto data_segment = [&](u32 len) {
        skbuff* skb = peer_segment(c.lport, seq, c.snd, TCPHDR_ACK, len);
        skb->dev = dev;
        skb->in_ifindex = dev->ifindex;
        skb_set_transport_header(skb, ip_hdrlen(skb));
        return skb;
    };
    feed(dev, data_segment(100));
    seq += 100;
    KT_EXPECT(t, sk->sk_rx_dst);
    KT_EXPECT_EQ(t, inet_sk(sk)->rx_dst_ifindex, dev->ifindex);
    // The delayed acknowledgement's timer holds a reference while armed.
    msleep(300);
    drain();
    const int refs = atomic_read(&sk->sk_refcnt);

    struct {
        const char* what;
        u16 lport_delta;  // to another port: no connection
        int ifindex_delta;
        bool short_header;
        bool want_sock, want_route;
    } rows[] = {
        {"established", 0, 0, false, true, true},
        {"another interface", 0, 1, false, true, false},
        {"data offset below five", 0, 0, true, false, false},
        {"no connection on the port", 1, 0, false, false, false},
    };
    for (const auto& r : rows) {
        skbuff* skb = data_segment(0);
        tcp_hdr(skb)->dest = htons(static_cast<u16>(c.lport + r.lport_delta));
        if (r.short_header) tcp_hdr(skb)->doff = 4;
        skb->in_ifindex += r.ifindex_delta;
        demuxed d = demux(tcp_v4_early_demux, skb);
        EXPECT_ROW((d.sk == sk) == r.want_sock, r.what);
        EXPECT_ROW((d.route && d.route == sk->sk_rx_dst) == r.want_route, r.what);
        EXPECT_ROW(atomic_read(&sk->sk_refcnt) == refs, r.what);
    }

    // A stream of segments by the short path arrives whole and in order.
    constexpr u32 kSegs = 40, kLen = 1000;
    for (u32 i = 0; i < kSegs; i++) {
        feed(dev, data_segment(kLen));
        seq += kLen;
        drain();
    }
    KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, seq);
    static char got[100 + kSegs * kLen];
    u32 have = 0;
    while (have < sizeof(got)) {
        kvec v = {got + have, sizeof(got) - have};
        msghdr m = {};
        int n = kernel_recvmsg(c.sock, &m, &v, 1, sizeof(got) - have, MSG_DONTWAIT);
        if (n <= 0) break;
        have += static_cast<u32>(n);
    }
    KT_EXPECT_EQ(t, have, static_cast<u32>(sizeof(got)));
    bool same = true;
    for (u32 i = 0; i < have; i++) same &= got[i] == 0x5a;
    KT_EXPECT(t, same);
    msleep(300);
    drain();
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
    KT_EXPECT(t, abort_connection(&c));
    packet_fixture::down(dev);
}

// A datagram whose UDP header arrives in a page (only the IP header in the
// linear area, as a page-based receive ring may hand it up) is read from
// its real bytes: delivered whole to the wildcard socket.
KTEST_SUITE(udp_header_in_page) {
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("uhp%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* wild = udp_socket(0, 0);
    KT_ASSERT(t, wild);
    skbuff* skb = udp_datagram(dev, net9(3), net9(1), 32);
    KT_ASSERT(t, skb);
    skb = packet_fixture::payload_in_page(skb, ip_hdrlen(skb), 100);
    KT_ASSERT(t, skb_headlen(skb) < ip_hdrlen(skb) + sizeof(udphdr));
    packet_fixture::feed(dev, skb);
    KT_EXPECT_EQ(t, queued(wild), 1u);
    skbuff* got = skb_dequeue(&wild->sk->sk_receive_queue);
    KT_EXPECT(t, got && got->len == 8 + 32);
    if (got) kfree_skb(got);
    sock_release(wild);
    packet_fixture::down(dev);
}
