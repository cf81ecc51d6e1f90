// The routing tables: random routes inserted and deleted on a table of its
// own, and on the main table through the routing ioctls and route
// messages, every lookup compared with a plain longest-prefix model (TOS,
// scope and output-interface fall-back included) and the trie's shape
// checked after each step; and the routes that interface addresses make.
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <asm/uaccess.h>
#include <uapi/ulvek/in_route.h>
#include <uapi/ulvek/rtnetlink.h>

#include "../devinet_internal.h"
#include "../fib_internal.h"
#include "ipv4_fixture.h"
#include "proc_read_fixture.h"

namespace {

using namespace ipv4_fixture;

u32 be(u32 host) { return __builtin_bswap32(host); }
u32 mask_of(int plen) { return plen ? ~0u << (32 - plen) : 0; }

struct model_route {
    u32 key;  // host order, host bits clear
    int plen;
    u8 tos;
    u8 scope;
    int oif;
    u32 prio;  // unique: names the route
    bool live;
};

struct model {
    model_route* r;
    int n;
    int cap;
};

const model_route* model_lookup(const model& m, u32 key, u8 tos, u8 scope, int oif) {
    const model_route* best = nullptr;
    for (int i = 0; i < m.n; i++) {
        const model_route& c = m.r[i];
        if (!c.live || ((key ^ c.key) & mask_of(c.plen))) continue;
        if (c.tos && c.tos != tos) continue;
        if (c.scope < scope) continue;
        if (oif && c.oif != oif) continue;
        if (!best || c.plen > best->plen || (c.plen == best->plen && (c.tos > best->tos ||
                                                                      (c.tos == best->tos && c.prio < best->prio))))
            best = &c;
    }
    return best;
}

model_route* model_find(model& m, u32 key, int plen, u8 tos) {
    for (int i = 0; i < m.n; i++)
        if (m.r[i].live && m.r[i].key == key && m.r[i].plen == plen && m.r[i].tos == tos) return &m.r[i];
    return nullptr;
}

fib_config route_cfg(const model_route& r, unsigned nlflags) {
    fib_config cfg = {};
    cfg.fc_dst = be(r.key);
    cfg.fc_dst_len = static_cast<u8>(r.plen);
    cfg.fc_tos = r.tos;
    cfg.fc_scope = r.scope;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_oif = r.oif;
    cfg.fc_priority = r.prio;
    cfg.fc_nlflags = nlflags;
    cfg.fc_nlnet = &init_net;
    return cfg;
}

// Shape checks: every child points back at its parent, counts agree with
// the slots, keys agree with the parent's fixed bits, and a node's suffix
// length covers its children's.
struct shape {
    int nodes;
    int max_bits;
    bool ok;
};

void check_node(tnode* n, shape* s) {
    if (is_leaf(n)) {
        if (list_empty(&n->leaf)) s->ok = false;
        return;
    }
    s->nodes++;
    if (n->bits > s->max_bits) s->max_bits = n->bits;
    unsigned empty = 0, full = 0;
    for (unsigned long long i = 0; i < child_length(n); i++) {
        tnode* c = n->child[i];
        if (!c) {
            empty++;
            continue;
        }
        if (c->parent != n || get_index(c->key, n) != i || c->slen > n->slen) s->ok = false;
        if (!is_leaf(c) && c->pos + c->bits == n->pos) full++;
        check_node(c, s);
    }
    if (empty != n->empty_children || full != n->full_children) s->ok = false;
    // A node with fewer than two children should have collapsed.
    if (child_length(n) - empty < 2) s->ok = false;
}

shape check_trie(fib_table* tb) {
    shape s = {0, 0, true};
    if (tb->root) {
        if (tb->root->parent) s.ok = false;
        check_node(tb->root, &s);
    }
    return s;
}

struct property_run {
    int inserts, deletes, lookups, mismatches, shape_errors, max_bits, by_ioctl, by_netlink;
};

// How a property run changes its table: straight into a table of its own,
// or into the main table through what user space calls, the routing
// ioctls and route messages, chosen at random.
struct route_changer {
    bool user_paths;
    fib_table* tb;
    net_device* devs[2];
    socket* nl = nullptr;
    u32 seq = 0;
    char reply[256];

