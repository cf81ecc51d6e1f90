// IGMPv3 queries that name a group, or a group and sources, answered with
// the records they ask for; and reports sent again at once when a device
// asks for it. A capturing device keeps what the host sends.
#include <net/igmp.h>
#include <net/inet_common.h>
#include <net/inet_device.h>
#include <net/ip.h>
#include <uapi/ulvek/in.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

constexpr u32 G_INC = __builtin_bswap32(0xEF090901);  // 239.9.9.1: include {10.9.0.7, 10.9.0.8}
constexpr u32 G_EXC = __builtin_bswap32(0xEF090902);  // 239.9.9.2: exclude {10.9.0.9}
constexpr u32 ALL_HOSTS = __builtin_bswap32(0xE0000001);

// One group record of a report: its type and sources.
struct record {
    u8 type = 0;
    unsigned nsrcs = 0;
    u32 srcs[8] = {};
    bool holds(u32 a) const {
        for (unsigned i = 0; i < nsrcs && i < 8; i++)
            if (srcs[i] == a) return true;
        return false;
    }
};

// Every record of the version 3 reports sent within `ms`, to
// rec(type, number of sources, group, sources); other IGMP messages to
// old(type, group).
template <typename R, typename O>
void each_record(unsigned ms, R rec, O old) {
    unsigned long until = jiffies + msecs_to_jiffies(ms);
    do {
        while (skbuff* skb = pop()) {
            const iphdr* iph = ip_hdr(skb);
            const u8* m = skb->data + iph->ihl * 4;
            unsigned len = skb->len - iph->ihl * 4u;
            if (iph->protocol == IPPROTO_IGMP && len >= 8 && m[0] == IGMPV3_HOST_MEMBERSHIP_REPORT) {
                unsigned off = 8;
                for (unsigned r = 0, nr = m[6] << 8 | m[7]; r < nr && off + 8 <= len; r++) {
                    unsigned ns = m[off + 2] << 8 | m[off + 3];
                    u32 mca;
                    memcpy(&mca, m + off + 4, 4);
                    rec(m[off], ns, mca, m + off + 8);
                    off += 8 + 4 * ns;
                }
            } else if (iph->protocol == IPPROTO_IGMP && len >= 8) {
                u32 g;
                memcpy(&g, m + 4, 4);
                old(m[0], g);
            }
            kfree_skb(skb);
        }
    } while (time_before(jiffies, until));
}

// Version 3 reports sent within `ms`, as records of `group`; version 1
// and 2 reports of it count in *old (by type).
int records_of(u32 group, unsigned ms, record* out, int max, u8* old_type = nullptr) {
    int n = 0;
    each_record(
        ms,
        [&](u8 type, unsigned ns, u32 mca, const u8* srcs) {
            if (mca != group || n >= max) return;
            out[n].type = type;
            out[n].nsrcs = ns;
            for (unsigned i = 0; i < ns && i < 8; i++) memcpy(&out[n].srcs[i], srcs + 4 * i, 4);
            n++;
        },
        [&](u8 type, u32 g) {
            if (old_type && g == group) *old_type = type;
        });
    return n;
}

// A version 3 query from 10.9.0.254 for the group (0: general) naming
// `nsrcs` sources (claiming `claimed` of them), answered within 1 s; with
// `in_page` the message lies in a page, as a page-based receive ring hands
// it over.
void query(net_device* dev, u32 group, const u32* srcs, unsigned nsrcs, unsigned claimed, bool in_page = false) {
    u8 msg[12 + 4 * 8] = {};
    msg[0] = IGMP_HOST_MEMBERSHIP_QUERY;
    msg[1] = 10;  // tenths of a second
    memcpy(msg + 4, &group, 4);
    msg[8] = 2;
    msg[10] = static_cast<u8>(claimed >> 8);
    msg[11] = static_cast<u8>(claimed);
    if (nsrcs) memcpy(msg + 12, srcs, 4 * nsrcs);
    unsigned len = 12 + 4 * nsrcs;
    u16 c = csum_fold(csum_partial(msg, static_cast<int>(len), 0));
    memcpy(msg + 2, &c, 2);
    ip_spec s;
    s.saddr = net9(254);
    s.daddr = group ? group : ALL_HOSTS;
    s.protocol = IPPROTO_IGMP;
    s.ttl = 1;
    skbuff* skb = make(s, msg, len);
    skb->rx_kind = PACKET_MULTICAST;
    feed(dev, in_page ? payload_in_page(skb, sizeof(iphdr), 100) : skb);
}

