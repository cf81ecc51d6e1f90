// Raw and echo sockets send through the datagram assembly: corked raw
// pieces leave as one datagram, datagrams larger than the path's MTU leave
// in fragments of 8-byte multiples, per-call options reach the header, and
// an echo request's identifier and checksum are the socket's over the whole
// datagram. A UDP datagram's strict source route starts at a neighbour.
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr u8 kProto = 253;

int send_to(socket* s, const void* buf, u32 len, unsigned flags, void* control = nullptr, u32 controllen = 0) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = net9(2);
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_flags = flags;
    m.msg_control = control;
    m.msg_controllen = controllen;
    kvec v = {const_cast<void*>(buf), len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

// The fragments of one datagram as sent, their payloads joined into `out`;
// the number of fragments, or -1 when offsets or flags are out of order.
int collect(u8 proto, u8* out, u32 cap, u32* total, u32* lens, int maxfrags) {
    int n = 0;
    *total = 0;
    while (skbuff* skb = pop()) {
        const iphdr* iph = ip_hdr(skb);
        u16 frag = ntohs(iph->frag_off);
        u32 hl = iph->ihl * 4u, plen = ntohs(iph->tot_len) - hl;
        bool ok = iph->protocol == proto && n < maxfrags && (frag & IP_OFFSET) * 8u == *total &&
                  *total + plen <= cap && ip_fast_csum(iph, iph->ihl) == 0;
        if (ok) {
            memcpy(out + *total, reinterpret_cast<const u8*>(iph) + hl, plen);
            lens[n++] = ntohs(iph->tot_len);
            *total += plen;
        }
        bool last = !(frag & IP_MF);
        kfree_skb(skb);
        if (!ok) return -1;
        if (last) break;
    }
    return n;
}

}  // namespace