    // 0 or the kernel's error; `ioctl` picks the ioctl where it can say it
    // (no TOS; scope link from the device alone).
    int change(const model_route& r, bool add, bool ioctl, property_run* out) {
        if (!user_paths) {
            fib_config cfg = route_cfg(r, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
            if (!add) {
                cfg.fc_scope = RT_SCOPE_NOWHERE;
                cfg.fc_type = 0;
                cfg.fc_protocol = 0;
                cfg.fc_oif = 0;
            }
            rtnl_lock();
            int err = add ? fib_table_insert(tb, &cfg) : fib_table_delete(tb, &cfg);
            rtnl_unlock();
            return err;
        }
        if (ioctl) {
            out->by_ioctl++;
            rtentry rt = {};
            rt.rt_dst.sin_family = rt.rt_genmask.sin_family = AF_INET;
            rt.rt_dst.sin_addr.s_addr = be(r.key);
            rt.rt_genmask.sin_addr.s_addr = be(mask_of(r.plen));
            rt.rt_flags = RTF_UP;
            rt.rt_metric = static_cast<int16_t>(r.prio + 1);
            for (net_device* d : devs)
                if (d->ifindex == r.oif) rt.rt_dev = static_cast<u32>(reinterpret_cast<uintptr_t>(d->name));
            mm_segment_t fs = get_fs();
            set_fs(KERNEL_DS);
            int err = ip_rt_ioctl(&init_net, add ? SIOCADDRT : SIOCDELRT, &rt);
            set_fs(fs);
            return err;
        }
        out->by_netlink++;
        struct {
            nlmsghdr h;
            rtmsg r;
            struct {
                nlattr a;
                u32 v;
            } at[3];
        } m = {};
        m.h = {sizeof(m), static_cast<u16>(add ? RTM_NEWROUTE : RTM_DELROUTE),
               static_cast<u16>(NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0)), ++seq, 0};
        m.r.rtm_family = AF_INET;
        m.r.rtm_dst_len = static_cast<u8>(r.plen);
        m.r.rtm_tos = r.tos;
        m.r.rtm_table = RT_TABLE_MAIN;
        m.r.rtm_protocol = static_cast<u8>(add ? int{RTPROT_STATIC} : 0);
        m.r.rtm_scope = static_cast<u8>(add ? int{r.scope} : int{RT_SCOPE_NOWHERE});
        m.r.rtm_type = static_cast<u8>(add ? int{RTN_UNICAST} : 0);
        m.at[0] = {{8, RTA_DST}, be(r.key)};
        m.at[1] = {{8, RTA_PRIORITY}, r.prio};
        m.at[2] = {{8, RTA_OIF}, static_cast<u32>(r.oif)};
        if (!add) m.h.nlmsg_len -= 8;  // no interface: the route is named without it
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        msghdr mh = {};
        mh.msg_name = &kernel;
        mh.msg_namelen = sizeof(kernel);
        kvec v = {&m, m.h.nlmsg_len};
        if (kernel_sendmsg(nl, &mh, &v, 1, m.h.nlmsg_len) < 0) return -EIO;
        msghdr rh = {};
        kvec rv = {reply, sizeof(reply)};
        int n = kernel_recvmsg(nl, &rh, &rv, 1, sizeof(reply), 0);
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        if (n < static_cast<int>(sizeof(nlmsghdr) + 4) || h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
            return -EIO;
        return *reinterpret_cast<int*>(reply + sizeof(nlmsghdr));
    }
};

property_run run_fib_property(u32 seed, int steps, route_changer* ch) {
    property_run out = {};
    prandom_state rnd;
    prandom_seed_state(&rnd, seed * 0x9E3779B9u + 101, seed * 0x85EBCA6Bu + 1009, seed * 0xC2B2AE35u + 10007, 100003);
    const int oifs[2] = {ch->devs[0]->ifindex, ch->devs[1]->ifindex};
    // Keys cluster in a few /16s so prefixes overlap and nest: 10.0-3.x.x
    // in a table of its own; 100.64-67.x.x in the main table, under a
    // covering 100.64.0.0/10 of the model's so that no other route of the
    // main table answers for them.
    const u32 base = ch->user_paths ? 0x64400000 : 0x0A000000;
    const int min_plen = ch->user_paths ? 11 : 0;
    model m = {static_cast<model_route*>(vzalloc(sizeof(model_route) * static_cast<size_t>(steps + 1))), 0, steps + 1};
    if (!m.r || !ch->tb) {
        out.mismatches = -1;
        vfree(m.r);
        return out;
    }
    const u8 toss[] = {0, 0, 0, 4, 8};
    const u8 scopes[] = {RT_SCOPE_UNIVERSE, RT_SCOPE_LINK};
    u32 prio = 1;
    if (ch->user_paths) {
        model_route cover = {base, 10, 0, RT_SCOPE_LINK, oifs[0], 30000, true};
        if (ch->change(cover, true, false, &out)) out.mismatches++;
        m.r[m.n++] = cover;
    }
    for (int step = 0; step < steps; step++) {
        u32 r = prandom_u32_state(&rnd);
        bool del = m.n && (r % 3 == 0);
        bool by_ioctl = prandom_u32_state(&rnd) % 2;
        if (!del) {
            u32 key = base | ((prandom_u32_state(&rnd) % 4) << 16) | (prandom_u32_state(&rnd) & 0xFFFF);
            int plen = static_cast<int>(prandom_u32_state(&rnd) % 33);
            if (prandom_u32_state(&rnd) % 8 == 0) plen = static_cast<int>(prandom_u32_state(&rnd) % 9);
            if (plen < min_plen) plen = min_plen + plen % (33 - min_plen);
            key &= mask_of(plen);
            u8 tos = toss[prandom_u32_state(&rnd) % 5];
            u8 scope = scopes[prandom_u32_state(&rnd) % 2];
            // The ioctl says no TOS, and a route without a gateway is on-link.
            by_ioctl = by_ioctl && tos == 0;
            if (by_ioctl) scope = RT_SCOPE_LINK;
            if (model_find(m, key, plen, tos)) continue;
            model_route nr = {key, plen, tos, scope, oifs[prandom_u32_state(&rnd) % 2], prio++, true};
            if (ch->change(nr, true, by_ioctl, &out)) {
                out.mismatches++;
                continue;
            }
            m.r[m.n++] = nr;
            out.inserts++;
        } else {
            // The next live route from a random place.
            int v = static_cast<int>(prandom_u32_state(&rnd) % static_cast<u32>(m.n));
            for (int k = 0; k < m.n && !m.r[v].live; k++) v = (v + 1) % m.n;
            model_route& victim = m.r[v];
            if (!victim.live || victim.prio == 30000) continue;
            by_ioctl = by_ioctl && victim.tos == 0;
            if (ch->change(victim, false, by_ioctl, &out)) out.mismatches++;
            victim.live = false;
            out.deletes++;
            // A second delete finds nothing.
            if (ch->change(victim, false, by_ioctl, &out) != -ESRCH) out.mismatches++;
        }
        rtnl_lock();
        shape s = check_trie(ch->tb);
        rtnl_unlock();
        if (!s.ok) out.shape_errors++;
        if (s.max_bits > out.max_bits) out.max_bits = s.max_bits;
        for (int q = 0; q < 8; q++) {
            ipv4_flow_key fl = {};
            u32 a = base | ((prandom_u32_state(&rnd) % 4) << 16) | (prandom_u32_state(&rnd) & 0xFFFF);
            if (q == 0 && !ch->user_paths) a = prandom_u32_state(&rnd);
            fl.daddr = be(a);
            fl.tos = toss[prandom_u32_state(&rnd) % 5];
            fl.scope = scopes[prandom_u32_state(&rnd) % 2];
            u32 o = prandom_u32_state(&rnd) % 4;
            fl.oif = o < 2 ? 0 : oifs[o - 2];
            fib_lookup_result res;
            rcu_read_lock();
            int err = fib_table_lookup(ch->tb, &fl, &res, FIB_LOOKUP_NOREF);
            u32 got = err ? 0 : res.fi->fib_priority;
            rcu_read_unlock();
            const model_route* want = model_lookup(m, a, fl.tos, fl.scope, fl.oif);
            if ((want ? want->prio : 0) != got || (err && err != -EAGAIN)) out.mismatches++;
            out.lookups++;
        }
    }
    // Emptying the table: a table of its own collapses to nothing.
    for (int i = 0; i < m.n; i++) {
        if (m.r[i].live && ch->change(m.r[i], false, false, &out)) out.mismatches++;
    }
    if (!ch->user_paths && ch->tb->root) out.shape_errors++;
    vfree(m.r);
    return out;
}

}  // namespace

KTEST_SUITE(trie_matches_prefix_model) {
    net_device* a = up_dev("fiba%d");
    net_device* b = up_dev("fibb%d");
    KT_ASSERT(t, a && b);
    unsigned before = fib_info_count();
    for (u32 seed = 1; seed <= 3; seed++) {
        route_changer ch = {false, fib_trie_table(100), {a, b}};
        property_run r = run_fib_property(seed, 1500, &ch);
        if (ch.tb) fib_free_table(ch.tb);
        KT_EXPECT_EQ(t, r.mismatches, 0);
        KT_EXPECT_EQ(t, r.shape_errors, 0);
        pr_info("fib property seed %u: %d inserts, %d deletes, %d lookups, widest node %d bits\n", seed, r.inserts,
                r.deletes, r.lookups, r.max_bits);
        KT_EXPECT(t, r.inserts > 600 && r.deletes > 400 && r.lookups > 8000);
        // The table grew past one-bit nodes: inflation ran.
        KT_EXPECT(t, r.max_bits >= 3);
    }
    synchronize_rcu();
    // Every record went with its last route.
    KT_EXPECT_EQ(t, fib_info_count(), before);
    remove_dev(a);
    remove_dev(b);
}

// The same through the routing ioctls and route messages into the main
// table, each change taking either path where it can say the route.
KTEST_SUITE(user_route_changes_match_prefix_model) {
    net_device* a = up_dev("fibu%d");
    net_device* b = up_dev("fibv%d");
    KT_ASSERT(t, a && b);
    unsigned before = fib_info_count();
    rtnl_lock();
    route_changer ch = {true, fib_new_table(&init_net, RT_TABLE_MAIN), {a, b}};
    rtnl_unlock();
    KT_ASSERT(t, ch.tb && sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &ch.nl) == 0);
    property_run r = run_fib_property(7, 600, &ch);
    sock_release(ch.nl);
    KT_EXPECT_EQ(t, r.mismatches, 0);
    KT_EXPECT_EQ(t, r.shape_errors, 0);
    pr_info("fib property through ioctl (%d) and netlink (%d): %d inserts, %d deletes, %d lookups\n", r.by_ioctl,
            r.by_netlink, r.inserts, r.deletes, r.lookups);
    KT_EXPECT(t, r.inserts > 250 && r.deletes > 150 && r.by_ioctl > 200 && r.by_netlink > 200);
    synchronize_rcu();
    KT_EXPECT_EQ(t, fib_info_count(), before);
    remove_dev(a);
    remove_dev(b);
}

