// Packets through the IPsec core on a capturing device: bundles built by
// the output route lookup, datagrams sent through the test type, ESP
// packets received, replayed and malformed, and the inbound policy check.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/netfilter.h>
#include <net/netfilter_ipv4.h>
#include <net/udp.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/in.h>
#include <ulvek/delay.h>
#include <ulvek/gfp.h>
#include <ulvek/mm.h>

#include "net/ipv4/tests/packet_fixture.h"
#include "xfrm_fixture.h"
#include <ulvek/xfrm4_protocol.h>

using namespace xfrm_fixture;
using packet_fixture::net9;

namespace {

constexpr u8 TEST_PROTO = 253;
constinit int delivered = 0;
constinit int delivered_sp_len = -1;
constinit bool delivered_tracked = false;
int test_rcv(skbuff* skb) {
    delivered++;
    delivered_tracked = skb->conntrack != nullptr;
    delivered_sp_len = skb_secpath(skb) ? skb_secpath(skb)->len : 0;
    kfree_skb(skb);
    return 0;
}
constexpr ip_proto_handler test_proto = {nullptr, test_rcv, nullptr, INET_PROTO_NETNS_OK};

// The handler's view of the family callback: what it answers for a
// packet that made it through, and how many drops it was told of.
constinit int cb_answer = 0;
constinit int cb_drops = 0;
int esp_cb(skbuff*, int err) {
    if (err) {
        cb_drops++;
        return 0;
    }
    return cb_answer;
}
int esp_err(skbuff*, u32) { return 0; }
xfrm4_protocol esp_handler = {xfrm4_rcv, xfrm_input, esp_cb, esp_err, nullptr, 0};

net_device* dev;
bool ready = false;

bool setup(ktest* t) {
    reset();
    if (!ready) {
        u32 peers[] = {net9(2)};
        dev = packet_fixture::up_with("xfp%d", peers, 1);
        if (!KT_EXPECT(t, dev)) return false;
        KT_EXPECT_EQ(t, xfrm4_protocol_register(&esp_handler, IPPROTO_ESP_), 0);
        KT_EXPECT_EQ(t, inet_add_protocol(&test_proto, TEST_PROTO), 0);
        ready = true;
    }
    packet_fixture::drain();
    delivered = 0;
    return true;
}

// A received ESP packet of the test type from 10.9.0.2 to us, carrying
// `len` bytes for the test protocol.
skbuff* esp_packet(u32 spi, u32 seq, u32 len = 16, u32 hdr_len = HDR) {
    u8 buf[HDR + 64] = {};
    u32 be_spi = be(spi), be_seq = be(seq);
    memcpy(buf, &be_spi, 4);
    memcpy(buf + 4, &be_seq, 4);
    buf[8] = TEST_PROTO;
    for (u32 i = 0; i < len; i++) buf[HDR + i] = static_cast<u8>(i) ^ SCRAMBLE;
    packet_fixture::ip_spec s;
    s.protocol = IPPROTO_ESP_;
    return packet_fixture::make(s, buf, hdr_len < HDR ? hdr_len : HDR + len);
}

void feed(skbuff* skb) { packet_fixture::feed(dev, skb); }

xfrm_policy* insert(int dir, xfrm_policy* p) {
    if (p && xfrm_policy_insert(dir, p, 0)) return nullptr;
    return p;
}

// A datagram sent on a route the way a datagram socket's route is used.
int send_on(dst* d, u32 len) { return ip_local_out_sk(nullptr, local_datagram(TEST_PROTO, len, d)); }

rtable* output_route(ipv4_flow_key* fl) {
    *fl = {};
    fl->daddr = net9(2);
    fl->proto = TEST_PROTO;
    return ip_route_output_flow(&init_net, fl, nullptr);
}

}  // namespace

// A policy and a state make the output route a bundle; datagrams leave
// through the test type with the state's SPI and rising sequence numbers.
KTEST_SUITE(output_bundle) {
    KT_ASSERT(t, setup(t));
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0)));
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x777, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    ipv4_flow_key fl;
    rtable* rt = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(rt));
    KT_EXPECT(t, rt->d.xfrm == x);
    KT_EXPECT_EQ(t, dst_mtu(&rt->d), 1500u - HDR);
    for (u32 seq = 1; seq <= 2; seq++) {
        dst_hold(&rt->d);
        KT_EXPECT_EQ(t, send_on(&rt->d, 40), 0);
        skbuff* out = packet_fixture::pop();
        KT_ASSERT(t, out);
        const iphdr* iph = ip_hdr(out);
        KT_EXPECT_EQ(t, iph->protocol, IPPROTO_ESP_);
        KT_EXPECT_EQ(t, ntohs(iph->tot_len), 20u + HDR + 40);
        u32 spi, sq;
        memcpy(&spi, out->data + 20, 4);
        memcpy(&sq, out->data + 24, 4);
        KT_EXPECT_EQ(t, be(spi), 0x777u);
        KT_EXPECT_EQ(t, be(sq), seq);
        KT_EXPECT_EQ(t, out->data[28], TEST_PROTO);
        KT_EXPECT_EQ(t, out->data[20 + HDR + 5], 5 ^ SCRAMBLE);
        kfree_skb(out);
    }
    KT_EXPECT_EQ(t, x->curlft.packets, 2u);
    // Address translation after routing can put a datagram on a bundle
    // once it is past the route's output: handed on to ip_output as the
    // post-routing continuation does, it is still transformed, never sent
    // as it is.
    {
        dst_hold(&rt->d);
        skbuff* skb = local_datagram(TEST_PROTO, 40, &rt->d);
        KT_ASSERT(t, skb);
        ip_hdr(skb)->tot_len = htons(static_cast<u16>(skb->len));
        ip_send_check(ip_hdr(skb));
        KT_EXPECT_EQ(t, ip_output(nullptr, skb), 0);
        skbuff* out = packet_fixture::pop();
        KT_ASSERT(t, out);
        KT_EXPECT_EQ(t, ip_hdr(out)->protocol, IPPROTO_ESP_);
        u32 sq;
        memcpy(&sq, out->data + 24, 4);
        KT_EXPECT_EQ(t, be(sq), 3u);
        kfree_skb(out);
    }
    // The output sequence number is exhausted: the packet fails, the number
    // stays.
    x->replay.oseq = 0xFFFFFFFF;
    dst_hold(&rt->d);
    KT_EXPECT_EQ(t, send_on(&rt->d, 40), -EOVERFLOW);
    KT_EXPECT_EQ(t, x->replay.oseq, 0xFFFFFFFFu);
    // A deleted state makes the bundle stale.
    KT_EXPECT(t, rt->d.ops->check(&rt->d, 0) == &rt->d);
    xfrm_state_delete(x);
    KT_EXPECT(t, !rt->d.ops->check(&rt->d, 0));
    ip_rt_put(rt);
}