KTEST_SUITE(raw_and_echo_sends_through_assembly) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("rds%d", peers, 1);
    KT_ASSERT(t, dev);
    static u8 data[3000], got[3100];
    for (u32 i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i * 7 + 1);
    u32 total = 0, lens[4] = {};

    socket* raw = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, kProto, &raw) == 0);
    // Three corked pieces: nothing leaves before the last, then one
    // datagram of 3,000 bytes in fragments of 1,480, 1,480 and 40.
    KT_EXPECT_EQ(t, send_to(raw, data, 1000, MSG_MORE), 1000);
    KT_EXPECT_EQ(t, send_to(raw, data + 1000, 1000, MSG_MORE), 1000);
    KT_EXPECT(t, pop() == nullptr);
    KT_EXPECT_EQ(t, send_to(raw, data + 2000, 1000, 0), 1000);
    KT_EXPECT_EQ(t, collect(kProto, got, sizeof(got), &total, lens, 4), 3);
    KT_EXPECT_EQ(t, total, 3000u);
    KT_EXPECT(t, lens[0] == 1500 && lens[1] == 1500 && lens[2] == 60);
    KT_EXPECT(t, !memcmp(got, data, 3000));

    // Options given with one call reach that datagram's header only.
    const u8 rr_opt[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
    alignas(4) u8 cbuf[sizeof(cmsghdr) + 8] = {};
    auto* cm = reinterpret_cast<cmsghdr*>(cbuf);
    cm->cmsg_len = sizeof(cbuf);
    cm->cmsg_level = SOL_IP;
    cm->cmsg_type = IP_RETOPTS;
    memcpy(cbuf + sizeof(cmsghdr), rr_opt, sizeof(rr_opt));
    KT_EXPECT_EQ(t, send_to(raw, data, 100, 0, cbuf, sizeof(cbuf)), 100);
    skbuff* skb = pop();
    KT_ASSERT(t, skb);
    const u8* hdr = skb->data;
    KT_EXPECT(t, ip_hdr(skb)->ihl == 7 && ntohs(ip_hdr(skb)->tot_len) == 128 && hdr[20] == IPOPT_RR);
    KT_EXPECT(t, !memcmp(hdr + 28, data, 100));
    kfree_skb(skb);
    KT_EXPECT_EQ(t, send_to(raw, data, 100, 0), 100);
    skb = pop();
    KT_EXPECT(t, skb && ip_hdr(skb)->ihl == 5);
    kfree_skb(skb);

    // Path-MTU discovery "do": too large for the path, refused whole.
    inet_sk(raw->sk)->pmtudisc = IP_PMTUDISC_DO;
    KT_EXPECT_EQ(t, send_to(raw, data, 1481, 0), -EMSGSIZE);
    KT_EXPECT(t, pop() == nullptr);
    // A corked piece dropped with the socket is not sent.
    inet_sk(raw->sk)->pmtudisc = IP_PMTUDISC_WANT;
    KT_EXPECT_EQ(t, send_to(raw, data, 500, MSG_MORE), 500);
    sock_release(raw);
    KT_EXPECT(t, pop() == nullptr);

    // An echo request of 3,000 bytes: the socket's identifier, the user's
    // sequence, one checksum over the whole message, counted once.
    int saved[2] = {init_net.ipv4.ping_group_range[0], init_net.ipv4.ping_group_range[1]};
    init_net.ipv4.ping_group_range[0] = init_net.ipv4.ping_group_range[1] = 0;
    socket* ping = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &ping) == 0);
    auto* req = reinterpret_cast<icmphdr*>(data);
    req->type = ICMP_ECHO;
    req->code = 0;
    req->checksum = 0x1111;
    req->un.echo.id = htons(0x2222);
    req->un.echo.sequence = htons(0x3333);
    unsigned long echos = icmp_out(ICMP_ECHO);
    KT_EXPECT_EQ(t, send_to(ping, data, 3000, 0), 3000);
    KT_EXPECT_EQ(t, icmp_out(ICMP_ECHO) - echos, 1ul);
    KT_EXPECT_EQ(t, collect(IPPROTO_ICMP, got, sizeof(got), &total, lens, 4), 3);
    KT_EXPECT_EQ(t, total, 3000u);
    const auto* sent = reinterpret_cast<const icmphdr*>(got);
    KT_EXPECT(t, sent->type == ICMP_ECHO && sent->un.echo.sequence == htons(0x3333));
    KT_EXPECT_EQ(t, sent->un.echo.id, inet_sk(ping->sk)->inet_sport);
    KT_EXPECT_EQ(t, csum_fold(csum_partial(got, 3000, 0)), 0);
    KT_EXPECT(t, !memcmp(got + 8, data + 8, 2992));
    // An odd length sums its last byte in the right half of the word.
    KT_EXPECT_EQ(t, send_to(ping, data, 77, 0), 77);
    KT_EXPECT_EQ(t, collect(IPPROTO_ICMP, got, sizeof(got), &total, lens, 1), 1);
    KT_EXPECT(t, total == 77 && csum_fold(csum_partial(got, 77, 0)) == 0);
    sock_release(ping);
    // A raw ICMP socket's message goes out byte for byte, its type and code
    // (read before routing) included.
    socket* raw_icmp = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw_icmp) == 0);
    KT_EXPECT_EQ(t, send_to(raw_icmp, data, 101, 0), 101);
    KT_EXPECT_EQ(t, collect(IPPROTO_ICMP, got, sizeof(got), &total, lens, 1), 1);
    KT_EXPECT(t, total == 101 && !memcmp(got, data, 101));
    sock_release(raw_icmp);
    init_net.ipv4.ping_group_range[0] = saved[0];
    init_net.ipv4.ping_group_range[1] = saved[1];
    down(dev);
}