KTEST_SUITE(trie_edge_cases) {
    net_device* a = up_dev("fibe%d");
    KT_ASSERT(t, a);
    fib_table* tb = fib_trie_table(101);
    KT_ASSERT(t, tb);
    rtnl_lock();
    ipv4_flow_key fl = {};
    fib_lookup_result res;
    fl.daddr = be(0x0A010203);
    KT_EXPECT_EQ(t, fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), -EAGAIN);

    model_route r8 = {0x0A000000, 8, 0, RT_SCOPE_LINK, a->ifindex, 10, true};
    model_route r16 = {0x0A010000, 16, 4, RT_SCOPE_LINK, a->ifindex, 20, true};
    fib_config c8 = route_cfg(r8, NLM_F_CREATE), c16 = route_cfg(r16, NLM_F_CREATE);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c8), 0);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c16), 0);
    // The same route again: refused; with replace, nothing changes.
    c8 = route_cfg(r8, NLM_F_CREATE);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c8), -EEXIST);
    c8 = route_cfg(r8, NLM_F_CREATE | NLM_F_REPLACE);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c8), 0);
    // Host bits set, or a prefix above 32: refused.
    fib_config bad = route_cfg(r8, NLM_F_CREATE);
    bad.fc_dst = be(0x0A000001);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &bad), -EINVAL);
    bad.fc_dst_len = 33;
    KT_EXPECT_EQ(t, fib_table_insert(tb, &bad), -EINVAL);
    // Without the create flag nothing new is made.
    model_route r24 = {0x0A010200, 24, 0, RT_SCOPE_LINK, a->ifindex, 30, true};
    fib_config c24 = route_cfg(r24, 0);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c24), -ENOENT);

    // The /16 carries TOS 4: TOS 0 falls back to the /8.
    KT_EXPECT_EQ(t, fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), 0);
    KT_EXPECT_EQ(t, res.prefixlen, 8);
    fl.tos = 4;
    KT_EXPECT_EQ(t, fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), 0);
    KT_EXPECT_EQ(t, res.prefixlen, 16);
    // An unreachable route ends the lookup even with a shorter one below.
    fib_config cu = {};
    cu.fc_dst = be(0x0A010200);
    cu.fc_dst_len = 24;
    cu.fc_type = RTN_UNREACHABLE;
    cu.fc_nlflags = NLM_F_CREATE;
    cu.fc_nlnet = &init_net;
    KT_EXPECT_EQ(t, fib_table_insert(tb, &cu), 0);
    fl.tos = 0;
    KT_EXPECT_EQ(t, fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), -EHOSTUNREACH);
    // An error route with a gateway is refused.
    cu.fc_gw = be(0x0A000001);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &cu), -EINVAL);
    // A local route with a gateway, and one for a missing interface.
    fib_config cl = route_cfg(r8, NLM_F_CREATE);
    cl.fc_type = RTN_LOCAL;
    cl.fc_scope = RT_SCOPE_HOST;
    cl.fc_dst = be(0x0B000001);
    cl.fc_dst_len = 32;
    cl.fc_gw = be(0x0A000001);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &cl), -EINVAL);
    cl.fc_gw = 0;
    cl.fc_oif = 9999;
    KT_EXPECT_EQ(t, fib_table_insert(tb, &cl), -ENODEV);

    // Emptying the table.
    c8 = route_cfg(r8, 0);
    c16 = route_cfg(r16, 0);
    KT_EXPECT_EQ(t, fib_table_delete(tb, &c8), 0);
    KT_EXPECT_EQ(t, fib_table_delete(tb, &c16), 0);
    cu.fc_gw = 0;
    cu.fc_scope = RT_SCOPE_NOWHERE;
    KT_EXPECT_EQ(t, fib_table_delete(tb, &cu), 0);
    KT_EXPECT(t, tb->root == nullptr);
    rtnl_unlock();
    fib_free_table(tb);
    remove_dev(a);
}

