// Route lookup cost in simulator instructions against the size of the
// table (10 to 10,000 routes of mixed prefix lengths, most of them /24),
// and the cost of adding and removing a route. Prints figures; never fails
// on speed.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "ipv4_fixture.h"
#include "tests/kernel/instruction-count.h"

namespace {

fib_config bench_route(u32 key, int plen, int oif) {
    fib_config cfg = {};
    cfg.fc_dst = __builtin_bswap32(key);
    cfg.fc_dst_len = static_cast<u8>(plen);
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_oif = oif;
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_nlnet = &init_net;
    return cfg;
}

}  // namespace

KTEST_LONG_SUITE(bench_fib) {
    net_device* dev = ipv4_fixture::up_dev("bfib%d");
    KT_ASSERT(t, dev);
    rtnl_lock();
    constexpr int kMax = 10000;
    auto* keys = static_cast<u32*>(vzalloc(sizeof(u32) * kMax));
    auto* plens = static_cast<int*>(vzalloc(sizeof(int) * kMax));
    fib_table* tb = fib_trie_table(102);
    KT_ASSERT(t, keys && plens && tb);
    prandom_state rnd;
    prandom_seed_state(&rnd, 12345, 67890, 13579, 24680);
    int n = 0;
    constexpr int kSizes[] = {10, 100, 1000, 10000};
    for (int size : kSizes) {
        while (n < size) {
            u32 r = prandom_u32_state(&rnd);
            int plen = (r & 3) ? 24 : 8 + static_cast<int>(prandom_u32_state(&rnd) % 25);
            u32 key = prandom_u32_state(&rnd) & (plen ? ~0u << (32 - plen) : 0);
            fib_config cfg = bench_route(key, plen, dev->ifindex);
            if (fib_table_insert(tb, &cfg)) continue;
            keys[n] = key;
            plens[n] = plen;
            n++;
        }
        // Addresses inside the routes, so every lookup walks to a leaf.
        u32 probe[64];
        for (u32& p : probe) {
            int i = static_cast<int>(prandom_u32_state(&rnd) % static_cast<u32>(n));
            p = __builtin_bswap32(keys[i] | (prandom_u32_state(&rnd) & ~(plens[i] ? ~0u << (32 - plens[i]) : 0)));
        }
        int found = 0;
        unsigned cost = instructions([&] {
            rcu_read_lock();
            for (u32 p : probe) {
                ipv4_flow_key fl = {};
                fl.daddr = p;
                fib_lookup_result res;
                found += fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) == 0;
            }
            rcu_read_unlock();
        }, 16);
        KT_EXPECT_EQ(t, found, 64 * 16);
        pr_info("bench: FIB lookup with %d routes: %u instructions\n", size, cost / 64);
    }
    // Adding and removing one more route in the full table.
    u32 extra = 0xC6336400;  // 198.51.100.0/24
    unsigned add_del = instructions_sleeping([&] {
        fib_config cfg = bench_route(extra, 24, dev->ifindex);
        int err = fib_table_insert(tb, &cfg);
        cfg = bench_route(extra, 24, dev->ifindex);
        err |= fib_table_delete(tb, &cfg);
        KT_EXPECT_EQ(t, err, 0);
    });
    pr_info("bench: FIB insert and delete of a /24 in 10000 routes: %u instructions\n", add_del);
    for (int i = 0; i < n; i++) {
        fib_config cfg = bench_route(keys[i], plens[i], dev->ifindex);
        KT_EXPECT_EQ(t, fib_table_delete(tb, &cfg), 0);
    }
    KT_EXPECT(t, tb->root == nullptr);
    rtnl_unlock();
    fib_free_table(tb);
    vfree(keys);
    vfree(plens);
    ipv4_fixture::remove_dev(dev);
}