// A UDP datagram with a strict source route goes to its first hop only
// when that hop is a neighbour; a loose route may reach it by a gateway.
KTEST_SUITE(udp_strict_route_starts_at_a_neighbour) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("usrr%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, add_route(net_at(30, 0), 24, net9(2), dev, true) == 0);  // 10.30.0.0/24 behind the peer
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    const u32 hop = net_at(30, 7);
    const u8 types[] = {IPOPT_LSRR, IPOPT_SSRR};
    for (u8 type : types) {
        u8 opt[8] = {type, 7, 4, 0, 0, 0, 0, IPOPT_END};
        memcpy(opt + 3, &hop, 4);
        alignas(4) u8 cbuf[sizeof(cmsghdr) + sizeof(opt)] = {};
        auto* cm = reinterpret_cast<cmsghdr*>(cbuf);
        cm->cmsg_len = sizeof(cbuf);
        cm->cmsg_level = SOL_IP;
        cm->cmsg_type = IP_RETOPTS;
        memcpy(cbuf + sizeof(cmsghdr), opt, sizeof(opt));
        sockaddr_in to = inet_addr(net9(2), 9000);
        msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_control = cbuf;
        m.msg_controllen = sizeof(cbuf);
        u8 data[16] = {};
        kvec v = {data, sizeof(data)};
        const int n = kernel_sendmsg(s, &m, &v, 1, sizeof(data));
        skbuff* skb = pop();
        if (type == IPOPT_LSRR) {
            KT_EXPECT_EQ(t, n, 16);
            KT_EXPECT(t, skb && ip_hdr(skb)->daddr == hop && mac_last_byte(skb) == 2);
        } else {
            KT_EXPECT_EQ(t, n, -ENETUNREACH);
            KT_EXPECT(t, !skb);
        }
        kfree_skb(skb);
    }
    sock_release(s);
    KT_EXPECT_EQ(t, add_route(net_at(30, 0), 24, net9(2), dev, false), 0);
    down(dev);
}

// Probe, interface and omit modes size packets by the device, not by the
// path: a datagram that fits the device leaves whole over a smaller path.
KTEST_SUITE(device_mtu_modes_ignore_the_path_mtu) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("dmtu%d", peers, 1);
    KT_ASSERT(t, dev);
    KT_ASSERT(t, host_route_metric(net9(2), dev, RTAX_MTU, 1000, true) == 0);
    static u8 data[1400];
    const struct {
        u8 mode;
        int frags;  // fragments the 1,400-byte datagram leaves in
    } cases[] = {{IP_PMTUDISC_DONT, 2}, {IP_PMTUDISC_PROBE, 1}, {IP_PMTUDISC_INTERFACE, 1}, {IP_PMTUDISC_OMIT, 1}};
    for (const auto& c : cases) {
        socket* raw = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, kProto, &raw) == 0);
        inet_sk(raw->sk)->pmtudisc = c.mode;
        static u8 got[1500];
        u32 total = 0, lens[4] = {};
        KT_EXPECT_EQ(t, send_to(raw, data, sizeof(data), 0), static_cast<int>(sizeof(data)));
        KT_EXPECT_EQ(t, collect(kProto, got, sizeof(got), &total, lens, 4), c.frags);
        KT_EXPECT_EQ(t, total, static_cast<u32>(sizeof(data)));
        sock_release(raw);
        drain();
    }
    ignore_result(host_route_metric(net9(2), dev, RTAX_MTU, 1000, false));
    down(dev);
}

// Each built-in socket kind gets the operations of its switch-table row: an
// echo socket is a datagram socket, not a raw one.
KTEST_SUITE(inet_socket_kinds_get_their_operations) {
    int saved[2] = {init_net.ipv4.ping_group_range[0], init_net.ipv4.ping_group_range[1]};
    init_net.ipv4.ping_group_range[0] = init_net.ipv4.ping_group_range[1] = 0;
    const struct {
        int type, proto;
        const socket_ops* ops;
    } rows[] = {{SOCK_STREAM, IPPROTO_TCP, &inet_stream_ops},
                {SOCK_DGRAM, IPPROTO_UDP, &inet_dgram_ops},
                {SOCK_DGRAM, IPPROTO_ICMP, &inet_dgram_ops},
                {SOCK_RAW, kProto, &inet_sockraw_ops}};
    for (const auto& r : rows) {
        socket* s = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, r.type, r.proto, &s) == 0);
        KT_EXPECT(t, s->ops == r.ops);
        sock_release(s);
    }
    init_net.ipv4.ping_group_range[0] = saved[0];
    init_net.ipv4.ping_group_range[1] = saved[1];
}