// Five templates give a chain of five entries, six are refused (the
// chain stays below six states), and an inbound policy of six drops;
// only a bundle whose outermost state is a tunnel is marked so; blocking
// policies fail the lookup; missing states blackhole or hold the packets
// as "xfrm_larval_drop" says, and the caller's route reference is kept
// exactly on errors.
KTEST_SUITE(route_lookup) {
    KT_ASSERT(t, setup(t));
    for (u32 i = 1; i <= 6; i++) {
        xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x900 + i, i);
        KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    }
    ipv4_flow_key fl;
    for (int ntmpl = 5; ntmpl <= 6; ntmpl++) {
        (void)xfrm_policy_flush(&init_net, 0, true);
        KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0, ntmpl)));
        rtable* rt = output_route(&fl);
        if (ntmpl == 6) {
            KT_EXPECT(t, IS_ERR(rt) && PTR_ERR(rt) == -ENOBUFS);
            continue;
        }
        KT_ASSERT(t, !IS_ERR(rt));
        int entries = 0;
        for (dst* d = &rt->d; d->xfrm; d = d->child) entries++;
        KT_EXPECT_EQ(t, entries, 5);
        KT_EXPECT_EQ(t, dst_mtu(&rt->d), 1500u - 5 * HDR);
        KT_EXPECT(t, !(rt->d.flags & DST_XFRM_TUNNEL));
        ip_rt_put(rt);
    }
    {
        xfrm_policy* in6 = insert(XFRM_POLICY_IN, make_policy(0x0A090001, 32, 0x0A090002, 32, 0, 6));
        KT_ASSERT(t, in6);
        for (int i = 0; i < 6; i++) in6->xfrm_vec[i].optional = 1;
        skbuff* skb = packet_fixture::make(packet_fixture::ip_spec{.protocol = TEST_PROTO}, nullptr, 16);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 0);
        kfree_skb(skb);
    }
    // A transport state outside a tunnel one: the bundle is not a tunnel.
    (void)xfrm_policy_flush(&init_net, 0, true);
    xfrm_state* tun = make_state(0x0A090002, 0x0A090001, 0x9A0, 8);
    KT_ASSERT(t, tun);
    tun->props.mode = XFRM_MODE_TUNNEL;
    KT_ASSERT(t, xfrm_state_add(tun) == 0);
    policy_template tun_tmpl = esp_tmpl(8, 0, XFRM_MODE_TUNNEL);
    tun_tmpl.id.daddr = a4(0x0A090002);
    tun_tmpl.saddr = a4(0x0A090001);
    for (int ntmpl = 2; ntmpl >= 1; ntmpl--) {
        (void)xfrm_policy_flush(&init_net, 0, true);
        xfrm_policy* p = make_policy(0x0A090002, 32, 0x0A090001, 32, 0, ntmpl);
        KT_ASSERT(t, p);
        p->xfrm_vec[ntmpl - 1] = tun_tmpl;
        KT_ASSERT(t, insert(XFRM_POLICY_OUT, p));
        rtable* rt = output_route(&fl);
        KT_ASSERT(t, !IS_ERR(rt));
        // Then the tunnel state alone, outermost: marked.
        bool outer = ntmpl == 1;
        KT_EXPECT(t, (rt->d.xfrm == tun) == outer && (outer || rt->d.child->xfrm == tun));
        KT_EXPECT_EQ(t, !!(rt->d.flags & DST_XFRM_TUNNEL), outer);
        ip_rt_put(rt);
    }

    flow_desc f = flow(0x0A090002, 0x0A090001, TEST_PROTO);
    ipv4_flow_key key = {};
    key.daddr = net9(2);
    rtable* base = __ip_route_output_key(&init_net, &key);
    KT_ASSERT(t, !IS_ERR(base));
    net_xfrm* nx = xfrm_net(&init_net);
    struct {
        u8 action;
        bool states;
        int larval_drop;
        long expect;  // 0: a blackhole route, 1: a route that holds packets
        int ref_delta;
    } const cases[] = {
        {XFRM_POLICY_BLOCK, true, 1, -EPERM, 0},
        {XFRM_POLICY_ALLOW, false, 0, 1, 1},
        {XFRM_POLICY_ALLOW, false, 1, 0, -1},
    };
    for (auto& k : cases) {
        (void)xfrm_policy_flush(&init_net, 0, true);
        if (!k.states) (void)xfrm_state_flush(&init_net, 0, true);
        xfrm_policy* p = insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0, 1, k.action));
        KT_ASSERT(t, p);
        nx->sysctl_larval_drop = k.larval_drop;
        // Without the caller's leave to hold packets, missing states are
        // an error whatever the sysctl says (a flow of its own: the cache
        // keeps what the first lookup of a flow found).
        if (!k.states && !k.larval_drop) {
            flow_desc f2 = flow(0x0A090002, 0x0A090001, TEST_PROTO - 1);
            dst_hold(&base->d);
            dst* e = xfrm_lookup(&init_net, &base->d, &f2, nullptr, XFRM_LOOKUP_KEEP_DST_REF);
            KT_EXPECT(t, IS_ERR(e) && PTR_ERR(e) == -EAGAIN);
            dst_release(&base->d);
        }
        dst_hold(&base->d);
        int before = atomic_read(&base->d.__refcnt);
        dst* d = xfrm_lookup_route(&init_net, &base->d, &f, nullptr, 0);
        int after = atomic_read(&base->d.__refcnt);
        if (k.expect < 0) {
            KT_EXPECT(t, IS_ERR(d) && PTR_ERR(d) == k.expect);
            dst_release(&base->d);
        } else {
            KT_ASSERT(t, !IS_ERR(d));
            if (k.expect)
                KT_EXPECT(t, (d->flags & DST_XFRM_QUEUE) && d->child == &base->d);
            else
                KT_EXPECT(t, d != &base->d && d->output == dst_discard_sk);
            dst_release(d);
        }
        KT_EXPECT_EQ(t, after - before, k.ref_delta);
        KT_EXPECT(t, p->curlft.use_time != 0 || k.action == XFRM_POLICY_ALLOW);
        // The route layer's own lookup leaves no reference behind either.
        before = atomic_read(&base->d.__refcnt);
        rtable* r = output_route(&fl);
        if (!IS_ERR(r)) ip_rt_put(r);
        KT_EXPECT_EQ(t, atomic_read(&base->d.__refcnt), before);
    }
    // A blackhole that cannot be allocated is an error like the others:
    // the caller keeps its reference, and the route layer drops it once.
    (void)xfrm_policy_flush(&init_net, 0, true);
    (void)xfrm_state_flush(&init_net, 0, true);
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0, 1, XFRM_POLICY_ALLOW)));
    nx->sysctl_larval_drop = 1;
    dst_ops& bh = ipv4_dst_blackhole_ops;
    int (*gc)(dst_ops*) = bh.gc;
    bh.gc = [](dst_ops*) { return 1; };  // the family refuses every entry
    __percpu_counter_add(&bh.pcpuc_entries, 1, 0);
    dst_hold(&base->d);
    int before = atomic_read(&base->d.__refcnt);
    dst* d = xfrm_lookup_route(&init_net, &base->d, &f, nullptr, 0);
    KT_EXPECT(t, IS_ERR(d) && PTR_ERR(d) == -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&base->d.__refcnt), before);
    dst_release(&base->d);
    before = atomic_read(&base->d.__refcnt);
    rtable* r = output_route(&fl);
    KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&base->d.__refcnt), before);
    __percpu_counter_add(&bh.pcpuc_entries, -1, 0);
    bh.gc = gc;
    ip_rt_put(base);
}

