// Segments to a device that does not checksum: the send loop sums the
// bytes as it copies them, so the queued segments carry their payload's
// sum and the transmit adds only the header's. What the wire sees is
// checked by a byte-by-byte sum here, on first sends and on a resend whose
// front a partial ACK cut (its sum no longer covers it).
#include <ulvek/ktest.h>

#include "csum_check.h"
#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// Every data segment the device sent holds its checksum; the sequence
// numbers of those sent, in order.
int sent_checked(bool* sums_ok, u32* seqs, int max) {
    int n = 0;
    *sums_ok = true;
    while (skbuff* seg = pop(ETH_P_IP, false)) {
        const iphdr* iph = ip_hdr(seg);
        const u32 l4 = ntohs(iph->tot_len) - iph->ihl * 4u;
        const tcphdr* th = tcp_of(seg);
        if (l4 > th->doff * 4u && n < max) {
            seqs[n++] = ntohl(th->seq);
            *sums_ok &= csum_check::l4_ok(iph->saddr, iph->daddr, IPPROTO_TCP, th, l4);
        }
        kfree_skb(seg);
    }
    return n;
}

}  // namespace

KTEST_SUITE(tcp_send_running_csum) {
    connection conn;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tcsum%d", peers, 1);
    KT_ASSERT(t, dev);
    // No offloads at all: software segmentation would have the device layer sum.
    dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_GSO);
    if (!KT_EXPECT(t, open_connection(dev, &conn))) {
        down(dev);
        return;
    }
    struct sock* sk = conn.sock->sk;
    KT_EXPECT(t, !(sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)));
    KT_EXPECT_EQ(t, tcp_set_int(conn.sock, kTcpNoDelay, 1), 0);
    drain();
    static u8 data[3001];
    for (u32 i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i * 13 + (i >> 7));
    // Two writes, the second continuing the first's tail segment (held
    // back by MSG_MORE) at an odd offset.
    const u32 parts[][3] = {{0, 999, MSG_MORE}, {999, 2002, 0}};
    for (const auto& p : parts) {
        kvec v = {data + p[0], p[1]};
        msghdr m = {};
        m.msg_flags = static_cast<int>(p[2]);
        KT_EXPECT_EQ(t, kernel_sendmsg(conn.sock, &m, &v, 1, p[1]), static_cast<int>(p[1]));
    }
    bool ok;
    u32 seqs[8];
    const int n = sent_checked(&ok, seqs, 8);
    KT_EXPECT(t, n >= 3 && seqs[0] == conn.snd);
    KT_EXPECT(t, ok);
    // The queued segments hold the sum of all their bytes.
    bool marked = true;
    u32 queued = 0;
    skbuff* s;
    skb_queue_walk(&sk->sk_write_queue, s) {
        marked &= s->tx_sum_len == s->len;
        queued += s->len;
    }
    KT_EXPECT_EQ(t, queued, static_cast<u32>(sizeof(data)));
    KT_EXPECT(t, marked);
    // A partial ACK cuts the first segment's front; its resend sums anew.
    plain_ack(dev, conn, conn.snd + 100, 65535);
    drain();
    expire_write_timer(sk, ICSK_TIME_RETRANS);
    const int r = sent_checked(&ok, seqs, 8);
    KT_EXPECT(t, r >= 1 && seqs[0] == conn.snd + 100);
    KT_EXPECT(t, ok);
    KT_EXPECT(t, abort_connection(&conn));
    down(dev);
}
