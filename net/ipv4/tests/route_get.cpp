// Route queries over routing netlink, sent through a netlink socket as a
// program would: the answer for a local destination, the notify flag kept
// to its own answer, and a table of malformed or failing requests each
// answered with its error; a learnt path MTU in the answer.
#include <net/inet_common.h>
#include <net/inet_device.h>
#include <net/neighbour.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/rtnetlink.h>

#include "ipv4_fixture.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr int kBuf = 4096;

struct route_asker {
    socket* s = nullptr;
    char* buf = nullptr;
    u32 seq = 1;

    bool open() {
        buf = static_cast<char*>(kmalloc(kBuf, GFP_KERNEL));
        return buf && sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0;
    }
    ~route_asker() {
        if (s) sock_release(s);
        kfree(buf);
    }
    // Sends one request; returns the answer's header, or nullptr. An error
    // answer sets *err.
    nlmsghdr* ask(void* msg, u32 len, int* err) {
        reinterpret_cast<nlmsghdr*>(msg)->nlmsg_seq = ++seq;
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        msghdr m = {};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        kvec v = {msg, len};
        *err = 0;
        if (kernel_sendmsg(s, &m, &v, 1, len) < 0) return nullptr;
        msghdr r = {};
        kvec rv = {buf, kBuf};
        const int n = kernel_recvmsg(s, &r, &rv, 1, kBuf, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n < static_cast<int>(sizeof(nlmsghdr)) || static_cast<int>(h->nlmsg_len) > n || h->nlmsg_seq != seq)
            return nullptr;
        if (h->nlmsg_type == NLMSG_ERROR) *err = *reinterpret_cast<int*>(buf + sizeof(nlmsghdr));
        return h;
    }
};

struct u32_attr {
    nlattr a;
    u32 v;
};

// A query with up to four 4-byte attributes (type 0 ends the list).
struct query {
    nlmsghdr h;
    rtmsg r;
    u32_attr at[4];
};

struct attrs {
    u32_attr at[3];
};

u32 build(query* q, u8 family, u32 rtm_flags, const attrs& list) {
    memset(q, 0, sizeof(*q));
    q->r.rtm_family = family;
    q->r.rtm_flags = rtm_flags;
    int i = 0;
    for (const u32_attr& a : list.at)
        if (a.a.attr_len) q->at[i++] = a;
    const u32 len = sizeof(nlmsghdr) + sizeof(rtmsg) + static_cast<u32>(i) * sizeof(u32_attr);
    q->h = {len, RTM_GETROUTE, NLM_F_REQUEST, 0, 0};
    return len;
}

const nlattr* find_attr(const nlmsghdr* h, int type) {
    return nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), type);
}

}  // namespace

KTEST_SUITE(route_get_answers) {
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    KT_ASSERT(t, dev_open(lo) == 0);
    rtnl_unlock();
    route_asker q;
    KT_ASSERT(t, q.open());
    query m;
    int err;

    // A local destination: an output route on lo with the chosen source.
    nlmsghdr* h = q.ask(&m, build(&m, AF_INET, 0, {{{{8, RTA_DST}, htonl(0x7F000001)}}}), &err);
    KT_ASSERT(t, h && err == 0);
    KT_EXPECT_EQ(t, h->nlmsg_type, RTM_NEWROUTE);
    const auto* r = static_cast<const rtmsg*>(nlmsg_data(h));
    KT_EXPECT_EQ(t, r->rtm_family, AF_INET);
    KT_EXPECT_EQ(t, r->rtm_dst_len, 32);
    KT_EXPECT_EQ(t, r->rtm_src_len, 0);
    KT_EXPECT_EQ(t, r->rtm_table, RT_TABLE_MAIN);
    KT_EXPECT_EQ(t, r->rtm_type, RTN_LOCAL);
    KT_EXPECT_EQ(t, r->rtm_flags, RTCF_LOCAL | RTM_F_CLONED);
    const nlattr* a = find_attr(h, RTA_TABLE);
    KT_EXPECT(t, a && nla_get_u32(a) == RT_TABLE_MAIN);
    a = find_attr(h, RTA_DST);
    KT_EXPECT(t, a && nla_get_u32(a) == htonl(0x7F000001));
    a = find_attr(h, RTA_OIF);
    KT_EXPECT(t, a && static_cast<int>(nla_get_u32(a)) == lo->ifindex);
    a = find_attr(h, RTA_PREFSRC);
    KT_EXPECT(t, a && nla_get_u32(a) == htonl(0x7F000001));
    KT_EXPECT(t, !find_attr(h, RTA_GATEWAY) && !find_attr(h, RTA_IIF) && !find_attr(h, RTA_SRC));
    a = find_attr(h, RTA_CACHEINFO);
    KT_EXPECT(t, a && nla_len(a) == static_cast<int>(sizeof(rta_cacheinfo)));

    // With a source and a mark: both echoed, no preferred source.
    h = q.ask(&m, build(&m, AF_INET, 0, {{{{8, RTA_DST}, htonl(0x7F000001)}, {{8, RTA_SRC}, htonl(0x7F000001)},
                                          {{8, RTA_MARK}, 7}}}), &err);
    KT_ASSERT(t, h && err == 0);
    KT_EXPECT_EQ(t, static_cast<const rtmsg*>(nlmsg_data(h))->rtm_src_len, 32);
    a = find_attr(h, RTA_MARK);
    KT_EXPECT(t, a && nla_get_u32(a) == 7);
    KT_EXPECT(t, find_attr(h, RTA_SRC) && !find_attr(h, RTA_PREFSRC));

    // The notify flag marks its own answer only: the route behind it is a
    // cached one, and the next plain query must not see the flag.
    const u32 notify_then_plain[] = {RTM_F_NOTIFY, 0u};
    for (u32 flags : notify_then_plain) {
        h = q.ask(&m, build(&m, AF_INET, flags, {{{{8, RTA_DST}, htonl(0x7F000001)}}}), &err);
        KT_ASSERT(t, h && err == 0);
        const u32 got = static_cast<const rtmsg*>(nlmsg_data(h))->rtm_flags;
        KT_EXPECT_EQ(t, got & (RTM_F_NOTIFY | RTCF_NOTIFY), flags ? RTM_F_NOTIFY | RTCF_NOTIFY : 0u);
    }
}