// ESP packets in: the state is found by SPI, the test type undoes its
// work, the packet reaches its protocol carrying a secpath that the
// inbound policy accepts; replays, sequence 0, unknown SPIs, short headers
// and packets that skipped the transformation are dropped.
constexpr u32 NAT_DST = 0x0A09004D;
static void nat_to_blocked(skbuff*, void* key) { static_cast<flow_desc*>(key)->daddr = a4(NAT_DST); }

KTEST_SUITE(input) {
    KT_ASSERT(t, setup(t));
    KT_ASSERT(t, insert(XFRM_POLICY_IN, make_policy(0x0A090001, 32, 0x0A090002, 32, 0)));
    xfrm_state* x = make_state(0x0A090001, 0x0A090002, 0x888, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);

    feed(esp_packet(0x888, 1));
    KT_EXPECT_EQ(t, delivered, 1);
    KT_EXPECT_EQ(t, delivered_sp_len, 1);
    KT_EXPECT_EQ(t, x->curlft.packets, 1u);
    struct {
        skbuff* skb;
        const char* what;
    } const dropped[] = {
        {esp_packet(0x888, 1), "replay"},
        {esp_packet(0x888, 0), "sequence 0"},
        {esp_packet(0x999, 5), "unknown SPI"},
        {esp_packet(0x888, 6, 0, 7), "header of 7 bytes"},
        {packet_fixture::make(packet_fixture::ip_spec{.protocol = TEST_PROTO}, nullptr, 16), "no transformation"},
    };
    for (auto& d : dropped) {
        feed(d.skb);
        if (delivered != 1) pr_info("input: %s was delivered\n", d.what);
        KT_EXPECT_EQ(t, delivered, 1);
    }
    KT_EXPECT_EQ(t, x->stats.replay, 1u);
    // A handler that refuses the decrypted packet has it dropped, and hears
    // of the drop like any other.
    int drops = cb_drops;
    cb_answer = -EINVAL;
    feed(esp_packet(0x888, 2));
    cb_answer = 0;
    KT_EXPECT_EQ(t, delivered, 1);
    KT_EXPECT_EQ(t, cb_drops, drops + 1);
    feed(esp_packet(0x888, 3));
    KT_EXPECT_EQ(t, delivered, 2);

    // An acquire state that already has its SPI is no state to decrypt with.
    xfrm_mark m = {};
    xfrm_address da = a4(0x0A090001), sa = a4(0x0A090002);
    xfrm_state* acq = xfrm_find_acq(&init_net, &m, XFRM_MODE_TRANSPORT, 5, IPPROTO_ESP_, &da, &sa, 1, 2);
    KT_ASSERT(t, acq && xfrm_alloc_spi(acq, 0xAAA, 0xAAA) == 0);
    feed(esp_packet(0xAAA, 1));
    KT_EXPECT_EQ(t, delivered, 2);
    xfrm_state_put(acq);

    // A tunnel-mode state in the secpath with no policy wanting it drops.
    (void)xfrm_policy_flush(&init_net, 0, true);
    feed(esp_packet(0x888, 4));
    KT_EXPECT_EQ(t, delivered, 3);
    x->props.mode = XFRM_MODE_TUNNEL;
    skbuff* skb = packet_fixture::make(packet_fixture::ip_spec{.protocol = TEST_PROTO}, nullptr, 16);
    secpath* sp = secpath_dup(nullptr);
    xfrm_state_hold(x);
    sp->xvec[sp->len++] = x;
    skb->secpath = sp;
    KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 0);
    KT_EXPECT_EQ(t, rejects, 1);
    x->props.mode = XFRM_MODE_TRANSPORT;
    // An optional transport template is met by a packet without secpath.
    secpath_put(sp);
    skb->secpath = nullptr;
    xfrm_policy* opt = make_policy(0x0A090001, 32, 0x0A090002, 32, 0);
    opt->xfrm_vec[0].optional = 1;
    KT_ASSERT(t, insert(XFRM_POLICY_IN, opt));
    skb_reset_network_header(skb);
    KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 1);
    // The NAT module's view of the flow is the one checked: translated to
    // an address whose policy blocks, the packet drops.
    KT_ASSERT(t, insert(XFRM_POLICY_IN, make_policy(NAT_DST, 32, 0x0A090002, 32, 0, 0, XFRM_POLICY_BLOCK)));
    nf_nat_decode_session_hook = nat_to_blocked;
    KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 0);
    nf_nat_decode_session_hook = nullptr;
    KT_EXPECT_EQ(t, __xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2), 1);
    kfree_skb(skb);
}

