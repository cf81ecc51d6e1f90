// Router-alert raw sockets: the option's on/off rules, and delivery of a
// passing router-alert datagram to every raw socket of its protocol on the
// chain (a clone each, the last the datagram itself), none once off.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <uapi/ulvek/in.h>
#include <ulvek/ktest.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr int kRouterAlert = 5;

int set_ra(socket* s, int on) { return kernel_setsockopt(s, SOL_IP, kRouterAlert, reinterpret_cast<char*>(&on), 4); }

// Offers a datagram of `protocol` arriving on dev to the chain; 1 when a
// socket took it (otherwise it is freed here).
int offer(net_device* dev, u8 protocol) {
    ip_spec spec;
    spec.protocol = protocol;
    spec.daddr = net9(77);  // another host's: it is passing through
    skbuff* skb = make(spec, nullptr, 32);
    if (!skb) return -1;
    skb->dev = dev;
    local_bh_disable();
    int took = ip_call_ra_chain(skb);
    local_bh_enable();
    if (!took) kfree_skb(skb);
    return took;
}

u32 queued(socket* s) { return skb_queue_len(&s->sk->sk_receive_queue); }

}  // namespace

KTEST_SUITE(router_alert_sockets) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("ra%d", peers, 1);
    KT_ASSERT(t, dev);
    socket *a = nullptr, *b = nullptr, *other = nullptr, *udp = nullptr, *any = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, 253, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, 253, &b) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, 254, &other) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_RAW, &any) == 0);

    struct {
        socket* s;
        int on, ret;
    } const rules[] = {
        {a, 0, -ENOBUFS},    // off without having been on
        {a, 1, 0},           //
        {a, 1, -EADDRINUSE}, // on twice
        {b, 1, 0},           //
        {other, 1, 0},       //
        {udp, 1, -EINVAL},   // raw sockets only
        {any, 1, -EINVAL},   // not the send-only protocol
    };
    for (const auto& r : rules) KT_EXPECT_EQ(t, set_ra(r.s, r.on), r.ret);

    // Both sockets of the protocol get it; the other protocol's does not.
    KT_EXPECT_EQ(t, offer(dev, 253), 1);
    KT_EXPECT_EQ(t, queued(a), 1u);
    KT_EXPECT_EQ(t, queued(b), 1u);
    KT_EXPECT_EQ(t, queued(other), 0u);
    KT_EXPECT_EQ(t, offer(dev, 17), 0);

    // Off, or closed while on: gone from the chain.
    KT_EXPECT_EQ(t, set_ra(a, 0), 0);
    sock_release(b);
    KT_EXPECT_EQ(t, offer(dev, 253), 0);
    KT_EXPECT_EQ(t, queued(a), 1u);
    KT_EXPECT_EQ(t, set_ra(a, 0), -ENOBUFS);

    sock_release(a);
    sock_release(other);
    sock_release(udp);
    sock_release(any);
    down(dev);
}
