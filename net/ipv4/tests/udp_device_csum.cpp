// Device checksums of UDP datagrams: a datagram sent whole to a device
// that sums IPv4 leaves with its checksum left to the device (the field
// holding the pseudo-header sum), anything else with a software checksum;
// a computed 0 goes as 0xffff on every path; a looped-back datagram left
// to the device is taken as sound. Checksums are checked byte by byte here,
// and where the device was to sum, after summing as a device would.
#include <net/inet_common.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/rtnetlink.h>

#include "csum_check.h"
#include "packet_fixture.h"

namespace {

using namespace packet_fixture;
using csum_check::be16_at;

constexpr u16 kSport = 7000, kDport = 9000;
constexpr u8 kSum = 11, kPlain = 9;  // the subnets 10.<n>.0.0/24 of the two devices

int send_to(socket* s, u32 daddr, const void* buf, u32 len, unsigned flags = 0) {
    sockaddr_in to = inet_addr(daddr, kDport);
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    m.msg_flags = flags;
    kvec v = {const_cast<void*>(buf), len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

// A payload whose datagram from 10.<net>.0.1:kSport sums to 0: its last
// two bytes make up the rest.
void zero_sum_payload(u8* p, u32 len, u8 net) {
    for (u32 i = 0; i < len; i++) p[i] = static_cast<u8>(i * 29 + 3);
    p[len - 2] = p[len - 1] = 0;
    const u8 hdr[8] = {kSport >> 8, kSport & 0xff, kDport >> 8, kDport & 0xff,
                       static_cast<u8>((len + 8) >> 8), static_cast<u8>(len + 8), 0, 0};
    u32 acc = csum_check::pseudo(net_at(net, 1), net_at(net, 2), IPPROTO_UDP, len + 8);
    const u16 rest = csum_check::fold(csum_check::add(csum_check::add(acc, hdr, 8), p, len));
    const u16 fill = static_cast<u16>(0xffff - rest);
    p[len - 2] = static_cast<u8>(fill >> 8);
    p[len - 1] = static_cast<u8>(fill);
}

struct sent_datagram {
    skbuff* skb;
    u8* uh;
    u32 len;  // from the UDP header
};

sent_datagram pop_datagram() {
    skbuff* skb = pop();
    if (!skb) return {};
    const iphdr* iph = ip_hdr(skb);
    return {skb, skb->data + iph->ihl * 4u, ntohs(iph->tot_len) - iph->ihl * 4u};
}

// What a sent datagram carries, its checksum completed as the device
// would when it was left to it.
struct outcome {
    bool left_to_device, sound;
    u16 field;  // as sent (before the device)
};
outcome check(const sent_datagram& d, u8 net, u8 proto = IPPROTO_UDP) {
    outcome o = {};
    if (!d.skb) return o;
    o.field = be16_at(d.uh + 6);
    o.left_to_device = d.skb->ip_summed == CHECKSUM_PARTIAL;
    if (o.left_to_device) {
        // Asked for at the UDP header, over the pseudo-header's sum.
        const u16 seed = csum_check::fold(csum_check::pseudo(net_at(net, 1), net_at(net, 2), proto, d.len));
        if (d.skb->head + d.skb->sum_start != d.uh || d.skb->sum_offset != 6 || o.field != seed) return o;
        csum_check::device_sum(d.uh, d.len, 6);
    }
    o.sound = csum_check::l4_ok(net_at(net, 1), net_at(net, 2), proto, d.uh, d.len) && be16_at(d.uh + 6) != 0;
    return o;
}

// The datagram of several fragments joined; its UDP bytes in `out`.
u32 join_fragments(u8* out, u32 cap) {
    u32 total = 0;
    while (skbuff* skb = pop()) {
        const iphdr* iph = ip_hdr(skb);
        const u32 hl = iph->ihl * 4u, plen = ntohs(iph->tot_len) - hl;
        const bool ok = skb->ip_summed != CHECKSUM_PARTIAL && (ntohs(iph->frag_off) & IP_OFFSET) * 8u == total &&
                        total + plen <= cap;
        if (ok) memcpy(out + total, skb->data + hl, plen);
        total = ok ? total + plen : 0;
        const bool last = !(ntohs(iph->frag_off) & IP_MF);
        kfree_skb(skb);
        if (!ok || last) break;
    }
    return total;
}

}  // namespace

KTEST_SUITE(udp_device_checksums) {
    u32 plain_peer[] = {net_at(kPlain, 2)}, sum_peer[] = {net_at(kSum, 2)};
    net_device* plain = up_with("ucplain%d", plain_peer, 1, kPlain);
    net_device* summing = up_with("ucsum%d", sum_peer, 1, kSum);
    KT_ASSERT(t, plain && summing);
    summing->features |= NETIF_F_IP_CSUM;
    socket* s = dgram_bound(0, kSport);
    KT_ASSERT(t, s);
    static u8 buf[3000], got[3100];
    for (u32 i = 0; i < sizeof(buf); i++) buf[i] = static_cast<u8>(i * 7 + 1);

    // One datagram in one packet: left to the device that sums, summed
    // here for the other, sound either way.
    struct {
        net_device* dev;
        u8 net;
        u32 len;
        bool zero_sum, to_device;
    } cases[] = {
        {summing, kSum, 100, false, true},
        {summing, kSum, 1472, false, true},  // the whole MTU
        {summing, kSum, 64, true, true},
        {plain, kPlain, 100, false, false},
        {plain, kPlain, 64, true, false},
    };
    for (const auto& c : cases) {
        static u8 data[1472];
        if (c.zero_sum)
            zero_sum_payload(data, c.len, c.net);
        else
            memcpy(data, buf, c.len);
        KT_EXPECT_EQ(t, send_to(s, net_at(c.net, 2), data, c.len), static_cast<int>(c.len));
        sent_datagram d = pop_datagram();
        KT_ASSERT(t, d.skb);
        if (c.zero_sum && c.to_device) {
            // Summed in software after all (the fallback for a device that
            // cannot): still never 0.
            KT_EXPECT(t, d.skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(d.skb) == 0);
            KT_EXPECT_EQ(t, be16_at(d.uh + 6), 0xffff);
            KT_EXPECT(t, csum_check::l4_ok(net_at(c.net, 1), net_at(c.net, 2), IPPROTO_UDP, d.uh, d.len));
        } else {
            const outcome o = check(d, c.net);
            KT_EXPECT_EQ(t, o.left_to_device, c.to_device);
            KT_EXPECT(t, o.sound);
            if (c.zero_sum) KT_EXPECT_EQ(t, o.field, 0xffff);
        }
        KT_EXPECT(t, !memcmp(d.uh + 8, data, c.len));
        kfree_skb(d.skb);
    }

    // A corked datagram and one larger than the path's MTU are summed here,
    // whatever the device: the device sees only one packet of them.
    KT_EXPECT_EQ(t, send_to(s, net_at(kSum, 2), buf, 200, MSG_MORE), 200);
    KT_EXPECT_EQ(t, send_to(s, net_at(kSum, 2), buf + 200, 100), 100);
    {
        const outcome o = check(pop_datagram(), kSum);
        KT_EXPECT(t, !o.left_to_device && o.sound);
    }
    KT_EXPECT_EQ(t, send_to(s, net_at(kSum, 2), buf, 3000), 3000);
    KT_EXPECT_EQ(t, join_fragments(got, sizeof(got)), 3008u);
    KT_EXPECT(t, csum_check::l4_ok(net_at(kSum, 1), net_at(kSum, 2), IPPROTO_UDP, got, 3008));
    KT_EXPECT(t, !memcmp(got + 8, buf, 3000));

    // No checksum asked for: none sent, nothing left to the device.
    int one = 1;
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_NO_CHECK, reinterpret_cast<char*>(&one), sizeof(one)), 0);
    KT_EXPECT_EQ(t, send_to(s, net_at(kSum, 2), buf, 100), 100);
    {
        sent_datagram d = pop_datagram();
        KT_EXPECT(t, d.skb && d.skb->ip_summed != CHECKSUM_PARTIAL && be16_at(d.uh + 6) == 0);
        kfree_skb(d.skb);
    }
    sock_release(s);