// A datagram for a protocol nobody handles is answered with "protocol
// unreachable" only when the inbound policy lets it in: a peer must not
// learn which protocols exist by sending what the policy refuses.
KTEST_SUITE(input_unknown_protocol) {
    KT_ASSERT(t, setup(t));
    (void)xfrm_policy_flush(&init_net, 0, true);
    KT_ASSERT(t, insert(XFRM_POLICY_IN, make_policy(0x0A090001, 32, 0x0A090002, 32, 0)));
    constexpr u8 NOBODY = 252;
    auto unknown = [] { return packet_fixture::ipstat(IPSTATS_MIB_INUNKNOWNPROTOS); };
    u64 before = unknown();
    feed(packet_fixture::make(packet_fixture::ip_spec{.protocol = NOBODY}, nullptr, 16));
    KT_EXPECT_EQ(t, unknown(), before);
    (void)xfrm_policy_flush(&init_net, 0, true);
    feed(packet_fixture::make(packet_fixture::ip_spec{.protocol = NOBODY}, nullptr, 16));
    KT_EXPECT_EQ(t, unknown(), before + 1);
    packet_fixture::drain();
}

// An admitted datagram reaches its protocol without its tracking entry: a
// packet waiting in a socket's queue keeps no entry alive.
KTEST_SUITE(input_drops_tracking) {
    KT_ASSERT(t, setup(t));
    (void)xfrm_policy_flush(&init_net, 0, true);
    atomic_t entry;  // an entry's count is its first word
    atomic_set(&entry, 2);
    skbuff* skb = packet_fixture::make(packet_fixture::ip_spec{.protocol = TEST_PROTO}, nullptr, 16);
    KT_ASSERT(t, skb);
    skb->conntrack = &entry;
    delivered_tracked = true;
    feed(skb);
    KT_EXPECT_EQ(t, delivered, 1);
    KT_EXPECT(t, !delivered_tracked);
    KT_EXPECT_EQ(t, atomic_read(&entry), 1);
}

// A packet that netfilter routes again goes through the output policies
// like any other: a blocking policy refuses it, and a packet that already
// went through a transformation is not looked up a second time.
KTEST_SUITE(reroute) {
    KT_ASSERT(t, setup(t));
    (void)xfrm_policy_flush(&init_net, 0, true);
    auto packet = [](u16 cb_flags) {
        ipv4_flow_key key = {};
        key.daddr = net9(2);
        rtable* base = __ip_route_output_key(&init_net, &key);
        if (IS_ERR(base)) return static_cast<skbuff*>(nullptr);
        skbuff* skb = local_datagram(TEST_PROTO, 8, &base->d);
        if (skb) IPCB(skb)->flags = cb_flags;
        return skb;
    };
    struct {
        bool block;
        u16 cb_flags;
        int expect;
    } const cases[] = {
        {false, 0, 0},
        {true, 0, -EPERM},
        {true, 0x4, 0},  // already transformed
    };
    for (auto& k : cases) {
        if (k.block)
            KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0, 0, XFRM_POLICY_BLOCK)));
        skbuff* skb = packet(k.cb_flags);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, ip_route_me_harder(skb, RTN_UNSPEC), k.expect);
        kfree_skb(skb);
        (void)xfrm_policy_flush(&init_net, 0, true);
    }
}

