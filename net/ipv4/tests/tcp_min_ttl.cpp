// The minimum TTL of a TCP socket (IP_MINTTL), against a peer played by
// hand: segments that arrive with a lower TTL are dropped unanswered and
// counted, and so are ICMP errors whose quoted header has one.
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

skbuff* with_ttl(skbuff* skb, u8 ttl) {
    ip_hdr(skb)->ttl = ttl;
    ip_send_check(ip_hdr(skb));
    return skb;
}

}  // namespace

KTEST_SUITE(tcp_min_ttl) {
    connection c;
    net_device* dev = up_connected("tmttl%d", &c);
    KT_ASSERT(t, dev);
    tcp_sock* tp = tcp_sk(c.sock->sk);
    int val = -1, len = sizeof(val);
    KT_EXPECT_EQ(t, kernel_getsockopt(c.sock, IPPROTO_IP, IP_MINTTL, reinterpret_cast<char*>(&val), &len), 0);
    KT_EXPECT_EQ(t, val, 0);
    KT_EXPECT_EQ(t, sock_set_int(c.sock, IPPROTO_IP, IP_MINTTL, 256), -EINVAL);
    KT_EXPECT_EQ(t, sock_set_int(c.sock, IPPROTO_IP, IP_MINTTL, -1), -EINVAL);
    KT_ASSERT(t, sock_set_int(c.sock, IPPROTO_IP, IP_MINTTL, 100) == 0);
    KT_EXPECT_EQ(t, kernel_getsockopt(c.sock, IPPROTO_IP, IP_MINTTL, reinterpret_cast<char*>(&val), &len), 0);
    KT_EXPECT_EQ(t, val, 100);

    drain();
    struct row {
        u8 ttl;
        bool taken;
    } rows[] = {{64, false}, {99, false}, {100, true}, {255, true}};
    for (const row& r : rows) {
        const unsigned long drops = net_stats_read(NET_MIB_TCPMINTTLDROP);
        const u32 rcv = tp->recv_next;
        feed(dev, with_ttl(peer_segment(c.lport, c.rcv, c.snd, TCPHDR_ACK | TCPHDR_PSH, 10), r.ttl));
        if (r.taken) c.rcv += 10;
        bool answered = false;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            answered = true;
            kfree_skb(seg);
        }
        if (!KT_EXPECT_EQ(t, tp->recv_next, rcv + (r.taken ? 10 : 0)) ||
            !KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPMINTTLDROP), drops + (r.taken ? 0 : 1)) ||
            !KT_EXPECT(t, r.taken || !answered))
            pr_err("tcp_min_ttl: ttl %u\n", r.ttl);
    }

    // A fragmentation-needed error quoting our segment as it left (TTL 64).
    inet_csk(c.sock->sk)->rto = 60 * HZ;
    static char buf[kPeerMss];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(c.sock, &m, &v, 1, sizeof(buf)) == static_cast<int>(sizeof(buf)));
    skbuff* first = pop();
    KT_ASSERT(t, first);
    const unsigned long drops = net_stats_read(NET_MIB_TCPMINTTLDROP);
    feed(dev, frag_needed(first, 1000, c.snd));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPMINTTLDROP), drops + 1);
    KT_EXPECT_EQ(t, tp->current_mss, kPeerMss);
    KT_ASSERT(t, sock_set_int(c.sock, IPPROTO_IP, IP_MINTTL, 0) == 0);
    feed(dev, frag_needed(first, 1000, c.snd));
    kfree_skb(first);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPMINTTLDROP), drops + 1);
    KT_EXPECT_EQ(t, tp->current_mss, 960u);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