// An up test device and a kernel UDP socket; null, and no device, when
// either cannot be made.
socket* dev_and_socket(const char* name, net_device** dev) {
    *dev = up_with(name, nullptr, 0);
    socket* so = nullptr;
    if (*dev && !sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so)) return so;
    if (*dev) down(*dev);
    return nullptr;
}

}  // namespace

KTEST_SUITE(igmpv3_group_and_source_queries) {
    net_device* dev;
    socket* so = dev_and_socket("igmp%d", &dev);
    KT_ASSERT(t, so);
    sock* sk = so->sk;
    const u32 s7 = net9(7), s8 = net9(8), s9 = net9(9), s50 = net9(50);
    const u32 inc_srcs[2] = {s7, s8};
    const u32 groups[2] = {G_INC, G_EXC};
    for (u32 g : groups) {
        ip_mreqn mr = {g, 0, dev->ifindex};
        KT_EXPECT_EQ(t, ip_mc_join_group(sk, &mr), 0);
    }
    ip_msfilter inc = {G_INC, 0, MCAST_INCLUDE, 2};
    KT_EXPECT_EQ(t, ip_mc_msfilter(sk, &inc, inc_srcs, dev->ifindex), 0);
    ip_msfilter exc = {G_EXC, 0, MCAST_EXCLUDE, 1};
    KT_EXPECT_EQ(t, ip_mc_msfilter(sk, &exc, &s9, dev->ifindex), 0);
    // Let the state-change reports of the joins go out.
    msleep(2500);
    drain();

    record r[4];
    // Include mode, a query naming one source taken and one not: the
    // answer names only the source taken.
    u32 q1[2] = {s8, s50};
    query(dev, G_INC, q1, 2, 2);
    int n = records_of(G_INC, 1200, r, 4);
    KT_EXPECT_EQ(t, n, 1);
    KT_EXPECT_EQ(t, r[0].type, 1);
    KT_EXPECT_EQ(t, r[0].nsrcs, 1u);
    KT_EXPECT(t, r[0].holds(s8));
    query(dev, G_INC, q1, 2, 2, true);
    n = records_of(G_INC, 1200, r, 4);
    KT_EXPECT(t, n == 1 && r[0].type == 1 && r[0].nsrcs == 1 && r[0].holds(s8));
    // Naming no source the group takes: no answer.
    query(dev, G_INC, &s50, 1, 1);
    KT_EXPECT_EQ(t, records_of(G_INC, 1200, r, 4), 0);
    // A query claiming more sources than it carries is dropped.
    query(dev, G_INC, q1, 2, 300);
    KT_EXPECT_EQ(t, records_of(G_INC, 1200, r, 4), 0);
    // A group query: the whole state.
    query(dev, G_INC, nullptr, 0, 0);
    n = records_of(G_INC, 1200, r, 4);
    KT_EXPECT(t, n == 1 && r[0].type == 1 && r[0].nsrcs == 2 && r[0].holds(s7) && r[0].holds(s8));
    // Source queries while a group query's answer is pending, and the
    // other way round, leave the answer whole.
    query(dev, G_INC, nullptr, 0, 0);
    query(dev, G_INC, &s7, 1, 1);
    n = records_of(G_INC, 1200, r, 4);
    KT_EXPECT(t, n == 1 && r[0].nsrcs == 2);
    // Two source queries before the answer: it names both sources.
    query(dev, G_INC, &s7, 1, 1);
    query(dev, G_INC, &s8, 1, 1);
    n = records_of(G_INC, 1200, r, 4);
    KT_EXPECT(t, n == 1 && r[0].nsrcs == 2);
    // Exclude mode: a query naming only blocked sources needs no answer;
    // naming another, the answer is the whole state.
    query(dev, G_EXC, &s9, 1, 1);
    KT_EXPECT_EQ(t, records_of(G_EXC, 1200, r, 4), 0);
    query(dev, G_EXC, &s50, 1, 1);
    n = records_of(G_EXC, 1200, r, 4);
    KT_EXPECT(t, n == 1 && r[0].type == 2 && r[0].nsrcs == 1 && r[0].holds(s9));

    // Asked to resend: every group's current state at once, the all-hosts
    // group never.
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
    rtnl_unlock();
    n = records_of(G_INC, 0, r, 4);
    KT_EXPECT(t, n == 1 && r[0].type == 1 && r[0].nsrcs == 2);
    // (records_of drained the queue: ask again for the other group.)
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
    rtnl_unlock();
    n = records_of(G_EXC, 0, r, 4);
    KT_EXPECT(t, n == 1 && r[0].type == 2 && r[0].holds(s9));
    KT_EXPECT_EQ(t, records_of(ALL_HOSTS, 0, r, 4), 0);
    // With version 2 in force the resend is a version 2 report.
    int* force = &ipv4_devconf_all.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1];
    int was = *force;
    *force = 2;
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
    rtnl_unlock();
    u8 old = 0;
    KT_EXPECT_EQ(t, records_of(G_INC, 0, r, 4, &old), 0);
    KT_EXPECT_EQ(t, old, IGMPV2_HOST_MEMBERSHIP_REPORT);
    *force = was;
    // Other events send nothing.
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, records_of(G_INC, 0, r, 4), 0);

    sock_release(so);
    down(dev);
}