// A raw socket that asks for transmit stamps gets the request on what it
// sends, whether the system writes the header or the user does.
KTEST_SUITE(raw_sends_carry_stamp_requests) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("rts%d", peers, 1);
    KT_ASSERT(t, dev);
    for (int hdrincl = 0; hdrincl < 2; hdrincl++) {
        socket* raw = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, kProto, &raw) == 0);
        int ts = SOF_TIMESTAMPING_TX_SOFTWARE;
        KT_ASSERT(t, kernel_setsockopt(raw, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char*>(&ts), sizeof(ts)) == 0);
        inet_sk(raw->sk)->hdrincl = hdrincl;
        alignas(4) u8 pkt[64] = {};
        auto* iph = reinterpret_cast<iphdr*>(pkt);
        iph->version = 4;
        iph->ihl = 5;
        iph->ttl = 64;
        iph->protocol = kProto;
        iph->daddr = net9(2);
        KT_EXPECT_EQ(t, send_to(raw, pkt, sizeof(pkt), 0), static_cast<int>(sizeof(pkt)));
        skbuff* skb = pop();
        KT_ASSERT(t, skb);
        KT_EXPECT(t, skb_shinfo(skb)->tx_bits & SKBTX_SW_TSTAMP);
        kfree_skb(skb);
        drain();
        sock_release(raw);
    }
    down(dev);
}

// UDP datagrams by the path-MTU mode over a 1500-byte link: 3000 bytes of
// data leave as three fragments of 1500, 1500 and 68 bytes (offsets follow
// from collect); "do" refuses 1473 bytes with EMSGSIZE before anything is
// queued, "don't" fragments them; no mode passes 65535 bytes in all.
KTEST_SUITE(udp_datagram_sizes_by_mode) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("udsz%d", peers, 1);
    KT_ASSERT(t, dev);
    static u8 data[65508];
    static u8 got[65536];
    const struct {
        u8 mode;
        u32 len;
        int result;  // of the send
        int frags;
        u32 last;  // length of the last fragment, header included
    } cases[] = {
        {IP_PMTUDISC_DONT, 3000, 3000, 3, 68},
        {IP_PMTUDISC_DO, 1473, -EMSGSIZE, 0, 0},
        {IP_PMTUDISC_DONT, 1473, 1473, 2, 21},
        {IP_PMTUDISC_DONT, 65508, -EMSGSIZE, 0, 0},
    };
    for (const auto& c : cases) {
        socket* s = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
        inet_sk(s->sk)->pmtudisc = c.mode;
        drain();
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = net9(2);
        msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kvec v = {data, c.len};
        KT_EXPECT_EQ(t, kernel_sendmsg(s, &m, &v, 1, c.len), c.result);
        u32 total = 0, lens[4] = {};
        const int n = collect(IPPROTO_UDP, got, sizeof(got), &total, lens, 4);
        KT_EXPECT_EQ(t, n, c.frags);
        if (c.frags) {
            KT_EXPECT_EQ(t, total, c.len + 8);
            for (int i = 0; i + 1 < n; i++) KT_EXPECT_EQ(t, lens[i], 1500u);
            KT_EXPECT_EQ(t, lens[n - 1], c.last);
        }
        KT_EXPECT_EQ(t, skb_queue_len(&s->sk->sk_write_queue), 0u);
        sock_release(s);
    }
    down(dev);
}
