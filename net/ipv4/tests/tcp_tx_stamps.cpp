// Transmit-stamp requests of a sent segment that a smaller path MTU splits
// for its retransmission: they follow the send's last byte into the tail
// piece, so the acknowledgement report comes only when that byte is
// acknowledged, keyed by it.
#include <net/inet_sock.h>
#include <ulvek/ktest.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u16 kWindow = 65535;
constexpr u32 kPathMtu = 1000;
constexpr u32 kPiece = kPathMtu - 40;
constexpr u32 kSend = kPeerMss;  // one segment, more than the new MSS

bool has_ack_request(const skbuff* skb) { return skb_shinfo(skb)->tx_bits & SKBTX_ACK_TSTAMP; }

}  // namespace

KTEST_SUITE(tcp_tx_stamp_split) {
    connection c;
    net_device* dev = up_connected("ttss%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    inet_csk(sk)->rto = 60 * HZ;
    int ts = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    KT_ASSERT(t, kernel_setsockopt(c.sock, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char*>(&ts), sizeof(ts)) == 0);
    static u8 buf[kSend];
    kvec v = {buf, kSend};
    msghdr m = {};
    KT_ASSERT(t, kernel_sendmsg(c.sock, &m, &v, 1, kSend) == static_cast<int>(kSend));
    skbuff* first = pop();
    KT_ASSERT(t, first);
    feed(dev, frag_needed(first, kPathMtu, c.snd));
    kfree_skb(first);
    KT_ASSERT(t, skb_queue_len(&sk->sk_write_queue) == 2u);
    const skbuff* head = skb_peek(&sk->sk_write_queue);
    const skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    KT_EXPECT_EQ(t, TCP_SKB_CB(head)->seg_end_seq, c.snd + kPiece);
    KT_EXPECT(t, !has_ack_request(head));
    KT_EXPECT(t, has_ack_request(tail));
    KT_EXPECT_EQ(t, skb_shinfo(tail)->stamp_key, c.snd + kSend - 1);
    drain();
    plain_ack(dev, c, c.snd + kPiece, kWindow);
    KT_EXPECT(t, skb_queue_empty(&sk->sk_error_queue));
    drain();
    plain_ack(dev, c, c.snd + kSend, kWindow);
    KT_ASSERT(t, skb_queue_len(&sk->sk_error_queue) == 1u);
    const sock_exterr_skb* serr = SKB_EXT_ERR(skb_peek(&sk->sk_error_queue));
    KT_EXPECT_EQ(t, serr->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KT_EXPECT_EQ(t, serr->ee.ee_info, static_cast<u32>(SCM_TSTAMP_ACK));
    KT_EXPECT_EQ(t, serr->ee.ee_data, kSend - 1);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