// Malformed and failing requests: each answered with its error, nothing
// read past the message.
KTEST_SUITE(route_get_refusals) {
    route_asker q;
    KT_ASSERT(t, q.open());
    query m;
    int err;
    struct {
        const char* what;
        u8 family;
        attrs at;
        u32 cut;  // bytes taken off the end of the message
        int want;
    } cases[] = {
        {"header shorter than a route message", AF_INET, {}, 4, -EINVAL},
        {"destination of 2 bytes", AF_INET, {{{{6, RTA_DST}, 0}}}, 0, -ERANGE},
        {"mark of 1 byte", AF_INET, {{{{5, RTA_MARK}, 0}}}, 0, -EINVAL},
        {"input interface that does not exist", AF_INET, {{{{8, RTA_DST}, htonl(0x7F000001)}, {{8, RTA_IIF}, 99999}}},
         0, -ENODEV},
        {"output interface that does not exist", AF_INET, {{{{8, RTA_DST}, htonl(0x7F000001)}, {{8, RTA_OIF}, 99999}}},
         0, -ENODEV},
        {"family without a route query", 77, {{{{8, RTA_DST}, htonl(0x7F000001)}}}, 0, -EOPNOTSUPP},
        {"no route to the destination", AF_INET, {{{{8, RTA_DST}, htonl(0xCB007109)}}}, 0, -ENETUNREACH},
        {"unreachable input route", AF_INET,
         {{{{8, RTA_DST}, htonl(0xCB007109)}, {{8, RTA_SRC}, htonl(0x0A010101)}, {{8, RTA_IIF}, 1}}}, 0,
         -EHOSTUNREACH},
    };
    for (auto& c : cases) {
        u32 len = build(&m, c.family, 0, c.at) - c.cut;
        m.h.nlmsg_len = len;
        nlmsghdr* h = q.ask(&m, len, &err);
        KT_EXPECT(t, h != nullptr);
        if (err != c.want) pr_err("route_get: %s: answered %d, wanted %d\n", c.what, err, c.want);
        KT_EXPECT_EQ(t, err, c.want);
    }
    // An attribute whose length runs past the message is not read.
    u32 len = build(&m, AF_INET, 0, {{{{8, RTA_DST}, htonl(0x7F000001)}}});
    m.at[0].a.attr_len = 200;
    KT_EXPECT(t, q.ask(&m, len, &err) != nullptr);
}