namespace {

// Adds an address as a message or an ioctl would, with its label.
int add_addr(net_device* dev, u32 local, int plen, u32 brd, const char* label = nullptr,
             u32 valid = INFINITY_LIFE_TIME, u32 preferred = INFINITY_LIFE_TIME) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return -ENODEV;
    auto* ifa = static_cast<ifaddr*>(kzalloc(sizeof(ifaddr), GFP_KERNEL));
    if (!ifa) return -ENOMEM;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = be(local);
    ifa->ifa_prefixlen = static_cast<u8>(plen);
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = brd ? be(brd) : 0;
    strlcpy(ifa->ifa_label, label ? label : dev->name, IFNAMSIZ);
    set_ifa_lifetime(ifa, valid, preferred);
    return __inet_insert_ifa(ifa, nullptr, 0);
}

int del_addr(net_device* dev, u32 local) {
    in_device* in_dev = __in_dev_get_rtnl(dev);
    for (ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        if ((*ifap)->ifa_local == be(local)) {
            __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}

// The route of a table for exactly this prefix, or null.
fib_alias* route_of(u32 table, u32 dst, int plen) {
    fib_table* tb = fib_get_table(&init_net, table);
    if (!tb) return nullptr;
    tnode* l = trie_find_leaf(tb, dst);
    if (!l) return nullptr;
    leaf_info* li;
    list_for_each_entry(li, &l->leaf, hlist) {
        if (li->plen == plen && !list_empty(&li->falh)) return list_first_entry(&li->falh, fib_alias, fa_list);
    }
    return nullptr;
}

int routes_of_dev(u32 table, const net_device* dev) {
    fib_table* tb = fib_get_table(&init_net, table);
    int n = 0;
    if (!tb) return 0;
    for (tnode* l = trie_first_leaf(tb); l; l = trie_leaf_after(l)) {
        leaf_info* li;
        list_for_each_entry(li, &l->leaf, hlist) {
            fib_alias* fa;
            list_for_each_entry(fa, &li->falh, fa_list) n += fa->fa_info->fib_nh_.nh_dev == dev;
        }
    }
    return n;
}

}  // namespace

KTEST_SUITE(address_routes) {
    net_device* dev = up_dev("adr%d");
    KT_ASSERT(t, dev);
    rtnl_lock();
    KT_EXPECT_EQ(t, add_addr(dev, 0xC0A8010A, 24, 0xC0A801FF), 0);
    // Local: the address and both broadcasts; main: the subnet, link scope.
    fib_alias* fa = route_of(RT_TABLE_LOCAL, 0xC0A8010A, 32);
    KT_EXPECT(t, fa && fa->fa_type == RTN_LOCAL && fa->fa_info->fib_scope == RT_SCOPE_HOST);
    fa = route_of(RT_TABLE_LOCAL, 0xC0A801FF, 32);
    KT_EXPECT(t, fa && fa->fa_type == RTN_BROADCAST);
    fa = route_of(RT_TABLE_LOCAL, 0xC0A80100, 32);
    KT_EXPECT(t, fa && fa->fa_type == RTN_BROADCAST);
    fa = route_of(RT_TABLE_MAIN, 0xC0A80100, 24);
    KT_EXPECT(t, fa && fa->fa_type == RTN_UNICAST && fa->fa_info->fib_scope == RT_SCOPE_LINK &&
                     fa->fa_info->fib_protocol == RTPROT_KERNEL && fa->fa_info->fib_prefsrc == be(0xC0A8010A));
    KT_EXPECT_EQ(t, routes_of_dev(RT_TABLE_LOCAL, dev), 3);
    KT_EXPECT_EQ(t, routes_of_dev(RT_TABLE_MAIN, dev), 1);
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, be(0xC0A8010A)), RTN_LOCAL);
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, be(0xC0A80109)), RTN_UNICAST);
    KT_EXPECT(t, __ip_dev_find(&init_net, be(0xC0A8010A), false) == dev);
    KT_EXPECT_EQ(t, inet_select_addr(dev, be(0xC0A80163), RT_SCOPE_UNIVERSE), be(0xC0A8010A));
    // The same address again: refused.
    KT_EXPECT_EQ(t, add_addr(dev, 0xC0A8010A, 24, 0xC0A801FF), -EEXIST);

    // A second address of the subnet is secondary; without promotion the
    // primary takes it along.
    KT_EXPECT_EQ(t, add_addr(dev, 0xC0A8010B, 24, 0xC0A801FF), 0);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    KT_EXPECT(t, in_dev->ifa_list->ifa_next && (in_dev->ifa_list->ifa_next->ifa_flags & IFA_F_SECONDARY));
    KT_EXPECT_EQ(t, del_addr(dev, 0xC0A8010A), 0);
    KT_EXPECT(t, in_dev->ifa_list == nullptr);
    KT_EXPECT_EQ(t, routes_of_dev(RT_TABLE_LOCAL, dev) + routes_of_dev(RT_TABLE_MAIN, dev), 0);

    // With promotion the secondary takes over, and the subnet's routes now
    // name it as source.
    ipv4_devconf_set(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
    KT_EXPECT_EQ(t, add_addr(dev, 0x0A000001, 8, 0x0AFFFFFF), 0);
    KT_EXPECT_EQ(t, add_addr(dev, 0x0A000002, 8, 0x0AFFFFFF), 0);
    KT_EXPECT_EQ(t, del_addr(dev, 0x0A000001), 0);
    KT_EXPECT(t, in_dev->ifa_list && in_dev->ifa_list->ifa_local == be(0x0A000002) &&
                     !(in_dev->ifa_list->ifa_flags & IFA_F_SECONDARY));
    fa = route_of(RT_TABLE_MAIN, 0x0A000000, 8);
    KT_EXPECT(t, fa && fa->fa_info->fib_prefsrc == be(0x0A000002));
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0x0A000001, 32) == nullptr);
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0x0A000002, 32) != nullptr);
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0x0AFFFFFF, 32) != nullptr);

    // A /31 gets no network broadcasts; a /32 no prefix route.
    KT_EXPECT_EQ(t, add_addr(dev, 0xAC100001, 31, 0), 0);
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0xAC100000, 32) == nullptr);
    KT_EXPECT(t, route_of(RT_TABLE_MAIN, 0xAC100000, 31) != nullptr);
    KT_EXPECT_EQ(t, add_addr(dev, 0xAC110001, 32, 0), 0);
    KT_EXPECT(t, route_of(RT_TABLE_MAIN, 0xAC110001, 32) == nullptr);

    // Down: the subnet routes die, the local ones stay.
    KT_EXPECT_EQ(t, dev_close(dev), 0);
    KT_EXPECT(t, route_of(RT_TABLE_MAIN, 0x0A000000, 8) == nullptr);
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0x0A000002, 32) != nullptr);
    rtnl_unlock();
    remove_dev(dev);
    // Unregistering takes the rest.
    rtnl_lock();
    KT_EXPECT(t, route_of(RT_TABLE_LOCAL, 0x0A000002, 32) == nullptr);
    rtnl_unlock();
}

