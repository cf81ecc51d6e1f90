// Packets through the IPsec core on a capturing device: bundles built by
// the output route lookup, datagrams sent through the test type, ESP
// packets received, replayed and malformed, and the inbound policy check.
#include <net/udp.h>

#include "net/ipv4/tests/packet_fixture.h"
#include "xfrm_fixture.h"
#include <ulvek/xfrm4_protocol.h>

using namespace xfrm_fixture;
using packet_fixture::net9;

namespace {

constexpr u8 TEST_PROTO = 253;
constinit int delivered = 0;
constinit int delivered_sp_len = -1;
int test_rcv(skbuff* skb) {
    delivered++;
    delivered_sp_len = skb_secpath(skb) ? skb_secpath(skb)->len : 0;
    kfree_skb(skb);
    return 0;
}
constexpr ip_proto_handler test_proto = {nullptr, test_rcv, nullptr, INET_PROTO_NETNS_OK};

int esp_cb(skbuff*, int) { return 0; }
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
int send_on(dst* d, u32 len) { return ip_local_out(local_datagram(TEST_PROTO, len, d)); }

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

// Six templates are a full chain and give six entries; blocking policies
// fail the lookup; missing states blackhole or hold the packets as
// "xfrm_larval_drop" says, and the caller's route reference is kept exactly
// on errors.
KTEST_SUITE(route_lookup) {
    KT_ASSERT(t, setup(t));
    xfrm_policy* six = insert(XFRM_POLICY_OUT, make_policy(0x0A090002, 32, 0x0A090001, 32, 0, 6));
    KT_ASSERT(t, six);
    for (u32 i = 1; i <= 6; i++) {
        xfrm_state* x = make_state(0x0A090002, 0x0A090001, 0x900 + i, i);
        KT_ASSERT(t, x && xfrm_state_add(x) == 0);
    }
    ipv4_flow_key fl;
    rtable* rt = output_route(&fl);
    KT_ASSERT(t, !IS_ERR(rt));
    int entries = 0;
    for (dst* d = &rt->d; d->xfrm; d = d->child) entries++;
    KT_EXPECT_EQ(t, entries, 6);
    KT_EXPECT_EQ(t, dst_mtu(&rt->d), 1500u - 6 * HDR);
    ip_rt_put(rt);

    flow_desc f = flow(0x0A090002, 0x0A090001, TEST_PROTO);
    ipv4_flow_key key = {};
    key.daddr = net9(2);
    rtable* base = __ip_route_output_key(&init_net, &key);
    KT_ASSERT(t, !IS_ERR(base));
    netns_xfrm* nx = xfrm_net(&init_net);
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
    nx->sysctl_larval_drop = 1;
    ip_rt_put(base);
}

// ESP packets in: the state is found by SPI, the test type undoes its
// work, the packet reaches its protocol carrying a secpath that the
// inbound policy accepts; replays, sequence 0, unknown SPIs, short headers
// and packets that skipped the transformation are dropped.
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
    kfree_skb(skb);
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
    udp_sk(sock->sk)->encap_type = 0;
    sock_release(sock);
}