// Header parsing of the three IPsec protocols against short headers.
KTEST_SUITE(parse_spi) {
    struct {
        u8 proto;
        u32 len;
        int expect;
        u32 spi;
    } const cases[] = {
        {IPPROTO_ESP_, 8, 0, 0x01020304}, {IPPROTO_ESP_, 7, -EINVAL, 0},  {IPPROTO_AH_, 12, 0, 0x05060708},
        {IPPROTO_AH_, 11, -EINVAL, 0},    {IPPROTO_COMP_, 4, 0, 0x0304}, {IPPROTO_COMP_, 3, -EINVAL, 0},
        {6, 20, 1, 0},
    };
    const u8 hdr[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto& k : cases) {
        packet_fixture::ip_spec s;
        s.protocol = k.proto;
        skbuff* skb = packet_fixture::make(s, hdr, k.len);
        skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        u32 spi = 0, seq = 0;
        KT_EXPECT_EQ(t, xfrm_parse_spi(skb, k.proto, &spi, &seq), k.expect);
        if (!k.expect) KT_EXPECT_EQ(t, be(spi), k.spi);
        kfree_skb(skb);
    }
    // An ESP header split between the linear part and a page fragment is
    // pulled together first.
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    packet_fixture::ip_spec s;
    s.protocol = IPPROTO_ESP_;
    skbuff* skb = packet_fixture::make(s, hdr, 4);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    memcpy(page_address(pg), hdr + 4, 4);
    skb_fill_page_desc(skb, 0, pg, 0, 4);
    skb->len += 4;
    skb->data_len += 4;
    u32 spi = 0, seq = 0;
    KT_EXPECT_EQ(t, xfrm_parse_spi(skb, IPPROTO_ESP_, &spi, &seq), 0);
    KT_EXPECT_EQ(t, be(spi), 0x01020304u);
    KT_EXPECT_EQ(t, be(seq), 0x05060708u);
    kfree_skb(skb);

    // A flow's ports are read from the fragments too, reversed or not; a
    // fragment's flow has none.
    const u8 ports[4] = {0x12, 0x34, 0x56, 0x78};
    const struct {
        u16 frag_off;
        int reverse;
        u16 sport, dport;
    } flows[] = {{0, 0, 0x1234, 0x5678}, {0, 1, 0x5678, 0x1234}, {0x2000, 0, 0, 0}};
    for (const auto& c : flows) {
        packet_fixture::ip_spec u;
        u.protocol = 17;
        u.frag_off = c.frag_off;
        skbuff* us = packet_fixture::make(u, ports, 0);
        page* up = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, us && up);
        memcpy(page_address(up), ports, 4);
        skb_fill_page_desc(us, 0, up, 0, 4);
        us->len += 4;
        us->data_len += 4;
        flow_desc fl;
        KT_EXPECT_EQ(t, __xfrm_decode_session(us, &fl, 2, c.reverse), 0);
        KT_EXPECT_EQ(t, be(fl.sport) >> 16, c.sport);
        KT_EXPECT_EQ(t, be(fl.dport) >> 16, c.dport);
        KT_EXPECT_EQ(t, fl.proto, 17);
        kfree_skb(us);
    }
}

// ESP in UDP: keep-alives vanish, IKE goes to the socket, ESP after the
// marker goes to IPsec.
KTEST_SUITE(udp_encap) {
    KT_ASSERT(t, setup(t));
    socket* sock;
    KT_ASSERT(t, sock_create_kern(2, 2, 0, &sock) == 0);
    struct {
        u8 type;
        u32 len;
        u8 first;
        int expect;  // 1: UDP delivers it
    } const cases[] = {
        {2, 1, 0xFF, 0}, {2, 1, 0x01, 1}, {2, 20, 0x00, 1}, {2, 20, 0x01, 0},
        {1, 20, 0x00, 0}, {1, 16, 0x00, 1}, {1, 20, 0x01, 1},
    };
    for (auto& k : cases) {
        udp_sk(sock->sk)->encap_type = k.type;
        u8 payload[8 + 32] = {};
        payload[8] = k.first;
        if (k.type == 2 && k.len > 8 && k.first) payload[9] = 1;
        packet_fixture::ip_spec s;
        s.protocol = 17;
        skbuff* skb = packet_fixture::make(s, payload, 8 + k.len);
        skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        int r = xfrm4_udp_encap_rcv(sock->sk, skb);
        KT_EXPECT_EQ(t, r, k.expect);
        if (r) kfree_skb(skb);
    }
    // A keep-alive whose byte came in a page fragment is one all the same.
    udp_sk(sock->sk)->encap_type = 2;
    u8 udp[8] = {};
    packet_fixture::ip_spec s;
    s.protocol = 17;
    skbuff* skb = packet_fixture::make(s, udp, 8);
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, skb && pg);
    *static_cast<u8*>(page_address(pg)) = 0xFF;
    skb_fill_page_desc(skb, 0, pg, 0, 1);
    skb->len += 1;
    skb->data_len += 1;
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    int r = xfrm4_udp_encap_rcv(sock->sk, skb);
    KT_EXPECT_EQ(t, r, 0);
    if (r) kfree_skb(skb);
    udp_sk(sock->sk)->encap_type = 0;
    sock_release(sock);
}