KTEST_SUITE(address_lifetimes) {
    net_device* dev = up_dev("lft%d");
    KT_ASSERT(t, dev);
    rtnl_lock();
    // Preferred lifetime 0: deprecated at once; valid 3 s: gone after it.
    KT_EXPECT_EQ(t, add_addr(dev, 0xC6336401, 24, 0, nullptr, 3, 0), 0);
    KT_EXPECT_EQ(t, add_addr(dev, 0xC6336501, 24, 0), 0);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    ifaddr* ifa = in_dev->ifa_list;
    KT_ASSERT(t, ifa && ifa->ifa_local == be(0xC6336401));
    KT_EXPECT(t, (ifa->ifa_flags & IFA_F_DEPRECATED) && !(ifa->ifa_flags & IFA_F_PERMANENT));
    KT_EXPECT(t, in_dev->ifa_list->ifa_next->ifa_flags & IFA_F_PERMANENT);
    rtnl_unlock();
    msleep(2000);
    rtnl_lock();
    KT_EXPECT(t, in_dev->ifa_list && in_dev->ifa_list->ifa_local == be(0xC6336401));
    rtnl_unlock();
    msleep(2500);
    rtnl_lock();
    // The timed address and its routes are gone; the permanent one stays.
    KT_EXPECT(t, in_dev->ifa_list && in_dev->ifa_list->ifa_local == be(0xC6336501) && !in_dev->ifa_list->ifa_next);
    KT_EXPECT(t, route_of(RT_TABLE_MAIN, 0xC6336400, 24) == nullptr);
    KT_EXPECT(t, route_of(RT_TABLE_MAIN, 0xC6336500, 24) != nullptr);
    // A check that runs 0.8 s into a 1 s lifetime leaves the address: the
    // age is rounded over a fiftieth of a second only.
    KT_EXPECT_EQ(t, add_addr(dev, 0xC6336601, 24, 0, nullptr, 1, 1), 0);
    rtnl_unlock();
    msleep(800);
    rtnl_lock();
    KT_EXPECT_EQ(t, add_addr(dev, 0xC6336701, 24, 0), 0);  // restarts the check now
    rtnl_unlock();
    msleep(50);
    rtnl_lock();
    KT_EXPECT(t, __ip_dev_find(&init_net, be(0xC6336601), false) == dev);
    rtnl_unlock();
    msleep(1100);  // the next check comes at least 1 s after that one
    KT_EXPECT(t, __ip_dev_find(&init_net, be(0xC6336601), false) == nullptr);
    remove_dev(dev);
}

