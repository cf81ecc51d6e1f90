// A neighbour table of the tests' own in the IPv6 slot (no IPv6 table
// exists in this kernel), a test Ethernet device that records what it
// sends, a route family whose entries packets carry, and the protocol
// operations that count solicitations and error reports.
#pragma once

#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/etherdevice.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace neigh_test {

constexpr int FAMILY = 10;
constexpr int SLOT = NEIGH_ND_TABLE;
constexpr int KEY_LEN = 16;
constexpr u16 PROTO = 0x86DD;

struct key {
    u8 b[KEY_LEN];
};
// 2001:db8::<i>
inline key key_of(u32 i) {
    key k = {{0x20, 0x01, 0x0d, 0xb8}};
    k.b[12] = static_cast<u8>(i >> 24);
    k.b[13] = static_cast<u8>(i >> 16);
    k.b[14] = static_cast<u8>(i >> 8);
    k.b[15] = static_cast<u8>(i);
    return k;
}

struct counters {
    int solicit_ucast, solicit_app, solicit_mcast;
    int errors;
    int sent;
    u8 last_dest[ETH_ALEN];
    int redo;
};
inline constinit counters seen = {};

inline void test_solicit(neighbour* n, skbuff*) {
    int probes = atomic_read(&n->probes);
    int ucast = neigh_var(n->parms, NEIGH_VAR_UCAST_PROBES);
    int app = neigh_var(n->parms, NEIGH_VAR_APP_PROBES);
    if (probes < ucast)
        seen.solicit_ucast++;
    else if (probes < ucast + app)
        seen.solicit_app++;
    else
        seen.solicit_mcast++;
}

inline void test_error_report(neighbour*, skbuff* skb) {
    seen.errors++;
    kfree_skb(skb);
}

inline const neigh_ops test_neigh_ops = {
    .family = FAMILY,
    .solicit = test_solicit,
    .error_report = test_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

inline int test_constructor(neighbour* n) {
    n->ops = &test_neigh_ops;
    n->type = 1;
    n->output = test_neigh_ops.output;
    return 0;
}

inline u32 test_hash(const void* pkey, const net_device* dev, const u32* rnd) {
    u32 w[4];
    memcpy(w, pkey, sizeof(w));
    u32 h = (w[3] * rnd[0]) ^ (w[2] * rnd[1]) ^ (static_cast<u32>(reinterpret_cast<uintptr_t>(dev)) * rnd[2]);
    return (h ^ (h >> 15)) * 0x9e3779b1u;
}

inline void test_proxy_redo(skbuff* skb) {
    seen.redo++;
    kfree_skb(skb);
}

inline constinit neigh_table table = {};

// The table with ARP's thresholds and short times so the state machine
// runs in a second or two.
inline void table_up() {
    seen = {};
    table = neigh_table{};
    table.family = FAMILY;
    table.key_len = KEY_LEN;
    table.hash = test_hash;
    table.constructor = test_constructor;
    table.proxy_redo = test_proxy_redo;
    table.id = "ntest_cache";
    table.parms.tbl = &table;
    int* d = table.parms.data;
    d[NEIGH_VAR_MCAST_PROBES] = 3;
    d[NEIGH_VAR_UCAST_PROBES] = 3;
    d[NEIGH_VAR_APP_PROBES] = 0;
    d[NEIGH_VAR_RETRANS_TIME] = HZ / 5;
    d[NEIGH_VAR_BASE_REACHABLE_TIME] = HZ;
    d[NEIGH_VAR_DELAY_PROBE_TIME] = HZ / 2;
    d[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
    d[NEIGH_VAR_QUEUE_LEN_BYTES] = 65536;
    d[NEIGH_VAR_PROXY_QLEN] = 64;
    d[NEIGH_VAR_ANYCAST_DELAY] = HZ;
    d[NEIGH_VAR_PROXY_DELAY] = HZ * 8 / 10;
    d[NEIGH_VAR_LOCKTIME] = HZ;
    table.gc_interval = 30 * HZ;
    table.gc_thresh1 = 128;
    table.gc_thresh2 = 512;
    table.gc_thresh3 = 1024;
    neigh_table_init(SLOT, &table);
}

inline void table_down() {
    neigh_table_clear(SLOT, &table);
    rcu_barrier();
}

inline netdev_tx_t test_xmit(skbuff* skb, net_device*) {
    seen.sent++;
    memcpy(seen.last_dest, skb->data, ETH_ALEN);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline const net_device_ops test_dev_ops = {.ndo_start_xmit = test_xmit};

inline void test_dev_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &test_dev_ops;
}

inline net_device* dev_up(const char* pattern = "ntest%d", void (*setup)(net_device*) = test_dev_setup) {
    net_device* dev = alloc_netdev(0, pattern, NET_NAME_USER, setup);
    if (!dev) return nullptr;
    eth_hw_addr_random(dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    ignore_result(dev_open(dev));
    rtnl_unlock();
    return dev;
}

inline void dev_down(net_device* dev) {
    unregister_netdev(dev);
    free_netdev(dev);
}

// ---- A route family for the packets ----

inline constinit dst_ops test_dst_ops = {};

inline dst_ops* route_family() {
    if (!test_dst_ops.kmem_cachep) {
        test_dst_ops.family = FAMILY;
        test_dst_ops.protocol = htons(PROTO);
        test_dst_ops.kmem_cachep = kmem_cache_create("ntest_dst", sizeof(dst), 0, SLAB_HWCACHE_ALIGN, nullptr);
        ignore_result(percpu_counter_init(&test_dst_ops.pcpuc_entries, 0, GFP_KERNEL));
    }
    return &test_dst_ops;
}

// Test routes go with their last reference unless asked otherwise.
inline dst* route(net_device* dev, unsigned short flags = DST_NOCACHE) {
    return static_cast<dst*>(dst_alloc(route_family(), dev, 1, DST_OBSOLETE_NONE, flags));
}

// A network-layer packet of `payload` bytes on its route (the packet takes
// a reference of its own).
inline skbuff* packet(net_device* dev, dst* rt, u32 payload = 100) {
    skbuff* skb = alloc_skb(payload + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 64);
    memset(skb_put(skb, payload), 0x5a, payload);
    skb_reset_network_header(skb);
    skb->l3_proto = htons(PROTO);
    skb->dev = dev;
    dst_hold(rt);
    skb_dst_set(skb, rt);
    return skb;
}

inline unsigned long stat_sum(unsigned long neigh_statistics::*field) {
    unsigned long sum = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu)) sum += per_cpu_ptr(table.stats, cpu)->*field;
    return sum;
}

// The table, an up test device and a route on it, for one suite; the
// suite releases its own entries first.
struct env {
    net_device* dev = nullptr;
    dst* rt = nullptr;
    explicit env(const char* pattern = "ntest%d") {
        table_up();
        dev = dev_up(pattern);
        if (dev) rt = route(dev);
    }
    ~env() {
        if (rt) dst_release(rt);
        table_down();
        if (dev) dev_down(dev);
    }
    env(const env&) = delete;
    env& operator=(const env&) = delete;
    bool ok() const { return dev && rt; }
};

// Waits (virtual time) until the entry's state is one of `mask`; the
// jiffies waited, or -1 after `limit` jiffies.
inline long wait_state(neighbour* n, u8 mask, unsigned long limit) {
    unsigned long start = jiffies;
    while (!(read_once(n->nud_state) & mask)) {
        if (time_after(jiffies, start + limit)) return -1;
        msleep(5);
    }
    return static_cast<long>(jiffies - start);
}

}  // namespace neigh_test