namespace {

// The next packet on the wire: its IP protocol, or -1 when none left.
int next_proto() {
    skbuff* skb = packet_fixture::pop();
    if (!skb) return -1;
    int p = ip_hdr(skb)->protocol;
    kfree_skb(skb);
    return p;
}

// An outbound policy for us -> 10.9.0.2 of protocol `proto` whose
// selector names a destination port (or ICMP code) and a source port (or
// ICMP type) under their masks, with its state.
xfrm_state* port_policy(u8 proto, u16 dport, u16 dmask, u16 sport, u16 smask, u32 spi) {
    xfrm_policy* p = make_policy(0x0A090002, 32, 0x0A090001, 32, 0);
    if (!p) return nullptr;
    p->selector.proto = proto;
    p->selector.dport = htons(dport);
    p->selector.dport_mask = htons(dmask);
    p->selector.sport = htons(sport);
    p->selector.sport_mask = htons(smask);
    if (!insert(XFRM_POLICY_OUT, p)) return nullptr;
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, spi, 1);
    if (x && xfrm_state_add(x)) return nullptr;
    return x;
}

int send_from(socket* s, u16 port, const void* buf, u32 len) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = net9(2);
    to.sin_port = htons(port);
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {const_cast<void*>(buf), len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

}  // namespace

// A socket that connected while its states were still missing holds the
// route that swallows packets; once the states exist its next send must
// look again and go out transformed, not keep swallowing.
KTEST_SUITE(blackhole_route_looked_up_again) {
    KT_ASSERT(t, setup(t));
    (void)xfrm_policy_flush(&init_net, 0, true);
    (void)xfrm_state_flush(&init_net, 0, true);
    xfrm_net(&init_net)->sysctl_larval_drop = 1;
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0)));
    socket* udp;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
    sockaddr_in to = packet_fixture::inet_addr(net9(2), 5101);
    KT_ASSERT(t, kernel_connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    u8 data[4] = {1, 2, 3, 4};
    auto send = [&] {
        msghdr m = {};
        kvec v = {data, sizeof(data)};
        return kernel_sendmsg(udp, &m, &v, 1, sizeof(data));
    };
    KT_EXPECT_EQ(t, send(), int(sizeof(data)));
    KT_EXPECT_EQ(t, next_proto(), -1);
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x5101, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    KT_EXPECT_EQ(t, send(), int(sizeof(data)));
    KT_EXPECT_EQ(t, next_proto(), IPPROTO_ESP_);
    sock_release(udp);
    (void)xfrm_policy_flush(&init_net, 0, true);
    (void)xfrm_state_flush(&init_net, 0, true);
}

// Output flows carry the transport's view: policies that name ports catch
// UDP datagrams and TCP connections by port (the source port too, which a
// connection only has once it is bound), and ICMP messages by type.
KTEST_SUITE(output_ports) {
    KT_ASSERT(t, setup(t));
    xfrm_net(&init_net)->sysctl_larval_drop = 1;
    const u8 data[8] = {8, 0, 0, 0, 0, 0, 0, 0};  // an ICMP echo request header

    // UDP: destination port 5001 only.
    KT_ASSERT(t, port_policy(17, 5001, 0xFFFF, 0, 0, 0x501));
    socket* udp;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
    struct {
        u16 port;
        int proto;
    } const udp_cases[] = {{5001, IPPROTO_ESP_}, {5002, 17}, {5001, IPPROTO_ESP_}};
    for (auto& k : udp_cases) {
        KT_EXPECT_EQ(t, send_from(udp, k.port, data, sizeof(data)), int(sizeof(data)));
        KT_EXPECT_EQ(t, next_proto(), k.proto);
    }
    sock_release(udp);

    // TCP: a source port with its top bit set, which every ephemeral port
    // has and the unbound flow of the first route lookup lacks.
    (void)xfrm_policy_flush(&init_net, 0, true);
    (void)xfrm_state_flush(&init_net, 0, true);
    KT_ASSERT(t, port_policy(6, 0, 0, 0x8000, 0x8000, 0x601));
    socket* tcp;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp) == 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = net9(2);
    to.sin_port = htons(80);
    KT_EXPECT_EQ(t, kernel_connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to), O_NONBLOCK), -EINPROGRESS);
    KT_EXPECT(t, ntohs(inet_sk(tcp->sk)->inet_sport) >= 0x8000);
    KT_EXPECT_EQ(t, next_proto(), IPPROTO_ESP_);  // the SYN
    sock_release(tcp);
    packet_fixture::drain();

    // ICMP: echo requests (type 8) only, from a raw socket.
    (void)xfrm_policy_flush(&init_net, 0, true);
    (void)xfrm_state_flush(&init_net, 0, true);
    KT_ASSERT(t, port_policy(1, 0, 0, 8, 0xFFFF, 0x701));
    socket* raw;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
    u8 msg[8];
    struct {
        u8 type;
        int proto;
    } const icmp_cases[] = {{8, IPPROTO_ESP_}, {13, 1}};
    for (auto& k : icmp_cases) {
        memcpy(msg, data, sizeof(msg));
        msg[0] = k.type;
        KT_EXPECT_EQ(t, send_from(raw, 0, msg, sizeof(msg)), int(sizeof(msg)));
        KT_EXPECT_EQ(t, next_proto(), k.proto);
    }
    sock_release(raw);
}

