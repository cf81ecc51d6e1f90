// A UDP datagram gives up its connection-tracking entry when it reaches a
// socket's queue or is answered as unwanted: an unread datagram does not
// keep the entry alive.
#include <net/inet_common.h>
#include <net/netfilter.h>
#include <net/udp.h>
#include <ulvek/ktest.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

int destroyed;
void count_destroy(void*) { destroyed++; }

skbuff* udp_datagram(u16 dport) {
    u8 buf[12] = {};
    auto* uh = reinterpret_cast<udphdr*>(buf);
    uh->source = htons(5000);
    uh->dest = htons(dport);
    uh->len = htons(sizeof(buf));  // checksum 0: none sent
    ip_spec s;
    s.protocol = IPPROTO_UDP;
    return make(s, buf, sizeof(buf));
}

}  // namespace

KTEST_SUITE(udp_delivery_drops_the_tracking_entry) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("uct%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = dgram_bound(net9(1), 7000);
    KT_ASSERT(t, s);
    auto* saved = nf_ct_destroy;
    nf_ct_destroy = count_destroy;
    // To the bound port (queued, unread) and to a closed one.
    const u16 ports[] = {7000, 7001};
    for (u16 port : ports) {
        atomic_t entry;  // the packet holds the only reference
        atomic_set(&entry, 1);
        destroyed = 0;
        skbuff* skb = udp_datagram(port);
        KT_ASSERT(t, skb);
        skb->conntrack = &entry;
        feed(dev, skb);
        KT_EXPECT_EQ(t, destroyed, 1);
        KT_EXPECT_EQ(t, atomic_read(&entry), 0);
    }
    KT_EXPECT_EQ(t, s->sk->sk_receive_queue.qlen, 1u);
    nf_ct_destroy = saved;
    sock_release(s);
    down(dev);
}