// An exclude-mode record is cut short only when it cannot fit in a report
// of its own: one that does not fit behind the records already in a report
// starts the next report whole.
KTEST_SUITE(igmpv3_long_exclude_records) {
    net_device* dev;
    socket* so = dev_and_socket("igmq%d", &dev);
    KT_ASSERT(t, so);
    // Two groups whose records (8 + 4 per source) fit a 1500-byte report
    // each but not together.
    static u32 srcs[300];
    for (u32 i = 0; i < 300; i++) srcs[i] = __builtin_bswap32(0x0A0A0000 + i + 1);
    const u32 g1 = __builtin_bswap32(0xEF090903), g2 = __builtin_bswap32(0xEF090904);
    const u32 counts[2] = {100, 300};
    const u32 groups[2] = {g1, g2};
    for (int i = 0; i < 2; i++) {
        ip_mreqn mr = {groups[i], 0, dev->ifindex};
        KT_EXPECT_EQ(t, ip_mc_join_group(so->sk, &mr), 0);
        ip_msfilter f = {groups[i], 0, MCAST_EXCLUDE, counts[i]};
        KT_EXPECT_EQ(t, ip_mc_msfilter(so->sk, &f, srcs, dev->ifindex), 0);
    }
    msleep(2500);
    drain();
    query(dev, 0, nullptr, 0, 0);
    // Both groups' records come from the same reports: collected together.
    record r1[2], r2[2];
    int n1 = 0, n2 = 0;
    each_record(
        1200,
        [&](u8 type, unsigned ns, u32 mca, const u8*) {
            if (mca == g1 && n1 < 2) r1[n1++] = {type, ns, {}};
            if (mca == g2 && n2 < 2) r2[n2++] = {type, ns, {}};
        },
        [](u8, u32) {});
    // Type 2: the current state of an exclude-mode group.
    KT_EXPECT(t, n1 == 1 && r1[0].type == 2 && r1[0].nsrcs == 100);
    KT_EXPECT(t, n2 == 1 && r2[0].type == 2 && r2[0].nsrcs == 300);
    if (n1 && n2) printk("ktest: exclude records of 100 and 300 sources reported with %u and %u\n", r1[0].nsrcs, r2[0].nsrcs);
    sock_release(so);
    down(dev);
}
