// Children of a listener against a peer played by hand: the MSS a child
// advertises comes from its route's advertised-MSS metric, bounded by the
// listener's TCP_MAXSEG; a child that cannot be routed is not made (the
// request waits for the peer's next ACK); and the ACK a request sends for
// an out-of-window segment carries timestamps when the SYN agreed them.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kListenPort = 8400;
constexpr int kTcpMaxSeg = 2;

// A host route to the peer: unicast with the advertised-MSS metric
// `advmss`, or unreachable.
int peer_route(net_device* dev, u32 advmss, bool add, u8 type = RTN_UNICAST) {
    struct {
        nlattr hdr;
        u32 val;
    } mx = {{sizeof(mx), RTAX_ADVMSS}, advmss};
    if (type != RTN_UNICAST) return add_route(net9(2), 32, 0, nullptr, add, nullptr, 0, type);
    return add_route(net9(2), 32, net9(2), dev, add, &mx.hdr, sizeof(mx));
}

// A child from the listener's accept queue; null when there is none.
socket* accepted(socket* l) {
    socket* child = nullptr;
    return kernel_accept(l, &child, O_NONBLOCK) == 0 ? child : nullptr;
}

void release_child(socket* child) {
    connection cc;
    cc.sock = child;
    abort_connection(&cc);
}

}  // namespace

KTEST_SUITE(tcp_passive_child_route) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tpch%d", peers, 1);
    KT_ASSERT(t, dev);
    struct row {
        u32 advmss;  // 0: no host route
        int user_mss;
        u16 advertised;
    } rows[] = {{0, 0, kPeerMss}, {1000, 0, 1000}, {1000, 800, 800}, {0, 1200, 1200}};
    u16 sport = 32000;
    for (const row& r : rows) {
        socket* l = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
        if (r.user_mss) KT_EXPECT_EQ(t, tcp_set_int(l, kTcpMaxSeg, r.user_mss), 0);
        sockaddr_in a = inet_addr(net9(1), kListenPort);
        KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && kernel_listen(l, 8) == 0);
        if (r.advmss) KT_ASSERT(t, peer_route(dev, r.advmss, true) == 0);
        const u32 isn = listener_synack(dev, kListenPort, ++sport);
        KT_ASSERT(t, isn);
        listener_final_ack(dev, kListenPort, sport, isn);
        socket* child = accepted(l);
        KT_ASSERT(t, child);
        if (!KT_EXPECT_EQ(t, tcp_sk(child->sk)->advertised_mss, r.advertised))
            pr_err("tcp_passive_child_route: advmss %u, TCP_MAXSEG %d\n", r.advmss, r.user_mss);
        release_child(child);
        if (r.advmss) KT_EXPECT_EQ(t, peer_route(dev, r.advmss, false), 0);
        sock_release(l);
        drain();
    }

    // The peer becomes unreachable between the SYN-ACK and its ACK.
    socket* l = listen_on(kListenPort, 8);
    KT_ASSERT(t, l);
    const u32 isn = listener_synack(dev, kListenPort, ++sport);
    KT_ASSERT(t, isn);
    KT_ASSERT(t, peer_route(dev, 0, true, RTN_UNREACHABLE) == 0);
    const unsigned long drops = net_stats_read(NET_MIB_LISTENDROPS);
    listener_final_ack(dev, kListenPort, sport, isn);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_LISTENDROPS), drops + 1);
    KT_EXPECT(t, !accepted(l));
    // The request stays, marked as acknowledged.
    {
        request_sock** prev = nullptr;
        spin_lock_bh(&l->sk->sk_lock.slock);
        request_sock* req = inet_csk_search_req(l->sk, &prev, htons(sport), net9(2), net9(1));
        KT_EXPECT(t, req && req->req_acked);
        spin_unlock_bh(&l->sk->sk_lock.slock);
    }
    KT_EXPECT_EQ(t, peer_route(dev, 0, false, RTN_UNREACHABLE), 0);
    // Reachable again: the peer's next ACK makes a child that can send,
    // with the final ACK's input route, interface and TTL, and a
    // transmit hash (the arrival interface marked as the receive path
    // marks it).
    skbuff* fin_ack = peer_segment_opts(kListenPort, 1001, isn + 1, TCPHDR_ACK, 0, nullptr, 0, sport);
    fin_ack->in_ifindex = dev->ifindex;
    feed(dev, fin_ack);
    socket* child = accepted(l);
    KT_ASSERT(t, child);
    KT_EXPECT(t, child->sk->sk_dst_cache != nullptr);
    KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
    KT_EXPECT(t, child->sk->sk_rx_dst != nullptr);
    KT_EXPECT_EQ(t, inet_sk(child->sk)->mc_index, dev->ifindex);
    KT_EXPECT_EQ(t, inet_sk(child->sk)->mc_ttl, 64);
    KT_EXPECT(t, child->sk->sk_txhash != 0);
    release_child(child);
    sock_release(l);
    drain();
    down(dev);
}

KTEST_SUITE(tcp_request_oow_ack_timestamps) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tpco%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* l = listen_on(kListenPort + 1, 8);
    KT_ASSERT(t, l);
    constexpr bool kWithTs[] = {true, false};
    u16 sport = 33000;
    for (const bool ts : kWithTs) {
        u8 o[12];
        const u32 n = ts ? peer_options(o, 777) : 0;
        const u32 isn = listener_synack(dev, kListenPort + 1, ++sport, o, n);
        KT_ASSERT(t, isn);
        // An ACK far beyond the window offered: answered by an ACK.
        const u32 m = ts ? peer_options(o, 778) : 0;
        feed(dev, peer_segment_opts(kListenPort + 1, 1001 + 100000, isn + 1, TCPHDR_ACK, 0, o, m, sport));
        skbuff* ack = pop();
        KT_ASSERT(t, ack);
        const tcphdr* th = tcp_of(ack);
        KT_EXPECT_EQ(t, th->flags, TCPHDR_ACK);
        KT_EXPECT_EQ(t, ntohl(th->seq), isn + 1);
        KT_EXPECT_EQ(t, ntohl(th->ack_seq), 1001u);
        const u8* tso = find_option(th, TCPOPT_TIMESTAMP);
        if (!KT_EXPECT_EQ(t, tso != nullptr, ts)) pr_err("tcp_request_oow_ack_timestamps: timestamps %d\n", ts);
        if (tso) KT_EXPECT_EQ(t, get32(tso + 6), 777u);
        kfree_skb(ack);
        drain();
    }
    sock_release(l);
    drain();
    down(dev);
}
