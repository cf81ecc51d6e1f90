// Receive queues of frames whose payload lies in page fragments (as a
// page-based receive ring or loopback from a gathering sender hands them
// over): in-order data merge into the receive queue's last buffer, data
// arriving in order after a hole merge into the out-of-order queue's last
// one, the pages' charge follows them, and every byte reads back in order.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// `skb` with its IP and TCP headers in a small linear area and its payload
// moved into a page of its own.
skbuff* in_page_frag(skbuff* skb) {
    const u32 ihl = ip_hdr(skb)->ihl * 4u;
    return payload_in_page(skb, ihl + reinterpret_cast<const tcphdr*>(skb->data + ihl)->doff * 4u, 64);
}

// The connection's `seq`..`seq + len` from the peer, payload in a page.
void feed_frag(net_device* dev, const connection& c, u32 seq, u32 len) {
    feed(dev, in_page_frag(patterned(peer_segment(c.lport, seq, c.snd, TCPHDR_ACK, len))));
    drain();
}

// The bytes of the receive queue's buffers add up to what its charge says.
bool charge_matches(struct sock* sk) {
    u32 sum = 0;
    skbuff* s;
    skb_queue_walk(&sk->sk_receive_queue, s) sum += s->mem_charge;
    skb_queue_walk(&tcp_sk(sk)->ooo_queue, s) sum += s->mem_charge;
    return static_cast<s32>(sum) == atomic_read(&sk->sk_rmem_alloc);
}

}  // namespace

KTEST_SUITE(tcp_rcv_coalesce_frags) {
    connection conn;
    net_device* dev = up_connected("trcoal%d", &conn);
    KT_ASSERT(t, dev);
    struct sock* sk = conn.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    const u32 r = conn.rcv;
    const unsigned long merges = net_stats_read(NET_MIB_TCPRCVCOALESCE);
    // In order: the second and third go into the first's buffer.
    feed_frag(dev, conn, r, 1000);
    feed_frag(dev, conn, r + 1000, 1000);
    feed_frag(dev, conn, r + 2000, 500);
    KT_EXPECT_EQ(t, tp->recv_next, r + 2500);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 1u);
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPRCVCOALESCE), merges + 2);
    KT_EXPECT(t, charge_matches(sk));
    // After a hole: the two that touch become one out-of-order buffer.
    feed_frag(dev, conn, r + 3000, 700);
    feed_frag(dev, conn, r + 3700, 800);
    KT_EXPECT_EQ(t, tp->recv_next, r + 2500);
    KT_EXPECT_EQ(t, skb_queue_len(&tp->ooo_queue), 1u);
    KT_EXPECT(t, charge_matches(sk));
    // The hole filled: everything joins the receive queue's buffer.
    feed_frag(dev, conn, r + 2500, 500);
    KT_EXPECT_EQ(t, tp->recv_next, r + 4500);
    KT_EXPECT(t, skb_queue_empty(&tp->ooo_queue));
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 1u);
    KT_EXPECT(t, charge_matches(sk));
    static u8 buf[4608];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    KT_EXPECT_EQ(t, kernel_recvmsg(conn.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), 4500);
    bool ordered = true;
    for (u32 i = 0; i < 4500; i++) ordered &= buf[i] == peer_byte(r + i);
    KT_EXPECT(t, ordered);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