// The flow cache keeps a flow's bundle: the same route comes back until a
// policy change or a stale state makes the next lookup build another.
KTEST_SUITE(bundle_reuse) {
    KT_ASSERT(t, setup(t));
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0)));
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x800, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    ipv4_flow_key fl;
    rtable* first = output_route(&fl);
    rtable* again = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(first) && !IS_ERR(again));
    KT_EXPECT(t, first == again);
    KT_EXPECT(t, first->d.xfrm == x);
    ip_rt_put(again);

    // Another policy moves the generation on: a new bundle.
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090003, 32, 0x0A090001, 32, 0)));
    rtable* after_insert = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(after_insert));
    KT_EXPECT(t, after_insert != first);
    ip_rt_put(first);

    // A state replaced under the bundle: the next lookup uses the new one.
    xfrm_state_delete(x);
    xfrm_state* y = make_state(0x0A090002, 0x0A090001, 0x801, 1);
    KT_ASSERT(t, y && xfrm_state_add(y) == 0);
    rtable* after_state = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(after_state));
    KT_EXPECT(t, after_state->d.xfrm == y);
    ip_rt_put(after_state);
    ip_rt_put(after_insert);
}

// With "xfrm_larval_drop" 0 a flow without states gets a route that holds
// its packets; once the state is there the hold timer sends them through
// it. A full queue refuses the next packet.
KTEST_SUITE(held_packets) {
    KT_ASSERT(t, setup(t));
    net_xfrm* nx = xfrm_net(&init_net);
    nx->sysctl_larval_drop = 0;
    xfrm_policy* p = insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0));
    KT_ASSERT(t, p);
    ipv4_flow_key fl;
    rtable* rt = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(rt));
    KT_EXPECT(t, rt->d.flags & DST_XFRM_QUEUE);
    for (int i = 0; i < 3; i++) {
        dst_hold(&rt->d);
        KT_EXPECT_EQ(t, send_on(&rt->d, 40), 0);
    }
    KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 3u);
    KT_EXPECT_EQ(t, next_proto(), -1);
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x900, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    // The hold timer tries after 100 jiffies, then 200, 400, ...
    for (int i = 0; i < 40 && skb_queue_len(&p->polq.hold_queue); i++) msleep(50);
    int esp = 0;
    for (int proto; (proto = next_proto()) >= 0;) esp += proto == IPPROTO_ESP_;
    KT_EXPECT_EQ(t, esp, 3);
    KT_EXPECT_EQ(t, x->curlft.packets, 3u);
    KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 0u);

    // Without the state the queue fills: 101 packets held, the next refused.
    xfrm_state_delete(x);
    int refused = 0;
    for (int i = 0; i < 102; i++) {
        dst_hold(&rt->d);
        refused += send_on(&rt->d, 40) == -EAGAIN;
    }
    KT_EXPECT_EQ(t, refused, 1);
    KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 101u);
    ip_rt_put(rt);
    (void)xfrm_policy_flush(&init_net, 0, true);  // the held packets go with it
    nx->sysctl_larval_drop = 1;
    KT_EXPECT_EQ(t, next_proto(), -1);
}

// A held packet's sender resends while the earlier copy is still held
// (a retransmission whose fast clone waits in the queue): the resent
// original is dropped, not held twice. The same buffer once its copy has
// gone, or whose copy belongs to another socket, is held.
KTEST_SUITE(held_packets_resent_while_held) {
    KT_ASSERT(t, setup(t));
    net_xfrm* nx = xfrm_net(&init_net);
    nx->sysctl_larval_drop = 0;
    xfrm_policy* p = insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0));
    KT_ASSERT(t, p);
    ipv4_flow_key fl;
    rtable* rt = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(rt) && (rt->d.flags & DST_XFRM_QUEUE));
    socket* a = nullptr;
    socket* b = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &b) == 0);
    auto held = [&] { return skb_queue_len(&p->polq.hold_queue); };
    // A fast-clone pair whose companion, owned by `owner`, is sent first
    // (and held) or already gone; the original is then sent for socket a.
    auto resend = [&](socket* owner, bool copy_held) {
        dst_hold(&rt->d);
        skbuff* orig = local_datagram(TEST_PROTO, 40, &rt->d, true);
        skbuff* copy = orig ? skb_clone(orig, GFP_KERNEL) : nullptr;
        if (!copy) {
            kfree_skb(orig);
            return -ENOMEM;
        }
        copy->owner = owner->sk;
        if (!copy_held)
            kfree_skb(copy);
        else if (int err = ip_local_out_sk(copy->owner, copy))
            return err;
        orig->owner = a->sk;
        return ip_local_out_sk(orig->owner, orig);
    };
    KT_EXPECT_EQ(t, resend(a, true), 0);
    KT_EXPECT_EQ(t, held(), 1u);  // the copy only
    KT_EXPECT_EQ(t, resend(b, true), 0);
    KT_EXPECT_EQ(t, held(), 3u);
    KT_EXPECT_EQ(t, resend(a, false), 0);
    KT_EXPECT_EQ(t, held(), 4u);
    (void)xfrm_policy_flush(&init_net, 0, true);
    ip_rt_put(rt);
    sock_release(a);
    sock_release(b);
    nx->sysctl_larval_drop = 1;
    KT_EXPECT_EQ(t, next_proto(), -1);
}