// A route message names the route's congestion control by its name, as
// it was given, not by the key it is kept as.
KTEST_SUITE(route_message_metrics) {
    net_device* dev = up_dev("fibm%d");
    KT_ASSERT(t, dev);
    struct {
        nlattr hdr;
        char name[8];
    } mx = {{9, RTAX_CC_ALGO}, "reno"};
    fib_config cfg = {};
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = dev->ifindex;
    cfg.fc_nlnet = &init_net;
    cfg.fc_mx = &mx.hdr;
    cfg.fc_mx_len = 12;
    rtnl_lock();
    fib_info* fi = fib_create_info(&cfg);
    KT_ASSERT(t, !IS_ERR(fi));
    skbuff* skb = nlmsg_new(512, GFP_KERNEL);
    KT_ASSERT(t, skb);
    KT_EXPECT_EQ(t, fib_dump_info(skb, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, be(0x0A620000), 16, 0, fi, 0), 0);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(skb->data);
    const nlattr* nest = nlmsg_find_attr(nlh, sizeof(rtmsg), RTA_METRICS);
    const nlattr* cc = nest ? nla_find(static_cast<const nlattr*>(nla_data(nest)), nla_len(nest), RTAX_CC_ALGO) : nullptr;
    KT_EXPECT(t, cc && nla_len(cc) == 5 && !memcmp(nla_data(cc), "reno", 5));
    kfree_skb(skb);
    fib_release_info(fi);
    rtnl_unlock();
    remove_dev(dev);
}

