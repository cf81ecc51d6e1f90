// Costs of the IPv4 packet layer in simulator instructions: an echo
// request answered (receive, ICMP, reply out to the device), a datagram
// delivered to a transport, a datagram forwarded, and a 64,000-byte
// datagram reassembled from 64 fragments. Prints figures; never fails on
// speed.
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "packet_fixture.h"
#include "tests/kernel/instruction-count.h"

namespace {

using namespace packet_fixture;

int bench_consume(skbuff* skb) {
    kfree_skb(skb);
    return 0;
}
constexpr ip_proto_handler bench_proto = {nullptr, bench_consume, nullptr, INET_PROTO_NETNS_OK};

constexpr int kRounds = 16;

// The fewest instructions of `body` over rounds, each on a datagram made
// beforehand by `build`.
template <typename B, typename F>
unsigned per_packet(B build, F body) {
    skbuff* skbs[kRounds];
    for (auto& s : skbs) s = build();
    int i = 0;
    unsigned best = instructions_sleeping([&] { body(skbs[i++]); }, kRounds);
    drain();
    return best;
}

}  // namespace

KTEST_LONG_SUITE(bench_packet) {
    u32 peers[] = {net9(2), net9(254)};
    net_device* dev = up_with("bpkt%d", peers, 2);
    KT_ASSERT(t, dev);

    unsigned echo = per_packet(
        [] {
            u8 buf[64 + 8];
            u8 data[56];
            memset(data, 0x61, sizeof(data));
            ip_spec s;
            return make(s, buf, icmp_msg(buf, ICMP_ECHO, 0, htonl(0x10001), data, sizeof(data)));
        },
        [&](skbuff* skb) { feed(dev, skb); });
    KT_EXPECT(t, skb_queue_len(&sent) == 0);
    pr_info("bench: echo request answered (84 bytes): %u instructions\n", echo);

    KT_ASSERT(t, inet_add_protocol(&bench_proto, 253) == 0);
    unsigned local = per_packet(
        [] {
            ip_spec s;
            s.protocol = 253;
            return make(s, nullptr, 1000);
        },
        [&](skbuff* skb) { feed(dev, skb); });
    inet_del_protocol(&bench_proto, 253);
    pr_info("bench: datagram delivered locally (1020 bytes): %u instructions\n", local);

    int err = add_route(be(0xC6336700), 24, net9(254), dev, true);
    rtnl_lock();
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_FORWARDING, 1);
    // Redirects would be part of every packet's cost here (one device).
    ipv4_devconf_set(__in_dev_get_rtnl(dev), IPV4_DEVCONF_SEND_REDIRECTS, 0);
    int saved_redirects = ipv4_devconf_all.data[IPV4_DEVCONF_SEND_REDIRECTS - 1];
    ipv4_devconf_all.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 0;
    rtnl_unlock();
    rt_cache_flush(&init_net);
    KT_ASSERT(t, err == 0);
    u64 fwd = ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS);
    unsigned forward = per_packet(
        [] {
            ip_spec s;
            s.daddr = be(0xC6336709);
            s.protocol = 17;
            return make(s, nullptr, 1000);
        },
        [&](skbuff* skb) { feed(dev, skb); });
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + kRounds);
    pr_info("bench: datagram forwarded (1020 bytes): %u instructions\n", forward);
    KT_EXPECT_EQ(t, add_route(be(0xC6336700), 24, net9(254), dev, false), 0);
    rtnl_lock();
    ipv4_devconf_all.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = saved_redirects;
    rtnl_unlock();

    // 64 fragments of 1,000 bytes: the datagram is glued on the last.
    u16 id = 7000;
    u64 oks = ipstat(IPSTATS_MIB_REASMOKS);
    unsigned reasm = ~0u;
    for (int r = 0; r < 4; r++, id++) {
        skbuff* frags[64];
        for (int i = 0; i < 64; i++) {
            ip_spec s;
            s.id = id;
            s.protocol = 253;
            s.frag_off = static_cast<u16>((i * 1000 / 8) | (i < 63 ? IP_MF : 0));
            frags[i] = make(s, nullptr, 1000);
            frags[i]->dev = dev;
        }
        unsigned cost = instructions_sleeping([&] {
            local_bh_disable();
            for (skbuff*& f : frags) {
                if (ip_defrag(f, IP_DEFRAG_LOCAL_DELIVER) == 0) kfree_skb(f);
            }
            local_bh_enable();
        }, 1);
        if (cost < reasm) reasm = cost;
    }
    KT_EXPECT_EQ(t, ipstat(IPSTATS_MIB_REASMOKS), oks + 4);
    pr_info("bench: 64,000 bytes reassembled from 64 fragments: %u instructions (%u per fragment)\n", reasm,
            reasm / 64);
    down(dev);
}