// A path MTU learnt from "fragmentation needed" shows in the answer's
// metrics, with the time it has left, and never below the 552-byte floor.
KTEST_SUITE(route_get_learnt_pmtu) {
    net_device* dev = ipv4_fixture::up_dev("rtg%d");
    KT_ASSERT(t, dev);
    route_asker q;
    KT_ASSERT(t, q.open());
    // An address message: family, prefix length, flags, scope, index;
    // then the local address (2) and the peer address (1).
    struct {
        nlmsghdr h;
        u8 family, plen, flags, scope;
        u32 index;
        u32_attr local, address;
    } add = {{sizeof(add), RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0, 0},
             AF_INET, 24, 0, 0, static_cast<u32>(dev->ifindex),
             {{8, 2}, htonl(0xC0000202)},
             {{8, 1}, htonl(0xC0000202)}};
    int err;
    // An address given to the interface pins its settings, the ARP ones
    // too: later changes of the defaults no longer reach it.
    const neigh_parms* arp = __in_dev_get_rtnl(dev)->arp_parms;
    KT_EXPECT_EQ(t, arp->data_state, 0ul);
    KT_ASSERT(t, q.ask(&add, sizeof(add), &err) && err == 0);
    KT_EXPECT_EQ(t, arp->data_state, (1ul << NEIGH_VAR_DATA_MAX) - 1);

    const u32 peer = htonl(0xC000024D);
    const u32 told_then_want[][2] = {{1200, 1200}, {300, 552}};
    for (const auto& tw : told_then_want) {
        skbuff* quoted = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, quoted);
        auto* iph = reinterpret_cast<iphdr*>(skb_put(quoted, sizeof(iphdr)));
        memset(iph, 0, sizeof(*iph));
        iph->version = 4;
        iph->ihl = 5;
        iph->protocol = IPPROTO_UDP;
        iph->saddr = htonl(0xC0000202);
        iph->daddr = peer;
        ipv4_update_pmtu(quoted, &init_net, tw[0], 0, 0, IPPROTO_UDP);
        kfree_skb(quoted);

        query m;
        nlmsghdr* h = q.ask(&m, build(&m, AF_INET, 0, {{{{8, RTA_DST}, peer}}}), &err);
        KT_ASSERT(t, h && err == 0);
        const nlattr* mx = find_attr(h, RTA_METRICS);
        KT_ASSERT(t, mx);
        const nlattr* mtu = nla_find(static_cast<const nlattr*>(nla_data(mx)), nla_len(mx), RTAX_MTU);
        KT_EXPECT(t, mtu && nla_get_u32(mtu) == tw[1]);
        const nlattr* ci = find_attr(h, RTA_CACHEINFO);
        KT_ASSERT(t, ci);
        rta_cacheinfo info;
        memcpy(&info, nla_data(ci), sizeof(info));
        KT_EXPECT(t, info.rta_expires > 0);
    }
    ipv4_fixture::remove_dev(dev);
}

// net.ipv4.route.flush takes writes only (mode 0200: not even root opens it
// for reading); a write moves both generations, so every cached route and
// next-hop exception is checked again. net.ipv4.route.gc_thresh is the
// route entries' own threshold; the reassembly rows are there too.
KTEST_SUITE(route_flush_setting) {
    sysfs_files proc("/ktrf_proc", "proc");
    KT_ASSERT(t, proc.mounted());
    char buf[16];
    KT_EXPECT_EQ(t, proc.read("sys/net/ipv4/route/flush", buf, sizeof(buf)), -EACCES);
    const int rt = atomic_read(&init_net.ipv4.rt_genid), fnhe = atomic_read(&init_net.ipv4.fnhe_genid);
    KT_EXPECT_EQ(t, proc.write("sys/net/ipv4/route/flush", "1"), 1L);
    KT_EXPECT_EQ(t, atomic_read(&init_net.ipv4.rt_genid), rt + 1);
    KT_EXPECT_EQ(t, atomic_read(&init_net.ipv4.fnhe_genid), fnhe + 1);

    const unsigned thresh = ipv4_dst_ops.gc_thresh;
    proc.read("sys/net/ipv4/route/gc_thresh", buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(buf, "-1\n"));
    KT_EXPECT_EQ(t, proc.write("sys/net/ipv4/route/gc_thresh", "4096"), 4L);
    KT_EXPECT_EQ(t, ipv4_dst_ops.gc_thresh, 4096u);
    ipv4_dst_ops.gc_thresh = thresh;
    const char* frag_rows[] = {"ipfrag_secret_interval", "ipfrag_max_dist", "ipfrag_high_thresh", "ipfrag_low_thresh",
                               "ipfrag_time"};
    for (const char* row : frag_rows) {
        char path[64];
        snprintf(path, sizeof(path), "sys/net/ipv4/%s", row);
        KT_EXPECT(t, proc.read(path, buf, sizeof(buf)) > 0);
    }
}