    // UDP-Lite is always summed here, over its coverage.
    socket* lite = dgram_bound(0, kSport, IPPROTO_UDPLITE);
    KT_ASSERT(t, lite);
    KT_EXPECT_EQ(t, send_to(lite, net_at(kSum, 2), buf, 100), 100);
    {
        const outcome o = check(pop_datagram(), kSum, IPPROTO_UDPLITE);
        KT_EXPECT(t, !o.left_to_device && o.sound);
    }
    sock_release(lite);
    down(summing);
    down(plain);

    // Over the loopback interface, which sums IPv4 and never computes it:
    // the receiver takes the datagram as sound.
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    socket* rx = dgram_bound(0, kDport);
    socket* tx = dgram_bound(0, kSport);
    KT_ASSERT(t, rx && tx);
    const u32 lo_lens[] = {1, 100, 1400};
    for (u32 len : lo_lens) {
        KT_EXPECT_EQ(t, send_to(tx, htonl(0x7f000001), buf, len), static_cast<int>(len));
        msghdr m = {};
        kvec v = {got, sizeof(got)};
        KT_EXPECT_EQ(t, kernel_recvmsg(rx, &m, &v, 1, sizeof(got), MSG_DONTWAIT), static_cast<int>(len));
        KT_EXPECT(t, !memcmp(got, buf, len));
    }
    sock_release(rx);
    sock_release(tx);
}