// An aggregate of four TCP segments sent on a bundle is transformed as
// four packets.
KTEST_SUITE(aggregate_output) {
    KT_ASSERT(t, setup(t));
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0)));
    xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0xA00, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    ipv4_flow_key fl;
    rtable* rt = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(rt) && rt->d.xfrm == x);
    skbuff* agg = local_datagram(6, 20 + 4 * 1000, &rt->d);
    KT_ASSERT(t, agg);
    u8* tcp = agg->data + 20;
    memset(tcp, 0, 20);
    tcp[12] = 5 << 4;
    tcp[13] = 0x10;
    skb_set_transport_header(agg, 20);
    skb_shinfo(agg)->gso_size = 1000;
    skb_shinfo(agg)->gso_count = 4;
    skb_shinfo(agg)->gso_type = SKB_GSO_TCPV4;
    agg->ip_summed = CHECKSUM_PARTIAL;
    agg->sum_start = static_cast<u16>(agg->data + 20 - agg->head);
    agg->sum_offset = 16;
    KT_EXPECT_EQ(t, ip_local_out_sk(agg->owner, agg), 0);
    u32 seq = 0;
    int n = 0;
    while (skbuff* out = packet_fixture::pop()) {
        const iphdr* iph = ip_hdr(out);
        u32 sq;
        memcpy(&sq, out->data + 24, 4);
        n += iph->protocol == IPPROTO_ESP_ && ntohs(iph->tot_len) == 20 + HDR + 20 + 1000 && be(sq) == ++seq;
        kfree_skb(out);
    }
    KT_EXPECT_EQ(t, n, 4);
}

// An accepted connection gets private copies of the listener's socket
// policies, under which it carries data; closing it leaves the listener's
// alone.
KTEST_SUITE(listener_policies) {
    KT_ASSERT(t, setup(t));
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    const bool lo_was_up = lo->flags & IFF_UP;
    int err = lo_was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
    KT_ASSERT(t, err == 0);
    socket* l;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    char opt[5];
    for (int dir = 0; dir < 2; dir++) {
        memcpy(opt, "dir:", 4);
        opt[4] = static_cast<char>('0' + dir);
        KT_EXPECT_EQ(t, kernel_setsockopt(l, SOL_IP, IP_XFRM_POLICY, opt, 5), 0);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    a.sin_port = htons(7070);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && kernel_listen(l, 4) == 0);
    socket* c;
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
    KT_EXPECT_EQ(t, kernel_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a), 0), 0);
    KT_ASSERT(t, kernel_accept(l, &s, 0) == 0);
    spd_info si;
    xfrm_spd_getinfo(&init_net, &si);
    KT_EXPECT_EQ(t, si.inscnt, 2u);
    KT_EXPECT_EQ(t, si.outscnt, 2u);
    for (int dir = 0; dir < 2; dir++) {
        auto* mine = static_cast<xfrm_policy*>(s->sk->sk_policy[dir]);
        auto* theirs = static_cast<xfrm_policy*>(l->sk->sk_policy[dir]);
        KT_ASSERT(t, mine && theirs);
        KT_EXPECT(t, mine != theirs);
        KT_EXPECT(t, !memcmp(&mine->selector, &theirs->selector, sizeof(xfrm_selector)));
    }
    // The connection works under them.
    char b = 'x', got = 0;
    kvec v = {&b, 1}, r = {&got, 1};
    msghdr m = {}, rm = {};
    KT_EXPECT_EQ(t, kernel_sendmsg(c, &m, &v, 1, 1), 1);
    KT_EXPECT_EQ(t, kernel_recvmsg(s, &rm, &r, 1, 1, 0), 1);
    KT_EXPECT_EQ(t, got, 'x');
    sock_release(s);
    sock_release(c);
    KT_EXPECT(t, l->sk->sk_policy[0] && l->sk->sk_policy[1]);
    sock_release(l);
    if (!lo_was_up) {
        rtnl_lock();
        (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
        rtnl_unlock();
    }
}

// A bundle a socket still holds when its device goes away lets the device
// go: its entries move to the loopback device, and the bundle is stale.
KTEST_SUITE(bundle_outlives_its_device) {
    KT_ASSERT(t, setup(t));
    const u32 peer = packet_fixture::net_at(21, 2);
    net_device* gone = packet_fixture::up_with("xfu%d", &peer, 1, 21);
    KT_ASSERT(t, gone);
    KT_ASSERT(t, insert(XFRM_POLICY_OUT, make_policy(0x0A150002, 32, 0x0A150001, 32, 0)));
    xfrm_state* x = make_state(0x0A150002, 0x0A150001, 0x778, 1);
    KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    ipv4_flow_key fl = {};
    fl.daddr = peer;
    fl.proto = TEST_PROTO;
    rtable* rt = ip_route_output_flow(&init_net, &fl, nullptr);
    KT_ASSERT(t, !IS_ERR(rt));
    KT_ASSERT(t, rt->d.xfrm == x && rt->d.dev == gone);
    packet_fixture::down(gone);  // returns only once nothing holds the device
    KT_EXPECT(t, rt->d.dev == init_net.loopback_dev);
    KT_EXPECT(t, !rt->d.ops->check(&rt->d, 0));
    ip_rt_put(rt);
    xfrm_state_delete(x);
}