namespace {

char proc_text[16384];

// A whole /proc/net file read `chunk` bytes a call; `between` runs once
// after the first two lines of `line` bytes are in.
template <typename F>
long read_net_file(const char* path, long chunk, long line, F between) {
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return PTR_ERR(f);
    long n = proc_read_fixture::read_all(f, proc_text, sizeof(proc_text), chunk, line, 1, between);
    ignore_result(filp_close(f, nullptr));
    return n;
}

int insert_route(fib_table* tb, u32 dst, int plen, u8 type, u8 scope, int oif, u32 gw) {
    fib_config cfg = {};
    cfg.fc_dst = be(dst);
    cfg.fc_dst_len = static_cast<u8>(plen);
    cfg.fc_type = type;
    cfg.fc_scope = scope;
    cfg.fc_oif = oif;
    cfg.fc_gw = gw ? be(gw) : 0;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    cfg.fc_nlnet = &init_net;
    return fib_table_insert(tb, &cfg);
}

}  // namespace

// The routing tables' /proc files read in small pieces: /proc/net/route
// lines of 127 characters with their flags, no broadcast routes, and a
// route added between two reads shown where the walk reaches it;
// fib_trie and fib_triestat for a table whose trie is one leaf.
KTEST_SUITE(fib_proc_files) {
    proc_read_fixture::mounted_proc proc("/pfib");
    KT_ASSERT(t, proc.ok);
    net_device* dev = up_dev("fibp%d");
    KT_ASSERT(t, dev);
    rtnl_lock();
    fib_table* mt = fib_new_table(&init_net, RT_TABLE_MAIN);
    fib_table* idt = fib_new_table(&init_net, 120);
    KT_ASSERT(t, mt && idt);
    const int oif = dev->ifindex;
    KT_EXPECT_EQ(t, insert_route(mt, 0x0A4D0000, 16, RTN_UNICAST, RT_SCOPE_LINK, oif, 0), 0);
    KT_EXPECT_EQ(t, insert_route(mt, 0x0A4E0000, 16, RTN_UNICAST, RT_SCOPE_UNIVERSE, oif, 0x0A4D0001), 0);
    KT_EXPECT_EQ(t, insert_route(mt, 0x0A4F0005, 32, RTN_UNICAST, RT_SCOPE_LINK, oif, 0), 0);
    KT_EXPECT_EQ(t, insert_route(mt, 0x0A500000, 16, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, 0, 0), 0);
    KT_EXPECT_EQ(t, insert_route(mt, 0x0A4DFFFF, 32, RTN_BROADCAST, RT_SCOPE_LINK, oif, 0), 0);
    KT_EXPECT_EQ(t, insert_route(idt, 0x0A090000, 16, RTN_UNICAST, 100, oif, 0), 0);
    rtnl_unlock();

    bool added = false;
    long len = read_net_file("/pfib/net/route", 37, 128, [&] {
        rtnl_lock();
        added = insert_route(mt, 0x0A510000, 16, RTN_UNICAST, RT_SCOPE_LINK, oif, 0) == 0;
        rtnl_unlock();
    });
    KT_ASSERT(t, len > 0);
    KT_EXPECT(t, added);
    KT_EXPECT_EQ(t, len % 128, 0);
    KT_EXPECT(t, !strncmp(proc_text, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT  ", 72));
    bool shaped = true;
    for (long off = 0; off + 128 <= len; off += 128)
        if (proc_text[off + 127] != '\n' || proc_text[off + 126] == '\n') shaped = false;
    KT_EXPECT(t, shaped);
    char want[5][96];
    const char* name = dev->name;
    snprintf(want[0], sizeof want[0], "\n%s\t00004D0A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0 ", name);
    snprintf(want[1], sizeof want[1], "\n%s\t00004E0A\t01004D0A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0 ", name);
    snprintf(want[2], sizeof want[2], "\n%s\t05004F0A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0 ", name);
    snprintf(want[3], sizeof want[3], "\n*\t0000500A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0 ");
    snprintf(want[4], sizeof want[4], "\n%s\t0000510A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0 ", name);
    for (auto& w : want) KT_EXPECT(t, strstr(proc_text, w));
    KT_EXPECT(t, !strstr(proc_text, "FFFF4D0A"));

    len = read_net_file("/pfib/net/fib_trie", 37, 1 << 20, [] {});
    KT_ASSERT(t, len > 0);
    KT_EXPECT(t, strstr(proc_text, "Id 120:\n  |-- 10.9.0.0\n     /16 scope=100 UNICAST\n"));
    KT_EXPECT(t, strstr(proc_text, "Main:\n  +-- "));
    len = read_net_file("/pfib/net/fib_triestat", 37, 1 << 20, [] {});
    KT_ASSERT(t, len > 0);
    KT_EXPECT(t, !strncmp(proc_text, "Basic info: size of leaf: ", 26));
    KT_EXPECT(t, strstr(proc_text, "Id 120:\n\tAver depth:     0.00\n\tMax depth:      0\n\tLeaves:         1\n"
                                   "\tPrefixes:       1\n\tInternal nodes: 0\n\t\n\tPointers: 0\nNull ptrs: 0\n"
                                   "Total size: 1  kB\n"));

    rtnl_lock();
    const u32 gone[][3] = {{0x0A4E0000, 16, RTN_UNICAST}, {0x0A4D0000, 16, RTN_UNICAST},
                           {0x0A4F0005, 32, RTN_UNICAST}, {0x0A500000, 16, RTN_UNREACHABLE},
                           {0x0A4DFFFF, 32, RTN_BROADCAST}, {0x0A510000, 16, RTN_UNICAST}};
    for (auto& g : gone) {
        fib_config cfg = {};
        cfg.fc_dst = be(g[0]);
        cfg.fc_dst_len = static_cast<u8>(g[1]);
        cfg.fc_type = static_cast<u8>(g[2]);
        cfg.fc_scope = RT_SCOPE_NOWHERE;
        cfg.fc_nlnet = &init_net;
        KT_EXPECT_EQ(t, fib_table_delete(mt, &cfg), 0);
    }
    fib_config cfg = {};
    cfg.fc_dst = be(0x0A090000);
    cfg.fc_dst_len = 16;
    cfg.fc_scope = RT_SCOPE_NOWHERE;
    cfg.fc_nlnet = &init_net;
    KT_EXPECT_EQ(t, fib_table_delete(idt, &cfg), 0);
    rtnl_unlock();
    remove_dev(dev);
}