namespace {

constexpr u32 kSrc = 0x0100000a, kDst = 0x0200000a;  // 10.0.0.1 -> 10.0.0.2, as on the wire

// A datagram of `len` bytes behind a 20-byte IP header, its UDP header at
// the transport header and the data at the IP header.
skbuff* datagram(const u8* payload, u32 len) {
    skbuff* skb = alloc_skb(64 + 28 + len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, 28 + len);
    memset(p, 0, 28);
    skb_reset_network_header(skb);
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + 20);
    auto* uh = reinterpret_cast<udphdr*>(p + 20);
    uh->source = htons(kSport);
    uh->dest = htons(kDport);
    uh->len = htons(static_cast<u16>(8 + len));
    memcpy(p + 28, payload, len);
    return skb;
}

}  // namespace

// The two checksum routines for datagrams the socket path does not build:
// a head with a chain of fragment buffers, and a tunnel's output.
KTEST_SUITE(udp_checksum_setup) {
    static u8 data[400];
    for (u32 i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i * 31 + 5);
    static u8 joined[8 + sizeof(data)];

    // A head of 5 data bytes and fragments of 7 and 300: the fragments'
    // own sums (each at its odd or even place) and the head's bytes.
    {
        skbuff* head = datagram(data, 5);
        KT_ASSERT(t, head);
        skbuff* frags[2] = {alloc_skb(64 + 7, GFP_KERNEL), alloc_skb(64 + 300, GFP_KERNEL)};
        KT_ASSERT(t, frags[0] && frags[1]);
        u32 at = 5;
        for (skbuff* f : frags) {
            const u32 n = f == frags[0] ? 7 : 300;
            memcpy(skb_put(f, n), data + at, n);
            f->csum = csum_partial(f->data, static_cast<int>(n), 0);
            at += n;
        }
        frags[0]->q_next = frags[1];
        skb_shinfo(head)->frag_chain = frags[0];
        head->len += 307;
        head->data_len = 307;
        reinterpret_cast<udphdr*>(skb_transport_header(head))->len = htons(8 + 312);
        head->ip_summed = CHECKSUM_PARTIAL;
        udp4_hwcsum(head, kSrc, kDst);
        KT_EXPECT_EQ(t, head->ip_summed, CHECKSUM_NONE);
        memcpy(joined, skb_transport_header(head), 8 + 5);
        memcpy(joined + 13, data + 5, 307);
        KT_EXPECT(t, csum_check::l4_ok(kSrc, kDst, IPPROTO_UDP, joined, 8 + 312));
        kfree_skb(head);
    }

    // A tunnel's output: by what the packet and its route's device offer.
    u32 plain_peer[] = {net_at(kPlain, 2)}, sum_peer[] = {net_at(kSum, 2)};
    net_device* plain = up_with("usplain%d", plain_peer, 1, kPlain);
    net_device* summing = up_with("ussum%d", sum_peer, 1, kSum);
    KT_ASSERT(t, plain && summing);
    summing->features |= NETIF_F_IP_CSUM;
    enum class via { none, plain, summing };
    enum class expect { no_sum, seed, device, software };
    struct {
        bool nocheck;
        u16 gso_size;
        via route;
        bool zero_sum, inner_pending;
        expect e;
    } cases[] = {
        {true, 0, via::summing, false, false, expect::no_sum},
        {false, 500, via::summing, false, false, expect::seed},
        {false, 0, via::summing, false, false, expect::device},
        {false, 0, via::plain, false, false, expect::software},
        {false, 0, via::none, false, false, expect::software},
        {false, 0, via::plain, true, false, expect::software},
        // A pending inner checksum is finished before the outer is set up.
        {false, 0, via::plain, false, true, expect::software},
        {false, 0, via::summing, false, true, expect::device},
    };
    for (const auto& c : cases) {
        constexpr u32 len = 64;
        u8 payload[len];
        if (c.zero_sum) {
            zero_sum_payload(payload, len, 0);
        } else {
            memcpy(payload, data, len);
        }
        skbuff* skb = datagram(payload, len);
        KT_ASSERT(t, skb);
        u32 saddr = kSrc, daddr = kDst;
        if (c.zero_sum) {
            saddr = net_at(0, 1);
            daddr = net_at(0, 2);
        }
        if (c.route != via::none) {
            ipv4_flow_key fl = {};
            fl.daddr = c.route == via::plain ? plain_peer[0] : sum_peer[0];
            rtable* rt = __ip_route_output_key(&init_net, &fl);
            KT_ASSERT(t, !IS_ERR(rt));
            skb_dst_set(skb, &rt->d);
        }
        u8* uh = skb_transport_header(skb);
        if (c.inner_pending) {
            // The payload's first word waits for the sum of the rest.
            uh[8] = uh[9] = 0;
            skb->ip_summed = CHECKSUM_PARTIAL;
            skb->sum_start = static_cast<u16>(skb->l4_hdr + 8);
            skb->sum_offset = 0;
        }
        skb_shinfo(skb)->gso_size = c.gso_size;
        udp_set_csum(c.nocheck, skb, saddr, daddr, 8 + len);
        const u16 seed = csum_check::fold(csum_check::pseudo(saddr, daddr, IPPROTO_UDP, 8 + len));
        const u16 field = be16_at(uh + 6);
        switch (c.e) {
        case expect::no_sum: KT_EXPECT_EQ(t, field, 0); break;
        case expect::seed:
            KT_EXPECT_EQ(t, field, seed);
            KT_EXPECT(t, skb->ip_summed != CHECKSUM_PARTIAL);
            break;
        case expect::device:
            KT_EXPECT(t, skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->sum_start == uh &&
                             skb->sum_offset == 6 && field == seed);
            csum_check::device_sum(uh, 8 + len, 6);
            KT_EXPECT(t, csum_check::l4_ok(saddr, daddr, IPPROTO_UDP, uh, 8 + len));
            break;
        case expect::software:
            KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_UNNECESSARY);
            KT_EXPECT(t, csum_check::l4_ok(saddr, daddr, IPPROTO_UDP, uh, 8 + len));
            if (c.zero_sum) KT_EXPECT_EQ(t, field, 0xffff);
            break;
        }
        if (c.inner_pending) KT_EXPECT_EQ(t, csum_check::fold(csum_check::add(0, uh + 8, len)), 0xffff);
        skb_shinfo(skb)->gso_size = 0;
        kfree_skb(skb);
    }
    down(summing);
    down(plain);
}
