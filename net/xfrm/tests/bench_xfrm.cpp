// Costs of the IPsec core in simulator instructions: an output route
// lookup with 0, 1 and 1,000 outbound policies, found in the flow cache and
// built afresh (a new generation before each lookup), and one datagram
// through the test type's output and input. Prints figures; never fails on
// speed.
#include "net/ipv4/tests/packet_fixture.h"
#include "tests/kernel/instruction-count.h"
#include "xfrm_fixture.h"
#include <ulvek/printk.h>
#include <ulvek/xfrm4_protocol.h>

using namespace xfrm_fixture;
using packet_fixture::net9;

namespace {

constexpr u8 BENCH_PROTO = 252;
int bench_consume(skbuff* skb) {
    kfree_skb(skb);
    return 0;
}
constexpr ip_proto_handler bench_proto = {nullptr, bench_consume, nullptr, INET_PROTO_NETNS_OK};
int cb(skbuff*, int) { return 0; }
int err_cb(skbuff*, u32) { return 0; }
xfrm4_protocol bench_esp = {xfrm4_rcv, xfrm_input, cb, err_cb, nullptr, 1};

unsigned route_cost(bool miss = false) {
    return instructions_sleeping(
        [miss] {
            if (miss) atomic_inc(&xfrm_net(&init_net)->flow_cache_genid);
            ipv4_flow_key fl = {};
            fl.daddr = net9(2);
            fl.proto = BENCH_PROTO;
            rtable* rt = ip_route_output_flow(&init_net, &fl, nullptr);
            if (!IS_ERR(rt)) ip_rt_put(rt);
        },
        16);
}

}  // namespace

KTEST_LONG_SUITE(bench_xfrm) {
    reset();
    u32 peers[] = {net9(2)};
    net_device* dev = packet_fixture::up_with("xfb%d", peers, 1);
    KT_ASSERT(t, dev);
    pr_info("bench: output route lookup, no policy: %u instructions\n", route_cost());

    xfrm_policy* p = make_policy(0x0A090002, 32, 0x0A090001, 32, 0);
    KT_ASSERT(t, p && xfrm_policy_insert(XFRM_POLICY_OUT, p, 0) == 0);
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x1234, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    pr_info("bench: output route lookup, 1 policy: %u instructions cached, %u built\n", route_cost(),
            route_cost(true));
    for (u32 i = 0; i < 999; i++) {
        xfrm_policy* q = make_policy(0x0B000000 + i, 32, 0x0A090001, 32, 0);
        KT_ASSERT(t, q && xfrm_policy_insert(XFRM_POLICY_OUT, q, 0) == 0);
    }
    flush_scheduled_work();
    pr_info("bench: output route lookup, 1000 policies: %u instructions cached, %u built\n", route_cost(),
            route_cost(true));

    // One datagram of 100 bytes through the bundle to the device.
    ipv4_flow_key fl = {};
    fl.daddr = net9(2);
    fl.proto = BENCH_PROTO;
    rtable* rt = ip_route_output_flow(&init_net, &fl, nullptr);
    KT_ASSERT(t, !IS_ERR(rt) && rt->d.xfrm);
    constexpr int rounds = 16;
    skbuff* skbs[rounds];
    for (auto& s : skbs) {
        dst_hold(&rt->d);
        s = local_datagram(BENCH_PROTO, 100, &rt->d);
    }
    int i = 0;
    unsigned out = instructions_sleeping([&] { ip_local_out_sk(nullptr, skbs[i++]); }, rounds);
    packet_fixture::drain();
    pr_info("bench: datagram out through the test type (100 bytes): %u instructions\n", out);
    ip_rt_put(rt);

    // The same datagram in: ESP of the test type to a local protocol.
    (void)xfrm_policy_flush(&init_net, 0, true);
    xfrm_state* in = make_state(0x0A090001, 0x0A090002, 0x4321, 1);
    KT_ASSERT(t, in && xfrm_state_add(in) == 0);
    KT_ASSERT(t, xfrm4_protocol_register(&bench_esp, IPPROTO_ESP_) == 0);
    KT_ASSERT(t, inet_add_protocol(&bench_proto, BENCH_PROTO) == 0);
    for (u32 n = 0; n < rounds; n++) {
        u8 buf[HDR + 100] = {};
        u32 spi = be(0x4321), seq = be(n + 1);
        memcpy(buf, &spi, 4);
        memcpy(buf + 4, &seq, 4);
        buf[8] = BENCH_PROTO;
        packet_fixture::ip_spec s;
        s.protocol = IPPROTO_ESP_;
        skbs[n] = packet_fixture::make(s, buf, sizeof(buf));
    }
    i = 0;
    unsigned inp = instructions_sleeping([&] { packet_fixture::feed(dev, skbs[i++]); }, rounds);
    pr_info("bench: datagram in through the test type (100 bytes): %u instructions\n", inp);
    KT_EXPECT_EQ(t, in->curlft.packets, static_cast<u64>(rounds));
    inet_del_protocol(&bench_proto, BENCH_PROTO);
    reset();
    packet_fixture::down(dev);
}
