// IP options on TCP connections: a SYN's options answered reversed in the
// SYN-ACK and carried by the child's segments; a socket's own options on
// its SYN (a source route leaving through its first hop) and on every
// segment, with the MSS making room for them; resets echo the options
// reversed; hostile options refused.
#include <net/tcp.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr int kIpOptions = 4;  // IP_OPTIONS

int set_options(socket* s, const u8* opts, unsigned len) {
    return kernel_setsockopt(s, 0, kIpOptions, reinterpret_cast<char*>(const_cast<u8*>(opts)), len);
}

// The next TCP segment sent with `flags` set; null when none.
skbuff* pop_tcp(u8 flags) {
    while (skbuff* skb = pop()) {
        if (ip_hdr(skb)->protocol == IPPROTO_TCP && (tcp_of(skb)->flags & flags) == flags) return skb;
        kfree_skb(skb);
    }
    return nullptr;
}

const u8* ip_options_of(const skbuff* skb) { return skb->data + sizeof(iphdr); }

}  // namespace

KTEST_SUITE(tcp_ip_options) {
    const u32 peers[] = {net9(2), net9(5), net9(254)};
    net_device* dev = up_with("tipo%d", peers, 3);
    KT_ASSERT(t, dev);

    // Passive: a SYN with a record-route option (room for two addresses).
    socket* l = listen_on(9300, 4);
    KT_EXPECT(t, l);
    const u8 rr[12] = {IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END};
    const u8 mss[4] = {TCPOPT_MSS, 4, kPeerMss >> 8, kPeerMss & 0xff};
    feed(dev, peer_segment_opts(9300, 7000, 0, TCPHDR_SYN, 0, mss, 4, 9301, 1, 0, rr, 12));
    skbuff* synack = pop_tcp(TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT(t, synack && ip_hdr(synack)->ihl == 8 && ip_options_of(synack)[0] == IPOPT_RR);
    u32 isn = synack ? ntohl(tcp_of(synack)->seq) : 0;
    kfree_skb(synack);
    feed(dev, peer_segment_opts(9300, 7001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, 9301));
    socket* child = nullptr;
    KT_EXPECT_EQ(t, l ? kernel_accept(l, &child, O_NONBLOCK) : -1, 0);
    if (child) {
        // The child's segments carry the options and leave room for them.
        KT_EXPECT_EQ(t, inet_csk(child->sk)->ext_hdr_len, 12);
        static char data[3000];
        kvec v = {data, sizeof(data)};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(child, &m, &v, 1, sizeof(data)), 3000);
        skbuff* seg = pop_tcp(TCPHDR_ACK);
        KT_EXPECT(t, seg && ip_hdr(seg)->ihl == 8 && ip_options_of(seg)[0] == IPOPT_RR && seg->len <= 1500);
        kfree_skb(seg);
        connection cc;
        cc.sock = child;
        abort_connection(&cc);
    }
    // A reset for a closed port answers with the segment's options
    // reversed and its TOS.
    feed(dev, peer_segment_opts(9399, 5000, 0, TCPHDR_SYN, 0, mss, 4, 9303, 1, 0x28, rr, 12));
    skbuff* rst = pop_tcp(TCPHDR_RST);
    KT_EXPECT(t, rst && ip_hdr(rst)->ihl == 8 && ip_options_of(rst)[0] == IPOPT_RR && ip_hdr(rst)->tos == 0x28);
    kfree_skb(rst);
    // A SYN whose record-route pointer points into the option's own
    // header is refused before TCP sees it: no SYN-ACK.
    const u8 bad_rr[8] = {IPOPT_RR, 7, 3, 0, 0, 0, 0, IPOPT_END};
    feed(dev, peer_segment_opts(9300, 9000, 0, TCPHDR_SYN, 0, mss, 4, 9302, 1, 0, bad_rr, 8));
    skbuff* none = pop_tcp(TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT(t, !none);
    kfree_skb(none);
    if (l) sock_release(l);
    drain();

    // Active: a loose source route through 10.9.0.5 to the peer. The SYN
    // goes to the first hop and the route ends at the peer.
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    u8 lsrr[8] = {IPOPT_LSRR, 7, 4, 10, 9, 0, 5, IPOPT_END};
    KT_EXPECT_EQ(t, set_options(s, lsrr, sizeof(lsrr)), 0);
    // Hostile option bytes: a length past the buffer, a pointer below 4.
    const u8 long_opt[4] = {IPOPT_RR, 39, 4, 0};
    const u8 low_ptr[8] = {IPOPT_LSRR, 7, 3, 10, 9, 0, 5, 0};
    KT_EXPECT_EQ(t, set_options(s, long_opt, sizeof(long_opt)), -EINVAL);
    KT_EXPECT_EQ(t, set_options(s, low_ptr, sizeof(low_ptr)), -EINVAL);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    to.sin_addr.s_addr = net9(2);
    KT_EXPECT_EQ(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK), -EINPROGRESS);
    skbuff* syn = pop_tcp(TCPHDR_SYN);
    KT_EXPECT(t, syn && ip_hdr(syn)->daddr == net9(5) && ip_hdr(syn)->ihl == 7);
    if (syn) {
        const u8* o = ip_options_of(syn);
        u32 last;
        memcpy(&last, o + 3, 4);
        KT_EXPECT(t, o[0] == IPOPT_LSRR && last == net9(2));
    }
    kfree_skb(syn);
    sock_release(s);
    drain();

    // Options set on an established connection: the MSS makes room for
    // them, segments carry them, and clearing them gives the room back.
    // (A route through the router 10.9.0.254, used below.)
    KT_EXPECT_EQ(t, add_route(be(0xC6336400), 24, net9(254), dev, true), 0);
    connection c;
    KT_EXPECT(t, open_connection(dev, &c));
    if (c.sock) {
        u32 mss0 = tcp_sk(c.sock->sk)->current_mss;
        const u8 rr8[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
        KT_EXPECT_EQ(t, set_options(c.sock, rr8, sizeof(rr8)), 0);
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->current_mss, mss0 - 8);
        static char data[1600];
        kvec v = {data, sizeof(data)};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, sizeof(data)), 1600);
        skbuff* seg = pop_tcp(TCPHDR_ACK);
        KT_EXPECT(t, seg && ip_hdr(seg)->ihl == 7 && seg->len == 28 + 20 + mss0 - 8);
        kfree_skb(seg);
        // A source route set now, its first hop behind the router
        // 10.9.0.254: segments leave through the router, on a route to
        // the first hop rather than the one cached for the peer.
        drain();
        const u8 via[8] = {IPOPT_LSRR, 7, 4, 198, 51, 100, 7, IPOPT_END};
        KT_EXPECT_EQ(t, set_options(c.sock, via, sizeof(via)), 0);
        KT_EXPECT_EQ(t, kernel_sendmsg(c.sock, &m, &v, 1, 100), 100);
        seg = pop_tcp(TCPHDR_ACK);
        KT_EXPECT(t, seg && ip_hdr(seg)->daddr == be(0xC6336407) && (seg->data - ETH_HLEN)[5] == 254);
        kfree_skb(seg);
        KT_EXPECT_EQ(t, set_options(c.sock, nullptr, 0), 0);
        KT_EXPECT_EQ(t, tcp_sk(c.sock->sk)->current_mss, mss0);
        abort_connection(&c);
    }
    KT_EXPECT_EQ(t, add_route(be(0xC6336400), 24, net9(254), dev, false), 0);
    down(dev);
}
